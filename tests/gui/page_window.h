// The real shell for a test: the window on the page of a given asset table, the command table,
// and ways to drive the page: run JavaScript in it and call commands through its page API object.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "app/dispatch.h"
#include "app/shell.h"
#include "app/state.h"

namespace app {
AssetTable fixture_assets();
}

namespace testing_support {

class PageWindow {
public:
    // Opens the window and waits until the page has loaded; fails the test when it does not.
    explicit PageWindow(app::AssetTable page = app::fixture_assets(), std::string api_base = "https://duskmere.net");
    ~PageWindow();
    PageWindow(const PageWindow&) = delete;
    PageWindow& operator=(const PageWindow&) = delete;

    // Runs the main loop until `done` holds or `limit` passes; false on time-out.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
    void pump_for(std::chrono::milliseconds time);

    // Runs the body of an async function in the page and gives its result as JSON (undefined as
    // null); a thrown error, or no result within `limit`, fails the test and gives null.
    nlohmann::json eval(std::string_view body, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // A command through window.quellan.invoke, answered as the page sees it.
    app::Reply call(std::string_view command, const nlohmann::json& args = nlohmann::json::object(),
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
    // The window's X11 id, for programs that look at it from outside.
    unsigned long xid() const;

    app::AppState state;

private:
    // Copies of blocking command bodies alive, the table's own among them.
    std::shared_ptr<std::atomic<int>> bodies_ = std::make_shared<std::atomic<int>>(0);

public:
    app::Dispatcher dispatcher;
    app::Shell shell;

private:
    const int idle_bodies_;
};

}  // namespace testing_support
