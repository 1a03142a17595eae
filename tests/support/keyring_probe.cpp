#include "keyring_probe.h"

#include <libsecret/secret.h>

#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

[[noreturn]] void fail_with(const char* what, GError* error) {
    std::string text = std::string(what) + ": " + (error != nullptr ? error->message : "no reason given");
    g_clear_error(&error);
    throw std::runtime_error(text);
}

SecretCollection* default_collection() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (service == nullptr) fail_with("no Secret Service", error);
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    g_object_unref(service);
    if (collection == nullptr) fail_with("no default collection", error);
    return collection;
}

}  // namespace

std::vector<KeyringItem> keyring_items(const std::string& name, const std::string& value) {
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    GError* error = nullptr;
    // A fresh search every time: libsecret's cached collection objects only learn of new items
    // through signals that a test without a main loop never dispatches.
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GList* items = secret_service_search_sync(nullptr, nullptr, query, flags, nullptr, &error);
    g_hash_table_unref(query);
    if (error != nullptr) fail_with("cannot search the Secret Service", error);

    std::vector<KeyringItem> found;
    for (GList* it = items; it != nullptr; it = it->next) {
        SecretItem* item = SECRET_ITEM(it->data);
        KeyringItem entry;
        gchar* label = secret_item_get_label(item);
        entry.label = label != nullptr ? label : "";
        g_free(label);
        GHashTable* attributes = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer k = nullptr, v = nullptr;
        g_hash_table_iter_init(&iter, attributes);
        while (g_hash_table_iter_next(&iter, &k, &v))
            entry.attributes[static_cast<const char*>(k)] = static_cast<const char*>(v);
        g_hash_table_unref(attributes);
        if (SecretValue* secret = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(secret, &length);
            entry.secret.assign(bytes, length);
            entry.content_type = secret_value_get_content_type(secret);
            secret_value_unref(secret);
        }
        found.push_back(std::move(entry));
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

void lock_keyring() {
    SecretCollection* collection = default_collection();
    GList* objects = g_list_append(nullptr, collection);
    GError* error = nullptr;
    GList* locked = nullptr;
    const gint count = secret_service_lock_sync(nullptr, objects, nullptr, &locked, &error);
    g_list_free(objects);
    g_list_free_full(locked, g_object_unref);
    g_object_unref(collection);
    if (count < 1) fail_with("cannot lock the default collection", error);
}

void store_from_outside(const std::string& label, const std::map<std::string, std::string>& attributes,
                        const std::string& secret) {
    const std::string label_option = "--label=" + label;
    std::vector<const char*> argv = {"secret-tool", "store", label_option.c_str()};
    for (const auto& [name, value] : attributes) {
        argv.push_back(name.c_str());
        argv.push_back(value.c_str());
    }
    argv.push_back(nullptr);
    GError* error = nullptr;
    // The secret goes in on standard input, as secret-tool asks for it.
    GSubprocess* child = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDIN_PIPE, &error);
    if (child == nullptr) fail_with("cannot start secret-tool", error);
    GBytes* input = g_bytes_new(secret.data(), secret.size());
    const bool ran = g_subprocess_communicate(child, input, nullptr, nullptr, nullptr, &error);
    g_bytes_unref(input);
    const bool stored = ran && g_subprocess_get_successful(child);
    g_object_unref(child);
    if (!stored) fail_with("secret-tool could not store the item", error);
}

void slow_secret_service(std::chrono::milliseconds calls, std::chrono::milliseconds prompts) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) fail_with("no session bus", error);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/test/SlowSecretService", "test.SlowSecretService", "Delay",
        g_variant_new("(uu)", static_cast<guint32>(calls.count()), static_cast<guint32>(prompts.count())), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) fail_with("the slow Secret Service did not take its delays", error);
    g_variant_unref(reply);
}

}  // namespace testing_support
