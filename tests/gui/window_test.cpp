// The launcher's own page in the real window, looked at from outside: a screenshot of the frame
// once the main screen is up, and the program itself started, closed from its page and refused
// a display.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "api.h"
#include "constants.h"
#include "fake_api.h"
#include "fake_network.h"
#include "first_frames.h"
#include "page_window.h"
#include "scoped_env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::FakeApi;
using testing_support::FakeNetwork;
using testing_support::Frame;
using testing_support::PageWindow;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end; its environment is ours with `unset` taken out.
Output run(const std::vector<std::string>& argv, const std::vector<std::string>& unset = {}) {
    std::vector<gchar*> args;
    for (const auto& a : argv) args.push_back(const_cast<gchar*>(a.c_str()));
    args.push_back(nullptr);
    gchar** env = g_get_environ();
    for (const auto& name : unset) env = g_environ_unsetenv(env, name.c_str());
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint status = -1;
    GError* error = nullptr;
    const bool started = g_spawn_sync(nullptr, args.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error);
    g_strfreev(env);
    if (!started) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    Output result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out ? out : "", err ? err : ""};
    g_free(out);
    g_free(err);
    return result;
}

bool has_page() { return app::find_asset(app::page_assets(), "/index.html") != nullptr; }

std::string art(std::string_view name) { return testing_support::read_file(fs::path(QL_UI_DIR) / "art" / name); }

// A compositing manager on the test's X server for as long as it lives, without shadows, which
// would darken the desktop beside a window.
class Compositor {
public:
    Compositor() {
        gchar* argv[] = {const_cast<gchar*>("xcompmgr"), const_cast<gchar*>("-n"), nullptr};
        GError* error = nullptr;
        if (!g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid_,
                           &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        } else if (!testing_support::compositor_running(10s)) {
            ADD_FAILURE() << "the compositor did not take the screen";
        }
    }
    ~Compositor() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        g_spawn_close_pid(pid_);
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

private:
    GPid pid_ = 0;
};

class LauncherWindow : public ::testing::Test {
protected:
    LauncherWindow() {
        env.set("DUSKMERE_HOME", (dir / "data").string()).unset("DUSKMERE_API").unset("APPIMAGE");
        api.add_account("steve", "correct horse", {{"username", "Steve"}, {"rankName", "Гравець"}, {"role", "player"}});
    }

    TempDir dir;
    ScopedEnv env;
    FakeNetwork net;
    FakeApi api{net};
};

}  // namespace

TEST_F(LauncherWindow, ScreenshotOfTheMainScreen) {
    if (!has_page()) GTEST_SKIP() << "this build carries no page";
    api.publish_servers({
        {{"slug", "survival"}, {"name", "Виживання"}, {"status", "online"}, {"online", 42}, {"version", "1.21.1"},
         {"loader", "neoforge"}, {"buildId", "b1"}, {"host", "play.duskmere.net"}, {"port", 25565}, {"description", "Класичне виживання з друзями."},
         {"bannerUrl", api.publish_picture("/survival.webp", art("cover-survival.webp"))}},
        {{"slug", "technica"}, {"name", "Техніка"}, {"status", "maintenance"}, {"version", "1.20.1"}, {"buildId", "b2"},
         {"iconUrl", api.publish_picture("/technica.webp", art("icon-technica.webp"))}},
        {{"slug", "odyssey"}, {"name", "Одіссея"}, {"status", "offline"}, {"buildId", "b3"}},
    });
    api.publish_news({{{"title", "Новий сезон"}, {"publishedAt", "2026-12-01T10:00:00Z"}, {"category", "news"}}});
    // A player who logged in before: the page starts on its main screen.
    ASSERT_TRUE(api::Api(api.base()).login("steve", "correct horse"));

    PageWindow page(app::page_assets(), api.base());
    ASSERT_TRUE(page.pump_until([&] {
        return page.eval(R"js(
            const banner = document.getElementById('banner-img');
            return !document.getElementById('screen-main').hidden
                && document.getElementById('server-list').children.length === 3
                && document.getElementById('news').children.length > 0
                && banner.complete && banner.naturalWidth > 0;
        )js") == true;
    })) << "the main screen did not fill in";
    // The page has drawn its frame once two animation frames have passed; the window shows it a
    // little later, when the view's compositor has handed it over.
    page.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    page.pump_for(1500ms);

    fs::create_directories(QL_GUI_SHOTS);
    const fs::path shot = fs::path(QL_GUI_SHOTS) / "main-screen.png";
    ASSERT_EQ(run({"import", "-window", fmt::format("{}", page.xid()), shot.string()}).status, 0);

    EXPECT_EQ(run({"identify", "-format", "%w %h", shot.string()}).out, "1120 700");
    // A blank or unstyled frame is one flat colour; the title bar wears the brand's background.
    const double spread = std::stod(run({"convert", shot.string(), "-format", "%[fx:standard_deviation]", "info:"}).out);
    EXPECT_GT(spread, 0.05);
    EXPECT_EQ(run({"convert", shot.string(), "-format", "%[pixel:p{560,8}]", "info:"}).out, "srgb(2,29,31)");
}

// Until the page paints, what the window and its view paint themselves is what the player sees:
// without a compositor the toolkit's grey and the view's white, under one the desktop through a
// transparent window.
class FirstFrames : public LauncherWindow, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstFrames, FromTheMomentItMapsTheWindowWearsThePagesBackground) {
    if (!has_page()) GTEST_SKIP() << "this build carries no page";
    const bool composited = GetParam();
    std::optional<Compositor> compositor;
    if (composited) compositor.emplace();
    if (HasFailure()) return;
    const auto background = static_cast<std::uint32_t>(std::stoul(std::string(constants::background.substr(1)), nullptr, 16));
    GPid pid = 0;
    std::string first_fault;
    Frame faulty;
    Frame last;
    const int grabs = testing_support::watch_after_map(
        std::string(constants::product_name),
        [&] {
            gchar* argv[] = {const_cast<gchar*>(QL_LAUNCHER_EXE), nullptr};
            GError* error = nullptr;
            if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error)) {
                ADD_FAILURE() << error->message;
                g_error_free(error);
            }
        },
        2500ms, 20ms,
        [&](const Frame& frame) {
            last = frame;
            if (!first_fault.empty()) return;
            // The title bar wears the page's background, before the page and after; a light frame
            // is the toolkit's grey or the view's white, and the desktop's colour is the desktop
            // seen through the window.
            std::size_t light = 0;
            std::size_t desktop = 0;
            for (const std::uint32_t pixel : frame.pixels) {
                if ((pixel >> 16) >= 0xc0 && ((pixel >> 8) & 0xff) >= 0xc0 && (pixel & 0xff) >= 0xc0) ++light;
                if (pixel == frame.beside) ++desktop;
            }
            if (frame.at(560, 8) != background || light * 4 > frame.pixels.size() || desktop * 4 > frame.pixels.size()) {
                first_fault = fmt::format(
                    "{} ms after the window mapped: #{:06x} in the title bar, {} of {} pixels light, {} the desktop's #{:06x}",
                    frame.after_map.count(), frame.at(560, 8), light, frame.pixels.size(), desktop, frame.beside);
                faulty = frame;
            }
        });
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        g_spawn_close_pid(pid);
    }
    ASSERT_GT(grabs, 0) << "no window appeared";
    EXPECT_EQ(first_fault, "");
    if (!first_fault.empty()) {
        fs::create_directories(QL_GUI_SHOTS);
        std::ofstream out(fs::path(QL_GUI_SHOTS) / fmt::format("first-faulty-frame-{}.ppm", composited ? "composited" : "plain"),
                          std::ios::binary);
        out << fmt::format("P6\n{} {}\n255\n", faulty.width, faulty.height);
        for (const std::uint32_t pixel : faulty.pixels) out << char(pixel >> 16) << char(pixel >> 8) << char(pixel);
    }
    // Under a compositor the window stays one that can be transparent.
    EXPECT_EQ(last.depth, composited ? 32 : 24);
}

INSTANTIATE_TEST_SUITE_P(Desktops, FirstFrames, ::testing::Values(false, true), [](const ::testing::TestParamInfo<bool>& desktop) {
    return desktop.param ? "UnderACompositor" : "WithoutACompositor";
});

// The window wears the page's background only until the page is there: where a page paints
// nothing, a transparent window shows the desktop behind it.
TEST(TransparentWindow, OnceThePageHasLoadedTheDesktopShowsWhereThePagePaintsNothing) {
    Compositor compositor;
    if (::testing::Test::HasFailure()) return;
    FakeNetwork net;
    PageWindow page;  // the fixture page has no background of its own
    page.eval("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
    // The compositor shows the page's frames a moment after they are painted: the screen is
    // looked at until it shows the desktop there, for a generous while.
    std::optional<Frame> screen;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
        page.pump_for(50ms);
        screen = testing_support::screen_at(page.xid());
    } while (screen && screen->at(screen->width - 40, screen->height - 40) != screen->beside &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->depth, 32);
    EXPECT_EQ(fmt::format("#{:06x}", screen->at(screen->width - 40, screen->height - 40)), fmt::format("#{:06x}", screen->beside));
}

TEST_F(LauncherWindow, TheProgramEndsWithStatusZeroWhenThePagesCloseButtonIsPressed) {
    if (!has_page()) GTEST_SKIP() << "this build carries no page";
    // Where the page puts its close button, asked of the same page in a window of our own.
    json button;
    {
        PageWindow page(app::page_assets(), api.base());
        button = page.eval(R"js(
            const r = document.getElementById('win-close').getBoundingClientRect();
            return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];
        )js");
    }
    ASSERT_TRUE(button.is_array());

    gchar* argv[] = {const_cast<gchar*>(QL_LAUNCHER_EXE), nullptr};
    GPid pid = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
        << error->message;
    const auto found = run({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", "Duskmere Launcher"});
    ASSERT_EQ(found.status, 0) << "no window appeared";
    const std::string window = found.out.substr(0, found.out.find('\n'));
    EXPECT_EQ(run({"xdotool", "getwindowgeometry", window}).out.find("Geometry: 1120x700") != std::string::npos, true);

    // The page may still be booting; press until the program is gone.
    int status = -1;
    for (int i = 0; i < 40 && status < 0; ++i) {
        run({"xdotool", "mousemove", "--window", window, fmt::format("{}", button[0].get<int>()),
             fmt::format("{}", button[1].get<int>()), "click", "1"});
        for (int wait = 0; wait < 10 && status < 0; ++wait) {
            int raw = 0;
            if (waitpid(pid, &raw, WNOHANG) == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            else g_usleep(50'000);
        }
    }
    if (status < 0) kill(pid, SIGKILL);
    g_spawn_close_pid(pid);
    EXPECT_EQ(status, 0);
}

TEST(Launcher, WithoutADisplayTheProgramSaysSoAndEndsWith101) {
    if (!has_page()) GTEST_SKIP() << "this build carries no page";
    const Output result = run({QL_LAUNCHER_EXE}, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(result.status, 101);
    EXPECT_TRUE(result.err.starts_with("error while running Duskmere launcher")) << result.err;
}

TEST(Launcher, StartUpRemovesTheArgumentFilesOfEarlierGames) {
    if (!has_page()) GTEST_SKIP() << "this build carries no page";
    TempDir run_dir;
    ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", run_dir.path().string());
    fs::create_directory(run_dir / "duskmere");
    fs::permissions(run_dir / "duskmere", fs::perms::owner_all);
    const fs::path stale = run_dir.write("duskmere/game-Q1w2E3.args", "\"-Dbrevant.ticket=old\"\n");
    const fs::path other = run_dir.write("duskmere/notes.txt", "kept");
    // Without a display the program stops right after its start-up, which is enough here.
    EXPECT_EQ(run({QL_LAUNCHER_EXE}, {"DISPLAY", "WAYLAND_DISPLAY"}).status, 101);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(other));
}
