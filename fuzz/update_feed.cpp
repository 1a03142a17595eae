// The update feed "latest.json": any document gives a release whose address stays below the
// feed's folder or is an https address, or a reason why there is none.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "update.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = util::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const nlohmann::json& doc = *parsed;
    const std::string feed = "https://cdn.duskmere.net/launcher/latest.json";
    if (auto release = update::parse_feed(feed, doc)) {
        if (!release->url.starts_with("https://")) std::abort();
        if (!release->url.starts_with("https://cdn.duskmere.net/launcher/") &&
            release->url.find("..") != std::string::npos)
            std::abort();
        if (release->sha256.size() != 64) std::abort();
    }
    return 0;
}
