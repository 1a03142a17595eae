#include "app/shell.h"

#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <webkit2/webkit2.h>

#include <stdexcept>

#include <fmt/format.h>

#include "app/state.h"
#include "constants.h"
#include "util/json.h"

namespace app {

using nlohmann::json;

namespace {

constexpr std::string_view style_nonce_placeholder = "__QUELLAN_STYLE_NONCE__";
constexpr const char* invoke_channel = "quellan";
constexpr const char* drag_channel = "quellanDrag";

// The page API object, defined before the page's own scripts run. Commands travel as JSON text
// and come back as {"ok": value} or {"error": text}; a call rejects with the bare text.
constexpr const char* bridge_script = R"js((() => {
  'use strict';
  const handlers = window.webkit.messageHandlers;
  const channel = handlers.quellan;
  const drag = handlers.quellanDrag;
  const listeners = new Map();

  function invoke(cmd, args) {
    let message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      // Arguments JSON cannot carry (a cycle, a BigInt) arrive as none and are refused natively.
      message = JSON.stringify({ cmd: String(cmd) });
    }
    return channel.postMessage(message).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, 'error')) throw reply.error;
      return reply.ok;
    });
  }

  function listen(event, fn) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => fn(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  }

  function deliver(event, payload) {
    for (const fn of [...(listeners.get(event) || [])]) {
      try { fn({ event, payload }); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, 'quellan', { value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__quellanEvent', { value: deliver });

  // The frameless window moves when the page's title bar is dragged.
  document.addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.detail === 1 && e.target instanceof Element && e.target.hasAttribute('data-drag-region')) {
      drag.postMessage('');
    }
  }, true);
})();)js";

std::string random_nonce() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
    gchar* text = g_base64_encode(bytes, sizeof bytes);
    std::string nonce(text);
    g_free(text);
    return nonce;
}

std::string_view bare_type(std::string_view type) { return type.substr(0, type.find(';')); }

GdkPixbuf* icon_pixbuf(AssetTable icons) {
    const Asset* icon = find_asset(icons, "/icon.png");
    if (!icon) return nullptr;
    auto bytes = asset_bytes(*icon);
    if (!bytes) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf) g_object_ref(pixbuf);
    }
    g_object_unref(loader);
    return pixbuf;
}

// The desktop portal's colour scheme (0 none, 1 dark, 2 light), followed while the program runs;
// without a portal on the bus the toolkit's default stays.
void apply_color_scheme(GVariant* value) {
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", g_variant_get_uint32(value) == 1,
                 nullptr);
}

void follow_color_scheme() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_call(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "ReadOne", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (!reply) return;
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            apply_color_scheme(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        },
        nullptr);
    g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        "/org/freedesktop/portal/desktop", "org.freedesktop.appearance", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer) {
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
            if (g_strcmp0(key, "color-scheme") == 0) apply_color_scheme(value);
            g_variant_unref(value);
        },
        nullptr, nullptr);
    g_object_unref(bus);
}

// A page's reply slot, answered once. The reply value is made in the context of the received
// message, which the message keeps alive; a context of our own would start a second JavaScript
// engine in this process, which keeps the view from loading.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCValue* message;
    PendingReply(WebKitScriptMessageReply* r, JSCValue* m)
        : reply(webkit_script_message_reply_ref(r)), message(JSC_VALUE(g_object_ref(m))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(message);
    }
};

}  // namespace

struct Shell::Impl : std::enable_shared_from_this<Shell::Impl> {
    ShellConfig config;
    AppState& state;
    const Dispatcher& dispatcher;
    Host* host = nullptr;

    WebKitWebContext* context = nullptr;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool closed = false;
    bool page_requested = false;

    // The last press of the primary button on the view, which a drag of the title bar continues.
    struct Press {
        bool valid = false;
        gint button = 0;
        gdouble x_root = 0;
        gdouble y_root = 0;
        guint32 time = 0;
    } press;

    Impl(ShellConfig c, AppState& s, const Dispatcher& d) : config(std::move(c)), state(s), dispatcher(d) {}

    bool from_our_page() const {
        const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
        return uri && std::string_view(uri) == page_url;
    }

    void serve(WebKitURISchemeRequest* request) {
        const char* path = webkit_uri_scheme_request_get_path(request);
        GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
        const bool ours = uri && g_strcmp0(g_uri_get_host(uri), "app") == 0;
        if (uri) g_uri_unref(uri);
        const Asset* asset = ours && path ? find_asset(config.page, path) : nullptr;
        auto bytes = asset ? asset_bytes(*asset) : Result<std::string>(fail("not found"));
        if (!bytes) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", bytes.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }

        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", std::string(asset->content_type).c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        if (bare_type(asset->content_type) == "text/html") {
            const std::string nonce = random_nonce();
            for (std::size_t at = 0; (at = bytes->find(style_nonce_placeholder, at)) != std::string::npos; at += nonce.size())
                bytes->replace(at, style_nonce_placeholder.size(), nonce);
            soup_message_headers_append(headers, "Content-Security-Policy",
                                        content_security_policy(*asset, nonce).c_str());
        }
        const gsize size = bytes->size();
        auto* owned = new std::string(std::move(*bytes));
        GBytes* body = g_bytes_new_with_free_func(owned->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                                  owned);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
        g_bytes_unref(body);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, std::string(bare_type(asset->content_type)).c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    void answer_invoke(JSCValue* value, WebKitScriptMessageReply* reply) {
        auto pending = std::make_shared<PendingReply>(reply, value);
        Respond respond = [pending](Reply outcome) {
            const json envelope = outcome ? json{{"ok", std::move(*outcome)}} : json{{"error", std::move(outcome.error())}};
            const std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
            JSCValue* result = jsc_value_new_string(jsc_value_get_context(pending->message), text.c_str());
            webkit_script_message_reply_return_value(pending->reply, result);
            g_object_unref(result);
        };
        if (!from_our_page()) return respond(fail("Команди доступні лише сторінці лаунчера."));

        json message;
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            message = util::parse_json(text).value_or(json());
            g_free(text);
        }
        auto cmd = message.is_object() ? message.find("cmd") : message.end();
        if (!message.is_object() || cmd == message.end() || !cmd->is_string())
            return respond(fail("Сторінка надіслала некоректне повідомлення."));
        const std::string name = cmd->get<std::string>();
        const json args = message.contains("args") ? message["args"] : json();
        if (!dispatcher.dispatch(*host, name, args, respond)) respond(fail(unknown_command(name)));
    }

    void pressed(const GdkEventButton* e) { press = {true, static_cast<gint>(e->button), e->x_root, e->y_root, e->time}; }

    void start_drag() {
        if (!from_our_page() || !press.valid || press.button != GDK_BUTTON_PRIMARY) return;
        gtk_window_begin_move_drag(GTK_WINDOW(window), press.button, static_cast<gint>(press.x_root),
                                   static_cast<gint>(press.y_root), press.time);
    }

    // Only the first load of our page goes through: no other address, no frame, no reload.
    gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        switch (type) {
            case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
                WebKitNavigationAction* action =
                    webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                if (!page_requested && uri && std::string_view(uri) == page_url) {
                    page_requested = true;
                    webkit_policy_decision_use(decision);
                } else {
                    webkit_policy_decision_ignore(decision);
                }
                return TRUE;
            }
            case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
                webkit_policy_decision_ignore(decision);
                return TRUE;
            case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
                // What the view cannot show would become a download.
                if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                return FALSE;
        }
        return FALSE;
    }

    void open();
};

std::string content_security_policy(const Asset& html, std::string_view style_nonce) {
    std::string scripts = "'self' 'unsafe-inline'";
    if (!html.script_sources.empty()) scripts += fmt::format(" {}", html.script_sources);
    return fmt::format(
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' 'nonce-{}'; script-src {}; "
        "connect-src ipc: http://ipc.localhost",
        style_nonce, scripts);
}

Result<ShellConfig> shell_config(AssetTable page, AssetTable icons) {
    const Asset* index = find_asset(page, "/index.html");
    if (!index) return fail("the page has no /index.html");
    for (const Asset& asset : page) TRY(asset_bytes(asset));
    return ShellConfig{.title = std::string(constants::product_name),
                       .app_id = std::string(constants::app_id),
                       .background = std::string(constants::background),
                       .page = page,
                       .icons = icons};
}

void Shell::Impl::open() {
    context = webkit_web_context_new_ephemeral();
    auto* weak = new std::weak_ptr<Impl>(weak_from_this());
    webkit_web_context_register_uri_scheme(
        context, std::string(page_scheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            if (auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock()) return self->serve(request);
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          std::string(page_scheme).c_str());
    g_signal_connect(context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
                     nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const gchar* allow[] = {"quellan://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, invoke_channel, nullptr);
    webkit_user_content_manager_register_script_message_handler(content, drag_channel);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + invoke_channel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
                         static_cast<Impl*>(data)->answer_invoke(value, reply);
                         return TRUE;
                     }),
                     this);
    g_signal_connect(content, (std::string("script-message-received::") + drag_channel).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer data) { static_cast<Impl*>(data)->start_drag(); }),
                     this);

    WebKitSettings* settings = webkit_settings_new_with_settings("enable-developer-extras", FALSE,
                                                                 "javascript-can-open-windows-automatically", FALSE,
                                                                 "enable-back-forward-navigation-gestures", FALSE, nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer data) {
                         return static_cast<Impl*>(data)->decide(d, t);
                     }),
                     this);
    g_signal_connect(view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer data) {
                         if (e->type == GDK_BUTTON_PRESS) static_cast<Impl*>(data)->pressed(e);
                         return FALSE;
                     }),
                     this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer data) {
                         static_cast<Impl*>(data)->press.valid = false;
                         return FALSE;
                     }),
                     this);
    // A dropped file or link would otherwise be opened in place of the page.
    gtk_drag_dest_unset(GTK_WIDGET(view));

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, "main");
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_widget_set_size_request(GTK_WIDGET(view), config.width, config.height);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_icon_name(GTK_WINDOW(window), config.app_id.c_str());
    if (GdkPixbuf* icon = icon_pixbuf(config.icons)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }
    // The page paints its own background, but only once it has loaded; until then the window and
    // the view wear that background themselves, instead of the toolkit's grey, the view's white or,
    // under a compositor, the desktop showing through. Where a compositor lets the window be
    // transparent, the view turns clear once the page is there, so the window shows through
    // wherever the page does not paint.
    if (GdkRGBA background; gdk_rgba_parse(&background, config.background.c_str())) {
        webkit_web_view_set_background_color(view, &background);
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = fmt::format("#main {{ background: {}; }}", config.background);
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        // What the X server paints itself when it maps the window, before the toolkit draws.
        auto* colour = new GdkRGBA(background);
        g_signal_connect_data(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                                  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                                  gdk_window_set_background_rgba(gtk_widget_get_window(widget), static_cast<GdkRGBA*>(data));
                                  G_GNUC_END_IGNORE_DEPRECATIONS
                              }),
                              colour, [](gpointer data, GClosure*) { delete static_cast<GdkRGBA*>(data); }, G_CONNECT_AFTER);
    }
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
        // The view's new background reaches the screen with the page's next frame, drawn with it.
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* loaded, WebKitLoadEvent event, gpointer) {
                             if (event != WEBKIT_LOAD_FINISHED) return;
                             const GdkRGBA clear{};
                             webkit_web_view_set_background_color(loaded, &clear);
                             // The toolkit lays the window's own background under the view too.
                             G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                             gdk_window_set_background_rgba(gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(loaded))), &clear);
                             G_GNUC_END_IGNORE_DEPRECATIONS
                         }),
                         nullptr);
    }
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         self->closed = true;
                         self->view = nullptr;
                         if (gtk_main_level() > 0) gtk_main_quit();
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    follow_color_scheme();
    webkit_web_view_load_uri(view, std::string(page_url).c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
}

Shell::Shell(ShellConfig config, AppState& state, const Dispatcher& dispatcher)
    : impl_(std::make_shared<Impl>(std::move(config), state, dispatcher)) {
    impl_->host = this;
}

Shell::~Shell() {
    if (impl_->window && !impl_->closed) gtk_widget_destroy(impl_->window);
    if (impl_->context) g_object_unref(impl_->context);
}

void Shell::open() { impl_->open(); }

void Shell::run() {
    if (!impl_->closed) gtk_main();
}

bool Shell::closed() const { return impl_->closed; }
GtkWindow* Shell::window() const { return impl_->closed ? nullptr : GTK_WINDOW(impl_->window); }
WebKitWebView* Shell::view() const { return impl_->view; }
AppState& Shell::state() { return impl_->state; }

void Shell::emit(std::string_view event, const json& payload) {
    // Formed on the caller's thread; only the hand-over to the view happens on the window's.
    struct Delivery {
        std::weak_ptr<Impl> shell;
        std::string script;
    };
    auto* delivery = new Delivery{impl_, fmt::format("window.__quellanEvent && window.__quellanEvent({}, {});",
                                                     json(event).dump(), payload.dump(-1, ' ', false, json::error_handler_t::replace))};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
            auto* d = static_cast<Delivery*>(data);
            if (auto self = d->shell.lock(); self && self->view)
                webkit_web_view_evaluate_javascript(self->view, d->script.c_str(), static_cast<gssize>(d->script.size()),
                                                    nullptr, nullptr, nullptr, nullptr, nullptr);
            return G_SOURCE_REMOVE;
        },
        delivery, [](gpointer data) { delete static_cast<Delivery*>(data); });
}

void Shell::minimize() {
    if (!impl_->closed) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void Shell::close() {
    if (!impl_->closed) gtk_window_close(GTK_WINDOW(impl_->window));
}

}  // namespace app
