#include "install/neoforge.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "config.h"
#include "install/archive.h"
#include "install/fileio.h"
#include "install/processors.h"
#include "install/rules.h"
#include "install/vanilla.h"
#include "util/digest.h"
#include "util/hosts.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace install {

namespace {

constexpr std::string_view stage = "loader";

struct Pin {
    std::string_view version;
    std::string_view sha256;
};

// Installers the launcher trusts when a manifest names the version but pins no digest.
constexpr std::array<Pin, 3> builtin_pins = {{
    {"21.1.248", "68eeab77059ba53df1812f1afa5bf530ab2566a3cdcd5f924aa6e71be42e410c"},
    {"21.1.249", "d88b448eab73cd65bdf1720844a4828262de30a15fc71bd04dd81acc61c5399a"},
    {"21.1.265", "a547ccc30a80a675d1c61d04b55d10c45c39a86971e09731482c50a24399d1a2"},
}};

std::string unicode_lower(std::string_view text) {
    if (!util::is_utf8(text)) return util::ascii_lower(text);
    std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())),
                                                     g_free);
    return lower.get();
}

bool is_required_mod(const nlohmann::json& file) {
    if (!file.is_object()) return false;
    auto optional = file.find("optional");
    if (optional != file.end() && optional->is_boolean() && optional->get<bool>()) return false;
    auto path = file.find("path");
    if (path == file.end() || !path->is_string()) return false;
    const auto& text = path->get_ref<const std::string&>();
    return text.starts_with("mods/") && text.ends_with(".jar");
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

[[nodiscard]] Result<nlohmann::json> read_json_member(const fs::path& zip, std::string_view name) {
    return util::parse_json(TRY(read_zip_entry(zip, name)));
}

// The loader's game jar is the vanilla client under the loader's name; copied only when it
// differs, so a second launch costs two hashes and no write.
[[nodiscard]] Result<void> place_game_jar(const fs::path& client_jar, const fs::path& game_jar) {
    auto client = util::hash_file(client_jar, true);
    auto game = util::hash_file(game_jar, true);
    if (client == game) return {};
    std::error_code ec;
    fs::copy_file(client_jar, game_jar, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace

std::optional<std::string> maven_path(std::string_view coordinate) {
    std::string_view ext = "jar";
    if (size_t at = coordinate.find('@'); at != std::string_view::npos) {
        ext = coordinate.substr(at + 1);
        coordinate = coordinate.substr(0, at);
    }
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        size_t end = coordinate.find(':', at);
        parts.push_back(coordinate.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    if (parts.size() < 3) return std::nullopt;

    std::string group(parts[0]);
    for (char& c : group)
        if (c == '.') c = '/';
    const auto artifact = parts[1];
    const auto version = parts[2];
    std::string file = parts.size() == 3 ? fmt::format("{}-{}.{}", artifact, version, ext)
                                         : fmt::format("{}-{}-{}.{}", artifact, version, parts[3], ext);
    return fmt::format("{}/{}/{}/{}", group, artifact, version, file);
}

std::pair<std::string, std::string> effective_loader(const nlohmann::json& manifest, bool optional_mods) {
    std::string loader = unicode_lower(str_of(manifest, "loader").value_or("vanilla"));
    std::string version;
    if (const auto* v = member(manifest, "loaderVersion"); v != nullptr && v->is_string()) version = v->get<std::string>();

    if (loader == "vanilla" && !version.empty()) {
        const auto* files = member(manifest, "files");
        if (files != nullptr && files->is_array() && std::any_of(files->begin(), files->end(), is_required_mod))
            return {"neoforge", version};
    }
    if (optional_mods && loader == "vanilla") {
        const auto* client = member(manifest, "clientLoader");
        if (client != nullptr) {
            auto name = str_of(*client, "loader");
            auto client_version = str_of(*client, "version");
            if (name && client_version) return {unicode_lower(*name), *client_version};
        }
    }
    return {loader, version};
}

Result<Loader> ensure_neoforge(const Ctx& ctx, const nlohmann::json& manifest, std::string_view loader_version,
                               const Vanilla& vanilla, const fs::path& java) {
    ctx.progress(stage, fmt::format("Перевірка NeoForge {}", loader_version), 0, 0, 0, 0);

    const fs::path data = util::app_dir();
    const fs::path libraries = data / "libraries";
    const std::string installer_rel = *maven_path(fmt::format("net.neoforged:neoforge:{}:installer", loader_version));
    // The version comes from the manifest; it must not lead the installer out of the library folder.
    const fs::path installer = TRY(util::safe_join(libraries, installer_rel));

    static const nlohmann::json no_pin;
    const auto* listed = member(manifest, "loaderInstaller");
    const auto& pin = listed != nullptr ? *listed : no_pin;

    std::string digest;
    if (auto pinned = str_of(pin, "sha256")) {
        digest = *pinned;
    } else {
        auto row = std::find_if(builtin_pins.begin(), builtin_pins.end(),
                                [&](const Pin& p) { return p.version == loader_version; });
        if (row == builtin_pins.end())
            return fail(fmt::format("Маніфест не закріплює інсталятор NeoForge {} (SHA-256)", loader_version));
        digest = row->sha256;
    }

    const std::string address = str_of(pin, "url").value_or(
        fmt::format("{}/launcher/libraries/{}", config::cdn_base(ctx.base), installer_rel));
    const auto resolved = TRY(util::resolve_url(address, ctx.base));
    if (resolved.vendor) return fail("NeoForge дозволено брати лише з нашого API");

    std::vector<download::Job> installer_job;
    installer_job.push_back({
        .url = resolved.url,
        .target = installer,
        .expected = {.hex = util::ascii_lower(util::trim(digest)), .is_sha1 = false},
    });
    TRY(ctx.download(stage, "Інсталятор NeoForge", std::move(installer_job)));

    nlohmann::json version_json = TRY(read_json_member(installer, "version.json"));
    const nlohmann::json profile = TRY(read_json_member(installer, "install_profile.json"));
    const std::string loader_id = str_of(version_json, "id").value_or("neoforge");

    const auto index = our_library_index(manifest);
    Loader loader;
    std::vector<download::Job> jobs;
    std::set<std::string> seen;
    for (const nlohmann::json* document : {static_cast<const nlohmann::json*>(&version_json), &profile}) {
        const bool on_classpath = document == &version_json;
        const auto* list = member(*document, "libraries");
        if (list == nullptr || !list->is_array()) continue;
        for (const auto& entry : *list) {
            const auto* rules = member(entry, "rules");
            if (!rules_allow(rules != nullptr ? *rules : nlohmann::json())) continue;
            const auto* downloads = member(entry, "downloads");
            const auto* artifact = downloads != nullptr ? member(*downloads, "artifact") : nullptr;
            if (artifact == nullptr) continue;
            auto path = str_of(*artifact, "path");
            if (!path) continue;
            if (on_classpath) loader.libraries.push_back(TRY(util::safe_join(libraries, *path)));
            if (!str_of(*artifact, "url") || !seen.insert(*path).second) continue;
            auto job = TRY(library_job(ctx.base, str_of(entry, "name").value_or(""), *artifact, index));
            if (job) jobs.push_back(std::move(*job));
        }
    }

    TRY(ctx.check_cancel());
    TRY(ctx.download(stage, "Бібліотеки NeoForge", std::move(jobs)));

    const fs::path version_dir = TRY(util::safe_join(util::versions_dir(), loader_id));
    std::error_code ec;
    if (fs::create_directories(version_dir, ec); ec) return fail(ec.message());
    TRY(write_file(version_dir / fmt::format("{}.json", loader_id), version_json.dump(2)));

    const fs::path game_jar = version_dir / fmt::format("{}.jar", loader_id);
    TRY(place_game_jar(vanilla.client_jar, game_jar));

    TRY(run_processors(ctx, {.installer = installer,
                             .installer_sha256 = digest,
                             .profile = profile,
                             .vanilla = vanilla,
                             .java = java,
                             .version_dir = version_dir}));

    loader.json = std::move(version_json);
    loader.game_jar = game_jar;
    return loader;
}

}  // namespace install
