#pragma once
// Amazon S3 (and stores that speak its API) as a backup destination. Requests are signed by
// curl (AWS Signature V4) with the body's SHA-256; files up to the single-request limit go in one
// PutObject, larger ones as a multipart upload that is aborted when it cannot be finished.

#include <memory>
#include <string>

#include "companions/files/cloud_transfer.hpp"
#include "companions/files/storage_backend.hpp"
#include "companions/secrets/secret.hpp"

namespace vellumir {

class HttpSession;

struct S3Settings {
    std::string bucket;
    std::string region = "us-east-1";
    std::string endpoint;  // empty: AWS, virtual-hosted URLs; set: path-style URLs at this address
    Secret access_key;
    Secret secret_key;
};

class S3Backend : public cloud::CloudBackend {
public:
    // Raises ConfigurationError for a missing bucket or key, a bucket name that is not one, or an
    // endpoint the keys may not travel to (only https, or http to a loopback address).
    explicit S3Backend(S3Settings settings, cloud::TransferPolicy policy = {});
    ~S3Backend() override;

    // "s3://<bucket>/<backup_name>/"
    std::string get_backup_location(const std::string& backup_name) const override;

private:
    // The URL of an object key (path in canonical form); `query` must be canonical already.
    std::string object_url(const std::string& key, const std::string& query) const;
    HttpResponse send(const std::string& method, const std::string& key, const std::string& query,
                      const std::optional<std::string>& body, const std::string& what, bool heed_stop = true);
    void send_file(const cloud::LocalFile& file, const std::string& key, cloud::AttemptBudget& budget) override;
    void put_text(const std::string& key, const std::string& text, const std::string& what) override;
    void send_in_parts(const cloud::LocalFile& file, const std::string& key, cloud::AttemptBudget& budget);
    std::string scrubbed(std::string_view text) const override;
    std::string destination() const override;

    S3Settings settings_;
    std::shared_ptr<HttpSession> session_;
};

}  // namespace vellumir
