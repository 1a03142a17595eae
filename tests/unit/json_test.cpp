#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

#include "bytes.h"

using testing_support::nested_arrays;

namespace {

std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

}  // namespace

// A million levels is what a reply of two megabytes holds; it must be refused, not walked.
TEST(Json, NestingPastTheLimitIsRefusedWhileReading) {
    const std::string too_deep = "JSON nested deeper than 512 levels";
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"512 arrays", nested_arrays(512), true},
        {"512 objects", nested_objects(512), true},
        {"513 arrays", nested_arrays(513), false},
        {"513 objects", nested_objects(513), false},
        {"a million arrays", nested_arrays(1'000'000), false},
        {"a million objects", nested_objects(1'000'000), false},
        {"a million arrays, never closed", std::string(1'000'000, '['), false},
        {"deep inside a member", R"({"data": )" + nested_arrays(100'000) + "}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto value = util::parse_json(c.text);
        if (c.accepted) {
            ASSERT_TRUE(value) << value.error();
            EXPECT_EQ(value->dump(), c.text);
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), too_deep);
        }
    }
}

TEST(Json, OneDocumentWithWhiteSpaceAroundIt) {
    EXPECT_EQ(util::parse_json(" \n{\"a\": [1, \"b\"]}\t"), nlohmann::json({{"a", {1, "b"}}}));
    for (const char* text : {"", "{\"a\":", "{} {}", "[1,]", "nul"}) {
        auto value = util::parse_json(text);
        ASSERT_FALSE(value) << text;
        EXPECT_TRUE(value.error().starts_with("[json.exception.parse_error.")) << value.error();
    }
}
