// Faults of the machine rather than of the network: a disk that fills up, a folder that cannot
// be written. Each must end with a clear error and leave every good file as it was.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bytes.h"
#include "download.h"
#include "fake_network.h"
#include "temp_dir.h"
#include "util/digest.h"
#include "util/http.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeNetwork;
using testing_support::read_file;
using testing_support::sha1_hex;
using testing_support::TempDir;

// A folder of the test's own, replaced by a mount for the time of the test.
class Mounted {
public:
    Mounted(const fs::path& dir, const char* type, const char* options, unsigned long flags = 0) : dir_(dir) {
        fs::create_directories(dir);
        if (mount(type, dir.c_str(), type, flags, options) != 0) throw std::runtime_error("mount failed");
    }
    ~Mounted() { umount2(dir_.c_str(), MNT_DETACH); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

private:
    fs::path dir_;
};

Result<download::DownloadStats> fetch(const std::vector<download::Job>& jobs) {
    auto client = util::http_client("https://duskmere.net", 60);
    if (!client) return fail(client.error());
    std::atomic<bool> cancel = false;
    return download::run(*client, jobs, 4, cancel, [](auto...) {});
}

}  // namespace

TEST(FaultSurvival, DiskFillingUpDuringADownloadKeepsTheOldFiles) {
    FakeNetwork net;
    TempDir temp;
    const Mounted disk(temp / "disk", "tmpfs", "size=1m");
    const std::string small = "config that fits";
    const std::string big(3 << 20, 'x');
    net.file("cdn.duskmere.net", "/small", small);
    net.file("cdn.duskmere.net", "/big", big);
    // An older build's copy of the big file, which no failed update may destroy.
    const fs::path old_big = temp.write("disk/mods/big.jar", "older build");

    auto result = fetch({{.url = "https://cdn.duskmere.net/small", .target = temp / "disk/small.txt",
                               .expected = util::Expected::sha1(sha1_hex(small))},
                              {.url = "https://cdn.duskmere.net/big", .target = old_big,
                               .expected = util::Expected::sha1(sha1_hex(big))}});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Не вдалося завантажити файл"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("No space left on device"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(old_big), "older build");
}

TEST(FaultSurvival, ReadOnlyDataFolderFailsClearlyAndChangesNothing) {
    FakeNetwork net;
    TempDir temp;
    const std::string body = "asset";
    net.file("cdn.duskmere.net", "/asset", body);
    const fs::path kept = temp.write("data/assets/kept", "kept");
    const std::string data = (temp / "data").string();
    ASSERT_EQ(mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    auto result = fetch({{.url = "https://cdn.duskmere.net/asset", .target = temp / "data/assets/new",
                               .expected = util::Expected::sha1(sha1_hex(body))},
                              {.url = "https://cdn.duskmere.net/asset", .target = kept,
                               .expected = util::Expected::sha1(sha1_hex(body))}});
    umount2(data.c_str(), MNT_DETACH);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Read-only file system"), std::string::npos) << result.error();
    EXPECT_EQ(read_file(kept), "kept");
    EXPECT_FALSE(fs::exists(temp / "data/assets/new"));
}
