/*
 * Makes app::save_settings fail on a full and on a read-only file system, and checks that it
 * returns the system's error text and leaves settings.json as it was. The fixture mounts a 256 KiB
 * tmpfs over the data folder of a temporary directory, points DUSKMERE_HOME at it and writes the
 * old settings there. The process needs the right to mount.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "app/state.h"
#include "sandbox.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// A small file system of its own for the data folder, so a test can fill it or make it read-only.
class SettingsOnItsOwnDisk : public ::testing::Test {
protected:
    SettingsOnItsOwnDisk() {
        testing_support::sandbox_pki();
        fs::create_directories(data());
        // Mounted before settings.json is written, since a later mount would hide the file. If
        // this throws, the destructor does not run, and there is nothing to unmount.
        if (::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=256k") != 0)
            throw std::runtime_error(std::string("mount: ") + std::strerror(errno));
        env.set("DUSKMERE_HOME", data().string());
        dir.write("data/settings.json", old_text);
    }
    // This body runs before the members are destroyed, so the mount is gone by the time dir is.
    // MNT_DETACH works even while a file there is open.
    ~SettingsOnItsOwnDisk() override { ::umount2(data().c_str(), MNT_DETACH); }

    fs::path data() const { return dir / "data"; }

    // What the data folder holds besides the settings: nothing, once a failed write is over.
    std::vector<std::string> others() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(data()))
            if (e.path().filename() != "settings.json" && e.path().filename() != "filler") names.push_back(e.path().filename());
        return names;
    }

    const std::string old_text = R"({"last_server": "survival", "ram_mb": 8192})";
    TempDir dir;
    ScopedEnv env;
};

}  // namespace

TEST_F(SettingsOnItsOwnDisk, AFullDiskLeavesTheOldFileWhole) {
    {
        std::ofstream filler(data() / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        // At most 64 blocks of 4096 bytes fit into 256 KiB, so the loop ends with a failed write.
        while (filler.write(block.data(), block.size())) {
        }
    }
    app::AppState state("https://duskmere.net");
    auto saved = app::save_settings(state, {{"notes", std::string(64 * 1024, 'n')}, {"api_url", "https://x.duskmere.net"}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::strerror(ENOSPC));
    EXPECT_EQ(read_file(data() / "settings.json"), old_text);
    EXPECT_TRUE(others().empty());
    EXPECT_EQ(state.api.base(), "https://duskmere.net") << "a failed save changes nothing";
}

TEST_F(SettingsOnItsOwnDisk, AReadOnlyFolderGivesTheSystemsErrorAndKeepsTheFile) {
    ASSERT_EQ(::mount(nullptr, data().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    app::AppState state("https://duskmere.net");
    auto saved = app::save_settings(state, {{"last_server", "technica"}});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::strerror(EROFS));
    EXPECT_EQ(read_file(data() / "settings.json"), old_text);
    // Reading still works and gives what the file holds.
    EXPECT_EQ(app::load_settings()["last_server"], "survival");
}
