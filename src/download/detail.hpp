#pragma once
// Internals of the download engine that its tests reach directly. Not for other deliverables.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct zip;

namespace vellumir::download::detail {

// ---- URLs and tokens ----
std::string _host_of(const std::string& url);
// The portal token goes only to the portal's own host (or, for an ArcGIS Online portal, to
// hosts under its domain), and only over https.
bool _should_add_token(const std::string& url, const std::string& portal_url);
std::string _rebuild_url_with_token(const std::string& original_url, const std::string& token);
bool _is_cloud_url(const std::string& u);
bool _is_cloud_host(const std::string& host);
// Identity of a download source: its URL with token values redacted.
std::string _download_identity(const std::string& url);

// ---- target locks and claims ----
std::string _lock_key(const std::string& save_path);
std::string _identity_key(const std::string& save_path);
bool _claim_download_target(const std::string& url, const std::string& save_path);
// For a test that measures the record of claims: the record starts empty for the scope and
// holds what it held before once the scope ends, so the test sees its own claims alone (and
// the record grows, and rehashes, the same way however many tests ran before it).
class ScopedClaimRecord {
public:
    ScopedClaimRecord();
    ~ScopedClaimRecord();
    ScopedClaimRecord(const ScopedClaimRecord&) = delete;
    ScopedClaimRecord& operator=(const ScopedClaimRecord&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};
// Number of paths in the process-wide lock table (the table empties when no one holds a lock).
std::size_t _target_lock_count();
// Users (holders and waiters) of one path's lock; 0 when the path has no entry.
int _target_lock_users(const std::string& save_path);

// ---- bodies saved in place of data ----
// Reads at most `max_chars` code points of the file as UTF-8, dropping undecodable bytes.
std::string _read_text_head(const std::string& path, std::size_t max_chars);
std::optional<std::string> _try_extract_json_redirect(const std::string& file_path);
// (is_unrecoverable: "false", "true" or "permissions"; redirect URL)
std::pair<std::string, std::optional<std::string>> _handle_invalid_zip(const std::string& file_path);
bool _looks_like_error_body(const std::string& path);

// ---- File Geodatabase table reader ----
using ByteView = std::string_view;
using UserTables = std::vector<std::pair<std::uint64_t, std::string>>;

UserTables _get_user_tables(const std::vector<std::string>& entry_names);
UserTables _get_user_tables(zip* zf);
bool _has_attachmentid(ByteView data);
bool _has_attach_table_name(ByteView data);
std::pair<std::string, std::string> _b(std::string_view s);
bool _is_service_metadata_table(ByteView data);
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> _read_table_row_count(ByteView chunk);
std::optional<std::uint32_t> _read_v3_row_count(ByteView chunk);
std::optional<std::int64_t> _read_v4_header_row_count(ByteView chunk);
std::optional<std::uint32_t> _read_tablx_row_count(ByteView chunk);

// Counts the live slots of a row-offset index fed piece by piece, so that an index of any
// size is scanned without holding it whole.
class TablxLiveCounter {
public:
    void feed(ByteView bytes);
    std::optional<std::uint64_t> result() const;

private:
    std::string head_;          // the 16 header bytes while they arrive
    std::string carry_;         // a slot split between two pieces
    bool header_done_ = false;
    std::uint32_t n1024_blocks_ = 0;
    std::uint32_t size_off_ = 0;
    std::uint64_t slots_seen_ = 0;
    std::uint64_t live_ = 0;
};
std::optional<std::uint64_t> _count_tablx_live_rows(ByteView raw);

// Looks for a marker text in either of its two encodings in bytes fed piece by piece; the tail
// of each piece is kept, so a marker split between two pieces is found too.
class MarkerScan {
public:
    explicit MarkerScan(const std::pair<std::string, std::string>& forms);
    void feed(ByteView piece);
    bool found() const { return found_; }

private:
    std::pair<std::string, std::string> forms_;
    std::size_t keep_ = 0;  // one byte less than the longer form
    std::string window_;
    bool found_ = false;
};

}  // namespace vellumir::download::detail
