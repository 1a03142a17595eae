#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace app {

const Asset* find_asset(AssetTable table, std::string_view key) {
    auto it = std::ranges::find(table, key, &Asset::key);
    return it == table.end() ? nullptr : &*it;
}

Result<std::string> asset_bytes(const Asset& asset) {
    std::string out(asset.size_bytes, '\0');
    std::size_t size = out.size();
    auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
    if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.size_bytes)
        return fail(std::string("Пошкоджений вбудований файл ") + std::string(asset.key));
    return out;
}

}  // namespace app
