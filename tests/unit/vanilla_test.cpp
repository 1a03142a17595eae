#include "install/vanilla.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

const std::string sha1_a(40, 'a');
const std::string sha1_b(40, 'b');
const std::string sha256_c(64, 'c');
constexpr std::string_view base = "https://duskmere.net";

}  // namespace

TEST(OurLibraryIndex, TakesLibraryFilesWithAUsableDigest) {
    json manifest = {{"files",
                      {
                          {{"path", "libraries/a/a.jar"}, {"downloadUrl", "https://cdn.duskmere.net/a"},
                           {"url", "https://cdn.duskmere.net/other"}, {"sha256", sha256_c}, {"sha1", sha1_a}},
                          {{"path", "libraries/b/b.jar"}, {"downloadUrl", ""}, {"url", "/b"}, {"sha1", sha1_b}},
                          {{"path", "libraries/c/c.jar"}, {"sha256", "short"}, {"sha1", sha1_a}},
                          {{"path", "libraries/d/d.jar"}, {"url", "/d"}},
                          {{"path", "libraries/e/e.jar"}, {"url", 5}, {"sha1", sha1_a}},
                          {{"path", "mods/x.jar"}, {"url", "/x"}, {"sha1", sha1_a}},
                          {{"path", "Libraries/y.jar"}, {"url", "/y"}, {"sha1", sha1_a}},
                          {{"path", "libraries/b/b.jar"}, {"url", "/b2"}, {"sha1", sha1_a}},
                          "not an entry",
                      }}};

    install::LibraryIndex index = install::our_library_index(manifest);

    ASSERT_EQ(index.size(), 4u);
    EXPECT_EQ(index.at("a/a.jar").url, "https://cdn.duskmere.net/a");
    EXPECT_EQ(index.at("a/a.jar").expected, (util::Expected{sha256_c, false}));
    // The later entry for the same path replaced the earlier one.
    EXPECT_EQ(index.at("b/b.jar").url, "/b2");
    EXPECT_EQ(index.at("b/b.jar").expected, (util::Expected{sha1_a, true}));
    EXPECT_EQ(index.at("c/c.jar").url, "");
    EXPECT_EQ(index.at("c/c.jar").expected, (util::Expected{sha1_a, true}));
    EXPECT_EQ(index.at("e/e.jar").url, "");

    EXPECT_TRUE(install::our_library_index({{"files", "libraries/a.jar"}}).empty());
    EXPECT_TRUE(install::our_library_index(json::array()).empty());
}

TEST(LibraryJob, TakesTheVendorsLibrariesFromTheVendorAndAllOthersFromTheNetwork) {
    TempDir tmp;
    ScopedEnv env;
    env.set("DUSKMERE_HOME", tmp.path().string()).unset("DUSKMERE_CDN");
    const std::string path = "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar";
    const json vendor_artifact = {
        {"path", path}, {"url", "https://libraries.minecraft.net/" + path}, {"sha1", " " + std::string(40, 'A')}, {"size", 123}};
    install::LibraryIndex index = {
        {"mirrored/m.jar", {"https://cdn.duskmere.net/launcher/mirror/m.jar", {sha256_c, false}}},
        {"empty/e.jar", {"", {sha256_c, false}}},
        {"vendor/v.jar", {"https://libraries.minecraft.net/vendor/v.jar", {sha256_c, false}}},
        {"foreign/f.jar", {"https://foreign.example/f.jar", {sha256_c, false}}},
    };
    auto artifact = [&](std::string p, std::optional<std::string> sha1 = std::nullopt, json extra = json::object()) {
        json a = {{"path", std::move(p)}, {"url", "https://libraries.minecraft.net/whatever.jar"}};
        if (sha1) a["sha1"] = *sha1;
        a.update(extra);
        return a;
    };

    struct Expect {
        std::string url;
        util::Expected expected;
        bool vendor;
        std::optional<std::uint64_t> size;
    };
    struct Case {
        std::string what, name;
        json artifact;
        std::optional<Expect> job;  // nothing: no job
        std::string error;          // set: this error
    } cases[] = {
        {"a vendor library", "com.mojang:brigadier:1.3.10", vendor_artifact,
         Expect{"https://libraries.minecraft.net/" + path, {sha1_a, true}, true, 123}},
        {"the same artifact under another name", "org.lwjgl:lwjgl:3.3.3", vendor_artifact,
         Expect{"https://cdn.duskmere.net/launcher/libraries/" + path, {sha1_a, true}, false, 123}},
        {"a name that only looks like the vendor's", "com.mojang", vendor_artifact,
         Expect{"https://cdn.duskmere.net/launcher/libraries/" + path, {sha1_a, true}, false, 123}},
        {"a mirrored library keeps the manifest's digest", "x:m:1", artifact("mirrored/m.jar", sha1_a),
         Expect{"https://cdn.duskmere.net/launcher/mirror/m.jar", {sha256_c, false}, false, std::nullopt}},
        {"a mirror entry without address", "x:e:1", artifact("empty/e.jar", sha1_b),
         Expect{"https://cdn.duskmere.net/launcher/libraries/empty/e.jar", {sha1_b, true}, false, std::nullopt}},
        {"a size that is not a count", "x:s:1", artifact("s/s.jar", sha1_a, {{"size", -1}}),
         Expect{"https://cdn.duskmere.net/launcher/libraries/s/s.jar", {sha1_a, true}, false, std::nullopt}},
        {"no path", "x:n:1", json{{"url", "https://cdn.duskmere.net/n.jar"}, {"sha1", sha1_a}}, std::nullopt, ""},
        {"an empty path", "x:n:1", artifact("", sha1_a), std::nullopt, ""},
        {"a path that leaves the folder", "x:p:1", artifact("../evil.jar", sha1_a), std::nullopt,
         "Небезпечний шлях у маніфесті: ../evil.jar"},
        {"a vendor library without address", "com.mojang:a:1", json{{"path", "a.jar"}, {"sha1", sha1_a}},
         std::nullopt, "Немає адреси для com.mojang:a:1"},
        {"a vendor library from the network", "com.mojang:b:1",
         json{{"path", "b.jar"}, {"url", "https://cdn.duskmere.net/b.jar"}, {"sha1", sha1_a}}, std::nullopt,
         "Бібліотека Mojang com.mojang:b:1 має бути з офіційного сервера Mojang"},
        {"a vendor library without digest", "com.mojang:c:1", artifact("c.jar"), std::nullopt,
         "Немає хешу для com.mojang:c:1"},
        {"another library without digest", "org.d:d:1", artifact("d.jar"), std::nullopt, "Немає хешу для org.d:d:1"},
        {"a library without name or digest", "", artifact("d.jar"), std::nullopt, "Немає хешу для "},
        {"a mirror entry on the vendor's host", "org.v:v:1", artifact("vendor/v.jar", sha1_a), std::nullopt,
         "Бібліотеку org.v:v:1 дозволено брати лише з нашого API"},
        {"a mirror entry on a foreign host", "org.f:f:1", artifact("foreign/f.jar", sha1_a), std::nullopt,
         "Відхилено адресу з невідомого джерела: foreign.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = install::library_job(base, c.name, c.artifact, index);
        if (!c.error.empty()) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        if (!c.job) {
            EXPECT_FALSE(*result);
            continue;
        }
        ASSERT_TRUE(*result);
        const download::Job& job = **result;
        EXPECT_EQ(job.url, c.job->url);
        EXPECT_EQ(job.expected, c.job->expected);
        EXPECT_EQ(job.vendor, c.job->vendor);
        EXPECT_EQ(job.size, c.job->size);
        EXPECT_EQ(job.target, tmp.path() / "libraries" / c.artifact["path"].get<std::string>());
        EXPECT_FALSE(job.source);
    }
}

TEST(LocalMinecraftObjects, IsThePlayersOwnObjectFolderWhenItExists) {
    TempDir tmp;
    ScopedEnv env;
    env.set("HOME", tmp.path().string());
    EXPECT_EQ(install::local_minecraft_objects(), std::nullopt);
    tmp.write(".minecraft/assets/objects", "a file, not a folder");
    EXPECT_EQ(install::local_minecraft_objects(), std::nullopt);
    fs::remove(tmp / ".minecraft/assets/objects");
    fs::create_directories(tmp / ".minecraft/assets/objects");
    EXPECT_EQ(install::local_minecraft_objects(), tmp / ".minecraft/assets/objects");
}
