#include "app/servers_dat.h"

#include "bytes.h"
#include "nbt_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using testing_support::NbtReader;

namespace {

using testing_support::hex_bytes;

}  // namespace

TEST(ServersDat, KnownDocumentsByteForByte) {
    const app::ServerEntry one[] = {{"S", "h:1"}};
    EXPECT_EQ(app::build_servers_dat(one),
              hex_bytes("0a 00 00 09 00 07 73 65 72 76 65 72 73 0a 00 00 00 01 08 00 04 6e 61 6d 65 00 01 53 08 00 "
                        "02 69 70 00 03 68 3a 31 01 00 0e 61 63 63 65 70 74 54 65 78 74 75 72 65 73 01 00 00"));
    // An empty list still declares compound elements.
    EXPECT_EQ(app::build_servers_dat({}), hex_bytes("0a 00 00 09 00 07 73 65 72 76 65 72 73 0a 00 00 00 00 00"));
}

TEST(ServersDat, StringTagCountsBytes) {
    struct Case {
        std::string text, bytes;
    } cases[] = {
        {"", "08 00 01 6e 00 00"},
        {"Ліс", "08 00 01 6e 00 06 d0 9b d1 96 d1 81"},
        // Beyond U+FFFF: a surrogate pair of three-byte forms, not the four-byte UTF-8 form.
        {"\U0001F4A4", "08 00 01 6e 00 06 ed a0 bd ed b2 a4"},
        {std::string("a\0b", 3), "08 00 01 6e 00 03 61 00 62"},
        {"a\xff", "08 00 01 6e 00 04 61 ef bf bd"},
    };
    for (const auto& c : cases) {
        std::string out;
        app::nbt_string(out, "n", c.text);
        EXPECT_EQ(out, hex_bytes(c.bytes)) << c.text;
    }
}

TEST(ServersDat, ReadsBackAsTheGameReadsIt) {
    const app::ServerEntry entries[] = {
        {"Duskmere: Виживання", "play.duskmere.net:25565"},
        {"", ""},
        {"Сон \U0001F4A4 і ⏳", "10.0.0.7:25566"},
    };
    const auto servers = NbtReader(app::build_servers_dat(entries)).servers();
    ASSERT_EQ(servers.size(), std::size(entries));
    for (std::size_t i = 0; i < servers.size(); ++i) {
        EXPECT_EQ(servers[i].name, entries[i].name);
        EXPECT_EQ(servers[i].ip, entries[i].address);
        EXPECT_EQ(servers[i].accept_textures, 1);
    }
}

TEST(ServersDat, OverlongTextIsCutAtACharacterBoundary) {
    std::string name;
    for (int i = 0; i < 40000; ++i) name += "я";  // 80000 bytes
    std::string emoji;
    for (int i = 0; i < 11000; ++i) emoji += "\U0001F4A4";  // 66000 bytes once encoded
    const app::ServerEntry entries[] = {{name, "h:1"}, {"x", emoji}};
    const auto servers = NbtReader(app::build_servers_dat(entries)).servers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, name.substr(0, 65534));
    EXPECT_EQ(servers[0].ip, "h:1");
    EXPECT_EQ(servers[1].ip, emoji.substr(0, 10922 * 4));
}
