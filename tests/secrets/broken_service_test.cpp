// A Secret Service that the session bus only lists as activatable, and that cannot be started,
// never takes its name, takes it and never answers, or answers its first call and no later one;
// and a session bus that accepts the connection and never speaks (tests/support/secret_service):
// each counts as no Secret Service, so a login works for this run and nothing waits long for
// the store, and after the first operation that finds out nothing waits for it again.
//
// And a Secret Service that answers every call, each one late but within what a single call would
// be given: a login, the start's session restore and a logout each wait for the store for one
// operation's time at most, and once it ran out of time the store counts as none in the same way.
// An unlock prompt waits for the player, not for the service, and is not held against it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "api.h"
#include "command_host.h"
#include "fake_api.h"
#include "fake_network.h"
#include "keyring_probe.h"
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

namespace {

using nlohmann::json;

// What the store may take of a caller's time over one operation (about 5 s of answers), with
// room for a sanitizer build on a loaded machine; far below what a bound per call gave (12 s).
constexpr auto one_operation = 7500ms;

// A command's answer as the page would read it: its JSON, or its error text.
std::string answer(const app::Reply& reply) { return reply ? reply->dump() : "error: " + reply.error(); }

// A data folder of its own with the account "steve", as at a launcher's start.
struct Start {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    testing_support::FakeNetwork net;
    testing_support::FakeApi fake{net};
    const json steve = {{"username", "Steve"}};
    const json credentials = {{"login", "steve"}, {"password", "correct horse"}};

    Start() {
        env.set("DUSKMERE_HOME", util::path_text(dir.path()));
        fake.add_account("steve", "correct horse", steve);
    }
    fs::path session_file() const { return dir / "session.bin"; }
};

enum class Flow { login, restore, logout };

struct Row {
    Flow flow;
    std::chrono::milliseconds late;
};

// Each row is a process of its own, so that the store is asked afresh.
class SlowSecretService : public testing::TestWithParam<Row> {
protected:
    Start start;
};

TEST_P(SlowSecretService, AFlowWaitsForOneOperationAndThenTheStoreCountsAsNone) {
    const auto [flow, late] = GetParam();
    if (flow == Flow::restore) {
        // An earlier run's login left its token in the keyring.
        testing_support::store_from_outside(
            "Duskmere launcher session",
            {{"application", "duskmere-launcher"}, {"data-folder", util::path_text(start.dir.path())}},
            start.fake.earlier_refresh_token("steve"));
    }
    testing_support::CommandHost host{start.fake.base()};
    if (flow == Flow::logout) {
        // Logged in while the service still answered at once.
        ASSERT_TRUE(host.call("auth_login", start.credentials));
    }
    testing_support::slow_secret_service(late);

    std::string reply;
    const auto took = timed([&] {
        switch (flow) {
            case Flow::login: reply = answer(host.call("auth_login", start.credentials)); break;
            case Flow::restore: reply = answer(host.call("auth_restore")); break;
            case Flow::logout: reply = answer(host.call("auth_logout")); break;
        }
    });
    std::printf("with every answer %lld ms late the flow took %lld ms\n", static_cast<long long>(late.count()),
                ms(took));
    EXPECT_LE(took, one_operation);
    switch (flow) {
        case Flow::login:
            // The session lasts for this run, as on a desktop without a Secret Service.
            EXPECT_EQ(reply, start.steve.dump());
            EXPECT_EQ(answer(host.call("auth_me")), start.steve.dump());
            break;
        case Flow::restore:
            // The token could not be read in time: the player logs in again, and nothing was sent.
            EXPECT_EQ(reply, "null");
            EXPECT_EQ(start.fake.count("/auth/refresh"), 0u);
            break;
        case Flow::logout:
            EXPECT_EQ(reply, "null");
            EXPECT_EQ(start.fake.count("/auth/logout"), 1u);
            EXPECT_EQ(host.state().api.username(), std::nullopt);
            break;
    }

    // Nothing asks the store again: the rest of the run goes as without one.
    const auto later = timed([&] {
        EXPECT_EQ(answer(host.call("auth_restore")), "null");
        EXPECT_EQ(answer(host.call("auth_login", start.credentials)), start.steve.dump());
        EXPECT_EQ(answer(host.call("auth_logout")), "null");
        EXPECT_EQ(secure::load_secret(start.session_file()), std::nullopt);
    });
    // Any question to the store would cost at least one late answer.
    EXPECT_LT(later, late);
    std::printf("a restore, a login, a logout and a load after it took %lld ms\n", ms(later));
}

std::string row_name(const testing::TestParamInfo<Row>& row) {
    static const char* const flows[] = {"Login", "Restore", "Logout"};
    return std::string(flows[static_cast<int>(row.param.flow)]) + "Answered" + std::to_string(row.param.late.count()) +
           "msLate";
}

INSTANTIATE_TEST_SUITE_P(, SlowSecretService,
                         testing::Values(Row{Flow::login, 3000ms}, Row{Flow::restore, 3000ms},
                                         Row{Flow::logout, 3000ms}, Row{Flow::login, 4900ms},
                                         Row{Flow::restore, 4900ms}, Row{Flow::logout, 4900ms}),
                         row_name);

// The player takes longer over the unlock prompt than an operation may wait for answers: the load
// waits for the player and falls back to the session file, and the store is still asked next time.
TEST_F(SlowSecretService, APromptIsNotHeldAgainstTheStore) {
    ASSERT_TRUE(secure::save_secret(start.session_file(), "kept-token"));
    start.dir.write("session.bin", "legacy-token");
    testing_support::lock_keyring();
    testing_support::slow_secret_service(0ms, 6s);
    const auto took = timed([&] { EXPECT_EQ(secure::load_secret(start.session_file()), "legacy-token"); });
    EXPECT_GE(took, 6s);
    std::printf("the load with its prompt took %lld ms\n", ms(took));

    // A store given up would keep nothing and still succeed; this one asks for the unlock again,
    // which is dismissed, and refuses.
    testing_support::slow_secret_service(0ms);
    EXPECT_FALSE(secure::save_secret(start.session_file(), "fresh-token"));
    EXPECT_TRUE(fs::exists(start.session_file()));
}

}  // namespace
