// What a launch that nobody overtook pays for knowing that: taking the data lock, which reads and
// raises its change count, against a bare open and flock of the same file; and the marks of an
// instance's build files taken after the synchronisation, against that synchronisation's own
// check of the same files in place (their SHA-256, one after another, as one worker would).
//
// By hand, from the build folder:
//   bench/overtake_bench [files] [KiB per file] [rounds]
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "best_of.h"

#include "install/sync.h"
#include "util/data_lock.h"
#include "util/digest.h"

namespace fs = std::filesystem;
int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 300;
    const int kib = argc > 2 ? std::atoi(argv[2]) : 256;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const fs::path data = fs::temp_directory_path() / fmt::format("overtake-bench-{}", getpid());
    const fs::path instance = data / "instances/main";
    fs::create_directories(instance / "mods");
    fs::create_directories(instance / "config");
    setenv("DUSKMERE_HOME", data.c_str(), 1);
    std::vector<fs::path> files;
    const std::string block(static_cast<size_t>(kib) * 1024, 'm');
    for (int i = 0; i < count; ++i) {
        files.push_back(instance / (i % 3 == 0 ? fmt::format("config/c{}.toml", i) : fmt::format("mods/m{}.jar", i)));
        std::ofstream(files.back()) << block;
    }

    std::atomic<bool> never = false;
    const double take = best_microseconds(rounds, 200, [&] { (void)util::DataLock::take(never, {}); });
    const double flock = best_microseconds(rounds, 200, [&] {
        const int fd = ::open((data / "install.lock").c_str(), O_RDONLY | O_CLOEXEC);
        ::flock(fd, LOCK_EX);
        ::close(fd);
    });
    const double marks = best_microseconds(rounds, 20, [&] { (void)install::build_state(instance, files); });
    const double hashing = best_microseconds(rounds, 1, [&] {
        for (const auto& file : files) (void)util::hash_file(file, false);
    });
    std::printf("data lock take %.1f µs, bare open and flock %.1f µs (ratio %.2f)\n", take, flock, take / flock);
    std::printf("%d files of %d KiB: marks %.0f µs, their check in place %.0f µs (ratio %.4f)\n", count, kib, marks,
                hashing, marks / hashing);
    fs::remove_all(data);
    return 0;
}
