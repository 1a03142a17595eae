#include "app/run_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "nbt_reader.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::NbtReader;
using testing_support::TempDir;

TEST(PlayerUuid, TakesAUsableStableUuidAndDerivesTheRest) {
    struct Case {
        json stable;  // a discarded value: no "stableUuid" in the reply
        const char* player;
        const char* uuid;
    } cases[] = {
        {"0123456789ABCDEF0123456789ABCDEF", "x", "01234567-89ab-cdef-0123-456789abcdef"},
        {"01234567-89AB-CDEF-0123-456789ABCDEF", "x", "01234567-89ab-cdef-0123-456789abcdef"},
        {"  01234567-89AB-CDEF-0123-456789ABCDEF\t", "x", "01234567-89ab-cdef-0123-456789abcdef"},
        // Which four other characters a 36-byte text holds does not matter.
        {"01234567+89ab+cdef+0123+456789abcdef", "x", "01234567-89ab-cdef-0123-456789abcdef"},
        {json(json::value_t::discarded), "Player", "3817fdaf-9c8a-4981-a3b8-ea8e4c43a028"},
        {json(json::value_t::discarded), "tester", "5791d55f-a738-427b-b273-0e68eff560fa"},
        {nullptr, "tester", "5791d55f-a738-427b-b273-0e68eff560fa"},
        {42, " tester ", "5791d55f-a738-427b-b273-0e68eff560fa"},
        {"", "tester", "56051943-e75d-4789-8618-f9391b3c7771"},
        {json(json::value_t::discarded), "", "56051943-e75d-4789-8618-f9391b3c7771"},
        {" tester ", "Player", "5791d55f-a738-427b-b273-0e68eff560fa"},
        {"\v01234567-89AB-CDEF-0123-456789ABCDEF\u0085", "x", "01234567-89ab-cdef-0123-456789abcdef"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::player_uuid(c.stable, c.player), c.uuid) << c.stable.dump();

    // 31 digits are derived from the text itself, not from the player name.
    std::string uuid31 = app::player_uuid("0123456789abcdef0123456789abcde", "tester");
    EXPECT_NE(uuid31, "5791d55f-a738-427b-b273-0e68eff560fa");
    EXPECT_EQ(uuid31.size(), 36u);
    EXPECT_EQ(uuid31[14], '4');
    EXPECT_NE(std::string("89ab").find(uuid31[19]), std::string::npos);
}

TEST(ServerEntries, PutTheLaunchedServerFirstAndListEachAddressOnce) {
    app::LaunchRequest request;
    request.server_name = "Головний";
    request.host = "play.duskmere.net";
    request.port = 25565;
    request.servers = {{"Main", "play.duskmere.net", 25565},
                       {"Creative", "play.duskmere.net", 25566},
                       {"Same address", "play.duskmere.net", 25566},
                       {"Головний", "PLAY.duskmere.net", 25565}};
    std::vector<app::ServerEntry> expected = {{"Головний", "play.duskmere.net:25565"},
                                              {"Creative", "play.duskmere.net:25566"},
                                              {"Головний", "PLAY.duskmere.net:25565"}};
    auto entries = app::server_entries(request);
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].address, expected[i].address);
    }
}

TEST(ServersDatFile, IsReplacedWholeAndLeftAloneWhenItCannotBe) {
    TempDir instance;
    instance.write("servers.dat", "the player's old list");
    app::write_servers_dat(instance.path(), {{"Main", "play.duskmere.net:25565"}});
    auto servers = NbtReader(testing_support::read_file(instance / "servers.dat")).servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].name, "Main");
    EXPECT_EQ(servers[0].ip, "play.duskmere.net:25565");


    // Where the file cannot be replaced, what stands there stays and no temporary file is left.
    TempDir blocked;
    blocked.write("servers.dat/keep", "x");
    app::write_servers_dat(blocked.path(), {{"Other", "h:1"}});
    EXPECT_TRUE(fs::exists(blocked / "servers.dat/keep"));
    EXPECT_EQ(std::distance(fs::directory_iterator(blocked.path()), fs::directory_iterator()), 1);
}

TEST(ManifestPath, NamesTheBuildOrElseTheSlug) {
    struct Case {
        std::optional<std::string> build_id;
        const char* path;
    } cases[] = {
        {std::nullopt, "/launcher/manifest/main?locale=uk"},
        {"", "/launcher/manifest/main?locale=uk"},
        {"a/b", "/launcher/manifest/a_b?locale=uk"},
        {"../x", "/launcher/manifest/_x?locale=uk"},
        {" b-7", "/launcher/manifest/_b-7?locale=uk"},
    };
    for (const auto& c : cases) {
        app::LaunchRequest request;
        request.slug = "main";
        request.build_id = c.build_id;
        EXPECT_EQ(app::manifest_path(request), c.path) << c.build_id.value_or("(none)");
    }
}
