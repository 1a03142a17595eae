// Paths and folder names that come from manifests and server records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "util/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string segment = util::sanitize_segment(text);
    if (segment.empty() || segment.front() == '.' || segment.back() == '.') std::abort();
    for (const char c : segment) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_';
        if (!plain) std::abort();
    }

    const std::filesystem::path base = "/srv/instance";
    if (auto joined = util::safe_join(base, text)) {
        const auto inside = joined->lexically_normal().lexically_relative(base);
        if (inside.empty() || inside.is_absolute() || *inside.begin() == ".." || *inside.begin() == ".") std::abort();
        if (text.find('\0') != std::string_view::npos) std::abort();
    }
    return 0;
}
