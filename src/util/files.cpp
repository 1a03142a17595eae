#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace util {

namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

std::optional<unsigned long> number(std::string_view digits) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The writer of "NAME.tmp-PID-N"; nothing for any other name.
std::optional<pid_t> temp_file_writer(std::string_view name) {
    const size_t at = name.rfind(".tmp-");
    if (at == 0 || at == std::string_view::npos) return std::nullopt;
    std::string_view rest = name.substr(at + 5);
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !number(rest.substr(dash + 1))) return std::nullopt;
    return pid_in(rest.substr(0, dash));
}

}  // namespace

std::optional<pid_t> pid_in(std::string_view digits) {
    const auto pid = number(digits);
    if (!pid || *pid == 0 || *pid > 0x7fffffffUL) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

Result<int> create_replacing(const std::filesystem::path& path, mode_t mode) {
    // Whatever stands at the name goes first, then the file is made there exclusively: a link put
    // back in between fails the open instead of being followed, and a kill in between leaves no
    // file of another name behind.
    for (int attempt = 0;; ++attempt) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST || attempt == 3) return fail(os_error(errno));
    }
}

Result<int> open_to_append(const std::filesystem::path& path) {
    // O_NONBLOCK keeps a planted FIFO from holding the open; it is then refused as not a plain file.
    int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(os_error(errno));
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
        err = errno;
    }
    if (err == 0) return fd;
    ::close(fd);
    return fail(os_error(err));
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_stale_temp_files(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto writer = temp_file_writer(it->path().filename().native());
        if (!writer || !process_gone(*writer)) continue;
        // Only the plain file that such a write makes: a folder or anything else of that name is
        // none of its leftovers.
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(it->path().c_str());
    }
}

}  // namespace util
