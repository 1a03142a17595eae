#include "install/neoforge.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "bytes.h"
#include "fake_network.h"
#include "install_run.h"
#include "neoforge_fixture.h"
#include "scoped_env.h"
#include "temp_dir.h"
#include "util/hosts.h"
#include "util/paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeInstaller;
using testing_support::FakeNetwork;
using testing_support::processor_jars;
using testing_support::read_file;
using testing_support::standard_installer;

const std::string cdn = "cdn.duskmere.net";
const std::string installer_rel = "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-installer.jar";

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(g_ascii_toupper(c));
    return text;
}

// The network's CDN serving a NeoForge installer and every library it names, over a data folder
// that already holds the vanilla client.
struct NeoForge : ::testing::Test {
    FakeNetwork net;
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    fs::path data = dir / "data";
    fs::path libraries = data / "libraries";
    fs::path version_dir = data / "versions/neoforge-21.1.248";
    fs::path log = data / "logs/neoforge-install.log";
    install::Vanilla vanilla;

    testing_support::InstallRun launch;
    size_t reports_before = 0;

    NeoForge() {
        env.set("DUSKMERE_HOME", data.string());
        vanilla.id = "1.21.1";
        vanilla.client_jar = dir.write("data/versions/1.21.1/1.21.1.jar", testing_support::fake_client_jar());
        const auto& jars = processor_jars();
        for (const auto* jar : {&jars.tool, &jars.helper, &jars.patcher})
            net.file(cdn, "/launcher/libraries/" + jar->path, jar->bytes);
        net.file(cdn, "/launcher/libraries/net/neoforged/neoforge/21.1.248/neoforge-21.1.248-universal.jar",
                 "universal jar bytes");
    }

    // Serves the installer on the CDN's library path and returns its SHA-256.
    std::string publish(const FakeInstaller& fake, const std::string& path = "/launcher/libraries/" + installer_rel) {
        std::string bytes = fake.jar();
        net.file(cdn, path, bytes);
        return testing_support::sha256_hex(bytes);
    }

    static json pinned(const std::string& sha256) { return {{"loaderInstaller", {{"sha256", sha256}}}}; }

    Result<install::Loader> ensure(const json& manifest, std::string_view version = "21.1.248") {
        reports_before = launch.reports().size();
        return install::ensure_neoforge(launch.ctx, manifest, version, vanilla, testing_support::java_program());
    }

    // The messages of the last call, each once; every one under the loader's stage.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        auto reports = launch.reports();
        for (size_t i = reports_before; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].stage, "loader");
            if (std::find(out.begin(), out.end(), reports[i].message) == out.end()) out.push_back(reports[i].message);
        }
        return out;
    }
};

TEST_F(NeoForge, InstallsTheLoaderAndItsVersionFolder) {
    const FakeInstaller fake = standard_installer();
    // The pin is trimmed and case-folded for the download, and kept as written for the marker.
    const std::string sha = publish(fake);
    const std::string pin = " " + upper(sha) + "\t";
    auto loader = ensure(pinned(pin));
    ASSERT_TRUE(loader) << loader.error() << "\n" << read_file(log);

    EXPECT_EQ(loader->json, fake.version);
    const auto& jars = processor_jars();
    // Every class-path library of the version, downloaded or not; the profile's are not listed and
    // the one for another system is left out.
    EXPECT_EQ(loader->libraries, (std::vector<fs::path>{
                                     libraries / "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-universal.jar",
                                     libraries / "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-client.jar",
                                     libraries / jars.helper.path,
                                 }));
    EXPECT_EQ(loader->game_jar, version_dir / "neoforge-21.1.248.jar");
    EXPECT_EQ(read_file(loader->game_jar), read_file(vanilla.client_jar));

    const std::string written = read_file(version_dir / "neoforge-21.1.248.json");
    EXPECT_EQ(written, fake.version.dump(2));
    EXPECT_TRUE(written.starts_with("{\n  \"arguments\": {\n")) << written;

    EXPECT_EQ(testing_support::sha256_hex(read_file(libraries / installer_rel)), sha);
    for (const auto* jar : {&jars.tool, &jars.helper, &jars.patcher})
        EXPECT_EQ(read_file(libraries / jar->path), jar->bytes) << jar->path;
    // The patched client is made by the processors, never downloaded.
    EXPECT_TRUE(fs::is_regular_file(libraries / "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-client.jar"));
    EXPECT_EQ(read_file(version_dir / ".installed"), pin);

    EXPECT_EQ(net.count(cdn, "/launcher/libraries/" + installer_rel), 1u);
    EXPECT_EQ(net.count(cdn, "/launcher/libraries/" + jars.helper.path), 1u);
    for (const auto& r : net.requests()) {
        EXPECT_EQ(r.host, cdn) << r.path;
        EXPECT_EQ(r.path.find("-client.jar"), std::string::npos) << r.path;
        EXPECT_EQ(r.path.find("macos"), std::string::npos) << r.path;
    }
    const auto reported = messages();
    EXPECT_EQ(reported.front(), "Перевірка NeoForge 21.1.248");
    EXPECT_NE(std::find(reported.begin(), reported.end(), "NeoForge: PATCH"), reported.end());
}

TEST_F(NeoForge, ASecondLaunchReusesEverythingUntilTheInstallerChanges) {
    FakeInstaller fake = standard_installer();
    const json manifest = pinned(publish(fake));
    ASSERT_TRUE(ensure(manifest));
    const auto requests = net.requests().size();
    const std::string first_log = read_file(log);
    const fs::path game_jar = version_dir / "neoforge-21.1.248.jar";
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
    fs::last_write_time(game_jar, old_time);

    auto again = ensure(manifest);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(net.requests().size(), requests);
    EXPECT_EQ(fs::last_write_time(game_jar), old_time);
    EXPECT_EQ(read_file(log), first_log);
    EXPECT_EQ(messages(), (std::vector<std::string>{"Перевірка NeoForge 21.1.248", "Інсталятор NeoForge",
                                                   "Бібліотеки NeoForge"}));

    // The manifest pins another installer for the same version: the processors run again.
    fake.members["data/client.lzma"] = "a newer patch";
    const std::string newer = publish(fake, "/files/neoforge-installer.jar");
    json moved = {{"loaderInstaller", {{"sha256", newer}, {"url", "https://cdn.duskmere.net/files/neoforge-installer.jar"}}}};
    auto rerun = ensure(moved);
    ASSERT_TRUE(rerun) << rerun.error();
    EXPECT_EQ(net.count(cdn, "/files/neoforge-installer.jar"), 1u);
    EXPECT_GT(read_file(log).size(), first_log.size());
    EXPECT_EQ(read_file(version_dir / ".installed"), newer);

    // A changed client jar is copied over again.
    dir.write("data/versions/1.21.1/1.21.1.jar", "another client build");
    ASSERT_TRUE(ensure(moved));
    EXPECT_EQ(read_file(game_jar), "another client build");
}

TEST_F(NeoForge, AVersionWithoutIdGoesToTheNeoforgeFolder) {
    FakeInstaller fake = standard_installer();
    fake.version.erase("id");
    fake.profile.erase("processors");
    fake.profile.erase("data");
    auto loader = ensure(pinned(publish(fake)));
    ASSERT_TRUE(loader) << loader.error();
    EXPECT_EQ(loader->game_jar, data / "versions/neoforge/neoforge.jar");
    EXPECT_TRUE(fs::is_regular_file(data / "versions/neoforge/neoforge.json"));
    EXPECT_TRUE(fs::is_regular_file(data / "versions/neoforge/.installed"));
}

TEST_F(NeoForge, RefusesInstallersItCannotTrust) {
    const std::string sha = publish(standard_installer());
    struct Case {
        const char* what;
        json manifest;
        std::string version;
        std::string error;
    } cases[] = {
        {"a version without a pin", json::object(), "21.1.250",
         "Маніфест не закріплює інсталятор NeoForge 21.1.250 (SHA-256)"},
        {"an installer on the vendor's hosts",
         {{"loaderInstaller", {{"sha256", sha}, {"url", "https://libraries.minecraft.net/" + installer_rel}}}},
         "21.1.248", "NeoForge дозволено брати лише з нашого API"},
        {"an installer on a public mod site",
         {{"loaderInstaller", {{"sha256", sha}, {"url", "https://cdn.modrinth.com/neoforge.jar"}}}}, "21.1.248",
         util::resolve_url("https://cdn.modrinth.com/neoforge.jar", "https://duskmere.net").error()},
        {"a version that climbs out of the library folder", pinned(sha), "1/../../../../x",
         "Небезпечний шлях у маніфесті: net/neoforged/neoforge/1/../../../../x/neoforge-1/../../../../x-installer.jar"},
    };
    for (const auto& c : cases) {
        auto loader = ensure(c.manifest, c.version);
        ASSERT_FALSE(loader) << c.what;
        EXPECT_EQ(loader.error(), c.error) << c.what;
    }
    EXPECT_TRUE(net.requests().empty());
    EXPECT_FALSE(fs::exists(data / "versions/neoforge-21.1.248"));
}

TEST_F(NeoForge, AnInstallerThatDoesNotMatchItsPinIsNotUsed) {
    publish(standard_installer());
    const std::string wrong(64, 'a');
    // A manifest pin, and the built-in pin of 21.1.248, which this fake installer cannot match.
    for (const json& manifest : {pinned(wrong), json::object()}) {
        auto loader = ensure(manifest);
        ASSERT_FALSE(loader) << manifest.dump();
        EXPECT_FALSE(fs::exists(libraries / installer_rel));
        EXPECT_FALSE(fs::exists(version_dir));
    }
    EXPECT_GE(net.count(cdn, "/launcher/libraries/" + installer_rel), 2u);
}

std::string json_error(const char* text) {
    try {
        std::ignore = json::parse(text);
    } catch (const json::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(NeoForge, StopsOnAnInstallerItCannotRead) {
    using testing_support::make_jar;
    const std::string installer_path = (libraries / installer_rel).string();
    auto with_library = [](json FakeInstaller::*document, json library) {
        FakeInstaller fake = standard_installer();
        (fake.*document)["libraries"].push_back(std::move(library));
        return fake.jar();
    };
    struct Case {
        const char* what;
        std::string installer;
        std::string error;
    } cases[] = {
        {"no version.json", make_jar({{"install_profile.json", "{}"}}), "У " + installer_path + " немає version.json"},
        {"a version.json that is not JSON", make_jar({{"version.json", "{"}, {"install_profile.json", "{}"}}),
         json_error("{")},
        {"no install_profile.json", make_jar({{"version.json", "{}"}}),
         "У " + installer_path + " немає install_profile.json"},
        {"an install_profile.json nested a million levels deep",
         make_jar({{"version.json", "{}"}, {"install_profile.json", testing_support::nested_arrays(1'000'000)}}),
         "JSON nested deeper than 512 levels"},
        {"a class-path library path with a parent step",
         with_library(&FakeInstaller::version,
                      {{"name", "x:y:1"}, {"downloads", {{"artifact", {{"path", "../y-1.jar"}, {"url", ""}}}}}}),
         "Небезпечний шлях у маніфесті: ../y-1.jar"},
        {"a profile library without a digest",
         with_library(&FakeInstaller::profile,
                      {{"name", "x:y:1"}, {"downloads", {{"artifact", {{"path", "x/y/1/y-1.jar"}, {"url", "https://x"}}}}}}),
         "Немає хешу для x:y:1"},
    };
    for (const auto& c : cases) {
        net.file(cdn, "/launcher/libraries/" + installer_rel, c.installer);
        auto loader = ensure(pinned(testing_support::sha256_hex(c.installer)));
        ASSERT_FALSE(loader) << c.what;
        EXPECT_EQ(loader.error(), c.error) << c.what;
        EXPECT_FALSE(fs::exists(version_dir)) << c.what;
    }
}

TEST_F(NeoForge, ACancelledLaunchStopsBeforeTheLoader) {
    const json manifest = pinned(publish(standard_installer()));
    launch.cancel = true;
    auto loader = ensure(manifest);
    ASSERT_FALSE(loader);
    EXPECT_EQ(loader.error(), "Скасовано");
    EXPECT_FALSE(fs::exists(version_dir));
}

}  // namespace
