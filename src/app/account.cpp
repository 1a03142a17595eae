// The account commands: thin bodies over the web-API client, each run on the blocking pool
// because every one of them may talk to the network.
#include "app/commands.h"
#include "app/state.h"

namespace app {

namespace {

Reply restore(api::Api& api) {
    if (!api.has_stored_session()) return nullptr;
    auto user = api.refresh();
    // A token the server no longer knows is a player who is simply not logged in.
    if (!user && user.error() == api::session_expired) return nullptr;
    return user;
}

}  // namespace

std::vector<Command> account_commands() {
    return {
        {"auth_login", Runs::blocking, {{"login", Arg::text}, {"password", Arg::text}},
         [](Host& host, const Args& args) { return host.state().api.login(args.text("login"), args.text("password")); }},
        {"auth_logout", Runs::blocking, {},
         [](Host& host, const Args&) -> Reply {
             host.state().api.logout();
             return nullptr;
         }},
        {"auth_restore", Runs::blocking, {}, [](Host& host, const Args&) { return restore(host.state().api); }},
        {"auth_me", Runs::blocking, {},
         [](Host& host, const Args&) { return host.state().api.authed("GET", "/auth/me", std::nullopt, "me"); }},
    };
}

}  // namespace app
