#include "launch_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

using nlohmann::json;

namespace {

std::runtime_error os_failure(const char* what) { return std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

// "progress STAGE MESSAGE", "ok PID" or "error TEXT"; any other line is none of the program's.
std::optional<ChildEvent> event_of(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (word == "progress") {
        const size_t gap = rest.find(' ');
        return ChildEvent{"launch-progress",
                          {{"stage", rest.substr(0, gap)}, {"message", gap == std::string::npos ? "" : rest.substr(gap + 1)}},
                          {}};
    }
    if (word == "held") return ChildEvent{"held", json::object(), {}};
    if (word == "ok") return ChildEvent{"reply", {{"pid", std::stoul(rest)}}, {}};
    if (word == "error") return ChildEvent{"reply", {{"error", rest}}, {}};
    return std::nullopt;
}

}  // namespace

LaunchChild::LaunchChild(const std::string& api_base, const std::string& login, const std::string& password,
                         const json& request, const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value.empty())
            merged.erase(name);
        else
            merged[name] = value;
    }
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {QL_LAUNCH_CHILD, api_base, login, password, request.dump()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw os_failure("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attrs, 0);
    const int error = posix_spawn(&pid_, argv[0], &actions, &attrs, argv.data(), envp.data());
    posix_spawnattr_destroy(&attrs);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (error != 0) {
        ::close(pipe_fds[0]);
        errno = error;
        throw os_failure("posix_spawn launch_child");
    }
    out_ = pipe_fds[0];
}

LaunchChild::~LaunchChild() {
    if (!status_) {
        kill_group();
        wait();
    }
    ::kill(-pid_, SIGKILL);
    if (out_ >= 0) ::close(out_);
}

std::optional<ChildEvent> LaunchChild::next(Clock::time_point until) {
    for (;;) {
        if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (auto e = event_of(line)) {
                e->seen = Clock::now();
                events_.push_back(*e);
                return events_.back();
            }
            continue;
        }
        if (closed_) return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd watch{.fd = out_, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) throw os_failure("poll");
        if (ready == 0) return std::nullopt;
        char block[4096];
        const ssize_t n = ::read(out_, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_failure("read");
        if (n == 0)
            closed_ = true;
        else
            buffer_.append(block, static_cast<size_t>(n));
    }
}

void LaunchChild::read_to_end(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (next(until)) {
    }
}

void LaunchChild::kill_group() {
    alone_ = false;
    if (!status_) ::kill(-pid_, SIGKILL);
}

void LaunchChild::kill_alone() {
    alone_ = true;
    if (!status_) ::kill(pid_, SIGKILL);
}

int LaunchChild::wait() {
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0)
        if (errno != EINTR) throw os_failure("waitpid");
    status_ = status;
    // What the group's leader left running (a game it started) goes with it.
    if (!alone_) ::kill(-pid_, SIGKILL);
    return status;
}

std::optional<json> LaunchChild::reply() const {
    for (const auto& e : events_)
        if (e.name == "reply") return e.payload;
    return std::nullopt;
}

}  // namespace testing_support
