#include "launch/game_process.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>

#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

// The file's folder: the launcher's own under XDG_RUNTIME_DIR, which stays, else a fresh private
// one in TMPDIR, which goes with the file.
TEST(ArgFile, LivesInAPrivateFolderAndGoesWithItsObject) {
    TempDir run, temp;
    ScopedEnv env;
    env.set("TMPDIR", temp.path().string());
    struct Case {
        std::optional<std::string> runtime;  // XDG_RUNTIME_DIR; none: unset
        bool preferred;                      // in run/duskmere
    } cases[] = {
        {run.path().string(), true},
        {std::nullopt, false},
        {"relative/run", false},
        {(run / "gone").string(), false},
    };
    std::set<fs::path> fresh;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime.value_or("unset"));
        c.runtime ? env.set("XDG_RUNTIME_DIR", *c.runtime) : env.unset("XDG_RUNTIME_DIR");
        fs::path path;
        {
            auto folder = launch::ArgFolder::prepare();
            ASSERT_TRUE(folder) << folder.error();
            auto file = launch::ArgFile::create(std::move(*folder), {"-Xmx2048M", "Main"});
            ASSERT_TRUE(file) << file.error();
            path = file->path();
            if (c.preferred) {
                EXPECT_EQ(path.parent_path(), run / "duskmere");
            } else {
                EXPECT_EQ(path.parent_path().parent_path(), temp.path());
                EXPECT_THAT(path.parent_path().filename().string(), testing::StartsWith("duskmere-"));
                EXPECT_TRUE(fresh.insert(path.parent_path()).second) << "a name used before";
            }
            EXPECT_EQ(mode_of(path), 0600u);
            EXPECT_EQ(mode_of(path.parent_path()), 0700u);
            EXPECT_EQ(testing_support::read_file(path), "\"-Xmx2048M\"\n\"Main\"\n");
        }
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(fs::exists(path.parent_path()), c.preferred);
    }
    EXPECT_FALSE(fs::exists(run / "gone"));
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Whatever stands at a name someone else could take first, the launch gets a folder of its own.
TEST(ArgFile, AFolderThatIsNotOursAloneIsPassedOverUntouched) {
    TempDir run, temp, elsewhere;
    ScopedEnv env;
    env.set("TMPDIR", temp.path().string()).set("XDG_RUNTIME_DIR", run.path().string());
    const fs::path squatted = temp / fmt::format("duskmere-{}", ::geteuid());
    fs::create_directory(squatted);
    fs::permissions(squatted, fs::perms::all);
    const std::function<void()> setups[] = {
        [&] {
            fs::create_directory(run / "duskmere");
            fs::permissions(run / "duskmere", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        },
        [&] {
            fs::permissions(elsewhere.path(), fs::perms::owner_all);
            fs::create_directory_symlink(elsewhere.path(), run / "duskmere");
        },
        [&] { run.write("duskmere", "a file"); },
    };
    for (const auto& setup : setups) {
        fs::remove_all(run / "duskmere");
        setup();
        auto folder = launch::ArgFolder::prepare();
        ASSERT_TRUE(folder) << folder.error();
        auto file = launch::ArgFile::create(std::move(*folder), {"x"});
        ASSERT_TRUE(file) << file.error();
        EXPECT_EQ(file->path().parent_path().parent_path(), temp.path());
        EXPECT_NE(file->path().parent_path(), squatted);
        EXPECT_EQ(mode_of(file->path().parent_path()), 0700u);
    }
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::is_empty(squatted));
    // The plain file stands as it was made, under whatever mask the player's session has.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(mode_of(run / "duskmere"), 0666u & ~mask);
}

TEST(ArgFile, LeftoversAreRemovedAndNothingElse) {
    TempDir run, temp;
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", run.path().string()).set("TMPDIR", temp.path().string());
    fs::create_directory(run / "duskmere");
    fs::permissions(run / "duskmere", fs::perms::owner_all);
    fs::path stale = run.write("duskmere/game-a1b2c3.args", "\"--accessToken\"\n\"old\"\n");
    fs::path other = run.write("duskmere/notes.txt", "kept");
    // A private folder of an earlier launch goes with its file; one still empty (a launch that has
    // not written its file yet) and one that is not ours alone stay.
    fs::path earlier = temp.write("duskmere-Ab12Cd/game-e5f6a7.args", "old");
    fs::permissions(earlier.parent_path(), fs::perms::owner_all);
    fs::create_directory(temp / "duskmere-Ef34Gh");
    fs::permissions(temp / "duskmere-Ef34Gh", fs::perms::owner_all);
    fs::path shared = temp.write("duskmere-Ij56Kl/game-b8c9d0.args", "someone's");
    fs::permissions(shared.parent_path(), fs::perms::all);
    launch::remove_stale_arg_files();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(earlier.parent_path()));
    EXPECT_TRUE(fs::exists(temp / "duskmere-Ef34Gh"));
    EXPECT_TRUE(fs::exists(shared));

    // A new launch clears what an earlier one left before writing its own.
    stale = run.write("duskmere/game-d4e5f6.args", "old");
    auto folder = launch::ArgFolder::prepare();
    ASSERT_TRUE(folder);
    EXPECT_FALSE(fs::exists(stale));
    auto file = launch::ArgFile::create(std::move(*folder), {"x"});
    ASSERT_TRUE(file);
    EXPECT_TRUE(fs::exists(file->path()));
}
