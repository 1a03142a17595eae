// Shared body of the archive targets: the input is an archive file unpacked into a folder of its
// own; nothing may appear beside that folder, and no link inside it may point out of it.
#pragma once


#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "scratch.h"
#include "util/result.h"

namespace fuzz_support {

template <class Unpack>
int unpack_one(const std::uint8_t* data, std::size_t size, Unpack unpack) {
    namespace fs = std::filesystem;
    // root/outer/archive and root/outer/out: an entry escaping "out" by one or two levels lands
    // where the check below sees it.
    static const fs::path root = [] {
        const fs::path& dir = scratch_dir("fuzz-unpack-");
        fs::create_directories(dir / "outer");
        return dir;
    }();
    const fs::path outer = root / "outer";
    const fs::path archive = outer / "archive";
    const fs::path out = outer / "out";
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directory(out);
    {
        std::ofstream file(archive, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    (void)unpack(archive, out, 64 << 20);

    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != outer) std::abort();
    for (const auto& entry : fs::directory_iterator(outer))
        if (entry.path() != archive && entry.path() != out) std::abort();
    const fs::path real_out = fs::canonical(out);
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink(ec)) continue;
        const fs::path target = fs::weakly_canonical(it->path(), ec);
        if (ec) continue;
        const auto inside = target.lexically_relative(real_out);
        if (inside.empty() || *inside.begin() == "..") std::abort();
    }
    return 0;
}

}  // namespace fuzz_support
