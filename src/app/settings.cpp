#include "app/settings.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>

#include "app/state.h"
#include "config.h"
#include "install/fileio.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

namespace app {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json defaults() {
    return {{"ram_mb", 6144},     {"java_path", ""},         {"api_url", ""},
            {"optional_mods", json::object()}, {"close_on_launch", false}, {"last_server", ""}};
}

// Members starting with "_" held the session in older launchers; a password was never ours to keep.
bool never_kept(const std::string& key) { return (!key.empty() && key.front() == '_') || key == "password"; }

void merge_into(json& target, const json& source) {
    for (const auto& [key, value] : source.items())
        if (!never_kept(key)) target[key] = value;
}

fs::path settings_path() { return util::app_dir() / "settings.json"; }

std::optional<json> read_stored() {
    const auto bytes = install::read_file(settings_path());
    if (!bytes || !util::is_utf8(*bytes)) return std::nullopt;
    auto stored = util::parse_json(*bytes);
    if (!stored || !stored->is_object()) return std::nullopt;
    return std::move(*stored);
}

}  // namespace

json load_settings() {
    json settings = defaults();
    std::optional<json> stored = read_stored();
    if (!stored) return settings;
    const bool legacy = stored->contains("_token") || stored->contains("_user") || stored->contains("password");
    merge_into(settings, *stored);

    if (auto gb = settings.find("ram_gb"); gb != settings.end() && gb->is_number_unsigned()) {
        const auto value = gb->get<std::uint64_t>();
        // A count too large to turn into MiB is left as it came, like any other odd value.
        if (value <= std::numeric_limits<std::uint64_t>::max() / 1024) {
            settings["ram_mb"] = value * 1024;
            settings.erase("ram_gb");
        }
    }
    if (settings["java_path"] == "default") settings["java_path"] = "";

    if (legacy) (void)write_settings(settings);
    return settings;
}

Result<void> write_settings(const json& settings) {
    const fs::path path = settings_path();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
    return install::write_file(path, settings.dump(2, ' ', false, json::error_handler_t::replace));
}

Result<json> save_settings(AppState& state, const json& patch) {
    json settings = load_settings();
    if (patch.is_object()) merge_into(settings, patch);
    TRY(write_settings(settings));

    std::string wanted = settings_api_base(settings);
    // A new address also drops the session in memory, whose tokens belong to the old one; the
    // stored token stays for a restore against the new address.
    if (wanted != state.api.base()) state.api.set_base(std::move(wanted));
    return settings;
}

std::string settings_api_base(const json& settings) {
    auto url = settings.find("api_url");
    if (url != settings.end() && url->is_string()) {
        const auto& text = url->get_ref<const std::string&>();
        if (text.starts_with("http://") || text.starts_with("https://")) return config::normalize_base(text);
    }
    return config::api_base_default();
}

}  // namespace app
