#include "install/configs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "install/fileio.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace install {

namespace {

constexpr std::string_view options_name = "options.txt";

// Key and value of each first-run choice, in the order they are appended.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> first_run_lines = {{
    {"lang", "uk_ua"},
    {"onboardAccessibility", "false"},
    {"skipMultiplayerWarning", "true"},
    {"joinedFirstServer", "true"},
    {"tutorialStep", "none"},
}};

// A whole-file write, so an earlier backup survives a copy that breaks off. A configuration file
// is small enough to be held whole.
bool copy_replacing(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    const auto bytes = read_file(source);
    return bytes && write_file(target, *bytes);
}

}  // namespace

bool is_config_path(std::string_view path) { return path == options_name || path.starts_with("config/"); }

TrackingMap read_tracking(const fs::path& instance) {
    auto bytes = read_file(instance / tracking_file_name);
    if (!bytes) return {};
    auto value = util::parse_json(*bytes);
    if (!value || !value->is_object()) return {};
    TrackingMap map;
    for (const auto& [path, digest] : value->items()) {
        if (!digest.is_string()) return {};
        map.emplace(path, digest.get<std::string>());
    }
    return map;
}

ConfigFiles::ConfigFiles(fs::path instance) : instance_(std::move(instance)) {
    previous_ = read_tracking(instance_);
    std::error_code ec;
    had_options_ = fs::is_regular_file(instance_ / options_name, ec);
}

Result<ConfigChoice> ConfigFiles::decide(std::string_view path, const util::Expected& expected) {
    const fs::path local = TRY(util::safe_join(instance_, path));
    const std::string key(path);
    next_[key] = expected.hex;

    std::error_code ec;
    if (!fs::is_regular_file(local, ec)) return ConfigChoice::install;
    const auto have = util::hash_file(local, expected.is_sha1);
    if (have == expected.hex) return ConfigChoice::install;

    // The player's copy differs from the build's. It stays unless the build has shipped a new
    // version since the last install, or when it is the game's own options.
    auto old = previous_.find(key);
    if (old == previous_.end() || old->second == expected.hex || path == options_name) return ConfigChoice::keep;
    // Still the copy installed last time: the player never touched it.
    if (util::is_hex(old->second, expected.hex.size()) && have == old->second) return ConfigChoice::install;
    if (std::find(backups_.begin(), backups_.end(), key) == backups_.end()) backups_.push_back(key);
    return ConfigChoice::back_up_then_install;
}

Result<std::set<std::string>> ConfigFiles::back_up() {
    std::set<std::string> failed;
    for (const auto& path : backups_) {
        const fs::path target = TRY(util::safe_join(instance_ / "config-backup", path));
        const fs::path source = TRY(util::safe_join(instance_, path));
        if (copy_replacing(source, target)) continue;
        // The player's file is then the only copy of their changes: it stays, and the old
        // digest stays tracked so that the next launch again sees a build change to back up for.
        failed.insert(path);
        next_[path] = previous_.at(path);
    }
    return failed;
}

Result<void> ConfigFiles::finish() {
    if (!had_options_) {
        const fs::path options = instance_ / options_name;
        TRY(write_file(options, first_run_options(read_file(options).value_or(""))));
    }
    nlohmann::json tracking = nlohmann::json::object();
    for (const auto& [path, digest] : next_) tracking[path] = digest;
    // A failed write leaves the older tracking, which the next launch decides against.
    (void)write_file(instance_ / tracking_file_name,
                       tracking.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return {};
}

std::string first_run_options(std::string_view text) {
    std::vector<std::string_view> lines;
    bool has_version = false;
    for (size_t at = 0; at <= text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (util::trim(line).empty()) continue;
        std::string_view key = line.substr(0, line.find(':'));
        bool ours = false;
        for (const auto& [name, value] : first_run_lines) ours = ours || key == name;
        if (ours) continue;
        has_version = has_version || line.starts_with("version:");
        lines.push_back(line);
    }

    std::string out;
    if (!has_version) out += "version:3955\n";
    for (std::string_view line : lines) {
        out += line;
        out += '\n';
    }
    for (const auto& [name, value] : first_run_lines) {
        out += name;
        out += ':';
        out += value;
        out += '\n';
    }
    return out;
}

}  // namespace install
