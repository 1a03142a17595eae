// The rule lists of a version description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "install/rules.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = util::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (parsed) (void)install::rules_allow(*parsed);
    return 0;
}
