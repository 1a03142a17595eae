/*
 * Runs install::ensure_vanilla against a fake network and temporary folders, and checks the files
 * it leaves, the requests it makes and the errors it returns. FakeGame registers the game's files
 * with the network while it is constructed. Its manifest() then serves a version description and
 * returns a manifest that pins it by SHA-1. A test passes that manifest, often with one detail
 * changed, to ensure_vanilla and compares the result with what FakeGame holds. The request log
 * grows for the whole test, so a test that makes several runs notes the count beforehand and
 * compares the difference.
 */
#include "install/vanilla.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bytes.h"
#include "fake_network.h"
#include "install_run.h"
#include "java_fixture.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "vendor_hosts.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeNetwork;
using testing_support::InstallRun;
using testing_support::read_file;
using testing_support::sha1_hex;
using testing_support::sha256_hex;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// The fixture unsets DUSKMERE_CDN, so this has to be the host the installer uses by default.
const std::string cdn = "cdn.duskmere.net";
namespace vendor = testing_support::vendor_hosts;
// CopiesObjectsThePlayersOwnGameAlreadyHas places 200 objects and expects the rest to be fetched,
// so this must stay above 200. The names are padded to three digits, which keeps them equally long
// up to 1000 objects.
constexpr size_t object_count = 300;

// The error of a run, or "" when it succeeded.
std::string error_of(const Result<install::Vanilla>& result) { return result ? "" : result.error(); }

// The parent folder must already exist, since a stream creates none and a failed open goes
// unreported here. The temporary stream closes at the end of the statement, so the bytes are in
// the file when the function returns.
void overwrite(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A small client jar, compiled once per test process.
const std::string& client_jar() {
    // The lambda runs on the first call only. It copies the jar into the string before its
    // temporary folder is removed, and the returned reference stays valid because the string is
    // static.
    static const std::string bytes = [] {
        TempDir tmp;
        testing_support::JarSpec spec;
        spec.classes = {{"net.minecraft.client.main.Main",
                         "package net.minecraft.client.main;\n"
                         "public class Main { public static void main(String[] args) { System.out.println(\"game\"); } }\n"}};
        spec.main_class = "net.minecraft.client.main.Main";
        return read_file(testing_support::build_jar(tmp / "client.jar", spec));
    }();
    return bytes;
}

// One library of the version description, together with where the fake network serves it. An empty
// host marks a library that the install must leave out, and the layout test then checks that no
// file for it exists.
struct Library {
    std::string name, path;
    std::string host;  // where it is really served; empty: nowhere
    json rules;        // null: none
    bool mirrored = false;
};

// The vendor's services and the network's mirror for one game version, in the vendor's formats.
class FakeGame {
public:
    explicit FakeGame(FakeNetwork& net) : net_(net) {
        // The tests run as linux-x64, and the entries with no host have rules that exclude it:
        // another system, another architecture, a feature that is not on, or an allow for everyone
        // followed by a disallow for Linux, where the later matching rule decides. Tests pick
        // entries by position: [0] is the vendor's own library and [1] is one from the CDN, so new
        // entries belong at the end.
        libraries_ = {
            {"com.mojang:brigadier:1.3.10", "com/mojang/brigadier/1.3.10/brigadier-1.3.10.jar", vendor::libraries},
            {"org.lwjgl:lwjgl:3.3.3", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar", cdn},
            {"org.lwjgl:lwjgl:3.3.3:natives-linux", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux.jar", cdn,
             json::parse(R"([{"action":"allow","os":{"name":"linux"}}])")},
            {"org.lwjgl:lwjgl:3.3.3:natives-macos", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-macos.jar", "",
             json::parse(R"([{"action":"allow","os":{"name":"osx"}}])")},
            {"org.lwjgl:lwjgl:3.3.3:natives-linux-arm64", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-linux-arm64.jar",
             "", json::parse(R"([{"action":"allow","os":{"name":"linux","arch":"arm64"}}])")},
            {"com.mojang:text2speech:1.17.9", "com/mojang/text2speech/1.17.9/text2speech-1.17.9.jar", "",
             json::parse(R"([{"action":"allow","features":{"is_demo_user":true}}])")},
            {"org.not:on-linux:1", "org/not/on-linux/1/on-linux-1.jar", "",
             json::parse(R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])")},
            {"net.sf.jopt-simple:jopt-simple:5.0.4", "net/sf/jopt-simple/jopt-simple/5.0.4/jopt-simple-5.0.4.jar", cdn,
             nullptr, true},
        };
        // The mirrored check has to come before the check for the CDN. The mirrored library also
        // has the CDN as its host, and would otherwise be served under /launcher/libraries/
        // instead of the address that the manifest gives.
        for (const Library& library : libraries_) {
            if (library.host == vendor::libraries) net_.file(vendor::libraries, "/" + library.path, bytes_of(library));
            else if (library.mirrored) net_.file(cdn, "/mirror/" + library.path, bytes_of(library));
            else if (library.host == cdn) net_.file(cdn, "/launcher/libraries/" + library.path, bytes_of(library));
        }
        client_sha1_ = sha1_hex(client_jar());
        net_.file(vendor::data, "/v1/objects/" + client_sha1_ + "/client.jar", client_jar());

        json objects = json::object();
        // Each object has its own text, "sound 0" to "sound 299", so the hashes differ and
        // objects_ ends up with exactly object_count entries.
        for (size_t i = 0; i < object_count; ++i) {
            std::string bytes = fmt::format("sound {}", i);
            objects[fmt::format("minecraft/sounds/s{:03}.ogg", i)] = {{"hash", sha1_hex(bytes)}, {"size", bytes.size()}};
            objects_[sha1_hex(bytes)] = bytes;
            net_.file(vendor::resources, object_path(sha1_hex(bytes)), bytes);
        }
        // The index now has 302 names for 300 usable objects: this one repeats the hash of
        // s000.ogg, and the next has a hash of 39 characters where SHA-1 takes 40. Progress totals
        // and request counts are still expected to be 300.
        objects["icons/same-as-first.png"] = objects["minecraft/sounds/s000.ogg"];
        objects["broken/short-hash"] = {{"hash", std::string(39, 'a')}, {"size", 1}};
        // The index is addressed by the digest of its text, so it must be complete before this
        // line. The same string is served, hashed for the description and later compared with the
        // file on disk.
        index_ = json{{"objects", objects}}.dump();
        net_.file(vendor::meta, "/v1/packages/" + sha1_hex(index_) + "/17.json", index_);

        // The description starts with a library that has only classifiers and no artifact, which
        // the install must pass over without an error. It also shifts positions by one:
        // libraries_[0] becomes entry 1 of the description's list.
        description_ = json::parse(R"({"id": "1.21.1", "mainClass": "net.minecraft.client.main.Main",
                                       "libraries": [{"name": "ca.weblite:java-objc-bridge:1.1",
                                                      "downloads": {"classifiers": {}}}]})");
        description_["downloads"]["client"] = {{"url", FakeNetwork::url(vendor::data, "/v1/objects/" + client_sha1_ + "/client.jar")},
                                               {"sha1", client_sha1_},
                                               {"size", client_jar().size()}};
        description_["assetIndex"] = {{"id", "17"},
                                      {"url", FakeNetwork::url(vendor::meta, "/v1/packages/" + sha1_hex(index_) + "/17.json")},
                                      {"sha1", sha1_hex(index_)},
                                      {"size", index_.size()}};
        for (const Library& library : libraries_) {
            // The address names the vendor's library host for each entry, although only the first
            // library is served there. For the others an install succeeds only if it goes to the
            // CDN or to the mirror address in the manifest instead.
            json entry = {{"name", library.name},
                          {"downloads",
                           {{"artifact",
                             {{"path", library.path},
                              {"url", FakeNetwork::url(vendor::libraries, "/" + library.path)},
                              // The mirror's digest counts for a mirrored library, never the vendor's.
                              {"sha1", library.mirrored ? std::string(40, '0') : sha1_hex(bytes_of(library))},
                              {"size", bytes_of(library).size()}}}}}};
            if (!library.rules.is_null()) entry["rules"] = library.rules;
            description_["libraries"].push_back(entry);
        }
    }

    // The contents are plain text and not a real jar. That is enough because an install only has
    // to match them against a digest and a size, and the name in the text makes the bytes differ
    // between libraries.
    static std::string bytes_of(const Library& library) { return "jar of " + library.name; }
    // Objects are grouped by the first two characters of their hash, so "ab12..." is served at
    // "/ab/ab12...". The tests expect the same grouping below assets/objects on disk.
    static std::string object_path(const std::string& hash) { return "/" + hash.substr(0, 2) + "/" + hash; }

    // Serves a description and returns the manifest that pins it.
    json manifest(const json& description) const {
        // The digest covers these exact bytes, indentation included. A changed description
        // therefore gets a new address and a pin that fits, so a test that alters it fails on the
        // altered content and not on the digest.
        const std::string bytes = description.dump(2);
        const std::string sha1 = sha1_hex(bytes);
        net_.file(vendor::meta, "/v1/packages/" + sha1 + "/1.21.1.json", bytes);
        json files = json::array();
        for (const Library& library : libraries_)
            if (library.mirrored)
                files.push_back({{"path", "libraries/" + library.path},
                                 {"downloadUrl", FakeNetwork::url(cdn, "/mirror/" + library.path)},
                                 {"sha256", sha256_hex(bytes_of(library))}});
        // A file for the mods folder, with no "libraries/" path, stands among the mirrored ones.
        // FakeGame does not serve it, and the tests expect the game to install all the same.
        files.push_back({{"path", "mods/server-mod.jar"}, {"url", "/files/server-mod.jar"}, {"sha1", std::string(40, 'a')}});
        return {{"minecraftVersion", "1.21.1"},
                {"minecraft", {{"versionJsonUrl", FakeNetwork::url(vendor::meta, "/v1/packages/" + sha1 + "/1.21.1.json")},
                               {"versionJsonSha1", sha1}}},
                {"files", files}};
    }
    json manifest() const { return manifest(description_); }

    const json& description() const { return description_; }
    const std::vector<Library>& libraries() const { return libraries_; }
    const std::map<std::string, std::string>& objects() const { return objects_; }
    const std::string& index() const { return index_; }

private:
    // Held by reference, so the network must outlive this object. This is also why manifest() can
    // be const and still register files.
    FakeNetwork& net_;
    std::vector<Library> libraries_;
    std::string client_sha1_;
    // The map is sorted by hash, so begin() is the object with the smallest hash and not
    // necessarily s000.ogg.
    std::map<std::string, std::string> objects_;  // hash → bytes
    std::string index_;
    json description_;
};

class EnsureVanilla : public testing::Test {
protected:
    // HOME points at an empty folder so that a game installed on the real machine cannot supply
    // objects and change the request counts.
    EnsureVanilla() {
        env.set("DUSKMERE_HOME", data.path().string()).set("HOME", home.path().string()).unset("DUSKMERE_CDN");
    }

    size_t resource_requests() const {
        size_t n = 0;
        for (const auto& request : net.requests()) n += request.host == vendor::resources;
        return n;
    }

    TempDir data;
    TempDir home;
    ScopedEnv env;
    // The network must be declared before the game, because members are constructed in this order
    // and FakeGame registers its files with it in its constructor.
    FakeNetwork net;
    FakeGame game{net};
};

}  // namespace

TEST_F(EnsureVanilla, InstallsTheGameInItsLayoutAndASecondRunFetchesNothing) {
    const json manifest = game.manifest();
    InstallRun run;

    auto vanilla = install::ensure_vanilla(run.ctx, manifest);

    ASSERT_TRUE(vanilla) << vanilla.error();
    EXPECT_EQ(vanilla->id, "1.21.1");
    EXPECT_EQ(vanilla->asset_index, "17");
    EXPECT_EQ(vanilla->json, game.description());
    EXPECT_EQ(vanilla->client_jar, data / "versions/1.21.1/1.21.1.jar");
    EXPECT_EQ(read_file(vanilla->client_jar), client_jar());
    EXPECT_EQ(read_file(data / "versions/1.21.1/1.21.1.json"), game.description().dump(2));
    EXPECT_EQ(read_file(data / "assets/indexes/17.json"), game.index());

    // The comparison below also checks the order: the installed libraries must be listed in the
    // order of the description.
    std::vector<fs::path> expected_libraries;
    for (const Library& library : game.libraries()) {
        fs::path jar = data / "libraries" / library.path;
        if (library.host.empty()) {
            EXPECT_FALSE(fs::exists(jar)) << library.name;
            continue;
        }
        expected_libraries.push_back(jar);
        EXPECT_EQ(read_file(jar), FakeGame::bytes_of(library)) << library.name;
    }
    EXPECT_EQ(vanilla->libraries, expected_libraries);
    // Only the vendor's own library came from the vendor's library host.
    for (const auto& request : net.requests())
        if (request.host == vendor::libraries) {
            EXPECT_TRUE(request.path.starts_with("/com/mojang/")) << request.path;
        }

    for (const auto& [hash, bytes] : game.objects())
        EXPECT_EQ(read_file(data / "assets/objects" / hash.substr(0, 2) / hash), bytes);
    // Two names for one object fetch it once; the malformed hash is passed over.
    EXPECT_EQ(resource_requests(), object_count);
    EXPECT_EQ(net.count(vendor::resources, FakeGame::object_path(game.objects().begin()->first)), 1u);

    EXPECT_EQ(run.messages("game"),
              (std::vector<std::string>{"Перевірка Minecraft 1.21.1", "Файли Minecraft і бібліотеки", "Ресурси гри"}));
    const auto reports = run.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().message, "Ресурси гри");
    // Both numbers count distinct objects, so the duplicate name and the malformed hash appear in
    // neither.
    EXPECT_EQ(reports.back().done, object_count);
    EXPECT_EQ(reports.back().total, object_count);

    const size_t requests = net.requests().size();
    InstallRun second;
    // The second run must come to the same result from disk alone. A single request, even for the
    // description, would raise the count checked below.
    auto again = install::ensure_vanilla(second.ctx, manifest);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->libraries, vanilla->libraries);
    EXPECT_EQ(net.requests().size(), requests);
}

TEST_F(EnsureVanilla, FetchesDamagedFilesAgain) {
    const json manifest = game.manifest();
    {
        InstallRun run;
        ASSERT_TRUE(install::ensure_vanilla(run.ctx, manifest));
    }
    const Library& library = game.libraries()[1];
    const auto& [hash, bytes] = *game.objects().begin();
    const fs::path description = data / "versions/1.21.1/1.21.1.json";
    overwrite(data / "libraries" / library.path, "damaged");
    overwrite(data / "assets/objects" / hash.substr(0, 2) / hash, "damaged");
    // This and the next replacement are valid JSON, so parsing alone would accept them. Only a
    // comparison with the expected digest or size shows that they are damaged.
    overwrite(data / "assets/indexes/17.json", "{}");
    overwrite(description, R"({"id": "something else"})");
    const size_t requests = net.requests().size();

    InstallRun run;
    auto vanilla = install::ensure_vanilla(run.ctx, manifest);

    ASSERT_TRUE(vanilla) << vanilla.error();
    EXPECT_EQ(vanilla->id, "1.21.1");
    EXPECT_EQ(read_file(description), game.description().dump(2));
    EXPECT_EQ(read_file(data / "libraries" / library.path), FakeGame::bytes_of(library));
    EXPECT_EQ(read_file(data / "assets/objects" / hash.substr(0, 2) / hash), bytes);
    EXPECT_EQ(read_file(data / "assets/indexes/17.json"), game.index());
    // Four files were damaged and each costs one request. A higher count would mean that intact
    // files were fetched again too.
    EXPECT_EQ(net.requests().size(), requests + 4);
}

TEST_F(EnsureVanilla, CopiesObjectsThePlayersOwnGameAlreadyHas) {
    const fs::path own = home / ".minecraft/assets/objects";
    size_t placed = 0;
    for (const auto& [hash, bytes] : game.objects()) {
        // The counter is compared before it is raised, so the body runs 200 times and sees placed
        // go from 1 to 200. The first file gets wrong bytes, which leaves 199 usable copies and
        // 300 - 199 = 101 requests.
        if (placed++ == 200) break;
        fs::create_directories(own / hash.substr(0, 2));
        overwrite(own / hash.substr(0, 2) / hash, placed == 1 ? "not what the index says" : bytes);
    }

    InstallRun run;
    auto vanilla = install::ensure_vanilla(run.ctx, game.manifest());

    ASSERT_TRUE(vanilla) << vanilla.error();
    for (const auto& [hash, bytes] : game.objects())
        EXPECT_EQ(read_file(data / "assets/objects" / hash.substr(0, 2) / hash), bytes);
    // The copies that match are used; the one that does not is fetched.
    EXPECT_EQ(resource_requests(), object_count - 199);
    EXPECT_EQ(net.count(vendor::resources, FakeGame::object_path(game.objects().begin()->first)), 1u);
}

TEST_F(EnsureVanilla, RefusesGameFilesFromTheWrongHost) {
    // Each change works on a fresh copy of the description. Entry 0 of its libraries has no
    // artifact, so the changes use entry 1, the vendor's library, and entry 2, the first one from
    // the CDN.
    struct Case {
        std::string what;
        std::function<void(json&)> change;
        std::string error;
    } cases[] = {
        {"a vendor library on the network's host",
         [](json& d) { d["libraries"][1]["downloads"]["artifact"]["url"] = FakeNetwork::url(cdn, "/brigadier.jar");
                       d["libraries"][1]["name"] = "com.mojang:brigadier:1.3.10"; },
         "Бібліотека Mojang com.mojang:brigadier:1.3.10 має бути з офіційного сервера Mojang"},
        {"a vendor library from a foreign host",
         [](json& d) { d["libraries"][1]["downloads"]["artifact"]["url"] = "https://foreign.example/b.jar";
                       d["libraries"][1]["name"] = "com.mojang:brigadier:1.3.10"; },
         "Відхилено адресу з невідомого джерела: foreign.example"},
        {"the client on the network's host",
         [](json& d) { d["downloads"]["client"]["url"] = FakeNetwork::url(cdn, "/client.jar"); },
         "client.jar дозволено брати лише з Mojang"},
        {"the client over plain HTTP",
         [](json& d) { d["downloads"]["client"]["url"] = "http://piston-data.mojang.com/client.jar"; },
         "Відхилено адресу з невідомого джерела: piston-data.mojang.com"},
        {"no client", [](json& d) { d["downloads"].erase("client"); }, "version JSON без client.jar"},
        {"a client without digest", [](json& d) { d["downloads"]["client"].erase("sha1"); }, "client.jar без хешу"},
        {"a client without address", [](json& d) { d["downloads"]["client"]["url"] = ""; },
         "Порожня адреса файлу в маніфесті"},
        {"a library path that leaves the folder",
         [](json& d) { d["libraries"][2]["downloads"]["artifact"]["path"] = "../../evil.jar"; },
         "Небезпечний шлях у маніфесті: ../../evil.jar"},
        {"an id that leaves the folder", [](json& d) { d["id"] = "../../evil"; },
         "Небезпечний шлях у маніфесті: ../../evil.jar"},
        {"the asset index on the network's host",
         [](json& d) { d["assetIndex"]["url"] = FakeNetwork::url(cdn, "/17.json"); },
         "Ресурси гри дозволено брати лише з Mojang"},
        {"no asset index", [](json& d) { d.erase("assetIndex"); }, "version JSON без assetIndex"},
        {"an asset index without id", [](json& d) { d["assetIndex"]["id"] = ""; }, "assetIndex без id"},
        {"an asset index without digest", [](json& d) { d["assetIndex"].erase("sha1"); }, "assetIndex без хешу"},
        {"an asset index id that leaves the folder", [](json& d) { d["assetIndex"]["id"] = "../../../evil"; },
         "Небезпечний шлях у маніфесті: ../../../evil.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        json description = game.description();
        c.change(description);
        InstallRun run;
        // The exact text is compared, so a case cannot pass by failing for some other reason. The
        // data folder is shared by all the cases, and files from an earlier one may already be in
        // place.
        EXPECT_EQ(error_of(install::ensure_vanilla(run.ctx, game.manifest(description))), c.error);
    }
    for (const auto& request : net.requests()) EXPECT_NE(request.host, "foreign.example");
    EXPECT_EQ(net.count(cdn, "/brigadier.jar"), 0u);
    EXPECT_EQ(net.count(cdn, "/client.jar"), 0u);
    EXPECT_EQ(net.count(cdn, "/17.json"), 0u);
    EXPECT_FALSE(fs::exists(data / "evil.jar"));
    // From the libraries folder, "../../evil.jar" climbs two levels and would land beside the data
    // folder, so its parent is checked as well.
    EXPECT_FALSE(fs::exists(data.path().parent_path() / "evil.jar"));

    // A vendor file that the vendor's host redirects to the network is refused by the download.
    net.redirect(vendor::libraries, "/" + game.libraries()[0].path, FakeNetwork::url(cdn, "/brigadier.jar"));
    // The redirect leads to the right bytes, so neither digest nor size can be what fails the run;
    // only the host is wrong.
    net.file(cdn, "/brigadier.jar", FakeGame::bytes_of(game.libraries()[0]));
    // With the file gone the library has to be fetched again, which is what makes the run meet the
    // redirect.
    fs::remove(data / "libraries" / game.libraries()[0].path);
    InstallRun run;
    EXPECT_FALSE(install::ensure_vanilla(run.ctx, game.manifest()));
    EXPECT_FALSE(fs::exists(data / "libraries" / game.libraries()[0].path));
}

TEST_F(EnsureVanilla, TakesTheVersionAndItsPinFromTheManifest) {
    const json pinned = game.manifest();
    const std::string pinned_url = pinned["minecraft"]["versionJsonUrl"];
    const std::string pinned_sha1 = pinned["minecraft"]["versionJsonSha1"];
    struct Case {
        std::string what;
        json manifest;
        std::string error;
    } cases[] = {
        {"no version", json{{"files", json::array()}}, "У маніфесті немає версії Minecraft"},
        {"pins but no version",
         json{{"minecraft", {{"versionJsonUrl", pinned_url}, {"versionJsonSha1", pinned_sha1}}}},
         "У маніфесті немає версії Minecraft"},
        {"an empty version", json{{"minecraftVersion", ""}, {"minecraft", ""}}, "У маніфесті немає версії Minecraft"},
        {"a version without built-in pin", json{{"minecraft", "1.20.6"}},
         "Маніфест не закріплює файли Minecraft 1.20.6 (немає хешу version JSON)"},
        {"only one of the two pins",
         json{{"minecraftVersion", "1.20.6"}, {"minecraft", {{"versionJsonUrl", pinned_url}}}},
         "Маніфест не закріплює файли Minecraft 1.20.6 (немає хешу version JSON)"},
        {"a pin on the network's host",
         json{{"minecraftVersion", "1.21.1"},
              {"minecraft", {{"versionJsonUrl", FakeNetwork::url(cdn, "/1.21.1.json")}, {"versionJsonSha1", pinned_sha1}}}},
         "Файли гри Mojang дозволено брати лише з офіційних серверів Mojang"},
        {"a version that leaves the folder",
         json{{"minecraftVersion", "../1.21.1"},
              {"minecraft", {{"versionJsonUrl", pinned_url}, {"versionJsonSha1", pinned_sha1}}}},
         "Небезпечний шлях у маніфесті: ../1.21.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallRun run;
        EXPECT_EQ(error_of(install::ensure_vanilla(run.ctx, c.manifest)), c.error);
    }
    // manifest() only registers files and asks for nothing, so an empty log proves that each case
    // was refused before the first request.
    EXPECT_TRUE(net.requests().empty());

    // The built-in pin serves a known version whose manifest pins only half.
    InstallRun run;
    // With the digest missing, the given address is ignored as well, and the request goes to the
    // built-in one. Nothing is registered at that path here, so the run fails; the count below
    // shows where it asked.
    EXPECT_FALSE(install::ensure_vanilla(run.ctx, {{"minecraftVersion", "1.21.1"}, {"minecraft", {{"versionJsonUrl", pinned_url}}}}));
    EXPECT_EQ(net.count(vendor::meta, "/v1/packages/c3450e3aea95635510c29b470bb2b720023876e5/1.21.1.json"), 1u);

    // A description that does not match its pin is not written.
    json wrong = pinned;
    // The address still leads to the served description and the digest is well formed, so the
    // mismatch can only be noticed after the download.
    wrong["minecraft"]["versionJsonSha1"] = std::string(40, 'f');
    EXPECT_FALSE(install::ensure_vanilla(run.ctx, wrong));
    EXPECT_FALSE(fs::exists(data / "versions/1.21.1/1.21.1.json"));
}

TEST_F(EnsureVanilla, StopsWhenCancelled) {
    struct Case {
        std::string what;
        // Called for each progress report. The first case also asks for a total above zero,
        // because a report of 0 out of 0 would otherwise count as finished and cancel too early.
        std::function<bool(const testing_support::ProgressReport&)> cancel_when;
        bool objects_asked;
    } cases[] = {
        {"after the client and libraries",
         [](const auto& r) { return r.message == "Файли Minecraft і бібліотеки" && r.total > 0 && r.done == r.total; },
         false},
        {"during the assets", [](const auto& r) { return r.message == "Ресурси гри" && r.done >= 10; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, objects left by an earlier case would not need fetching. The client and
        // libraries stay, so the second case finds them in place and goes on to the assets.
        fs::remove_all(data / "assets");
        const size_t before = resource_requests();
        InstallRun run;
        run.on_report([&](const auto& report) {
            // The flag is set from inside the progress callback, so the install is still running
            // and has to notice it by itself.
            if (c.cancel_when(report)) run.cancel = true;
        });

        EXPECT_EQ(error_of(install::ensure_vanilla(run.ctx, game.manifest())), "Скасовано");

        // Files that were complete before the cancel are kept, so the next run need not fetch them
        // again.
        EXPECT_EQ(read_file(data / "versions/1.21.1/1.21.1.jar"), client_jar());
        for (const Library& library : game.libraries())
            if (!library.host.empty()) {
                EXPECT_TRUE(fs::exists(data / "libraries" / library.path)) << library.name;
            }
        EXPECT_EQ(resource_requests() > before, c.objects_asked);
        // In the second case the cancel comes at ten finished objects. Downloads already under way
        // may add some requests, so the test asks only for fewer than the full 300 and not for an
        // exact number.
        EXPECT_LT(resource_requests() - before, object_count);
    }
}
