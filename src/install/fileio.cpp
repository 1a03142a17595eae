#include "install/fileio.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace install {

namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    // Two writers of one path, in this process or another, never share a temporary file.
    static std::atomic<unsigned> writes{0};
    std::filesystem::path temp = path;
    temp += fmt::format(".tmp-{}-{}", ::getpid(), writes++);
    auto failed = [&temp](int err) -> Result<void> {
        ::unlink(temp.c_str());
        return fail(os_error(err));
    };
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) return fail(os_error(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    // On the disk before it takes the name, so a power cut leaves the old file or the whole new one.
    if (::fsync(fd.get()) != 0) return failed(errno);
    if (::close(fd.release()) != 0) return failed(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(os_error(errno));
    std::string text;
    char block[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) return text;
        text.append(block, static_cast<size_t>(n));
    }
}

}  // namespace install
