// A stand-in for the game: a Java main class compiled at test time with javac and run by the real
// JVM. It records the arguments and system properties it received, writes to its log, can leave a
// crash report and exits with a chosen status.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// The main class's name and the jar that holds it, built once per test process.
inline constexpr const char* fake_game_class = "FakeGame";
const std::filesystem::path& fake_game_jar();

// What the fake game is told through its environment:
//   FAKE_GAME_RECORD  a file to write "arg <hex>" and "prop <hex name> <hex value>" lines to, the
//                     values' UTF-8 bytes in hex (properties named brevant.* and fixture.* only);
//   FAKE_GAME_CRASH   text of a crash report written to crash-reports/crash-fake-client.txt;
//   FAKE_GAME_HOLD    a file whose appearance it waits for (at most a minute) before exiting;
//   FAKE_GAME_EXIT    the exit status (default 0).
// It prints "[FakeGame] home <HOME>" to standard output and "[FakeGame] player <brevant.user>"
// to standard error.
struct FakeGameRecord {
    std::vector<std::string> args;
    std::map<std::string, std::string> props;
};
FakeGameRecord read_fake_game_record(const std::filesystem::path& file);

// An environment in which the JVM decodes arguments and paths as UTF-8.
inline constexpr const char* utf8_locale = "C.UTF-8";

}  // namespace testing_support
