/*
 * Checks how launch::build_command turns a version description, an optional loader and the
 * player's data into the argument list that starts the game. The CommandLine fixture holds inputs
 * that a test may change before it calls build(), and the results are compared as whole lists or
 * by position, so the order of arguments is part of what is checked. The last two tests call the
 * helpers collect_args and substitute directly with small tables of odd input. The expected values
 * assume a Linux run: ":" joins the class path and osx rules do not match.
 */
#include "launch/command.h"

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// The arguments and main class of the vendor's 1.21.1 description, in its own format.
constexpr const char* vanilla_description = R"({
  "id": "1.21.1",
  "type": "release",
  "mainClass": "net.minecraft.client.main.Main",
  "assetIndex": {"id": "17", "sha1": "0000000000000000000000000000000000000000", "url": "https://piston-meta.mojang.com/v1/packages/x/17.json"},
  "arguments": {
    "game": [
      "--username", "${auth_player_name}",
      "--version", "${version_name}",
      "--gameDir", "${game_directory}",
      "--assetsDir", "${assets_root}",
      "--assetIndex", "${assets_index_name}",
      "--uuid", "${auth_uuid}",
      "--accessToken", "${auth_access_token}",
      "--clientId", "${clientid}",
      "--xuid", "${auth_xuid}",
      "--userType", "${user_type}",
      "--versionType", "${version_type}",
      {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
      {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
       "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]},
      {"rules": [{"action": "allow", "features": {"has_quick_plays_support": true}}],
       "value": ["--quickPlayPath", "${quickPlayPath}"]},
      {"rules": [{"action": "allow", "features": {"is_quick_play_multiplayer": true}}],
       "value": ["--quickPlayMultiplayer", "${quickPlayMultiplayer}"]}
    ],
    "jvm": [
      {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
      {"rules": [{"action": "allow", "os": {"name": "windows"}}],
       "value": "-XX:HeapDumpPath=MojangTricksIntelDriversForPerformance_javaw.exe_minecraft.exe.heapdump"},
      {"rules": [{"action": "allow", "os": {"arch": "x86"}}], "value": "-Xss1M"},
      "-Djava.library.path=${natives_directory}",
      "-Djna.tmpdir=${natives_directory}",
      "-Dorg.lwjgl.system.SharedLibraryExtractPath=${natives_directory}",
      "-Dio.netty.native.workdir=${natives_directory}",
      "-Dminecraft.launcher.brand=${launcher_name}",
      "-Dminecraft.launcher.version=${launcher_version}",
      "-cp",
      "${classpath}"
    ]
  }
})";

// NeoForge's version.json for 21.1.77, shortened to a few of its module options.
constexpr const char* neoforge_description = R"({
  "id": "neoforge-21.1.77",
  "inheritsFrom": "1.21.1",
  "type": "release",
  "mainClass": "cpw.mods.bootstraplauncher.BootstrapLauncher",
  "arguments": {
    "game": ["--fml.neoForgeVersion", "21.1.77", "--fml.fmlVersion", "4.0.24", "--fml.mcVersion", "1.21.1",
             "--fml.neoFormVersion", "20240808.144430", "--launchTarget", "forgeclient"],
    "jvm": ["-Djava.net.preferIPv6Addresses=system",
            "-DignoreList=client-extra,${version_name}.jar",
            "-DlibraryDirectory=${library_directory}",
            "-p",
            "${library_directory}/cpw/mods/bootstraplauncher/2.0.2/bootstraplauncher-2.0.2.jar${classpath_separator}${library_directory}/net/neoforged/JarJarFileSystems/0.4.1/JarJarFileSystems-0.4.1.jar",
            "--add-modules", "ALL-MODULE-PATH",
            "--add-opens", "java.base/java.util.jar=cpw.mods.securejarhandler"]
  }
})";

// Shared inputs for the command tests: one vanilla version, one loader that builds on it, and a
// data folder in a temporary directory. GoogleTest makes a new fixture object for each test, so a
// test can edit vanilla or neoforge without touching the next one.
class CommandLine : public ::testing::Test {
protected:
    CommandLine() {
        // Has to be set before build() runs, because the expected library, asset and natives paths
        // all lie below this folder.
        env.set("DUSKMERE_HOME", data.string());
        vanilla.json = json::parse(vanilla_description);
        vanilla.id = "1.21.1";
        vanilla.client_jar = data / "versions/1.21.1/1.21.1.jar";
        vanilla.libraries = {lib("com/mojang/logging/1.2.7/logging-1.2.7.jar"),
                             lib("org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar")};
        vanilla.asset_index = "17";
        neoforge.json = json::parse(neoforge_description);
        // lwjgl is in both library lists on purpose: the loader test needs a duplicate to show
        // which place in the class path it keeps.
        neoforge.libraries = {lib("net/neoforged/fancymodloader/loader/4.0.24/loader-4.0.24.jar"),
                              lib("org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar")};
        neoforge.game_jar = data / "versions/neoforge-21.1.77/neoforge-21.1.77.jar";
    }

    // The path must match the spelling used in the expectations character by character, as
    // duplicates are found by comparing paths as written.
    fs::path lib(const char* rel) const { return data / "libraries" / rel; }
    std::string text(const char* rel) const { return (data / rel).string(); }

    // Reads vanilla at the time of the call, so changes made earlier in a test take effect. The
    // neoforge member plays no part unless it is passed as loader; the defaults give a vanilla
    // start with 6144 MB, a ticket and a host. The port is fixed at 25565.
    launch::Command build(std::optional<install::Loader> loader = std::nullopt, std::uint32_t memory_mb = 6144,
                          std::string_view ticket = "tkt-42", std::string_view host = "play.duskmere.net") const {
        return launch::build_command(vanilla, instance, "Ann", "01234567-89ab-cdef-0123-456789abcdef", ticket, host,
                                     "Duskmere Main", loader, memory_mb, 25565);
    }

    // Declaration order matters here: data is built from tmp and instance from data, and members
    // are initialised in the order they are declared.
    TempDir tmp;
    // A space in the data folder: the list carries paths as they are, quoting is the argument file's.
    fs::path data = tmp / "data folder";
    fs::path instance = data / "instances/main";
    ScopedEnv env;
    install::Vanilla vanilla;
    install::Loader neoforge;
};

}  // namespace

// The order is heap options, brevant properties, the description's jvm arguments, main class, game
// arguments, join. The entries ruled for osx, windows, x86 or a feature are all gone, including
// the description's own --quickPlayMultiplayer. The pair at the end is added by build_command
// itself, which is why it also turns up for descriptions that have no arguments. The client jar
// closes the class path, after the libraries.
TEST_F(CommandLine, VanillaBuildGivesTheDescriptionsArgumentsFilledIn) {
    auto command = build();
    std::vector<std::string> expected = {
        "-Xms512M",
        "-Xmx6144M",
        "-Dbrevant.user=Ann",
        "-Dbrevant.ticket=tkt-42",
        "-Dbrevant.address=play.duskmere.net:25565",
        "-Dbrevant.serverName=Duskmere Main",
        "-Djava.library.path=" + text("versions/1.21.1/natives"),
        "-Djna.tmpdir=" + text("versions/1.21.1/natives"),
        "-Dorg.lwjgl.system.SharedLibraryExtractPath=" + text("versions/1.21.1/natives"),
        "-Dio.netty.native.workdir=" + text("versions/1.21.1/natives"),
        "-Dminecraft.launcher.brand=DuskmereLauncher",
        "-Dminecraft.launcher.version=0.6.2",
        "-cp",
        text("libraries/com/mojang/logging/1.2.7/logging-1.2.7.jar") + ":" +
            text("libraries/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar") + ":" + text("versions/1.21.1/1.21.1.jar"),
        "net.minecraft.client.main.Main",
        "--username", "Ann",
        "--version", "1.21.1",
        "--gameDir", instance.string(),
        "--assetsDir", text("assets"),
        "--assetIndex", "17",
        "--uuid", "01234567-89ab-cdef-0123-456789abcdef",
        "--accessToken", "tkt-42",
        "--clientId", "0",
        "--xuid", "0",
        "--userType", "mojang",
        "--versionType", "Duskmere",
        "--quickPlayMultiplayer", "play.duskmere.net:25565",
    };
    EXPECT_EQ(command.args, expected);
    EXPECT_EQ(command.version_name, "1.21.1");
    // Nothing in the fixture makes this folder, so its existence shows that build_command creates
    // it before the game is told to use it.
    EXPECT_TRUE(fs::is_directory(data / "versions/1.21.1/natives"));
}

// Vanilla arguments come before the loader's in both the jvm and the game part, but libraries go
// the other way round: loader, then vanilla entries not yet listed, then the loader's game jar in
// place of the client jar. ${version_name} becomes the loader's id even inside vanilla arguments,
// so --version gives neoforge-21.1.77, while the natives folder stays under the vanilla id 1.21.1.
TEST_F(CommandLine, NeoForgeBuildPutsTheLoaderFirstAndItsGameJarLast) {
    auto command = build(neoforge);
    std::string libs = text("libraries");
    std::vector<std::string> expected = {
        "-Xms512M",
        "-Xmx6144M",
        "-Dbrevant.user=Ann",
        "-Dbrevant.ticket=tkt-42",
        "-Dbrevant.address=play.duskmere.net:25565",
        "-Dbrevant.serverName=Duskmere Main",
        "-Djava.library.path=" + text("versions/1.21.1/natives"),
        "-Djna.tmpdir=" + text("versions/1.21.1/natives"),
        "-Dorg.lwjgl.system.SharedLibraryExtractPath=" + text("versions/1.21.1/natives"),
        "-Dio.netty.native.workdir=" + text("versions/1.21.1/natives"),
        "-Dminecraft.launcher.brand=DuskmereLauncher",
        "-Dminecraft.launcher.version=0.6.2",
        "-cp",
        // lwjgl, listed by both, keeps the loader's place.
        libs + "/net/neoforged/fancymodloader/loader/4.0.24/loader-4.0.24.jar:" + libs +
            "/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar:" + libs + "/com/mojang/logging/1.2.7/logging-1.2.7.jar:" +
            text("versions/neoforge-21.1.77/neoforge-21.1.77.jar"),
        "-Djava.net.preferIPv6Addresses=system",
        "-DignoreList=client-extra,neoforge-21.1.77.jar",
        "-DlibraryDirectory=" + libs,
        "-p",
        libs + "/cpw/mods/bootstraplauncher/2.0.2/bootstraplauncher-2.0.2.jar:" + libs +
            "/net/neoforged/JarJarFileSystems/0.4.1/JarJarFileSystems-0.4.1.jar",
        "--add-modules", "ALL-MODULE-PATH",
        "--add-opens", "java.base/java.util.jar=cpw.mods.securejarhandler",
        "cpw.mods.bootstraplauncher.BootstrapLauncher",
        "--username", "Ann",
        "--version", "neoforge-21.1.77",
        "--gameDir", instance.string(),
        "--assetsDir", text("assets"),
        "--assetIndex", "17",
        "--uuid", "01234567-89ab-cdef-0123-456789abcdef",
        "--accessToken", "tkt-42",
        "--clientId", "0",
        "--xuid", "0",
        "--userType", "mojang",
        "--versionType", "Duskmere",
        "--fml.neoForgeVersion", "21.1.77",
        "--fml.fmlVersion", "4.0.24",
        "--fml.mcVersion", "1.21.1",
        "--fml.neoFormVersion", "20240808.144430",
        "--launchTarget", "forgeclient",
        "--quickPlayMultiplayer", "play.duskmere.net:25565",
    };
    EXPECT_EQ(command.args, expected);
    EXPECT_EQ(command.version_name, "neoforge-21.1.77");
}

// The initial heap stays at 512 MB unless the requested memory is smaller, and the maximum does
// not go below 2048 MB. So 300 gives -Xms300M with -Xmx2048M: the two options treat a low value
// differently.
TEST_F(CommandLine, MemoryBoundsGiveTheHeapOptions) {
    struct Case {
        std::uint32_t memory_mb;
        const char* xms;
        const char* xmx;
    } cases[] = {
        {6144, "-Xms512M", "-Xmx6144M"},
        {2048, "-Xms512M", "-Xmx2048M"},
        {65536, "-Xms512M", "-Xmx65536M"},
        {300, "-Xms300M", "-Xmx2048M"},
    };
    for (const auto& c : cases) {
        auto args = build(std::nullopt, c.memory_mb).args;
        // The heap options are expected to lead the list, and other tests rely on the same fixed
        // positions for the properties that follow.
        EXPECT_EQ(args[0], c.xms) << c.memory_mb;
        EXPECT_EQ(args[1], c.xmx) << c.memory_mb;
    }
}

// An empty ticket or host must not shift the list: both properties stay, with the port still
// behind the empty host. The access token becomes "0" instead of an empty argument, and without a
// host there is no join pair, so the list ends with the value of --versionType.
TEST_F(CommandLine, EmptyTicketAndHostKeepTheirPropertiesAndDropTheJoin) {
    auto args = build(std::nullopt, 6144, "", "").args;
    EXPECT_EQ(args[3], "-Dbrevant.ticket=");
    EXPECT_EQ(args[4], "-Dbrevant.address=:25565");
    auto token = std::find(args.begin(), args.end(), "--accessToken");
    ASSERT_NE(token, args.end());
    EXPECT_EQ(*(token + 1), "0");
    EXPECT_EQ(std::find(args.begin(), args.end(), "--quickPlayMultiplayer"), args.end());
    EXPECT_EQ(args.back(), "Duskmere");
}

// The game jar is added last without a look at the list, so a library entry that names it leaves
// it in the class path twice: once in its library place and once at the end.
TEST_F(CommandLine, GameJarIsAppendedEvenWhenALibraryListNamedIt) {
    vanilla.libraries.push_back(vanilla.client_jar);
    vanilla.libraries.push_back(data / "libraries/com/mojang/../mojang/logging/1.2.7/logging-1.2.7.jar");
    auto args = build().args;
    auto cp = std::find(args.begin(), args.end(), "-cp");
    ASSERT_NE(cp, args.end());
    std::string jar = text("versions/1.21.1/1.21.1.jar");
    // The ".." spelling is another path to the same file, and paths are compared as written.
    EXPECT_EQ(*(cp + 1), text("libraries/com/mojang/logging/1.2.7/logging-1.2.7.jar") + ":" +
                             text("libraries/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar") + ":" + jar + ":" +
                             text("libraries/com/mojang/../mojang/logging/1.2.7/logging-1.2.7.jar") + ":" + jar);
}

// The main class is taken from the loader, then from the vanilla description, then from a built-in
// name; an empty string, a missing key or a value that is not a string, such as 5, moves on to the
// next. The version name is the loader's id, or vanilla.id when that is empty or missing. A loader
// that is an array instead of an object counts as having neither.
TEST_F(CommandLine, MainClassAndVersionNameFallBack) {
    struct Case {
        json loader;  // null: no loader
        json vanilla_main;
        const char* main_class;
        const char* version_name;
    } cases[] = {
        {nullptr, "net.minecraft.client.main.Main", "net.minecraft.client.main.Main", "1.21.1"},
        {nullptr, "", "net.minecraft.client.main.Main", "1.21.1"},
        {nullptr, nullptr, "net.minecraft.client.main.Main", "1.21.1"},
        {nullptr, "custom.Main", "custom.Main", "1.21.1"},
        {{{"mainClass", ""}, {"id", "neo"}}, "custom.Main", "custom.Main", "neo"},
        {{{"mainClass", "loader.Main"}}, "custom.Main", "loader.Main", "1.21.1"},
        {{{"mainClass", 5}, {"id", ""}}, nullptr, "net.minecraft.client.main.Main", "1.21.1"},
        {json::array(), nullptr, "net.minecraft.client.main.Main", "1.21.1"},
    };
    for (const auto& c : cases) {
        vanilla.json = {{"mainClass", c.vanilla_main}};
        std::optional<install::Loader> loader;
        // A null row stands for no loader at all; an empty array still passes one, with an empty
        // library list.
        if (!c.loader.is_null()) loader = install::Loader{c.loader, {}, data / "versions/neo/neo.jar"};
        auto command = build(loader);
        // Without "arguments" the list holds the six options, the main class and the join.
        ASSERT_EQ(command.args.size(), 9u) << c.loader.dump();
        EXPECT_EQ(command.args[6], c.main_class) << c.loader.dump();
        EXPECT_EQ(command.version_name, c.version_name) << c.loader.dump();
    }
}

// From the versions folder, this id leads up two levels to "escaped" directly below tmp. The
// second check matters because the first path runs through "versions": on Linux it cannot be
// resolved when that folder is missing, and would then count as absent whatever lies in tmp.
TEST_F(CommandLine, NoNativesFolderIsMadeOutsideTheVersionsFolder) {
    vanilla.id = "../../escaped";
    auto args = build().args;
    EXPECT_FALSE(fs::exists(data / "versions/../../escaped/natives"));
    EXPECT_FALSE(fs::exists(tmp / "escaped"));
}

// Only an array yields arguments; null, an object or a bare string gives an empty list. In an
// object, missing rules mean the value is taken, but an empty rules list drops it. Items that are
// neither text nor object are skipped one by one, so ["a", 1, "${name}", null, "b"] gives a, Ann,
// b.
TEST(CollectArgs, TakesTextsAndAllowedValuesInOrder) {
    launch::Vars vars = {{"name", "Ann"}};
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    } cases[] = {
        {"null", {}},
        {R"({"a": "b"})", {}},
        {R"("--flag")", {}},
        {R"(["--username", "${name}"])", {"--username", "Ann"}},
        {R"([{"value": "taken without rules"}])", {"taken without rules"}},
        {R"([{"rules": [], "value": "dropped by an empty list"}])", {}},
        {R"([{"rules": [{"action": "allow"}], "value": ["a", 1, "${name}", null, "b"]}])", {"a", "Ann", "b"}},
        {R"([{"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": "mac only"}])", {}},
        {R"([{"rules": [{"action": "allow"}]}, {"value": 3}, {"value": {"x": "y"}}, 7, null])", {}},
        {R"(["first", {"value": ["second", "third"]}, "fourth"])", {"first", "second", "third", "fourth"}},
    };
    for (const auto& c : cases) EXPECT_EQ(launch::collect_args(json::parse(c.value), vars), c.expected) << c.value;
}

// An unknown or unclosed placeholder stays as written, and the search must go on inside it: in
// "${x${version_name}}" the text up to the first brace is no known name, yet the inner placeholder
// is still replaced. Known but empty is different from unknown: "${empty}|" becomes "|".
TEST(Substitute, ReplacesKnownPlaceholdersAndLeavesTheRest) {
    launch::Vars vars = {{"auth_player_name", "Ann"},
                         {"version_name", "1.21.1"},
                         {"classpath_separator", ":"},
                         {"empty", ""},
                         {"tricky", "${version_name}"}};
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"${auth_player_name}", "Ann"},
        {"${auth_player_name} and ${auth_player_name}", "Ann and Ann"},
        {"a${classpath_separator}b${classpath_separator}c", "a:b:c"},
        {"${resolution_width}", "${resolution_width}"},
        {"${unknown}${version_name}", "${unknown}1.21.1"},
        {"${x${version_name}}", "${x1.21.1}"},
        {"${empty}|", "|"},
        {"$${version_name}", "$1.21.1"},
        {"${version_name", "${version_name"},
        {"${}", "${}"},
        {"{version_name}", "{version_name}"},
        // A value is not scanned again.
        {"${tricky}", "${version_name}"},
        {"ім'я ${auth_player_name}", "ім'я Ann"},
    };
    for (const auto& c : cases) EXPECT_EQ(launch::substitute(c.text, vars), c.expected) << c.text;
}
