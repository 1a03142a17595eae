#include "app/dispatch.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <optional>
#include <stdexcept>

#include "app/state.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

class RecordingHost : public app::Host {
public:
    app::AppState& state() override { return state_; }
    void emit(std::string_view, const json&) override {}
    void minimize() override {}
    void close() override {}

private:
    app::AppState state_{"https://duskmere.net"};
};

// Calls a command and runs the main loop until it is answered.
class Dispatch : public ::testing::Test {
protected:
    std::optional<app::Reply> call(const app::Dispatcher& d, std::string_view name, const json& args) {
        std::optional<app::Reply> reply;
        if (!d.dispatch(host, name, args, [&](app::Reply r) { reply = std::move(r); })) return std::nullopt;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!reply && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
        EXPECT_TRUE(reply.has_value()) << name << " was never answered";
        return reply;
    }

    RecordingHost host;
};

app::Command echo(std::string_view name, app::Runs runs, std::vector<app::Param> params) {
    return {name, runs, std::move(params), [](app::Host&, const app::Args&) -> app::Reply { return "ran"; }};
}

}  // namespace

TEST_F(Dispatch, NamesMatchExactly) {
    app::Dispatcher d({echo("get_config", app::Runs::direct, {})});
    EXPECT_TRUE(call(d, "get_config", json::object()));
    for (std::string_view name : {"GET_CONFIG", "get_config ", "get_configs", "", "get"})
        EXPECT_FALSE(d.dispatch(host, name, json::object(), [](app::Reply) { FAIL() << "answered"; })) << name;
    EXPECT_EQ(app::unknown_command("GET_CONFIG"), "Невідома команда «GET_CONFIG».");
}

TEST_F(Dispatch, ArgumentsAreCheckedBeforeTheBodyRuns) {
    int ran = 0;
    auto counting = [&](app::Runs runs) {
        return app::Command{"cmd", runs,
                            {{"path", app::Arg::text}, {"category", app::Arg::maybe_text}, {"code", app::Arg::int32},
                             {"req", app::Arg::object}, {"settings", app::Arg::value}},
                            [&](app::Host&, const app::Args& a) -> app::Reply {
                                ++ran;
                                return json{{"path", a.text("path")},
                                            {"category", a.maybe_text("category").value_or("none")},
                                            {"code", a.int32("code")}};
                            }};
    };
    const json good = {{"path", "/x"}, {"code", -2147483648LL}, {"req", json::object()}, {"settings", nullptr}, {"extra", 1}};
    auto with = [&](const std::string& key, json value) {
        json a = good;
        a[key] = std::move(value);
        return a;
    };
    auto without = [&](const std::string& key) {
        json a = good;
        a.erase(key);
        return a;
    };
    struct Case {
        json args;
        std::string error;  // empty: the body runs
    } cases[] = {
        {good, ""},
        {with("category", "news"), ""},
        {json(5), "Команда «cmd»: аргументи мають бути об'єктом JSON."},
        {json(nullptr), "Команда «cmd»: аргументи мають бути об'єктом JSON."},
        {json::array(), "Команда «cmd»: аргументи мають бути об'єктом JSON."},
        {without("path"), "Команда «cmd»: немає аргументу «path»."},
        {without("settings"), "Команда «cmd»: немає аргументу «settings»."},
        {with("path", 5), "Команда «cmd»: аргумент «path» має бути рядком."},
        {with("category", 5), "Команда «cmd»: аргумент «category» має бути рядком."},
        {with("req", "x"), "Команда «cmd»: аргумент «req» має бути об'єктом."},
        {with("code", 2147483648LL), "Команда «cmd»: аргумент «code» має бути цілим 32-бітним числом."},
        {with("code", 1.5), "Команда «cmd»: аргумент «code» має бути цілим 32-бітним числом."},
        {with("code", "1"), "Команда «cmd»: аргумент «code» має бути цілим 32-бітним числом."},
    };
    for (app::Runs runs : {app::Runs::direct, app::Runs::blocking}) {
        app::Dispatcher d({counting(runs)});
        for (const Case& c : cases) {
            ran = 0;
            auto reply = call(d, "cmd", c.args);
            ASSERT_TRUE(reply);
            if (c.error.empty()) {
                ASSERT_TRUE(*reply) << reply->error();
                EXPECT_EQ(ran, 1);
            } else {
                EXPECT_EQ(*reply, app::Reply(fail(c.error))) << c.args;
                EXPECT_EQ(ran, 0) << c.args;
            }
        }
    }
    // An optional text that is null is none, as when it is absent; an empty text is a text.
    app::Dispatcher d({counting(app::Runs::direct)});
    EXPECT_EQ((**call(d, "cmd", with("category", nullptr)))["category"], "none");
    EXPECT_EQ((**call(d, "cmd", good))["category"], "none");
    EXPECT_EQ((**call(d, "cmd", with("category", "")))["category"], "");
}

TEST_F(Dispatch, ABlockingBodyThatThrowsFailsOnlyItsOwnCall) {
    app::Dispatcher d({
        {"boom", app::Runs::blocking, {}, [](app::Host&, const app::Args&) -> app::Reply { throw std::runtime_error("poisoned lock"); }},
        echo("fine", app::Runs::blocking, {}),
    });
    auto reply = call(d, "boom", json::object());
    ASSERT_TRUE(reply && !*reply);
    EXPECT_TRUE(reply->error().starts_with("Завдання ")) << reply->error();
    EXPECT_TRUE(reply->error().ends_with(" аварійно завершилося: poisoned lock")) << reply->error();
    EXPECT_EQ(*call(d, "fine", json::object()), app::Reply("ran"));
    EXPECT_NE(*call(d, "boom", json::object()), *reply) << "each task has its own number";
}

TEST_F(Dispatch, BlockingBodiesRunAtTheSameTimeAndTheMainLoopStaysFree) {
    // Each body waits for the other: run one after the other, they never finish.
    std::latch both(2);
    auto meet = [&](app::Host&, const app::Args&) -> app::Reply {
        both.arrive_and_wait();
        return nullptr;
    };
    app::Dispatcher d({{"api_servers", app::Runs::blocking, {}, meet}, {"api_news", app::Runs::blocking, {}, meet}});
    int answered = 0;
    ASSERT_TRUE(d.dispatch(host, "api_servers", json::object(), [&](app::Reply r) { answered += r.has_value(); }));
    ASSERT_TRUE(d.dispatch(host, "api_news", json::object(), [&](app::Reply r) { answered += r.has_value(); }));
    EXPECT_EQ(answered, 0) << "blocking bodies answer through the main loop";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (answered < 2 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(answered, 2);
}
