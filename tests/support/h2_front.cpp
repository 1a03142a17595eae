#include "h2_front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace testing_support {

namespace {

constexpr int front_port = 443;

bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::string read_log(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last element of a list header the front appended to.
std::string_view last_element(std::string_view value) {
    if (auto comma = value.rfind(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    return value;
}

}  // namespace

H2Front::H2Front(const Options& options) {
    static std::atomic<int> started{0};
    const auto log = std::filesystem::temp_directory_path() / fmt::format("nghttpx-{}-{}.log", ::getpid(), ++started);
    std::vector<std::string> args = {
        "nghttpx",
        // The machine's own configuration (a packaged service's) must not change the front.
        "--conf=/dev/null",
        "--single-process",
        "--workers=1",
        fmt::format("--frontend=127.0.0.1,{}", front_port),
        fmt::format("--backend=127.0.0.1,{}", options.backend_port),
        "--no-ocsp",
        // Forwarded's "for" is a token per client connection and Via names the client's
        // protocol: the backend's record keeps the client's view, not the front's pool.
        "--add-forwarded=for",
        "--forwarded-for=obfuscated",
        "--strip-incoming-forwarded",
        "--no-add-x-forwarded-proto",
        // Locations reach the client as the fake servers wrote them.
        "--no-location-rewrite",
        // Stalls are the tests' business: the front outwaits any of them.
        "--frontend-http2-read-timeout=1h",
        "--frontend-read-timeout=1h",
        "--frontend-write-timeout=1h",
        "--frontend-keep-alive-timeout=1h",
        "--stream-write-timeout=1h",
        "--backend-read-timeout=1h",
        "--backend-write-timeout=1h",
        "--errorlog-file=" + log.string(),
    };
    if (options.max_requests > 0) args.push_back(fmt::format("--frontend-max-requests={}", options.max_requests));
    args.push_back(options.key.string());
    args.push_back(options.cert.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(fmt::format("h2 front: fork: {}", std::strerror(errno)));
    if (pid == 0) {
        // Only async-signal-safe calls until exec. The front dies with the test, even one that
        // crashes, and holds none of its descriptors (ctest waits for the test's output to end).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        ::close_range(3, ~0u, 0);
        ::execvp("nghttpx", argv.data());
        ::_exit(127);
    }
    pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                throw std::runtime_error("h2 front: no nghttpx to run; scripts/deps installs nghttp2-proxy");
            throw std::runtime_error(fmt::format("h2 front: nghttpx exited ({}): {}", status, read_log(log)));
        }
        if (accepts(front_port)) return;
        if (std::chrono::steady_clock::now() > deadline) {
            stop();
            throw std::runtime_error("h2 front: nghttpx does not listen on 443: " + read_log(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

H2Front::~H2Front() { stop(); }

void H2Front::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

bool H2Front::added_header(std::string_view name) { return name == "forwarded" || name == "via"; }

std::optional<H2Front::Note> H2Front::note(std::optional<std::string> forwarded, std::optional<std::string> via) {
    if (!forwarded || !via) return std::nullopt;
    // "for=_token", and "2 nghttpx" or "1.1 nghttpx".
    std::string_view f = last_element(*forwarded), v = last_element(*via);
    if (!f.starts_with("for=")) return std::nullopt;
    f.remove_prefix(4);
    v = v.substr(0, v.find(' '));
    return Note{.connection = std::string(f), .protocol = v == "2" ? "HTTP/2" : "HTTP/" + std::string(v)};
}

}  // namespace testing_support
