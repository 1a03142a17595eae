// The launch's progress callback: stage key, message, items done and in all, bytes done and in all.
// The launch road, the installer and the server wait report through it; the shell turns it into
// "launch-progress" events.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

using ProgressFn = std::function<void(std::string_view stage, std::string_view message, std::uint64_t done,
                                      std::uint64_t total, std::uint64_t bytes, std::uint64_t bytes_total)>;
