#include "secure.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "constants.h"
#include "util/text.h"

namespace secure {

namespace fs = std::filesystem;

namespace {

constexpr const char* secret_service_name = "org.freedesktop.secrets";
// How long a Secret Service may take to start, and then to answer: long enough for a keyring
// that is slow to come up, short enough that a broken one does not hold up a login.
constexpr int answer_ms = 5000;

// Set once a Secret Service failed to start or to answer: the rest of this run goes without
// one rather than waiting for it at every operation.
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

bool is_running(GDBusConnection* bus) {
    ErrorSlot slot;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", secret_service_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &slot.error);
    if (reply == nullptr) return false;
    gboolean yes = FALSE;
    g_variant_get(reply, "(b)", &yes);
    g_variant_unref(reply);
    return yes;
}

// No Secret Service is there (any more): one may still come, unlike after a failure.
bool gone(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Asks the bus to start a Secret Service that is only listed as activatable. False when none is
// listed; when starting fails or takes too long, the service is unresponsive.
bool start(GDBusConnection* bus) {
    ErrorSlot slot;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", secret_service_name, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, answer_ms,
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
bool answers(GDBusConnection* bus) {
    ErrorSlot slot;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, secret_service_name, "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, answer_ms, nullptr, &slot.error);
    if (reply == nullptr) {
        if (!gone(slot.error)) unresponsive = true;
        return false;
    }
    g_variant_unref(reply);
    return true;
}

// A desktop without a session bus, or with a bus but no Secret Service that runs (or starts) and
// answers, has nowhere to keep the token; the store's client would only fail slowly there.
bool secret_service_present() {
    if (unresponsive) return false;
    ErrorSlot slot;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &slot.error);
    if (bus == nullptr) return false;
    const bool present = (is_running(bus) || start(bus)) && answers(bus);
    g_object_unref(bus);
    return present;
}

std::optional<std::string> usable(std::string token) {
    if (token.empty() || !util::is_utf8(token)) return std::nullopt;
    return token;
}

std::optional<std::string> from_store(const fs::path& file) {
    if (!secret_service_present()) return std::nullopt;
    Attributes attributes(file);
    ErrorSlot slot;
    // Unlocks a locked item first; a dismissed unlock yields no value.
    SecretValue* value = secret_service_lookup_sync(nullptr, nullptr, attributes.table(), nullptr, &slot.error);
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string token(bytes, length);
    secret_value_unref(value);
    return usable(std::move(token));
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
    if (secret_service_present()) {
        Attributes attributes(file);
        const std::string label = fmt::format("{} launcher session", constants::brand);
        SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
        ErrorSlot slot;
        // Replaces the secret of an item with the same attributes, and asks for the collection to
        // be unlocked when it is locked.
        const gboolean stored = secret_service_store_sync(nullptr, nullptr, attributes.table(),
                                                          SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                          nullptr, &slot.error);
        secret_value_unref(value);
        if (!stored) return fail(slot.message());
    }
    // The file can only hold an older token than the one just kept (or the one this run will
    // forget at exit), so it goes either way.
    remove_file(file);
    return {};
}

void delete_secret(const fs::path& file) {
    if (secret_service_present()) {
        Attributes attributes(file);
        ErrorSlot slot;
        const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
        GList* items = secret_service_search_sync(nullptr, nullptr, attributes.table(), flags, nullptr, &slot.error);
        for (GList* it = items; it != nullptr; it = it->next) {
            ErrorSlot ignored;
            secret_item_delete_sync(SECRET_ITEM(it->data), nullptr, &ignored.error);
        }
        g_list_free_full(items, g_object_unref);
    }
    remove_file(file);
}

}  // namespace secure
