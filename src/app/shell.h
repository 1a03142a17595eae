// The window and its page: one frameless GTK window with a WebKitGTK view that shows the embedded
// page from our own URI scheme under its content security policy, carries the page's commands to
// the dispatcher and back through the bridge script, and delivers events to the page's listeners.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "app/dispatch.h"
#include "util/result.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace app {

// Everything the window is made from, fixed when the program was built.
struct ShellConfig {
    std::string title;   // also the product name
    std::string app_id;  // reverse-domain, from the network's domain
    std::string background;  // "#rrggbb", the page's own, shown until the page paints
    int width = 1120;
    int height = 700;
    AssetTable page;     // served under our scheme; must hold "/index.html"
    AssetTable icons;    // "/icon.png" becomes the window's icon when present
};

// The page's scheme and the address the window loads; nothing else may ever be shown.
inline constexpr std::string_view page_scheme = "quellan";
inline constexpr std::string_view page_url = "quellan://app/index.html";

// The configuration for these assets, refused when the page cannot be served.
[[nodiscard]] Result<ShellConfig> shell_config(AssetTable page, AssetTable icons);

// The policy an HTML asset is served under: the fixed directives, the asset's script digests and
// the style nonce of this response.
std::string content_security_policy(const Asset& html, std::string_view style_nonce);

class Shell final : public Host {
public:
    // gtk_init must have run. `state` and `dispatcher` outlive the shell, and so does every
    // blocking command it started.
    Shell(ShellConfig config, AppState& state, const Dispatcher& dispatcher);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Creates the window, shows it and starts loading the page.
    void open();
    // Runs the window's main loop until the window is closed.
    void run();
    bool closed() const;

    GtkWindow* window() const;
    WebKitWebView* view() const;

    AppState& state() override;
    void emit(std::string_view event, const nlohmann::json& payload) override;
    void minimize() override;
    void close() override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace app
