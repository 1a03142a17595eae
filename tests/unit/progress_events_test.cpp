#include "app/progress_events.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Step {
    std::string stage;
    std::string message;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::chrono::milliseconds after{0};  // since the previous call (the first: since creation)
    bool emitted = true;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
};

}  // namespace

TEST(ProgressEvents, RepeatsOfOneStageAndMessageAreThinnedToOnePer120Milliseconds) {
    const Case cases[] = {
        {"same message within 120 ms is dropped", {{"files", "Файли", 3, 10, 0ms}, {"files", "Файли", 4, 10, 50ms, false}}},
        {"a final count always goes out", {{"files", "Файли", 3, 10, 0ms}, {"files", "Файли", 10, 10, 50ms}}},
        {"more than done counts as final", {{"files", "Файли", 3, 10, 0ms}, {"files", "Файли", 11, 10, 1ms}}},
        {"total 0 is never final",
         {{"java", "Java", 0, 0, 0ms}, {"java", "Java", 0, 0, 10ms, false}, {"java", "Java", 5, 0, 10ms, false}}},
        {"119 ms is too soon, 120 ms is enough",
         {{"game", "Гра", 1, 9, 0ms}, {"game", "Гра", 2, 9, 119ms, false}, {"game", "Гра", 3, 9, 1ms}}},
        {"time counts from the last emitted event, not the last call",
         {{"game", "Гра", 1, 9, 0ms},
          {"game", "Гра", 2, 9, 100ms, false},
          {"game", "Гра", 3, 9, 19ms, false},
          {"game", "Гра", 4, 9, 1ms}}},
        {"a new message goes out at once", {{"files", "Файли", 1, 9, 0ms}, {"files", "Інше", 1, 9, 1ms}}},
        {"a new stage goes out at once", {{"files", "Крок", 1, 9, 0ms}, {"loader", "Крок", 1, 9, 1ms}}},
        {"the key joins stage and message", {{"a|b", "c", 0, 0, 0ms}, {"a", "b|c", 0, 0, 1ms, false}}},
        {"an empty first call differs from the empty initial key", {{"", "", 0, 0, 0ms}, {"", "", 0, 0, 1ms, false}}},
        {"unchanged again after the gap", {{"server", "Сервер", 0, 0, 0ms}, {"server", "Сервер", 0, 0, 120ms}}},
    };
    for (const Case& c : cases) {
        auto clock = std::chrono::steady_clock::time_point{};
        std::vector<json> sent;
        ProgressFn progress = app::progress_emitter(
            [&](std::string_view event, const json& payload) {
                EXPECT_EQ(event, "launch-progress");
                sent.push_back(payload);
            },
            [&] { return clock; });
        std::vector<json> expected;
        for (const Step& s : c.steps) {
            clock += s.after;
            progress(s.stage, s.message, s.done, s.total, s.done * 100, s.total * 100);
            if (s.emitted)
                expected.push_back({{"bytes", s.done * 100},
                                    {"bytesTotal", s.total * 100},
                                    {"done", s.done},
                                    {"message", s.message},
                                    {"stage", s.stage},
                                    {"total", s.total}});
        }
        EXPECT_EQ(sent, expected) << c.name;
    }
}

TEST(ProgressEvents, AnIndefiniteStepRepeatedEvery10MillisecondsGivesOneEventPer120) {
    auto clock = std::chrono::steady_clock::time_point{};
    int sent = 0;
    ProgressFn progress = app::progress_emitter([&](std::string_view, const json&) { ++sent; }, [&] { return clock; });
    for (int i = 0; i < 120; ++i, clock += 10ms) progress("server", "Чекаємо сервер", 0, 0, 0, 0);
    // 1.2 s of calls: the first and then one every 12th call.
    EXPECT_EQ(sent, 10);
}

TEST(ProgressEvents, EmitsOneEventAtATimeWhenCalledFromManyThreads) {
    // Unguarded on purpose: the emitter's lock is what keeps the workers apart.
    std::vector<std::string> messages;
    ProgressFn progress =
        app::progress_emitter([&](std::string_view, const json& p) { messages.push_back(p["message"]); });
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t)
        workers.emplace_back([&, t] {
            // Each message is new, so every call goes out.
            for (int i = 0; i < 100; ++i) progress("files", std::to_string(t * 100 + i), 1, 1, 0, 0);
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(messages.size(), 800u);
}
