// Self-update from the network's feed "latest.json": the check against our own version, the
// verified download of the file for this kind of installation, and putting it in place of the
// running launcher (or handing a package to the desktop's installer).
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "download.h"
#include "util/result.h"

namespace update {

struct Release {
    std::string version;
    std::string url;
    std::string sha256;  // lower case

    friend bool operator==(const Release&, const Release&) = default;
};

// "linux-x64-appimage" when APPIMAGE is set at all, else "linux-x64-deb".
std::string platform_key();

// The feed's configured address and its document.
[[nodiscard]] Result<std::pair<std::string, nlohmann::json>> fetch_feed(std::string_view api_base);
// The release for this system, or the reason there is none that can be installed automatically.
[[nodiscard]] Result<Release> parse_feed(std::string_view feed_url, const nlohmann::json& feed);
// The address up to and including its last "/"; the whole address when it has none.
std::string feed_dir(std::string_view url);

// {"available", "automatic", "current", "latest", "manualNote"}.
[[nodiscard]] Result<nlohmann::json> check(std::string_view api_base);
// The verified file under the data folder's "updates"; a file already complete is not fetched again.
[[nodiscard]] Result<std::filesystem::path> download(std::string_view api_base, const std::atomic<bool>& cancel,
                                                     const download::Progress& progress);
// Puts the new launcher in place and starts it, or starts the installer of a package file; the
// launcher's path never stands empty or half-written meanwhile. On success the caller ends the
// process.
[[nodiscard]] Result<void> apply(const std::filesystem::path& file);
// Removes the launcher file that the previous update left beside the new one, and the new builds
// that updates killed on the way left half-written.
void cleanup_old();

// The launcher file's path with its extension replaced by "old".
std::filesystem::path old_path(const std::filesystem::path& launcher);

}  // namespace update
