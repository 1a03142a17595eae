// A cancel set from a thread of its own once the moment a test means has come: the request it
// cancels has arrived, the peer has gone silent, bytes are on the disk. The moment is waited for
// with a generous bound, so one that never comes fails the test instead of hanging it until the
// test runner's time-out; the cancel is set either way, so that the code under test ends too.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace testing_support {

class Canceller {
public:
    using Clock = std::chrono::steady_clock;

    // Starts waiting at once; `ready` is asked every 10 ms, `cancel` is called once.
    Canceller(std::function<bool()> ready, std::function<void()> cancel,
              std::chrono::milliseconds bound = std::chrono::seconds(60));
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    // Waits for the thread to end; when it cancelled, or nothing when the moment did not come
    // within the bound (the test has failed then).
    std::optional<Clock::time_point> join();

private:
    std::optional<Clock::time_point> cancelled_at_;  // written by the thread, read after it ended
    std::thread thread_;
};

}  // namespace testing_support
