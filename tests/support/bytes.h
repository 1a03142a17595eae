// Digests and byte strings as tests write them: hexadecimal SHA-1 and SHA-256 of some bytes,
// bytes spelled in hexadecimal ("0a ff 00", spaces ignored) and deeply nested JSON.
#pragma once

#include <string>
#include <string_view>

#include "util/digest.h"

namespace testing_support {

inline std::string sha1_hex(std::string_view bytes) {
    util::Hasher hasher(true);
    hasher.update(bytes);
    return hasher.hex();
}

inline std::string sha256_hex(std::string_view bytes) {
    util::Hasher hasher(false);
    hasher.update(bytes);
    return hasher.hex();
}

inline std::string hex_bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

// A JSON document of `depth` arrays, one inside the other: "[[…]]".
inline std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace testing_support
