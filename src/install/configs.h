// The player's configuration files among the build files: which stay as the player edited them,
// the backup made before the build's new version replaces an edited one, the tracking file of
// what the build last shipped, and the game's first-run options.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/digest.h"
#include "util/result.h"

namespace install {

// Build path (as the manifest writes it) to the digest text the build shipped for it.
using TrackingMap = std::map<std::string, std::string>;

inline constexpr std::string_view tracking_file_name = ".duskmere-configs.json";

// "options.txt" or anything under "config/"; case-sensitive, as the manifest writes it.
bool is_config_path(std::string_view path);

// A missing or unreadable file, or anything but one JSON object of texts, is an empty map.
TrackingMap read_tracking(const std::filesystem::path& instance);

enum class ConfigChoice {
    install,            // the build's version goes in (fetched or found in place)
    back_up_then_install,
    keep,               // the player's copy stays; nothing is fetched
};

// What one synchronisation knows of the instance's configuration files.
class ConfigFiles {
public:
    // Reads the tracking file and notes whether "options.txt" is there before anything changes.
    explicit ConfigFiles(std::filesystem::path instance);

    // For a build entry with a configuration path and a digest. The build's digest is tracked
    // whatever the choice; a path that leaves the instance is refused.
    [[nodiscard]] Result<ConfigChoice> decide(std::string_view path, const util::Expected& expected);

    // Copies every player's file chosen for backup to "config-backup" at its own relative path.
    // Returns the paths whose copy could not be made: those files stay the player's, and their
    // tracking falls back to the earlier digest so that the next launch tries again.
    [[nodiscard]] Result<std::set<std::string>> back_up();

    // After the build's files are in place: the first-run options when "options.txt" was absent
    // at the start (a write failure is the error), then the tracking file (a failure is ignored).
    [[nodiscard]] Result<void> finish();

private:
    std::filesystem::path instance_;
    TrackingMap previous_;
    TrackingMap next_;
    std::vector<std::string> backups_;
    bool had_options_ = false;
};

// The text of "options.txt" with the launcher's first-run choices (Ukrainian, onboarding and the
// multiplayer warning off) in place of the player's or the build's lines for the same keys.
std::string first_run_options(std::string_view text);

}  // namespace install
