// A folder of the fuzz program's own in the temporary folder, made on first use and removed when
// the program exits normally (a libFuzzer run at its time limit, a replay of the seeds), so that
// runs leave nothing behind. A crash leaves it as it stood, beside the input that caused it.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_support {

inline const std::filesystem::path& scratch_dir(const char* prefix) {
    // Never destroyed, so that the exit handler still finds it after static objects are gone.
    static const std::filesystem::path* dir = [prefix] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) std::abort();
        auto* made = new std::filesystem::path(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*dir, ec);
        });
        return made;
    }();
    return *dir;
}

}  // namespace fuzz_support
