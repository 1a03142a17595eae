#include "util/digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

const std::string sha1_abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string sha256_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string sha1_empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string sha256_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

// The digest as coreutils computes it, an implementation independent of ours.
std::string coreutils_digest(const fs::path& file, bool is_sha1) {
    std::string command = std::string(is_sha1 ? "sha1sum" : "sha256sum") + " '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[160] = {};
    std::string out = std::fgets(line, sizeof line, pipe) ? std::string(line) : std::string();
    ::pclose(pipe);
    return out.substr(0, out.find(' '));
}

}  // namespace

TEST(ExpectedDigest, FromPairPrefersAValidSha256ThenAValidSha1) {
    const std::string sha256_63 = sha256_abc.substr(0, 63);
    const std::string sha256_g = sha256_abc.substr(0, 63) + "g";
    struct Case {
        std::optional<std::string> sha256, sha1;
        std::optional<util::Expected> expected;
    } cases[] = {
        {upper(sha256_abc), sha1_abc, util::Expected{sha256_abc, false}},
        {sha256_abc, std::nullopt, util::Expected{sha256_abc, false}},
        {sha256_63, upper(sha1_abc), util::Expected{sha1_abc, true}},
        {sha256_g, sha1_abc, util::Expected{sha1_abc, true}},
        {" " + sha256_abc, sha1_abc, util::Expected{sha1_abc, true}},
        {std::nullopt, sha1_abc, util::Expected{sha1_abc, true}},
        {sha256_63, sha1_abc + "0", std::nullopt},
        {sha256_abc + "0", " " + sha1_abc, std::nullopt},
        {sha1_abc, std::nullopt, std::nullopt},  // a SHA-1 in the SHA-256 member is no SHA-256
        {"", "", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto view = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        EXPECT_EQ(util::Expected::from_pair(view(c.sha256), view(c.sha1)), c.expected)
            << c.sha256.value_or("-") << " / " << c.sha1.value_or("-");
    }
}

TEST(ExpectedDigest, Sha1IsTrimmedAndLowerCasedButNotChecked) {
    EXPECT_EQ(util::Expected::sha1(" \t" + upper(sha1_abc) + "\n"), (util::Expected{sha1_abc, true}));
    EXPECT_EQ(util::Expected::sha1("not a digest"), (util::Expected{"not a digest", true}));
    EXPECT_EQ(util::Expected::sha1(""), (util::Expected{"", true}));
}

TEST(IsHex, NeedsExactlyNDigitsOfEitherCase) {
    struct Case {
        std::string text;
        size_t n;
        bool hex;
    } cases[] = {
        {sha256_abc, 64, true},
        {upper(sha256_abc), 64, true},
        {sha256_abc.substr(0, 63) + "g", 64, false},
        {sha256_abc.substr(0, 63) + " ", 64, false},
        {sha256_abc.substr(0, 63), 64, false},
        {sha256_abc, 40, false},
        {"0123456789abcdefABCDEF", 22, true},
        {"", 0, true},
        {"", 1, false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::is_hex(c.text, c.n), c.hex) << c.text << " " << c.n;
}

TEST(HashFile, GivesTheKnownDigestsOfSmallFiles) {
    TempDir tmp;
    auto empty = tmp.write("empty", "");
    auto abc = tmp.write("abc", "abc");
    EXPECT_EQ(util::hash_file(empty, true), sha1_empty);
    EXPECT_EQ(util::hash_file(empty, false), sha256_empty);
    EXPECT_EQ(util::hash_file(abc, true), sha1_abc);
    EXPECT_EQ(util::hash_file(abc, false), sha256_abc);
}

TEST(HashFile, FilesLargerThanOneBufferDigestLikeAnyOtherTool) {
    TempDir tmp;
    std::string content;
    for (size_t i = 0; i < 700'001; ++i) content += static_cast<char>((i * 7 + i / 251) & 0xff);
    auto file = tmp.write("big.bin", content);
    for (bool is_sha1 : {true, false}) {
        auto digest = util::hash_file(file, is_sha1);
        ASSERT_TRUE(digest.has_value());
        EXPECT_EQ(*digest, coreutils_digest(file, is_sha1)) << is_sha1;

        // The streaming hasher gives the same digest however the bytes are cut.
        util::Hasher hasher(is_sha1);
        for (size_t at = 0, step = 1; at < content.size(); at += step, step = step * 3 + 1)
            hasher.update(std::string_view(content).substr(at, step));
        EXPECT_EQ(hasher.hex(), *digest);
        EXPECT_EQ(hasher.hex(), *digest);
    }
}

TEST(HashFile, GivesNothingForWhatCannotBeReadAsAFile) {
    TempDir tmp;
    fs::create_directories(tmp / "dir");
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    fs::create_symlink(tmp / "missing", tmp / "dangling");
    for (const fs::path& path : {tmp / "missing", tmp / "dir", tmp / "fifo", tmp / "dangling"}) {
        EXPECT_EQ(util::hash_file(path, true), std::nullopt) << path;
        EXPECT_EQ(util::hash_file(path, false), std::nullopt) << path;
    }
    // Opens as a regular file, then its first read fails (nothing is mapped at address 0).
    EXPECT_EQ(util::hash_file("/proc/self/mem", false), std::nullopt);
}

TEST(HashFile, GivesNothingForAFileWithoutReadPermission) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir tmp;
    auto file = tmp.write("secret", "abc");
    fs::permissions(file, fs::perms::none);
    EXPECT_EQ(util::hash_file(file, true), std::nullopt);
}

TEST(FileMatches, NeedsARegularFileWithTheSameDigestText) {
    TempDir tmp;
    auto abc = tmp.write("abc", "abc");
    fs::create_directories(tmp / "dir");
    fs::create_symlink(abc, tmp / "link");
    struct Case {
        fs::path path;
        util::Expected expected;
        bool matches;
    } cases[] = {
        {abc, {sha1_abc, true}, true},
        {abc, {sha256_abc, false}, true},
        {tmp / "link", {sha1_abc, true}, true},
        {abc, {upper(sha1_abc), true}, false},  // only a record built by Expected is lower-cased
        {abc, {sha1_abc, false}, false},
        {abc, {sha256_abc, true}, false},
        {abc, {"", true}, false},
        {tmp / "dir", {sha1_empty, true}, false},
        {tmp / "missing", {sha1_empty, true}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(util::file_matches(c.path, c.expected), c.matches) << c.path << " " << c.expected.hex;
}

TEST(VersionNewer, ComparesThreeNumericParts) {
    struct Case {
        std::string a, b;
        bool newer;
    } cases[] = {
        {"0.6.10", "0.6.2", true},
        {"v0.7.0", "0.6.2", true},
        {"vv0.7.0", "0.6.2", true},
        {" 0.6.3\n", "0.6.2", true},
        {"1.0", "0.9.9", true},
        {"1", "0.99.99", true},
        {"0.6.2", "0.6.10", false},
        {"0.6.2", "0.6.2", false},
        {"0.6", "0.6.0", false},
        {"0.6.0", "0.6", false},
        {"0.6.2.1", "0.6.2", false},
        {"1.0.0-beta", "1.0.0", false},
        {"1.0.1-beta", "1.0.0", true},
        {"1.0.0+5", "1.0.0", false},
        {"1-2-3", "1.2.2", true},
        {"1.2.x", "1.2.0", false},
        {"V1.0.0", "0.6.2", false},
        {"0.6.2", "V1.0.0", true},
        {"18446744073709551615.0.0", "18446744073709551614.0.0", true},
        {"18446744073709551616.0.0", "1.0.0", false},  // overflows, counts 0
        {"+1.0.0", "0.1.0", false},  // the empty first part counts 0
        {"", "0.0.0", false},
        {"0.0.1", "", true},
        {"١.0.0", "0.0.0", false},  // only ASCII digits count
    };
    for (const auto& c : cases) EXPECT_EQ(util::version_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}
