#include "launch/watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <span>
#include <string_view>
#include <vector>

#include "util/paths.h"
#include "util/text.h"

namespace launch {

namespace fs = std::filesystem;

void watch_game(GameWatch watch, const GameExitFn& emit_game_exit) {
    int code = -1;
    GError* error = nullptr;
    if (g_subprocess_wait(watch.process.get(), nullptr, &error)) {
        if (g_subprocess_get_if_exited(watch.process.get())) code = g_subprocess_get_exit_status(watch.process.get());
    } else {
        g_clear_error(&error);
    }
    watch.arg_file.reset();

    auto report = newest_crash_report(watch.instance_dir, watch.started_at);
    nlohmann::json payload = {
        {"slug", watch.slug},
        {"code", code},
        {"crashed", code != 0 || report.has_value()},
        {"crashReport", report ? nlohmann::json(util::path_text(*report)) : nlohmann::json(nullptr)},
        {"logTail", scrub(tail_inside(watch.log, 6000, util::app_dir()))},
    };
    try {
        emit_game_exit(std::move(payload));
    } catch (const std::exception&) {
        // Nobody is left to tell: the page may already be gone.
    }
}

std::optional<fs::path> newest_crash_report(const fs::path& instance_dir, std::uint64_t started_at) {
    const fs::path folder = instance_dir / "crash-reports";
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return std::nullopt;
    std::optional<fs::path> newest;
    std::uint64_t newest_key = 0;
    // A read of the listing that fails is tried again, and readdir asks again at the same place,
    // so a passing fault loses no entry; the search ends only where reads keep failing.
    constexpr int failures_in_a_row = 3;
    for (int failed = 0; failed < failures_in_a_row;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            if (errno == 0) break;
            ++failed;
            continue;
        }
        failed = 0;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = folder / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
        auto key = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        if (key + 2 < started_at) continue;
        if (!newest || key >= newest_key) {
            newest = path;
            newest_key = key;
        }
    }
    ::closedir(listing);
    return newest;
}

namespace {

// `path` begins with every component of `folder` and climbs nowhere.
bool inside(const fs::path& path, const fs::path& folder) {
    auto at = path.begin();
    for (const auto& part : folder) {
        if (part.empty()) continue;  // the trailing "" of a folder written with a final "/"
        if (at == path.end() || *at != part) return false;
        ++at;
    }
    for (const auto& part : path)
        if (part == "..") return false;
    return true;
}

}  // namespace

std::string tail_inside(const fs::path& file, std::uint64_t bytes, const fs::path& folder) {
    if (!inside(file, folder)) return {};
    // Opened once and judged by what was opened, so a link planted at the name (or swapped in
    // after a check) cannot send a file from elsewhere. O_NONBLOCK keeps a planted FIFO from
    // holding the open; it is then refused as not a regular file.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {};
    std::string text;
    struct stat st {};
    std::error_code ec, folder_ec;
    fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
    fs::path folder_real = fs::canonical(folder, folder_ec);
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !ec && !folder_ec && inside(real, folder_real))
        text = tail(fd, bytes);
    ::close(fd);
    return text;
}

std::string tail(int fd, std::uint64_t bytes) {
    struct stat st {};
    std::uint64_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    if (size >= bytes) ::lseek(fd, static_cast<off_t>(size - bytes), SEEK_SET);

    // Read to the end as the file is now: a log that grows meanwhile may give more than asked.
    std::string data;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return util::utf8_lossy(data);
}

namespace {

// Left to right, without overlaps; where two needles start at the same place the longer wins.
std::string replace_any(std::string_view text, std::span<const std::string> needles,
                        std::string_view with) {
    std::string out;
    size_t at = 0;
    for (;;) {
        size_t best = std::string_view::npos;
        size_t best_size = 0;
        for (const auto& needle : needles) {
            size_t found = text.find(needle, at);
            if (found < best || (found == best && found != std::string_view::npos && needle.size() > best_size)) {
                best = found;
                best_size = needle.size();
            }
        }
        if (best == std::string_view::npos) break;
        out.append(text, at, best - at);
        out += with;
        at = best + best_size;
    }
    out.append(text.substr(at));
    return out;
}

// Set, valid UTF-8 and long enough that replacing it cannot eat ordinary words.
std::optional<std::string> scrub_value(const char* name, size_t min_bytes) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (text.size() < min_bytes || !util::is_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::string scrub(std::string_view text) {
    std::string out(text);
    for (const char* name : {"USERPROFILE", "HOME", "APPDATA", "LOCALAPPDATA"}) {
        auto value = scrub_value(name, 4);
        if (!value) continue;
        std::string marker = fmt::format("%{}%", name);
        out = replace_any(out, std::span(&*value, 1), marker);
        std::string slashed = *value;
        for (char& c : slashed)
            if (c == '\\') c = '/';
        out = replace_any(out, std::span(&slashed, 1), marker);
    }
    // Linux sessions set USER and rarely USERNAME. Both are replaced in one pass, so that a name
    // like "user" does not match again inside the "<user>" left by the other.
    std::vector<std::string> names;
    for (const char* name : {"USERNAME", "USER"})
        if (auto value = scrub_value(name, 3)) names.push_back(std::move(*value));
    if (!names.empty()) out = replace_any(out, names, "<user>");
    return out;
}

}  // namespace launch
