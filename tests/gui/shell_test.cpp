// The page host and the bridge in the real view: the policy as served, the view that never leaves
// its page, and commands and events through the page API object.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <thread>

#include <fmt/format.h>

#include "app/progress_events.h"
#include "fake_network.h"
#include "page_window.h"

using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::FakeNetwork;
using testing_support::PageWindow;

TEST(PageHost, ThePagesOwnScriptsAndStylesWorkUnderThePolicyAsServed) {
    FakeNetwork net;
    PageWindow page;
    EXPECT_EQ(page.eval("return [window.brandRan, window.inlineRan];"), json({true, true}));
    EXPECT_EQ(page.eval("return getComputedStyle(document.getElementById('probe')).color;"), "rgb(4, 5, 6)");
    EXPECT_EQ(page.eval("return document.getElementById('probe').textContent;"), "Сторінка для перевірки");
    EXPECT_EQ(page.eval("return window.violations;"), json::array());
    EXPECT_EQ(std::string(webkit_web_view_get_uri(page.shell.view())), app::page_url);
}

TEST(PageHost, AScriptWhoseDigestIsNotListedDoesNotRun) {
    FakeNetwork net;
    PageWindow page;
    const json result = page.eval(R"js(
        const script = document.createElement('script');
        script.textContent = 'window.strayRan = true;';
        document.body.append(script);
        const button = document.createElement('button');
        button.setAttribute('onclick', 'window.handlerRan = true');
        document.body.append(button);
        button.click();
        await new Promise((resolve) => setTimeout(resolve, 100));
        return { stray: window.strayRan ?? false, handler: window.handlerRan ?? false, violations: window.violations };
    )js");
    EXPECT_EQ(result["stray"], false);
    EXPECT_EQ(result["handler"], false);
    EXPECT_EQ(result["violations"], json({"script-src-elem", "script-src-attr"}));
}

TEST(PageHost, NothingIsFetchedOrShownFromAnotherOrigin) {
    FakeNetwork net;
    net.file("img.duskmere.net", "/a.png", "png");
    net.json("duskmere.net", "/api/launcher/servers", json::array());
    PageWindow page;
    const json result = page.eval(R"js(
        const load = (src) => new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve(img.naturalWidth);
            img.onerror = () => resolve(0);
            img.src = src;
        });
        let fetched = 'allowed';
        try { await fetch('https://duskmere.net/api/launcher/servers'); } catch (e) { fetched = 'refused'; }
        return {
            fetched,
            own: await load('dot.png'),
            data: await load('data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII='),
            remote: await load('https://img.duskmere.net/a.png'),
            violations: window.violations,
        };
    )js");
    EXPECT_EQ(result["fetched"], "refused");
    EXPECT_EQ(result["own"], 1);
    EXPECT_EQ(result["data"], 1);
    EXPECT_EQ(result["remote"], 0);
    EXPECT_EQ(result["violations"], json({"connect-src", "img-src"}));
    EXPECT_TRUE(net.requests().empty());
}

TEST(PageHost, TheViewNeverLeavesItsPage) {
    FakeNetwork net;
    net.file("duskmere.net", "/", "<script>window.webkit.messageHandlers.quellan.postMessage('{}')</script>");
    PageWindow page;
    page.eval(R"js(
        window.marker = 'still here';
        const frame = document.createElement('iframe');
        frame.id = 'frame';
        frame.src = 'https://duskmere.net/';
        document.body.append(frame);
        const same = document.createElement('iframe');
        same.id = 'same';
        same.src = 'quellan://app/index.html';
        document.body.append(same);
        window.opened = window.open('https://duskmere.net/') === null ? 'no window' : 'a window';
        const link = document.createElement('a');
        link.href = 'https://duskmere.net/';
        document.body.append(link);
        link.click();
        return null;
    )js");
    page.pump_for(500ms);
    page.eval("location.href = 'https://duskmere.net/'; return null;");
    page.pump_for(500ms);
    webkit_web_view_reload(page.shell.view());
    page.pump_for(500ms);
    webkit_web_view_load_uri(page.shell.view(), "quellan://app/brand.js");
    page.pump_for(500ms);

    EXPECT_EQ(std::string(webkit_web_view_get_uri(page.shell.view())), app::page_url);
    EXPECT_EQ(page.eval(R"js(return {
        marker: window.marker,
        opened: window.opened,
        frame: document.getElementById('frame').contentWindow.location.href,
        same: document.getElementById('same').contentWindow.location.href,
        bridgeInFrame: typeof document.getElementById('same').contentWindow.quellan,
    };)js"),
              json({{"marker", "still here"},
                    {"opened", "no window"},
                    {"frame", "about:blank"},
                    {"same", "about:blank"},
                    {"bridgeInFrame", "undefined"}}));
    EXPECT_TRUE(net.requests().empty());
    EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(page.shell.view())), nullptr) << "files and links can be dropped";
    // One window is all there ever is.
    GList* windows = gtk_window_list_toplevels();
    std::vector<std::string> shown;
    for (GList* w = windows; w; w = w->next) {
        if (!gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
        shown.push_back(fmt::format("{} {}", G_OBJECT_TYPE_NAME(w->data), title ? title : ""));
    }
    g_list_free(windows);
    EXPECT_EQ(shown, std::vector<std::string>{"GtkWindow Duskmere Launcher"});
}

TEST(Bridge, RefusesWhatTheTableDoesNotKnowAndArgumentsItCannotRead) {
    FakeNetwork net;
    PageWindow page;
    EXPECT_EQ(page.call("no_such_command"), app::Reply(fail("Невідома команда «no_such_command».")));
    EXPECT_EQ(page.call("GET_CONFIG"), app::Reply(fail("Невідома команда «GET_CONFIG».")));
    EXPECT_EQ(page.call("open_site"), app::Reply(fail("Команда «open_site»: немає аргументу «path».")));
    EXPECT_EQ(page.call("api_news", {{"category", 5}}),
              app::Reply(fail("Команда «api_news»: аргумент «category» має бути рядком.")));
    const std::string not_object = "Команда «get_config»: аргументи мають бути об'єктом JSON.";
    for (const char* args : {"5", "null", "[]", "{ big: 1n }"}) {
        const json reply = page.eval(fmt::format(
            "return window.quellan.invoke('get_config', {}).then(() => 'resolved', (e) => e);", args));
        EXPECT_EQ(reply, not_object) << args;
    }
    // A message nested a million levels deep is refused as it is read, not copied into arguments.
    EXPECT_EQ(page.eval("const deep = '['.repeat(1000000) + ']'.repeat(1000000);"
                        "return window.webkit.messageHandlers.quellan"
                        ".postMessage('{\"cmd\":\"get_config\",\"args\":{\"a\":' + deep + '}}')"
                        ".then((text) => JSON.parse(text));"),
              json({{"error", "Сторінка надіслала некоректне повідомлення."}}));
    // Without arguments a command gets none, which is an empty object.
    EXPECT_EQ(page.eval("return window.quellan.invoke('get_config').then((c) => c.platform);"), "linux");
    EXPECT_EQ(page.eval("return typeof window.quellan.invoke('read_settings').then;"), "function");
}

TEST(Bridge, EventsReachEveryListenerWhateverThreadSendsThem) {
    FakeNetwork net;
    PageWindow page;
    page.eval(R"js(
        window.got = { a: [], b: [], other: [] };
        await window.quellan.listen('launch-progress', (e) => window.got.a.push(e.payload));
        const stop = await window.quellan.listen('launch-progress', (e) => window.got.b.push(e.payload));
        await window.quellan.listen('game-exit', (e) => window.got.other.push(e.payload));
        window.stopB = stop;
        return null;
    )js");
    ProgressFn progress = app::progress_emitter([&](std::string_view event, const json& payload) { page.shell.emit(event, payload); });
    std::thread([&] { progress("files", "Завантаження файлів", 1, 2, 10, 20); }).join();
    ASSERT_TRUE(page.pump_until([&] { return page.eval("return window.got.b.length;") == 1; }));
    const json payload = {{"bytes", 10}, {"bytesTotal", 20}, {"done", 1}, {"message", "Завантаження файлів"},
                          {"stage", "files"}, {"total", 2}};
    EXPECT_EQ(page.eval("return window.got;"), json({{"a", {payload}}, {"b", {payload}}, {"other", json::array()}}));

    page.eval("window.stopB(); return null;");
    page.shell.emit("game-exit", {{"code", 0}});
    page.shell.emit("launch-progress", {{"stage", "launch"}});
    ASSERT_TRUE(page.pump_until([&] { return page.eval("return window.got.a.length;") == 2; }));
    EXPECT_EQ(page.eval("return [window.got.b.length, window.got.other];"), json({1, {{{"code", 0}}}}));
}
