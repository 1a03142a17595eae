#include "launch_fixture.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testing_support {

namespace fs = std::filesystem;
using nlohmann::json;

LaunchFixture::LaunchFixture() {
    env.set("DUSKMERE_HOME", data.string()).unset("DUSKMERE_API").unset("DUSKMERE_CDN").unset("JAVA_HOME");
    env.set("LC_ALL", utf8_locale).set("USER", "tester").unset("USERNAME");
    env.set("FAKE_GAME_RECORD", (tmp / "record").string()).set("FAKE_GAME_HOLD", (tmp / "release").string());
    api.add_account(login, password, {{"username", player}, {"rankName", "Гравець"}});
}

json LaunchFixture::request(std::uint16_t port) const {
    return {{"slug", "main"},
            {"buildId", nullptr},
            {"serverName", server_name},
            {"host", "127.0.0.1"},
            {"port", port},
            {"ramMb", 1024},
            {"javaPath", ""},
            {"optionalMods", json::array()},
            {"servers", {{{"name", "Main"}, {"host", "127.0.0.1"}, {"port", port}}, {"Творчий", "127.0.0.1", 25566}}}};
}

fs::path LaunchFixture::arg_files() const { return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "duskmere"; }

bool LaunchFixture::game_recorded() const {
    using namespace std::chrono_literals;
    for (int i = 0; i < 3000 && !fs::exists(tmp / "record"); ++i) std::this_thread::sleep_for(20ms);
    return fs::exists(tmp / "record");
}

std::vector<std::string> proc_cmdline(std::uint32_t pid) {
    const std::string raw = read_file(fmt::format("/proc/{}/cmdline", pid));
    std::vector<std::string> argv;
    for (size_t at = 0; at < raw.size();) {
        const size_t end = raw.find('\0', at);
        argv.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    return argv;
}

}  // namespace testing_support
