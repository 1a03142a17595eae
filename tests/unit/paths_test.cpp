#include "util/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <ctime>

#include "util/text.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// A home folder and an AppImage file of our own in a temporary folder, so that no test looks at
// the real home or at the folder of the test executable.
class DataFolder : public ::testing::Test {
protected:
    DataFolder() {
        fs::create_directories(home());
        env.unset("DUSKMERE_HOME").set("HOME", home().string()).set("APPIMAGE", appimage().string());
        tmp.write("bin/Launcher.AppImage", "ELF");
    }

    fs::path home() const { return tmp / "home"; }
    fs::path appimage() const { return tmp / "bin/Launcher.AppImage"; }

    TempDir tmp;
    ScopedEnv env;
};

fs::path running_executable() { return fs::read_symlink("/proc/self/exe"); }

}  // namespace

TEST_F(DataFolder, DuskmereHomeIsUsedUntrimmedUnlessBlankOrNotUtf8) {
    struct Case {
        std::string value;
        fs::path expected;
    } cases[] = {
        {"/srv/duskmere", "/srv/duskmere"},
        // A relative path that begins with a blank, made absolute like every relative one.
        {" /srv/duskmere", fs::current_path() / " /srv/duskmere"},
        {"rel/data ", fs::current_path() / "rel/data "},
        {"", home() / ".duskmere"},
        {" \t\n", home() / ".duskmere"},
        {"\u00a0", home() / ".duskmere"},
        {"/srv/\xff", home() / ".duskmere"},
    };
    for (const auto& c : cases) {
        env.set("DUSKMERE_HOME", c.value);
        EXPECT_EQ(util::app_dir(), c.expected) << c.value;
    }
}

// The game and the installer's processors run in other working folders: whichever way the data
// folder is chosen, it comes out absolute, against the working folder of the moment.
TEST_F(DataFolder, ARelativeChoiceIsMadeAbsolute) {
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.path());
    env.set("DUSKMERE_HOME", "data");
    EXPECT_EQ(util::app_dir(), tmp / "data");
    env.unset("DUSKMERE_HOME").set("HOME", "home");
    EXPECT_EQ(util::app_dir(), tmp / "home/.duskmere");
    tmp.write("bin/portable.flag", "");
    env.set("APPIMAGE", "bin/Launcher.AppImage");
    EXPECT_EQ(util::app_dir(), tmp / "bin/Duskmere-data");
    EXPECT_EQ(util::instance_dir("main"), tmp / "bin/Duskmere-data/instances/main");
    fs::current_path(previous);
}

TEST_F(DataFolder, PortableFlagBesideTheLauncherSelectsTheFolderBesideIt) {
    EXPECT_EQ(util::portable_dir(), std::nullopt);
    tmp.write("bin/portable.flag", "");
    // The folder need not exist yet, and nothing creates it.
    EXPECT_EQ(util::portable_dir(), tmp / "bin/Duskmere-data");
    EXPECT_EQ(util::app_dir(), tmp / "bin/Duskmere-data");
    EXPECT_FALSE(fs::exists(tmp / "bin/Duskmere-data"));

    env.set("DUSKMERE_HOME", "/srv/override");
    EXPECT_EQ(util::app_dir(), "/srv/override");
}

TEST_F(DataFolder, PortableFlagThatIsAFolderDoesNotCount) {
    fs::create_directories(tmp / "bin/portable.flag");
    EXPECT_EQ(util::portable_dir(), std::nullopt);
    EXPECT_EQ(util::app_dir(), home() / ".duskmere");
}

TEST_F(DataFolder, LauncherFileIsTheAppImageOnlyWhenItNamesARegularFile) {
    fs::create_directories(tmp / "dir");
    fs::create_symlink(appimage(), tmp / "link.AppImage");
    fs::create_symlink(tmp / "gone", tmp / "dangling.AppImage");
    struct Case {
        fs::path appimage;
        fs::path expected;
    } cases[] = {
        {appimage(), appimage()},
        {tmp / "link.AppImage", tmp / "link.AppImage"},  // followed for the test, kept as named
        {tmp / "missing.AppImage", running_executable()},
        {tmp / "dangling.AppImage", running_executable()},
        {tmp / "dir", running_executable()},
        {"", running_executable()},
    };
    for (const auto& c : cases) {
        env.set("APPIMAGE", c.appimage.string());
        EXPECT_EQ(util::launcher_file(), c.expected) << c.appimage;
    }
    env.unset("APPIMAGE");
    EXPECT_EQ(util::launcher_file(), running_executable());
}

TEST_F(DataFolder, MissingAppImageMeansTheMarkerIsLookedForBesideTheExecutable) {
    tmp.write("bin/portable.flag", "");
    env.set("APPIMAGE", (tmp / "bin/missing.AppImage").string());
    fs::path beside_exe = running_executable().parent_path();
    if (fs::exists(beside_exe / "portable.flag")) GTEST_SKIP() << "a portable.flag lies beside the test executable";
    EXPECT_EQ(util::portable_dir(), std::nullopt);
    EXPECT_EQ(util::app_dir(), home() / ".duskmere");
}

TEST_F(DataFolder, HomeFolderIsNotCreated) {
    EXPECT_EQ(util::app_dir(), home() / ".duskmere");
    EXPECT_FALSE(fs::exists(home() / ".duskmere"));
}

TEST_F(DataFolder, OlderFolderIsMovedOnceWithItsContent) {
    tmp.write("home/.quellan/settings.json", "{}");
    EXPECT_EQ(util::app_dir(), home() / ".duskmere");
    EXPECT_EQ(testing_support::read_file(home() / ".duskmere/settings.json"), "{}");
    EXPECT_FALSE(fs::exists(home() / ".quellan"));
    EXPECT_EQ(util::app_dir(), home() / ".duskmere");
}

TEST_F(DataFolder, OlderFolderIsLeftAloneWhenTheNewOneExists) {
    tmp.write("home/.quellan/settings.json", "old");
    tmp.write("home/.duskmere/settings.json", "new");
    EXPECT_EQ(util::app_dir(), home() / ".duskmere");
    EXPECT_EQ(testing_support::read_file(home() / ".quellan/settings.json"), "old");
    EXPECT_EQ(testing_support::read_file(home() / ".duskmere/settings.json"), "new");
}

TEST_F(DataFolder, OlderNameThatIsAFileIsNotMoved) {
    tmp.write("home/.quellan", "not a folder");
    EXPECT_EQ(util::app_dir(), home() / ".duskmere");
    EXPECT_FALSE(fs::exists(home() / ".duskmere"));
    EXPECT_TRUE(fs::is_regular_file(home() / ".quellan"));
}

TEST_F(DataFolder, FailedMoveKeepsUsingTheOlderFolder) {
    tmp.write("home/.quellan/settings.json", "{}");
    // The new name cannot be looked up (its link leads nowhere), and a folder cannot be renamed
    // over a link: the move fails even for root.
    fs::create_symlink(tmp / "nowhere", home() / ".duskmere");
    EXPECT_EQ(util::app_dir(), home() / ".quellan");
    EXPECT_TRUE(fs::exists(home() / ".quellan/settings.json"));
}

TEST_F(DataFolder, EmptyOrUnsetHomeFallsBackToTheAccountEntry) {
    passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || *entry->pw_dir == '\0') GTEST_SKIP() << "no account entry";
    fs::path account = entry->pw_dir;
    // The call would move a real older folder; leave the machine's home as it is.
    if (!fs::exists(account / ".duskmere") && fs::is_directory(account / ".quellan"))
        GTEST_SKIP() << "the account's home holds an older folder";
    env.set("HOME", "");
    EXPECT_EQ(util::app_dir(), account / ".duskmere");
    env.unset("HOME");
    EXPECT_EQ(util::app_dir(), account / ".duskmere");
}

TEST_F(DataFolder, MembersLieInTheDataFolder) {
    env.set("DUSKMERE_HOME", "/srv/d");
    EXPECT_EQ(util::instance_dir("Мій сервер"), "/srv/d/instances/__________");
    EXPECT_EQ(util::instance_dir("../../etc"), "/srv/d/instances/_.._etc");
    EXPECT_EQ(util::versions_dir(), "/srv/d/versions");
    EXPECT_EQ(util::assets_dir(), "/srv/d/assets");
}

TEST(SanitizeSegment, KeepsSafeAsciiAndReplacesEveryOtherCharacterOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"vanilla-1.21.1_test", "vanilla-1.21.1_test"},
        {"Мій сервер", "__________"},
        {"../x", "_x"},
        {"...", "server"},
        {"", "server"},
        {".hidden.", "hidden"},
        {"a..b", "a..b"},
        {"a/b\\c:d", "a_b_c_d"},
        {"\U0001F600", "_"},   // four bytes, one character
        {"e\u0301", "e_"},     // a combining mark is a character of its own
        {"caf\u00e9", "caf_"},
        {"a\xff\xfe" "b", "a__b"},  // one "_" per invalid byte
        {"a\xe2\x82", "a__"},       // a cut-off sequence is two invalid bytes
        {std::string("a\0b", 3), "a_b"},
        {std::string(300, 'x'), std::string(300, 'x')},  // no length limit
    };
    for (const auto& c : cases) EXPECT_EQ(util::sanitize_segment(c.in), c.out) << c.in;
}

TEST(SafeJoin, AcceptsOrdinaryRelativePathsAndJoinsThemUnchanged) {
    struct Case {
        std::string rel, joined;
    } cases[] = {
        {"mods/a.jar", "/base/mods/a.jar"},
        {"mods\\a.jar", "/base/mods/a.jar"},
        {"config//x.toml", "/base/config//x.toml"},
        {"a/./b", "/base/a/./b"},
        {"a/b/", "/base/a/b/"},
        {"...", "/base/..."},
        {".hidden/x", "/base/.hidden/x"},
        {"a..b/c", "/base/a..b/c"},
    };
    for (const auto& c : cases) {
        auto joined = util::safe_join("/base", c.rel);
        ASSERT_TRUE(joined.has_value()) << c.rel << ": " << joined.error();
        EXPECT_EQ(joined->native(), c.joined) << c.rel;
    }
}

TEST(SafeJoin, RefusesPathsThatCouldLeaveTheBaseNamingThemAsGiven) {
    const std::string refused[] = {
        "",
        "/etc/passwd",
        "\\etc\\passwd",
        "../x",
        "a/../b",
        "a\\..\\..\\b",
        "x/..",
        "./x",
        ".",
        ".\\x",
        "//x",
        std::string("..\0/a.jar", 9),  // the system would read "..", the parent of the base
        std::string("a.jar\0", 6),
    };
    for (const auto& rel : refused) {
        auto joined = util::safe_join("/base", rel);
        ASSERT_FALSE(joined.has_value()) << rel;
        // Bytes that are no text (NUL included) are shown as U+FFFD.
        EXPECT_EQ(joined.error(), "Небезпечний шлях у маніфесті: " + util::utf8_lossy(rel)) << rel;
    }
}

TEST(Clock, NowSecsIsWholeUnixSecondsAndNeverBeforeTheEpoch) {
    using namespace std::chrono;
    const auto epoch = system_clock::time_point{};
    EXPECT_EQ(util::unix_secs(epoch - seconds(1)), 0u);
    EXPECT_EQ(util::unix_secs(epoch - milliseconds(500)), 0u);
    EXPECT_EQ(util::unix_secs(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(util::unix_secs(epoch + seconds(1'700'000'000)), 1'700'000'000u);

    auto before = static_cast<std::uint64_t>(std::time(nullptr));
    auto now = util::now_secs();
    auto after = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}
