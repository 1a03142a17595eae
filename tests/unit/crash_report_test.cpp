#include "app/crash_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

class CrashReportExcerpt : public ::testing::Test {
protected:
    CrashReportExcerpt() {
        fs::create_directories(real_data);
        fs::create_directory_symlink(real_data, data);
        env.set("DUSKMERE_HOME", data.string()).set("HOME", "/home/ann").set("USER", "ann");
        report = tmp.write("real data/instances/main/crash-reports/crash-1.txt", "at /home/ann/x by ann\n");
        outside = tmp.write("secret.txt", "someone else's file");
    }

    TempDir tmp;
    // The data folder is reached through a link, as a user who keeps it on another disk may have it.
    fs::path real_data = tmp / "real data";
    fs::path data = tmp / "data";
    fs::path reports = data / "instances/main/crash-reports";
    fs::path report, outside;
    ScopedEnv env;
};

}  // namespace

TEST_F(CrashReportExcerpt, ReadsOnlyRegularFilesThatReallyLieInTheDataFolder) {
    fs::create_symlink(outside, reports / "planted.txt");
    fs::create_symlink(report, reports / "inner-link.txt");
    fs::create_directory(reports / "folder");
    ASSERT_EQ(::mkfifo((reports / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        const char* text;
    } cases[] = {
        {reports / "crash-1.txt", "at %HOME%/x by <user>\n"},
        {reports / "inner-link.txt", "at %HOME%/x by <user>\n"},
        {reports / "planted.txt", ""},
        {reports / "../../../../secret.txt", ""},
        {reports / "../crash-reports/crash-1.txt", ""},
        {outside, ""},
        // Inside the real folder, but not by the data folder's own components.
        {real_data / "instances/main/crash-reports/crash-1.txt", ""},
        {reports / "folder", ""},
        {reports / "fifo", ""},
        {reports / "missing.txt", ""},
        {"crash-1.txt", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(app::crash_report_excerpt(c.path.string()), c.text) << c.path;
}

TEST_F(CrashReportExcerpt, ADataFolderWrittenWithATrailingSlashStillHoldsItsReports) {
    env.set("DUSKMERE_HOME", data.string() + "/");
    EXPECT_EQ(app::crash_report_excerpt((reports / "crash-1.txt").string()), "at %HOME%/x by <user>\n");
}

TEST(FirstChars, CountsCharactersNotBytes) {
    std::string cyrillic;
    for (int i = 0; i < 1500; ++i) cyrillic += "ї";
    EXPECT_EQ(app::first_chars(cyrillic, 1000).size(), 2000u);
    EXPECT_EQ(app::first_chars("abc", 1000), "abc");
    EXPECT_EQ(app::first_chars("a🙂b", 2), "a🙂");
    EXPECT_EQ(app::first_chars("", 1000), "");
    EXPECT_EQ(app::first_chars("abc", 0), "");
}

TEST(CrashReportBody, HoldsAllTenKeysBeforeAnyGame) {
    ScopedEnv env;
    TempDir data;
    env.set("DUSKMERE_HOME", data.path().string());
    auto body = app::crash_report_body({.code = -1, .note = ""});
    nlohmann::json expected = {{"type", "game-crash"}, {"launcherVersion", "0.6.2"}, {"os", "linux"},
                               {"arch", "x86_64"},     {"server", nullptr},          {"exitCode", -1},
                               {"crashReport", ""},    {"logTail", ""},              {"note", ""},
                               {"player", nullptr}};
    EXPECT_EQ(body, expected);

    fs::path log = data.write("instances/main/logs/launcher-game.log", std::string(60000, 'x') + "end");
    body = app::crash_report_body({"main", log, 1, std::nullopt, "так", "ann"});
    EXPECT_EQ(body["server"], "main");
    EXPECT_EQ(body["logTail"].get<std::string>().size(), 49152u);
    EXPECT_TRUE(body["logTail"].get<std::string>().ends_with("end"));
    EXPECT_EQ(body["note"], "так");
    EXPECT_EQ(body["player"], "ann");
}
