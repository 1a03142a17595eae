#include "util/text.h"

#include <gtest/gtest.h>

TEST(Text, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  a b \t\n", "a b"},
        {"\u00a0x\u2003", "x"},
        {"   ", ""},
        {"", ""},
        {"Мій сервер ", "Мій сервер"},
        // Vertical tab, next line, ogham space, line and paragraph separators, ideographic space.
        {"\v\u0085a\u1680\u2028\u2029\u3000", "a"},
        // Zero-width space and the byte-order mark are not white space.
        {"\u200bx\ufeff", "\u200bx\ufeff"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::trim(c.in), c.out) << c.in;
}

TEST(Text, PathTextReplacesInvalidBytes) {
    EXPECT_EQ(util::path_text(std::filesystem::path("a/\xff/b")), "a/\uFFFD/b");
    EXPECT_EQ(util::path_text(std::filesystem::path("дані/x")), "дані/x");
}

TEST(Text, LossyDecodingReplacesEachInvalidByteAndKeepsNul) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"\xe2\x82", "\uFFFD\uFFFD"},
        {"ok \xc0 ok", "ok \uFFFD ok"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::utf8_lossy(c.in), c.out);
        EXPECT_EQ(util::is_utf8(c.in), c.in == c.out);
    }
}
