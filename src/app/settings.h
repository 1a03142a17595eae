// The player's preferences in settings.json in the data folder: defaults filled in on every read,
// legacy secrets cleaned out, partial saves from the page merged in, and the API base they ask for.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "util/result.h"

namespace app {

struct AppState;

// Never fails: a missing, unreadable or invalid file gives the defaults.
nlohmann::json load_settings();
// Replaces the file as a whole: written beside it and renamed over it, so a failed write leaves
// the old file as it was.
[[nodiscard]] Result<void> write_settings(const nlohmann::json& settings);
// Merges an object patch one level deep (a patch that is not an object merges nothing), writes
// the result and points the web-API client at the base it asks for.
[[nodiscard]] Result<nlohmann::json> save_settings(AppState& state, const nlohmann::json& patch);

// `api_url` when it is an http or https address (exact, case-sensitive scheme), else the default.
std::string settings_api_base(const nlohmann::json& settings);

}  // namespace app
