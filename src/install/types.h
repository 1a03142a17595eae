// What the installation steps hand to the loader step and to the game's command line: the
// installed vanilla game and the installed NeoForge loader.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace install {

struct Vanilla {
    nlohmann::json json;                               // the whole version description
    std::string id;                                    // its "id", else the manifest's version
    std::filesystem::path client_jar;                  // <data>/versions/{version}/{id}.jar
    std::vector<std::filesystem::path> libraries;      // in description order, client jar excluded
    std::string asset_index;                           // "assetIndex" → "id"
};

struct Loader {
    nlohmann::json json;                               // NeoForge's "version.json"
    std::vector<std::filesystem::path> libraries;      // <data>/libraries/<artifact path>, in order
    std::filesystem::path game_jar;                    // <data>/versions/<loader-id>/<loader-id>.jar
};

}  // namespace install
