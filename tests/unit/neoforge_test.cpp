#include "install/neoforge.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(MavenPath, TurnsCoordinatesIntoLibraryPaths) {
    struct Case {
        const char* coordinate;
        std::optional<std::string> path;
    } cases[] = {
        {"net.neoforged:neoforge:21.1.248:installer", "net/neoforged/neoforge/21.1.248/neoforge-21.1.248-installer.jar"},
        {"a.b:c:1.0", "a/b/c/1.0/c-1.0.jar"},
        {"a.b:c:1.0@zip", "a/b/c/1.0/c-1.0.zip"},
        {"net.minecraft:client:1.21.1-20240808:mappings@txt", "net/minecraft/client/1.21.1-20240808/client-1.21.1-20240808-mappings.txt"},
        // Everything after the first "@" is the extension, further "@" included.
        {"g:a:v@tar@gz", "g/a/v/a-v.tar@gz"},
        {"g:a:v:c:x", "g/a/v/a-v-c.jar"},
        {"g::v", "g//v/-v.jar"},
        {"g:a:v:", "g/a/v/a-v-.jar"},
        {"g:a", std::nullopt},
        {"g:a@zip", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(install::maven_path(c.coordinate), c.path) << c.coordinate;
}

TEST(EffectiveLoader, ChoosesTheLoaderFromTheManifestAndTheModSelection) {
    const json required_mod = json::array({{{"path", "mods/x.jar"}}});
    const json client_loader = {{"loader", "NeoForge"}, {"version", "21.1.249"}};
    struct Case {
        json manifest;
        bool optional_mods;
        std::pair<std::string, std::string> expected;
    } cases[] = {
        {json::object(), false, {"vanilla", ""}},
        {{{"loader", ""}, {"loaderVersion", 7}}, false, {"vanilla", ""}},
        {{{"loader", "NeoForge"}, {"loaderVersion", " 21.1.248 "}}, false, {"neoforge", " 21.1.248 "}},
        // Full Unicode lower-casing, no trimming.
        {{{"loader", "ВАНІЛЬ "}}, false, {"ваніль ", ""}},
        {{{"loader", "forge"}, {"loaderVersion", "47.1"}, {"clientLoader", client_loader}}, true, {"forge", "47.1"}},
        // The mods rule: required mod jars on a plain build with a loader version.
        {{{"loaderVersion", "21.1.248"}, {"files", required_mod}}, false, {"neoforge", "21.1.248"}},
        {{{"loader", "Vanilla"}, {"loaderVersion", "21.1.248"}, {"files", required_mod}}, false, {"neoforge", "21.1.248"}},
        {{{"loaderVersion", "21.1.248"}, {"files", {{{"path", "mods/x.jar"}, {"optional", true}}}}}, false, {"vanilla", "21.1.248"}},
        {{{"loaderVersion", "21.1.248"}, {"files", {{{"path", "mods/x.jar"}, {"optional", "true"}}}}}, false, {"neoforge", "21.1.248"}},
        {{{"loaderVersion", "21.1.248"}, {"files", {{{"path", "mods/X.JAR"}}, {{"path", "config/mods/x.jar"}}, {{"path", 5}}}}}, false, {"vanilla", "21.1.248"}},
        {{{"loaderVersion", "21.1.248"}, {"files", {{"path", "mods/x.jar"}}}}, false, {"vanilla", "21.1.248"}},
        // The client-loader rule: only with optional mods selected, only for a plain build.
        {{{"loaderVersion", ""}, {"files", required_mod}, {"clientLoader", client_loader}}, true, {"neoforge", "21.1.249"}},
        {{{"loaderVersion", ""}, {"files", required_mod}, {"clientLoader", client_loader}}, false, {"vanilla", ""}},
        {{{"clientLoader", {{"loader", "neoforge"}, {"version", ""}}}}, true, {"vanilla", ""}},
        {{{"clientLoader", {{"loader", "neoforge"}}}}, true, {"vanilla", ""}},
        {{{"clientLoader", "neoforge"}}, true, {"vanilla", ""}},
        // The mods rule comes first.
        {{{"loaderVersion", "21.1.248"}, {"files", required_mod}, {"clientLoader", client_loader}}, true, {"neoforge", "21.1.248"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(install::effective_loader(c.manifest, c.optional_mods), c.expected) << c.manifest.dump();
}
