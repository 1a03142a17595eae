#include "desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "java_fixture.h"
#include "temp_dir.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view window_title = "^Duskmere Launcher$";

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

bool Colour::near(const Colour& other, int tolerance) const {
    return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance && std::abs(b - other.b) <= tolerance;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

fs::path shots_dir() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path dir = fs::path(QL_E2E_SHOTS) / fmt::format("{}.{}", test->test_suite_name(), test->name());
    // One test per process: what an earlier run left is cleared once.
    static const bool cleared = [&] {
        fs::remove_all(dir);
        return true;
    }();
    (void)cleared;
    fs::create_directories(dir);
    return dir;
}

Launcher::Launcher(std::vector<std::pair<std::string, std::string>> env) {
    static std::atomic<int> started{0};
    log_ = shots_dir() / fmt::format("launcher-{}.log", ++started);

    std::map<std::string, std::string> vars;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string_view::npos) vars[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    for (auto& [name, value] : env) vars[name] = value;
    std::vector<std::string> lines;
    for (const auto& [name, value] : vars) lines.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& line : lines) envp.push_back(line.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // As a player starts it: the program's name and nothing else.
    std::string program = QL_LAUNCHER_EXE;
    char* argv[] = {program.data(), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(fmt::format("cannot start {}: {}", program, std::strerror(rc)));

    try {
        window_ = trimmed(run_program({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--all", "--pid",
                                       std::to_string(pid_), "--name", std::string(window_title)}));
        window_ = window_.substr(0, window_.find('\n'));
        std::istringstream geometry(run_program({"xdotool", "getwindowgeometry", "--shell", window_}));
        for (std::string line; std::getline(geometry, line);) {
            if (line.starts_with("X=")) origin_.x = std::stoi(line.substr(2));
            if (line.starts_with("Y=")) origin_.y = std::stoi(line.substr(2));
        }
    } catch (const std::exception& e) {
        throw std::runtime_error(fmt::format("the launcher's window did not appear: {}\n{}", e.what(), output()));
    }
}

Launcher::~Launcher() {
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(3s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(3s);
    }
}

void Launcher::click(Point at) {
    run_program({"xdotool", "mousemove", "--window", window_, std::to_string(at.x), std::to_string(at.y), "click", "1",
                 "mousemove", "0", "0"});
}

void Launcher::type(std::string_view text) {
    run_program({"xdotool", "type", "--delay", "50", std::string(text)});
}

void Launcher::key(std::string_view keys) { run_program({"xdotool", "key", std::string(keys)}); }

Colour Launcher::colour_at(Point at) const {
    // The screen rather than the window: what a person sees, tooltips and popups included.
    const std::string text = run_program({"import", "-window", "root", "-crop",
                                          fmt::format("1x1+{}+{}", origin_.x + at.x, origin_.y + at.y), "-depth", "8",
                                          "txt:-"});
    const auto open = text.find("0,0: (");
    Colour c;
    if (open == std::string::npos ||
        std::sscanf(text.c_str() + open, "0,0: (%d,%d,%d", &c.r, &c.g, &c.b) != 3)
        throw std::runtime_error("unexpected pixel text: " + text);
    return c;
}

fs::path Launcher::screenshot(std::string_view name) const {
    static std::atomic<int> taken{0};
    const fs::path file = shots_dir() / fmt::format("{:02}-{}.png", ++taken, name);
    run_program({"import", "-window", "root", file.string()});
    return file;
}

std::optional<int> Launcher::wait_exit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    wait_until(
        [&] {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        },
        limit);
    return status_;
}

std::string Launcher::output() const { return read_file(log_); }

}  // namespace testing_support
