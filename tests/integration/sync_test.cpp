/*
 * Runs install::sync_build_files against a fake network and a temporary instance folder, then
 * checks the files, the report, the tracking file and the requests made. A test describes a build
 * as a JSON manifest, usually through cdn_file, which also serves the content, and passes it to
 * sync or sync_ok. Runs over the same instance depend on each other: the tracking that one leaves
 * tells the next whether a configuration file is still the build's or has been edited. Tests that
 * go through several cases point `instance` at a new folder for each, and the helpers follow it.
 */
#include "install/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_network.h"
#include "install/configs.h"
#include "temp_dir.h"
#include "util/digest.h"

namespace install {
// Failures show the report as the launch result carries it.
void PrintTo(const SyncReport& report, std::ostream* out) { *out << nlohmann::json(report).dump(); }
}  // namespace install

namespace fs = std::filesystem;
using nlohmann::json;
using testing::UnorderedElementsAre;
using testing_support::FakeNetwork;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

const std::string base = "https://api.duskmere.net";
const std::string cdn = "cdn.duskmere.net";

// The hasher's flag picks the algorithm: false gives SHA-256, true gives SHA-1 in the next
// function.
std::string sha256(std::string_view bytes) {
    util::Hasher hasher(false);
    hasher.update(bytes);
    return hasher.hex();
}

std::string sha1(std::string_view bytes) {
    util::Hasher hasher(true);
    hasher.update(bytes);
    return hasher.hex();
}

// What a first run adds to the end of options.txt. Its lang line takes the place of the build's:
// "fov:0.5\nlang:en_us\n" ends up as "version:3955\nfov:0.5\n" followed by these lines.
const std::string first_run_tail =
    "lang:uk_ua\nonboardAccessibility:false\nskipMultiplayerWarning:true\njoinedFirstServer:true\ntutorialStep:none\n";

struct Progress {
    std::string stage, message;
    std::uint64_t done, total;
};

class Sync : public ::testing::Test {
protected:
    FakeNetwork net;
    TempDir dir;
    // Only this default folder is created by SetUp. A test that assigns another path has to create
    // that folder itself.
    fs::path instance = dir / "instance";
    std::atomic<bool> cancel{false};
    std::mutex progress_lock;
    std::vector<Progress> progress_seen;
    ProgressFn progress = [this](std::string_view stage, std::string_view message, std::uint64_t done,
                                 std::uint64_t total, std::uint64_t, std::uint64_t) {
        // The lock lets the callback be called from several threads at once. The texts arrive as
        // views, so they are copied to outlast the call.
        std::lock_guard lock(progress_lock);
        progress_seen.push_back({std::string(stage), std::string(message), done, total});
    };
    util::HttpClient client = util::http_client(base, 900).value();
    // Members are initialised in the order they are declared, so client, cancel and progress must
    // stay above this one. A test that sets cancel later still reaches the run through it.
    install::Ctx ctx{base, client, cancel, progress};

    void SetUp() override { fs::create_directories(instance); }

    // Served on the CDN under /files/ and described by an entry that names that address.
    json cdn_file(const std::string& path, const std::string& content) {
        // Describing a file also serves it. A second call with the same path and new content plays
        // the part of a new build version.
        net.file(cdn, "/files/" + path, content);
        return {{"path", path},
                {"downloadUrl", FakeNetwork::url(cdn, "/files/" + path)},
                {"sha256", sha256(content)},
                {"fileSize", content.size()}};
    }

    Result<install::SyncReport> sync(const json& manifest, const std::vector<std::string>& selection = {}) {
        return install::sync_build_files(ctx, manifest, instance, selection);
    }

    install::SyncReport sync_ok(const json& manifest, const std::vector<std::string>& selection = {}) {
        auto report = sync(manifest, selection);
        // A non-fatal failure, because a fatal assertion cannot be used in a function that returns
        // a value. The caller goes on with an empty report instead of reading a missing one.
        if (!report) ADD_FAILURE() << report.error();
        return report.value_or(install::SyncReport{});
    }

    std::string read(std::string_view rel) const { return read_file(instance / rel); }
    void write(std::string_view rel, std::string_view content) const {
        fs::create_directories((instance / rel).parent_path());
        std::ofstream(instance / rel, std::ios::binary) << content;
    }
    bool exists(std::string_view rel) const { return fs::exists(instance / rel); }
};

TEST_F(Sync, FromScratchThenASecondRunFetchesNothing) {
    const std::string spaced = "mods/my mod é.jar";
    // The entry for this file names no address, so one is built from the slug, the build id and
    // the path. "My Server!" becomes "My_Server_", "b/1" becomes "b_1", the space becomes %20 and
    // the two UTF-8 bytes of é become %C3%A9.
    net.file(cdn, "/packs/My_Server_/b_1/client/mods/my%20mod%20%C3%A9.jar", "spaced jar");
    net.file("api.duskmere.net", "/api/launcher/files/cfg-7/download", "answer = 42\n");
    // The first address wins: "downloadUrl", then "url", then the API's file endpoint by "id".
    json core = cdn_file("mods/core.jar", "core jar");
    core["url"] = FakeNetwork::url(cdn, "/not-this");
    core["id"] = "not-this";
    json by_url = cdn_file("mods/by-url.jar", "by url");
    by_url["url"] = by_url["downloadUrl"];
    // An empty address counts as none, so the search moves on to "url" and stops there, before
    // "id".
    by_url["downloadUrl"] = "";
    by_url["id"] = "not-this";
    // A "fileSize" that is no size leaves the file without one; "size" is not consulted then.
    by_url["fileSize"] = "6";
    // The content is 6 bytes long, so this size would not fit it if it were used.
    by_url["size"] = 1;
    json manifest = {
        {"slug", "My Server!"},
        {"buildId", "b/1"},
        {"files",
         {core, by_url,
          {{"path", spaced}, {"sha1", sha1("spaced jar")}},
          {{"path", "config/x.toml"}, {"id", "cfg-7"}, {"sha256", sha256("answer = 42\n")}},
          cdn_file("options.txt", "fov:0.5\nlang:en_us\n"),
          // The vanilla step's library entries are neither checked nor fetched here.
          {{"path", "libraries/org/x.jar"}, {"downloadUrl", "https://modrinth.com/x.jar"}},
          {{"sha256", sha256("no path")}}}},
    };

    install::SyncReport first = sync_ok(manifest);
    // The manifest has seven entries. The library and the entry without a path are not counted,
    // which leaves 5.
    EXPECT_EQ(first, (install::SyncReport{.files = 5, .downloaded = 5, .verified = 0, .kept = 0}));
    EXPECT_EQ(read("mods/core.jar"), "core jar");
    EXPECT_EQ(read("mods/by-url.jar"), "by url");
    EXPECT_EQ(read(spaced), "spaced jar");
    EXPECT_EQ(read("config/x.toml"), "answer = 42\n");
    EXPECT_EQ(read("options.txt"), "version:3955\nfov:0.5\n" + first_run_tail);
    EXPECT_FALSE(exists("libraries"));
    // Only the configuration and the options are tracked, not the mods. The digest kept for
    // options.txt is that of the build's text, not of the text on disk with the first-run lines,
    // which is why the second run takes the file for an edited one.
    EXPECT_EQ(read(install::tracking_file_name),
              fmt::format(R"({{"config/x.toml":"{}","options.txt":"{}"}})", sha256("answer = 42\n"),
                          sha256("fov:0.5\nlang:en_us\n")));
    EXPECT_FALSE(exists(std::string(install::tracking_file_name) + ".tmp"));
    ASSERT_FALSE(progress_seen.empty());
    EXPECT_EQ(progress_seen.front().stage, "files");
    EXPECT_EQ(progress_seen.front().message, "Перевірка файлів збірки");
    EXPECT_EQ(progress_seen.front().total, 0u);
    EXPECT_EQ(progress_seen.back().message, "Файли збірки");

    // The options now carry the first-run lines, so the game's file is the player's from here on.
    const size_t requests = net.requests().size();
    install::SyncReport second = sync_ok(manifest);
    EXPECT_EQ(second, (install::SyncReport{.files = 5, .downloaded = 0, .verified = 4, .kept = 1}));
    // The four verified files were checked on disk alone: not even a request for their state went
    // out.
    EXPECT_EQ(net.requests().size(), requests);
    EXPECT_EQ(read("options.txt"), "version:3955\nfov:0.5\n" + first_run_tail);

    // nlohmann::json sorts the keys of an object, so the text is in alphabetical order whatever
    // the order of the fields.
    EXPECT_EQ(json(second).dump(),
              R"({"downloaded":0,"files":5,"kept":1,"quarantined":[],"rejected":[],"verified":4})");
}

TEST_F(Sync, ForeignJarsGoToQuarantineAndBuildJarsStay) {
    write("mods/Foo.JAR", "player's foo");      // the build's mods/foo.jar protects it: names compare in lower case
    write("mods/bar.jar", "bar");               // MODS/bar.jar below is no mod entry and protects nothing
    write("mods/extra.jar", "extra v2");
    write("mods/same.jar", "same");
    write("mods/notes.txt", "notes");
    fs::create_directories(instance / "mods" / "folder.jar");
    write("quarantine/extra.jar", "extra v1");  // an earlier jar of the player's under the same name
    // The same bytes already lie in quarantine under this name. The jar is then removed from mods
    // and reported, but no second copy is made.
    write("quarantine/same.jar", "same");
    json manifest = {{"files", {cdn_file("mods/foo.jar", "foo"), cdn_file("MODS/bar.jar", "bar")}}};

    install::SyncReport report = sync_ok(manifest);
    EXPECT_THAT(report.quarantined, UnorderedElementsAre("bar.jar", "extra.jar", "same.jar"));
    EXPECT_EQ(report.files, 2u);
    EXPECT_EQ(read("mods/Foo.JAR"), "player's foo");
    // Both spellings exist side by side, so the test needs a file system that tells upper case
    // from lower.
    EXPECT_EQ(read("mods/foo.jar"), "foo");
    EXPECT_TRUE(exists("mods/notes.txt"));
    EXPECT_TRUE(fs::is_directory(instance / "mods" / "folder.jar"));
    EXPECT_FALSE(exists("mods/extra.jar"));
    EXPECT_EQ(read("quarantine/bar.jar"), "bar");
    EXPECT_EQ(read("quarantine/extra.jar"), "extra v1");
    // The name is taken by different content, so the number goes in before the extension and the
    // earlier jar is not overwritten.
    EXPECT_EQ(read("quarantine/extra (2).jar"), "extra v2");
    EXPECT_EQ(read("quarantine/same.jar"), "same");
    EXPECT_FALSE(exists("quarantine/same (2).jar"));

    // Another different "extra.jar" takes the next free name.
    write("mods/extra.jar", "extra v3");
    // The other foreign jars left mods in the first run, so only the new one is reported.
    EXPECT_THAT(sync_ok(manifest).quarantined, UnorderedElementsAre("extra.jar"));
    EXPECT_EQ(read("quarantine/extra (3).jar"), "extra v3");
}

TEST_F(Sync, AManifestWithoutFilesQuarantinesEveryJar) {
    write("mods/a.jar", "a");
    write("mods/b.Jar", "b");
    install::SyncReport report = sync_ok(json::object());
    EXPECT_THAT(report.quarantined, UnorderedElementsAre("a.jar", "b.Jar"));
    // With the names checked, clearing them lets one comparison show that all the counts are zero.
    report.quarantined.clear();
    EXPECT_EQ(report, install::SyncReport{});
}

TEST_F(Sync, OptionalModsFollowTheSelection) {
    json sodium = cdn_file("mods/sodium.jar", "sodium");
    sodium["optional"] = true;
    sodium["id"] = "sod-id";
    json manifest = {
        {"files", {sodium}},
        {"optionalMods",
         {{{"id", "iris"}, {"fileName", "iris.jar"}, {"downloadUrl", FakeNetwork::url(cdn, "/files/iris")},
           {"sha256", sha256("iris")}},
          {{"id", "7"}, {"slug", "shaders"}, {"targetPath", "shaderpacks/pack.zip"},
           {"downloadUrl", FakeNetwork::url(cdn, "/files/pack")}, {"sha1", sha1("pack")}},
          {{"id", "ghost"}, {"downloadUrl", FakeNetwork::url(cdn, "/files/ghost")}, {"sha256", sha256("ghost")}}}},
    };
    net.file(cdn, "/files/iris", "iris");
    net.file(cdn, "/files/pack", "pack");

    // The forms in which a selection may name a mod: the file name without its extension, the file
    // name, the path and the id.
    const std::vector<std::string> names = {"sodium", "sodium.jar", "mods/sodium.jar", "sod-id"};
    for (const std::string& name : names) {
        // The reference points into the vector, so the difference is the index, giving "by-0" to
        // "by-3". A new folder for each form keeps an earlier download from hiding a form that
        // does not match.
        instance = dir / ("by-" + std::to_string(&name - names.data()));
        fs::create_directories(instance);
        EXPECT_EQ(sync_ok(manifest, {name}).files, 1u) << name;
        EXPECT_EQ(read("mods/sodium.jar"), "sodium") << name;
    }

    instance = dir / "instance";
    install::SyncReport on = sync_ok(manifest, {"iris", "shaders", "ghost", "sodium"});
    // "ghost" is selected but has neither "fileName" nor "targetPath", so it has no place to go
    // and is skipped without a request. The others count: sodium, iris, which lands in mods by its
    // file name, and the pack, selected by its slug.
    EXPECT_EQ(on.files, 3u);
    EXPECT_EQ(read("mods/iris.jar"), "iris");
    EXPECT_EQ(read("shaderpacks/pack.zip"), "pack");
    EXPECT_EQ(net.count(cdn, "/files/ghost"), 0u);

    install::SyncReport off = sync_ok(manifest);
    EXPECT_EQ(off.files, 0u);
    // A mod that is no longer selected is treated like a foreign jar: it is moved to quarantine,
    // not deleted.
    EXPECT_THAT(off.quarantined, UnorderedElementsAre("sodium.jar", "iris.jar"));
    EXPECT_TRUE(exists("shaderpacks/pack.zip"));  // only jars in "mods" are moved
}

TEST_F(Sync, UnsafePathsAreRefusedAndNothingIsWritten) {
    const std::string evil = "../x";
    // Paths that climb out directly, from inside a folder or with backslashes, and an absolute
    // one. The fifth entry has no digest either, and the error about the path must come first. The
    // last one is an optional mod.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"files", {cdn_file(evil, "x")}}}, "../x"},
        {{{"files", {cdn_file("/etc/passwd", "x")}}}, "/etc/passwd"},
        {{{"files", {cdn_file("mods\\..\\..\\x.jar", "x")}}}, "mods\\..\\..\\x.jar"},
        {{{"files", {cdn_file("config/../../x.toml", "x")}}}, "config/../../x.toml"},
        {{{"files", {{{"path", "../no-digest"}}}}}, "../no-digest"},
        {{{"optionalMods", {{{"id", "m"}, {"targetPath", "../m.jar"}, {"sha256", sha256("m")}}}}}, "../m.jar"},
    };
    for (const auto& [manifest, path] : cases) {
        // Only the last case needs "m" selected, so that its optional mod takes part.
        auto report = sync(manifest, {"m"});
        ASSERT_FALSE(report) << path;
        EXPECT_EQ(report.error(), "Небезпечний шлях у маніфесті: " + path);
        EXPECT_TRUE(fs::is_empty(instance)) << path;
    }
    // "../x" would land beside the instance folder, so that folder must still be the only thing
    // here.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    EXPECT_TRUE(net.requests().empty());
}

TEST_F(Sync, EntriesWithoutDigestOrFromOutsideStopTheLaunchBeforeAnythingMoves) {
    write("mods/foreign.jar", "foreign");
    // One good entry and four bad ones: "xyz" is no digest, b has no address and the manifest has
    // no slug or build id to build one from, c points at Mojang, and d at a foreign host.
    json manifest = {{"files",
                      {cdn_file("mods/fine.jar", "fine"),
                       {{"path", "mods/a.jar"}, {"downloadUrl", FakeNetwork::url(cdn, "/a")}, {"sha256", "xyz"}},
                       {{"path", "mods/b.jar"}, {"sha1", sha1("b")}},
                       {{"path", "mods/c.jar"}, {"url", "https://piston-data.mojang.com/c.jar"}, {"sha1", sha1("c")}},
                       {{"path", "mods/d.jar"}, {"url", "https://foreign.example/d.jar"}, {"sha1", sha1("d")}}}}};
    auto report = sync(manifest);
    ASSERT_FALSE(report);
    // All four are counted but only the first three are named, so mods/d.jar shows up in the
    // number alone.
    EXPECT_EQ(report.error(),
              "Маніфест містить 4 файл(и) зі стороннім джерелом або без хешу — запуск зупинено: "
              "mods/a.jar (немає хешу); mods/b.jar: Порожня адреса файлу в маніфесті; "
              "mods/c.jar (файли збірки не беруться з Mojang)");
    // The whole manifest is checked before the quarantine step, so a refused build does not touch
    // the player's jars.
    EXPECT_TRUE(exists("mods/foreign.jar"));
    EXPECT_FALSE(exists("quarantine"));
    EXPECT_TRUE(net.requests().empty());
}

TEST_F(Sync, CancellationAfterTheQuarantineFetchesNothing) {
    write("mods/foreign.jar", "foreign");
    // Set before the run starts. The quarantine still takes place and is not undone; the flag
    // stops the run before its first request.
    cancel = true;
    auto report = sync({{"files", {cdn_file("mods/a.jar", "a")}}});
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "Скасовано");
    EXPECT_TRUE(exists("quarantine/foreign.jar"));
    EXPECT_TRUE(net.requests().empty());
    EXPECT_FALSE(exists(install::tracking_file_name));
}

TEST_F(Sync, AFailedBatchLeavesTheTrackingAsItWas) {
    json manifest = {{"files", {cdn_file("config/a.toml", "a"), cdn_file("mods/bad.jar", "bad")}}};
    // The served body does not match the entry's digest, so this download fails.
    net.fault(cdn, "/files/mods/bad.jar", {.body = "wrong"});
    auto report = sync(manifest);
    ASSERT_FALSE(report);
    EXPECT_THAT(report.error(), testing::HasSubstr("bad.jar"));
    // config/a.toml may have arrived by then or not. The tracking is written only once the whole
    // batch has succeeded, so it says nothing of a half-installed build.
    EXPECT_FALSE(exists(install::tracking_file_name));
    EXPECT_FALSE(exists("mods/bad.jar"));
}

// An entry named like another entry's download in progress ("mods/x.jar" downloads into
// "mods/x.jar.part") stops the launch, on a first run and with that file already in place, rather
// than report a synchronisation with one of the two missing.
TEST_F(Sync, AnEntryNamedLikeAnotherEntrysPartialFileStopsTheLaunch) {
    const json manifest = {{"files", {cdn_file("mods/x.jar", "the mod"), cdn_file("mods/x.jar.part", "other file")}}};
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "mods/x.jar.part in place" : "first run");
        instance = dir / (in_place ? "in-place" : "first-run");
        fs::create_directories(instance);
        if (in_place) write("mods/x.jar.part", "other file");

        auto report = sync(manifest);
        // The message ends in two digits, one for each file: "01" means that only the .part file
        // exists.
        ASSERT_FALSE(report) << "files in place: " << exists("mods/x.jar") << exists("mods/x.jar.part");
        EXPECT_EQ(report.error(),
                  "Не вдалося завантажити файл x.jar.part: так само називається тимчасовий файл завантаження x.jar");
        EXPECT_FALSE(exists("mods/x.jar"));
        if (in_place) {
            EXPECT_EQ(read("mods/x.jar.part"), "other file");
        } else {
            EXPECT_FALSE(exists("mods/x.jar.part"));
        }
        EXPECT_FALSE(exists(install::tracking_file_name));
        // The clash is found from the names alone, before the first request, so neither file is
        // begun.
        EXPECT_TRUE(net.requests().empty());
    }
}

TEST_F(Sync, OptionsAreWrittenOnlyWhenTheFileWasAbsent) {
    const json manifest = {{"files", json::array()}};
    sync_ok(manifest);
    EXPECT_EQ(read("options.txt"), "version:3955\n" + first_run_tail);

    write("options.txt", "lang:en_us\n");
    sync_ok(manifest);
    EXPECT_EQ(read("options.txt"), "lang:en_us\n");

    fs::remove(instance / "options.txt");
    sync_ok(manifest);
    EXPECT_EQ(read("options.txt"), "version:3955\n" + first_run_tail);
    // The options written here come from no manifest entry, so they are not tracked.
    EXPECT_EQ(read(install::tracking_file_name), "{}");
}

// The player's configuration against the build's: each case installs the build's first version,
// lets the player act, then synchronises with the build's current version.
TEST_F(Sync, PlayersConfigurationIsKeptBackedUpOrReplaced) {
    // One row of the table. The `_after` fields describe the state after the second run, and
    // tracked_after is the content whose digest the tracking must then hold, not the digest
    // itself.
    struct Case {
        const char* name;
        bool player_edits;
        bool build_changes;
        bool backup_blocked;
        std::string file_after;
        std::optional<std::string> backup_after;
        std::uint64_t kept;
        std::string tracked_after;
    };
    // Three versions meet: the tracked one, the one on disk and the build's. In the third row
    // these are v1, "mine" and v2, so the edit is backed up and v2 installed. In the last row the
    // backup fails, so "mine" stays and so does the v1 in the tracking, which leaves the
    // replacement to a later run.
    const Case cases[] = {
        {"untouched, build changed", false, true, false, "v2", std::nullopt, 0, "v2"},
        {"edited, build unchanged", true, false, false, "mine", std::nullopt, 1, "v1"},
        {"edited, build changed", true, true, false, "v2", "mine", 0, "v2"},
        {"edited, build changed, no backup possible", true, true, true, "mine", std::nullopt, 1, "v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        instance = dir / c.name;
        fs::create_directories(instance);
        sync_ok({{"files", {cdn_file("config/x.toml", "v1")}}});
        if (c.player_edits) write("config/x.toml", "mine");
        // A plain file under this name keeps the backup folder from being created.
        if (c.backup_blocked) write("config-backup", "a file where the folder should be");

        const std::string now = c.build_changes ? "v2" : "v1";
        // The first run has already fetched this address, so only the difference belongs to the
        // second.
        const size_t fetched = net.count(cdn, "/files/config/x.toml");
        install::SyncReport report = sync_ok({{"files", {cdn_file("config/x.toml", now)}}});
        EXPECT_EQ(report.kept, c.kept);
        EXPECT_EQ(report.files, 1u);
        EXPECT_EQ(report.downloaded, 1u - c.kept);  // the one file is either kept or fetched
        EXPECT_EQ(net.count(cdn, "/files/config/x.toml") - fetched, report.downloaded);
        EXPECT_EQ(read("config/x.toml"), c.file_after);
        if (c.backup_after) {
            EXPECT_EQ(read("config-backup/config/x.toml"), *c.backup_after);
        } else if (!c.backup_blocked) {
            EXPECT_FALSE(exists("config-backup"));
        }
        EXPECT_EQ(install::read_tracking(instance), (install::TrackingMap{{"config/x.toml", sha256(c.tracked_after)}}));

        if (c.backup_blocked) {
            // Once the backup can be made, the next launch makes it and installs the build's version.
            fs::remove(instance / "config-backup");
            // This works because the tracking still says v1: "mine" is again seen as an edit and
            // saved before v2 takes its place.
            EXPECT_EQ(sync_ok({{"files", {cdn_file("config/x.toml", now)}}}).kept, 0u);
            EXPECT_EQ(read("config/x.toml"), "v2");
            EXPECT_EQ(read("config-backup/config/x.toml"), "mine");
        }
    }
}

TEST_F(Sync, WithoutTrackingADifferentConfigurationIsThePlayers) {
    write("config/x.toml", "mine");
    write("options.txt", "fov:1\n");
    // The address of a file left to the player is never looked at.
    json manifest = {{"files",
                      {{{"path", "config/x.toml"}, {"url", "https://foreign.example/x"}, {"sha256", sha256("v1")}},
                       cdn_file("options.txt", "o1")}}};
    EXPECT_EQ(sync_ok(manifest).kept, 2u);
    EXPECT_EQ(read("config/x.toml"), "mine");
    // Had the first run tracked the digest of "mine", this one would take the file for an
    // untouched older version of the build's and replace it.
    EXPECT_EQ(sync_ok(manifest).kept, 2u);
    EXPECT_EQ(read("config/x.toml"), "mine");

    // The game's options stay the player's even when the build ships a new version of them.
    manifest["files"][1] = cdn_file("options.txt", "o2");
    EXPECT_EQ(sync_ok(manifest).kept, 2u);
    EXPECT_EQ(read("options.txt"), "fov:1\n");
    EXPECT_TRUE(net.requests().empty());
}

}  // namespace
