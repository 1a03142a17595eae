/*
 * Wraps an emit function in a progress callback that drops a report when it repeats the last sent
 * stage and message too soon. The time and key of the last sent event sit in one shared Throttle,
 * so copies of the callback thin their reports together, under one lock.
 */
#include "app/progress_events.h"

#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace app {

namespace {

struct Throttle {
    std::mutex lock;
    std::chrono::steady_clock::time_point last_sent;
    std::string last_key;
};

constexpr std::chrono::milliseconds min_gap{120};

}  // namespace

ProgressFn progress_emitter(EmitFn emit, SteadyClock now) {
    auto throttle = std::make_shared<Throttle>();
    // The first report passes even within the gap: its key holds at least the "|" and so differs
    // from the empty last_key.
    throttle->last_sent = now();
    return [throttle, emit = std::move(emit), now = std::move(now)](
               std::string_view stage, std::string_view message, std::uint64_t done, std::uint64_t total,
               std::uint64_t bytes, std::uint64_t bytes_total) {
        // Held while emitting, so events leave in the order the throttle let them through.
        std::scoped_lock lock(throttle->lock);
        std::string key = fmt::format("{}|{}", stage, message);
        const auto moment = now();
        // A total of 0 means no known end, so such a report is never final.
        const bool is_final = total > 0 && done >= total;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(moment - throttle->last_sent);
        // A dropped report leaves last_sent alone: after one sent at 0 ms, repeats at 50 and 100
        // ms are dropped and one at 130 ms goes out.
        if (key == throttle->last_key && !is_final && elapsed < min_gap) return;

        throttle->last_sent = moment;
        throttle->last_key = std::move(key);
        emit("launch-progress", {{"stage", stage},
                                 {"message", message},
                                 {"done", done},
                                 {"total", total},
                                 {"bytes", bytes},
                                 {"bytesTotal", bytes_total}});
    };
}

}  // namespace app
