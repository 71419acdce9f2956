/*
 * Talks to the Secret Service straight through libsecret, so tests can compare what a store wrote
 * with what the keyring holds. Searching copies each match into plain C++ values and releases the
 * GLib objects before returning; storing writes one text item under a schema built on the spot.
 * Both calls block, and both turn a GError into an exception.
 */
#include "tests/app/services/secrets/keyring_probe.hpp"

#include <libsecret/secret.h>

#include <stdexcept>

namespace brevantix::testing {

namespace {

// Takes ownership of `error`: the message is copied before the free, since it lives inside the
// GError. A null error means success.
void Check(GError* error, const char* what) {
    if (!error) return;
    const std::string message = std::string(what) + ": " + error->message;
    g_error_free(error);
    throw std::runtime_error(message);
}

}  // namespace

std::vector<KeyringItem> FindKeyringItems(const std::map<std::string, std::string>& attributes) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    Check(error, "secret service");
    GHashTable* wanted = g_hash_table_new(g_str_hash, g_str_equal);
    for (const auto& [name, value] : attributes) {
        // The table has no destroy functions and only borrows these pointers; `attributes`
        // outlives it.
        g_hash_table_insert(wanted, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    }
    // Without SECRET_SEARCH_ALL only one match would come back, hiding duplicates.
    GList* found = secret_service_search_sync(
        service, nullptr, wanted,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    // Released ahead of the check, so a throw leaks neither object.
    g_hash_table_unref(wanted);
    g_object_unref(service);
    Check(error, "search");
    std::vector<KeyringItem> items;
    for (GList* node = found; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        KeyringItem copy;
        gchar* label = secret_item_get_label(item);
        copy.Label = label ? label : "";
        g_free(label);
        GHashTable* itemAttributes = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer key = nullptr;
        gpointer value = nullptr;
        g_hash_table_iter_init(&iter, itemAttributes);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            copy.Attributes[static_cast<const char*>(key)] = static_cast<const char*>(value);
        }
        g_hash_table_unref(itemAttributes);
        if (SecretValue* secret = secret_item_get_secret(item)) {
            // Null when the content type isn't text, which leaves an empty string.
            const gchar* text = secret_value_get_text(secret);
            copy.Secret = text ? text : "";
            secret_value_unref(secret);
        }
        copy.ObjectPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        items.push_back(std::move(copy));
    }
    g_list_free_full(found, g_object_unref);
    return items;
}

void StoreKeyringText(const std::string& schemaName, const std::string& app, const std::string& service,
                      const std::string& secret) {
    SecretSchema schema{};
    schema.name = schemaName.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"app", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name ends the attribute list.
    schema.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "test item", secret.c_str(), nullptr, &error, "app",
                               app.c_str(), "service", service.c_str(), nullptr);
    Check(error, "store");
}

}  // namespace brevantix::testing
