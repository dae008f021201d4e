#pragma once
// What the cloud storage backends share: the files a backup sends and their names at the
// destination, the per-file retry budget with its back-off on the replaceable clock, the answer
// texts, the removal of the local copy, and the hashing their request signing needs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companions/files/storage_backend.hpp"

namespace vellumir {

struct HttpRequest;
struct HttpResponse;
class HttpError;
class HttpSession;

namespace cloud {

inline constexpr const char* kUploadCancelled = "Upload cancelled by user";
inline constexpr std::uint64_t kMiB = 1024ULL * 1024ULL;

// How a backend sends files. Part sizes and time-outs are settable so tests stay small and quick.
struct TransferPolicy {
    int attempts = 10;                          // tries per file, all its requests together
    double first_backoff = 1.0;                 // seconds; doubled after every failure
    double max_backoff = 30.0;
    double retry_after_cap = 300.0;             // a server's Retry-After is honoured up to this
    std::uint64_t single_put_limit = 64 * kMiB; // larger files go in parts
    std::uint64_t part_size = 16 * kMiB;        // at least; more when a file needs more parts
    std::uint64_t max_parts = 10'000;
    double connect_timeout = 30.0;
    double read_timeout = 120.0;                // seconds without a byte moving
};

// One request that failed. `retryable` for connection failures, time-outs, 408, 429, 500 and
// 502-504; the text names the file, the HTTP status and the service's code and message, never a
// URL query, a header or a key. `status` is the answer's HTTP status, 0 when none came.
class RequestFailure : public std::runtime_error {
public:
    RequestFailure(const std::string& text, bool retryable, std::optional<double> retry_after = std::nullopt,
                   int status = 0)
        : std::runtime_error(text), retryable_(retryable), retry_after_(retry_after), status_(status) {}
    bool retryable() const noexcept { return retryable_; }
    std::optional<double> retry_after() const noexcept { return retry_after_; }
    int status() const noexcept { return status_; }
    // The store refused the request for a reason no retry and no other file can mend: the keys,
    // their rights, or a bucket or container that is not there.
    bool refusal() const noexcept { return status_ == 401 || status_ == 403 || status_ == 404; }

private:
    bool retryable_;
    std::optional<double> retry_after_;
    int status_;
};

// The user cancelled between two requests or during a back-off.
class UploadCancelled : public std::runtime_error {
public:
    UploadCancelled() : std::runtime_error(kUploadCancelled) {}
};

bool is_retryable_status(int status);
// A failed transport call as a RequestFailure about `what` (a file or blob name).
RequestFailure failure_from(const HttpError& error, const std::string& what);
// An HTTP error answer as a RequestFailure: status, and the service's code and message from an
// XML error body. Retry-After (seconds or a date) is kept for the wait.
RequestFailure failure_from(const HttpResponse& response, const std::string& what);

// Files in a row that may use up their whole budget on retryable failures before the upload
// stops: a store that fails them all will fail the rest as well.
inline constexpr int kExhaustedFilesInARow = 3;

// The tries one file may spend. Every failed request spends one; a retryable failure waits
// 1, 2, 4 ... up to 30 s, or longer when the server's Retry-After asks for it (never shorter), on
// the replaceable clock, in slices that watch for a cancel. Each retry is logged and handed to
// `on_line`.
class AttemptBudget {
public:
    AttemptBudget(const TransferPolicy& policy, std::function<bool()> cancel_check, std::string label,
                  std::function<void(const std::string&)> on_line = {});

    template <class F>
    auto run(F&& call) -> decltype(call()) {
        for (;;) {
            try {
                return call();
            } catch (const RequestFailure& failure) {
                after_failure(failure);  // rethrows when the budget is spent or it cannot help
            }
        }
    }
    void check_cancel() const;
    int failures() const { return failures_; }

private:
    void after_failure(const RequestFailure& failure);

    const TransferPolicy& policy_;
    std::function<bool()> cancel_check_;
    std::string label_;
    std::function<void(const std::string&)> on_line_;
    int failures_ = 0;
};

// A file a backup sends: its path and its name below the backup ("/" separated, UTF-8).
struct LocalFile {
    std::filesystem::path path;
    std::string relative;
    std::uint64_t size = 0;
};

// Sends one file under `object_name`, spending from `budget`; raises RequestFailure when it
// gives up and UploadCancelled on a cancel (after undoing what the store would otherwise keep).
using FileSender = std::function<void(const LocalFile& file, const std::string& object_name, AttemptBudget& budget)>;

// Sends a backup: the archive as "<backup_name>.zip" (zip_mode) or every regular file of the
// folder as "<backup_name>/<relative path>" (links are never followed). Answers "success",
// "Failed to upload N of M files after retries" when some arrived, "Upload cancelled by user",
// or "Upload failed: <reason>". The upload stops once kExhaustedFilesInARow files in a row used
// up their budget on retryable failures, or at the first refusal; the answer then says so, and
// every file not sent is among `failures`. Fills `failures` with (file, reason) pairs and
// `counts` with the files sent and listed. With delete_local, a folder's files are removed as
// they arrive, and only those.
std::string upload_backup(const std::string& local_path, const std::string& backup_name, const UploadOptions& options,
                          const TransferPolicy& policy, const std::string& label, const FileSender& send,
                          std::vector<std::pair<std::string, std::string>>& failures, UploadCounts& counts);

// The size of each part for a file of `size` bytes: the policy's part size, or more when the
// file would otherwise need more than max_parts parts.
std::uint64_t part_size_for(std::uint64_t size, const TransferPolicy& policy);

// `length` bytes of `path` from `offset`; a RequestFailure (not retryable) when the file is
// shorter now than when it was listed.
std::string read_range(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length,
                       const std::string& what);

// An object or blob name as a URL path: every "/"-separated segment percent-encoded, which is
// also the form request signatures are computed over.
std::string encode_object_path(const std::string& name);
// The text of the first "<tag>...</tag>" of a small XML answer, at most `max` bytes of it.
std::string xml_element(const std::string& body, const std::string& tag, std::size_t max = std::string::npos);
// Now, as HTTP writes dates ("Mon, 14 Dec 2026 21:04:39 GMT").
std::string http_date_now();

// The text with every occurrence of the given secrets replaced by "<redacted>", then redacted.
std::string scrub(std::string_view text, const std::vector<std::string>& secrets);

std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw digest
std::string base64_encode(std::string_view data);
std::optional<std::string> base64_decode(std::string_view text);

// What S3 and Azure have in common: a backup goes up file by file with upload_backup, texts go
// beside it as "<backup_name>/<blob_name>", and the local copy is removed on request. A store
// supplies how one file and one text are sent.
class CloudBackend : public StorageBackend {
public:
    std::string upload(const std::string& local_path, const std::string& backup_name,
                       const UploadOptions& options) override;
    std::string describe_destination() const override;
    void cleanup_local(const std::string& folder_path, const std::string& archive_path, bool delete_local) override;
    bool offers_text_blobs() const override { return true; }
    bool upload_text_blob(const std::string& text, const std::string& backup_name, const std::string& blob_name) override;

protected:
    CloudBackend(std::string label, TransferPolicy policy) : label_(std::move(label)), policy_(policy) {}
    const TransferPolicy& policy() const { return policy_; }
    // Sends `file` as `name`, spending from `budget` (see FileSender).
    virtual void send_file(const LocalFile& file, const std::string& name, AttemptBudget& budget) = 0;
    // One request that stores `text` as `name`; raises RequestFailure about `what`.
    virtual void put_text(const std::string& name, const std::string& text, const std::string& what) = 0;
    // `text` without the backend's credentials, for anything shown or logged.
    virtual std::string scrubbed(std::string_view text) const = 0;
    // Sends `req` through `session` with the policy's time limits and no redirects, and answers a
    // successful response. A transport error, an error status, or (when `error_in_body` is given)
    // a success whose body holds it raises RequestFailure about `what`, scrubbed. While an upload
    // runs, a stop abandons the request under way with UploadCancelled; `heed_stop` false lets a
    // request that undoes a stopped one (an abort) go through.
    HttpResponse send_request(HttpSession& session, HttpRequest req, const std::string& what,
                              std::string_view error_in_body = {}, bool heed_stop = true) const;
    // The store as a reader finds it: "bucket 'b' at https://host" and the like.
    virtual std::string destination() const = 0;

private:
    std::string label_;
    TransferPolicy policy_;
    // The stop test of the upload under way (one upload at a time per backend), else empty.
    std::function<bool()> stop_;
};

// The local backup copy after a cloud upload: the folder and the archive (when given) go.
// Raises std::filesystem::filesystem_error when something cannot be removed.
void remove_local_copy(const std::string& folder_path, const std::string& archive_path);

}  // namespace cloud
}  // namespace vellumir
