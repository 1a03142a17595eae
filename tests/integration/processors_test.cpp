#include "install/processors.h"

#include <gtest/gtest.h>

#include <functional>

#include "install/archive.h"
#include "install_run.h"
#include "neoforge_fixture.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeInstaller;
using testing_support::processor_jars;
using testing_support::read_file;
using testing_support::standard_installer;

const std::string digest = "68eeab77059ba53df1812f1afa5bf530ab2566a3cdcd5f924aa6e71be42e410c";
const std::string start_message = "Встановлення NeoForge (одноразово, 1–3 хв)";

const std::string& client_jar_bytes() {
    static const std::string bytes = testing_support::fake_client_jar();
    return bytes;
}

// A data folder with the vanilla client and the processor jars in place, as the loader step
// leaves it just before the processors run.
struct Processors : ::testing::Test {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    fs::path data = dir / "data";
    fs::path libraries = data / "libraries";
    fs::path installer = libraries / "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-installer.jar";
    fs::path version_dir = data / "versions/neoforge-21.1.248";
    fs::path marker = version_dir / ".installed";
    fs::path work = data / "cache/neoforge-install";
    fs::path log = data / "logs/neoforge-install.log";
    fs::path patched = libraries / "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-client.jar";
    fs::path srg = libraries / "net/minecraft/client/1.21.1-20240808/client-1.21.1-20240808-srg.jar";
    fs::path java = testing_support::java_program();
    install::Vanilla vanilla;

    testing_support::InstallRun launch;
    size_t reports_before = 0;

    Processors() {
        env.set("DUSKMERE_HOME", data.string());
        vanilla.id = "1.21.1";
        vanilla.client_jar = data / "versions/1.21.1/1.21.1.jar";
        put(vanilla.client_jar, client_jar_bytes());
        const auto& jars = processor_jars();
        for (const auto* jar : {&jars.tool, &jars.helper, &jars.patcher}) put(libraries / jar->path, jar->bytes);
        fs::create_directories(version_dir);
    }

    void put(const fs::path& path, std::string_view bytes) const {
        dir.write(fs::relative(path, dir.path()).string(), bytes);
    }

    Result<void> run(const FakeInstaller& fake, const std::string& pin = digest) {
        put(installer, fake.jar());
        return run_again(fake.profile, pin);
    }

    Result<void> run_again(const json& profile, const std::string& pin = digest) {
        reports_before = launch.reports().size();
        return install::run_processors(launch.ctx, {.installer = installer,
                                             .installer_sha256 = pin,
                                             .profile = profile,
                                             .vanilla = vanilla,
                                             .java = java,
                                             .version_dir = version_dir});
    }

    // What the last run reported, in order; the step reports no counters.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        auto reports = launch.reports();
        for (size_t i = reports_before; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].stage, "loader");
            EXPECT_EQ(reports[i].done + reports[i].total + reports[i].bytes + reports[i].bytes_total, 0u);
            out.push_back(reports[i].message);
        }
        return out;
    }

    // The arguments the echoing tool printed, in order.
    std::vector<std::string> echoed() const {
        std::vector<std::string> args;
        std::string text = read_file(log);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string_view line = std::string_view(text).substr(at, end - at);
            if (line.starts_with("arg: ")) args.emplace_back(line.substr(5));
            at = end + 1;
        }
        return args;
    }
};

json processor(const testing_support::ProcessorJar& jar, json args) {
    return {{"jar", jar.coordinate}, {"classpath", {processor_jars().helper.coordinate}}, {"args", std::move(args)}};
}

TEST_F(Processors, RunTheClientRecipeAndLeaveItsOutputs) {
    auto fake = standard_installer();
    auto done = run(fake);
    ASSERT_TRUE(done) << done.error() << "\n" << read_file(log);

    EXPECT_EQ(messages(), (std::vector<std::string>{start_message, "NeoForge: WRITE_SRG", "NeoForge: PATCH"}));
    EXPECT_EQ(read_file(srg), "srg");
    // The patched client is the vanilla jar with the patch added.
    EXPECT_TRUE(install::read_zip_entry(patched, "net/minecraft/client/main/Main.class"));
    EXPECT_EQ(install::read_zip_entry(patched, "neoforge/patch.bin").value_or(""), "binary patch");
    EXPECT_EQ(read_file(marker), digest);
    EXPECT_FALSE(fs::exists(work));

    const std::string text = read_file(log);
    const auto wrote = text.find("wrote " + srg.string());
    const auto patched_line = text.find("patched " + patched.string());
    EXPECT_NE(wrote, std::string::npos) << text;
    EXPECT_NE(patched_line, std::string::npos) << text;
    EXPECT_LT(wrote, patched_line);
}

TEST_F(Processors, RunOnceWhileTheMarkerMatchesAndTheOutputsExist) {
    auto fake = standard_installer();
    ASSERT_TRUE(run(fake));
    const std::string first_log = read_file(log);

    ASSERT_TRUE(run_again(fake.profile));
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(read_file(log), first_log);

    // A deleted output brings the whole recipe back; the log keeps what came before.
    fs::remove(patched);
    ASSERT_TRUE(run_again(fake.profile));
    EXPECT_EQ(messages().front(), start_message);
    EXPECT_TRUE(fs::is_regular_file(patched));
    const std::string second_log = read_file(log);
    EXPECT_TRUE(second_log.starts_with(first_log));
    EXPECT_GT(second_log.size(), first_log.size());

    // Another installer pinned for the same version folder.
    const std::string other = "D88B448EAB73CD65BDF1720844A4828262DE30A15FC71BD04DD81ACC61C5399A ";
    ASSERT_TRUE(run_again(fake.profile, other));
    EXPECT_EQ(messages().size(), 3u);
    EXPECT_EQ(read_file(marker), other);
    ASSERT_TRUE(run_again(fake.profile, other));
    EXPECT_TRUE(messages().empty());
}

TEST_F(Processors, ResolveDataValuesAndArgumentsDifferently) {
    const auto& jars = processor_jars();
    FakeInstaller fake = standard_installer();
    fake.profile["data"] = {
        {"QUOTED", {{"client", "'hello'"}}},
        {"LONE", {{"client", "'"}}},
        {"EMPTY", {{"client", ""}}},
        {"BRACKET", {{"client", "["}}},
        {"LIB", {{"client", "[g.x:a:1@zip]"}}},
        {"MAPPINGS", {{"client", "/data/client_mappings.txt"}}},
        {"PATCH", {{"client", "//data/client.lzma"}}},
        // The profile's data overrides the built-in names.
        {"MINECRAFT_VERSION", {{"client", "'9.9'"}}},
        {"NUMBER", {{"client", 5}}},
    };
    fake.profile["processors"] = {processor(jars.tool, {
        "{MINECRAFT_JAR}", "{MINECRAFT_VERSION}", "{SIDE}", "{ROOT}", "{INSTALLER}", "{LIBRARY_DIR}",
        "{QUOTED}", "'quoted'", "{LONE}", "{EMPTY}", "{BRACKET}", "{LIB}", "{MAPPINGS}", "{PATCH}",
        "{NOSUCH}", "{NUMBER}", "[a:b]", "[g.x:a:1]", "{}", "x{SIDE}", 5, "--task"})};
    auto done = run(fake);
    ASSERT_TRUE(done) << done.error() << "\n" << read_file(log);

    const std::vector<std::string> expected = {
        vanilla.client_jar.string(), "9.9", "client", data.string(), installer.string(), libraries.string(),
        "hello", "'quoted'", "'", "", "[", (libraries / "g/x/a/1/a-1.zip").string(),
        (work / "data/client_mappings.txt").string(), (work / "data/client.lzma").string(),
        "{NOSUCH}", "{NUMBER}", "[a:b]", (libraries / "g/x/a/1/a-1.jar").string(), "{}", "x{SIDE}", "--task"};
    EXPECT_EQ(echoed(), expected);
    // A last "--task" names no task: the main class labels the step.
    EXPECT_EQ(messages(), (std::vector<std::string>{start_message, "NeoForge: fixture.Tool"}));
    EXPECT_EQ(read_file(marker), digest);
}

TEST_F(Processors, AFailingProcessorStopsTheStepAndKeepsItsLog) {
    const auto& jars = processor_jars();
    FakeInstaller fake = standard_installer();
    const fs::path later = dir / "later.txt";
    fake.profile["processors"] = {
        processor(jars.tool, {"--task", "WRITE_SRG", "--output", "{MC_SRG}", "--text", "srg"}),
        processor(jars.tool, {"--task", "FAIL", "--code", "1"}),
        processor(jars.tool, {"--task", "WRITE_LATER", "--output", later.string()}),
    };
    put(marker, "an older installer");

    auto done = run(fake);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Встановлення NeoForge зупинилось на кроці FAIL. Журнал: " + log.string());
    const std::string text = read_file(log);
    const auto wrote = text.find("wrote " + srg.string());
    EXPECT_NE(wrote, std::string::npos) << text;
    EXPECT_LT(wrote, text.find("failing on purpose"));
    EXPECT_NE(text.find("boom"), std::string::npos);
    EXPECT_FALSE(fs::exists(later));
    EXPECT_EQ(read_file(marker), "an older installer");
    EXPECT_TRUE(fs::exists(work));
}

TEST_F(Processors, RefuseWhatTheyCannotRun) {
    const auto& jars = processor_jars();
    const fs::path absent_jar = libraries / "net/duskmere/test/absent/1.0/absent-1.0.jar";
    const fs::path installer_path = installer;
    struct Case {
        const char* what;
        std::function<void(json& profile)> change;
        std::function<std::string()> error;
        fs::path program = testing_support::java_program();
    } cases[] = {
        {"a data member that climbs out of the work folder",
         [](json& p) { p["data"]["EVIL"] = {{"client", "/../evil.txt"}}; },
         [] { return std::string("Небезпечний шлях у маніфесті: ../evil.txt"); }},
        {"a data member the installer lacks",
         [](json& p) { p["data"]["GONE"] = {{"client", "/data/absent.txt"}}; },
         [&] { return install::read_zip_entry(installer_path, "/data/absent.txt").error(); }},
        {"a data coordinate without a Maven path",
         [](json& p) { p["data"]["BAD"] = {{"client", "[a:b]"}}; },
         [] { return std::string("Некоректна координата a:b"); }},
        {"a processor without a jar",
         [](json& p) { p["processors"] = {{{"args", {"x"}}}}; },
         [] { return std::string("Процесор без jar"); }},
        {"a processor that is not an object",
         [&](json& p) { p["processors"] = json::array({jars.tool.coordinate}); },
         [] { return std::string("Процесор без jar"); }},
        {"a processor jar missing from the library folder",
         [](json& p) { p["processors"] = {{{"jar", "net.duskmere.test:absent:1.0"}}}; },
         [&] { return install::read_zip_entry(absent_jar, "META-INF/MANIFEST.MF").error(); }},
        {"a processor jar without a main class",
         [&](json& p) { p["processors"] = {{{"jar", jars.helper.coordinate}}}; },
         [&] { return (libraries / jars.helper.path).string() + " не має Main-Class"; }},
        {"a Java that cannot be started",
         [](json&) {},
         [] { return std::string("Не вдалося запустити Java для NeoForge: No such file or directory"); },
         "/nonexistent/bin/java"},
        {"outputs the processors never made",
         [](json& p) { p["processors"] = json::array(); },
         [&] { return "NeoForge встановлено не повністю: немає " + patched.string(); }},
    };
    for (const auto& c : cases) {
        FakeInstaller fake = standard_installer();
        c.change(fake.profile);
        java = c.program;
        auto done = run(fake);
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error(), c.error()) << c.what;
        EXPECT_FALSE(fs::exists(marker)) << c.what;
    }
    EXPECT_FALSE(fs::exists(data / "cache/evil.txt"));
}

TEST_F(Processors, AProfileWithoutProcessorsSucceedsOnceItsOutputsExist) {
    FakeInstaller fake = standard_installer();
    fake.profile.erase("processors");
    put(patched, "patched");
    put(srg, "srg");
    auto done = run(fake);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(messages(), std::vector<std::string>{start_message});
    EXPECT_EQ(read_file(marker), digest);
}

TEST_F(Processors, CancellationLetsTheRunningProcessorFinishAndStopsBeforeTheNext) {
    launch.on_report([this](const testing_support::ProgressReport& report) {
        if (report.message == "NeoForge: WRITE_SRG") launch.cancel = true;
    });
    auto done = run(standard_installer());
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "Скасовано");
    EXPECT_EQ(read_file(srg), "srg");
    EXPECT_FALSE(fs::exists(patched));
    EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
