// The start-up clean-up of an update's leftovers beside the launcher, in a folder as full as a
// system's program folder, against two references run side by side in one process (best of
// several rounds): what a start did before the clean-up also looked for the half-written builds
// of killed updates (removing the one ".old" file by name), and a bare listing of the folder
// (opendir and readdir to its end), the least that looking for them can cost.
//
// By hand, from the build folder:
//   bench/cleanup_bench [entries] [rounds]
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "best_of.h"

#include "update.h"

namespace fs = std::filesystem;
int main(int argc, char** argv) {
    const int entries = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const fs::path folder = fs::temp_directory_path() / fmt::format("cleanup-bench-{}", getpid());
    fs::create_directories(folder);
    for (int i = 0; i < entries; ++i) std::ofstream(folder / fmt::format("program-{}", i));
    const fs::path launcher = folder / "Duskmere.AppImage";
    std::ofstream(launcher) << "#!/bin/sh\n";
    setenv("APPIMAGE", launcher.c_str(), 1);
    const fs::path old = update::old_path(launcher);

    constexpr int calls = 200;
    const double reference = best_microseconds(rounds, calls, [&] {
        std::error_code ignored;
        fs::remove(old, ignored);
    });
    std::size_t seen = 0;
    const double listing = best_microseconds(rounds, calls, [&] {
        DIR* dir = opendir(folder.c_str());
        while (readdir(dir) != nullptr) ++seen;
        closedir(dir);
    });
    const double cleanup = best_microseconds(rounds, calls, [] { update::cleanup_old(); });
    std::printf("folder of %d entries: cleanup_old %.1f µs; removing the old file alone %.1f µs (ratio %.1f); "
                "listing the folder %.1f µs (ratio %.2f)\n",
                entries + 1, cleanup, reference, cleanup / reference, listing, cleanup / listing);
    fs::remove_all(folder);
    return 0;
}
