#pragma once
// Where a finished backup goes. The engine hands the backend the backup folder at the end of the
// run; the cloud backends upload it, the local-folder backend leaves it where it was written.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellumir {

struct UploadOptions {
    bool zip_mode = false;      // the folder was packaged into one archive beside it
    bool delete_local = false;  // remove the local copy once it is safely uploaded
    // The run's stop test, asked between files and parts, during every request and every retry
    // wait; true abandons the upload ("Upload cancelled by user").
    std::function<bool()> cancel_check;
    // Each line the upload logs about a retry, a failed file or its own end, already redacted.
    std::function<void(const std::string&)> on_line;
};

// How many files of the last upload reached the destination, of those it was to send.
struct UploadCounts {
    std::size_t sent = 0;
    std::size_t total = 0;
};

class StorageBackend {
public:
    virtual ~StorageBackend() = default;

    // Answers "success" or an error text (already free of secrets).
    virtual std::string upload(const std::string& local_path, const std::string& backup_name,
                               const UploadOptions& options) = 0;
    // Where the backup named `backup_name` lives, as the user would look for it.
    virtual std::string get_backup_location(const std::string& backup_name) const = 0;
    // The destination as a failure names it ("S3 bucket 'b' at https://host"); empty for one
    // that needs no naming.
    virtual std::string describe_destination() const { return {}; }
    // Removes the local backup folder and, when one is given, its archive, after the backend has
    // them elsewhere; raises when it cannot.
    virtual void cleanup_local(const std::string& folder_path, const std::string& archive_path,
                               bool delete_local = true) = 0;
    // Whether upload_text_blob can store texts beside a backup.
    virtual bool offers_text_blobs() const { return false; }
    // Stores `text` as "<backup_name>/<blob_name>" beside the backup (replacing an object of that
    // name); answers whether it was stored.
    virtual bool upload_text_blob(const std::string& text, const std::string& backup_name, const std::string& blob_name);

    // (file, error) pairs of the last upload's failures, files it did not send included.
    std::vector<std::pair<std::string, std::string>> last_upload_failures;
    UploadCounts last_upload_counts;
};

// Backups stay in the folder they were written to, under `save_path`.
class LocalFolderBackend : public StorageBackend {
public:
    explicit LocalFolderBackend(std::string save_path) : save_path_(std::move(save_path)) {}

    std::string upload(const std::string& local_path, const std::string& backup_name,
                       const UploadOptions& options) override;
    std::string get_backup_location(const std::string& backup_name) const override;
    void cleanup_local(const std::string& folder_path, const std::string& archive_path, bool delete_local) override;

private:
    std::string save_path_;
};

// The backend a run's configuration names is the run's (companions/run/storage.hpp).

}  // namespace vellumir
