// Start-up and idle memory of the launcher's window against a bare WebKitGTK window showing the
// same page, side by side in one run. Each start is a fresh process: the time is from its start
// until the page's first script has run (brand.js defines BRAND), the memory the proportional set
// size of the process and its WebKit helpers three seconds after that.
//
// By hand, from the build folder:
//   ../tests/support/secret_service --none xvfb-run -a -s "-screen 0 1280x800x24" bench/shell_bench [rounds]
// Both sides get a throw-away home folder; the launcher's side an API address that refuses at once.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/shell.h"
#include "app/state.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point process_start = Clock::now();

// What the page needs of its host to reach the same screen as in the launcher (its login form):
// fixed answers to its first calls, every other one refused.
constexpr const char* canned_host = R"js(
window.quellan = {
  invoke(cmd) {
    const answers = {
      get_config: { apiBase: 'http://127.0.0.1:9', appDir: '/tmp', version: '0.6.2', portable: false, devApiBase: '' },
      read_settings: { api_url: '', close_on_launch: false, java_path: '', last_server: '', optional_mods: {}, ram_mb: 6144 },
      auth_restore: null,
    };
    return cmd in answers ? Promise.resolve(answers[cmd]) : Promise.reject('offline');
  },
  listen() { return Promise.resolve(() => {}); },
};)js";

// The bare window: the page's files from disk under a scheme of its own and the fixed answers
// above; no policy, no bridge, no commands.
WebKitWebView* bare_window() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        context, "bare",
        [](WebKitURISchemeRequest* request, gpointer) {
            const fs::path file = fs::path(QL_UI_DIR) / fs::path(webkit_uri_scheme_request_get_path(request)).relative_path();
            std::ifstream in(file, std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            const std::string ext = file.extension();
            const char* type = ext == ".html" ? "text/html" : ext == ".js" ? "text/javascript" : ext == ".webp" ? "image/webp" : "image/jpeg";
            GBytes* body = g_bytes_new(bytes.str().data(), bytes.str().size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
            webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(g_bytes_get_size(body)), type);
            g_object_unref(stream);
            g_bytes_unref(body);
        },
        nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1120, 700);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(canned_host, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
    gtk_widget_show_all(window);
    return WEBKIT_WEB_VIEW(view);
}

// Proportional set size in KiB of a process and every process below it.
long tree_pss_kib(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    long total = 0;
    for (const auto& [pid, ppid] : parent) {
        bool below = pid == root;
        for (pid_t p = ppid; !below && p > 1; p = parent.contains(p) ? parent[p] : 0) below = p == root;
        if (!below) continue;
        std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) total += std::stol(line.substr(4));
    }
    return total;
}

void pump_for(std::chrono::milliseconds time) {
    const auto end = Clock::now() + time;
    while (Clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        if (!g_main_context_pending(nullptr)) g_usleep(1000);
    }
}

// Polls the page every 2 ms until its first script has run; the same way for both windows.
double until_first_script(WebKitWebView* view) {
    bool ran = false;
    while (!ran) {
        bool answered = false;
        struct Poll {
            bool* ran;
            bool* answered;
        } poll{&ran, &answered};
        webkit_web_view_evaluate_javascript(
            view, "typeof window.BRAND", -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* p = static_cast<Poll*>(data);
                if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr)) {
                    gchar* text = jsc_value_to_string(v);
                    *p->ran = g_strcmp0(text, "object") == 0;
                    g_free(text);
                    g_object_unref(v);
                }
                *p->answered = true;
            },
            &poll);
        while (!answered) g_main_context_iteration(nullptr, TRUE);
        if (!ran) pump_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - process_start).count();
}

int child(const std::string& kind) {
    gtk_init(nullptr, nullptr);
    WebKitWebView* view = nullptr;
    if (kind == "bare") {
        view = bare_window();
    } else {
        auto config = app::shell_config(app::page_assets(), app::icon_assets());
        if (!config) return 1;
        auto* state = new app::AppState("http://127.0.0.1:9");
        auto* dispatcher = new app::Dispatcher(app::command_table());
        auto* shell = new app::Shell(std::move(*config), *state, *dispatcher);
        shell->open();
        view = shell->view();
    }
    const double start_ms = until_first_script(view);
    pump_for(std::chrono::seconds(3));
    std::printf("%.1f %ld\n", start_ms, tree_pss_kib(getpid()));
    std::fflush(stdout);
    std::_Exit(0);
}

std::pair<double, long> measure(const char* self, const std::string& kind, const fs::path& home) {
    const std::string command = fmt::format("HOME='{0}' XDG_CACHE_HOME='{0}/cache' XDG_DATA_HOME='{0}/data' '{1}' {2}",
                                            home.string(), self, kind);
    FILE* out = popen(command.c_str(), "r");
    double ms = 0;
    long kib = 0;
    if (!out || std::fscanf(out, "%lf %ld", &ms, &kib) != 2) std::fprintf(stderr, "%s run failed\n", kind.c_str());
    if (out) pclose(out);
    return {ms, kib};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::string(argv[1]) == "bare" || std::string(argv[1]) == "shell")) return child(argv[1]);

    const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
    char home_template[] = "/tmp/ql-bench.XXXXXX";
    const fs::path home = mkdtemp(home_template);
    std::map<std::string, std::vector<double>> ms, mib;
    for (int i = 0; i < rounds; ++i)
        for (const std::string kind : {"bare", "shell"}) {
            auto [t, kib] = measure(argv[0], kind, home);
            ms[kind].push_back(t);
            mib[kind].push_back(kib / 1024.0);
        }
    fs::remove_all(home);

    std::printf("%-8s %16s %16s\n", "", "start-up (ms)", "idle PSS (MiB)");
    for (const std::string kind : {"bare", "shell"})
        std::printf("%-8s %16.1f %16.1f\n", kind.c_str(), median(ms[kind]), median(mib[kind]));
    std::printf("%-8s %16.3f %16.3f\n", "ratio", median(ms["shell"]) / median(ms["bare"]),
                median(mib["shell"]) / median(mib["bare"]));
    return 0;
}
