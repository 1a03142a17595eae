#include "util/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "util/paths.h"
#include "util/text.h"

namespace util {

namespace {

constexpr std::chrono::milliseconds poll{250};

std::string lock_error(int err) {
    return fmt::format("Не вдалося зайняти теку даних лаунчера: {}", std::generic_category().message(err));
}

// The count is a decimal number at the start of the file. An empty file (made by a launcher
// that counted nothing) or anything unreadable counts as 0: at worst a later take sees a change
// that was none.
std::uint64_t read_count(int fd) {
    char text[24] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    std::uint64_t count = 0;
    if (n > 0) std::from_chars(text, text + n, count);
    return count;
}

Result<void> write_count(int fd, std::uint64_t count) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, count).ptr;
    const auto size = static_cast<size_t>(end - text);
    if (::pwrite(fd, text, size, 0) != static_cast<ssize_t>(size) || ::ftruncate(fd, static_cast<off_t>(size)) != 0)
        return fail(lock_error(errno));
    return {};
}

}  // namespace

Result<DataLock> DataLock::take(const std::atomic<bool>& cancel, const std::function<void()>& on_wait) {
    const std::filesystem::path folder = app_dir();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(lock_error(ec.value()));
    // Every launcher must lock the same file, so it is never replaced; the game and the installer's
    // processors must not inherit it. Whatever else stands at the name is refused: a link is not
    // followed, and a pipe or a device is opened without waiting for a peer and then let go.
    const std::filesystem::path file = folder / "install.lock";
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return fail(lock_error(errno));
    DataLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(lock_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail(fmt::format("Не вдалося зайняти теку даних лаунчера: {} не є звичайним файлом", path_text(file)));
    bool waiting = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            lock.found_ = read_count(fd);
            TRY(write_count(fd, lock.count()));
            return lock;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(lock_error(errno));
        if (!waiting && on_wait) on_wait();
        waiting = true;
        if (cancel) return fail_cancelled();
        std::this_thread::sleep_for(poll);
    }
}

DataLock::DataLock(DataLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), found_(other.found_) {}

DataLock& DataLock::operator=(DataLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        found_ = other.found_;
    }
    return *this;
}

DataLock::~DataLock() { release(); }

void DataLock::release() {
    // Closing the only descriptor of the open file ends its lock.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace util
