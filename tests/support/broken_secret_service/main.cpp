// The program of a broken Secret Service, started by the bus of tests/support/secret_service for
// org.freedesktop.secrets:
//
//   broken_secret_service hanging   connects to the bus but never takes the name;
//   broken_secret_service silent    takes the name and never answers a call made to it;
//   broken_secret_service fading    takes the name and answers the first call made to it, but
//                                   no later one;
//   broken_secret_service slow ADDRESS   takes the name and forwards every call to the Secret
//                                        Service on the bus at ADDRESS, answering late (slow.cpp).
//
// Either way it ends when the bus does. And in place of the bus itself:
//
//   broken_secret_service mute-bus PATH   listens on the Unix socket PATH, accepts every
//                                         connection and never says a word on it; it ends
//                                         with its parent.
#include <gio/gio.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "slow.h"

namespace {

// How many calls are still answered before the service falls silent.
std::atomic<int> answers_left{0};

// A plausible answer to the first call: the properties the store's client asks for first, an
// error for anything else; either way the caller hears back.
void answer(GDBusConnection* bus, GDBusMessage* call) {
    const char* member = g_dbus_message_get_member(call);
    GDBusMessage* reply = nullptr;
    if (g_strcmp0(member, "Get") == 0) {
        reply = g_dbus_message_new_method_reply(call);
        g_dbus_message_set_body(reply, g_variant_new("(v)", g_variant_new_objv(nullptr, 0)));
    } else if (g_strcmp0(member, "GetAll") == 0) {
        reply = g_dbus_message_new_method_reply(call);
        g_dbus_message_set_body(reply, g_variant_new_parsed("(@a{sv} {},)"));
    } else {
        reply = g_dbus_message_new_method_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
}

// Takes every call before the connection's own handlers see it: not even the generic Peer and
// Properties interfaces answer, except for the calls still to be answered.
GDBusMessage* drop_calls(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
        if (answers_left.fetch_sub(1) > 0) answer(bus, message);
        g_object_unref(message);
        return nullptr;
    }
    return message;
}

int mute_bus(const char* path) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (listener < 0 || std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "broken_secret_service: cannot listen at %s\n", path);
        return 1;
    }
    std::strcpy(address.sun_path, path);
    ::unlink(path);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
        std::perror("broken_secret_service: mute-bus");
        return 1;
    }
    // Held open, never read or written: the client waits for an answer that never comes.
    std::vector<int> held;
    for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) held.push_back(peer);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "mute-bus" && argc == 3) return mute_bus(argv[2]);
    if (mode == "slow" && argc == 3) return slow_secret_service(argv[2]);
    if (argc != 2 || (mode != "hanging" && mode != "silent" && mode != "fading")) {
        std::fprintf(stderr, "usage: broken_secret_service hanging|silent|fading | slow ADDRESS | mute-bus PATH\n");
        return 2;
    }
    if (mode == "fading") answers_left = 1;
    GError* error = nullptr;
    // The bus that started this program; the process exits when that connection closes.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_STARTER, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "broken_secret_service: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
    if (mode != "hanging" && !own_secret_service_name(bus)) return 1;
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
