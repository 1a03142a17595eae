#include "flaky_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace testing_support {

namespace {

void reply(int fd, std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
    fuse_out_header head{};
    head.len = static_cast<std::uint32_t>(sizeof head + size);
    head.error = -error;
    head.unique = unique;
    std::string out(reinterpret_cast<const char*>(&head), sizeof head);
    if (size > 0) out.append(static_cast<const char*>(body), size);
    // A reply the kernel refuses ends that request; the test sees it as a failed call.
    if (::write(fd, out.data(), out.size()) < 0) return;
}

fuse_attr attr_of(std::uint64_t ino, std::uint32_t mode, std::int64_t mtime) {
    fuse_attr attr{};
    attr.ino = ino;
    attr.mode = mode;
    attr.nlink = S_ISDIR(mode) ? 2 : 1;
    attr.mtime = attr.atime = attr.ctime = static_cast<std::uint64_t>(mtime);
    attr.blksize = 4096;
    return attr;
}

}  // namespace

FlakyListing::FlakyListing(const std::filesystem::path& folder, std::vector<ListedFile> files, std::size_t failing_at)
    : folder_(folder), files_(std::move(files)), failing_at_(failing_at) {
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(fmt::format("cannot open /dev/fuse: {}", std::strerror(errno)));
    const std::string options = fmt::format("fd={},rootmode=40000,user_id={},group_id={}", fd_, ::getuid(), ::getgid());
    if (::mount("flaky", folder_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int code = errno;
        ::close(fd_);
        throw std::runtime_error(fmt::format("cannot mount a FUSE file system: {}", std::strerror(code)));
    }
    server_ = std::thread([this] { serve(); });
}

FlakyListing::~FlakyListing() {
    ::umount2(folder_.c_str(), MNT_DETACH);
    stop_ = true;
    server_.join();
    ::close(fd_);
}

void FlakyListing::serve() {
    std::vector<char> buffer(1 << 17);
    bool failed_once = false;
    while (!stop_) {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            return;  // unmounted
        }
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        switch (in.opcode) {
            case FUSE_INIT: {
                fuse_init_in init{};
                std::memcpy(&init, body, std::min<std::size_t>(sizeof init, n - sizeof in));
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = std::min<std::uint32_t>(init.minor, 31);
                out.max_write = 4096;
                out.time_gran = 1;
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                if (in.nodeid == FUSE_ROOT_ID) {
                    out.attr = attr_of(FUSE_ROOT_ID, S_IFDIR | 0755, 0);
                } else if (in.nodeid - 2 < files_.size()) {
                    out.attr = attr_of(in.nodeid, S_IFREG | 0644, files_[in.nodeid - 2].mtime);
                } else {
                    reply(fd_, in.unique, ENOENT);
                    break;
                }
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_LOOKUP: {
                const std::string_view name(body);
                std::size_t i = 0;
                while (i < files_.size() && files_[i].name != name) ++i;
                if (in.nodeid != FUSE_ROOT_ID || i == files_.size()) {
                    reply(fd_, in.unique, ENOENT);
                    break;
                }
                fuse_entry_out out{};
                out.nodeid = i + 2;
                out.attr = attr_of(i + 2, S_IFREG | 0644, files_[i].mtime);
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                out.fh = 1;
                reply(fd_, in.unique, 0, &out, sizeof out);
                break;
            }
            case FUSE_READDIR: {
                // One entry per read, so that the listing takes one read per entry.
                fuse_read_in read{};
                std::memcpy(&read, body, sizeof read);
                if (read.offset == failing_at_ && !failed_once) {
                    failed_once = true;
                    ++failures_;
                    reply(fd_, in.unique, EIO);
                    break;
                }
                if (read.offset >= files_.size()) {
                    reply(fd_, in.unique, 0);
                    break;
                }
                const ListedFile& file = files_[read.offset];
                std::string entry(FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + file.name.size()), '\0');
                fuse_dirent head{};
                head.ino = read.offset + 2;
                head.off = read.offset + 1;
                head.namelen = static_cast<std::uint32_t>(file.name.size());
                head.type = DT_REG;
                std::memcpy(entry.data(), &head, FUSE_NAME_OFFSET);
                std::memcpy(entry.data() + FUSE_NAME_OFFSET, file.name.data(), file.name.size());
                reply(fd_, in.unique, 0, entry.data(), entry.size());
                break;
            }
            case FUSE_RELEASEDIR:
                reply(fd_, in.unique, 0);
                break;
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
                break;  // these get no answer
            default:
                reply(fd_, in.unique, ENOSYS);
        }
    }
}

}  // namespace testing_support
