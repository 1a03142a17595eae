// A launcher killed at any point of its road leaves nothing the next launch trusts wrongly. The
// whole road of the demo network's NeoForge server (Java from the CDN and its unpacking, the
// vendor's files, the NeoForge installer with its processors run by real Java, the build files,
// the server check and the game's start) runs in a launcher process of its own, which is killed
// with its whole process group by SIGKILL at one point after another, each time on a fresh data
// folder. A new launcher on that folder must then reach the game, and everything it left must
// pass a check that knows nothing of the launcher's own bookkeeping: every file against the
// digest its document gives, the runtime against the runtime that was packed, the processors'
// outputs against what they write, and no partial download anywhere.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "bytes.h"
#include "demo_network.h"
#include "fake_game.h"
#include "java_fixture.h"
#include "launch_child.h"
#include "nbt_reader.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ChildEvent;
using testing_support::DemoNetwork;
using testing_support::LaunchChild;
using testing_support::read_file;
using testing_support::sha1_hex;
using testing_support::sha256_hex;
using testing_support::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string slug(DemoNetwork::awake);

bool is_progress(const ChildEvent& e) { return e.name == "launch-progress"; }

std::string step_of(const ChildEvent& e) {
    return fmt::format("{} «{}»", e.payload["stage"].get<std::string>(), e.payload["message"].get<std::string>());
}

// How a point is reached, so that the kill lands exactly there whatever the pace of the machine.
enum class Trigger {
    // The child stops at the report itself (LAUNCH_CHILD_HOLD): the thread that reported it never
    // goes on, so the launcher is in that step when it is killed.
    report,
    // One download of the step is held by the network after `bytes` of its body; the kill comes
    // once the request is in (and, with bytes, once they are on disk).
    stalled,
    // A program the launcher started, whose command line holds `what`, is stopped while it runs.
    process,
    // The launcher is stopped once `share` of the runtime's bytes are unpacked; the point is
    // named after where that found it.
    unpacked,
    // The PATCH processor is stopped once its output is back on disk; named after where that
    // found it.
    output,
};

// A point of the road, armed by the first progress report of `stage` whose message starts with
// `message`. `alone`: the launcher process alone is killed, as closing its window ends it, not
// its process group. `again`: the road of a launch that runs the processors once more because
// their patched client has gone from a whole install.
struct KillPoint {
    const char* stage;
    const char* message;
    Trigger trigger = Trigger::report;
    const char* what = "";  // stalled: the end of the request's path; process: a text of its command line
    const char* target = "";  // stalled: where the held file goes in the data folder
    std::uint64_t bytes = 0;
    double share = 0;
    bool alone = false;
    bool again = false;

    bool arms(const ChildEvent& e) const {
        return is_progress(e) && e.payload["stage"] == stage &&
               e.payload["message"].get<std::string>().starts_with(message);
    }
};

constexpr std::uint64_t mib = 1 << 20;

const KillPoint kill_points[] = {
    {"auth", ""},
    {"manifest", ""},
    {"java", "Перевірка Java"},
    // Its first report comes once part of the archive has arrived.
    {"java", "Завантаження Java"},
    {"java", "Перевірка Java", Trigger::stalled, "-linux-x64.tar.gz", "", mib},
    {"java", "Розпакування Java"},
    {"java", "Розпакування Java", Trigger::unpacked, "", "", 0, 0.1},
    {"java", "Розпакування Java", Trigger::unpacked, "", "", 0, 0.3},
    {"java", "Розпакування Java", Trigger::unpacked, "", "", 0, 0.5},
    {"java", "Розпакування Java", Trigger::unpacked, "", "", 0, 0.7},
    // From here on its own "-version" already works, although files are still to come.
    {"java", "Розпакування Java", Trigger::unpacked, "", "", 0, 0.9},
    {"java", "Розпакування Java", Trigger::unpacked, "", "", 0, 0.95},
    {"java", "Розпакування Java", Trigger::unpacked, "", "", 0, 0.99},
    // Unpacked whole: the version check of what was unpacked.
    {"java", "Розпакування Java", Trigger::process, ".unpacking/"},
    {"java", "Розпакування Java", Trigger::process, ".unpacking/", "", 0, 0, true},
    {"game", "Перевірка Minecraft"},
    {"game", "Файли Minecraft"},
    {"game", "Перевірка Minecraft", Trigger::stalled, "/client.jar", "versions/1.21.1/1.21.1.jar"},
    {"game", "Ресурси гри"},
    {"loader", "Перевірка NeoForge"},
    {"loader", "Інсталятор NeoForge"},
    {"loader", "Бібліотеки NeoForge"},
    {"loader", "Перевірка NeoForge", Trigger::stalled, "-universal.jar",
     "libraries/net/neoforged/neoforge/21.1.248/neoforge-21.1.248-universal.jar"},
    {"loader", "Встановлення NeoForge"},
    // Each processor while its Java runs, and between the two.
    {"loader", "NeoForge: WRITE_SRG", Trigger::process, "--task WRITE_SRG"},
    {"loader", "NeoForge: WRITE_SRG", Trigger::process, "--task WRITE_SRG", "", 0, 0, true},
    {"loader", "NeoForge: PATCH"},
    {"loader", "NeoForge: PATCH", Trigger::process, "--task PATCH"},
    {"loader", "NeoForge: PATCH", Trigger::process, "--task PATCH", "", 0, 0, true},
    {"files", "Перевірка файлів збірки"},
    {"files", "Файли збірки"},
    {"files", "Перевірка файлів збірки", Trigger::stalled, "/client/mods/duskmere-core-1.0.jar",
     "instances/survival/mods/duskmere-core-1.0.jar"},
    {"server", "Перевірка сервера"},
    {"launch", "Запуск гри"},
    {"launch", "Запуск гри", Trigger::process, ".args"},
    // The processors once more, over the outputs and the marker of the earlier install.
    {"loader", "Встановлення NeoForge", Trigger::report, "", "", 0, 0, false, true},
    {"loader", "NeoForge: WRITE_SRG", Trigger::process, "--task WRITE_SRG", "", 0, 0, false, true},
    {"loader", "NeoForge: PATCH", Trigger::report, "", "", 0, 0, false, true},
    {"loader", "NeoForge: PATCH", Trigger::process, "--task PATCH", "", 0, 0, false, true},
    {"loader", "NeoForge: PATCH", Trigger::output, "--task PATCH", "", 0, 0, false, true},
    {"loader", "NeoForge: PATCH", Trigger::process, "--task PATCH", "", 0, 0, true, true},
};

// The patched client the processors write, in the data folder.
const fs::path patched_client = "libraries/net/neoforged/neoforge/21.1.248/neoforge-21.1.248-client.jar";

std::uintmax_t bytes_below(const fs::path& folder) {
    std::uintmax_t sum = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code size_ec;
        if (const auto size = it->file_size(size_ec); !size_ec && it->is_regular_file(size_ec)) sum += size;
    }
    return sum;
}

// The runtime's bytes unpacked so far: whatever the folders of the runtime folder hold (the
// archive itself lies beside them).
std::uintmax_t unpacked_bytes(const fs::path& data) {
    std::uintmax_t sum = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data / "runtime", ec))
        if (std::error_code dir_ec; entry.is_directory(dir_ec)) sum += bytes_below(entry.path());
    return sum;
}

// The members of a ZIP by name (folders with no bytes); nothing when it cannot be read whole.
std::optional<std::map<std::string, std::string>> zip_members(const fs::path& zip) {
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    std::map<std::string, std::string> members;
    bool whole = archive_read_open_filename(a, zip.c_str(), 1 << 16) == ARCHIVE_OK;
    archive_entry* entry = nullptr;
    while (whole) {
        const int status = archive_read_next_header(a, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) {
            whole = false;
            break;
        }
        std::string& bytes = members[archive_entry_pathname(entry)];
        char block[1 << 16];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(n));
        whole = n == 0;
    }
    archive_read_free(a);
    if (!whole) return std::nullopt;
    return members;
}

// "group:artifact:version[:classifier]" as a path of the library folder.
fs::path maven_file(std::string coordinate) {
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t end = coordinate.find(':', at);
        parts.push_back(coordinate.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::string group = parts.at(0);
    std::replace(group.begin(), group.end(), '.', '/');
    const std::string name = parts.size() > 3 ? fmt::format("{}-{}-{}.jar", parts[1], parts[2], parts[3])
                                              : fmt::format("{}-{}.jar", parts[1], parts[2]);
    return fs::path(group) / parts[1] / parts[2] / name;
}

// Whether a library entry is for this system: its rules, the last that applies deciding.
bool for_linux(const json& library) {
    if (!library.contains("rules")) return true;
    bool allowed = false;
    for (const json& rule : library["rules"])
        if (!rule.contains("os") || rule["os"].value("name", "") == "linux") allowed = rule["action"] == "allow";
    return allowed;
}

std::optional<std::string> bytes_of(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return std::nullopt;
    return read_file(file);
}

// A process as /proc tells it: its state letter and its command line, arguments joined by blanks.
struct Member {
    pid_t pid = 0;
    char state = '?';
    std::string command;
};

std::optional<Member> member(pid_t pid) {
    const std::string stat = bytes_of(fmt::format("/proc/{}/stat", pid)).value_or("");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
    Member m{pid, stat[close + 2], bytes_of(fmt::format("/proc/{}/cmdline", pid)).value_or("")};
    std::replace(m.command.begin(), m.command.end(), '\0', ' ');
    return m;
}

// The live processes (zombies aside) of a process group: whatever a launcher leading it started.
std::vector<Member> live_members(pid_t group) {
    std::vector<Member> members;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = std::stoi(name);
        if (::getpgid(pid) != group) continue;
        if (auto m = member(pid); m && m->state != 'Z' && m->state != 'X') members.push_back(*m);
    }
    return members;
}

// Stops a process and waits until it is seen stopped; whether it was still there to be stopped.
bool stop(pid_t pid) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
        auto m = member(pid);
        if (!m || m->state == 'Z' || m->state == 'X') return false;
        if (m->state == 'T' || m->state == 't') return true;
    }
    return false;
}

// What a data folder holds after a launch, judged against the network's own documents.
class Audit {
public:
    Audit(const fs::path& data, const DemoNetwork& demo) : data_(data), manifest_(demo.manifest(slug)) {
        java();
        vanilla();
        loader();
        build_files();
        leftovers();
    }

    std::vector<std::string> problems;

private:
    void problem(std::string text) { problems.push_back(std::move(text)); }

    std::string rel(const fs::path& path) const { return path.lexically_relative(data_).string(); }

    // The file holds bytes with this digest (SHA-1 for 40 digits, else SHA-256).
    bool digest_is(const fs::path& file, const std::string& digest) {
        const auto bytes = bytes_of(file);
        if (!bytes) {
            problem(fmt::format("{} is missing", rel(file)));
            return false;
        }
        const std::string have = digest.size() == 40 ? sha1_hex(*bytes) : sha256_hex(*bytes);
        if (have == digest) return true;
        problem(fmt::format("{} has {} bytes that do not match {}", rel(file), bytes->size(), digest));
        return false;
    }

    std::optional<json> json_file(const fs::path& file) {
        const auto bytes = bytes_of(file);
        json value = bytes ? json::parse(*bytes, nullptr, false) : json(json::value_t::discarded);
        if (value.is_discarded()) {
            problem(fmt::format("{} is missing or not JSON", rel(file)));
            return std::nullopt;
        }
        return value;
    }

    // The runtime folder holds the runtime, named for its major, and nothing else; that runtime
    // is the one the network packed, file for file.
    void java() {
        const fs::path runtime = data_ / "runtime";
        const std::string name = fmt::format("java-{}", testing_support::jdk_major());
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(runtime, ec))
            if (entry.path().filename() != name) problem(fmt::format("{} is left in the runtime folder", rel(entry.path())));
        const fs::path root = runtime / name / "jdk-small";
        const fs::path packed = testing_support::small_runtime();
        std::set<fs::path> seen;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const fs::path path = it->path().lexically_relative(root);
            seen.insert(path);
            const fs::path original = packed / path;
            if (it->is_directory()) {
                if (!fs::is_directory(original)) problem(fmt::format("{} is a folder the runtime does not have", rel(it->path())));
                continue;
            }
            const auto bytes = bytes_of(original);
            if (!bytes) {
                problem(fmt::format("{} is not in the runtime", rel(it->path())));
            } else if (bytes_of(it->path()) != bytes) {
                problem(fmt::format("{} differs from the runtime's", rel(it->path())));
            } else if ((fs::status(it->path()).permissions() & fs::perms::owner_exec) !=
                       (fs::status(original).permissions() & fs::perms::owner_exec)) {
                problem(fmt::format("{} is executable where the runtime's is not, or not where it is", rel(it->path())));
            }
        }
        if (ec) problem(fmt::format("{}: {}", rel(root), ec.message()));
        for (const auto& entry : fs::recursive_directory_iterator(packed)) {
            const fs::path path = entry.path().lexically_relative(packed);
            if (!seen.contains(path)) problem(fmt::format("{} is missing", rel(root / path)));
        }
    }

    void vanilla() {
        const std::string version = manifest_["minecraftVersion"];
        const fs::path folder = data_ / "versions" / version;
        if (!digest_is(folder / (version + ".json"), manifest_["minecraft"]["versionJsonSha1"])) return;
        const json description = *json_file(folder / (version + ".json"));
        client_jar_ = folder / (version + ".jar");
        digest_is(client_jar_, description["downloads"]["client"]["sha1"]);
        for (const json& library : description["libraries"]) {
            if (!for_linux(library)) continue;
            const json& artifact = library["downloads"]["artifact"];
            digest_is(data_ / "libraries" / artifact["path"].get<std::string>(), artifact["sha1"]);
        }
        const json& index = description["assetIndex"];
        const fs::path index_file = data_ / "assets/indexes" / (index["id"].get<std::string>() + ".json");
        if (!digest_is(index_file, index["sha1"])) return;
        const json objects = json_file(index_file)->at("objects");
        for (const auto& [name, object] : objects.items()) {
            const std::string hash = object["hash"];
            digest_is(data_ / "assets/objects" / hash.substr(0, 2) / hash, hash);
        }
    }

    void loader() {
        const std::string version = manifest_["loaderVersion"];
        const fs::path installer =
            data_ / "libraries/net/neoforged/neoforge" / version / fmt::format("neoforge-{}-installer.jar", version);
        const std::string pin = manifest_["loaderInstaller"]["sha256"];
        if (!digest_is(installer, pin)) return;
        const auto members = zip_members(installer);
        if (!members) return problem("the NeoForge installer cannot be read");
        const json version_json = json::parse(members->at("version.json"));
        const json profile = json::parse(members->at("install_profile.json"));
        const std::string id = version_json["id"];
        const fs::path folder = data_ / "versions" / id;

        if (auto written = json_file(folder / (id + ".json")); written && *written != version_json)
            problem(fmt::format("{}.json is not the installer's version", id));
        if (bytes_of(folder / (id + ".jar")) != bytes_of(client_jar_))
            problem(fmt::format("{}.jar is not the game's client", id));
        for (const json* document : {&version_json, &profile})
            for (const json& library : (*document)["libraries"]) {
                const json& artifact = library["downloads"]["artifact"];
                if (!for_linux(library) || artifact.value("url", "").empty()) continue;
                digest_is(data_ / "libraries" / artifact["path"].get<std::string>(), artifact["sha1"]);
            }

        // The marker says the processors ran for this installer: then their outputs are whole.
        if (bytes_of(folder / ".installed") != pin)
            problem(fmt::format("the processors' marker of {} is missing or names another installer", id));
        const auto output = [&](const char* key) {
            const std::string value = profile["data"][key]["client"];
            return data_ / "libraries" / maven_file(value.substr(1, value.size() - 2));
        };
        if (bytes_of(output("MC_SRG")) != "srg") problem(fmt::format("{} is not the tool's output", rel(output("MC_SRG"))));
        const auto patched = zip_members(output("PATCHED"));
        auto expected = zip_members(client_jar_);
        if (expected) (*expected)["neoforge/patch.bin"] = members->at("data/client.lzma");
        if (!patched || patched != expected)
            problem(fmt::format("{} is not the patched client", rel(output("PATCHED"))));
    }

    void build_files() {
        const fs::path instance = data_ / "instances" / slug;
        const auto tracking = json_file(instance / ".duskmere-configs.json");
        for (const json& file : manifest_["files"]) {
            if (file.value("optional", false)) continue;
            const std::string path = file["path"];
            digest_is(instance / path, file["sha256"]);
            if (path.starts_with("config/") && tracking && tracking->value(path, "") != file["sha256"])
                problem(fmt::format("the tracking file does not hold the build's digest of {}", path));
        }
        try {
            const auto servers = bytes_of(instance / "servers.dat");
            if (!servers || testing_support::NbtReader(*servers).servers().empty())
                problem("servers.dat is missing or lists no server");
        } catch (const std::exception& e) {
            problem(fmt::format("servers.dat: {}", e.what()));
        }
        if (bytes_of(instance / "options.txt").value_or("").find("lang:uk_ua\n") == std::string::npos)
            problem("options.txt lacks the first-run choices");
    }

    // What an interrupted write leaves: a partial download, a whole-file write's temporary file,
    // a runtime being unpacked or replaced (the runtime folder's own check names any other
    // member there, the archive among them), and the processors' work folder.
    void leftovers() {
        for (const auto& entry : fs::recursive_directory_iterator(data_)) {
            const std::string name = entry.path().filename().string();
            if (name.ends_with(".part") || name.find(".tmp-") != std::string::npos || name.ends_with(".unpacking") ||
                name.ends_with(".replaced"))
                problem(fmt::format("{} is left behind", rel(entry.path())));
        }
        if (fs::exists(data_ / "cache/neoforge-install")) problem("the processors' work folder is left behind");
    }

    const fs::path data_;
    const json& manifest_;
    fs::path client_jar_;
};

class KillAnywhere : public testing::Test {
protected:
    // A launcher on `data` whose game records its start in `record`; `hold` stops it at a report.
    std::unique_ptr<LaunchChild> launcher(const fs::path& data, const fs::path& record, const std::string& hold = "") {
        return std::make_unique<LaunchChild>(demo.api().base(), std::string(DemoNetwork::login),
                                             std::string(DemoNetwork::password), demo.launch_request(slug),
                                             std::map<std::string, std::string>{{"DUSKMERE_HOME", data.string()},
                                                                                {"DUSKMERE_API", ""},
                                                                                {"DUSKMERE_CDN", ""},
                                                                                {"JAVA_HOME", ""},
                                                                                {"LC_ALL", testing_support::utf8_locale},
                                                                                {"USER", "tester"},
                                                                                {"FAKE_GAME_RECORD", record.string()},
                                                                                {"FAKE_GAME_HOLD", ""},
                                                                                {"LAUNCH_CHILD_HOLD", hold}});
    }

    // A launch to its end that starts the game: its events.
    std::vector<ChildEvent> launch_to_the_game(const fs::path& data, const std::string& name) {
        const fs::path record = tmp / (name + ".record");
        auto child = launcher(data, record);
        child->read_to_end(300s);
        const int status = child->wait();
        const auto reply = child->reply();
        EXPECT_TRUE(reply && reply->contains("pid")) << (reply ? reply->dump() : "no reply");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_TRUE(fs::exists(record)) << "the game did not start";
        return child->events();
    }

    DemoNetwork demo{{testing_support::fake_game_jar(), testing_support::fake_game_class}};
    TempDir tmp;
};

// The request of the road whose path ends with `end`.
const testing_support::Request* request_ending(const std::vector<testing_support::Request>& requests,
                                               const std::string& end) {
    for (const auto& r : requests)
        if (r.path.ends_with(end)) return &r;
    return nullptr;
}

// Where a point's kill landed, as found when it came.
struct Landing {
    bool reached = false;
    std::string where;
};

}  // namespace

TEST_F(KillAnywhere, ANewLaunchAfterAKillAtAnyPointReachesTheGameWithEveryFileVerified) {
    // One launch undisturbed: it passes the audit, it shows which request a held download is, and
    // its folder is where a launch that runs the processors again starts.
    const fs::path whole = tmp / "whole";
    const std::vector<ChildEvent> road = launch_to_the_game(whole, "whole");
    ASSERT_FALSE(HasFailure());
    EXPECT_THAT(Audit(whole, demo).problems, testing::IsEmpty());
    const std::vector<testing_support::Request> requests = demo.net().requests();
    const std::uintmax_t runtime_bytes = bytes_below(testing_support::small_runtime());
    const std::uintmax_t patched_bytes = fs::file_size(whole / patched_client);
    const std::string major = std::to_string(testing_support::jdk_major());
    const fs::path runtime = fs::path("runtime") / ("java-" + major);

    std::vector<std::string> table;
    for (size_t n = 0; n < std::size(kill_points); ++n) {
        const KillPoint& point = kill_points[n];
        ASSERT_TRUE(std::any_of(road.begin(), road.end(), [&](const ChildEvent& e) { return point.arms(e); }))
            << "the road has no report " << point.stage << " " << point.message;
        std::string named = fmt::format("{}{}", point.again ? "again, " : "", point.stage);
        if (*point.message != '\0') named += fmt::format(" «{}»", point.message);
        switch (point.trigger) {
            case Trigger::report: named += ", held at the report"; break;
            case Trigger::stalled: named += fmt::format(", then {} held after {} bytes", point.what, point.bytes); break;
            case Trigger::process: named += fmt::format(", then the program with \"{}\" stopped", point.what); break;
            case Trigger::unpacked: named += fmt::format(", stopped once {:.0f}% is unpacked", point.share * 100); break;
            case Trigger::output: named += ", then PATCH stopped once its output is on disk"; break;
        }
        if (point.alone) named += ", the launcher alone killed";
        const std::string where = fmt::format("point {}: {}", n + 1, named);
        SCOPED_TRACE(where);

        const fs::path data = tmp / fmt::format("data-{}", n + 1);
        if (point.again) {
            fs::copy(whole, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::remove(data / patched_client);
        }
        const testing_support::Request* held = nullptr;
        size_t asked_before = 0;
        if (point.trigger == Trigger::stalled) {
            held = request_ending(requests, point.what);
            ASSERT_NE(held, nullptr) << "the road asks for nothing ending in " << point.what;
            asked_before = demo.net().count(held->host, held->path);
            demo.net().fault(held->host, held->path, {.times = 1, .stall_after = point.bytes, .stall = 1h});
        }
        // Where a held download lands on disk.
        fs::path held_target;
        if (held && point.bytes > 0) held_target = data / "runtime" / fmt::format("java-{}-linux-x64.tar.gz.part", major);

        Landing landing;
        std::optional<ChildEvent> last;
        pid_t program = 0;  // the program a process or output point waits in
        {
            auto child = launcher(data, tmp / fmt::format("killed-{}.record", n + 1),
                                  point.trigger == Trigger::report ? fmt::format("{} {}", point.stage, point.message)
                                                                   : std::string());
            const auto give_up = Clock::now() + 300s;
            bool armed = false;
            while (!landing.reached && !child->closed() && Clock::now() < give_up) {
                auto e = child->next(Clock::now() + 1ms);
                if (e && is_progress(*e)) last = e;
                if (e && point.arms(*e)) armed = true;
                switch (point.trigger) {
                    case Trigger::report:
                        if (e && e->name == "held" && armed) landing = {true, named};
                        break;
                    case Trigger::stalled: {
                        if (demo.net().count(held->host, held->path) <= asked_before) break;
                        std::error_code ec;
                        const auto size = held_target.empty() ? 0 : fs::file_size(held_target, ec);
                        if (!ec && size >= point.bytes) landing.reached = true;
                        break;
                    }
                    case Trigger::process:
                    case Trigger::output: {
                        if (!armed) break;
                        if (program == 0)
                            for (const Member& m : live_members(child->pid()))
                                if (m.pid != child->pid() && m.command.find(point.what) != std::string::npos) program = m.pid;
                        if (program == 0) break;
                        if (point.trigger == Trigger::process) {
                            ASSERT_TRUE(stop(program)) << "the program with \"" << point.what << "\" ended before it was stopped";
                            landing = {true, named};
                            break;
                        }
                        if (!fs::exists(data / patched_client)) {
                            if (!member(program) || member(program)->state == 'Z')
                                FAIL() << "PATCH ended before its output was seen";
                            break;
                        }
                        const bool running = stop(program);
                        std::error_code ec;
                        const auto size = fs::file_size(data / patched_client, ec);
                        landing = {true, fmt::format("{}{} «{}», PATCH {} with {} of {} bytes of its output on disk",
                                                     point.again ? "again, " : "", point.stage, point.message,
                                                     running ? "stopped while it ran" : "ended", size, patched_bytes)};
                        break;
                    }
                    case Trigger::unpacked: {
                        if (!armed || unpacked_bytes(data) < point.share * runtime_bytes) break;
                        ASSERT_TRUE(stop(child->pid()));
                        // Where the launcher stands now that it cannot move.
                        const std::vector<Member> started = live_members(child->pid());
                        const bool checking = std::any_of(started.begin(), started.end(), [](const Member& m) {
                            return m.command.find(".unpacking/") != std::string::npos;
                        });
                        const double share = static_cast<double>(unpacked_bytes(data)) / runtime_bytes;
                        std::string state;
                        if (fs::exists(data / runtime))
                            state = "after the unpacked runtime took its name";
                        else if (checking)
                            state = "in the version check of the unpacked runtime";
                        else if (fs::exists(data / runtime += ".unpacking"))
                            state = fmt::format("in the unpack with {:.1f}% on disk", share * 100);
                        else
                            state = "nowhere in the unpack";
                        landing = {true, fmt::format("java «Розпакування Java {}», {}", major, state)};
                        EXPECT_NE(state, "nowhere in the unpack");
                        break;
                    }
                }
            }
            ASSERT_TRUE(landing.reached) << "the launch never reached the point";
            // Started from a desktop, the launcher does not lead its group alone: a process of
            // the test's joins it, so that the launcher's death leaves no orphaned group behind,
            // on which the system would hang up (and end what was stopped in it).
            pid_t keeper = 0;
            if (point.alone) {
                keeper = ::fork();
                if (keeper == 0) {
                    ::setpgid(0, child->pid());
                    for (;;) ::pause();
                }
                ::setpgid(keeper, child->pid());
                ASSERT_EQ(::getpgid(keeper), child->pid());
                child->kill_alone();
            } else {
                child->kill_group();
            }
            const int status = child->wait();
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
            // What it said before it died: it never got past the step the point is in.
            while (auto e = child->next(Clock::now() + 5s))
                if (is_progress(*e)) last = e;
            ASSERT_TRUE(last);
            EXPECT_EQ(last->payload["stage"], point.stage) << step_of(*last);
            // Only the game's start may have been answered before its kill.
            if (point.trigger != Trigger::process || std::string_view(point.stage) != "launch") {
                EXPECT_FALSE(child->reply()) << child->reply()->dump();
            }

            // No program the killed launcher started lives on, also when only the launcher was
            // killed: a processor that ran on would work beside the next launch.
            const auto started = [&] {
                std::vector<Member> members = live_members(child->pid());
                std::erase_if(members, [&](const Member& m) { return m.pid == keeper; });
                return members;
            };
            std::vector<Member> left = started();
            for (auto until = Clock::now() + 60s; !left.empty() && Clock::now() < until; left = started())
                std::this_thread::sleep_for(20ms);
            for (const Member& m : left) ADD_FAILURE() << "still running after the kill: " << m.pid << " " << m.command;
            ::kill(-child->pid(), SIGKILL);
            if (keeper > 0) ::waitpid(keeper, nullptr, 0);
        }
        if (held) {
            // The held download never arrived: its file is not in place.
            EXPECT_EQ(demo.net().count(held->host, held->path), asked_before + 1);
            if (!held_target.empty()) {
                std::error_code ec;
                EXPECT_EQ(fs::file_size(held_target, ec), point.bytes) << "the partial archive";
            }
            if (*point.target != '\0') {
                EXPECT_FALSE(fs::exists(data / point.target)) << point.target;
            }
            landing.where = named;
        }
        table.push_back(fmt::format("{:>2} | {} | {}", n + 1, landing.where, last ? step_of(*last) : "nothing"));
        std::printf("point %zu: %s: landed %s, last report %s\n", n + 1, named.c_str(), landing.where.c_str(),
                    last ? step_of(*last).c_str() : "nothing");

        launch_to_the_game(data, fmt::format("after-{}", n + 1));
        EXPECT_THAT(Audit(data, demo).problems, testing::IsEmpty());
        fs::remove_all(data);
    }
    std::printf("\n");
    for (const std::string& row : table) std::printf("%s\n", row.c_str());
}
