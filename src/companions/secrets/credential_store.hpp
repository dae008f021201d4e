#pragma once
// The operating system's credential store. On Linux it is the Secret Service (the desktop
// keyring) reached through libsecret; entries are keyed by a service name and a user name.
//
// A store that is missing, locked or refuses the request is an ordinary failure
// (CredentialStoreError): service accounts and headless machines often have none, and callers
// log it and go on.

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumir {

class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Creates or replaces the entry in the default (persistent) collection: the new entry is written
// first, then every other entry of the service and user name is removed. Throws
// CredentialStoreError.
void store_secret(const std::string& service, const std::string& username, const std::string& secret);
// The entry's secret, or none when there is no such entry. Throws CredentialStoreError.
std::optional<std::string> get_secret(const std::string& service, const std::string& username);
// True when an entry was removed. Throws CredentialStoreError.
bool delete_secret(const std::string& service, const std::string& username);

// Drops the cached connection to the store, so that a store started anew is found again.
void reset_credential_store_connection();

// Tests: runs before each request to the store ("lookup", "delete", and for a write "store", then
// "remove" for each other entry); what it throws ends the call there, as a store that is not
// there, a failure or a kill would. Empty: none.
void set_credential_store_fault(std::function<void(std::string_view request)> before);

}  // namespace vellumir
