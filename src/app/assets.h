// The page's files as the program carries them: each under its path key ("/index.html"),
// Brotli-compressed at build time, with its content type and, for an HTML page, the script
// sources its policy lists (the SHA-256 digests of the script files and of its inline scripts).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace app {

struct Asset {
    std::string_view key;
    std::string_view content_type;
    std::span<const unsigned char> brotli;
    std::size_t size_bytes = 0;
    // Space-separated hash sources; empty for everything but HTML.
    std::string_view script_sources;
};

using AssetTable = std::span<const Asset>;

// The page folder of the program, made from ui/ when it was built.
AssetTable page_assets();
// The application icons from icons/: "/icon.png".
AssetTable icon_assets();

const Asset* find_asset(AssetTable table, std::string_view key);
// The asset's bytes as the page sees them; fails only for a table entry that does not decompress.
[[nodiscard]] Result<std::string> asset_bytes(const Asset& asset);

}  // namespace app
