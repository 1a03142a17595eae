// A Secret Service that the session bus only lists as activatable, and that cannot be started,
// never takes its name, or takes it and never answers (tests/support/secret_service): it counts
// as no Secret Service, so a login works for this run and nothing waits long for the store.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "api.h"
#include "fake_api.h"
#include "fake_network.h"
#include "scoped_env.h"
#include "secure.h"
#include "temp_dir.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

template <class Step>
Clock::duration timed(Step step) {
    const auto start = Clock::now();
    step();
    return Clock::now() - start;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

void login_lasts_for_this_run() {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    env.set("DUSKMERE_HOME", util::path_text(dir.path()));
    const fs::path file = dir / "session.bin";
    testing_support::FakeNetwork net;
    testing_support::FakeApi fake(net);
    fake.add_account("steve", "correct horse", {{"username", "Steve"}});

    // The first operation finds out, within the few seconds the service is given to start and
    // to answer; the file an older launcher left still answers.
    dir.write("session.bin", "legacy-token");
    const auto first = timed([&] { EXPECT_EQ(secure::load_secret(file), "legacy-token"); });
    EXPECT_LE(first, 10s);
    std::printf("first secret operation took %lld ms\n", ms(first));

    // The login keeps its session in memory only, as on a desktop without a Secret Service, and
    // nothing asks the broken service again.
    api::Api client{fake.base()};
    const auto login = timed([&] {
        auto user = client.login("steve", "correct horse");
        EXPECT_TRUE(user) << user.error();
    });
    EXPECT_LE(login, 3s);
    EXPECT_TRUE(client.authed("GET", "/auth/me", std::nullopt, "me"));
    EXPECT_FALSE(fs::exists(file));
    const auto later = timed([&] {
        EXPECT_FALSE(client.has_stored_session());
        EXPECT_EQ(secure::load_secret(file), std::nullopt);
        secure::delete_secret(file);
    });
    EXPECT_LE(later, 1s);
    std::printf("login took %lld ms, three later operations %lld ms\n", ms(login), ms(later));
}

}  // namespace

TEST(UnstartableSecretService, CountsAsNone) { login_lasts_for_this_run(); }
TEST(HangingSecretService, CountsAsNone) { login_lasts_for_this_run(); }
TEST(SilentSecretService, CountsAsNone) { login_lasts_for_this_run(); }
