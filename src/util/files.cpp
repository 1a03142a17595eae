#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <cstring>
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

bool dot_or_dots(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// The folder `rel` below `base`, one real folder at a time.
Folder open_below(const std::filesystem::path& base, const std::filesystem::path& rel) {
    Folder folder(::opendir(base.c_str()));
    for (const auto& part : rel) {
        if (!folder) break;
        folder = open_folder(::dirfd(folder.get()), part.c_str());
    }
    return folder;
}

void remove_stale_in(DIR* folder, bool tree) {
    while (const dirent* entry = ::readdir(folder)) {
        if (dot_or_dots(entry->d_name)) continue;
        const int at = ::dirfd(folder);
        const auto writer = temp_file_writer(entry->d_name);
        if (writer && process_gone(*writer)) {
            // Only the plain file that such a write makes: a folder or anything else of that name
            // is none of its leftovers.
            struct stat st {};
            if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
                ::unlinkat(at, entry->d_name, 0);
        } else if (tree && (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN)) {
            if (Folder below = open_folder(at, entry->d_name)) remove_stale_in(below.get(), tree);
        }
    }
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

Folder open_folder(int at, const char* name) {
    const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    Folder folder(::fdopendir(fd));
    if (!folder) ::close(fd);
    return folder;
}

void remove_stale_temp_files(const std::filesystem::path& base, const std::filesystem::path& rel, bool tree) {
    if (Folder folder = open_below(base, rel)) remove_stale_in(folder.get(), tree);
}

std::vector<std::string> folders_in(const std::filesystem::path& base, const std::filesystem::path& rel) {
    std::vector<std::string> names;
    Folder folder = open_below(base, rel);
    if (!folder) return names;
    while (const dirent* entry = ::readdir(folder.get())) {
        struct stat st {};
        if (dot_or_dots(entry->d_name) || ::fstatat(::dirfd(folder.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) names.emplace_back(entry->d_name);
    }
    return names;
}

}  // namespace util
