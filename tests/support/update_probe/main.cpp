// A launcher build in miniature for the self-update tests of a plain program, whose own file the
// system names. It removes the old copy an update left, as the launcher does at every start; then,
// without arguments, it leaves the file UPDATE_PROBE_MARKER to show that it runs; with arguments
// it applies each file in turn as an update of itself, as the page's retries do within one
// process, and prints one line per try: "ok" or the error text. With "--install API_BASE" it is a
// whole launcher's update instead: the page's "install_update" command, answered "ok" or with
// its error text.
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/dispatch.h"
#include "app/state.h"
#include "update.h"

namespace {

// The window's side of the command, without a window: events go nowhere, closing does nothing.
class Host final : public app::Host {
public:
    explicit Host(std::string api_base) : state_(std::move(api_base)) {}
    app::AppState& state() override { return state_; }
    void emit(std::string_view, const nlohmann::json&) override {}
    void minimize() override {}
    void close() override {}

private:
    app::AppState state_;
};

int install(const char* api_base) {
    Host host(api_base);
    const app::Dispatcher dispatcher(app::update_commands());
    std::optional<app::Reply> reply;
    dispatcher.dispatch(host, "install_update", nlohmann::json::object(), [&](app::Reply r) { reply = std::move(r); });
    while (!reply) g_main_context_iteration(nullptr, TRUE);
    std::printf("%s\n", *reply ? "ok" : reply->error().c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the launcher does first at every start.
    update::cleanup_old();
    if (argc == 1) {
        const char* marker = std::getenv("UPDATE_PROBE_MARKER");
        if (marker != nullptr) std::ofstream(marker) << "probe\n";
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--install") == 0) return install(argv[2]);
    for (int i = 1; i < argc; ++i) {
        auto applied = update::apply(argv[i]);
        std::printf("%s\n", applied ? "ok" : applied.error().c_str());
        std::fflush(stdout);
    }
    return 0;
}
