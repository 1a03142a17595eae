#include "launch/game_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "constants.h"
#include "util/files.h"
#include "util/text.h"

namespace launch {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::generic_category().message(code); }

std::string folder_prefix() { return util::ascii_lower(constants::brand); }

// The folder `name` in `at` when it is a real folder (not a link) of ours that nobody else may
// enter: in a shared folder, anything else may be another user's.
util::Folder open_private(int at, const char* name) {
    util::Folder folder = util::open_folder(at, name);
    struct stat st {};
    if (!folder || ::fstat(::dirfd(folder.get()), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return nullptr;
    return folder;
}

bool private_folder(const fs::path& folder) { return open_private(AT_FDCWD, folder.c_str()) != nullptr; }

// The launcher's own folder under XDG_RUNTIME_DIR, when it is there (or, with `create`, can be
// made there) and is ours alone.
std::optional<fs::path> runtime_folder(bool create) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
    fs::path folder = fs::path(runtime) / folder_prefix();
    if (create) ::mkdir(folder.c_str(), 0700);
    if (!private_folder(folder)) return std::nullopt;
    return folder;
}

fs::path temp_folder() {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

// The system's own text for a failed start. GLib words it as "Failed to execute child process
// “…” (…)" and keeps the system's error only as its code.
std::string spawn_error_text(const GError* error) {
    if (error->domain != G_SPAWN_ERROR) return error->message;
    static constexpr std::pair<int, int> codes[] = {
        {G_SPAWN_ERROR_ACCES, EACCES},   {G_SPAWN_ERROR_PERM, EPERM},     {G_SPAWN_ERROR_TOO_BIG, E2BIG},
        {G_SPAWN_ERROR_NOEXEC, ENOEXEC}, {G_SPAWN_ERROR_NAMETOOLONG, ENAMETOOLONG},
        {G_SPAWN_ERROR_NOENT, ENOENT},   {G_SPAWN_ERROR_NOMEM, ENOMEM},   {G_SPAWN_ERROR_NOTDIR, ENOTDIR},
        {G_SPAWN_ERROR_LOOP, ELOOP},     {G_SPAWN_ERROR_TXTBUSY, ETXTBSY}, {G_SPAWN_ERROR_IO, EIO},
        {G_SPAWN_ERROR_NFILE, ENFILE},   {G_SPAWN_ERROR_MFILE, EMFILE},   {G_SPAWN_ERROR_INVAL, EINVAL},
        {G_SPAWN_ERROR_ISDIR, EISDIR},   {G_SPAWN_ERROR_LIBBAD, ELIBBAD},
    };
    for (auto [code, errno_value] : codes)
        if (error->code == code) return os_error(errno_value);
    return error->message;
}

constexpr std::string_view arg_file_prefix = "game-";

bool is_arg_file_name(std::string_view name) { return name.starts_with(arg_file_prefix) && name.ends_with(".args"); }

// A game's Java reads its argument file a moment after it starts, and the launcher that wrote it
// may be another one that is still running: so a file stays while the process named in it lives,
// for at most this long.
constexpr auto arg_file_lifetime = std::chrono::minutes(1);

// The launcher that made "PREFIXPID-XXXXXX" (an argument file, or a folder in the temporary
// folder); nothing for a name without one.
std::optional<pid_t> maker_of(std::string_view name, std::string_view prefix) {
    name.remove_prefix(prefix.size());
    const size_t dash = name.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return util::pid_in(name.substr(0, dash));
}

// Whether the argument file `name` in `folder` can no longer be waited for by a game that is
// starting.
bool stale_arg_file(DIR* folder, const char* name) {
    const auto writer = maker_of(name, arg_file_prefix);
    if (!writer || util::process_gone(*writer)) return true;
    struct stat st {};
    if (::fstatat(::dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return std::chrono::system_clock::now() - written > arg_file_lifetime;
}

// Java's argument-file syntax: a double-quoted token keeps white space, "#" and single quotes; in
// it a backslash escapes the next character, and "\n", "\r", "\t", "\f" stand for control
// characters (a raw line break would end the token).
std::string arg_file_token(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\f': out += "\\f"; break;
            default: out += c;
        }
    }
    out += "\"\n";
    return out;
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// An open descriptor, closed when dropped unless released.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

Result<ArgFolder> ArgFolder::prepare() {
    remove_stale_arg_files();
    if (auto own = runtime_folder(true)) return ArgFolder(*own, false);
    // No usable runtime folder (unset, gone, not writable, or not ours): a shared temporary folder,
    // under a name nobody can take first, made private by mkdtemp itself. The name carries the
    // launcher's process, so that a later start can tell a folder whose launcher has ended.
    const fs::path pattern = temp_folder() / fmt::format("{}-{}-XXXXXX", folder_prefix(), ::getpid());
    std::string name = pattern.native();
    if (::mkdtemp(name.data()) == nullptr)
        return fail(fmt::format("Не вдалося створити теку {}: {}", util::path_text(pattern), os_error(errno)));
    return ArgFolder(fs::path(name), true);
}

ArgFolder::ArgFolder(ArgFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), fresh_(std::exchange(other.fresh_, false)) {}

ArgFolder& ArgFolder::operator=(ArgFolder&& other) noexcept {
    if (this != &other) {
        if (fresh_) ::rmdir(path_.c_str());
        path_ = std::exchange(other.path_, {});
        fresh_ = std::exchange(other.fresh_, false);
    }
    return *this;
}

ArgFolder::~ArgFolder() {
    if (fresh_) ::rmdir(path_.c_str());
}

Result<ArgFile> ArgFile::create(ArgFolder folder, const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) text += arg_file_token(arg);

    std::string name = (folder.path() / fmt::format("game-{}-XXXXXX.args", ::getpid())).native();
    int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);  // mode 0600
    if (fd < 0) return fail(fmt::format("Не вдалося створити файл запуску гри: {}", os_error(errno)));
    ArgFile file{std::move(folder), fs::path(name)};
    auto written = write_all(fd, text);
    if (::close(fd) != 0 && written) written = fail(os_error(errno));
    if (!written) return fail(fmt::format("Не вдалося записати файл запуску гри: {}", written.error()));
    return file;
}

ArgFile::ArgFile(ArgFile&& other) noexcept
    : folder_(std::move(other.folder_)), path_(std::exchange(other.path_, {})) {}

ArgFile& ArgFile::operator=(ArgFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::exchange(other.path_, {});
        folder_ = std::move(other.folder_);
    }
    return *this;
}

ArgFile::~ArgFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

namespace {

// Unlinks the stale argument files in a folder; whether none is left. unlinkat() removes a link
// itself, never what it points to, and refuses folders.
bool remove_arg_files_in(DIR* folder) {
    bool found = false;
    bool left = false;
    while (const dirent* entry = ::readdir(folder)) {
        if (!is_arg_file_name(entry->d_name)) continue;
        found = true;
        if (!stale_arg_file(folder, entry->d_name) || ::unlinkat(::dirfd(folder), entry->d_name, 0) != 0) left = true;
    }
    return found && !left;
}

}  // namespace

void remove_stale_arg_files() {
    if (auto own = runtime_folder(false))
        if (util::Folder folder = open_private(AT_FDCWD, own->c_str())) remove_arg_files_in(folder.get());
    // The private temporary folders of earlier launches: one whose launcher has ended goes with
    // whatever it holds; one of a launcher still running keeps what it may still need. A folder
    // of an older launcher, whose name does not say whose it is, goes once its files have gone;
    // while still empty it may belong to a launch that has not written its file yet.
    util::Folder temp(::opendir(temp_folder().c_str()));
    if (!temp) return;
    const std::string prefix = folder_prefix() + "-";
    while (const dirent* entry = ::readdir(temp.get())) {
        if (!std::string_view(entry->d_name).starts_with(prefix)) continue;
        util::Folder folder = open_private(::dirfd(temp.get()), entry->d_name);
        if (!folder) continue;
        const auto launcher = maker_of(entry->d_name, prefix);
        if (launcher && util::process_gone(*launcher)) {
            // Nobody but its launcher could put anything in it. Folders ("." and ".." among them)
            // are refused by unlinkat() and keep it in place.
            while (const dirent* inside = ::readdir(folder.get())) ::unlinkat(::dirfd(folder.get()), inside->d_name, 0);
        } else if (!remove_arg_files_in(folder.get()) || launcher) {
            continue;
        }
        ::unlinkat(::dirfd(temp.get()), entry->d_name, AT_REMOVEDIR);
    }
}

fs::path game_log(const fs::path& instance_dir) { return instance_dir / "logs" / "launcher-game.log"; }

Result<StartedGame> start_game(const fs::path& java, const std::vector<std::string>& args,
                               std::optional<std::uint32_t> java_major, const fs::path& instance_dir,
                               ArgFolder arg_folder) {
    fs::path log = game_log(instance_dir);
    std::error_code ec;
    fs::create_directories(log.parent_path(), ec);
    if (ec) return fail(ec.message());
    // A fresh log replaces whatever stands at its name, so the game never writes through a link.
    Fd out(TRY(util::create_replacing(log, 0644)));
    Fd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
    if (err.get() < 0) return fail(os_error(errno));

    StartedGame game;
    std::vector<std::string> argv = {java.native()};
    if (java_major && *java_major < 9) {
        argv.insert(argv.end(), args.begin(), args.end());
    } else {
        game.arg_file = TRY(ArgFile::create(std::move(arg_folder), args));
        argv.push_back("@" + game.arg_file->path().native());
    }
    std::vector<const char*> c_argv;
    for (const auto& arg : argv) c_argv.push_back(arg.c_str());
    c_argv.push_back(nullptr);

    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT);
    g_subprocess_launcher_set_cwd(launcher, instance_dir.c_str());
    g_subprocess_launcher_take_stdout_fd(launcher, out.release());
    g_subprocess_launcher_take_stderr_fd(launcher, err.release());
    GError* error = nullptr;
    game.process.reset(g_subprocess_launcher_spawnv(launcher, c_argv.data(), &error));
    g_object_unref(launcher);
    if (!game.process) {
        std::string message = spawn_error_text(error);
        g_error_free(error);
        return fail(fmt::format("Не вдалося запустити гру: {}", message));
    }
    const char* id = g_subprocess_get_identifier(game.process.get());
    if (id != nullptr) std::from_chars(id, id + std::strlen(id), game.pid);
    return game;
}

}  // namespace launch
