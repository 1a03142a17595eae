// The argument arrays of a version description, rules judged and placeholders filled in: any
// document gives a list, and a text without a known placeholder passes through unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launch/command.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Values that read like placeholders themselves must not be expanded again.
    static const launch::Vars vars = {{"auth_player_name", "${auth_uuid}"},
                                      {"auth_uuid", "01234567-89ab-cdef-0123-456789abcdef"},
                                      {"classpath", "/a b/x.jar:/c/y.jar"},
                                      {"classpath_separator", ":"},
                                      {"version_name", ""}};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string out = launch::substitute(text, vars);
    if (text.find("${") == std::string_view::npos && out != text) std::abort();

    const auto parsed = util::parse_json(text);
    if (!parsed) return 0;
    const nlohmann::json& doc = *parsed;
    const auto args = launch::collect_args(doc, vars);
    if (!doc.is_array() && !args.empty()) std::abort();
    for (const auto& part : {"jvm", "game"})
        if (doc.is_object() && doc.contains("arguments") && doc["arguments"].is_object() && doc["arguments"].contains(part))
            (void)launch::collect_args(doc["arguments"][part], vars);
    return 0;
}
