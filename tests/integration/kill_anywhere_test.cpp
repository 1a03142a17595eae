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

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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

// What a kill waits for on disk, where the road reports nothing while it works.
enum class Watch {
    none,
    unpacked,  // `share` of the runtime's bytes unpacked
    cut_short,  // the patched client back on disk but not yet whole
};

// A point of the road: the first progress report of `stage` whose message starts with `message`,
// then `at` of the time until the next different report (as a whole launch took it), so that a
// kill lands as near to the report as this process can see it (0) or inside the work that follows;
// or, after that report, the moment something is seen on disk. `again`: the road of a launch that
// runs the processors once more because their patched client has gone from a whole install.
struct KillPoint {
    const char* stage;
    const char* message;
    double at = 0;
    Watch watch = Watch::none;
    double share = 0;
    bool again = false;

    bool matches(const ChildEvent& e) const {
        return is_progress(e) && e.payload["stage"] == stage &&
               e.payload["message"].get<std::string>().starts_with(message);
    }
};

const KillPoint kill_points[] = {
    {"auth", ""},
    {"manifest", ""},
    {"java", "Перевірка Java"},
    {"java", "Завантаження Java"},
    {"java", "Завантаження Java", 0.5},
    {"java", "Розпакування Java"},
    {"java", "Розпакування Java", 0, Watch::unpacked, 0.1},
    {"java", "Розпакування Java", 0, Watch::unpacked, 0.3},
    {"java", "Розпакування Java", 0, Watch::unpacked, 0.5},
    {"java", "Розпакування Java", 0, Watch::unpacked, 0.7},
    // From here on its own "-version" already works, although files are still to come.
    {"java", "Розпакування Java", 0, Watch::unpacked, 0.9},
    {"java", "Розпакування Java", 0, Watch::unpacked, 0.95},
    {"java", "Розпакування Java", 0, Watch::unpacked, 0.99},
    // Unpacked whole: the version check of what was unpacked.
    {"java", "Розпакування Java", 0, Watch::unpacked, 1},
    {"game", "Перевірка Minecraft"},
    {"game", "Файли Minecraft"},
    {"game", "Файли Minecraft", 0.5},
    {"game", "Ресурси гри"},
    {"loader", "Перевірка NeoForge"},
    {"loader", "Інсталятор NeoForge"},
    {"loader", "Бібліотеки NeoForge"},
    {"loader", "Бібліотеки NeoForge", 0.5},
    {"loader", "Встановлення NeoForge"},
    // Each processor while its Java starts, works and writes its output.
    {"loader", "NeoForge: WRITE_SRG"},
    {"loader", "NeoForge: WRITE_SRG", 0.5},
    {"loader", "NeoForge: WRITE_SRG", 0.9},
    {"loader", "NeoForge: PATCH"},
    {"loader", "NeoForge: PATCH", 0.5},
    {"loader", "NeoForge: PATCH", 0.9},
    {"files", "Перевірка файлів збірки"},
    {"files", "Файли збірки"},
    {"server", "Перевірка сервера"},
    {"launch", "Запуск гри"},
    {"launch", "Запуск гри", 0.5},
    // The processors once more, over the outputs and the marker of the earlier install.
    {"loader", "Встановлення NeoForge", 0, Watch::none, 0, true},
    {"loader", "NeoForge: WRITE_SRG", 0.5, Watch::none, 0, true},
    {"loader", "NeoForge: PATCH", 0, Watch::none, 0, true},
    {"loader", "NeoForge: PATCH", 0, Watch::cut_short, 0, true},
    {"loader", "NeoForge: PATCH", 0.9, Watch::none, 0, true},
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

    // A partial download left anywhere.
    void leftovers() {
        for (const auto& entry : fs::recursive_directory_iterator(data_))
            if (entry.path().filename().string().ends_with(".part"))
                problem(fmt::format("{} is left behind", rel(entry.path())));
    }

    const fs::path data_;
    const json& manifest_;
    fs::path client_jar_;
};

class KillAnywhere : public testing::Test {
protected:
    // A launcher on `data` whose game records its start in `record`.
    std::unique_ptr<LaunchChild> launcher(const fs::path& data, const fs::path& record) {
        return std::make_unique<LaunchChild>(demo.api().base(), std::string(DemoNetwork::login),
                                             std::string(DemoNetwork::password), demo.launch_request(slug),
                                             std::map<std::string, std::string>{{"DUSKMERE_HOME", data.string()},
                                                                                {"DUSKMERE_API", ""},
                                                                                {"DUSKMERE_CDN", ""},
                                                                                {"JAVA_HOME", ""},
                                                                                {"LC_ALL", testing_support::utf8_locale},
                                                                                {"USER", "tester"},
                                                                                {"FAKE_GAME_RECORD", record.string()},
                                                                                {"FAKE_GAME_HOLD", ""}});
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

// Where a whole launch spent its time: from each report to the next one that differs, by the
// report's stage and message as they first appeared.
std::map<std::string, Clock::duration> step_lengths(const std::vector<ChildEvent>& events) {
    std::map<std::string, Clock::duration> lengths;
    std::optional<ChildEvent> current;
    for (const ChildEvent& e : events) {
        if (!is_progress(e) && e.name != "reply") continue;
        if (current && (e.name == "reply" || step_of(e) != step_of(*current))) {
            lengths.try_emplace(step_of(*current), e.seen - current->seen);
            current.reset();
        }
        if (is_progress(e) && !current) current = e;
    }
    return lengths;
}

}  // namespace

TEST_F(KillAnywhere, ANewLaunchAfterAKillAtAnyPointReachesTheGameWithEveryFileVerified) {
    // One launch undisturbed: it passes the audit, its pace places the kills, and its folder is
    // where a launch that runs the processors again starts.
    const fs::path whole = tmp / "whole";
    const std::vector<ChildEvent> road = launch_to_the_game(whole, "whole");
    ASSERT_FALSE(HasFailure());
    EXPECT_THAT(Audit(whole, demo).problems, testing::IsEmpty());
    const auto lengths = step_lengths(road);
    const std::uintmax_t runtime_bytes = bytes_below(testing_support::small_runtime());
    const std::uintmax_t patched_bytes = fs::file_size(whole / patched_client);

    std::set<std::string> stages_killed;
    size_t landed = 0;
    for (size_t n = 0; n < std::size(kill_points); ++n) {
        const KillPoint& point = kill_points[n];
        const auto first = std::find_if(road.begin(), road.end(), [&](const ChildEvent& e) { return point.matches(e); });
        ASSERT_NE(first, road.end()) << "the road has no report " << point.stage << " " << point.message;
        const auto delay = std::chrono::duration_cast<Clock::duration>(lengths.at(step_of(*first)) * point.at);
        std::string where = fmt::format("point {}: {}{}", n + 1, point.again ? "again, " : "", step_of(*first));
        if (point.watch == Watch::unpacked)
            where += fmt::format(" until {:.0f}% is unpacked", point.share * 100);
        else if (point.watch == Watch::cut_short)
            where += " until the patched client is back but cut short";
        else
            where += fmt::format(" + {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
        SCOPED_TRACE(where);

        const fs::path data = tmp / fmt::format("data-{}", n + 1);
        if (point.again) {
            fs::copy(whole, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            fs::remove(data / patched_client);
        }
        const auto seen_on_disk = [&] {
            if (point.watch == Watch::unpacked) return unpacked_bytes(data) >= point.share * runtime_bytes;
            std::error_code ec;
            const auto size = fs::file_size(data / patched_client, ec);
            return !ec && size < patched_bytes;
        };
        {
            auto child = launcher(data, tmp / fmt::format("killed-{}.record", n + 1));
            const auto give_up = Clock::now() + 300s;
            std::optional<Clock::time_point> kill_at;
            bool watching = false;
            std::optional<ChildEvent> last;
            for (;;) {
                if (kill_at && Clock::now() >= *kill_at) break;
                if (watching && seen_on_disk()) break;
                if (child->closed() || Clock::now() >= give_up) break;
                const auto until = kill_at ? *kill_at : watching ? Clock::now() + 200us : give_up;
                auto e = child->next(until);
                if (!e) continue;
                if (is_progress(*e)) last = e;
                if (kill_at || watching || !point.matches(*e)) continue;
                if (point.watch != Watch::none)
                    watching = true;
                else
                    kill_at = e->seen + delay;
            }
            ASSERT_TRUE(kill_at || watching) << "the launch never reached the point";
            child->kill_group();
            const int status = child->wait();
            const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            std::printf("%s: %s after %s\n", where.c_str(), killed ? "killed" : "ended first",
                        last ? step_of(*last).c_str() : "nothing");
            if (killed) {
                ++landed;
                stages_killed.insert(last->payload["stage"].get<std::string>());
            }
        }

        launch_to_the_game(data, fmt::format("after-{}", n + 1));
        EXPECT_THAT(Audit(data, demo).problems, testing::IsEmpty());
        fs::remove_all(data);
    }
    EXPECT_GE(landed, 20u);
    EXPECT_THAT(stages_killed, testing::IsSupersetOf({"java", "game", "loader", "files"}));
}
