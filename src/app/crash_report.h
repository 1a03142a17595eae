// The crash telemetry: what a crash report to the network carries (the scrubbed tails of the
// game's log and of its crash report, the player's note) and its delivery to the web API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace app {

// The scrubbed last 64 KiB of the crash report that `path` names, or "" unless the path lies inside
// the data folder by its components (no "..") and, links resolved, is a regular file inside the
// data folder's real path.
std::string crash_report_excerpt(std::string_view path);

// The first `count` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

struct CrashReport {
    std::optional<std::string> server;          // the last game run's slug
    std::optional<std::filesystem::path> log;   // the last game run's log
    std::int32_t code = 0;
    std::optional<std::string> crash_report;    // the path the page names
    std::optional<std::string> note;
    std::optional<std::string> player;          // the logged-in user's name
};

// The telemetry body with all ten keys.
nlohmann::json crash_report_body(const CrashReport& report);

// POSTs the body to "{base}/api/launcher/telemetry" (trailing "/" of the base dropped) without a
// bearer token; {"sent": true} for any 2xx.
[[nodiscard]] Result<nlohmann::json> post_crash_report(std::string_view api_base, const nlohmann::json& body);

}  // namespace app
