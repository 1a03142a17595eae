// The rule lists of a version description.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "install/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
    if (!doc.is_discarded()) (void)install::rules_allow(doc);
    return 0;
}
