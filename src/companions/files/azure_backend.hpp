#pragma once
// Azure Blob Storage as a backup destination: Put Blob for files up to the single-request limit,
// Put Block and Put Block List above it, authorised with the account key (Shared Key) or a
// shared access signature from the connection string.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "companions/files/cloud_transfer.hpp"
#include "companions/files/storage_backend.hpp"
#include "companions/secrets/secret.hpp"

namespace vellumir {

class HttpSession;

// The Blob REST version every request names.
inline constexpr const char* kAzureBlobVersion = "2021-12-02";

struct AzureSettings {
    std::string account;
    Secret account_key;      // base64; Shared Key when set
    Secret sas;              // the query of a shared access signature, without "?"
    std::string blob_endpoint;  // "https://<account>.blob.core.windows.net" or an emulator's address
    std::string container;
};

// The settings in a connection string ("AccountName=...;AccountKey=...;BlobEndpoint=...;
// SharedAccessSignature=...;DefaultEndpointsProtocol=...;EndpointSuffix=...") and a container.
// Raises ConfigurationError for one that cannot be used: no account or endpoint, neither a key
// nor a signature, a key that is not base64, an endpoint other than https (plain http only to
// this machine), or a container name that is not one.
AzureSettings azure_settings_from(const Secret& connection_string, const std::string& container);

// "SharedKey <account>:<signature>" for a request: the method, the URL's path as sent (encoded),
// its query parameters (decoded), and its headers (Content-* and every x-ms-*).
std::string azure_shared_key(const std::string& account, const std::string& key,
                             const std::string& method, const std::string& url_path,
                             const std::vector<std::pair<std::string, std::string>>& query,
                             const std::vector<std::pair<std::string, std::string>>& headers);

class AzureBackend : public cloud::CloudBackend {
public:
    explicit AzureBackend(AzureSettings settings, cloud::TransferPolicy policy = default_policy());
    ~AzureBackend() override;
    static cloud::TransferPolicy default_policy();  // eight attempts per file

    // "<blob endpoint>/<container>/<backup_name>/" (never with a signature)
    std::string get_backup_location(const std::string& backup_name) const override;

private:
    void send(const std::string& blob, const std::vector<std::pair<std::string, std::string>>& query,
              const std::string& body, bool whole_blob, const std::string& what);
    void send_file(const cloud::LocalFile& file, const std::string& blob, cloud::AttemptBudget& budget) override;
    void put_text(const std::string& blob, const std::string& text, const std::string& what) override;
    std::string scrubbed(std::string_view text) const override;
    std::string destination() const override;

    AzureSettings settings_;
    std::shared_ptr<HttpSession> session_;
};

}  // namespace vellumir
