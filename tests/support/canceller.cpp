#include "canceller.h"

#include <gtest/gtest.h>

namespace testing_support {

Canceller::Canceller(std::function<bool()> ready, std::function<void()> cancel, std::chrono::milliseconds bound)
    : thread_([this, ready = std::move(ready), cancel = std::move(cancel), bound] {
          const auto deadline = Clock::now() + bound;
          bool came = ready();
          while (!came && Clock::now() < deadline) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
              came = ready();
          }
          if (came) cancelled_at_ = Clock::now();
          cancel();
      }) {}

Canceller::~Canceller() {
    if (thread_.joinable()) thread_.join();
}

std::optional<Canceller::Clock::time_point> Canceller::join() {
    if (thread_.joinable()) thread_.join();
    if (!cancelled_at_) ADD_FAILURE() << "the moment to cancel did not come; cancelled anyway";
    return cancelled_at_;
}

}  // namespace testing_support
