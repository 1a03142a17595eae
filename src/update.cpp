#include "update.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config.h"
#include "constants.h"
#include "util/digest.h"
#include "util/hosts.h"
#include "util/http.h"
#include "util/json.h"
#include "util/paths.h"
#include "util/text.h"

extern char** environ;

namespace update {

namespace fs = std::filesystem;

namespace {

// The feed is a few hundred bytes; a longer body is not one.
constexpr std::size_t max_feed_bytes = 1024 * 1024;

std::string os_error(int code) { return std::system_category().message(code); }

// The launcher files this process has moved to their ".old" path.
std::mutex moved_lock;
std::set<fs::path> moved_aside;

Result<util::ResolvedUrl> resolve_release(const Release& release, std::string_view api_base) {
    auto resolved = TRY(util::resolve_url(release.url, api_base));
    if (resolved.vendor) return fail("Оновлення дозволено лише з нашого CDN");
    return resolved;
}

std::string file_name_of(std::string_view url) {
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Starts `argv[0]` (looked up on the search path when `search` is set) with the environment,
// working folder and standard streams of this process, without waiting for it.
Result<void> start_detached(const std::vector<std::string>& args, bool search) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = search ? posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ)
                          : posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return fail(os_error(rc));
    return {};
}

// A package or installer file is not the launcher itself: it goes to the system's installer.
Result<void> start_installer(const fs::path& file) {
    const std::string path = file.string();
    if (file.extension() == ".msi") return start_detached({"msiexec", "/i", path}, true);
    if (util::ascii_lower(util::path_text(file.filename())).ends_with(".deb")) {
        // A package cannot run; the desktop opens it with its package installer.
        if (auto started = start_detached({"xdg-open", path}, true); !started)
            return fail(fmt::format("Не вдалося запустити інсталятор: {}", started.error()));
        return {};
    }
    if (auto started = start_detached({path}, false); !started)
        return fail(fmt::format("Не вдалося запустити інсталятор: {}", started.error()));
    return {};
}

bool is_installer(const fs::path& file) {
    const std::string name = util::ascii_lower(util::path_text(file.filename()));
    return name.ends_with(".msi") || name.ends_with(".deb") ||
           (name.ends_with(".exe") && name.find("setup") != std::string::npos);
}

// The new launcher is written beside the old path under a temporary name, made executable,
// flushed and only then renamed into place, so the launcher's path never holds half a file.
Result<void> write_in_place(const fs::path& source, const fs::path& target) {
    fs::path temp = target;
    temp += fmt::format(".new-{}", getpid());
    auto failed = [&](int code) -> Result<void> {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(os_error(code));
    };
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return fail(os_error(errno));
    const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (out < 0) {
        const int code = errno;
        close(in);
        return fail(os_error(code));
    }
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            close(in), close(out);
            return failed(code);
        }
        for (ssize_t at = 0; at < n;) {
            const ssize_t w = write(out, buffer + at, static_cast<std::size_t>(n - at));
            if (w < 0) {
                if (errno == EINTR) continue;
                const int code = errno;
                close(in), close(out);
                return failed(code);
            }
            at += w;
        }
    }
    close(in);
    fchmod(out, 0755);
    if (fsync(out) != 0 || close(out) != 0) return failed(errno);
    if (rename(temp.c_str(), target.c_str()) != 0) return failed(errno);
    return {};
}

}  // namespace

std::string platform_key() { return std::getenv("APPIMAGE") != nullptr ? "linux-x64-appimage" : "linux-x64-deb"; }

std::string feed_dir(std::string_view url) {
    const auto slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(0, slash + 1));
}

fs::path old_path(const fs::path& launcher) {
    fs::path old = launcher;
    return old.replace_extension("old");
}

Result<std::pair<std::string, nlohmann::json>> fetch_feed(std::string_view api_base) {
    std::string url = config::update_feed_url();
    auto client = TRY(util::http_client(api_base, 15));
    auto response = client.send({.url = url}, max_feed_bytes);
    if (!response && response.error().kind == util::NetError::Kind::too_large) return fail("Некоректний latest.json");
    if (!response) return fail(util::net_error(response.error()));
    if (response->status < 200 || response->status > 299)
        return fail(fmt::format("Сервер оновлень відповів HTTP {}", response->status));
    auto doc = util::parse_json(response->body);
    if (!doc) return fail("Некоректний latest.json");
    return std::pair{std::move(url), std::move(*doc)};
}

Result<Release> parse_feed(std::string_view feed_url, const nlohmann::json& feed) {
    const auto version = feed.find("version");
    if (version == feed.end() || !version->is_string()) return fail("latest.json без version");
    const std::string key = platform_key();
    const nlohmann::json* entry = nullptr;
    if (auto platforms = feed.find("platforms"); platforms != feed.end()) {
        if (auto it = platforms->find(key); it != platforms->end()) entry = &*it;
    }
    if (entry == nullptr)
        return fail(fmt::format("Для цієї системи ({}) автооновлення немає — завантажте нову версію з сайту {}.", key,
                                constants::domain));
    const auto file = entry->find("file");
    if (file == entry->end() || !file->is_string()) return fail("latest.json без file");
    const auto sha = entry->find("sha256");
    if (sha == entry->end() || !sha->is_string() || !util::is_hex(sha->get_ref<const std::string&>(), 64))
        return fail("latest.json без sha256");
    const auto& file_text = file->get_ref<const std::string&>();
    if (file_text.find("..") != std::string::npos || file_text.find('\\') != std::string::npos)
        return fail("Некоректний шлях у latest.json");

    Release release{.version = version->get<std::string>(), .url = {}, .sha256 = util::ascii_lower(sha->get<std::string>())};
    if (file_text.starts_with("https://")) {
        release.url = file_text;
    } else {
        const auto rest = file_text.find_first_not_of('/');
        release.url = feed_dir(feed_url) + (rest == std::string::npos ? std::string() : file_text.substr(rest));
    }
    return release;
}

Result<nlohmann::json> check(std::string_view api_base) {
    auto [url, feed] = TRY(fetch_feed(api_base));
    std::string latest;
    if (auto it = feed.find("version"); it != feed.end() && it->is_string()) latest = it->get<std::string>();
    nlohmann::json result = {
        {"available", util::version_newer(latest, constants::version)},
        {"current", constants::version},
        {"latest", latest},
    };
    if (auto release = parse_feed(url, feed)) {
        TRY(resolve_release(*release, api_base));
        result["automatic"] = true;
        result["manualNote"] = nullptr;
    } else {
        result["automatic"] = false;
        result["manualNote"] = release.error();
    }
    return result;
}

Result<fs::path> download(std::string_view api_base, const std::atomic<bool>& cancel, const download::Progress& progress) {
    auto [url, feed] = TRY(fetch_feed(api_base));
    const Release release = TRY(parse_feed(url, feed));
    const auto resolved = TRY(resolve_release(release, api_base));
    auto client = TRY(util::http_client(api_base, 900));
    const fs::path target = util::app_dir() / "updates" / util::sanitize_segment(release.version) /
                            util::sanitize_segment(file_name_of(release.url));
    std::vector<download::Job> jobs;
    jobs.push_back({.url = resolved.url,
                    .target = target,
                    .expected = {.hex = util::ascii_lower(util::trim(release.sha256)), .is_sha1 = false},
                    .size = std::nullopt,
                    .source = std::nullopt,
                    .vendor = false});
    TRY(download::run(client, std::move(jobs), 1, cancel, progress));
    return target;
}

Result<void> apply(const fs::path& file) {
    if (is_installer(file)) return start_installer(file);
    const auto launcher = util::launcher_file();
    if (!launcher) return fail("Не вдалося знайти файл лаунчера");
    const fs::path old = old_path(*launcher);
    auto start = [&]() -> Result<void> {
        if (auto started = start_detached({launcher->string()}, false); !started)
            return fail(fmt::format("Не вдалося запустити нову версію: {}", started.error()));
        return {};
    };

    // A retry after the new version would not start: it is in place already.
    const auto release = util::hash_file(file, false);
    if (release && util::file_matches(*launcher, {.hex = *release, .is_sha1 = false})) return start();

    // Once this process has moved its own file aside, the ".old" copy is the one known to start;
    // a later try only replaces what stands at the launcher's path.
    std::scoped_lock lock(moved_lock);
    const bool moved_before = moved_aside.contains(*launcher);
    std::error_code ec;
    if (!moved_before) {
        fs::remove(old, ec);
        if (fs::rename(*launcher, old, ec); ec)
            return fail(fmt::format("Немає прав замінити {}: {}", util::path_text(*launcher), ec.message()));
        moved_aside.insert(*launcher);
    }
    if (auto written = write_in_place(file, *launcher); !written) {
        if (!moved_before) {
            std::error_code back;
            fs::rename(old, *launcher, back);
            if (!back) moved_aside.erase(*launcher);
        }
        return fail(fmt::format("Не вдалося записати оновлення: {}", written.error()));
    }
    return start();
}

void cleanup_old() {
    const auto launcher = util::launcher_file();
    // Started from the copy an update left beside the launcher: that copy is the one that runs.
    if (!launcher || old_path(*launcher) == *launcher) return;
    std::error_code ignored;
    fs::remove(old_path(*launcher), ignored);
}

}  // namespace update
