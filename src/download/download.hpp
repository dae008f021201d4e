#pragma once
// The download engine: resumable, token-aware, cancellable downloads of one artifact to one
// target path, serialised per path, and the checks of what arrived (zip archives, error bodies
// saved in place of data, File Geodatabase row and attachment counts).

#include "companions/net/session.hpp"
#include "companions/item/portal_item.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellumir {
class BackupState;
class HttpSession;
}  // namespace vellumir

namespace vellumir::download {

// A download whose announced size is above this needs one of the large-download slots.
inline constexpr std::uint64_t BIG_DOWNLOAD_GATE_BYTES = 2147483648ULL;
inline constexpr int BIG_DOWNLOAD_SLOTS = 2;

// Status words of download_with_resume.
inline constexpr const char* kCompleted = "completed";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kPermissions = "permissions";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kSuperseded = "superseded";

// Downloads `url` into `save_path` with resume, token renewal, back-off and rate-limit waits,
// holding the path lock of the file it writes (`save_path` fitted to the path limits) for the
// whole call. Answers one of the five status words;
// a full disk is thrown as std::system_error(no_space_on_device) after the partial file is
// removed and the run's stop flags are set. The three chunk arguments are accepted for the
// callers' sake; the piece size comes from the memory manager.
std::string download_with_resume(const std::shared_ptr<BackupState>& state, const std::string& url,
                                 const std::string& save_path, const PortalItem& item, int chunk_size = 4096,
                                 int min_chunk_size = 256, int max_chunk_size = 4096, int max_attempts = 10);

// The URL with every non-empty token query value replaced by "<redacted>": the identity of a
// download source. Logs show URLs through the full redactor (sanitize_for_log).
std::string _sanitize_url(const std::string& url);

// Process-wide, re-entrant lock of one target path (paths that differ only in letter case or
// slash direction share it). Without a bound and a stop `acquired()` is always true; with either,
// a caller must not write the target when it is false. A bounded wait ends at the bound, and a
// wait with a stop also as soon as `stop` answers true (asked every few hundredths of a second).
class DownloadTargetLock {
public:
    DownloadTargetLock(const std::string& save_path, std::optional<double> timeout,
                       const std::function<bool()>& stop = {});
    ~DownloadTargetLock();
    DownloadTargetLock(const DownloadTargetLock&) = delete;
    DownloadTargetLock& operator=(const DownloadTargetLock&) = delete;
    bool acquired() const { return acquired_; }

    struct Entry;

private:
    std::string key_;
    std::shared_ptr<Entry> entry_;
    bool acquired_ = false;
};

inline DownloadTargetLock download_target_lock(const std::string& save_path,
                                               std::optional<double> timeout = std::nullopt,
                                               const std::function<bool()>& stop = {}) {
    return DownloadTargetLock(save_path, timeout, stop);
}

// Whether the file is a whole zip archive: its directory and every member's local header are
// sound and nothing precedes the archive in the file. Never throws.
bool validate_zip_file(const std::string& file_path, bool verify_members = true);

// Whether the file opens as a zip archive: its end-of-central-directory record is found within
// its last 64 KiB + 22 bytes (an archive comment is allowed). Members are not read. Never throws.
bool is_zip_archive(const std::string& file_path);

// A short summary of a JSON body saved in place of data, as server_words makes it (one line, at
// most 200 characters of it), or nothing. Never throws.
std::optional<std::string> _extract_json_info(const std::string& file_path);

// Total size of the resource behind `url` (HEAD, then a one-byte range request), or nothing.
// Redirects are followed, the token going on only where `token_for_redirect` answers one. With
// `stop`, a refusal for now (429, 503) is asked again after the wait it asked (stop ends a wait).
std::optional<std::uint64_t> probe_total_size(const std::string& url, HttpSession* session,
                                              const TokenForRedirect& token_for_redirect = {},
                                              double connect_timeout = 10, double read_timeout = 30,
                                              const std::function<bool()>& stop = {});

// Confirmed read of zero feature rows: the only user tables are attachment or service tables.
extern const std::string& FGDB_NO_FEATURE_TABLES;

// Rows of the feature tables of a File Geodatabase export, or nothing when it cannot be
// verified; then one reason is appended to `reason_out` when it is given and still empty.
std::optional<std::int64_t> check_fgdb_has_data(const std::string& zip_path,
                                                std::vector<std::string>* reason_out = nullptr);

// True: a readable attachment table holds rows; false: every readable one is empty; nothing:
// no attachment tables that could be read.
std::optional<bool> check_fgdb_has_attachments(const std::string& zip_path);

}  // namespace vellumir::download
