// One writer at a time in a data folder, across processes: an advisory lock (flock) on a file
// inside it, held by a launch while it installs and while it starts the game (not while it waits
// for the server) and by a self-update, so that two launchers never write the same files at once.
// The file also counts the takes, so that a holder that let go can tell whether anyone wrote since.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "util/result.h"

namespace util {

class DataLock {
public:
    // Takes the data folder's lock, waiting while another launcher holds it: `on_wait` is called
    // once, when the wait begins, and the cancellation flag is looked at every 250 ms meanwhile
    // (then "Скасовано").
    [[nodiscard]] static Result<DataLock> take(const std::atomic<bool>& cancel, const std::function<void()>& on_wait);

    DataLock(DataLock&& other) noexcept;
    DataLock& operator=(DataLock&& other) noexcept;
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;
    ~DataLock();

    // Lets the next launcher in before the object goes.
    void release();

    // The folder's change count as the take found it, and as it left it: every take raises it by
    // one before its holder writes anything, so a launcher that takes the lock again and finds the
    // count it left knows that nobody wrote into the folder in between, not even half-way.
    std::uint64_t found() const { return found_; }
    std::uint64_t count() const { return found_ + 1; }

private:
    explicit DataLock(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t found_ = 0;
};

}  // namespace util
