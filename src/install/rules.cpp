#include "install/rules.h"

#include <algorithm>

namespace install {

namespace {

bool is_string_other_than(const nlohmann::json& object, const char* key, std::string_view wanted) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() != wanted;
}

bool os_matches(const nlohmann::json& rule) {
    auto os = rule.find("os");
    if (os == rule.end() || !os->is_object()) return true;
    return !is_string_other_than(*os, "name", "linux") && !is_string_other_than(*os, "arch", "x86_64");
}

// We offer no optional feature (demo, custom resolution, quick play and the like), so a rule that
// asks for one does not apply; only an explicit false for every feature lets it through.
bool features_match(const nlohmann::json& rule) {
    auto features = rule.find("features");
    if (features == rule.end() || !features->is_object()) return true;
    return std::all_of(features->begin(), features->end(),
                       [](const nlohmann::json& value) { return value.is_boolean() && !value.get<bool>(); });
}

}  // namespace

bool rules_allow(const nlohmann::json& rules) {
    if (!rules.is_array()) return true;
    bool allowed = false;
    for (const auto& rule : rules) {
        // A rule that is not an object has no conditions and no action: it applies and disallows.
        if (!rule.is_object()) {
            allowed = false;
            continue;
        }
        if (!os_matches(rule) || !features_match(rule)) continue;
        auto action = rule.find("action");
        allowed = action != rule.end() && action->is_string() && action->get_ref<const std::string&>() == "allow";
    }
    return allowed;
}

}  // namespace install
