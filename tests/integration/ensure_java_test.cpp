#include "install/java.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "bytes.h"
#include "canceller.h"
#include "fake_network.h"
#include "install_run.h"
#include "java_fixture.h"
#include "sandbox.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeNetwork;
using testing_support::InstallRun;
using testing_support::Packing;
using testing_support::read_file;
using testing_support::sha256_hex;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

const std::string cdn = "cdn.duskmere.net";
// No Java will report this major for a long time, so no runtime on the machine satisfies it.
constexpr unsigned absent_major = 99;

fs::path script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A folder laid out like a runtime whose java reports `major`.
fs::path fake_runtime(const fs::path& folder, unsigned major) {
    script(folder / "bin/java", "echo 'openjdk version \"" + std::to_string(major) + ".0.1\"' >&2");
    return folder;
}

// A ZIP of plain files, for archives that are not runtimes.
std::string zip_of(const TempDir& tmp, const std::vector<std::pair<std::string, std::string>>& files, int perm = 0644) {
    fs::path folder = tmp / "zip-source";
    fs::remove_all(folder);
    for (const auto& [name, content] : files) {
        tmp.write("zip-source/" + name, content);
        fs::permissions(folder / name, static_cast<fs::perms>(perm));
    }
    fs::path zip = tmp / "packed.zip";
    testing_support::pack_folder(folder, zip, Packing::zip);
    return read_file(zip);
}

// A runtime whose java reports `major`, with a large "lib/modules" after it, packed as gzip-tar.
std::string packed_runtime(const TempDir& tmp, unsigned major, std::string modules = {}) {
    const fs::path folder = tmp / "packed-runtime";
    fs::remove_all(folder);
    fake_runtime(folder / "jdk", major);
    if (modules.empty()) {
        std::mt19937 gen(11);
        modules.resize(400'000);
        for (char& c : modules) c = static_cast<char>(gen());
    }
    tmp.write("packed-runtime/jdk/lib/modules", modules);
    const fs::path archive = tmp / "packed-runtime.tar.gz";
    testing_support::pack_folder(folder, archive, Packing::tar_gz);
    return read_file(archive);
}

// Each test gets its own data folder and a JAVA_HOME that names nothing, so only what the test
// sets up (and the machine's own system folders) can be chosen.
class EnsureJava : public testing::Test {
protected:
    EnsureJava() {
        env.set("DUSKMERE_HOME", data.path().string()).unset("DUSKMERE_CDN").unset("JAVA_HOME");
    }

    // Serves an archive on the CDN and returns the runtime entry that offers it.
    json offer(const std::string& path, const std::string& bytes, json extra = json::object()) {
        net.file(cdn, path, bytes);
        json entry = {{"url", FakeNetwork::url(cdn, path)}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
        entry.update(extra);
        return entry;
    }

    static json manifest_with(unsigned major, const json& entry) {
        return {{"javaVersion", std::to_string(major)}, {"java", {{"linux-x64", entry}}}};
    }

    fs::path runtime_dir(unsigned major) const { return data / "runtime" / ("java-" + std::to_string(major)); }

    TempDir data;
    TempDir tmp;
    ScopedEnv env;
    FakeNetwork net;
};

}  // namespace

TEST_F(EnsureJava, ProvisionsTheIndexedRuntimeOnceAndReusesIt) {
    const unsigned major = testing_support::jdk_major();
    const std::string archive = read_file(testing_support::small_runtime_archive(Packing::tar_gz));
    const std::string index_path = "/launcher/runtime/java-" + std::to_string(major) + "/index.json";
    net.json(cdn, index_path, {{"linux-x64", offer("/files/jdk-small.tar.gz", archive)}, {"windows-x64", {}}});
    const json manifest = {{"javaVersion", std::to_string(major)}};

    InstallRun first;
    auto java = install::ensure_java(first.ctx, manifest, "default");

    ASSERT_TRUE(java) << java.error();
    EXPECT_EQ(*java, runtime_dir(major) / "jdk-small/bin/java");
    EXPECT_EQ(install::java_major(*java), major);
    EXPECT_FALSE(fs::exists(data / "runtime" / ("java-" + std::to_string(major) + "-linux-x64.tar.gz")));
    const std::string m = std::to_string(major);
    EXPECT_EQ(first.messages("java"),
              (std::vector<std::string>{"Перевірка Java " + m, "Завантаження Java " + m, "Розпакування Java " + m}));
    EXPECT_EQ(net.count(cdn, "/files/jdk-small.tar.gz"), 1u);

    const size_t requests = net.requests().size();
    InstallRun second;
    EXPECT_EQ(install::ensure_java(second.ctx, manifest, ""), java);
    EXPECT_EQ(net.requests().size(), requests);
}

TEST_F(EnsureJava, UnpacksTheManifestsRuntimeByItsKind) {
    const unsigned major = testing_support::jdk_major();
    const std::string tar_gz = read_file(testing_support::small_runtime_archive(Packing::tar_gz));
    const std::string zip = read_file(testing_support::small_runtime_archive(Packing::zip));
    struct Case {
        std::string what, served_at, bytes;
        json entry;  // url and sha256 are added
    } cases[] = {
        {"a ZIP named by a file", "/launcher/runtime/jdk.zip", zip, {{"file", "/runtime/jdk.zip"}}},
        {"a gzip-tar named by a file", "/launcher/runtime/jdk.tar.gz", tar_gz, {{"file", "runtime/jdk.tar.gz"}}},
        {"a kind that overrides the address", "/files/jdk.bin", tar_gz, {{"archive", "tgz"}}},
        {"an address relative to the API", "/api/files/jdk.zip", zip, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data / "runtime");
        net.file(c.served_at.starts_with("/api") ? "duskmere.net" : cdn, c.served_at, c.bytes);
        json entry = c.entry;
        entry["sha256"] = sha256_hex(c.bytes);
        if (!entry.contains("file"))
            entry["url"] = c.served_at.starts_with("/api") ? "files/jdk.zip" : FakeNetwork::url(cdn, c.served_at);

        InstallRun run;
        auto java = install::ensure_java(run.ctx, manifest_with(major, entry), "");

        ASSERT_TRUE(java) << java.error();
        EXPECT_EQ(*java, runtime_dir(major) / "jdk-small/bin/java");
        // The ZIP's stored modes make its programs runnable.
        EXPECT_EQ(install::java_major(*java), major);
    }
}

TEST_F(EnsureJava, AFailedOfferFallsBackToTheMachineOrNamesItsCause) {
    const std::string runtime = read_file(testing_support::small_runtime_archive(Packing::tar_gz));
    const std::string no_java = zip_of(tmp, {{"jdk/release", "JAVA_VERSION=99"}});
    const std::string dead_java = zip_of(tmp, {{"jdk/bin/java", "not a program"}}, 0755);
    struct Case {
        std::string what;
        json entry;
        std::string error;
    } cases[] = {
        {"no digest", {{"url", FakeNetwork::url(cdn, "/x.zip")}}, "в індексі Java немає SHA-256"},
        {"a short digest", {{"url", FakeNetwork::url(cdn, "/x.zip")}, {"sha256", std::string(63, 'a')}},
         "в індексі Java немає SHA-256"},
        {"a digest that is not hexadecimal", {{"url", FakeNetwork::url(cdn, "/x.zip")}, {"sha256", std::string(63, 'a') + "g"}},
         "в індексі Java немає SHA-256"},
        {"no address", {{"sha256", std::string(64, 'a')}, {"url", ""}}, "в індексі Java немає адреси"},
        {"the vendor's host", {{"url", "https://piston-data.mojang.com/jdk.zip"}, {"sha256", std::string(64, 'a')}},
         "Java дозволено брати лише з серверів Duskmere"},
        {"a foreign host", {{"url", "https://foreign.example/jdk.zip"}, {"sha256", std::string(64, 'a')}},
         "Відхилено адресу з невідомого джерела: foreign.example"},
        {"an unknown kind", offer("/files/jdk.7z", no_java, {{"archive", "7z"}}), "невідомий формат архіву Java: 7z"},
        {"a kind that names a file elsewhere", offer("/files/jdk.evil", no_java, {{"archive", "zip/../../../evil"}}),
         "невідомий формат архіву Java: zip/../../../evil"},
        {"an archive without java", offer("/files/nojava.zip", no_java),
         "архів Java розпаковано, але java не знайдено"},
        {"a java that does not run", offer("/files/dead.zip", dead_java), "розпакована Java не запускається"},
        {"a runtime of a lower major", offer("/files/jdk.tar.gz", runtime),
         "у архіві Java " + std::to_string(testing_support::jdk_major()) + ", а потрібна 99"},
        {"a runtime of a higher major",
         offer("/files/jdk-100.tar.gz", packed_runtime(tmp, absent_major + 1, "modules")),
         "у архіві Java 100, а потрібна 99"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallRun run;
        auto java = install::ensure_java(run.ctx, manifest_with(absent_major, c.entry), "");
        EXPECT_EQ(java, Result<fs::path>(fail("Не вдалося встановити Java 99: " + c.error)));
    }
    // The unknown kind was downloaded and stays for a later attempt; the refused kind was never fetched.
    EXPECT_TRUE(fs::is_regular_file(data / "runtime/java-99-linux-x64.7z"));
    EXPECT_EQ(net.count(cdn, "/files/jdk.evil"), 0u);
    EXPECT_FALSE(fs::exists(data / "evil"));

    // With a runtime of the right major on the machine, the same failure goes unnoticed.
    fake_runtime(tmp / "home-java", absent_major);
    env.set("JAVA_HOME", (tmp / "home-java").string());
    InstallRun run;
    EXPECT_EQ(install::ensure_java(run.ctx, manifest_with(absent_major, {{"url", "/x.zip"}}), ""),
              Result<fs::path>(tmp / "home-java/bin/java"));
}

// A cancel while the runtime is fetched is no failed offer: the step says only "Скасовано", which
// the page takes for a cancelled launch, even where the machine has no Java to fall back to.
TEST_F(EnsureJava, ACancelWhileTheRuntimeIsFetchedEndsWithCancelledAlone) {
    const std::string index = "/launcher/runtime/java-99/index.json";
    struct Case {
        std::string what, path;
        json manifest;
    } cases[] = {
        {"the runtime index", index, {{"javaVersion", "99"}}},
        {"the runtime's archive", "/files/jdk.tar.gz",
         manifest_with(absent_major, offer("/files/jdk.tar.gz", packed_runtime(tmp, absent_major)))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net.fault(cdn, c.path, {.times = 1, .stall_after = 0, .stall = std::chrono::seconds(60)});
        const std::size_t before = net.count(cdn, c.path);
        const std::size_t stalls_before = net.stalls();
        InstallRun run;
        // Once the request has met its silent server.
        testing_support::Canceller canceller(
            [&] { return net.count(cdn, c.path) > before && net.stalls() > stalls_before; },
            [&] { run.cancel = true; });
        EXPECT_EQ(install::ensure_java(run.ctx, c.manifest, ""), Result<fs::path>(fail("Скасовано")));
        const auto ended = std::chrono::steady_clock::now();
        const auto cancelled_at = canceller.join();
        ASSERT_TRUE(cancelled_at);
        // Well before the stall ends; the slack is for a loaded machine under a sanitizer.
        EXPECT_LE(ended - *cancelled_at, std::chrono::seconds(5));
        EXPECT_FALSE(fs::exists(runtime_dir(absent_major)));
    }
}

TEST_F(EnsureJava, NeverTrustsAHalfUnpackedRuntime) {
    const std::string whole = packed_runtime(tmp, absent_major);
    // Cut inside lib/modules: bin/java has been written and runs by then.
    const std::string cut = whole.substr(0, whole.size() * 3 / 5);
    // An earlier runtime of another major stands in the runtime folder.
    fake_runtime(runtime_dir(absent_major) / "old", absent_major - 1);
    const json truncated = manifest_with(absent_major, offer("/files/cut.tar.gz", cut));

    for (int call = 1; call <= 2; ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        InstallRun run;
        auto java = install::ensure_java(run.ctx, truncated, "");
        ASSERT_FALSE(java) << *java;
        EXPECT_TRUE(java.error().starts_with("Не вдалося встановити Java 99: Пошкоджений архів: ")) << java.error();
        EXPECT_FALSE(fs::exists(runtime_dir(absent_major) / "jdk"));
        EXPECT_TRUE(fs::is_regular_file(runtime_dir(absent_major) / "old/bin/java"));
        // Nothing but the earlier runtime and the archive, kept for the next attempt.
        for (const auto& entry : fs::directory_iterator(data / "runtime"))
            EXPECT_TRUE(entry.path() == runtime_dir(absent_major) || entry.path().extension() == ".gz")
                << entry.path();
    }

    InstallRun good;
    const json whole_offer = manifest_with(absent_major, offer("/files/whole.tar.gz", whole));
    auto java = install::ensure_java(good.ctx, whole_offer, "");
    ASSERT_TRUE(java) << java.error();
    EXPECT_EQ(*java, runtime_dir(absent_major) / "jdk/bin/java");
    EXPECT_FALSE(fs::exists(runtime_dir(absent_major) / "old"));

    // What a launcher killed while unpacking a later runtime left beside it is removed, and the
    // complete runtime is still the one used, without a request.
    fake_runtime(data / "runtime/java-99.unpacking/jdk", absent_major);
    const size_t requests = net.requests().size();
    InstallRun later;
    EXPECT_EQ(install::ensure_java(later.ctx, truncated, ""), java);
    EXPECT_EQ(net.requests().size(), requests);
    EXPECT_FALSE(fs::exists(data / "runtime/java-99.unpacking"));
}

TEST_F(EnsureJava, ARuntimeThatWouldFillTheDiskStopsAndLeavesNothingUnpacked) {
    testing_support::sandbox_pki();  // mounting needs the sandbox's own namespace
    struct Case {
        std::string what, disk;
        size_t zeros;  // zeros pack into a few KiB, which fit on either disk; unpacked they take their size
    } cases[] = {
        {"a runtime larger than the disk", "size=2m", 8 << 20},
        {"a runtime that fits but would leave the disk nearly full", "size=80m", 64 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = packed_runtime(tmp, absent_major, std::string(c.zeros, '\0'));
        ASSERT_EQ(::mount("tmpfs", data.path().c_str(), "tmpfs", 0, c.disk.c_str()), 0) << std::strerror(errno);
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{data.path()};

        InstallRun run;
        auto java = install::ensure_java(run.ctx, manifest_with(absent_major, offer("/files/big.tar.gz", archive)), "");

        EXPECT_EQ(java,
                  Result<fs::path>(fail("Не вдалося встановити Java 99: на диску бракує місця, щоб розпакувати архів")));
        // Only the archive is left, for a later attempt once there is room.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(data / "runtime")) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<fs::path>{"java-99-linux-x64.tar.gz"});
    }
}

// What a launcher killed inside a provisioning leaves, met by the next launch while the runtime
// index is down, so that only what is on disk can serve it: a runtime that passed its check is
// never lost, one that was still being unpacked or checked is never trusted, and an archive
// whose runtime is in place goes.
TEST_F(EnsureJava, WhatAKillInsideTheSwapLeavesCostsNoCheckedRuntime) {
    const fs::path folder = runtime_dir(absent_major);
    const fs::path replaced = data / "runtime/java-99.replaced";
    const fs::path unpacking = data / "runtime/java-99.unpacking";
    const std::string archive = packed_runtime(tmp, absent_major);
    net.fault(cdn, "/launcher/runtime/java-99/index.json", {.times = 0, .status = 503});
    const Result<fs::path> earlier = folder / "earlier/bin/java";
    const Result<fs::path> unavailable = fail("Java 99 не знайдено, а сервер Duskmere зараз недоступний. Перевірте "
                                              "інтернет або вкажіть шлях до Java 99 у налаштуваннях.");
    struct Case {
        std::string what;
        std::function<void()> leave;
        Result<fs::path> result;
    } cases[] = {
        {"the earlier runtime moved aside", [&] { fake_runtime(replaced / "earlier", absent_major); }, earlier},
        {"the earlier runtime moved aside beside a whole new one",
         [&] {
             fake_runtime(replaced / "earlier", absent_major);
             fake_runtime(unpacking / "unpacked", absent_major);
         },
         earlier},
        {"a whole new runtime that was never put in place",
         [&] { fake_runtime(unpacking / "unpacked", absent_major); }, unavailable},
        {"the archive of the runtime in place",
         [&] {
             fake_runtime(folder / "earlier", absent_major);
             data.write("runtime/java-99-linux-x64.tar.gz", archive);
         },
         earlier},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data / "runtime");
        c.leave();

        InstallRun run;
        EXPECT_EQ(install::ensure_java(run.ctx, {{"javaVersion", "99"}}, ""), c.result);

        // Nothing but the runtime, where there is one.
        std::vector<fs::path> left;
        for (const auto& entry : fs::directory_iterator(data / "runtime")) left.push_back(entry.path().filename());
        EXPECT_EQ(left, c.result ? std::vector<fs::path>{"java-99"} : std::vector<fs::path>{});
    }
}

TEST_F(EnsureJava, WithoutAnOfferNamesTheServerUnavailable) {
    struct Case {
        std::string what;
        std::function<void()> serve;
    } cases[] = {
        {"no index", [] {}},
        // Each case meets its own fault once, so the later ones are served what they set up.
        {"an index that fails",
         [&] { net.fault(cdn, "/launcher/runtime/java-99/index.json", {.times = 1, .status = 500}); }},
        {"an index that is not JSON", [&] { net.file(cdn, "/launcher/runtime/java-99/index.json", "<html>"); }},
        {"an index for other systems", [&] { net.json(cdn, "/launcher/runtime/java-99/index.json", {{"macos", {}}}); }},
        {"an index nested a million levels deep",
         [&] {
             net.file(cdn, "/launcher/runtime/java-99/index.json",
                      R"({"linux-x64": )" + testing_support::nested_arrays(1'000'000) + "}");
         }},
    };
    // Every case fails with the text of no index at all, so each proves that it asked.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        const std::size_t before = net.count(cdn, "/launcher/runtime/java-99/index.json");
        InstallRun run;
        EXPECT_EQ(install::ensure_java(run.ctx, {{"javaVersion", "99"}}, "default"),
                  Result<fs::path>(fail("Java 99 не знайдено, а сервер Duskmere зараз недоступний. Перевірте "
                                        "інтернет або вкажіть шлях до Java 99 у налаштуваннях.")));
        EXPECT_EQ(net.count(cdn, "/launcher/runtime/java-99/index.json"), before + 1);
    }

    // An index address on the vendor's hosts is not even asked.
    env.set("DUSKMERE_CDN", "https://piston-data.mojang.com");
    InstallRun run;
    EXPECT_FALSE(install::ensure_java(run.ctx, {{"javaVersion", "99"}}, ""));
    EXPECT_EQ(net.count("piston-data.mojang.com", "/launcher/runtime/java-99/index.json"), 0u);
}

TEST_F(EnsureJava, PassesOverRuntimesOfTheWrongMajor) {
    const unsigned major = testing_support::jdk_major();
    // An earlier runtime and JAVA_HOME both report another major; the offered one is taken and
    // replaces the earlier runtime.
    fake_runtime(runtime_dir(major) / "old", major + 1);
    fake_runtime(tmp / "home-java", major + 2);
    env.set("JAVA_HOME", (tmp / "home-java").string());
    const std::string zip = read_file(testing_support::small_runtime_archive(Packing::zip));

    InstallRun run;
    auto java = install::ensure_java(run.ctx, manifest_with(major, offer("/files/jdk.zip", zip)), "");

    ASSERT_TRUE(java) << java.error();
    EXPECT_EQ(*java, runtime_dir(major) / "jdk-small/bin/java");
    EXPECT_FALSE(fs::exists(runtime_dir(major) / "old"));

    // Without an offer, the machine's system folders supply a runtime of the right major.
    fs::remove_all(data / "runtime");
    InstallRun again;
    auto installed = install::ensure_java(again.ctx, {{"javaVersion", std::to_string(major)}}, "");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_NE(*installed, tmp / "home-java/bin/java");
    EXPECT_EQ(install::java_major(*installed), major);
}

TEST_F(EnsureJava, PassesOverAnEmptyOrRelativeJavaHome) {
    const unsigned major = testing_support::jdk_major();
    // Runtimes of the right major right where an empty or relative JAVA_HOME would lead.
    fake_runtime(tmp.path(), major);
    fake_runtime(tmp / "rel", major);
    const fs::path previous = fs::current_path();
    fs::current_path(tmp.path());
    for (std::string home : {"", ".", "rel", " "}) {
        SCOPED_TRACE("JAVA_HOME=\"" + home + "\"");
        env.set("JAVA_HOME", home);
        InstallRun run;
        auto java = install::ensure_java(run.ctx, {{"javaVersion", std::to_string(major)}}, "");
        ASSERT_TRUE(java) << java.error();
        EXPECT_TRUE(java->is_absolute() || *java == "java") << *java;
        EXPECT_NE(fs::weakly_canonical(*java).parent_path().parent_path(), fs::canonical(tmp.path()));
        EXPECT_NE(fs::weakly_canonical(*java).parent_path().parent_path(), fs::canonical(tmp / "rel"));
    }
    fs::current_path(previous);
}

TEST_F(EnsureJava, UsesTheConfiguredJavaAlone) {
    const unsigned major = testing_support::jdk_major();
    const fs::path real = testing_support::small_runtime() / "bin/java";
    const fs::path not_java = script(tmp / "not-java", "echo hello");
    fake_runtime(tmp / "home-java", major);
    env.set("JAVA_HOME", (tmp / "home-java").string());
    const json manifest = {{"javaVersion", std::to_string(major)}};
    struct Case {
        std::string configured;
        Result<fs::path> result;
    } cases[] = {
        {real.string(), real},
        {"  " + real.string() + "\t", real},
        {"default", tmp / "home-java/bin/java"},
        {" \t ", tmp / "home-java/bin/java"},
        {" default", fail("Файл Java з налаштувань не знайдено.")},
        {(tmp / "missing").string(), fail("Файл Java з налаштувань не знайдено.")},
        {tmp.path().string(), fail("Файл Java з налаштувань не знайдено.")},
        {not_java.string(), fail("Вказаний у налаштуваннях файл не є Java.")},
    };
    for (const Case& c : cases) {
        InstallRun run;
        EXPECT_EQ(install::ensure_java(run.ctx, manifest, c.configured), c.result) << c.configured;
    }
    // A program that floods its output, says far too much and ends, or never ends (given up on
    // after about 10 s), is not Java either.
    const std::string says_21 = "echo 'openjdk version \"21.0.3\"' >&2; ";
    for (const fs::path& program :
         {script(tmp / "flooding", says_21 + "exec yes"),
          script(tmp / "talkative", says_21 + "head -c 100000 /dev/zero | tr '\\0' x >&2"),
          script(tmp / "hanging", says_21 + "exec sleep 600")}) {
        InstallRun run;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(install::ensure_java(run.ctx, {{"javaVersion", "21"}}, program.string()),
                  Result<fs::path>(fail("Вказаний у налаштуваннях файл не є Java.")))
            << program;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40)) << program;
    }
    InstallRun run;
    EXPECT_EQ(install::ensure_java(run.ctx, {{"javaVersion", "99"}}, real.string()),
              Result<fs::path>(fail("Вказана в налаштуваннях Java має версію " + std::to_string(major) +
                                    ", а потрібна 99.")));
}
