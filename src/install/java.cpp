#include "install/java.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "config.h"
#include "constants.h"
#include "install/archive.h"
#include "util/digest.h"
#include "util/hosts.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace install {

namespace {

constexpr std::uint32_t default_major = 21;
constexpr std::string_view platform = "linux-x64";
// The runtime index names one archive per system; a longer body is not one.
constexpr std::size_t max_index_bytes = 1024 * 1024;

// Decimal digits only, within 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string bytes_text(GBytes* bytes) {
    if (bytes == nullptr) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    return util::utf8_lossy(std::string_view(data, size));
}

// Standard error, then standard output, of `program -version`; nothing when it cannot be started.
std::optional<std::string> version_report(const fs::path& program) {
    const char* argv[] = {program.c_str(), "-version", nullptr};
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_newv(
        argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                            G_SUBPROCESS_FLAGS_STDERR_PIPE),
        &error);
    if (child == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    // No input: the child's standard input is closed at once. Returns once it has exited.
    GBytes* no_input = g_bytes_new(nullptr, 0);
    const bool done = g_subprocess_communicate(child, no_input, nullptr, &out, &err, &error);
    g_bytes_unref(no_input);
    std::string report = bytes_text(err) + bytes_text(out);
    if (out != nullptr) g_bytes_unref(out);
    if (err != nullptr) g_bytes_unref(err);
    g_clear_error(&error);
    g_object_unref(child);
    if (!done) return std::nullopt;
    return report;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

// The entries of a folder in listing order; an unreadable folder or entry adds nothing.
std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
    return entries;
}

std::optional<fs::path> matching_exe_in(const fs::path& folder, std::uint32_t major) {
    auto exe = java_exe_in(folder);
    if (exe && java_major(*exe) == major) return exe;
    return std::nullopt;
}

// JAVA_HOME, then every runtime in the usual system folders. An empty or relative JAVA_HOME
// would name a folder under whatever folder the launcher was started in, so it is passed over.
std::optional<fs::path> installed_java(std::uint32_t major) {
    if (const char* home = std::getenv("JAVA_HOME"); home != nullptr && util::is_utf8(home)) {
        fs::path folder(home);
        if (folder.is_absolute())
            if (auto exe = matching_exe_in(folder, major)) return exe;
    }
    constexpr std::array<const char*, 4> system_folders = {"/usr/lib/jvm", "/usr/java", "/opt/java",
                                                           "/Library/Java/JavaVirtualMachines"};
    for (const char* system : system_folders) {
        for (const fs::path& entry : listing(system)) {
            if (auto exe = matching_exe_in(entry, major)) return exe;
            if (auto exe = matching_exe_in(entry / "Contents" / "Home", major)) return exe;
        }
    }
    return std::nullopt;
}

// The manifest's own entry for this system, else the network's runtime index. A missing or
// unreadable index just means there is nothing to offer.
std::optional<nlohmann::json> runtime_entry(const Ctx& ctx, const nlohmann::json& manifest, std::uint32_t major) {
    if (manifest.is_object()) {
        auto java = manifest.find("java");
        if (java != manifest.end() && java->is_object() && java->contains(platform)) return java->at(platform);
    }
    auto index_url = util::resolve_url(
        fmt::format("{}/launcher/runtime/java-{}/index.json", config::cdn_base(ctx.base), major), ctx.base);
    if (!index_url || index_url->vendor) return std::nullopt;
    auto response = ctx.client.send({.url = index_url->url}, max_index_bytes);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    auto index = util::parse_json(response->body);
    if (!index || !index->is_object() || !index->contains(platform)) return std::nullopt;
    return std::move(index->at(platform));
}

// Downloads, verifies and unpacks the offered runtime into the runtime folder.
[[nodiscard]] Result<fs::path> provision(const Ctx& ctx, const nlohmann::json& entry, std::uint32_t major) {
    auto sha256 = str_of(entry, "sha256");
    if (!sha256 || !util::is_hex(*sha256, 64)) return fail("в індексі Java немає SHA-256");

    std::string address;
    if (auto url = str_of(entry, "url")) {
        address = *url;
    } else if (auto file = str_of(entry, "file")) {
        std::string_view rest = *file;
        while (rest.starts_with('/')) rest.remove_prefix(1);
        address = fmt::format("{}/launcher/{}", config::cdn_base(ctx.base), rest);
    } else {
        return fail("в індексі Java немає адреси");
    }
    util::ResolvedUrl resolved = TRY(util::resolve_url(address, ctx.base));
    if (resolved.vendor) return fail(fmt::format("Java дозволено брати лише з серверів {}", constants::brand));

    std::string kind = str_of(entry, "archive").value_or(address.ends_with(".tar.gz") ? "tar.gz" : "zip");
    // The kind becomes part of the archive's file name, which must stay inside "runtime".
    if (kind.find('/') != std::string::npos || kind.find("..") != std::string::npos)
        return fail(fmt::format("невідомий формат архіву Java: {}", kind));

    const fs::path runtime = util::app_dir() / "runtime";
    const fs::path folder = runtime / fmt::format("java-{}", major);
    const fs::path archive = runtime / fmt::format("java-{}-{}.{}", major, platform, kind);
    std::vector<download::Job> jobs;
    jobs.push_back({.url = resolved.url,
                    .target = archive,
                    .expected = {.hex = util::ascii_lower(util::trim(*sha256)), .is_sha1 = false},
                    .size = size_of(entry)});
    TRY(ctx.download("java", fmt::format("Завантаження Java {}", major), std::move(jobs)));

    ctx.progress("java", fmt::format("Розпакування Java {}", major), 0, 0, 0, 0);
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (fs::create_directories(folder, ec); ec) return fail(ec.message());
    if (kind == "tar.gz" || kind == "tgz") {
        TRY(unpack_tar_gz(archive, folder));
    } else if (kind == "zip") {
        TRY(unpack_zip(archive, folder));
    } else {
        return fail(fmt::format("невідомий формат архіву Java: {}", kind));
    }
    fs::remove(archive, ec);

    auto exe = java_exe_in(folder);
    if (!exe) return fail("архів Java розпаковано, але java не знайдено");
    auto found = java_major(*exe);
    if (!found) return fail("розпакована Java не запускається");
    if (*found != major) return fail(fmt::format("у архіві Java {}, а потрібна {}", *found, major));
    return *exe;
}

}  // namespace

std::uint32_t required_java_major(const nlohmann::json& manifest) {
    auto text = str_of(manifest, "javaVersion");
    if (!text) return default_major;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    return parse_u32(digits).value_or(default_major);
}

std::optional<std::uint32_t> reported_java_major(std::string_view report) {
    size_t at = report.find("version \"");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = report.substr(at + 9);
    size_t digits = 0;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    return parse_u32(rest.substr(0, digits));
}

std::optional<std::uint32_t> java_major(const fs::path& program) {
    auto report = version_report(program);
    if (!report) return std::nullopt;
    return reported_java_major(*report);
}

std::optional<fs::path> java_exe_in(const fs::path& folder) {
    if (fs::path exe = folder / "bin" / "java"; is_file(exe)) return exe;
    for (const fs::path& entry : listing(folder)) {
        if (!is_folder(entry)) continue;
        if (fs::path exe = entry / "bin" / "java"; is_file(exe)) return exe;
    }
    return std::nullopt;
}

Result<fs::path> ensure_java(const Ctx& ctx, const nlohmann::json& manifest, std::string_view configured) {
    const std::uint32_t major = required_java_major(manifest);
    ctx.progress("java", fmt::format("Перевірка Java {}", major), 0, 0, 0, 0);

    if (std::string_view chosen = util::trim(configured); !chosen.empty() && configured != "default") {
        fs::path program(chosen);
        if (!is_file(program)) return fail("Файл Java з налаштувань не знайдено.");
        auto found = java_major(program);
        if (!found) return fail("Вказаний у налаштуваннях файл не є Java.");
        if (*found != major)
            return fail(fmt::format("Вказана в налаштуваннях Java має версію {}, а потрібна {}.", *found, major));
        return program;
    }

    if (auto earlier = matching_exe_in(util::app_dir() / "runtime" / fmt::format("java-{}", major), major))
        return *earlier;

    std::optional<std::string> provision_error;
    if (auto entry = runtime_entry(ctx, manifest, major)) {
        auto provisioned = provision(ctx, *entry, major);
        if (provisioned) return *provisioned;
        provision_error = provisioned.error();
    }

    if (auto installed = installed_java(major)) return *installed;
    if (java_major("java") == major) return fs::path("java");

    if (provision_error) return fail(fmt::format("Не вдалося встановити Java {}: {}", major, *provision_error));
    return fail(fmt::format("Java {} не знайдено, а сервер {} зараз недоступний. Перевірте інтернет або вкажіть "
                            "шлях до Java {} у налаштуваннях.",
                            major, constants::brand, major));
}

}  // namespace install
