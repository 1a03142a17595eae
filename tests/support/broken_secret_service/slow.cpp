// A Secret Service that works but answers late: it owns org.freedesktop.secrets on the session
// bus and forwards every call made to it to the real Secret Service on another bus (a
// gnome-keyring-daemon of its own), holding each answer back until the call is `calls` late.
// The real service's signals come across too, in order after the answers sent before them; a
// prompt's "Completed" is held back for `prompts` besides, as if the player took that long over
// the desktop's dialog. Both start at 0 and are set by calling
//
//   org.freedesktop.secrets /test/SlowSecretService test.SlowSecretService.Delay (uu)
//
// with the two delays in milliseconds; that call is answered at once.
#include "slow.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <deque>

namespace {

constexpr const char* service_name = "org.freedesktop.secrets";
constexpr const char* control_interface = "test.SlowSecretService";

struct Front {
    GDBusConnection* bus = nullptr;      // the one the callers use
    GDBusConnection* keyring = nullptr;  // the real service's own
    gint64 call_delay_us = 0;
    gint64 prompt_delay_us = 0;
    // Messages for the callers' bus, each with the moment it may go, in the order they go: the
    // moments never decrease, so nothing overtakes what came before it.
    std::deque<std::pair<gint64, GDBusMessage*>> outbox;
    guint timer = 0;
};

// Everything below but the two filters runs on the main loop's thread.
Front front;

gboolean flush(gpointer);

void arm() {
    if (front.timer != 0 || front.outbox.empty()) return;
    const gint64 wait_us = front.outbox.front().first - g_get_monotonic_time();
    front.timer = g_timeout_add(static_cast<guint>(std::max<gint64>(0, (wait_us + 999) / 1000)), flush, nullptr);
}

gboolean flush(gpointer) {
    front.timer = 0;
    const gint64 now = g_get_monotonic_time();
    while (!front.outbox.empty() && front.outbox.front().first <= now) {
        GDBusMessage* message = front.outbox.front().second;
        front.outbox.pop_front();
        g_dbus_connection_send_message(front.bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(message);
    }
    arm();
    return G_SOURCE_REMOVE;
}

// Takes ownership of `message`.
void send_at(gint64 when, GDBusMessage* message) {
    if (!front.outbox.empty()) when = std::max(when, front.outbox.back().first);
    front.outbox.emplace_back(when, message);
    arm();
}

struct Pending {
    GDBusMessage* call;  // the caller's, to answer
    gint64 arrived;
};

void forwarded(GObject*, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    GError* error = nullptr;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(front.keyring, result, &error);
    GDBusMessage* answer = nullptr;
    if (reply != nullptr) {
        answer = g_dbus_message_copy(reply, &error);
        g_object_unref(reply);
    }
    if (answer != nullptr) {
        g_dbus_message_set_reply_serial(answer, g_dbus_message_get_serial(pending->call));
        g_dbus_message_set_destination(answer, g_dbus_message_get_sender(pending->call));
        g_dbus_message_set_sender(answer, nullptr);
    } else {
        answer = g_dbus_message_new_method_error_literal(pending->call, "org.freedesktop.DBus.Error.NoReply",
                                                         error != nullptr ? error->message : "no answer");
    }
    g_clear_error(&error);
    send_at(pending->arrived + front.call_delay_us, answer);
    g_object_unref(pending->call);
    delete pending;
}

void control(GDBusMessage* call) {
    GVariant* body = g_dbus_message_get_body(call);
    GDBusMessage* reply = nullptr;
    if (g_strcmp0(g_dbus_message_get_member(call), "Delay") == 0 && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(uu)"))) {
        guint32 calls = 0, prompts = 0;
        g_variant_get(body, "(uu)", &calls, &prompts);
        front.call_delay_us = gint64{calls} * 1000;
        front.prompt_delay_us = gint64{prompts} * 1000;
        reply = g_dbus_message_new_method_reply(call);
    } else {
        reply = g_dbus_message_new_method_error_literal(call, "org.freedesktop.DBus.Error.InvalidArgs",
                                                        "Delay takes (uu)");
    }
    g_dbus_connection_send_message(front.bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
}

gboolean on_call(gpointer data) {
    auto* call = static_cast<GDBusMessage*>(data);
    if (g_strcmp0(g_dbus_message_get_interface(call), control_interface) == 0) {
        control(call);
        g_object_unref(call);
        return G_SOURCE_REMOVE;
    }
    GError* error = nullptr;
    GDBusMessage* copy = g_dbus_message_copy(call, &error);
    if (copy == nullptr) {
        std::fprintf(stderr, "broken_secret_service: %s\n", error->message);
        g_clear_error(&error);
        g_object_unref(call);
        return G_SOURCE_REMOVE;
    }
    g_dbus_message_set_destination(copy, service_name);
    g_dbus_message_set_sender(copy, nullptr);
    if ((g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) != 0) {
        g_dbus_connection_send_message(front.keyring, copy, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        g_object_unref(call);
    } else {
        g_dbus_connection_send_message_with_reply(front.keyring, copy, G_DBUS_SEND_MESSAGE_FLAGS_NONE, G_MAXINT,
                                                  nullptr, nullptr, forwarded,
                                                  new Pending{call, g_get_monotonic_time()});
    }
    g_object_unref(copy);
    return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer data) {
    auto* signal = static_cast<GDBusMessage*>(data);
    GError* error = nullptr;
    GDBusMessage* copy = g_dbus_message_copy(signal, &error);
    g_object_unref(signal);
    if (copy == nullptr) {
        std::fprintf(stderr, "broken_secret_service: %s\n", error->message);
        g_clear_error(&error);
        return G_SOURCE_REMOVE;
    }
    // Every signal goes to all on the callers' bus, sent by the name's owner there.
    g_dbus_message_set_destination(copy, nullptr);
    g_dbus_message_set_sender(copy, nullptr);
    const bool completed = g_strcmp0(g_dbus_message_get_interface(copy), "org.freedesktop.Secret.Prompt") == 0 &&
                           g_strcmp0(g_dbus_message_get_member(copy), "Completed") == 0;
    send_at(g_get_monotonic_time() + (completed ? front.prompt_delay_us : 0), copy);
    return G_SOURCE_REMOVE;
}

// Both filters run on the connections' own thread and hand over to the main loop.
GDBusMessage* take_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    g_main_context_invoke(nullptr, on_call, message);  // the reference passes on
    return nullptr;
}

GDBusMessage* take_signals(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
        g_strcmp0(g_dbus_message_get_sender(message), "org.freedesktop.DBus") != 0)
        g_main_context_invoke(nullptr, on_signal, g_object_ref(message));
    return message;
}

}  // namespace

bool own_secret_service_name(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", service_name, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "broken_secret_service: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

int slow_secret_service(const char* keyring_bus) {
    GError* error = nullptr;
    front.keyring = g_dbus_connection_new_for_address_sync(
        keyring_bus,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (front.keyring != nullptr) {
        g_dbus_connection_set_exit_on_close(front.keyring, TRUE);
        // Ends when the callers' bus does.
        front.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    }
    if (front.bus == nullptr) {
        std::fprintf(stderr, "broken_secret_service: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(front.keyring, take_signals, nullptr, nullptr);
    // A rule for every signal of the real service, which the keyring's bus otherwise keeps to itself.
    GVariant* added = g_dbus_connection_call_sync(
        front.keyring, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)", "type='signal',sender='org.freedesktop.secrets'"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (added == nullptr) {
        std::fprintf(stderr, "broken_secret_service: %s\n", error->message);
        return 1;
    }
    g_variant_unref(added);
    g_dbus_connection_add_filter(front.bus, take_calls, nullptr, nullptr);
    if (!own_secret_service_name(front.bus)) return 1;
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
