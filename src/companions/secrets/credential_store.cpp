#include "companions/secrets/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>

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

[[noreturn]] void fail(const char* what, const ErrorHolder& holder) {
    throw CredentialStoreError(std::string("Credential store unavailable (") + what + "): " +
                               (holder.error && holder.error->message ? holder.error->message : "unknown error"));
}

}  // namespace

void store_secret(const std::string& service, const std::string& username, const std::string& secret) {
    const std::string label = "Password for '" + username + "' on '" + service + "'";
    const auto store = [&] {
        ErrorHolder err;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &err.error, "service", service.c_str(),
                                                       "username", username.c_str(), nullptr);
        if (!ok || err.error) fail("store", err);
    };
    store();
    // An entry a keyring tool made by hand (`secret-tool store`) lacks the schema attribute this
    // one carries, so the store above may have added a second entry beside it, and a later lookup
    // could answer the old token. Every entry of the service and user name goes, whoever made it,
    // and this one is stored again. (Cleared only once a store has reached the service: a clear
    // while the service is still starting leaks inside the library.)
    ErrorHolder cleared;
    secret_password_clear_sync(schema(), nullptr, &cleared.error, "service", service.c_str(), "username",
                               username.c_str(), nullptr);
    if (cleared.error) fail("replace", cleared);
    store();
}

std::optional<std::string> get_secret(const std::string& service, const std::string& username) {
    ErrorHolder err;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &err.error, "service", service.c_str(), "username",
                                               username.c_str(), nullptr);
    if (err.error) fail("lookup", err);
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);  // wipes the copy libsecret made
    return out;
}

bool delete_secret(const std::string& service, const std::string& username) {
    ErrorHolder err;
    const gboolean removed = secret_password_clear_sync(schema(), nullptr, &err.error, "service", service.c_str(),
                                                        "username", username.c_str(), nullptr);
    if (err.error) fail("delete", err);
    return removed;
}

void reset_credential_store_connection() { secret_service_disconnect(); }

}  // namespace vellumir
