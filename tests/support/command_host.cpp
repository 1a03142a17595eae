#include "command_host.h"

#include <glib.h>

#include <stdexcept>

#include "app/commands.h"

namespace testing_support {

using nlohmann::json;

CommandHost::CommandHost(std::string api_base) : state_(std::move(api_base)), dispatcher_(app::command_table()) {
    // Owned for the host's whole life, as the window's thread owns it: a pool thread that hands a
    // reply over then always wakes the context through its wake-up descriptor, a hand-over that
    // ThreadSanitizer can see, unlike GLib's own locks.
    g_main_context_acquire(nullptr);
}

CommandHost::~CommandHost() { g_main_context_release(nullptr); }

void CommandHost::emit(std::string_view event, const json& payload) {
    Event recorded{std::string(event), payload};
    std::function<void(const Event&)> hook;
    {
        std::scoped_lock lock(lock_);
        hook = hook_;
    }
    // Before the event is seen: once it is, the test may end and take the host with it.
    if (hook) hook(recorded);
    std::scoped_lock lock(lock_);
    events_.push_back(std::move(recorded));
    changed_.notify_all();
}

void CommandHost::start(std::string_view command, const json& args, std::optional<app::Reply>& reply) {
    if (!dispatcher_.dispatch(*this, command, args, [&reply](app::Reply r) { reply = std::move(r); }))
        reply = fail(app::unknown_command(command));
}

app::Reply CommandHost::call(std::string_view command, const json& args) {
    std::optional<app::Reply> reply;
    start(command, args, reply);
    if (!pump_until([&] { return reply.has_value(); })) throw std::runtime_error("the command did not answer");
    return *reply;
}

bool CommandHost::pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return true;
}

void CommandHost::on_event(std::function<void(const Event&)> hook) {
    std::scoped_lock lock(lock_);
    hook_ = std::move(hook);
}

bool CommandHost::reported(std::string_view prefix) const {
    for (const auto& e : events())
        if (e.name == "launch-progress" && e.payload["message"].get<std::string>().starts_with(prefix)) return true;
    return false;
}

std::vector<Event> CommandHost::events() const {
    std::scoped_lock lock(lock_);
    return events_;
}

std::optional<json> CommandHost::wait_for(std::string_view event, std::chrono::seconds limit) {
    std::unique_lock lock(lock_);
    std::optional<json> found;
    changed_.wait_for(lock, limit, [&] {
        for (const auto& e : events_)
            if (e.name == event) {
                found = e.payload;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<std::string> CommandHost::stages() const {
    std::vector<std::string> out;
    for (const auto& e : events())
        if (e.name == "launch-progress" && (out.empty() || out.back() != e.payload["stage"]))
            out.push_back(e.payload["stage"].get<std::string>());
    return out;
}

}  // namespace testing_support
