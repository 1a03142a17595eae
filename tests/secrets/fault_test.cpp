// Faults around the login session: the web API dying in the middle of a reply, the keyring
// daemon killed between two operations. No crash, a clear message, no token in the clear.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "api.h"
#include "fake_api.h"
#include "fake_network.h"
#include "scoped_env.h"
#include "secure.h"
#include "temp_dir.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeApi;
using testing_support::FakeNetwork;
using testing_support::TempDir;

std::string run(const std::string& command) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[256];
    while (pipe && fgets(buffer, sizeof buffer, pipe.get())) out += buffer;
    return out;
}

// The process that owns the Secret Service's name on this test's private bus.
pid_t secret_service_pid() {
    const std::string reply = run(
        "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
        "--method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null");
    // "(uint32 1234,)", or nothing when no process owns the name.
    const auto at = reply.find("uint32 ");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(reply.substr(at + 7)));
}

bool any_file_holds(const fs::path& root, std::string_view needle) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && testing_support::read_file(entry.path()).find(needle) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

TEST(FaultSurvival, KeyringKilledBetweenTwoOperations) {
    TempDir dir;
    const fs::path file = dir / "session.bin";
    ASSERT_TRUE(secure::save_secret(file, "first-refresh-token"));
    ASSERT_EQ(secure::load_secret(file), "first-refresh-token");

    const pid_t daemon = secret_service_pid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(kill(daemon, SIGKILL), 0);
    for (int i = 0; i < 200 && secret_service_pid() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(secret_service_pid(), 0);

    EXPECT_EQ(secure::load_secret(file), std::nullopt);
    // Whatever the store now says, the new token is never written anywhere in the clear.
    (void)secure::save_secret(file, "second-refresh-token");
    secure::delete_secret(file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(any_file_holds(dir.path(), "second-refresh-token"));
    EXPECT_FALSE(any_file_holds(std::getenv("HOME"), "second-refresh-token"));
}

TEST(FaultSurvival, ApiDyingMidReplyLeavesNoSession) {
    TempDir dir;
    testing_support::ScopedEnv env;
    env.set("DUSKMERE_HOME", util::path_text(dir.path()));
    FakeNetwork net;
    FakeApi fake(net);
    fake.add_account("steve", "correct horse", {{"username", "Steve"}});
    net.fault(FakeApi::default_host(), "/api/auth/login", {.times = 0, .drop_after = 12});

    api::Api client(fake.base());
    auto user = client.login("steve", "correct horse");
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), "Сервер повернув некоректну відповідь.");
    EXPECT_EQ(client.username(), std::nullopt);
    EXPECT_FALSE(client.has_stored_session());
    for (const auto& token : fake.issued_refresh_tokens()) EXPECT_FALSE(any_file_holds(dir.path(), token));
}
