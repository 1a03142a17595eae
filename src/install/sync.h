// The last installation step: the instance folder made to hold the build files the server's
// manifest pins and the player's chosen optional mods, each verified and from the network's own
// hosts, with foreign jars moved out of "mods" and the player's configuration protected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "install/ctx.h"
#include "util/result.h"

namespace install {

struct SyncReport {
    std::uint64_t files = 0;       // kept plus the files verified or fetched
    std::uint64_t downloaded = 0;
    std::uint64_t verified = 0;    // already in place with the pinned digest
    std::vector<std::string> quarantined;  // file names moved out of "mods"
    std::vector<std::string> rejected;     // empty: any refused entry is an error instead
    std::uint64_t kept = 0;        // configuration files left as the player changed them

    friend bool operator==(const SyncReport&, const SyncReport&) = default;
};

void to_json(nlohmann::json& out, const SyncReport& report);

// `instance` exists; `selection` names the optional mods and files the player switched on.
// A manifest entry without a usable digest, from outside the host policy or from the game
// vendor's hosts stops everything before a file is touched. `in_place`, when given, receives
// every build file the game will read: those now matching their pin and the player's kept ones.
[[nodiscard]] Result<SyncReport> sync_build_files(const Ctx& ctx, const nlohmann::json& manifest,
                                                  const std::filesystem::path& instance,
                                                  const std::vector<std::string>& selection,
                                                  std::vector<std::filesystem::path>* in_place = nullptr);

// What stands on disk of a synchronised build: each of its files as the file system knows it
// (device, inode, size, modification and change times, or its absence) and every jar in the
// instance's "mods". Any write, replacement, removal or added mod changes it, so a state equal to
// the one taken right after the synchronisation means its verification still holds.
struct FileMark {
    std::filesystem::path path;
    bool present = false;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;

    friend bool operator==(const FileMark&, const FileMark&) = default;
};
using BuildState = std::vector<FileMark>;

[[nodiscard]] BuildState build_state(const std::filesystem::path& instance,
                                     const std::vector<std::filesystem::path>& files);

}  // namespace install
