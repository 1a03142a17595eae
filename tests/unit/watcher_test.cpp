#include "launch/watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Sets a path's own modification time (a link's, not its target's) to whole Unix seconds.
void set_mtime(const fs::path& path, std::int64_t secs) {
    timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

constexpr std::int64_t start = 1'700'000'000;

class CrashReports : public ::testing::Test {
protected:
    fs::path report(const char* name, std::int64_t mtime) {
        fs::path p = tmp.write(std::string("crash-reports/") + name, "report");
        set_mtime(p, mtime);
        return p;
    }
    std::optional<fs::path> newest() const { return launch::newest_crash_report(tmp.path(), start); }

    TempDir tmp;
};

}  // namespace

TEST_F(CrashReports, MissingOrEmptyFolderGivesNone) {
    EXPECT_EQ(newest(), std::nullopt);
    fs::create_directories(tmp / "crash-reports");
    EXPECT_EQ(newest(), std::nullopt);
}

TEST_F(CrashReports, ReportsUpToTwoSecondsBeforeTheStartBelongToTheRun) {
    report("earlier-run.txt", start - 3);
    EXPECT_EQ(newest(), std::nullopt);
    auto two_before = report("two-before.txt", start - 2);
    EXPECT_EQ(newest(), two_before);
    auto later = report("later.txt", start + 40);
    report("between.txt", start + 5);
    EXPECT_EQ(newest(), later);
}

TEST_F(CrashReports, FractionsOfASecondAreCutAndTimesBefore1970Skipped) {
    fs::path p = tmp.write("crash-reports/fraction.txt", "r");
    timespec times[2] = {{start - 3, 999'999'999}, {start - 3, 999'999'999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    EXPECT_EQ(newest(), std::nullopt);

    TempDir other;
    fs::path old = other.write("crash-reports/before-1970.txt", "r");
    set_mtime(old, -5);
    EXPECT_EQ(launch::newest_crash_report(other.path(), 0), std::nullopt);
    set_mtime(old, 0);
    EXPECT_EQ(launch::newest_crash_report(other.path(), 0), old);
}

TEST_F(CrashReports, AnyKindOfEntryCountsByItsOwnTime) {
    fs::create_directories(tmp / "crash-reports/folder");
    set_mtime(tmp / "crash-reports/folder", start + 1);
    EXPECT_EQ(newest(), tmp / "crash-reports/folder");

    // A link counts by its own time, not by its target's.
    fs::path old_target = report("old-target.txt", start - 100);
    fs::create_symlink(old_target, tmp / "crash-reports/new-link");
    set_mtime(tmp / "crash-reports/new-link", start + 9);
    EXPECT_EQ(newest(), tmp / "crash-reports/new-link");

    fs::path new_target = report("new-target.txt", start + 5);
    fs::create_symlink(new_target, tmp / "crash-reports/old-link");
    set_mtime(tmp / "crash-reports/old-link", start - 50);
    EXPECT_EQ(newest(), tmp / "crash-reports/new-link");

    fs::create_symlink(tmp / "nowhere", tmp / "crash-reports/dangling");
    set_mtime(tmp / "crash-reports/dangling", start + 30);
    EXPECT_EQ(newest(), tmp / "crash-reports/dangling");
}

TEST_F(CrashReports, AmongEqualTimesTheOneListedLastWins) {
    for (const char* name : {"crash-a.txt", "crash-b.txt", "crash-c.txt", "crash-d.txt"}) report(name, start + 7);
    report("crash-older.txt", start + 6);
    fs::path last;
    for (const auto& entry : fs::directory_iterator(tmp / "crash-reports"))
        if (entry.path().filename() != "crash-older.txt") last = entry.path();
    EXPECT_EQ(newest(), last);
}

TEST(Tail, GivesTheLastBytesAsText) {
    TempDir tmp;
    std::string hundred(100, 'x');
    hundred.replace(90, 10, "0123456789");
    tmp.write("hundred.log", hundred);
    tmp.write("empty.log", "");
    // "Привіт": each letter is two bytes, so a window of 5 cuts the "в".
    tmp.write("cyrillic.log", "Привіт");
    tmp.write("broken.log", "ok\xff\xfe!");
    fs::create_directories(tmp / "folder.log");
    struct Case {
        const char* file;
        std::uint64_t bytes;
        std::string expected;
    } cases[] = {
        {"hundred.log", 6000, hundred},
        {"hundred.log", 100, hundred},
        {"hundred.log", 10, "0123456789"},
        {"hundred.log", 0, ""},
        {"empty.log", 6000, ""},
        {"missing.log", 6000, ""},
        {"folder.log", 6000, ""},
        {"cyrillic.log", 5, "\uFFFDіт"},
        {"broken.log", 6000, "ok\uFFFD\uFFFD!"},
    };
    for (const auto& c : cases) EXPECT_EQ(launch::tail_inside(tmp / c.file, c.bytes, tmp.path()), c.expected) << c.file << " " << c.bytes;
}

TEST(Scrub, ReplacesTheUsersFoldersAndAccountName) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        const char* text;
        const char* expected;
    } cases[] = {
        {{}, "/home/ann/.duskmere/x by ann", "/home/ann/.duskmere/x by ann"},
        {{{"HOME", "/home/ann"}}, "/home/ann/.duskmere/x", "%HOME%/.duskmere/x"},
        {{{"HOME", "/hm"}}, "/hm/.duskmere/x", "/hm/.duskmere/x"},
        {{{"HOME", "/home/ann"}}, "/HOME/ANN/x", "/HOME/ANN/x"},
        {{{"HOME", "/home/ann"}}, "a /home/ann b /home/ann", "a %HOME% b %HOME%"},
        {{{"USERPROFILE", "C:\\Users\\ann"}}, "C:\\Users\\ann\\x and C:/Users/ann/y",
         "%USERPROFILE%\\x and %USERPROFILE%/y"},
        {{{"USERPROFILE", "C:\\Users\\ann"}, {"APPDATA", "C:\\Users\\ann\\AppData\\Roaming"}},
         "C:\\Users\\ann\\AppData\\Roaming\\.duskmere", "%USERPROFILE%\\AppData\\Roaming\\.duskmere"},
        {{{"APPDATA", "C:\\Users\\ann\\AppData\\Roaming"}, {"LOCALAPPDATA", "C:\\Users\\ann\\AppData\\Local"}},
         "C:/Users/ann/AppData/Local/Temp", "%LOCALAPPDATA%/Temp"},
        {{{"USERNAME", "ann"}}, "ann joanna Ann", "<user> jo<user>a Ann"},
        {{{"USERNAME", "al"}}, "al", "al"},
        {{{"USER", "ann"}}, "user ann in /home/ann", "user <user> in /home/<user>"},
        {{{"USER", "al"}}, "al", "al"},
        {{{"HOME", "/home/ann"}, {"USER", "ann"}}, "/home/ann/x by ann", "%HOME%/x by <user>"},
        // The two names in one pass: "user" does not match again inside "<user>".
        {{{"USERNAME", "user"}, {"USER", "user"}}, "user", "<user>"},
        {{{"USERNAME", "ann"}, {"USER", "user"}}, "ann user", "<user> <user>"},
        {{{"USERNAME", "ann"}, {"USER", "annika"}}, "annika ann", "<user> <user>"},
        {{{"HOME", "/home/\xff\xfe"}, {"USER", "\xff\xfe\xfd"}}, "/home/\xff\xfe \xff\xfe\xfd",
         "/home/\xff\xfe \xff\xfe\xfd"},
        {{{"HOME", "/home/Ганна"}, {"USER", "Ганна"}}, "/home/Ганна/логи Ганна", "%HOME%/логи <user>"},
    };
    for (const auto& c : cases) {
        ScopedEnv env;
        for (const char* name : {"USERPROFILE", "HOME", "APPDATA", "LOCALAPPDATA", "USERNAME", "USER"}) env.unset(name);
        for (const auto& [name, value] : c.env) env.set(name, value);
        EXPECT_EQ(launch::scrub(c.text), c.expected) << c.text;
    }
}
