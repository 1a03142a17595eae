// The plain game of a build: the vendor's version description pinned by its SHA-1, the client,
// the libraries that apply here (the vendor's own from the vendor, every other one from the
// network's mirror), the asset index and the asset objects, all verified.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "download.h"
#include "install/ctx.h"
#include "install/types.h"
#include "util/digest.h"
#include "util/result.h"

namespace install {

// Where the network's mirror keeps one library; the address may be empty.
struct MirrorFile {
    std::string url;
    util::Expected expected;
};
// Keyed by the library's path below "libraries/", as an artifact's "path" reads.
using LibraryIndex = std::unordered_map<std::string, MirrorFile>;

// The manifest's "files" under "libraries/" that carry a usable digest; a later entry for the same
// path wins.
LibraryIndex our_library_index(const nlohmann::json& manifest);

// The download of one library artifact into the data folder's "libraries": a "com.mojang:"
// library from the vendor's hosts by its own address, any other from the network only (the mirror
// index, else the CDN's library folder). Nothing when the artifact has no path.
[[nodiscard]] Result<std::optional<download::Job>> library_job(std::string_view base, std::string_view name,
                                                               const nlohmann::json& artifact,
                                                               const LibraryIndex& index);

// The player's own ".minecraft/assets/objects" in the home folder, when it exists.
std::optional<std::filesystem::path> local_minecraft_objects();

// Puts the version the manifest names in place and describes it.
[[nodiscard]] Result<Vanilla> ensure_vanilla(const Ctx& ctx, const nlohmann::json& manifest);

}  // namespace install
