// The command layer between the page and the native side: the table from command name to body,
// the check of the page's arguments before a body runs, and `blocking`, which runs a body on the
// pool for blocking work and hands its outcome back to the window's main loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace app {

struct AppState;

// What a command body reaches besides its arguments: the application state, the page's event
// channel and the window the page called from.
class Host {
public:
    virtual ~Host() = default;
    virtual AppState& state() = 0;
    // Safe from any thread: the event reaches the page through the window's main loop.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    // The window's thread only.
    virtual void minimize() = 0;
    virtual void close() = 0;
};

using Reply = Result<nlohmann::json>;
using Respond = std::function<void(Reply)>;

enum class Runs { direct, blocking };

enum class Arg {
    text,        // a JSON string, required
    maybe_text,  // a JSON string; absent or null is none
    value,       // any JSON value, required
    object,      // a JSON object, required
    int32,       // a JSON integer in the 32-bit signed range, required
};

struct Param {
    std::string_view key;
    Arg type;
};

// The page's arguments of one call, already checked against the command's parameters, so the
// accessors only read what the check let through.
class Args {
public:
    explicit Args(nlohmann::json object) : object_(std::move(object)) {}

    const std::string& text(std::string_view key) const;
    std::optional<std::string> maybe_text(std::string_view key) const;
    const nlohmann::json& value(std::string_view key) const;
    int int32(std::string_view key) const;

private:
    nlohmann::json object_;
};

struct Command {
    std::string_view name;
    Runs runs = Runs::direct;
    std::vector<Param> params;
    std::function<Reply(Host&, const Args&)> body;
};

class Dispatcher {
public:
    explicit Dispatcher(std::vector<Command> commands);

    // False for a name that is not in the table (compared exactly); the caller answers it with
    // `unknown_command`. Otherwise `respond` is called exactly once on the window's thread: at
    // once for a direct body or refused arguments, after the pool has run a blocking body.
    bool dispatch(Host& host, std::string_view name, const nlohmann::json& args, Respond respond) const;

private:
    std::vector<Command> commands_;
};

std::string unknown_command(std::string_view name);

// Runs `work` on the pool for blocking work and calls `done` with its outcome from the default
// main context. A work that throws ends only itself: its outcome is the error text of the failed
// task, its number and the exception's message.
void blocking(std::function<Reply()> work, std::function<void(Reply)> done);

}  // namespace app
