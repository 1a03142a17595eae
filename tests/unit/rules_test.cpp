#include "install/rules.h"

#include <gtest/gtest.h>

using nlohmann::json;

TEST(RulesAllow, JudgesTheVendorsRuleListsForLinuxOnX8664WithFeaturesOff) {
    struct Case {
        const char* rules;
        bool allowed;
    } cases[] = {
        {"null", true},  // no list at all
        {R"("allow")", true},
        {R"({"action": "allow"})", true},
        {"[]", false},
        {R"([{"action": "allow"}])", true},
        {R"([{"action": "allow"}, {"action": "disallow", "os": {"name": "linux"}}])", false},
        {R"([{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}])", true},
        {R"([{"action": "allow", "os": {"name": "osx"}}])", false},
        {R"([{"action": "allow", "os": {"name": "windows"}}])", false},
        {R"([{"action": "allow", "os": {"name": "linux"}}])", true},
        {R"([{"action": "allow", "os": {"name": "Linux"}}])", false},
        {R"([{"action": "allow", "os": {"name": "linux", "arch": "x86_64"}}])", true},
        {R"([{"action": "allow", "os": {"arch": "x86"}}])", false},
        {R"([{"action": "allow", "os": {"arch": "arm64"}}])", false},
        {R"([{"action": "allow", "os": {"name": 7}}])", true},
        {R"([{"action": "allow", "os": {"name": "linux", "version": "^10\\."}}])", true},
        {R"([{"action": "allow", "os": "osx"}])", true},
        {R"([{"action": "allow", "features": {"is_demo_user": true}}])", false},
        {R"([{"action": "allow", "features": {"is_demo_user": false, "has_custom_resolution": false}}])", true},
        {R"([{"action": "allow", "features": {"is_demo_user": "false"}}])", false},
        {R"([{"action": "allow", "features": {}}])", true},
        {R"([{"action": "allow", "features": true}])", true},
        // An applying rule with anything but the exact text "allow" disallows.
        {R"([{"action": "allow"}, {"action": "deny"}])", false},
        {R"([{"action": "allow"}, {}])", false},
        {R"([{"action": "allow"}, {"action": 1}])", false},
        {R"([{"action": "allow"}, "allow"])", false},
        // A rule that does not apply leaves the result as it was; the last applying one wins.
        {R"([{"action": "disallow"}, {"action": "allow", "os": {"name": "osx"}}])", false},
        {R"([{"action": "disallow"}, {"action": "allow", "features": {"x": true}}, {"action": "allow"}])", true},
    };
    for (const auto& c : cases) EXPECT_EQ(install::rules_allow(json::parse(c.rules)), c.allowed) << c.rules;
}
