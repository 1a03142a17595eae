#include "install/java.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "java_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

fs::path script(const TempDir& tmp, const std::string& rel, const std::string& body) {
    fs::path path = tmp.write(rel, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

}  // namespace

TEST(RequiredJavaMajor, ReadsOnlyDigitStrings) {
    struct Case {
        nlohmann::json manifest;
        std::uint32_t major;
    } cases[] = {
        {{{"javaVersion", "17"}}, 17},
        {{{"javaVersion", "+21"}}, 21},
        {{{"javaVersion", "0"}}, 0},
        {{{"javaVersion", "017"}}, 17},
        {{{"javaVersion", "4294967295"}}, 4294967295u},
        {{{"javaVersion", "4294967296"}}, 21},
        {{{"javaVersion", 17}}, 21},
        {{{"javaVersion", ""}}, 21},
        {{{"javaVersion", "abc"}}, 21},
        {{{"javaVersion", "-1"}}, 21},
        {{{"javaVersion", "+"}}, 21},
        {{{"javaVersion", " 17"}}, 21},
        {{{"javaVersion", "17.0"}}, 21},
        {nlohmann::json::object(), 21},
        {nlohmann::json::array(), 21},
    };
    for (const Case& c : cases) EXPECT_EQ(install::required_java_major(c.manifest), c.major) << c.manifest.dump();
}

TEST(ReportedJavaMajor, TakesTheDigitsAfterTheFirstVersionQuote) {
    struct Case {
        std::string report;
        std::optional<std::uint32_t> major;
    } cases[] = {
        {"openjdk version \"21.0.3\" 2024-04-16\nOpenJDK Runtime Environment", 21},
        {"openjdk version \"25\" 2025-09-16 LTS", 25},
        {"java version \"1.8.0_392\"", 1},
        {"java version \"17\"\nsomething version \"21\"", 17},
        {"version \"abc\" then version \"21\"", std::nullopt},
        {"version 21", std::nullopt},
        {"version  \"21\"", std::nullopt},
        {"Version \"21\"", std::nullopt},
        {"version \"99999999999\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(install::reported_java_major(c.report), c.major) << c.report;
}

TEST(JavaMajor, RunsTheProgramAndReadsStandardErrorThenOutput) {
    TempDir tmp;
    struct Case {
        std::string what, body;
        std::optional<std::uint32_t> major;
    } cases[] = {
        {"a Java 8 report", "echo 'openjdk version \"1.8.0_392\"' >&2", 1},
        {"a report on standard output only", "echo 'openjdk version \"11.0.2\"'", 11},
        {"the exit status does not count", "echo 'openjdk version \"21.0.3\"' >&2; exit 3", 21},
        {"standard error comes first", "echo 'version \"17\"'; echo 'version \"21\"' >&2", 21},
        {"joined without a separator", "printf 'openjdk version' >&2; printf ' \"19\"'", 19},
        {"no version at all", "echo hello", std::nullopt},
        {"no -version argument expected", "[ \"$1\" = -version ] && [ $# = 1 ] && echo 'version \"22\"' >&2", 22},
        {"standard input is empty", "read line; echo \"version \\\"${line:-23}\\\"\" >&2", 23},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path program = script(tmp, "java" + std::to_string(n++), c.body);
        EXPECT_EQ(install::java_major(program), c.major);
    }
    EXPECT_EQ(install::java_major(tmp / "missing"), std::nullopt);
    EXPECT_EQ(install::java_major(tmp.write("not-executable", "version \"21\"")), std::nullopt);
}

// A program that floods its output or never ends is no Java: reading stops after a few KiB or at
// the time-out, and the program is ended. A flood that ends at once is refused by the size alone.
TEST(JavaMajor, GivesUpOnAProgramThatSaysTooMuchOrNeverEnds) {
    TempDir tmp;
    const std::string version = "echo 'openjdk version \"21.0.3\"' >&2; ";
    const std::string flood = "head -c 100000 /dev/zero | tr '\\0' x";
    struct Case {
        std::string what, body;
    } cases[] = {
        {"floods standard output", version + "exec yes"},
        {"floods standard error", version + "exec yes >&2"},
        {"says 100 KB more on standard output and ends", version + flood},
        {"says 100 KB more on standard error and ends", version + flood + " >&2"},
        {"never ends", version + "exec sleep 600"},
        {"ends its output but not itself", version + "exec sleep 600 >/dev/null 2>&1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path program = script(tmp, "java" + std::to_string(n++), c.body);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(install::java_major(program, std::chrono::milliseconds(500)), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    }
    // Well within the limits, a slow Java is still read.
    EXPECT_EQ(install::java_major(script(tmp, "slow", "sleep 0.2; " + version), std::chrono::seconds(10)), 21u);
}

TEST(JavaMajor, ReadsTheMachinesRealJava) {
    const unsigned major = testing_support::jdk_major();
    EXPECT_EQ(install::java_major(testing_support::small_runtime() / "bin" / "java"), major);
    // A bare name is looked up on the search path.
    EXPECT_EQ(install::java_major("java"), major);
}

TEST(JavaExeIn, LooksInTheFolderAndOneLevelBelow) {
    TempDir tmp;
    tmp.write("flat/bin/java", "");
    tmp.write("nested/jdk-21.0.3/bin/java", "");
    tmp.write("deeper/a/jdk/bin/java", "");
    fs::create_directories(tmp / "folder-named-java/bin/java");
    tmp.write("folder-named-java/jdk/bin/java", "");
    tmp.write("file-entry/bin", "");

    EXPECT_EQ(install::java_exe_in(tmp / "flat"), tmp / "flat/bin/java");
    EXPECT_EQ(install::java_exe_in(tmp / "nested"), tmp / "nested/jdk-21.0.3/bin/java");
    EXPECT_EQ(install::java_exe_in(tmp / "deeper"), std::nullopt);
    EXPECT_EQ(install::java_exe_in(tmp / "folder-named-java"), tmp / "folder-named-java/jdk/bin/java");
    EXPECT_EQ(install::java_exe_in(tmp / "file-entry"), std::nullopt);
    EXPECT_EQ(install::java_exe_in(tmp / "missing"), std::nullopt);
}
