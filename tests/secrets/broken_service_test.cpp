// A Secret Service that the session bus only lists as activatable, and that cannot be started,
// never takes its name, takes it and never answers, or answers its first call and no later one;
// and a session bus that accepts the connection and never speaks (tests/support/secret_service):
// each counts as no Secret Service, so a login works for this run and nothing waits long for
// the store, and after the first operation that finds out nothing waits for it again.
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

// The operation that meets the broken store first.
enum class First { load, save, login };

void counts_as_none(First first) {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    env.set("DUSKMERE_HOME", util::path_text(dir.path()));
    const fs::path file = dir / "session.bin";
    testing_support::FakeNetwork net;
    testing_support::FakeApi fake(net);
    fake.add_account("steve", "correct horse", {{"username", "Steve"}});
    api::Api client{fake.base()};
    const auto log_in = [&] {
        auto user = client.login("steve", "correct horse");
        EXPECT_TRUE(user) << user.error();
    };

    // The first operation finds out, within the few seconds the service is given to start and
    // to answer each call; the file an older launcher left still answers, and a save or a login
    // goes on as on a desktop without a Secret Service.
    dir.write("session.bin", "legacy-token");
    const auto found_out = timed([&] {
        switch (first) {
            case First::load: EXPECT_EQ(secure::load_secret(file), "legacy-token"); break;
            case First::save: EXPECT_TRUE(secure::save_secret(file, "fresh-token")); break;
            case First::login: log_in(); break;
        }
    });
    EXPECT_LE(found_out, 10s);
    std::printf("first secret operation took %lld ms\n", ms(found_out));

    // The login keeps its session in memory only, and nothing asks the broken service again.
    const auto login = timed([&] {
        if (first != First::login) log_in();
    });
    EXPECT_LE(login, 3s);
    EXPECT_TRUE(client.authed("GET", "/auth/me", std::nullopt, "me"));
    EXPECT_FALSE(fs::exists(file));
    const auto later = timed([&] {
        EXPECT_FALSE(client.has_stored_session());
        EXPECT_EQ(secure::load_secret(file), std::nullopt);
        EXPECT_TRUE(secure::save_secret(file, "later-token"));
        secure::delete_secret(file);
    });
    EXPECT_LE(later, 1s);
    std::printf("login took %lld ms, four later operations %lld ms\n", ms(login), ms(later));
}

}  // namespace

TEST(UnstartableSecretService, CountsAsNone) { counts_as_none(First::load); }
TEST(HangingSecretService, CountsAsNone) { counts_as_none(First::load); }
TEST(SilentSecretService, CountsAsNone) { counts_as_none(First::load); }
TEST(MuteBusSecretService, CountsAsNone) { counts_as_none(First::load); }

// Each operation in turn is the one whose call goes unanswered.
class FadingSecretService : public testing::TestWithParam<First> {};
TEST_P(FadingSecretService, CountsAsNone) { counts_as_none(GetParam()); }
INSTANTIATE_TEST_SUITE_P(, FadingSecretService, testing::Values(First::load, First::save, First::login),
                         [](const testing::TestParamInfo<First>& row) {
                             switch (row.param) {
                                 case First::load: return "FromALoad";
                                 case First::save: return "FromASave";
                                 case First::login: return "FromALogin";
                             }
                             return "";
                         });
