#include "neoforge_fixture.h"

#include <glib.h>

#include <stdexcept>
#include <vector>

#include "temp_dir.h"
#include "util/digest.h"

namespace testing_support {

namespace {

using nlohmann::json;

// Runs a JDK tool with its arguments as a list; its output becomes the exception's text.
void run(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    bool started = g_spawn_sync(cwd.c_str(), args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                                &err, &status, &error);
    std::string text = started ? std::string(out ? out : "") + (err ? err : "") : error->message;
    g_free(out);
    g_free(err);
    if (error != nullptr) g_error_free(error);
    if (!started || !g_spawn_check_wait_status(status, nullptr))
        throw std::runtime_error(argv[0] + " failed: " + text);
}

ProcessorJar processor(std::string coordinate, std::string path, std::string bytes) {
    return {std::move(coordinate), std::move(path), std::move(bytes)};
}

}  // namespace

std::string make_jar(const std::map<std::string, std::string>& members, std::string_view main_class) {
    TempDir dir;
    for (const auto& [name, bytes] : members) dir.write("files/" + name, bytes);
    std::filesystem::create_directories(dir / "files");
    std::vector<std::string> argv = {"jar", "--create", "--file", (dir / "out.jar").string()};
    if (!main_class.empty()) argv.insert(argv.end(), {"--main-class", std::string(main_class)});
    argv.insert(argv.end(), {"-C", (dir / "files").string(), "."});
    run(argv, dir.path());
    return read_file(dir / "out.jar");
}

std::string sha1_hex(std::string_view bytes) {
    util::Hasher h(true);
    h.update(bytes);
    return h.hex();
}

std::string sha256_hex(std::string_view bytes) {
    util::Hasher h(false);
    h.update(bytes);
    return h.hex();
}

json ProcessorJar::library() const {
    return {{"name", coordinate},
            {"downloads",
             {{"artifact",
               {{"path", path},
                {"url", "https://maven.neoforged.net/releases/" + path},
                {"sha1", sha1_hex(bytes)},
                {"size", bytes.size()}}}}}};
}

const ProcessorJars& processor_jars() {
    static const ProcessorJars jars = [] {
        const std::filesystem::path sources = QL_NEOFORGE_FIXTURE_SOURCES;
        TempDir dir;
        std::vector<std::string> javac = {"javac", "--release", "17", "-d", (dir / "classes").string()};
        for (const char* name : {"Helper.java", "Tool.java", "Patcher.java"}) javac.push_back((sources / name).string());
        run(javac, dir.path());

        auto jar_of = [&](const char* out, const char* cls, const char* main_class) {
            std::vector<std::string> argv = {"jar", "--create", "--file", (dir / out).string()};
            if (main_class != nullptr) argv.insert(argv.end(), {"--main-class", main_class});
            argv.insert(argv.end(), {"-C", (dir / "classes").string(), cls});
            run(argv, dir.path());
            return read_file(dir / out);
        };
        return ProcessorJars{
            .tool = processor("net.duskmere.test:tool:1.0", "net/duskmere/test/tool/1.0/tool-1.0.jar",
                              jar_of("tool.jar", "fixture/Tool.class", "fixture.Tool")),
            .helper = processor("net.duskmere.test:helper:1.0", "net/duskmere/test/helper/1.0/helper-1.0.jar",
                                jar_of("helper.jar", "fixture/Helper.class", nullptr)),
            .patcher = processor("net.duskmere.test:patcher:1.0:fatjar",
                                 "net/duskmere/test/patcher/1.0/patcher-1.0-fatjar.jar",
                                 jar_of("patcher.jar", "fixture/Patcher.class", "fixture.Patcher")),
        };
    }();
    return jars;
}

std::string FakeInstaller::jar() const {
    auto all = members;
    all["version.json"] = version.dump();
    all["install_profile.json"] = profile.dump();
    return make_jar(all);
}

FakeInstaller standard_installer() {
    const auto& jars = processor_jars();
    const std::string universal = "universal jar bytes";
    json universal_lib = {
        {"name", "net.neoforged:neoforge:21.1.248:universal"},
        {"downloads",
         {{"artifact",
           {{"path", "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-universal.jar"},
            {"url", "https://maven.neoforged.net/releases/net/neoforged/neoforge/21.1.248/neoforge-21.1.248-universal.jar"},
            {"sha1", sha1_hex(universal)},
            {"size", universal.size()}}}}}};
    json patched_lib = {{"name", "net.neoforged:neoforge:21.1.248:client"},
                        {"downloads",
                         {{"artifact",
                           {{"path", "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-client.jar"},
                            {"url", ""},
                            {"sha1", "0000000000000000000000000000000000000000"}}}}}};
    json mac_lib = {{"name", "org.lwjgl:lwjgl:3.3.3:natives-macos"},
                    {"rules", {{{"action", "allow"}, {"os", {{"name", "osx"}}}}}},
                    {"downloads",
                     {{"artifact",
                       {{"path", "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-macos.jar"},
                        {"url", "https://libraries.minecraft.net/org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3-natives-macos.jar"},
                        {"sha1", "1111111111111111111111111111111111111111"}}}}}};

    FakeInstaller installer;
    installer.version = {
        {"id", "neoforge-21.1.248"},
        {"inheritsFrom", "1.21.1"},
        {"mainClass", "cpw.mods.bootstraplauncher.BootstrapLauncher"},
        {"arguments", {{"game", {"--fml.neoForgeVersion", "21.1.248"}}, {"jvm", json::array()}}},
        {"libraries", {universal_lib, patched_lib, mac_lib, jars.helper.library()}},
    };
    installer.profile = {
        {"spec", 1},
        {"profile", "NeoForge"},
        {"version", "neoforge-21.1.248"},
        {"minecraft", "1.21.1"},
        {"data",
         {
             {"MAPPINGS", {{"client", "/data/client_mappings.txt"}, {"server", "/data/server_mappings.txt"}}},
             {"BINPATCH", {{"client", "/data/client.lzma"}, {"server", "/data/server.lzma"}}},
             {"MC_SRG", {{"client", "[net.minecraft:client:1.21.1-20240808:srg]"}, {"server", "x"}}},
             {"PATCHED", {{"client", "[net.neoforged:neoforge:21.1.248:client]"}, {"server", "x"}}},
             {"SERVER_ONLY", {{"server", "/data/server.lzma"}}},
         }},
        {"processors",
         {
             {{"sides", {"server"}}, {"jar", "net.duskmere.test:absent:1.0"}, {"args", {"--task", "SERVER"}}},
             {{"sides", {"client"}},
              {"jar", jars.tool.coordinate},
              {"classpath", {jars.helper.coordinate}},
              {"args",
               {"--task", "WRITE_SRG", "--input", "{MINECRAFT_JAR}", "--input", "{MAPPINGS}", "--output", "{MC_SRG}",
                "--text", "srg"}}},
             {{"sides", json::array()}, {"jar", "net.duskmere.test:absent:1.0"}, {"args", json::array()}},
             {{"jar", jars.patcher.coordinate},
              {"args", {"--clean", "{MINECRAFT_JAR}", "--require", "{MC_SRG}", "--output", "{PATCHED}", "--patch", "{BINPATCH}",
                "--task", "PATCH"}}},
         }},
        {"libraries", {jars.tool.library(), jars.helper.library(), jars.patcher.library()}},
    };
    installer.members = {
        {"data/client_mappings.txt", "client mappings"},
        {"data/server_mappings.txt", "server mappings"},
        {"data/client.lzma", "binary patch"},
        {"data/server.lzma", "server patch"},
    };
    return installer;
}

std::string fake_client_jar() {
    return make_jar({{"net/minecraft/client/main/Main.class", "not really a class"}});
}

}  // namespace testing_support
