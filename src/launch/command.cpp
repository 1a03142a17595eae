#include "launch/command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <utility>

#include "constants.h"
#include "install/rules.h"
#include "util/paths.h"
#include "util/text.h"

namespace launch {

namespace fs = std::filesystem;

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none;
    if (!object.is_object()) return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::optional<std::string> nonempty_text(const nlohmann::json& value) {
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
    return value.get<std::string>();
}

std::string classpath_of(const install::Vanilla& vanilla, const std::optional<install::Loader>& loader) {
    std::vector<fs::path> entries;
    std::set<fs::path> seen;
    auto take = [&](const std::vector<fs::path>& jars) {
        for (const auto& jar : jars)
            if (seen.insert(jar).second) entries.push_back(jar);
    };
    if (loader) take(loader->libraries);
    take(vanilla.libraries);
    // The game jar is the classpath's last entry even when a library list named it already.
    entries.push_back(loader ? loader->game_jar : vanilla.client_jar);

    std::string joined;
    for (const auto& entry : entries) {
        if (!joined.empty()) joined += ':';
        joined += util::path_text(entry);
    }
    return joined;
}

std::string main_class_of(const install::Vanilla& vanilla, const std::optional<install::Loader>& loader) {
    if (loader)
        if (auto main = nonempty_text(member(loader->json, "mainClass"))) return *main;
    if (auto main = nonempty_text(member(vanilla.json, "mainClass"))) return *main;
    return "net.minecraft.client.main.Main";
}

void append(std::vector<std::string>& to, std::vector<std::string> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

Command build_command(const install::Vanilla& vanilla, const fs::path& instance_dir, std::string_view player_name,
                      std::string_view player_uuid, std::string_view ticket, std::string_view host,
                      std::string_view server_name, const std::optional<install::Loader>& loader,
                      std::uint32_t memory_mb, std::uint16_t port) {
    fs::path natives = util::versions_dir() / vanilla.id / "natives";
    // The id comes from a downloaded description; a folder is made only where it stays inside
    // the versions folder.
    if (util::safe_join(util::versions_dir(), vanilla.id)) {
        std::error_code ec;
        fs::create_directories(natives, ec);
    }

    std::string version_name = vanilla.id;
    if (loader)
        if (auto id = nonempty_text(member(loader->json, "id"))) version_name = *id;

    std::string address = fmt::format("{}:{}", host, port);
    const Vars vars = {
        {"natives_directory", util::path_text(natives)},
        {"launcher_name", fmt::format("{}Launcher", constants::brand)},
        {"launcher_version", std::string(constants::version)},
        {"classpath", classpath_of(vanilla, loader)},
        {"classpath_separator", ":"},
        {"library_directory", util::path_text(util::app_dir() / "libraries")},
        {"version_name", version_name},
        {"auth_player_name", std::string(player_name)},
        {"game_directory", util::path_text(instance_dir)},
        {"assets_root", util::path_text(util::assets_dir())},
        {"assets_index_name", vanilla.asset_index},
        {"auth_uuid", std::string(player_uuid)},
        {"auth_access_token", ticket.empty() ? std::string("0") : std::string(ticket)},
        {"clientid", "0"},
        {"auth_xuid", "0"},
        {"user_type", "mojang"},
        {"version_type", std::string(constants::brand)},
    };

    std::vector<std::string> args = {
        fmt::format("-Xms{}M", std::min<std::uint32_t>(memory_mb, 512)),
        fmt::format("-Xmx{}M", std::max<std::uint32_t>(memory_mb, 2048)),
        fmt::format("-Dbrevant.user={}", player_name),
        fmt::format("-Dbrevant.ticket={}", ticket),
        fmt::format("-Dbrevant.address={}", address),
        fmt::format("-Dbrevant.serverName={}", server_name),
    };
    static const nlohmann::json none;
    const nlohmann::json& loader_json = loader ? loader->json : none;
    append(args, collect_args(member(member(vanilla.json, "arguments"), "jvm"), vars));
    append(args, collect_args(member(member(loader_json, "arguments"), "jvm"), vars));
    args.push_back(main_class_of(vanilla, loader));
    append(args, collect_args(member(member(vanilla.json, "arguments"), "game"), vars));
    append(args, collect_args(member(member(loader_json, "arguments"), "game"), vars));
    if (!host.empty()) {
        args.emplace_back("--quickPlayMultiplayer");
        args.push_back(address);
    }
    return {std::move(args), std::move(version_name)};
}

std::vector<std::string> collect_args(const nlohmann::json& value, const Vars& vars) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& element : value) {
        if (element.is_string()) {
            out.push_back(substitute(element.get_ref<const std::string&>(), vars));
            continue;
        }
        if (!install::rules_allow(member(element, "rules"))) continue;
        const auto& given = member(element, "value");
        if (given.is_string()) {
            out.push_back(substitute(given.get_ref<const std::string&>(), vars));
        } else if (given.is_array()) {
            for (const auto& part : given)
                if (part.is_string()) out.push_back(substitute(part.get_ref<const std::string&>(), vars));
        }
    }
    return out;
}

std::string substitute(std::string_view text, const Vars& vars) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        size_t open = text.find("${", at);
        if (open == std::string_view::npos) break;
        size_t close = text.find('}', open + 2);
        if (close == std::string_view::npos) break;
        out.append(text, at, open - at);
        auto found = vars.find(text.substr(open + 2, close - open - 2));
        if (found != vars.end()) {
            out += found->second;
            at = close + 1;
        } else {
            // Only the "$" is passed over, so a known placeholder nested in an unknown one
            // ("${x${version_name}}") is still replaced.
            out += '$';
            at = open + 1;
        }
    }
    out.append(text.substr(at));
    return out;
}

// The argument file -------------------------------------------------------------------------------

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
    // the checks below refuse a folder that someone else made there first.
    return temp / fmt::format("{}-{}", name, ::geteuid());
}

Result<fs::path> private_arg_file_root() {
    fs::path root = arg_file_root();
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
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

}  // namespace

Result<ArgFile> ArgFile::create(const std::vector<std::string>& args) {
    remove_stale_arg_files();
    fs::path root = TRY(private_arg_file_root());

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

Result<JavaArgs> java_args(const std::vector<std::string>& args, std::uint32_t java_major) {
    if (java_major < 9) return JavaArgs{args, std::nullopt};
    ArgFile file = TRY(ArgFile::create(args));
    std::vector<std::string> argv = {"@" + file.path().native()};
    return JavaArgs{std::move(argv), std::move(file)};
}

void remove_stale_arg_files() {
    fs::path root = arg_file_root();
    std::error_code ec;
    // unlink() removes a link itself, never what it points to, and refuses folders.
    for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (is_arg_file_name(it->path().filename().native())) ::unlink(it->path().c_str());
}

}  // namespace launch
