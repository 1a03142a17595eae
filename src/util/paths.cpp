#include "util/paths.h"

#include <fmt/format.h>
#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/text.h"

namespace util {

namespace fs = std::filesystem;

namespace {

bool names_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<fs::path> account_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') return std::nullopt;
        return fs::path(entry.pw_dir);
    }
}

}  // namespace

std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return fs::path(home);
    return account_home();
}

namespace {

fs::path chosen_app_dir() {
    if (auto chosen = env_present("DUSKMERE_HOME")) return fs::path(*chosen);
    if (auto portable = portable_dir()) return *portable;

    fs::path home = home_folder().value_or(fs::path("."));
    fs::path current = home / ".duskmere";
    struct stat st {};
    if (::stat(current.c_str(), &st) != 0) {
        fs::path older = home / ".quellan";
        // A failed move leaves the older folder in use; the player's files are found either way.
        if (names_directory(older) && std::rename(older.c_str(), current.c_str()) != 0) return older;
    }
    return current;
}

}  // namespace

fs::path app_dir() {
    // Absolute, so that the paths made from it still name the data folder for the game and the
    // installer's processors, which run in other working folders.
    fs::path chosen = chosen_app_dir();
    std::error_code ec;
    fs::path absolute = fs::absolute(chosen, ec);
    return ec ? chosen : absolute;
}

std::optional<fs::path> launcher_file() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && names_regular_file(appimage))
        return fs::path(appimage);
    // Taken once per process, before a self-update renames the running file: the system would
    // name it by its new name afterwards.
    static const std::optional<fs::path> running = []() -> std::optional<fs::path> {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::nullopt;
        return exe;
    }();
    return running;
}

std::optional<fs::path> portable_dir() {
    auto file = launcher_file();
    if (!file) return std::nullopt;
    fs::path folder = file->parent_path();
    if (!names_regular_file(folder / "portable.flag")) return std::nullopt;
    return folder / "Duskmere-data";
}

fs::path instance_dir(std::string_view name) { return app_dir() / "instances" / sanitize_segment(name); }

fs::path versions_dir() { return app_dir() / "versions"; }

fs::path assets_dir() { return app_dir() / "assets"; }

std::string sanitize_segment(std::string_view text) {
    // Decoding first turns every invalid byte into one U+FFFD, so it costs one "_" like any
    // other character.
    std::string valid = utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (const char* p = valid.data(); p < valid.data() + valid.size(); p = g_utf8_next_char(p)) {
        char c = *p;
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
        out += keep ? c : '_';
    }
    size_t begin = out.find_first_not_of('.');
    if (begin == std::string::npos) return "server";
    size_t end = out.find_last_not_of('.');
    return out.substr(begin, end - begin + 1);
}

Result<fs::path> safe_join(const fs::path& base, std::string_view rel) {
    std::string slashed(rel);
    for (char& c : slashed)
        if (c == '\\') c = '/';

    // The operating system would cut the path at a NUL byte, so "..\0" would name the parent of
    // `base` while passing the component test below.
    bool safe = !slashed.empty() && slashed.front() != '/' && slashed.find('\0') == std::string::npos;
    for (size_t at = 0; safe && at < slashed.size();) {
        size_t end = slashed.find('/', at);
        if (end == std::string::npos) end = slashed.size();
        std::string_view part = std::string_view(slashed).substr(at, end - at);
        if (part == ".." || (at == 0 && part == ".")) safe = false;
        at = end + 1;
    }
    if (!safe) return fail(fmt::format("Небезпечний шлях у маніфесті: {}", utf8_lossy(rel)));
    return base / slashed;
}

std::uint64_t unix_secs(std::chrono::system_clock::time_point time) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t now_secs() { return unix_secs(std::chrono::system_clock::now()); }

}  // namespace util
