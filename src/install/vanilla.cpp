#include "install/vanilla.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "config.h"
#include "install/fileio.h"
#include "install/rules.h"
#include "util/hosts.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace install {

namespace {

constexpr std::string_view metadata_host = "https://piston-meta.mojang.com";
constexpr std::string_view resources_host = "https://resources.download.minecraft.net";

struct Pin {
    std::string url;
    std::string sha1;
};

// Versions whose description we know without a manifest pin.
std::optional<Pin> built_in_pin(std::string_view version) {
    struct Row {
        std::string_view version, sha1;
    };
    static constexpr Row rows[] = {
        {"1.21.1", "c3450e3aea95635510c29b470bb2b720023876e5"},
        {"1.21.4", "f667453e874c99bf190dc5c4233def1e66cc1aa0"},
    };
    for (const Row& row : rows)
        if (row.version == version)
            return Pin{fmt::format("{}/v1/packages/{}/{}.json", metadata_host, row.sha1, row.version),
                       std::string(row.sha1)};
    return std::nullopt;
}

// A small pinned document: kept when the file on disk already has the digest, else fetched into
// memory, verified and written; then read back.
[[nodiscard]] Result<json> pinned_document(const Ctx& ctx, const std::string& url, const util::Expected& expected,
                                           const fs::path& file) {
    if (!util::file_matches(file, expected)) {
        std::string bytes = TRY(download::fetch_verified_bytes(ctx.client, url, expected, &ctx.cancel));
        std::error_code ec;
        if (fs::create_directories(file.parent_path(), ec); ec) return fail(ec.message());
        TRY(write_file(file, bytes));
    }
    return util::parse_json(TRY(read_file(file)));
}

const json* member(const json& value, const char* pointer) {
    json::json_pointer where(pointer);
    return value.contains(where) ? &value.at(where) : nullptr;
}

// A string member that may be present but empty.
std::optional<std::string> string_of(const json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string game_version(const json& manifest) {
    if (auto version = str_of(manifest, "minecraftVersion")) return *version;
    return str_of(manifest, "minecraft").value_or("");
}

[[nodiscard]] Result<Pin> version_pin(const json& manifest, const std::string& version) {
    if (manifest.is_object()) {
        auto minecraft = manifest.find("minecraft");
        if (minecraft != manifest.end() && minecraft->is_object()) {
            auto url = str_of(*minecraft, "versionJsonUrl");
            auto sha1 = str_of(*minecraft, "versionJsonSha1");
            if (url && sha1) return Pin{*url, *sha1};
        }
    }
    if (auto pin = built_in_pin(version)) return *pin;
    return fail(fmt::format("Маніфест не закріплює файли Minecraft {} (немає хешу version JSON)", version));
}

[[nodiscard]] Result<download::Job> client_job(const Ctx& ctx, const json& description, const fs::path& target) {
    const json* client = member(description, "/downloads/client");
    if (client == nullptr) return fail("version JSON без client.jar");
    util::ResolvedUrl url = TRY(util::resolve_url(str_of(*client, "url").value_or(""), ctx.base));
    if (!url.vendor) return fail("client.jar дозволено брати лише з Mojang");
    auto sha1 = str_of(*client, "sha1");
    if (!sha1) return fail("client.jar без хешу");
    return download::Job{.url = std::move(url.url),
                         .target = target,
                         .expected = util::Expected::sha1(*sha1),
                         .size = size_of(*client),
                         .vendor = true};
}

// One job per distinct object; an entry without a well-formed hash is passed over. Objects the
// player's own game already holds are copied from there when they match.
std::vector<download::Job> asset_jobs(const json& index, const std::optional<fs::path>& local) {
    std::vector<download::Job> jobs;
    auto objects = index.is_object() ? index.find("objects") : index.end();
    if (!index.is_object() || objects == index.end() || !objects->is_object()) return jobs;
    const fs::path objects_dir = util::assets_dir() / "objects";
    std::unordered_set<std::string> seen;
    for (const auto& [name, entry] : objects->items()) {
        auto hash = string_of(entry, "hash");
        if (!hash || !util::is_hex(*hash, 40) || !seen.insert(*hash).second) continue;
        const std::string prefix = hash->substr(0, 2);
        download::Job job{.url = fmt::format("{}/{}/{}", resources_host, prefix, *hash),
                          .target = objects_dir / prefix / *hash,
                          .expected = util::Expected::sha1(*hash),
                          .size = size_of(entry),
                          .vendor = true};
        if (local) job.source = *local / prefix / *hash;
        jobs.push_back(std::move(job));
    }
    return jobs;
}

}  // namespace

LibraryIndex our_library_index(const json& manifest) {
    LibraryIndex index;
    auto files = manifest.is_object() ? manifest.find("files") : manifest.end();
    if (!manifest.is_object() || files == manifest.end() || !files->is_array()) return index;
    constexpr std::string_view prefix = "libraries/";
    for (const json& entry : *files) {
        auto path = string_of(entry, "path");
        if (!path || !path->starts_with(prefix)) continue;
        std::string url = str_of(entry, "downloadUrl").value_or(string_of(entry, "url").value_or(""));
        auto sha256 = string_of(entry, "sha256");
        auto sha1 = string_of(entry, "sha1");
        auto expected = util::Expected::from_pair(sha256 ? std::optional<std::string_view>(*sha256) : std::nullopt,
                                                  sha1 ? std::optional<std::string_view>(*sha1) : std::nullopt);
        if (!expected) continue;
        index.insert_or_assign(path->substr(prefix.size()), MirrorFile{std::move(url), std::move(*expected)});
    }
    return index;
}

Result<std::optional<download::Job>> library_job(std::string_view base, std::string_view name, const json& artifact,
                                                 const LibraryIndex& index) {
    auto path = str_of(artifact, "path");
    if (!path) return std::nullopt;
    fs::path target = TRY(util::safe_join(util::app_dir() / "libraries", *path));
    auto sha1 = str_of(artifact, "sha1");

    if (name.starts_with("com.mojang:")) {
        auto url = str_of(artifact, "url");
        if (!url) return fail(fmt::format("Немає адреси для {}", name));
        util::ResolvedUrl resolved = TRY(util::resolve_url(*url, base));
        if (!resolved.vendor) return fail(fmt::format("Бібліотека Mojang {} має бути з офіційного сервера Mojang", name));
        if (!sha1) return fail(fmt::format("Немає хешу для {}", name));
        return download::Job{.url = std::move(resolved.url),
                             .target = std::move(target),
                             .expected = util::Expected::sha1(*sha1),
                             .size = size_of(artifact),
                             .vendor = true};
    }

    // Everything that is not the vendor's own comes from the network, whatever address the
    // description gives it.
    std::string url;
    util::Expected expected;
    if (auto mirrored = index.find(*path); mirrored != index.end() && !mirrored->second.url.empty()) {
        url = mirrored->second.url;
        expected = mirrored->second.expected;
    } else {
        url = fmt::format("{}/launcher/libraries/{}", config::cdn_base(base), *path);
        if (!sha1) return fail(fmt::format("Немає хешу для {}", name));
        expected = util::Expected::sha1(*sha1);
    }
    util::ResolvedUrl resolved = TRY(util::resolve_url(url, base));
    if (resolved.vendor) return fail(fmt::format("Бібліотеку {} дозволено брати лише з нашого API", name));
    return download::Job{.url = std::move(resolved.url),
                         .target = std::move(target),
                         .expected = std::move(expected),
                         .size = size_of(artifact)};
}

std::optional<fs::path> local_minecraft_objects() {
    auto home = util::home_folder();
    if (!home) return std::nullopt;
    fs::path objects = *home / ".minecraft" / "assets" / "objects";
    std::error_code ec;
    if (!fs::is_directory(objects, ec)) return std::nullopt;
    return objects;
}

Result<Vanilla> ensure_vanilla(const Ctx& ctx, const json& manifest) {
    const std::string version = game_version(manifest);
    if (version.empty()) return fail("У маніфесті немає версії Minecraft");
    ctx.progress("game", fmt::format("Перевірка Minecraft {}", version), 0, 0, 0, 0);

    Pin pin = TRY(version_pin(manifest, version));
    util::ResolvedUrl description_url = TRY(util::resolve_url(pin.url, ctx.base));
    if (!description_url.vendor) return fail("Файли гри Mojang дозволено брати лише з офіційних серверів Mojang");
    const fs::path version_dir = TRY(util::safe_join(util::versions_dir(), version));
    json description = TRY(pinned_document(ctx, description_url.url, util::Expected::sha1(pin.sha1),
                                           version_dir / (version + ".json")));

    Vanilla vanilla;
    vanilla.id = str_of(description, "id").value_or(version);
    // The id names files inside the version folder, so it is held to the same rule as the version.
    vanilla.client_jar = TRY(util::safe_join(version_dir, vanilla.id + ".jar"));
    const LibraryIndex mirror = our_library_index(manifest);

    std::vector<download::Job> game_jobs;
    game_jobs.push_back(TRY(client_job(ctx, description, vanilla.client_jar)));
    if (const json* libraries = member(description, "/libraries"); libraries != nullptr && libraries->is_array()) {
        for (const json& library : *libraries) {
            if (!library.is_object()) continue;
            if (!rules_allow(library.contains("rules") ? library.at("rules") : json())) continue;
            const json* artifact = member(library, "/downloads/artifact");
            if (artifact == nullptr) continue;
            auto job = TRY(library_job(ctx.base, str_of(library, "name").value_or(""), *artifact, mirror));
            if (!job) continue;
            vanilla.libraries.push_back(job->target);
            game_jobs.push_back(std::move(*job));
        }
    }
    TRY(ctx.check_cancel());
    TRY(ctx.download("game", "Файли Minecraft і бібліотеки", std::move(game_jobs)));

    const json* asset_index = member(description, "/assetIndex");
    if (asset_index == nullptr) return fail("version JSON без assetIndex");
    auto index_id = str_of(*asset_index, "id");
    if (!index_id) return fail("assetIndex без id");
    util::ResolvedUrl index_url = TRY(util::resolve_url(str_of(*asset_index, "url").value_or(""), ctx.base));
    if (!index_url.vendor) return fail("Ресурси гри дозволено брати лише з Mojang");
    const fs::path index_file = TRY(util::safe_join(util::assets_dir() / "indexes", *index_id + ".json"));
    auto index_sha1 = str_of(*asset_index, "sha1");
    if (!index_sha1) return fail("assetIndex без хешу");
    json index = TRY(pinned_document(ctx, index_url.url, util::Expected::sha1(*index_sha1), index_file));

    std::vector<download::Job> objects = asset_jobs(index, local_minecraft_objects());
    TRY(ctx.check_cancel());
    TRY(ctx.download("game", "Ресурси гри", std::move(objects)));

    vanilla.json = std::move(description);
    vanilla.asset_index = *index_id;
    return vanilla;
}

}  // namespace install
