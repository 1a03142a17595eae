// The launch's progress emitter: turns the progress callback into "launch-progress" events,
// thinning repeats of one stage and message to one every 120 ms while keeping firsts and finals.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string_view>

#include "progress.h"

namespace app {

// Sends one event to every listener of the page; safe to call from any thread.
using EmitFn = std::function<void(std::string_view event, const nlohmann::json& payload)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// One per launch: the throttle starts fresh with the emitter.
ProgressFn progress_emitter(EmitFn emit, SteadyClock now = std::chrono::steady_clock::now);

}  // namespace app
