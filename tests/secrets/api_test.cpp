/*
 * Runs the launcher's API client against a fake server on a fake network and checks both sides:
 * what the client returns and which requests reached the server. Most tests are parameterised over
 * the available transports and follow one path: log in, script a reply or invalidate tokens, call
 * the client, then compare the error text, the username in memory and the refresh token in the
 * secret store. A session has those two halves, memory and store, and the tests pin down which
 * events replace, keep or drop each. The client finds its store through DUSKMERE_HOME, so the data
 * folder has to exist before any client does.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "bytes.h"
#include "fake_api.h"
#include "keyring_probe.h"
#include "scoped_env.h"
#include "secure.h"
#include "temp_dir.h"
#include "transports.h"
#include "util/text.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeApi;
using testing_support::FakeNetwork;
using testing_support::Reply;
using testing_support::TempDir;

// A code rather than text for the user, unlike the three messages below. Both authed() and
// refresh() return it when there is no session to work with.
const std::string expired = "SESSION_EXPIRED";
const std::string connect_message = "Немає з'єднання з сервером Duskmere. Перевірте інтернет.";
const std::string invalid_reply = "Сервер повернув некоректну відповідь.";
const std::string no_tokens = "Сервер не видав токени входу.";
// The account logs in as "steve" but its record says "Steve", so a check on username() can tell
// the server's record from the name that was typed.
const json steve = {{"username", "Steve"}, {"id", 7}, {"roles", json::array({"player"})}};

// A data folder of its own, the launcher's DUSKMERE_HOME.
struct DataFolder {
    // The folder is declared before the variable that points at it. Members are built in this
    // order and destroyed in reverse, so the folder exists for as long as env does.
    TempDir dir;
    testing_support::ScopedEnv env;
    DataFolder() { env.set("DUSKMERE_HOME", util::path_text(dir.path())); }
    // One path with two uses: it is what the secure functions take to find the stored token, and
    // it is where an old launcher left a plain session file.
    fs::path session_file() const { return dir / "session.bin"; }
    std::optional<std::string> stored() const { return secure::load_secret(session_file()); }
};

// Member order matters here. The data folder sets DUSKMERE_HOME before the client is built, the
// fake API needs the network, and the client needs the fake's address. The base class comes first
// of all, since net_options() is used while net is being built.
struct ApiTest : testing_support::OverTransports {
    DataFolder data;
    FakeNetwork net{net_options()};
    FakeApi fake{net};
    api::Api client{fake.base()};

    ApiTest() { fake.add_account("steve", "correct horse", steve); }

    // The ASSERT returns from this helper only, so after a failed login the calling test carries
    // on and its later checks fail too.
    void log_in() {
        auto user = client.login("steve", "correct horse");
        ASSERT_TRUE(user) << user.error();
    }
    // A success becomes a text that matches no expected message, so an unexpected payload shows up
    // in the failure output and error() is read only from a failed result.
    std::string error_of(const Result<json>& result) { return result ? "no error: " + result->dump() : result.error(); }
};

// Untidy input on both sides: two extra slashes on the base must not appear in the request path,
// and the name is padded with a tab, a newline and a no-break space. The last is two bytes in
// UTF-8, so trimming ASCII blanks alone would leave it in the body.
TEST_P(ApiTest, LoginSendsTheTrimmedNameInASortedBodyAndKeepsTheSession) {
    api::Api doubled{fake.base() + "//"};
    auto user = doubled.login(" \t steve\u00a0\n", "correct horse");
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, steve);
    EXPECT_EQ(doubled.username(), "Steve");

    auto sent = fake.requests("/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/auth/login");
    // The body is compared byte for byte, so the key order (clientType, deviceName, login,
    // password) is part of the check, as is the version in the device name.
    EXPECT_EQ(sent[0].body,
              R"x({"clientType":"launcher","deviceName":"Duskmere Launcher 0.6.2 (linux)","login":"steve","password":"correct horse"})x");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_EQ(data.stored(), fake.issued_refresh_tokens().at(0));

    auto me = doubled.authed("GET", "/auth/me", std::nullopt, "me");
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ(*me, steve);
}

// The accepted passwords sit exactly on the limit of 8: eight spaces, which shows that a password
// is not trimmed as a name is, and eight Cyrillic letters, which take 16 bytes. The blank name
// with the password "short" gets the message about missing input, so that check comes before the
// one on length.
TEST_P(ApiTest, LoginChecksCountCharactersNotBytes) {
    fake.add_account("space", "        ", {{"username", "space"}});
    fake.add_account("cyrillic", "паролики", {{"username", "cyrillic"}});
    struct Case {
        std::string login, password, error;  // no error: the login succeeds
    } cases[] = {
        {"", "correct horse", "Введіть логін і пароль."},
        {" \n ", "short", "Введіть логін і пароль."},
        {"steve", "", "Введіть логін і пароль."},
        {"steve", "1234567", "Пароль має містити щонайменше 8 символів."},
        {"steve", "пароль1", "Пароль має містити щонайменше 8 символів."},  // 13 bytes, 7 characters
        {"space", "        ", ""},
        {"cyrillic", "паролики", ""},
    };
    // Counts the logins that should have reached the server. It stays 0 through the five refused
    // cases and ends at 2, which proves that a refused login sends nothing.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        auto user = client.login(c.login, c.password);
        if (c.error.empty()) {
            EXPECT_TRUE(user) << c.login << ": " << user.error();
            ++sent;
            EXPECT_EQ(json::parse(fake.requests("/auth/login").back().body)["password"], c.password);
        } else {
            EXPECT_EQ(error_of(user), c.error) << c.login << " / " << c.password;
        }
        EXPECT_EQ(fake.count("/auth/login"), sent) << c.login << " / " << c.password;
    }
}

// A login replaces the session only once its reply has proved usable. The cases cover refusals, an
// empty body, and payloads with a token that is missing, empty or not a string, or that are not
// objects at all.
TEST_P(ApiTest, FailedLoginsLeaveThePreviousSessionInForce) {
    log_in();
    const std::string token = fake.issued_refresh_tokens().at(0);
    struct Case {
        Reply reply;
        std::string error;
    } cases[] = {
        {FakeApi::error(401, "Invalid credentials"), "Невірний логін або пароль."},
        {FakeApi::error(400, json::array({"password too weak"})), "Пароль має містити щонайменше 8 символів."},
        {FakeApi::error(503, "maintenance"), "Сервер Duskmere тимчасово недоступний (HTTP 503)."},
        {Reply{.status = 200, .body = ""}, invalid_reply},
        {FakeApi::envelope({{"user", steve}}), no_tokens},
        {FakeApi::envelope({{"accessToken", "a"}, {"refreshToken", ""}}), no_tokens},
        {FakeApi::envelope({{"accessToken", "a"}, {"refreshToken", 5}}), no_tokens},
        {FakeApi::envelope(json::array({"a", "r"})), no_tokens},
    };
    for (const auto& c : cases) {
        // A scripted reply stands in for the account check, so even the right password fails here.
        // A 400 that mentions the password is turned into the message about length.
        fake.answer("/auth/login", c.reply);
        EXPECT_EQ(error_of(client.login("steve", "correct horse")), c.error) << c.reply.body;
    }
    EXPECT_EQ(client.username(), "Steve");
    // The same token as before the loop: no failed login stored anything, and the 401 did not set
    // off a renewal, which would have replaced it.
    EXPECT_EQ(data.stored(), token);
    EXPECT_TRUE(client.authed("GET", "/auth/me", std::nullopt, "me"));
}

// A login needs its tokens but not a well-formed user. An empty username is kept as an empty
// string, while a missing user, a numeric username or a user that is plain text gives no username
// at all.
TEST_P(ApiTest, UsernameIsTheUserRecordsTextMember) {
    struct Case {
        json payload;
        std::optional<std::string> username;
    } cases[] = {
        {{{"accessToken", "a"}, {"refreshToken", "r1"}}, std::nullopt},
        {{{"accessToken", "a"}, {"refreshToken", "r2"}, {"user", {{"username", ""}}}}, ""},
        {{{"accessToken", "a"}, {"refreshToken", "r3"}, {"user", {{"username", 12}}}}, std::nullopt},
        {{{"accessToken", "a"}, {"refreshToken", "r4"}, {"user", "Steve"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        fake.answer("/auth/login", FakeApi::envelope(c.payload));
        auto user = client.login("steve", "correct horse");
        ASSERT_TRUE(user) << user.error();
        // value() falls back to null when the payload has no user, so the first case expects a
        // successful login that returns null.
        EXPECT_EQ(*user, c.payload.value("user", json()));
        EXPECT_EQ(client.username(), c.username) << c.payload.dump();
        // Each case carries its own refresh token, r1 to r4, so a token left over from the case
        // before would be noticed.
        EXPECT_EQ(data.stored(), c.payload["refreshToken"].get<std::string>());
    }
}

// If the store will not take the new refresh token, the whole login fails and memory keeps the
// earlier session, so the two halves never come from different logins.
TEST_P(ApiTest, LoginRefusedByTheSecretStoreKeepsThePreviousSession) {
    log_in();
    const std::string token = fake.issued_refresh_tokens().at(0);
    // Locked only after the first login, which needs the store open to save its token.
    testing_support::lock_keyring();  // the unlock it now asks for is dismissed
    auto second = client.login("steve", "correct horse");
    ASSERT_FALSE(second);
    EXPECT_NE(second.error(), no_tokens);
    // The second login did reach the server; it failed afterwards, when its token was to be saved.
    EXPECT_EQ(fake.count("/auth/login"), 2u);
    EXPECT_EQ(client.username(), "Steve");
    auto me = client.authed("GET", "/auth/me", std::nullopt, "me");
    EXPECT_TRUE(me) << me.error();
    // A position of 0 means the header starts with this prefix. A missing header becomes an empty
    // string, where find() returns npos, and so fails the check.
    EXPECT_EQ(fake.requests("/auth/me").back().header("authorization").value_or("").find("Bearer access-"), 0u);
}

// Follows one renewal from end to end: the request gets a 401, the refresh token is exchanged, and
// the same request goes out again with the new access token. The caller sees only the final
// payload.
TEST_P(ApiTest, AnUnauthorizedRequestIsRenewedOnceAndSentAgain) {
    // The reply is built from the request body and the account, so the right ticket shows that the
    // repeated request carried both its body and a valid token.
    fake.authed_endpoint("POST", "/game/auth/ticket", [](const testing_support::Request& r, const json& user) {
        return FakeApi::envelope({{"ticket", "t-" + json::parse(r.body)["server"].get<std::string>()},
                                  {"for", user["username"]}});
    });
    log_in();
    fake.expire_access_tokens();
    auto ticket = client.authed("POST", "/game/auth/ticket", json{{"server", "vale"}}, "ticket");
    ASSERT_TRUE(ticket) << ticket.error();
    EXPECT_EQ(*ticket, json({{"ticket", "t-vale"}, {"for", "Steve"}}));

    auto sent = fake.requests("/game/auth/ticket");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].header("authorization"), sent[1].header("authorization"));
    EXPECT_EQ(sent[1].body, R"({"server":"vale"})");
    EXPECT_EQ(sent[1].header("content-type"), "application/json");
    auto refreshes = fake.requests("/auth/refresh");
    ASSERT_EQ(refreshes.size(), 1u);
    // The refresh spends the first refresh token and the store then holds the second. Tokens
    // rotate, so the new one has to be saved for the next renewal to work.
    EXPECT_EQ(refreshes[0].body, json({{"refreshToken", fake.issued_refresh_tokens().at(0)}}).dump());
    EXPECT_EQ(refreshes[0].header("authorization"), std::nullopt);
    EXPECT_EQ(data.stored(), fake.issued_refresh_tokens().at(1));
}

// A request is renewed at most once. The caller gets the expired code, yet the renewal itself
// worked, so the username and the new token stay; that code alone does not mean the session is
// gone.
TEST_P(ApiTest, ASecondUnauthorizedEndsTheRequestButKeepsTheRenewedSession) {
    log_in();
    // Two refusals: one for the first attempt and one for the attempt after the renewal.
    fake.status("/auth/me", 401, 2);
    EXPECT_EQ(error_of(client.authed("GET", "/auth/me", std::nullopt, "me")), expired);
    EXPECT_EQ(fake.count("/auth/me"), 2u);
    EXPECT_EQ(fake.count("/auth/refresh"), 1u);
    EXPECT_EQ(client.username(), "Steve");
    EXPECT_EQ(data.stored(), fake.issued_refresh_tokens().at(1));
}

// A launch cancelled while its ticket is refused for an old token ends there: no renewal, no
// second request, and the session as it was.
TEST_P(ApiTest, ACancelledRequestIsNotRenewed) {
    std::atomic<bool> cancel{false};
    // The handler sets the flag while the client is still waiting for this reply, so the
    // cancellation is already in place when the 401 could start a renewal. The flag is atomic
    // because the handler runs on another thread.
    fake.endpoint("POST", "/game/auth/ticket", [&cancel](const testing_support::Request&) {
        cancel = true;
        return FakeApi::error(401, "Unauthorized");
    });
    log_in();
    EXPECT_EQ(error_of(client.authed("POST", "/game/auth/ticket", json::object(), "ticket", &cancel)), "Скасовано");
    EXPECT_EQ(fake.count("/game/auth/ticket"), 1u);
    EXPECT_EQ(fake.count("/auth/refresh"), 0u);
    EXPECT_EQ(client.username(), "Steve");
    EXPECT_EQ(data.stored(), fake.issued_refresh_tokens().at(0));
}

// A 400 or 401 to the refresh means that the token itself is refused, so both memory and store are
// cleared. The second pass logs in again with the same client, which shows that an ended session
// does not block a new one.
TEST_P(ApiTest, ARefusedRefreshEndsTheSessionEverywhere) {
    for (int refusal : {400, 401}) {
        log_in();
        fake.expire_access_tokens();
        if (refusal == 400)
            fake.status("/auth/refresh", 400);
        else
            fake.revoke_refresh_tokens();
        EXPECT_EQ(error_of(client.authed("GET", "/auth/me", std::nullopt, "me")), expired) << refusal;
        EXPECT_EQ(client.username(), std::nullopt);
        EXPECT_FALSE(client.has_stored_session());
        // Looks at the keyring directly instead of through the client, so an item left behind
        // under another key would be found as well.
        EXPECT_TRUE(testing_support::keyring_items("application", "duskmere-launcher").empty());
        // Nothing left to renew with: no request at all.
        const auto refreshes = fake.count("/auth/refresh");
        EXPECT_EQ(error_of(client.refresh()), expired);
        EXPECT_EQ(fake.count("/auth/refresh"), refreshes);
    }
}

// The counterpart of a refused refresh: a 500, an unreadable reply or a 429 says nothing about the
// token, so the session must survive. Otherwise a short outage would log the user out.
TEST_P(ApiTest, ARefreshTheServerCannotAnswerChangesNothing) {
    log_in();
    const std::string token = fake.issued_refresh_tokens().at(0);
    fake.expire_access_tokens();
    fake.status("/auth/refresh", 500);
    // The request itself met a 401, but the caller gets the message of the failed refresh, which
    // names the real trouble.
    EXPECT_EQ(error_of(client.authed("GET", "/auth/me", std::nullopt, "me")),
              "Сервер Duskmere тимчасово недоступний (HTTP 500).");
    fake.malformed("/auth/refresh");
    EXPECT_EQ(error_of(client.refresh()), invalid_reply);
    // What the refresh at every start meets first.
    fake.answer("/auth/refresh", Reply{.status = 200, .body = testing_support::nested_arrays(1'000'000)});
    EXPECT_EQ(error_of(client.refresh()), invalid_reply);
    fake.answer("/auth/refresh", FakeApi::error(429, "slow down"));
    EXPECT_EQ(error_of(client.refresh()), "Забагато спроб. Зачекайте хвилину.");
    EXPECT_EQ(client.username(), "Steve");
    EXPECT_EQ(data.stored(), token);
    // The token still works once the server is back.
    EXPECT_TRUE(client.authed("GET", "/auth/me", std::nullopt, "me"));
}

// Logged in on purpose: get() leaves the access token out even when there is one to send.
TEST_P(ApiTest, GetIsAnonymousAndUnwrapsTheEnvelope) {
    const json servers = json::array({{{"slug", "vale"}}});
    // The handler keeps its own copy: nothing the sanitizer sees orders its read on a server thread
    // before the end of this test.
    fake.endpoint("GET", "/launcher/servers", [servers](const testing_support::Request&) { return FakeApi::envelope(servers); });
    log_in();
    auto got = client.get("/launcher/servers?locale=uk", "servers");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, servers);
    auto sent = fake.requests("/launcher/servers");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/api/launcher/servers?locale=uk");
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(sent[0].header("user-agent"), "Duskmere-Launcher/0.6.2");
}

// Shows how a reply is read. A "data" member is unwrapped even when it is null, and JSON without
// one is returned whole. Text after the JSON makes the reply invalid, 201 counts as success and
// 304 does not. For errors, the first entry of a message list is used, and a 404 depends on the
// context: "manifest" has a message of its own.
TEST_P(ApiTest, RepliesBecomePayloadsOrMessages) {
    fake.endpoint("GET", "/probe", [](const testing_support::Request&) { return FakeApi::envelope("unused"); });
    struct Case {
        Reply reply;
        std::string context;
        std::string outcome;  // the payload as compact JSON, or the message
    } cases[] = {
        {Reply{.status = 200, .body = ""}, "news", invalid_reply},
        {Reply{.status = 200, .body = " \n{\"data\":null}\n "}, "news", "null"},
        {Reply{.status = 200, .body = R"({"data":1} {})"}, "news", invalid_reply},
        {Reply{.status = 200, .body = "[1,2]"}, "news", "[1,2]"},
        {Reply{.status = 201, .body = R"({"items":[]})"}, "news", R"({"items":[]})"},
        {Reply{.status = 304, .body = ""}, "news", "Помилка сервера (HTTP 304)"},
        {FakeApi::error(400, json::array({"first", "second"})), "news", "Некоректний запит: first."},
        {Reply{.status = 400, .body = "<html>password</html>"}, "news", "Некоректний запит."},
        {FakeApi::error(401, "expired"), "news", "Сесія завершилась. Увійдіть знову."},
        {FakeApi::error(404, "no build"), "manifest", "Збірку цього сервера ще не опубліковано."},
        {FakeApi::error(404, "no build"), "news", "Не знайдено на сервері (404)."},
        {FakeApi::error(418, "teapot"), "news", "Помилка сервера (HTTP 418): teapot"},
        {FakeApi::error(503, "down"), "news", "Сервер Duskmere тимчасово недоступний (HTTP 503)."},
        // Nested a million levels deep, a reply would overflow the stack when its payload is taken.
        {Reply{.status = 200, .body = R"({"data": )" + testing_support::nested_arrays(1'000'000) + "}"}, "news",
         invalid_reply},
        {Reply{.status = 400, .body = R"({"message": )" + testing_support::nested_arrays(1'000'000) + "}"}, "news",
         "Некоректний запит."},
    };
    for (const auto& c : cases) {
        fake.answer("/probe", c.reply);
        auto got = client.get("/probe", c.context);
        EXPECT_EQ(got ? got->dump() : got.error(), c.outcome) << c.reply.status << " " << c.reply.body;
    }
}

// Three failures below the level of an API answer: a reply cut short, a redirect to another host,
// and a server name that cannot be found.
TEST_P(ApiTest, TransportFailuresBecomeTheirMessages) {
    // A body broken off after the head reads as an empty one.
    fake.endpoint("GET", "/cut", [](const testing_support::Request&) {
        // The 5000 characters make the reply far longer than the 100 at which the connection is
        // dropped, so the break falls inside it.
        return FakeApi::envelope(json::array({std::string(5000, 'x')}));
    });
    net.fault(fake.default_host(), "/api/cut", {.drop_after = 100});
    EXPECT_EQ(error_of(client.get("/cut", "news")), invalid_reply);

    fake.endpoint("GET", "/away", [](const testing_support::Request&) {
        return Reply{.status = 302, .headers = {{"Location", "https://foreign.example/x"}}};
    });
    EXPECT_EQ(error_of(client.get("/away", "news")),
              "Сервер переадресував на стороннє джерело — завантаження відхилено.");

    // The .invalid domain is reserved and never resolves, so this fails on any machine.
    api::Api unknown{"https://nowhere.invalid"};
    EXPECT_EQ(error_of(unknown.get("/launcher/servers", "servers")), connect_message);
}

TEST_P(ApiTest, ARequestGivesUpAfterTwentySeconds) {
    fake.endpoint("GET", "/launcher/news", [](const testing_support::Request&) { return FakeApi::envelope(1); });
    // The delay has to exceed the client's 20 seconds by a clear margin. Ending before 25 seconds
    // then proves that the client gave up rather than waited for the answer.
    fake.slow("/launcher/news", std::chrono::seconds(30));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(client.get("/launcher/news", "news")), "Сервер не відповідає (тайм-аут). Спробуйте пізніше.");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(19));
    EXPECT_LT(took, std::chrono::seconds(25));
}

// Logging out locally does not depend on the server: a 500 is ignored, and both the memory and the
// stored session go. A second logout has no token left and sends no request.
TEST_P(ApiTest, LogoutSendsTheTokenAndForgetsEverythingWhateverTheServerSays) {
    log_in();
    const std::string token = fake.issued_refresh_tokens().at(0);
    fake.status("/auth/logout", 500);
    client.logout();
    auto sent = fake.requests("/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, json({{"refreshToken", token}}).dump());
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
    EXPECT_EQ(client.username(), std::nullopt);
    EXPECT_FALSE(client.has_stored_session());
    EXPECT_EQ(error_of(client.authed("GET", "/auth/me", std::nullopt, "me")), expired);

    // Nothing to tell the server now.
    client.logout();
    EXPECT_EQ(fake.count("/auth/logout"), 1u);
}

// This client never logged in, so the token can only come from the plain file. Logout still
// reports it to the server before the file goes.
TEST_P(ApiTest, LogoutUsesAnOldSessionFileAndRemovesIt) {
    data.dir.write("session.bin", "legacy-token");
    client.logout();
    auto sent = fake.requests("/auth/logout");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"refreshToken":"legacy-token"})");
    EXPECT_FALSE(fs::exists(data.session_file()));
}

// A new base drops the access token and username but leaves the refresh token in the store. Going
// back to the first address and refreshing therefore restores the session without a password.
TEST_P(ApiTest, ANewBaseDropsOnlyTheMemorySession) {
    log_in();
    client.set_base(fake.base() + "/api/");
    // base() gives the text back as it was set, with its path and final slash.
    EXPECT_EQ(client.base(), fake.base() + "/api/");
    EXPECT_EQ(client.username(), std::nullopt);
    EXPECT_EQ(error_of(client.authed("GET", "/auth/me", std::nullopt, "me")), expired);
    // The expired code came from the client itself: without an access token in memory, authed()
    // sends nothing.
    EXPECT_EQ(fake.count("/auth/me"), 0u);
    EXPECT_TRUE(client.has_stored_session());
    client.set_base(fake.base());
    auto user = client.refresh();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, steve);
    EXPECT_TRUE(client.authed("GET", "/auth/me", std::nullopt, "me"));
}

TEST_P(ApiTest, NoLockIsHeldWhileARequestIsUnderway) {
    log_in();
    fake.slow("/auth/me", std::chrono::seconds(3));
    // std::launch::async is needed: a deferred call would not start until get(), and the loop
    // below would wait for its request forever. The loop makes sure that the request is at the
    // server before the timing starts.
    auto pending = std::async(std::launch::async, [&] { return client.authed("GET", "/auth/me", std::nullopt, "me"); });
    while (fake.count("/auth/me") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // What the window's thread does while the request waits for its answer.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.username(), "Steve");
    // Even one more slash counts as a new base and drops the session in memory.
    client.set_base(client.base() + "/");
    EXPECT_EQ(client.username(), std::nullopt);
    // The answer is held back for 3 seconds, so a lock kept during the request would push these
    // calls well past the limit of 1 second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    // The request took its token out before it left.
    auto me = pending.get();
    EXPECT_TRUE(me) << me.error();
}

// A second client on the same data folder plays the restarted launcher. It knows that a session is
// stored but has no access token until refresh() has run, which also replaces the stored token.
TEST_P(ApiTest, TheSessionSurvivesARestartThroughTheKeyring) {
    log_in();
    api::Api restarted{fake.base()};
    EXPECT_TRUE(restarted.has_stored_session());
    // Only a refresh reads the stored token.
    EXPECT_EQ(error_of(restarted.authed("GET", "/auth/me", std::nullopt, "me")), expired);
    EXPECT_EQ(fake.count("/auth/me"), 0u);
    auto user = restarted.refresh();
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(*user, steve);
    EXPECT_EQ(restarted.username(), "Steve");
    EXPECT_TRUE(restarted.authed("GET", "/auth/me", std::nullopt, "me"));
    EXPECT_EQ(data.stored(), fake.issued_refresh_tokens().at(1));
}

TEST_P(ApiTest, AnOldSessionFileRestoresTheSessionAndMovesIntoTheKeyring) {
    log_in();
    const std::string token = fake.issued_refresh_tokens().at(0);
    // The stored token is deleted before the file is written, so that the plain file is the only
    // place the restarted client can take it from.
    secure::delete_secret(data.session_file());
    data.dir.write("session.bin", token);

    api::Api restarted{fake.base()};
    ASSERT_TRUE(restarted.has_stored_session());
    ASSERT_TRUE(restarted.refresh());
    EXPECT_FALSE(fs::exists(data.session_file()));
    // The file is gone by now, so this value can only come from the keyring, and it is the renewed
    // token rather than the one from the file.
    EXPECT_EQ(data.stored(), fake.issued_refresh_tokens().at(1));
}

TEST_P(ApiTest, NoRefreshTokenMeansSessionExpiredWithoutARequest) {
    EXPECT_FALSE(client.has_stored_session());
    EXPECT_EQ(error_of(client.refresh()), expired);
    EXPECT_EQ(error_of(client.authed("GET", "/auth/me", std::nullopt, "me")), expired);
    // Checks the whole network, not one endpoint, so a request to any path would show.
    EXPECT_TRUE(net.requests().empty());
}

// Every regular file below these folders, with its bytes.
std::vector<std::pair<fs::path, std::string>> files_below(const std::vector<fs::path>& roots) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const auto& root : roots) {
        // The error_code overloads keep the walk from throwing. A folder that cannot be read, or
        // that vanishes meanwhile, ends the walk of its root, and the next root follows.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file(ec)) files.emplace_back(it->path(), testing_support::read_file(it->path()));
        }
    }
    return files;
}

TEST_P(ApiTest, RefreshTokensNeverLandOnDiskInTheClear) {
    // HOME and XDG_RUNTIME_DIR must both be set, since a path cannot be built from the null
    // pointer that getenv returns for a missing variable.
    const std::vector<fs::path> roots = {data.dir.path(), std::getenv("HOME"), std::getenv("XDG_RUNTIME_DIR"),
                                         fs::temp_directory_path()};
    // Searches for each token issued so far, including those already replaced, and returns the
    // files so that the caller can check what was read.
    auto look = [&](const char* when) {
        const auto files = files_below(roots);
        for (const auto& token : fake.issued_refresh_tokens())
            for (const auto& [path, bytes] : files)
                EXPECT_EQ(bytes.find(token), std::string::npos) << when << ": " << path;
        return files;
    };
    log_in();
    fake.expire_access_tokens();
    ASSERT_TRUE(client.authed("GET", "/auth/me", std::nullopt, "me"));
    // Makes sure that the renewed token really is in the store; without that, finding no trace of
    // it on disk would prove nothing.
    ASSERT_EQ(data.stored(), fake.issued_refresh_tokens().at(1));
    const auto files = look("while logged in");
    // The keyring's own file was among those read.
    EXPECT_TRUE(std::ranges::any_of(files, [](const auto& f) { return f.first.extension() == ".keyring"; }));
    client.logout();
    look("after logout");
}

// The access token goes out in a header line: one that could end that line, and so add a header
// of the server's choosing to every later request, makes the reply an invalid one, from a login
// and from a refresh alike, and the session stays as it was.
TEST_P(ApiTest, ATokenThatCouldEndAHeaderLineIsAnInvalidReply) {
    // Covers CRLF, a lone LF, a lone CR and a NUL. The last needs its length spelled out, 1 + 1 +
    // 15 = 17 bytes, because a string built from the bare literal would stop at the NUL and be
    // just "t".
    const std::string tokens[] = {"t\r\nX-Injected: yes", "t\nX-Injected: yes", "t\rX-Injected: yes",
                                  std::string("t\0X-Injected: yes", 17)};
    for (const auto& token : tokens) {
        fake.answer("/auth/login",
                    FakeApi::envelope({{"accessToken", token}, {"refreshToken", "r-login"}, {"user", steve}}));
        EXPECT_EQ(error_of(client.login("steve", "correct horse")), invalid_reply);
        EXPECT_EQ(client.username(), std::nullopt);
        // There was no session before, so "r-login" must not have been stored: the access token is
        // checked before anything is saved.
        EXPECT_EQ(data.stored(), std::nullopt);
        EXPECT_EQ(error_of(client.authed("GET", "/auth/me", std::nullopt, "me")), expired);
    }

    log_in();
    const std::string stored = fake.issued_refresh_tokens().at(0);
    fake.expire_access_tokens();
    for (const auto& token : tokens) {
        fake.answer("/auth/refresh",
                    FakeApi::envelope({{"accessToken", token}, {"refreshToken", "r-refresh"}, {"user", steve}}));
        // The expired access token stays in memory after each failure, so every pass meets a 401
        // again and goes on to the next scripted refresh.
        EXPECT_EQ(error_of(client.authed("GET", "/auth/me", std::nullopt, "me")), invalid_reply);
        EXPECT_EQ(data.stored(), stored);
    }
    // The kept session still renews itself.
    EXPECT_TRUE(client.authed("GET", "/auth/me", std::nullopt, "me"));
    for (const auto& request : net.requests()) {
        EXPECT_EQ(request.header("x-injected"), std::nullopt) << request.path;
        EXPECT_NE(request.header("authorization"), "Bearer t") << request.path;  // cut short at the NUL
    }
}

// The empty first argument leaves the test names without a prefix; the transport's name is added
// at the end.
INSTANTIATE_TEST_SUITE_P(, ApiTest, testing_support::each_transport(), testing_support::transport_name);

// Has no server of its own, unlike ApiTest, because these tests either take the network down
// halfway or start it with different options.
struct ApiOffline : testing_support::OverTransports {};

TEST_P(ApiOffline, AnUnreachableServerChangesNoSession) {
    DataFolder data;
    // Held in optionals so that the server can be destroyed while the client lives on. The API
    // goes before the network it was built on, and the token is copied out before either.
    std::optional<FakeNetwork> net(std::in_place, net_options());
    std::optional<FakeApi> fake(std::in_place, *net);
    fake->add_account("steve", "correct horse", steve);
    api::Api client{fake->base()};
    ASSERT_TRUE(client.login("steve", "correct horse"));
    const std::string token = fake->issued_refresh_tokens().at(0);
    fake.reset();
    net.reset();

    // No answer is not a refusal: the calls report the connection failure instead of the expired
    // code, and the session stays in memory and in the store.
    EXPECT_EQ(client.refresh().error(), connect_message);
    EXPECT_EQ(client.authed("GET", "/auth/me", std::nullopt, "me").error(), connect_message);
    EXPECT_EQ(client.get("/launcher/servers?locale=uk", "servers").error(), connect_message);
    EXPECT_EQ(client.login("steve", "correct horse").error(), connect_message);
    EXPECT_EQ(client.username(), "Steve");
    EXPECT_EQ(data.stored(), token);

    client.logout();  // reports nothing, forgets everything
    EXPECT_EQ(client.username(), std::nullopt);
    EXPECT_FALSE(client.has_stored_session());
}

// A server with the wrong certificate looks the same to the user as one that cannot be reached.
// The account exists and the password is right, so the certificate is the only reason for the
// login to fail.
TEST_P(ApiOffline, AnUntrustedCertificateIsAConnectionFailure) {
    DataFolder data;
    FakeNetwork net(net_options({.rogue_cert = true}));
    FakeApi fake(net);
    fake.add_account("steve", "correct horse", steve);
    api::Api client{fake.base()};
    EXPECT_EQ(client.login("steve", "correct horse").error(), connect_message);
    EXPECT_FALSE(client.has_stored_session());
}

INSTANTIATE_TEST_SUITE_P(, ApiOffline, testing_support::each_transport(), testing_support::transport_name);

// Having no store at all differs from having one that refuses: the login succeeds and the session
// lives in memory only. No line of the test removes the store, so it has to run where there is
// none.
TEST(NoSecretService, TheSessionLastsForThisRunOnly) {
    DataFolder data;
    FakeNetwork net;
    FakeApi fake(net);
    fake.add_account("steve", "correct horse", steve);
    api::Api client{fake.base()};
    auto user = client.login("steve", "correct horse");
    ASSERT_TRUE(user) << user.error();
    EXPECT_TRUE(client.authed("GET", "/auth/me", std::nullopt, "me"));
    EXPECT_FALSE(client.has_stored_session());

    // A session file that an older launcher left still restores the session once, and goes.
    data.dir.write("session.bin", fake.issued_refresh_tokens().at(0));
    api::Api restarted{fake.base()};
    ASSERT_TRUE(restarted.has_stored_session());
    // The refresh uses up the old file. Its new token has nowhere to be saved, so the third client
    // below finds no session.
    ASSERT_TRUE(restarted.refresh());
    EXPECT_FALSE(fs::exists(data.session_file()));
    api::Api again{fake.base()};
    EXPECT_FALSE(again.has_stored_session());
    EXPECT_EQ(again.refresh().error(), expired);
}

}  // namespace
