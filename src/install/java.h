// The Java runtime of a launch: the one the player named, one this launcher unpacked earlier, one
// the network offers (downloaded, verified, unpacked into the data folder's "runtime"), or one
// already on the machine, each judged by the major version its "-version" reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/ctx.h"
#include "util/result.h"

namespace install {

// The manifest's "javaVersion": a string of decimal digits, optionally after a "+"; anything
// else (a JSON number included) asks for 21.
std::uint32_t required_java_major(const nlohmann::json& manifest);

// The digits right after the first `version "` in a "-version" report: 21 for "21.0.3", 1 for
// "1.8.0_392".
std::optional<std::uint32_t> reported_java_major(std::string_view report);

// Runs the program with "-version" and reads what it reports on standard error, then standard
// output; nothing when it cannot be started, reports no version, says more than a few KiB or has
// not ended within `timeout` (it is then killed).
std::optional<std::uint32_t> java_major(const std::filesystem::path& program,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The folder's "bin/java", else that of one folder directly below it.
std::optional<std::filesystem::path> java_exe_in(const std::filesystem::path& folder);

// The Java program for the launch, or the bare name "java" when the search path supplies it.
// `configured` is the player's setting: blank or "default" means automatic choice.
[[nodiscard]] Result<std::filesystem::path> ensure_java(const Ctx& ctx, const nlohmann::json& manifest,
                                                        std::string_view configured);

}  // namespace install
