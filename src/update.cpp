#include "update.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config.h"
#include "constants.h"
#include "util/digest.h"
#include "util/files.h"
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

// Where a new build is written before it takes the launcher's name: beside it, so the final
// rename stays within one file system, and named after this process, so a start can tell the
// file of a process that is gone from one still being written.
constexpr std::string_view temp_mark = ".new-";

fs::path temp_beside(const fs::path& launcher, pid_t pid) {
    fs::path temp = launcher;
    temp += fmt::format("{}{}", temp_mark, pid);
    return temp;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole new build under a temporary name beside the launcher, executable and on disk, so
// that a rename can put it in place at once. Failing to create it means the folder cannot
// take a new launcher; failing on the way means it could not be written.
enum class WriteFailure { create, write };
std::expected<fs::path, std::pair<WriteFailure, std::string>> write_beside(const fs::path& source,
                                                                          const fs::path& launcher) {
    using Failure = std::unexpected<std::pair<WriteFailure, std::string>>;
    Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return Failure({WriteFailure::write, os_error(errno)});
    const fs::path temp = temp_beside(launcher, getpid());
    // Whatever an earlier try of this process left under the name goes first.
    ::unlink(temp.c_str());
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755)};
    if (out.fd < 0) return Failure({WriteFailure::create, os_error(errno)});
    auto failed = [&](int code) {
        ::unlink(temp.c_str());
        return Failure({WriteFailure::write, os_error(code)});
    };
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        for (ssize_t at = 0; at < n;) {
            const ssize_t w = ::write(out.fd, buffer + at, static_cast<std::size_t>(n - at));
            if (w < 0) {
                if (errno == EINTR) continue;
                return failed(errno);
            }
            at += w;
        }
    }
    // The umask may have taken bits of the mode the file was created with.
    (void)::fchmod(out.fd, 0755);
    if (::fsync(out.fd) != 0) return failed(errno);
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return failed(errno);
    return temp;
}

// Makes the renames themselves survive a crash of the machine; a failure loses nothing now.
void sync_folder(const fs::path& folder) {
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd >= 0) (void)::fsync(dir.fd);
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
    // a later try only replaces what stands at the launcher's path. A launcher started from its
    // ".old" copy has no other name to keep itself under.
    std::scoped_lock lock(moved_lock);
    const bool keep_old = !moved_aside.contains(*launcher) && old != *launcher;
    const std::string launcher_text = util::path_text(*launcher);
    auto written = write_beside(file, *launcher);
    if (!written) {
        const auto& [failure, text] = written.error();
        if (failure == WriteFailure::create) return fail(fmt::format("Немає прав замінити {}: {}", launcher_text, text));
        return fail(fmt::format("Не вдалося записати оновлення: {}", text));
    }
    // From here the launcher's path names a whole program at every moment: the working one until
    // the rename of the new build over it, the new one after.
    const fs::path& temp = *written;
    auto give_up = [&](int code, bool could_replace) -> Result<void> {
        ::unlink(temp.c_str());
        const std::string text = os_error(code);
        if (!could_replace) return fail(fmt::format("Немає прав замінити {}: {}", launcher_text, text));
        return fail(fmt::format("Не вдалося записати оновлення: {}", text));
    };
    if (keep_old) {
        std::error_code ignored;
        fs::remove(old, ignored);
        if (::link(launcher->c_str(), old.c_str()) == 0) {
            if (::rename(temp.c_str(), launcher->c_str()) != 0) {
                const int code = errno;
                ::unlink(old.c_str());
                return give_up(code, true);
            }
        } else if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
            // A file system without hard links (a FAT stick holding a portable launcher): two
            // renames right after each other leave the path empty for that instant only.
            if (::rename(launcher->c_str(), old.c_str()) != 0) return give_up(errno, false);
            if (::rename(temp.c_str(), launcher->c_str()) != 0) {
                const int code = errno;
                (void)::rename(old.c_str(), launcher->c_str());
                return give_up(code, true);
            }
        } else {
            return give_up(errno, false);
        }
        moved_aside.insert(*launcher);
    } else if (::rename(temp.c_str(), launcher->c_str()) != 0) {
        return give_up(errno, true);
    }
    sync_folder(launcher->parent_path());
    return start();
}

void cleanup_old() {
    const auto launcher = util::launcher_file();
    if (!launcher) return;
    // New builds that an update killed on the way left beside the launcher; a process still
    // writing one keeps it. The folder may be a system's program folder, listed at every start:
    // names are compared as they are read, without a path made for each.
    const fs::path folder = launcher->parent_path();
    if (DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str())) {
        const std::string prefix = launcher->filename().string() + std::string(temp_mark);
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
            const auto owner = util::pid_in(entry->d_name + prefix.size());
            if (owner && util::process_gone(*owner)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
        ::closedir(dir);
    }
    // Started from the copy an update left beside the launcher: that copy is the one that runs.
    if (old_path(*launcher) == *launcher) return;
    std::error_code ignored;
    fs::remove(old_path(*launcher), ignored);
}

}  // namespace update
