#include "launch/game_process.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST(ArgFile, LivesInAPrivateFolderAndGoesWithItsObject) {
    TempDir run, temp;
    ScopedEnv env;
    env.set("TMPDIR", temp.path().string());
    struct Case {
        const char* runtime;  // XDG_RUNTIME_DIR; null: unset
        fs::path folder;
    } cases[] = {
        {run.path().c_str(), run / "duskmere"},
        {nullptr, temp / fmt::format("duskmere-{}", ::geteuid())},
        {"relative/run", temp / fmt::format("duskmere-{}", ::geteuid())},
    };
    for (const auto& c : cases) {
        c.runtime ? env.set("XDG_RUNTIME_DIR", c.runtime) : env.unset("XDG_RUNTIME_DIR");
        fs::path path;
        {
            auto file = launch::ArgFile::create({"-Xmx2048M", "Main"});
            ASSERT_TRUE(file) << file.error();
            path = file->path();
            EXPECT_EQ(path.parent_path(), c.folder);
            EXPECT_EQ(mode_of(path), 0600u);
            EXPECT_EQ(mode_of(c.folder), 0700u);
            EXPECT_EQ(testing_support::read_file(path), "\"-Xmx2048M\"\n\"Main\"\n");
        }
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(ArgFile, RefusesAFolderOthersCanEnterOrThatIsALink) {
    TempDir run, elsewhere;
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", run.path().string());
    fs::create_directory(run / "duskmere");
    fs::permissions(run / "duskmere", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    auto open = launch::ArgFile::create({"x"});
    ASSERT_FALSE(open);
    EXPECT_THAT(open.error(), HasSubstr("не належить лише вам"));

    fs::remove(run / "duskmere");
    fs::permissions(elsewhere.path(), fs::perms::owner_all);
    fs::create_directory_symlink(elsewhere.path(), run / "duskmere");
    EXPECT_FALSE(launch::ArgFile::create({"x"}));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(ArgFile, LeftoversAreRemovedAndNothingElse) {
    TempDir run;
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", run.path().string());
    fs::create_directory(run / "duskmere");
    fs::permissions(run / "duskmere", fs::perms::owner_all);
    fs::path stale = run.write("duskmere/game-a1b2c3.args", "\"--accessToken\"\n\"old\"\n");
    fs::path other = run.write("duskmere/notes.txt", "kept");
    launch::remove_stale_arg_files();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(other));

    // A new launch clears what an earlier one left before writing its own.
    stale = run.write("duskmere/game-d4e5f6.args", "old");
    auto file = launch::ArgFile::create({"x"});
    ASSERT_TRUE(file);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(file->path()));
}
