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
    };
    for (const auto& c : cases) EXPECT_EQ(util::trim(c.in), c.out) << c.in;
}

TEST(Text, PathTextReplacesInvalidBytes) {
    EXPECT_EQ(util::path_text(std::filesystem::path("a/\xff/b")), "a/\uFFFD/b");
    EXPECT_EQ(util::path_text(std::filesystem::path("дані/x")), "дані/x");
}
