// What every test of a whole launch shares: a private data folder, the fake network with the
// web API, an account and one published build, the fake game's switches, and the launch request
// as the page sends it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_api.h"
#include "fake_build.h"
#include "fake_game.h"
#include "fake_network.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace testing_support {

class LaunchFixture : public ::testing::Test {
protected:
    LaunchFixture();

    static constexpr const char* login = "ann";
    static constexpr const char* password = "correct horse";
    static constexpr const char* player = "Ann";
    static constexpr const char* server_name = "Головний";

    // The page's request for the published build on 127.0.0.1:`port`; its server list repeats
    // that address under another name and adds one more server.
    nlohmann::json request(std::uint16_t port) const;

    std::filesystem::path instance() const { return data / "instances/main"; }
    std::filesystem::path game_log() const { return instance() / "logs/launcher-game.log"; }
    // The folder the argument files live in.
    std::filesystem::path arg_files() const;

    // The fake game records what it got as it starts, then holds until released.
    bool game_recorded() const;
    FakeGameRecord game_record() const { return read_fake_game_record(tmp / "record"); }
    void release_game() const { tmp.write("release", ""); }

    TempDir tmp;
    std::filesystem::path data = tmp / "data";
    ScopedEnv env;
    FakeNetwork net;
    FakeApi api{net};
    FakeBuild build{net, api};
};

// A process's command line as every local user can read it.
std::vector<std::string> proc_cmdline(std::uint32_t pid);

}  // namespace testing_support
