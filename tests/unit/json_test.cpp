#include "util/json.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "bytes.h"
#include "json_shapes.h"

using testing_support::build_file;
using testing_support::flat_list;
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

namespace {

std::string manifest_of(std::size_t files) {
    std::string list;
    for (std::size_t i = 0; i < files; ++i) list += (i ? "," : "") + build_file(i);
    return R"({"data":{"files":[)" + list + "]}}";
}

std::string asset_index_of(std::size_t objects) {
    std::string members;
    for (std::size_t i = 0; i < objects; ++i)
        members += fmt::format(R"({}"minecraft/sounds/block/stone/step{}.ogg":{{"hash":"{:040x}","size":{}}})",
                               i ? "," : "", i, i * 104729, 4000 + i);
    return R"({"objects":{)" + members + "}}";
}

// "{m,m,…}" as long as fits in `bytes`.
std::string members(std::string_view member, std::size_t bytes) {
    std::string text = flat_list(member, bytes);
    text.front() = '{';
    text.back() = '}';
    return text;
}

// "[0,0,…]" of `count` numbers: the list and each number are one value.
std::string zeros(std::size_t count) { return flat_list("0", 2 * count + 1); }

double best_seconds(const std::string& text, int rounds) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto value = util::parse_json(text);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(value) << value.error();
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

// A long list of small objects once cost the square of its length; four times the text must now
// take about four times as long (the bound leaves room for caches and a loaded machine).
TEST(Json, ReadingTimeGrowsInProportionToTheText) {
    const std::string small = flat_list("{}", 96 * 1024);
    const std::string large = flat_list("{}", 4 * small.size());
    ASSERT_TRUE(util::parse_json(large));  // inside the value bound, so it is read to its end
    const double ratio = best_seconds(large, 5) / best_seconds(small, 5);
    RecordProperty("ratio", std::to_string(ratio));
    EXPECT_LT(ratio, 10.0);
}

TEST(Json, ADocumentHoldsNoMoreValuesThanItsLengthAllows) {
    // The most numbers a list may hold: every one of them and the list itself are counted.
    std::size_t most = util::json_values_of_any_document;
    while (most + 2 <= util::max_json_values(2 * (most + 1) + 1)) ++most;
    const std::string at_bound = zeros(most);
    ASSERT_EQ(most + 1, util::max_json_values(at_bound.size()));

    auto refusal = [](const std::string& text) {
        return fmt::format("JSON holds more than {} values and member names in {} bytes",
                           util::max_json_values(text.size()), text.size());
    };
    struct Case {
        const char* what;
        std::string text;
        bool accepted;
    } cases[] = {
        {"a list of numbers at the bound", at_bound, true},
        {"one number more", zeros(most + 1), false},
        {"a build manifest of 20 000 files", manifest_of(20'000), true},
        {"an asset index of 20 000 objects", asset_index_of(20'000), true},
        {"16 MiB of empty texts", flat_list(R"("")", 16 << 20), false},
        {"16 MiB of empty objects", flat_list("{}", 16 << 20), false},
        {"16 MiB of objects with a member", flat_list(R"({"a":0})", 16 << 20), false},
        {"16 MiB of one object's members", members(R"("a":0)", 16 << 20), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto value = util::parse_json(c.text);
        if (c.accepted) {
            ASSERT_TRUE(value) << value.error();
            EXPECT_EQ(*value, nlohmann::json::parse(c.text));
        } else {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), refusal(c.text));
        }
    }
}

// Whatever the library's own reader makes of a document, this one makes too: the same value, or
// the same error text.
TEST(Json, ReadsAsTheLibrarysOwnReaderDoes) {
    for (const std::string text : {
             R"({"b": [1, -2, 3.5e2, 18446744073709551615, true, false, null], "a": "\u0416\ud83d\ude00"})",
             R"({"k": 1, "k": 2})",
             R"([{"a": {}}, [], [[]], {"": ""}])",
             "\"tail\"  \n",
             "{\"a\": 1} x",
             "[1, 2",
             "{\"a\" 1}",
             "[1e999]",
             "\"\\uD800\"",
             "\"\x01\"",
             "[01]",
             "{\"a\":\"\xff\"}",
         }) {
        SCOPED_TRACE(text);
        auto value = util::parse_json(text);
        try {
            const auto expected = nlohmann::json::parse(text);
            ASSERT_TRUE(value) << value.error();
            EXPECT_EQ(value->dump(), expected.dump());
        } catch (const nlohmann::json::exception& e) {
            ASSERT_FALSE(value);
            EXPECT_EQ(value.error(), e.what());
        }
    }
}
