#include "secure.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "constants.h"
#include "util/text.h"

namespace secure {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* secret_service_name = "org.freedesktop.secrets";
// How long one load, save or delete may wait in all for the session bus to be reached and for
// its calls to be answered, however many it makes: long enough for a keyring that is slow to
// come up, short enough that a broken or sluggish one does not hold up a login. A Secret
// Service that the bus has to start is given as long again for that.
constexpr auto budget = std::chrono::milliseconds(5000);
constexpr int start_ms = 5000;

// Set once the bus or a Secret Service failed to start or to answer: the rest of this run goes
// without one rather than waiting for it at every operation.
std::atomic<bool> unresponsive{false};

struct ErrorSlot {
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error(&error); }
    std::string message() const { return error != nullptr ? error->message : "the secret store gave no reason"; }
};

// The two attributes that together find a data folder's item, and nothing else: the item carries
// no schema name, so only these two decide which folder it belongs to.
class Attributes {
public:
    explicit Attributes(const fs::path& file)
        : application_(util::ascii_lower(constants::brand) + "-launcher"),
          folder_(util::path_text(file.parent_path())),
          table_(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref) {
        g_hash_table_insert(table_.get(), const_cast<char*>("application"), application_.data());
        g_hash_table_insert(table_.get(), const_cast<char*>("data-folder"), folder_.data());
    }
    // The table points into the two strings, which must not move.
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table() const { return table_.get(); }

private:
    std::string application_;
    std::string folder_;
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table_;
};

// No Secret Service is there (any more): one may still come, unlike after a failure.
bool gone(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// What a caller shares with the thread that talks to the Secret Service on its behalf, and with
// the watch over that thread's calls, which runs on the bus connection's own thread.
struct Exchange {
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;
    // The unique bus name of the Secret Service once it is known: the store's client addresses
    // its calls there rather than to the well-known name.
    std::string owner;
    // Calls sent to the Secret Service or the bus and not yet answered, by serial.
    std::set<guint32> waiting;
    // The operation's waiting so far: every stretch in which the bus was being reached or a
    // call was unanswered, the one under way (if any) from `busy_since` on. Reaching the bus
    // comes first.
    Clock::duration spent{};
    std::optional<Clock::time_point> busy_since = Clock::now();
    GCancellable* cancel = g_cancellable_new();

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() { g_object_unref(cancel); }

    // These two with `lock` held.
    void stop_waiting() {
        if (busy_since) spent += Clock::now() - *busy_since;
        busy_since.reset();
    }
    // When the operation's time is up, while it is waiting.
    std::optional<Clock::time_point> deadline() const {
        if (!busy_since) return std::nullopt;
        return *busy_since + (budget - spent);
    }
    // What is left of the operation's time, in milliseconds, for a call of our own made now; at
    // least one, since a call's time-out of 0 or less means the bus's own.
    int left_ms() {
        std::lock_guard guard(lock);
        const auto left = budget - spent - (busy_since ? Clock::now() - *busy_since : Clock::duration{});
        return static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
};

// The session bus connection is shared with the rest of the process, so only calls to the Secret
// Service or to the bus itself are watched, never another service's (a portal's file chooser
// may rightly stay open for minutes). A service start has its own bound, and a prompt none: the
// desktop's unlock dialog is no call (the call that shows it is answered at once) and may take
// the player as long as it takes.
bool watched(const Exchange& exchange, const char* destination, const char* member) {
    if (destination == nullptr) return false;
    if (std::strcmp(destination, "org.freedesktop.DBus") == 0)
        return g_strcmp0(member, "StartServiceByName") != 0;
    return std::strcmp(destination, secret_service_name) == 0 || exchange.owner == destination;
}

GDBusMessage* watch_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    Exchange& exchange = **static_cast<std::shared_ptr<Exchange>*>(data);
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
        std::lock_guard guard(exchange.lock);
        if (watched(exchange, g_dbus_message_get_destination(message), g_dbus_message_get_member(message)) &&
            exchange.waiting.insert(g_dbus_message_get_serial(message)).second && exchange.waiting.size() == 1) {
            exchange.busy_since = Clock::now();
            exchange.changed.notify_all();
        }
    } else if (incoming && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)) {
        std::lock_guard guard(exchange.lock);
        if (exchange.waiting.erase(g_dbus_message_get_reply_serial(message)) > 0 && exchange.waiting.empty()) {
            exchange.stop_waiting();
            exchange.changed.notify_all();
        }
    }
    return message;
}

void release_watch(gpointer data) { delete static_cast<std::shared_ptr<Exchange>*>(data); }

using Talk = std::function<void(GDBusConnection*, Exchange&)>;

// Runs `talk` against the session bus on a thread of its own, and waits while the bus is
// reached and while the watched calls are answered, all of that together within `budget`. When
// it takes longer, the store counts as unresponsive for the rest of the run, the thread's calls
// are cancelled and it is left to end on its own (a call the store's client makes without our
// cancellable may hold it for the bus's 25 seconds, but no longer the caller): false. Whatever
// `talk` leaves for the caller must therefore be owned jointly, and read only after true.
bool converse(Talk talk) {
    auto exchange = std::make_shared<Exchange>();
    std::thread helper([exchange, talk = std::move(talk)] {
        ErrorSlot slot;
        // Shared with the rest of the process, and with the store's client, which asks for the
        // same connection: reached here first, it is there for the client at once.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, exchange->cancel, &slot.error);
        guint filter = 0;
        if (bus != nullptr)
            filter = g_dbus_connection_add_filter(bus, watch_calls, new std::shared_ptr<Exchange>(exchange),
                                                  release_watch);
        {
            std::lock_guard guard(exchange->lock);
            exchange->stop_waiting();
        }
        exchange->changed.notify_all();
        if (bus != nullptr) {
            talk(bus, *exchange);
            g_dbus_connection_remove_filter(bus, filter);
            g_object_unref(bus);
        }
        {
            std::lock_guard guard(exchange->lock);
            exchange->finished = true;
        }
        exchange->changed.notify_all();
    });

    std::unique_lock guard(exchange->lock);
    while (!exchange->finished) {
        const auto deadline = exchange->deadline();
        if (!deadline) {
            exchange->changed.wait(guard);
        } else if (Clock::now() >= *deadline) {
            break;
        } else {
            exchange->changed.wait_until(guard, *deadline);
        }
    }
    const bool finished = exchange->finished;
    guard.unlock();
    if (finished) {
        helper.join();
        return true;
    }
    unresponsive = true;
    g_cancellable_cancel(exchange->cancel);
    helper.detach();
    return false;
}

// The unique name of the Secret Service's owner, when one runs.
std::optional<std::string> owner_of(GDBusConnection* bus, Exchange& exchange) {
    ErrorSlot slot;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", secret_service_name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, exchange.left_ms(),
        nullptr, &slot.error);
    if (reply == nullptr) return std::nullopt;
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string name = owner;
    g_variant_unref(reply);
    return name;
}

// Asks the bus to start a Secret Service that is only listed as activatable. False when none is
// listed; when starting fails or takes too long, the service is unresponsive.
bool start(GDBusConnection* bus) {
    ErrorSlot slot;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", secret_service_name, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, start_ms,
        nullptr, &slot.error);
    if (reply != nullptr) {
        g_variant_unref(reply);
        return true;
    }
    if (!gone(slot.error)) unresponsive = true;
    return false;
}

// The first thing the store's client asks a Secret Service, with a time limit of our own: a
// service that owns the name but never answers would otherwise hold every call for the bus's
// 25 seconds.
bool answers(GDBusConnection* bus, Exchange& exchange) {
    ErrorSlot slot;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, secret_service_name, "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, exchange.left_ms(), nullptr, &slot.error);
    if (reply == nullptr) {
        if (!gone(slot.error)) unresponsive = true;
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// A bus without a Secret Service that runs (or starts) and answers has nowhere to keep the
// token; the store's client would only fail slowly there.
bool secret_service_present(GDBusConnection* bus, Exchange& exchange) {
    if (unresponsive) return false;
    auto owner = owner_of(bus, exchange);
    if (!owner && start(bus)) owner = owner_of(bus, exchange);
    if (!owner) return false;
    {
        std::lock_guard guard(exchange.lock);
        exchange.owner = *owner;
    }
    return answers(bus, exchange);
}

std::optional<std::string> usable(std::string token) {
    if (token.empty() || !util::is_utf8(token)) return std::nullopt;
    return token;
}

std::optional<std::string> from_store(const fs::path& file) {
    if (unresponsive) return std::nullopt;
    auto found = std::make_shared<std::optional<std::string>>();
    const bool answered = converse([found, file](GDBusConnection* bus, Exchange& exchange) {
        if (!secret_service_present(bus, exchange)) return;
        Attributes attributes(file);
        ErrorSlot slot;
        // Unlocks a locked item first; a dismissed unlock yields no value.
        SecretValue* value =
            secret_service_lookup_sync(nullptr, nullptr, attributes.table(), exchange.cancel, &slot.error);
        if (value == nullptr) return;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        std::string token(bytes, length);
        secret_value_unref(value);
        *found = usable(std::move(token));
    });
    if (!answered) return std::nullopt;
    return *found;
}

// Only a regular file is read: a folder of that name or a pipe that would block the login
// holds no token either.
std::optional<std::string> from_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string text;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char block[4096];
    while (ok) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return usable(std::move(text));
}

void remove_file(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

}  // namespace

std::optional<std::string> load_secret(const fs::path& file) {
    if (auto token = from_store(file)) return token;
    return from_file(file);
}

Result<void> save_secret(const fs::path& file, std::string_view token) {
    if (!unresponsive) {
        auto refusal = std::make_shared<std::optional<std::string>>();
        const bool answered = converse([refusal, file, token = std::string(token)](GDBusConnection* bus,
                                                                                   Exchange& exchange) {
            if (!secret_service_present(bus, exchange)) return;
            Attributes attributes(file);
            const std::string label = fmt::format("{} launcher session", constants::brand);
            SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
            ErrorSlot slot;
            // Replaces the secret of an item with the same attributes, and asks for the collection
            // to be unlocked when it is locked.
            const gboolean stored =
                secret_service_store_sync(nullptr, nullptr, attributes.table(), SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), value, exchange.cancel, &slot.error);
            secret_value_unref(value);
            if (!stored) *refusal = slot.message();
        });
        // Only a service that answers can refuse; one that stopped answering counts as none.
        if (answered && *refusal) return fail(**refusal);
    }
    // The file can only hold an older token than the one just kept (or the one this run will
    // forget at exit), so it goes either way.
    remove_file(file);
    return {};
}

void delete_secret(const fs::path& file) {
    if (!unresponsive) {
        converse([file](GDBusConnection* bus, Exchange& exchange) {
            if (!secret_service_present(bus, exchange)) return;
            Attributes attributes(file);
            ErrorSlot slot;
            const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
            GList* items =
                secret_service_search_sync(nullptr, nullptr, attributes.table(), flags, exchange.cancel, &slot.error);
            for (GList* it = items; it != nullptr; it = it->next) {
                ErrorSlot ignored;
                secret_item_delete_sync(SECRET_ITEM(it->data), exchange.cancel, &ignored.error);
            }
            g_list_free_full(items, g_object_unref);
        });
    }
    remove_file(file);
}

}  // namespace secure
