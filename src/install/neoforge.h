// The mod loader of a launch: which loader and version a build runs on, the NeoForge loader
// itself (its pinned installer, libraries and version folder) and the Maven coordinate paths of
// the library folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "install/ctx.h"
#include "install/types.h"
#include "util/result.h"

namespace install {

// "group:artifact:version[:classifier[:ignored…]][@extension]" as a path with "/" separators;
// nothing with fewer than three parts.
std::optional<std::string> maven_path(std::string_view coordinate);

// (loader name in lower case, loader version). A plain build that ships required mods and names a
// loader version runs on NeoForge; with optional mods selected a plain build takes its
// "clientLoader".
std::pair<std::string, std::string> effective_loader(const nlohmann::json& manifest, bool optional_mods);

// Provisions the NeoForge loader after the Java runtime and the vanilla game are in place.
[[nodiscard]] Result<Loader> ensure_neoforge(const Ctx& ctx, const nlohmann::json& manifest,
                                             std::string_view loader_version, const Vanilla& vanilla,
                                             const std::filesystem::path& java);

}  // namespace install
