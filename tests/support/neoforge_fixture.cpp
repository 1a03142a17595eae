#include "neoforge_fixture.h"

#include <fmt/format.h>
#include <glib.h>

#include <stdexcept>

#include "java_fixture.h"
#include "temp_dir.h"
#include "util/digest.h"

namespace testing_support {

namespace {

using nlohmann::json;

}  // namespace

std::filesystem::path java_program() {
    gchar* found = g_find_program_in_path("java");
    if (found == nullptr) throw std::runtime_error("java is not on the search path");
    std::filesystem::path path = found;
    g_free(found);
    return path;
}

std::string make_jar(const std::map<std::string, std::string>& members) {
    TempDir dir;
    JarSpec spec;
    spec.resources.assign(members.begin(), members.end());
    return read_file(build_jar(dir / "out.jar", spec));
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
        auto source = [&](const char* name) {
            return JavaClass{fmt::format("fixture.{}", name), read_file(sources / fmt::format("{}.java", name))};
        };
        TempDir dir;
        const auto helper = build_jar(dir / "helper.jar", {.classes = {source("Helper")}});
        const auto tool =
            build_jar(dir / "tool.jar", {.classes = {source("Tool")}, .main_class = "fixture.Tool"}, {helper});
        const auto patcher =
            build_jar(dir / "patcher.jar", {.classes = {source("Patcher")}, .main_class = "fixture.Patcher"});
        return ProcessorJars{
            .tool = {"net.duskmere.test:tool:1.0", "net/duskmere/test/tool/1.0/tool-1.0.jar", read_file(tool)},
            .helper = {"net.duskmere.test:helper:1.0", "net/duskmere/test/helper/1.0/helper-1.0.jar", read_file(helper)},
            .patcher = {"net.duskmere.test:patcher:1.0:fatjar", "net/duskmere/test/patcher/1.0/patcher-1.0-fatjar.jar",
                        read_file(patcher)},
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
