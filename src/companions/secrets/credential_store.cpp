#include "companions/secrets/credential_store.hpp"

#include "companions/runtime/never_destroyed.hpp"

#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

namespace vellumir {
namespace {

// The generic schema that desktop keyring tools use for service/user-name entries, so that an
// entry written here is the one the host and the user's keyring tools see.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &s;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
};

[[noreturn]] void throw_unavailable(const char* what, const ErrorHolder& holder) {
    throw CredentialStoreError(std::string("Credential store unavailable (") + what + "): " +
                               (holder.error && holder.error->message ? holder.error->message : "unknown error"));
}

// Tests: runs before each request to the store.
std::mutex g_fault_mutex;
std::function<void(std::string_view)>& fault_hook() {
    static NeverDestroyed<std::function<void(std::string_view)>> hook;
    return *hook;
}

void before_request(std::string_view change) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(g_fault_mutex);
        hook = fault_hook();
    }
    if (hook) hook(change);
}

struct ServiceHolder {
    SecretService* service = nullptr;
    ~ServiceHolder() {
        if (service) g_object_unref(service);
    }
};

struct ItemsHolder {
    GList* items = nullptr;
    ~ItemsHolder() { g_list_free_full(items, g_object_unref); }
};

// Removes every entry of the service and user name but one that holds `kept`, whoever made them:
// this program's own entry (with the schema attribute) is the one that stays.
void remove_other_entries(const std::string& service, const std::string& username, const std::string& kept) {
    ServiceHolder holder;
    {
        ErrorHolder err;
        holder.service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err.error);
        if (!holder.service || err.error) throw_unavailable("replace", err);
    }
    GHashTable* attributes = secret_attributes_build(schema(), "service", service.c_str(), "username", username.c_str(), nullptr);
    ErrorHolder err;
    ItemsHolder found;
    found.items = secret_service_search_sync(
        holder.service, schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err.error);
    g_hash_table_unref(attributes);
    if (err.error) throw_unavailable("replace", err);
    const auto holds_kept = [&](SecretItem* item) {
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return false;
        const gchar* text = secret_value_get_text(value);
        const bool same = text != nullptr && kept == text;
        secret_value_unref(value);
        return same;
    };
    const auto ours = [](SecretItem* item) {
        GHashTable* attrs = secret_item_get_attributes(item);
        const auto* name = attrs ? static_cast<const char*>(g_hash_table_lookup(attrs, "xdg:schema")) : nullptr;
        const bool match = name != nullptr && std::string_view(name) == schema()->name;
        if (attrs) g_hash_table_unref(attrs);
        return match;
    };
    // The entry that stays: ours with the new secret, else any with it.
    GList* const items = found.items;
    SecretItem* stays = nullptr;
    for (GList* l = items; l && !stays; l = l->next)
        if (holds_kept(SECRET_ITEM(l->data)) && ours(SECRET_ITEM(l->data))) stays = SECRET_ITEM(l->data);
    for (GList* l = items; l && !stays; l = l->next)
        if (holds_kept(SECRET_ITEM(l->data))) stays = SECRET_ITEM(l->data);
    std::string failure;
    for (GList* l = items; l; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (item == stays) continue;
        before_request("remove");
        ErrorHolder removed;
        secret_item_delete_sync(item, nullptr, &removed.error);
        if (removed.error && failure.empty()) failure = removed.error->message ? removed.error->message : "unknown error";
    }
    if (!failure.empty()) throw CredentialStoreError("Credential store unavailable (replace): " + failure);
}

}  // namespace

void store_secret(const std::string& service, const std::string& username, const std::string& secret) {
    const std::string label = "Password for '" + username + "' on '" + service + "'";
    before_request("store");
    {
        ErrorHolder err;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &err.error, "service", service.c_str(),
                                                       "username", username.c_str(), nullptr);
        if (!ok || err.error) throw_unavailable("store", err);
    }
    // An entry a keyring tool made by hand (`secret-tool store`) lacks the schema attribute this
    // one carries, so the store above may have added a second entry beside it, and a later lookup
    // could answer the old token. The new entry is written first and only the others go then: a
    // failure or a kill in between leaves the new one, never no entry at all.
    remove_other_entries(service, username, secret);
}

std::optional<std::string> get_secret(const std::string& service, const std::string& username) {
    before_request("lookup");
    ErrorHolder err;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &err.error, "service", service.c_str(), "username",
                                               username.c_str(), nullptr);
    if (err.error) throw_unavailable("lookup", err);
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);  // wipes the copy libsecret made
    return out;
}

bool delete_secret(const std::string& service, const std::string& username) {
    before_request("delete");
    ErrorHolder err;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &err.error, "service", service.c_str(),
                                                        "username", username.c_str(), nullptr);
    if (err.error) throw_unavailable("delete", err);
    return removed;
}

void reset_credential_store_connection() { secret_service_disconnect(); }

void set_credential_store_fault(std::function<void(std::string_view change)> before) {
    std::lock_guard lock(g_fault_mutex);
    fault_hook() = std::move(before);
}

}  // namespace vellumir
