// The command layer without a window: the real command table and dispatcher over one AppState,
// driven from the test's thread as the window's main loop would drive it, with every event the
// commands send recorded instead of shown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch.h"
#include "app/state.h"

namespace testing_support {

struct Event {
    std::string name;
    nlohmann::json payload;
};

class CommandHost final : public app::Host {
public:
    explicit CommandHost(std::string api_base);
    ~CommandHost() override;
    CommandHost(const CommandHost&) = delete;
    CommandHost& operator=(const CommandHost&) = delete;

    app::AppState& state() override { return state_; }
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void minimize() override {}
    void close() override {}

    // A command through the dispatcher; the default main context is run until it answers.
    app::Reply call(std::string_view command, const nlohmann::json& args = nlohmann::json::object());
    // Starts a command; `reply` is filled once the main context has been run far enough.
    void start(std::string_view command, const nlohmann::json& args, std::optional<app::Reply>& reply);
    // Runs the default main context until `done` holds; false after `limit`.
    bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120));

    // Called on the emitting thread with each event just before it is recorded (set it before the
    // command).
    void on_event(std::function<void(const Event&)> hook);
    std::vector<Event> events() const;
    // The first event of this name, waited for up to `limit`.
    std::optional<nlohmann::json> wait_for(std::string_view event, std::chrono::seconds limit = std::chrono::seconds(90));
    // Whether a "launch-progress" event so far carries a message that begins with `prefix`.
    bool reported(std::string_view prefix) const;
    // The stages of the "launch-progress" events in order, a repeat of the one before dropped.
    std::vector<std::string> stages() const;

private:
    app::AppState state_;
    app::Dispatcher dispatcher_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<void(const Event&)> hook_;
};

}  // namespace testing_support
