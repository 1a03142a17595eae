#include "install/processors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "install/archive.h"
#include "install/fileio.h"
#include "install/neoforge.h"
#include "util/paths.h"
#include "util/tether.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace install {

namespace {

constexpr std::string_view stage = "loader";

std::string os_error(int err) { return std::generic_category().message(err); }

bool wrapped(std::string_view text, char open, char close) {
    return text.size() >= 2 && text.front() == open && text.back() == close;
}

std::string_view inner(std::string_view text) { return text.substr(1, text.size() - 2); }

struct Folders {
    fs::path libraries = util::app_dir() / "libraries";
    fs::path work = util::app_dir() / "cache" / "neoforge-install";
    fs::path log = util::app_dir() / "logs" / "neoforge-install.log";
};

// The "client" values of the data table, by key; other sides are never read.
std::map<std::string, std::string> client_data(const nlohmann::json& profile) {
    std::map<std::string, std::string> data;
    auto table = profile.find("data");
    if (table == profile.end() || !table->is_object()) return data;
    for (const auto& [key, sides] : table->items()) {
        if (!sides.is_object()) continue;
        auto client = sides.find("client");
        if (client != sides.end() && client->is_string()) data.emplace(key, client->get<std::string>());
    }
    return data;
}

// The files the processors must leave behind: the patched client and its companions.
std::vector<fs::path> expected_outputs(const std::map<std::string, std::string>& data, const Folders& folders) {
    std::vector<fs::path> outputs;
    for (const char* key : {"PATCHED", "MC_SRG", "MC_EXTRA"}) {
        auto it = data.find(key);
        if (it == data.end() || !wrapped(it->second, '[', ']')) continue;
        if (auto rel = maven_path(inner(it->second))) outputs.push_back(folders.libraries / *rel);
    }
    return outputs;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool marker_matches(const fs::path& marker, std::string_view digest) {
    if (!is_file(marker)) return false;
    auto text = read_file(marker);
    return text && util::is_utf8(*text) && *text == digest;
}

[[nodiscard]] Result<std::string> resolve_data_value(const std::string& value, const fs::path& installer,
                                                     const Folders& folders) {
    if (value.empty()) return std::string();
    if (wrapped(value, '\'', '\'')) return std::string(inner(value));
    if (value.front() == '/') {
        // A member of the installer, extracted into the work folder. Its name comes from the
        // installer, so it must stay inside that folder like every other path it names.
        std::string_view rel = value;
        while (rel.starts_with('/')) rel.remove_prefix(1);
        auto target = TRY(util::safe_join(folders.work, rel));
        std::error_code ignored;
        fs::create_directories(target.parent_path(), ignored);
        auto bytes = TRY(read_zip_entry(installer, value));
        TRY(write_file(target, bytes));
        return util::path_text(target);
    }
    if (wrapped(value, '[', ']')) {
        auto rel = maven_path(inner(value));
        if (!rel) return fail(fmt::format("Некоректна координата {}", inner(value)));
        return util::path_text(folders.libraries / *rel);
    }
    return value;
}

std::string resolve_argument(const std::string& arg, const std::map<std::string, std::string>& vars,
                             const Folders& folders) {
    if (wrapped(arg, '[', ']')) {
        if (auto rel = maven_path(inner(arg))) return util::path_text(folders.libraries / *rel);
        return arg;
    }
    if (wrapped(arg, '{', '}')) {
        auto it = vars.find(std::string(inner(arg)));
        if (it != vars.end()) return it->second;
    }
    return arg;
}

bool runs_on_client(const nlohmann::json& processor) {
    auto sides = processor.find("sides");
    if (sides == processor.end() || !sides->is_array()) return true;
    return std::any_of(sides->begin(), sides->end(),
                       [](const nlohmann::json& side) { return side.is_string() && side == "client"; });
}

std::string string_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> string_elements(const nlohmann::json& object, const char* key) {
    std::vector<std::string> out;
    auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return out;
    for (const auto& element : *it)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

[[nodiscard]] Result<std::string> main_class(const fs::path& jar) {
    auto manifest = util::utf8_lossy(TRY(read_zip_entry(jar, "META-INF/MANIFEST.MF")));
    std::string_view rest = manifest;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        constexpr std::string_view key = "Main-Class:";
        if (line.starts_with(key)) return std::string(util::trim(line.substr(key.size())));
    }
    return fail(fmt::format("{} не має Main-Class", util::path_text(jar)));
}

// The program as posix_spawnp would find it: a name without a slash is looked up on the search
// path, in the parent, since the child of a threaded process may do no more than exec.
[[nodiscard]] Result<std::string> program_path(const fs::path& program) {
    const std::string name = program.native();
    if (name.find('/') != std::string::npos) return name;
    const char* search = std::getenv("PATH");
    std::string_view dirs = search != nullptr ? search : "/bin:/usr/bin";
    int error = ENOENT;
    while (true) {
        const size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (errno == EACCES) error = EACCES;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return fail(os_error(error));
}

// The processor's standard output and error both go to the end of the shared log. It ends with
// the launcher, also one that is killed; so it is waited for here, on the thread that started it.
// argv[0] is the program's name as shown; `program` is what is started.
[[nodiscard]] Result<int> spawn_and_wait(const fs::path& program, const std::vector<std::string>& argv,
                                         const fs::path& cwd, const fs::path& log) {
    const int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (out < 0) return fail(os_error(errno));
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    };
    Closer closer{out};

    auto path = program_path(program);
    if (!path) return fail(fmt::format("Не вдалося запустити Java для NeoForge: {}", path.error()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // The child tells why it could not start through a pipe that its exec closes.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error(errno));
    Closer report_in{report[0]};
    Closer report_out{report[1]};

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return fail(fmt::format("Не вдалося запустити Java для NeoForge: {}", os_error(errno)));
    if (pid == 0) {
        util::end_with_parent(parent);
        int err = 0;
        if (::chdir(cwd.c_str()) != 0) err = errno;
        for (int target : {STDOUT_FILENO, STDERR_FILENO}) {
            if (err != 0) break;
            if (::dup2(out, target) < 0) err = errno;
        }
        if (err == 0) {
            ::execve(path->c_str(), args.data(), environ);
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(std::exchange(report_out.fd, -1));

    int err = 0;
    ssize_t n = 0;
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(os_error(errno));
    }
    if (n == static_cast<ssize_t>(sizeof err))
        return fail(fmt::format("Не вдалося запустити Java для NeoForge: {}", os_error(err)));
    return status;
}

}  // namespace

Result<void> run_processors(const Ctx& ctx, const ProcessorsInput& input) {
    const Folders folders;
    const auto data = client_data(input.profile);
    const auto outputs = expected_outputs(data, folders);
    const fs::path marker = input.version_dir / ".installed";

    const bool vouched = marker_matches(marker, input.installer_sha256);
    if (vouched && std::all_of(outputs.begin(), outputs.end(), is_file)) return {};

    ctx.progress(stage, "Встановлення NeoForge (одноразово, 1–3 хв)", 0, 0, 0, 0);

    // A marker for this installer would go on vouching for outputs that the recipe rewrites from
    // here on, also when it stops half-way: it goes until the whole recipe has run again.
    std::error_code ec;
    if (vouched && !fs::remove(marker, ec) && ec) return fail(ec.message());
    fs::remove_all(folders.work, ec);
    if (fs::create_directories(folders.work, ec); ec) return fail(ec.message());

    std::map<std::string, std::string> vars = {
        {"SIDE", "client"},
        {"MINECRAFT_JAR", util::path_text(input.vanilla.client_jar)},
        {"MINECRAFT_VERSION", input.vanilla.id},
        {"ROOT", util::path_text(util::app_dir())},
        {"INSTALLER", util::path_text(input.installer)},
        {"LIBRARY_DIR", util::path_text(folders.libraries)},
    };
    for (const auto& [key, value] : data) vars[key] = TRY(resolve_data_value(value, input.installer, folders));

    fs::create_directories(folders.log.parent_path(), ec);

    static const nlohmann::json no_processors = nlohmann::json::array();
    auto listed = input.profile.find("processors");
    const auto& processors = listed != input.profile.end() && listed->is_array() ? *listed : no_processors;

    for (const auto& processor : processors) {
        TRY(ctx.check_cancel());
        // An element that is not an object has no sides and no jar: it is refused below.
        if (!runs_on_client(processor)) continue;

        auto jar_rel = maven_path(string_member(processor, "jar"));
        if (!jar_rel) return fail("Процесор без jar");
        const fs::path jar = folders.libraries / *jar_rel;
        std::vector<fs::path> classpath = {jar};
        for (const auto& coordinate : string_elements(processor, "classpath")) {
            auto rel = maven_path(coordinate);
            if (!rel) continue;
            fs::path entry = folders.libraries / *rel;
            if (std::find(classpath.begin(), classpath.end(), entry) == classpath.end()) classpath.push_back(entry);
        }

        const std::string main = TRY(main_class(jar));

        std::vector<std::string> args;
        for (const auto& arg : string_elements(processor, "args")) args.push_back(resolve_argument(arg, vars, folders));

        std::string label = main;
        if (auto task = std::find(args.begin(), args.end(), "--task"); task != args.end() && task + 1 != args.end())
            label = *(task + 1);
        ctx.progress(stage, fmt::format("NeoForge: {}", label), 0, 0, 0, 0);

        std::string cp;
        for (const auto& entry : classpath) {
            if (!cp.empty()) cp += ':';
            cp += util::path_text(entry);
        }
        std::vector<std::string> argv = {util::path_text(input.java), "-cp", cp, main};
        argv.insert(argv.end(), args.begin(), args.end());

        int status = TRY(spawn_and_wait(input.java, argv, folders.work, folders.log));
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return fail(fmt::format("Встановлення NeoForge зупинилось на кроці {}. Журнал: {}", label,
                                    util::path_text(folders.log)));
    }

    for (const auto& output : outputs)
        if (!is_file(output))
            return fail(fmt::format("NeoForge встановлено не повністю: немає {}", util::path_text(output)));

    TRY(write_file(marker, input.installer_sha256));
    fs::remove_all(folders.work, ec);
    return {};
}

}  // namespace install
