#include "install/sync.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config.h"
#include "install/configs.h"
#include "util/digest.h"
#include "util/hosts.h"
#include "util/paths.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace install {

namespace {

std::string unicode_lower(std::string_view text) {
    const std::string valid = util::utf8_lossy(text);
    gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    std::string out(lower);
    g_free(lower);
    return out;
}

std::string_view file_name_of(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string percent_encode_path(std::string_view path) {
    std::string out;
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

const json* array_member(const json& manifest, std::string_view key) {
    if (!manifest.is_object()) return nullptr;
    auto it = manifest.find(key);
    return it != manifest.end() && it->is_array() ? &*it : nullptr;
}

std::optional<util::Expected> digest_of(const json& entry) {
    auto sha256 = str_of(entry, "sha256");
    auto sha1 = str_of(entry, "sha1");
    return util::Expected::from_pair(sha256 ? std::optional<std::string_view>(*sha256) : std::nullopt,
                                     sha1 ? std::optional<std::string_view>(*sha1) : std::nullopt);
}

// A present "fileSize" decides, even when it is no size at all.
std::optional<std::uint64_t> file_size_of(const json& entry) {
    if (entry.contains("fileSize")) return size_of(entry, "fileSize");
    return size_of(entry, "size");
}

bool is_true(const json& entry, std::string_view key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

bool selected(const std::vector<std::string>& selection, std::string_view name) {
    return std::find(selection.begin(), selection.end(), name) != selection.end();
}

// An optional "files" entry is named by its path, its file name, that name without ".jar" or its id.
bool file_selected(const json& entry, std::string_view path, const std::vector<std::string>& selection) {
    if (selection.empty()) return false;
    const std::string_view name = file_name_of(path);
    std::string_view stem = name;
    while (stem.ends_with(".jar")) stem.remove_suffix(4);
    auto id = str_of(entry, "id");
    return selected(selection, path) || selected(selection, name) || selected(selection, stem) ||
           (id && selected(selection, *id));
}

std::string address_of(const json& entry, std::string_view path, const std::string& cdn_prefix) {
    if (auto url = str_of(entry, "downloadUrl")) return *url;
    if (auto url = str_of(entry, "url")) return *url;
    if (auto id = str_of(entry, "id")) return fmt::format("/api/launcher/files/{}/download", *id);
    if (!cdn_prefix.empty()) return cdn_prefix + percent_encode_path(path);
    return {};
}

bool same_content(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
    const auto size = fs::file_size(a, ec);
    if (ec || size != fs::file_size(b, ec) || ec) return false;
    auto digest = util::hash_file(a, false);
    return digest && digest == util::hash_file(b, false);
}

// The jar goes under its own name; a different jar of that name already there (an earlier version
// of the player's) is kept, and this one takes the first free "name (N).jar".
bool move_to_quarantine(const fs::path& jar, const fs::path& quarantine) {
    std::error_code ec;
    fs::create_directories(quarantine, ec);
    const std::string name = jar.filename().native();
    fs::path target = quarantine / name;
    if (fs::exists(fs::symlink_status(target, ec)) && !same_content(jar, target)) {
        const std::string stem = name.substr(0, name.size() - 4);
        const std::string extension = name.substr(name.size() - 4);
        for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
            target = quarantine / fmt::format("{} ({}){}", stem, n, extension);
    }
    fs::rename(jar, target, ec);
    return !ec;
}

// What the scan of the manifest builds before anything on disk changes.
struct Plan {
    const Ctx& ctx;
    const fs::path& instance;
    std::vector<download::Job> jobs;
    // Per job: the configuration path whose player's copy must be backed up first, or empty.
    std::vector<std::string> backup_of;
    std::vector<std::string> refusals;
    std::set<std::string> mod_names;  // lower-cased file names of the build's "mods/" files
    std::vector<fs::path> kept;       // configuration files that stay as the player changed them

    Result<void> add(std::string_view path, std::string_view address, const std::optional<util::Expected>& digest,
                     std::optional<std::uint64_t> size, std::string backup = {}) {
        // Library entries describe the library mirror for the vanilla step; nothing of theirs lands here.
        if (path.starts_with("libraries/")) return {};
        fs::path target = TRY(util::safe_join(instance, path));
        if (path.starts_with("mods/")) mod_names.insert(unicode_lower(file_name_of(path)));
        if (!digest) {
            refusals.push_back(fmt::format("{} (немає хешу)", path));
            return {};
        }
        auto resolved = util::resolve_url(address, ctx.base);
        if (!resolved) {
            refusals.push_back(fmt::format("{}: {}", path, resolved.error()));
            return {};
        }
        if (resolved->vendor) {
            refusals.push_back(fmt::format("{} (файли збірки не беруться з Mojang)", path));
            return {};
        }
        jobs.push_back(download::Job{.url = std::move(resolved->url),
                                     .target = std::move(target),
                                     .expected = *digest,
                                     .size = size,
                                     .source = std::nullopt,
                                     .vendor = false});
        backup_of.push_back(std::move(backup));
        return {};
    }
};

Result<void> scan_files(Plan& plan, ConfigFiles& configs, const json& manifest,
                        const std::vector<std::string>& selection) {
    const json* files = array_member(manifest, "files");
    if (!files) return {};
    std::string cdn_prefix;
    auto slug = str_of(manifest, "slug");
    auto build = str_of(manifest, "buildId");
    if (slug && build)
        cdn_prefix = fmt::format("{}/packs/{}/{}/client/", config::cdn_base(plan.ctx.base),
                                 util::sanitize_segment(*slug), util::sanitize_segment(*build));

    for (const json& entry : *files) {
        auto path = str_of(entry, "path");
        if (!path) continue;
        if (is_true(entry, "optional") && !file_selected(entry, *path, selection)) continue;
        const auto digest = digest_of(entry);
        std::string backup;
        if (digest && is_config_path(*path)) {
            ConfigChoice choice = TRY(configs.decide(*path, *digest));
            if (choice == ConfigChoice::keep) {
                plan.kept.push_back(TRY(util::safe_join(plan.instance, *path)));
                continue;
            }
            if (choice == ConfigChoice::back_up_then_install) backup = *path;
        }
        TRY(plan.add(*path, address_of(entry, *path, cdn_prefix), digest, file_size_of(entry), std::move(backup)));
    }
    return {};
}

Result<void> scan_optional_mods(Plan& plan, const json& manifest, const std::vector<std::string>& selection) {
    const json* mods = array_member(manifest, "optionalMods");
    if (!mods || selection.empty()) return {};
    for (const json& mod : *mods) {
        if (!mod.is_object()) continue;
        const std::string id = str_of(mod, "id").value_or("");
        const std::string slug = str_of(mod, "slug").value_or(id);
        if (!selected(selection, id) && !selected(selection, slug)) continue;
        std::string path;
        if (auto target = str_of(mod, "targetPath"))
            path = *target;
        else if (auto name = str_of(mod, "fileName"))
            path = fmt::format("mods/{}", *name);
        else
            continue;
        TRY(plan.add(path, str_of(mod, "downloadUrl").value_or(""), digest_of(mod), size_of(mod, "fileSize")));
    }
    return {};
}

// Moves every jar in "mods" that the build does not list; a jar that cannot be moved stays.
std::vector<std::string> quarantine_foreign_mods(const fs::path& instance, const std::set<std::string>& mod_names) {
    const fs::path mods = instance / "mods";
    std::error_code ec;
    fs::create_directories(mods, ec);
    std::vector<fs::path> foreign;
    fs::directory_iterator it(mods, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec)) continue;
        const std::string lower = unicode_lower(util::path_text(it->path().filename()));
        if (lower.ends_with(".jar") && !mod_names.contains(lower)) foreign.push_back(it->path());
    }

    std::vector<std::string> moved;
    for (const fs::path& jar : foreign)
        if (move_to_quarantine(jar, instance / "quarantine")) moved.push_back(util::path_text(jar.filename()));
    return moved;
}

}  // namespace

void to_json(json& out, const SyncReport& report) {
    out = json{{"files", report.files},           {"downloaded", report.downloaded},
               {"verified", report.verified},     {"quarantined", report.quarantined},
               {"rejected", report.rejected},     {"kept", report.kept}};
}

Result<SyncReport> sync_build_files(const Ctx& ctx, const json& manifest, const fs::path& instance,
                                    const std::vector<std::string>& selection, std::vector<fs::path>* in_place) {
    ctx.progress("files", "Перевірка файлів збірки", 0, 0, 0, 0);
    ConfigFiles configs(instance);
    Plan plan{.ctx = ctx, .instance = instance};
    TRY(scan_files(plan, configs, manifest, selection));
    TRY(scan_optional_mods(plan, manifest, selection));
    if (!plan.refusals.empty()) {
        const size_t shown = std::min<size_t>(plan.refusals.size(), 3);
        return fail(fmt::format("Маніфест містить {} файл(и) зі стороннім джерелом або без хешу — запуск зупинено: {}",
                                plan.refusals.size(),
                                fmt::join(plan.refusals.begin(), plan.refusals.begin() + shown, "; ")));
    }

    SyncReport report;
    report.quarantined = quarantine_foreign_mods(instance, plan.mod_names);
    report.files = plan.kept.size() + plan.jobs.size();
    TRY(ctx.check_cancel());

    // A player's file whose backup could not be made is not replaced: it stays, counted as kept.
    const std::set<std::string> not_backed_up = TRY(configs.back_up());
    std::vector<download::Job> jobs;
    jobs.reserve(plan.jobs.size());
    std::vector<fs::path> placed = plan.kept;
    for (size_t i = 0; i < plan.jobs.size(); ++i) {
        placed.push_back(plan.jobs[i].target);
        if (not_backed_up.contains(plan.backup_of[i]))
            plan.kept.push_back(plan.jobs[i].target);
        else
            jobs.push_back(std::move(plan.jobs[i]));
    }
    report.kept = plan.kept.size();

    const download::DownloadStats stats = TRY(ctx.download("files", "Файли збірки", std::move(jobs)));
    report.downloaded = stats.downloaded;
    report.verified = stats.verified;
    TRY(configs.finish());
    if (in_place) *in_place = std::move(placed);
    return report;
}

BuildState build_state(const fs::path& instance, const std::vector<fs::path>& files) {
    auto mark = [](fs::path path) {
        FileMark m{.path = std::move(path)};
        struct stat st {};
        if (::lstat(m.path.c_str(), &st) != 0) return m;
        m.present = true;
        m.device = st.st_dev;
        m.inode = st.st_ino;
        m.size = static_cast<std::uint64_t>(st.st_size);
        m.modified_ns = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
        m.changed_ns = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
        return m;
    };
    BuildState state;
    state.reserve(files.size());
    for (const fs::path& file : files) state.push_back(mark(file));
    // Every jar in "mods", as the quarantine judges them, whether the build lists it or not.
    std::vector<fs::path> mods;
    std::error_code ec;
    for (auto it = fs::directory_iterator(instance / "mods", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (util::ascii_lower(util::path_text(it->path().extension())) == ".jar") mods.push_back(it->path());
    std::sort(mods.begin(), mods.end());
    for (fs::path& mod : mods) state.push_back(mark(std::move(mod)));
    return state;
}

}  // namespace install
