// What a launcher that was killed in the middle of writing a file leaves behind, and what the next
// launcher's start removes of it. The writers are real processes that really die inside the
// write: a file-size limit below the file's size ends them with SIGXFSZ in the middle of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/run.h"
#include "app/settings.h"
#include "install/fileio.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Runs `write` in a child process that may write at most 100 bytes to a file, so a write of more
// ends it mid-way; gives its pid once it has died of exactly that.
pid_t killed_while_writing(const std::function<void()>& write) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "wait status " << status;
    return pid;
}

}  // namespace

TEST(Leftovers, TheNextStartRemovesTheTemporaryFilesOfWritesCutShortAndNothingElse) {
    TempDir tmp;
    const fs::path data = tmp / "data";
    ScopedEnv env;
    env.set("DUSKMERE_HOME", data.string());
    const std::string big(4096, 'x');
    // Every folder the launcher writes whole files into, each with a writer killed in the middle.
    const fs::path targets[] = {data / "settings.json", data / "instances/main/servers.dat",
                                data / "instances/main/options.txt", data / "versions/1.21.1/1.21.1.json",
                                data / "versions/neoforge-21.1.248/.installed", data / "assets/indexes/17.json"};
    std::vector<fs::path> cut;
    for (const fs::path& target : targets) {
        SCOPED_TRACE(target.string());
        fs::create_directories(target.parent_path());
        const pid_t pid = target.filename() == "settings.json"
                              ? killed_while_writing([&] { (void)app::write_settings(nlohmann::json{{"note", big}}); })
                              : killed_while_writing([&] { (void)install::write_file(target, big); });
        const fs::path temp = fs::path(target) += fmt::format(".tmp-{}-0", pid);
        // The kill landed inside the write: its temporary file is there, the target is not.
        EXPECT_TRUE(fs::is_regular_file(temp));
        EXPECT_FALSE(fs::exists(target));
        cut.push_back(temp);
    }
    // What is not such a leftover stays: a write of this live process, a name of a gone process
    // one level too deep to be one of the launcher's writes, names that only look alike, and a
    // folder of such a name.
    const pid_t gone = killed_while_writing([&] { (void)install::write_file(tmp / "scratch", big); });
    const fs::path kept[] = {
        tmp.write(fmt::format("data/instances/main/servers.dat.tmp-{}-3", ::getpid()), "live"),
        tmp.write(fmt::format("data/instances/main/config/mod.toml.tmp-{}-0", gone), "a player's"),
        tmp.write(fmt::format("data/notes.tmp-{}", gone), "a player's"),
        tmp.write(fmt::format("data/notes.tmp-{}-x", gone), "a player's"),
        tmp.write(fmt::format("data/.tmp-{}-0", gone), "no name"),
        tmp.write(fmt::format("data/versions/1.21.1/x.tmp-{}-0/inside", gone), "a folder"),
    };

    app::clean_up_after_earlier_runs();
    for (const fs::path& temp : cut) EXPECT_FALSE(fs::exists(temp)) << temp;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
}
