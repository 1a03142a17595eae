#include "page_window.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/commands.h"

namespace testing_support {

using nlohmann::json;

namespace {

app::ShellConfig config_for(app::AssetTable page) {
    static const bool ready = gtk_init_check(nullptr, nullptr);
    if (!ready) throw std::runtime_error("no display for the GUI tests");
    auto config = app::shell_config(page, app::icon_assets());
    if (!config) throw std::runtime_error(config.error());
    return *config;
}

// One live copy of a blocking command's body besides the table's own: the dispatcher copies the
// body when the page calls it and drops the copy once it has run on the pool.
struct Running {
    std::shared_ptr<std::atomic<int>> count;
    explicit Running(std::shared_ptr<std::atomic<int>> c) : count(std::move(c)) { ++*count; }
    Running(const Running& other) : count(other.count) { ++*count; }
    Running& operator=(const Running&) = delete;
    ~Running() { --*count; }
};

std::vector<app::Command> counting(std::vector<app::Command> table, const std::shared_ptr<std::atomic<int>>& count) {
    for (app::Command& command : table)
        if (command.runs == app::Runs::blocking)
            command.body = [body = std::move(command.body), running = Running(count)](app::Host& host,
                                                                                      const app::Args& args) {
                return body(host, args);
            };
    return table;
}

}  // namespace

PageWindow::PageWindow(app::AssetTable page, std::string api_base)
    : state(std::move(api_base)),
      dispatcher(counting(app::command_table(), bodies_)),
      shell(config_for(page), state, dispatcher),
      idle_bodies_(bodies_->load()) {
    shell.open();
    // The load has only been asked for; its events come from the main loop.
    bool loaded = false;
    const gulong handler = g_signal_connect(
        shell.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
            if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
        }),
        &loaded);
    EXPECT_TRUE(pump_until([&] { return loaded; })) << "the page did not load";
    g_signal_handler_disconnect(shell.view(), handler);
}

PageWindow::~PageWindow() {
    // The page's own calls (the boot's session and update checks among them) may still be running
    // on the pool, and they use this window's state and shell: those go only once they are done.
    EXPECT_TRUE(pump_until([this] { return bodies_->load() == idle_bodies_; }, std::chrono::seconds(60)))
        << "a command of the page was still running when its window closed";
}

bool PageWindow::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
    return true;
}

void PageWindow::pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

json PageWindow::eval(std::string_view body, std::chrono::milliseconds limit) {
    // Shared with the callback, which may still come after a time-out has ended this call.
    struct Outcome {
        bool done = false;
        std::string text;
        std::string error;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::string script = fmt::format("return JSON.stringify((await (async () => {{ {} }})()) ?? null);", body);
    webkit_web_view_call_async_javascript_function(
        shell.view(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> holder(static_cast<std::shared_ptr<Outcome>*>(data));
            Outcome& out = **holder;
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (value) {
                gchar* text = jsc_value_to_string(value);
                out.text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                out.error = error ? error->message : "no result";
                if (error) g_error_free(error);
            }
            out.done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!pump_until([&] { return outcome->done; }, limit)) {
        ADD_FAILURE() << "the page did not finish: " << body;
        return nullptr;
    }
    if (!outcome->error.empty()) {
        ADD_FAILURE() << outcome->error << "\n  in: " << body;
        return nullptr;
    }
    return json::parse(outcome->text);
}

app::Reply PageWindow::call(std::string_view command, const json& args, std::chrono::milliseconds limit) {
    const json reply = eval(fmt::format(
        "return window.quellan.invoke({}, {}).then((v) => ({{ ok: v === undefined ? null : v }}), (e) => ({{ error: e }}));",
        json(command).dump(), args.dump()), limit);
    if (reply.contains("error")) {
        EXPECT_TRUE(reply["error"].is_string()) << "a call rejects with a bare text: " << reply;
        return fail(reply["error"].is_string() ? reply["error"].get<std::string>() : reply["error"].dump());
    }
    return reply.value("ok", json());
}

}  // namespace testing_support
