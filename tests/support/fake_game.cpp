/*
 * Supplies the Java program that plays the game and decodes the record it leaves behind. Each
 * value crosses as a single word, an x followed by two hex digits per UTF-8 byte, so spaces, line
 * breaks and non-ASCII letters survive a format split on whitespace. The Java hex and the C++
 * unhex are two halves of that format and have to change together.
 */
#include "fake_game.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "java_fixture.h"
#include "temp_dir.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// A raw string, so the escapes reach javac as written and a mistake in the Java shows only when
// the jar is built. The record is moved into place before the hold begins, so a test can read it
// while the game still runs. The hold counts 20 per sleep up to 60000, at most 3000 sleeps.
constexpr const char* source = R"java(
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;

public class FakeGame {
    public static void main(String[] args) throws Exception {
        String record = System.getenv("FAKE_GAME_RECORD");
        if (record != null) {
            StringBuilder out = new StringBuilder();
            for (String arg : args) out.append("arg ").append(hex(arg)).append('\n');
            List<String> names = new ArrayList<>(System.getProperties().stringPropertyNames());
            Collections.sort(names);
            for (String name : names)
                if (name.startsWith("brevant.") || name.startsWith("fixture."))
                    out.append("prop ").append(hex(name)).append(' ').append(hex(System.getProperty(name))).append('\n');
            // Whole or not at all: the test reads it as soon as it appears.
            Path part = Paths.get(record + ".part");
            Files.write(part, out.toString().getBytes(StandardCharsets.UTF_8));
            Files.move(part, Paths.get(record), StandardCopyOption.ATOMIC_MOVE);
        }
        System.out.println("[FakeGame] home " + System.getenv("HOME"));
        System.out.flush();
        String crash = System.getenv("FAKE_GAME_CRASH");
        if (crash != null) {
            Path folder = Paths.get("crash-reports");
            Files.createDirectories(folder);
            Files.write(folder.resolve("crash-fake-client.txt"), crash.getBytes(StandardCharsets.UTF_8));
        }
        System.err.println("[FakeGame] player " + System.getProperty("brevant.user"));
        System.err.flush();
        String hold = System.getenv("FAKE_GAME_HOLD");
        for (long waited = 0; hold != null && !Files.exists(Paths.get(hold)) && waited < 60000; waited += 20)
            Thread.sleep(20);
        String code = System.getenv("FAKE_GAME_EXIT");
        System.exit(code == null ? 0 : Integer.parseInt(code));
    }

    static String hex(String text) {
        StringBuilder out = new StringBuilder("x");
        for (byte b : text.getBytes(StandardCharsets.UTF_8)) out.append(String.format("%02x", b & 0xff));
        return out.toString();
    }
}
)java";

std::string unhex(const std::string& word) {
    // Every value starts with "x" so that an empty one still makes a word.
    std::string out;
    // For x4869 the pairs at 1 and 3 give 48 and 69, hence Hi. A lone x or an empty word gives an
    // empty string, an odd last digit is dropped, and std::stoi throws on a pair that does not
    // start with a hex digit.
    for (size_t i = 1; i + 1 < word.size(); i += 2) out += static_cast<char>(std::stoi(word.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

const fs::path& fake_game_jar() {
    // A folder name with a space and Cyrillic letters, so a classpath that works is quoted right.
    static TempDir dir;
    // Initialized once, even with concurrent first callers; if the build throws, the next call
    // tries again.
    static const fs::path jar = build_jar(dir / "гра з пробілом/fake-game.jar", {.classes = {{fake_game_class, source}}});
    return jar;
}

// A file that cannot be opened gives an empty record, not an error. Arguments keep their order,
// and lines of any other kind are skipped.
FakeGameRecord read_fake_game_record(const fs::path& file) {
    FakeGameRecord record;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, first, second;
        words >> kind >> first >> second;
        if (kind == "arg") record.args.push_back(unhex(first));
        // A line "prop x61 x62" sets a to b; a repeated name keeps its last value.
        if (kind == "prop") record.props[unhex(first)] = unhex(second);
    }
    return record;
}

}  // namespace testing_support
