// The unpackers on a real runtime (the machine's own JDK, packed once as gzip-tar and as ZIP the
// way the tests pack runtimes), each against a reference tool that unpacks the same archive in the
// same run: `tar -xzf` and `unzip -q`. Every round unpacks into a fresh folder; the best of the
// rounds counts. Only ratios mean anything. Run by hand:
//
//   build/dev/bench/unpack_bench [--jdk /usr/lib/jvm/java-17-openjdk-amd64] [--rounds 3]
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "install/archive.h"
#include "java_fixture.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Far above the runtime, so only the disk could stop it.
constexpr std::uint64_t ceiling = 4ULL << 30;

void run_tool(std::vector<std::string> argv, const fs::path& cwd) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

// The best time of `rounds` runs, each into an empty folder that is removed afterwards.
double best_of(int rounds, const fs::path& into, const std::function<void(const fs::path&)>& unpack) {
    double best = std::numeric_limits<double>::max();
    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(into);
        fs::create_directories(into);
        ::sync();
        const auto start = clock_type::now();
        unpack(into);
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    fs::remove_all(into);
    return best;
}

std::uint64_t tree_bytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_symlink() && entry.is_regular_file()) bytes += entry.file_size();
    return bytes;
}

// The runtime as plain files and folders: an installed JDK links into /etc, where an archive's
// links could not follow, and may hold dangling links, which are left out.
void copy_plain(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / entry.path().lexically_relative(from);
        std::error_code ec;
        if (fs::is_directory(entry.path(), ec)) {
            fs::create_directories(target);
        } else if (fs::is_regular_file(entry.path(), ec)) {
            fs::copy_file(entry.path(), target);
            fs::permissions(target, fs::status(entry.path()).permissions());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    fs::path jdk = "/usr/lib/jvm/java-17-openjdk-amd64";
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--jdk") == 0) jdk = argv[i + 1];
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    testing_support::TempDir tmp;
    const fs::path tar_gz = tmp / "jdk.tar.gz";
    const fs::path zip = tmp / "jdk.zip";
    const fs::path plain = tmp / "runtime";
    copy_plain(jdk, plain);
    testing_support::pack_folder(plain, tar_gz, testing_support::Packing::tar_gz, "jdk");
    testing_support::pack_folder(plain, zip, testing_support::Packing::zip, "jdk");
    fmt::print("runtime {}: {:.1f} MiB, gzip-tar {:.1f} MiB, ZIP {:.1f} MiB, best of {}\n", jdk.string(),
               tree_bytes(plain) / 1048576.0, fs::file_size(tar_gz) / 1048576.0, fs::file_size(zip) / 1048576.0, rounds);

    const fs::path into = tmp / "into";
    struct Line {
        const char* what;
        std::function<void(const fs::path&)> ours, reference;
    } lines[] = {
        {"gzip-tar against tar -xzf",
         [&](const fs::path& to) {
             if (auto done = install::unpack_tar_gz(tar_gz, to, ceiling); !done) throw std::runtime_error(done.error());
         },
         [&](const fs::path& to) { run_tool({"tar", "-xzf", tar_gz.string()}, to); }},
        {"ZIP against unzip -q",
         [&](const fs::path& to) {
             if (auto done = install::unpack_zip(zip, to, ceiling); !done) throw std::runtime_error(done.error());
         },
         [&](const fs::path& to) { run_tool({"unzip", "-q", zip.string()}, to); }},
    };
    for (const Line& line : lines) {
        const double ours = best_of(rounds, into, line.ours);
        const double reference = best_of(rounds, into, line.reference);
        fmt::print("{}: ours {:.3f} s, reference {:.3f} s, ratio {:.2f}\n", line.what, ours, reference,
                   ours / reference);
    }
}
