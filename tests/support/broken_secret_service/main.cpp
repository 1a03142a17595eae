// The program of a broken Secret Service, started by the bus of tests/support/secret_service for
// org.freedesktop.secrets:
//
//   broken_secret_service hanging   connects to the bus but never takes the name;
//   broken_secret_service silent    takes the name and never answers a call made to it.
//
// Either way it ends when the bus does.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

// Drops every call before the connection's own handlers see it: not even the generic Peer and
// Properties interfaces answer.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    const bool silent = argc == 2 && std::strcmp(argv[1], "silent") == 0;
    if (!silent && !(argc == 2 && std::strcmp(argv[1], "hanging") == 0)) {
        std::fprintf(stderr, "usage: broken_secret_service hanging|silent\n");
        return 2;
    }
    GError* error = nullptr;
    // The bus that started this program; the process exits when that connection closes.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_STARTER, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "broken_secret_service: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
    if (silent) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.secrets", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            std::fprintf(stderr, "broken_secret_service: %s\n", error->message);
            return 1;
        }
        g_variant_unref(reply);
    }
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
