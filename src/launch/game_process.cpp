#include "launch/game_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "constants.h"
#include "util/files.h"
#include "util/text.h"

namespace launch {

namespace fs = std::filesystem;

namespace {

std::string os_error(int code) { return std::generic_category().message(code); }

fs::path arg_file_root() {
    std::string name = util::ascii_lower(constants::brand);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        return fs::path(runtime) / name;
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    // A shared temporary folder: the user id keeps the name apart from other users' folders, and
    // owned_root refuses a folder that someone else made there first.
    return temp / fmt::format("{}-{}", name, ::geteuid());
}

// The folder, when it is a real folder (not a link) of ours that nobody else may enter.
Result<fs::path> owned_root(bool create) {
    fs::path root = arg_file_root();
    if (create && ::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("Не вдалося створити теку {}: {}", util::path_text(root), os_error(errno)));
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0)
        return fail(fmt::format("Не вдалося створити теку {}: {}", util::path_text(root), os_error(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(fmt::format("Тека {} не належить лише вам, тож гру не запущено.", util::path_text(root)));
    return root;
}

bool is_arg_file_name(const std::string& name) { return name.starts_with("game-") && name.ends_with(".args"); }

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

Result<ArgFile> ArgFile::create(const std::vector<std::string>& args) {
    remove_stale_arg_files();
    fs::path root = TRY(owned_root(true));

    std::string text;
    for (const auto& arg : args) text += arg_file_token(arg);

    std::string name = (root / "game-XXXXXX.args").native();
    int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);  // mode 0600
    if (fd < 0) return fail(fmt::format("Не вдалося створити файл запуску гри: {}", os_error(errno)));
    ArgFile file{fs::path(name)};
    auto written = write_all(fd, text);
    if (::close(fd) != 0 && written) written = fail(os_error(errno));
    if (!written) return fail(fmt::format("Не вдалося записати файл запуску гри: {}", written.error()));
    return file;
}

ArgFile::ArgFile(ArgFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

ArgFile& ArgFile::operator=(ArgFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

ArgFile::~ArgFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

void remove_stale_arg_files() {
    auto root = owned_root(false);
    if (!root) return;
    std::error_code ec;
    // unlink() removes a link itself, never what it points to, and refuses folders.
    for (auto it = fs::directory_iterator(*root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_arg_file_name(it->path().filename().native())) ::unlink(it->path().c_str());
}

fs::path game_log(const fs::path& instance_dir) { return instance_dir / "logs" / "launcher-game.log"; }

Result<StartedGame> start_game(const fs::path& java, const std::vector<std::string>& args,
                               std::optional<std::uint32_t> java_major, const fs::path& instance_dir) {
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
        game.arg_file = TRY(ArgFile::create(args));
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
        std::string message = error->message;
        g_error_free(error);
        return fail(fmt::format("Не вдалося запустити гру: {}", message));
    }
    const char* id = g_subprocess_get_identifier(game.process.get());
    if (id != nullptr) std::from_chars(id, id + std::strlen(id), game.pid);
    return game;
}

}  // namespace launch
