#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace util {

namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

}  // namespace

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

}  // namespace util
