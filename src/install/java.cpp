#include "install/java.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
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
#include "util/tether.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace install {

namespace {

constexpr std::uint32_t default_major = 21;
constexpr std::string_view platform = "linux-x64";
// Far above any real runtime: an archive that expands past it fills the disk, not a runtime folder.
constexpr std::uint64_t unpack_ceiling = 4ULL << 30;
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

// Whether the child ends within `ms` milliseconds. The wait runs on a main context of its own,
// so that it can stop at a time limit.
bool ended_by(GSubprocess* child, int ms) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* stop = g_cancellable_new();
    bool answered = false;
    bool timed_out = false;
    g_subprocess_wait_async(
        child, stop, [](GObject*, GAsyncResult*, gpointer flag) { *static_cast<bool*>(flag) = true; }, &answered);
    GSource* timer = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(
        timer,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!answered && !timed_out) g_main_context_iteration(context, TRUE);
    // A cancelled wait still answers; it must have done so before its flag goes.
    g_cancellable_cancel(stop);
    while (!answered) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(stop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return !timed_out;
}

// More than any Java says about its version; a program that says more is not taken for one.
constexpr size_t report_limit = 8 * 1024;

// Standard error, then standard output, of `program -version`; nothing when it cannot be
// started, says more than `report_limit` or has not ended within `timeout`.
std::optional<std::string> version_report(const fs::path& program, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const char* argv[] = {program.c_str(), "-version", nullptr};
    GError* error = nullptr;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
        G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    // The check ends with the launcher: this thread forks it and stays here until it has ended.
    g_subprocess_launcher_set_child_setup(
        launcher, [](gpointer parent) { util::end_with_parent(static_cast<pid_t>(GPOINTER_TO_INT(parent))); },
        GINT_TO_POINTER(::getpid()), nullptr);
    GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv, &error);
    g_object_unref(launcher);
    if (child == nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    // No input: its standard input is closed at once.
    g_output_stream_close(g_subprocess_get_stdin_pipe(child), nullptr, nullptr);

    auto fd_of = [](GInputStream* stream) { return g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream)); };
    std::array<pollfd, 2> pipes = {pollfd{.fd = fd_of(g_subprocess_get_stderr_pipe(child)), .events = POLLIN},
                                   pollfd{.fd = fd_of(g_subprocess_get_stdout_pipe(child)), .events = POLLIN}};
    std::array<std::string, 2> output;
    auto remaining_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    };
    bool given_up = false;
    while (!given_up && (pipes[0].fd >= 0 || pipes[1].fd >= 0)) {
        const int ready = ::poll(pipes.data(), pipes.size(), remaining_ms());
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            given_up = true;  // the time is up, or poll itself failed
            break;
        }
        for (size_t i = 0; i < pipes.size(); ++i) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(pipes[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                pipes[i].fd = -1;  // poll passes over a negative descriptor
                continue;
            }
            output[i].append(buffer, static_cast<size_t>(n));
            if (output[0].size() + output[1].size() > report_limit) given_up = true;
        }
    }
    // Both streams have ended; the program itself may still linger.
    if (!given_up) given_up = !ended_by(child, remaining_ms());
    if (given_up) g_subprocess_force_exit(child);
    g_object_unref(child);
    if (given_up) return std::nullopt;
    return util::utf8_lossy(output[0]) + util::utf8_lossy(output[1]);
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
    auto response = ctx.client.send({.url = index_url->url, .cancel = &ctx.cancel}, max_index_bytes);
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    auto index = util::parse_json(response->body);
    if (!index || !index->is_object() || !index->contains(platform)) return std::nullopt;
    return std::move(index->at(platform));
}

fs::path runtime_folder(std::uint32_t major) { return util::app_dir() / "runtime" / fmt::format("java-{}", major); }

// Siblings of the runtime folder: a runtime being unpacked, and the one it is about to replace.
// Neither is ever taken for a runtime.
constexpr std::string_view unpacking_suffix = ".unpacking";
constexpr std::string_view replaced_suffix = ".replaced";

fs::path beside(const fs::path& folder, std::string_view suffix) {
    fs::path sibling = folder;
    sibling += suffix;
    return sibling;
}

// The archives a provisioning downloads into "runtime", by whatever kind the offer named, with
// the partial files of their downloads.
bool is_runtime_archive(const fs::path& entry, std::uint32_t major) {
    return entry.filename().string().starts_with(fmt::format("java-{}-{}.", major, platform));
}

// What a launcher closed while unpacking or replacing a runtime left behind. The earlier runtime
// passed its check when it was put in place, so where a kill inside the swap left it under its
// ".replaced" name alone, it gets its own back first; whatever was being unpacked is never
// trusted, however whole it looks.
void recover_after_a_kill(const fs::path& folder) {
    std::error_code ec;
    const fs::path replaced = beside(folder, replaced_suffix);
    auto stands = [&] { return fs::exists(fs::symlink_status(folder, ec)); };
    if (!stands() && is_folder(replaced)) ::rename(replaced.c_str(), folder.c_str());
    fs::remove_all(beside(folder, unpacking_suffix), ec);
    // Should it not have got its name back, it is still the only runtime that passed its check.
    if (stands()) fs::remove_all(replaced, ec);
}

// Once the runtime is in its place its archive has no use; a kill right after the swap leaves it
// beside the runtime, and every later launch that finds the runtime whole would keep it for good.
void remove_archives(const fs::path& folder, std::uint32_t major) {
    for (const fs::path& entry : listing(folder.parent_path())) {
        std::error_code ec;
        if (is_runtime_archive(entry, major) && !fs::is_directory(fs::symlink_status(entry, ec)))
            fs::remove(entry, ec);
    }
}

// Unpacks the archive into `into` and finds there a java of the required major.
[[nodiscard]] Result<fs::path> unpack_and_check(const std::string& kind, const fs::path& archive, const fs::path& into,
                                                std::uint32_t major) {
    if (kind == "zip") {
        TRY(unpack_zip(archive, into, unpack_ceiling));
    } else {
        TRY(unpack_tar_gz(archive, into, unpack_ceiling));
    }
    auto exe = java_exe_in(into);
    if (!exe) return fail("архів Java розпаковано, але java не знайдено");
    auto found = java_major(*exe);
    if (!found) return fail("розпакована Java не запускається");
    if (*found != major) return fail(fmt::format("у архіві Java {}, а потрібна {}", *found, major));
    return *exe;
}

// Only a runtime that unpacked whole and runs takes the name that a later launch trusts. Where the
// file system can, the two trade places in one step, so the name never stands empty; elsewhere
// the earlier runtime steps aside to its ".replaced" name for the moment of the move and gets its
// name back when the move fails (or, after a kill, at the next launch).
[[nodiscard]] Result<void> put_in_place(const fs::path& unpacked, const fs::path& folder) {
    std::error_code ec;
    if (::renameat2(AT_FDCWD, unpacked.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
        fs::remove_all(unpacked, ec);  // now the earlier runtime
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOENT) return fail(std::generic_category().message(errno));
    const fs::path replaced = beside(folder, replaced_suffix);
    const bool had = ::rename(folder.c_str(), replaced.c_str()) == 0;
    if (!had && errno != ENOENT) return fail(std::generic_category().message(errno));
    if (::rename(unpacked.c_str(), folder.c_str()) != 0) {
        const int error = errno;
        if (had) ::rename(replaced.c_str(), folder.c_str());
        return fail(std::generic_category().message(error));
    }
    fs::remove_all(replaced, ec);
    return {};
}

// Downloads, verifies and unpacks the offered runtime beside the runtime folder, then puts it in
// its place.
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

    const fs::path folder = runtime_folder(major);
    const fs::path archive = folder.parent_path() / fmt::format("java-{}-{}.{}", major, platform, kind);
    std::vector<download::Job> jobs;
    jobs.push_back({.url = resolved.url,
                    .target = archive,
                    .expected = {.hex = util::ascii_lower(util::trim(*sha256)), .is_sha1 = false},
                    .size = size_of(entry)});
    TRY(ctx.download("java", fmt::format("Завантаження Java {}", major), std::move(jobs)));

    ctx.progress("java", fmt::format("Розпакування Java {}", major), 0, 0, 0, 0);
    if (kind != "tar.gz" && kind != "tgz" && kind != "zip")
        return fail(fmt::format("невідомий формат архіву Java: {}", kind));
    const fs::path unpacking = beside(folder, unpacking_suffix);
    std::error_code ec;
    if (fs::create_directories(unpacking, ec); ec) return fail(ec.message());
    auto exe = unpack_and_check(kind, archive, unpacking, major);
    Result<void> placed = exe ? put_in_place(unpacking, folder) : fail(exe.error());
    if (!placed) {
        fs::remove_all(unpacking, ec);
        return fail(placed.error());
    }
    fs::remove(archive, ec);
    return folder / exe->lexically_relative(unpacking);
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

std::optional<std::uint32_t> java_major(const fs::path& program, std::chrono::milliseconds timeout) {
    auto report = version_report(program, timeout);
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
        // The game and the NeoForge processors start it from other working folders.
        std::error_code ec;
        fs::path program = fs::absolute(fs::path(chosen), ec);
        if (ec) program = fs::path(chosen);
        if (!is_file(program)) return fail("Файл Java з налаштувань не знайдено.");
        auto found = java_major(program);
        if (!found) return fail("Вказаний у налаштуваннях файл не є Java.");
        if (*found != major)
            return fail(fmt::format("Вказана в налаштуваннях Java має версію {}, а потрібна {}.", *found, major));
        return program;
    }

    const fs::path folder = runtime_folder(major);
    recover_after_a_kill(folder);
    if (auto earlier = matching_exe_in(folder, major)) {
        remove_archives(folder, major);
        return *earlier;
    }

    std::optional<std::string> provision_error;
    if (auto entry = runtime_entry(ctx, manifest, major)) {
        auto provisioned = provision(ctx, *entry, major);
        if (provisioned) return *provisioned;
        provision_error = provisioned.error();
    }
    // A cancelled offer is no failed one: neither the machine's Java nor a message of our own.
    TRY(ctx.check_cancel());

    if (auto installed = installed_java(major)) return *installed;
    if (java_major("java") == major) return fs::path("java");

    if (provision_error) return fail(fmt::format("Не вдалося встановити Java {}: {}", major, *provision_error));
    return fail(fmt::format("Java {} не знайдено, а сервер {} зараз недоступний. Перевірте інтернет або вкажіть "
                            "шлях до Java {} у налаштуваннях.",
                            major, constants::brand, major));
}

}  // namespace install
