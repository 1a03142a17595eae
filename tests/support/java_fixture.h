// Real Java for the tests: programs of the machine's JDK (javac, jar, jlink) run at test time,
// jars compiled from small sources, a small runtime holding java.base only, and folders packed as
// the gzip-tar and ZIP archives the network serves runtimes in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support {

// Runs a program (looked up on the search path when bare) and returns its standard output;
// throws, with everything it printed, when it cannot start or does not exit with 0.
std::string run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {});

struct JavaClass {
    std::string name;    // fully qualified, e.g. "net.example.Main"
    std::string source;  // the whole compilation unit
};

struct JarSpec {
    std::vector<JavaClass> classes;
    std::optional<std::string> main_class;  // the manifest's Main-Class
    // Further manifest lines, e.g. {"Class-Path", "a.jar b.jar"}.
    std::vector<std::pair<std::string, std::string>> manifest;
    // Other members: path inside the jar, bytes.
    std::vector<std::pair<std::string, std::string>> resources;
};

// Compiles the classes with javac (against `classpath`) and packs them with jar; returns `jar_path`.
std::filesystem::path build_jar(const std::filesystem::path& jar_path, const JarSpec& spec,
                                const std::vector<std::filesystem::path>& classpath = {});

// A runtime of the machine's JDK with java.base only, made with jlink once per build tree and
// shared by every test: read it, copy it or pack it, never change it. Its "bin/java -version"
// reports the JDK's own major version (see jdk_major()).
const std::filesystem::path& small_runtime();
// The major version of the machine's JDK, which small_runtime() reports.
unsigned jdk_major();

enum class Packing { tar_gz, zip };

// Packs `folder` into `archive`, every member under `top` ("" for none), with the modes, times
// and links found on disk.
void pack_folder(const std::filesystem::path& folder, const std::filesystem::path& archive, Packing packing,
                 std::string_view top = "");

// small_runtime() packed under the top folder "jdk-small", made once per build tree.
const std::filesystem::path& small_runtime_archive(Packing packing);

}  // namespace testing_support
