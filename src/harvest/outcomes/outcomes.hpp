#pragma once
// Each item's outcome: the success, failure and skip recorders (the only writers of final
// statuses besides discovery, the static route's invalid items and the results phase), the
// reasons kept for the report, the reading of portal error payloads, the replacement of a
// fallback-format result by a later full export, the run-level stop when a worker meets a full
// disk, and the confirmation that an item is gone from the portal.
//
// Every operation here takes threadLock itself where it needs it: callers never hold it.

#include "companions/run/item_state.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/net/retry_after.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir {
class BackupState;
}

namespace vellumir::harvest {

// ---- Success ----

struct SuccessOptions {
    std::string download_path;        // the saved file or archive; empty when none
    bool increment_progress = true;   // false when the caller counts progress elsewhere
    std::string console_message;      // body of the console line instead of the default
    bool zip_validated = false;       // the caller validated this very file just before
    bool degraded = false;            // the console line is marked "[!]"
};

// Records a success: checks a saved ".zip", ".tpk" or ".vtpk" archive first (an invalid one is
// deleted and the item re-queued once on right_back_through, failed for good the second time),
// counts progress once, clears the in-flight lists and live-status tables, writes the trace
// and console lines, sets the registry status and download path, pushes the current item to the
// scheduled-run status and tags the item on the portal when configured. Answers whether a
// success stands afterwards: false when the archive check refused the file, so that a route
// never answers "Success" for a deleted archive.
bool _mark_item_success(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                        const SuccessOptions& options = {});

// Replaces the item's old "last_backup_..." tags on the portal with one for now ("_PARTIAL" when
// the registry holds a degraded success for it). The item's current tags are read from the
// portal just before, so tags edited since discovery survive. Errors are logged at DEBUG only.
void _tag_item_inline(const std::shared_ptr<BackupState>& state, const PortalItem& item);

// "last_backup_" and the local time now ("%Y%m%d_%H%M%S"), without the "_PARTIAL" mark.
std::string backup_tag_now();
// The item's tags without any that begin with an earlier backup tag, then `new_tag`.
std::vector<std::string> replace_backup_tags(const std::vector<std::string>& tags, const std::string& new_tag);

// ---- Failure and skip ----

struct FailureOptions {
    std::optional<ErrorCategory> error_category;  // UNKNOWN when not given
    bool increment_progress = true;               // accepted for the callers' sake; a final failure always counts
    bool is_final = false;                        // no more attempts follow
};

// Records a failed attempt. A final failure is confirmed against the portal first (an item the
// portal no longer has gets ITEM_GONE_REASON and BAD_REQUEST), counts progress once and clears
// the in-flight entries; it never touches a recorded success. A final failure of a CSV
// Collection is recorded as a skip instead.
void _mark_item_failed(const std::shared_ptr<BackupState>& state, const PortalItem& item, std::string_view reason,
                       const FailureOptions& options = {});

struct SkipOptions {
    std::optional<SkipCategory> skip_category;  // the report section
    bool increment_progress = true;
    bool add_to_skipped_list = true;            // default category: SKIPPED_OTHER, else NON_EXPORTABLE
};

// Records that an item is not exported by rule; nothing changes for a recorded success.
void _mark_item_skipped(const std::shared_ptr<BackupState>& state, const PortalItem& item, std::string_view reason,
                        const SkipOptions& options = {});

// Stores `detail` (or `result` when `detail` is empty) as the failure reason; answers `result`.
std::string _make_error_result(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                               const std::string& result, const std::string& detail = {});

// True (and logged) when a success is already recorded: the fallback ladder then stands down.
bool _abandon_if_already_succeeded(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                   std::string_view location_tag);

// Appends the exported item's id to one of the lists the run keeps to its end (the feature
// services, the views, the web maps and apps), viewing the id as the registry knows it from discovery: the record the
// refresh before the export read belongs to the export alone and goes when the export ends. An
// item the registry does not know is listed by its own id.
void _list_exported_item(BackupState& st, std::vector<RecordText> BackupState::*list, const PortalItem& item);

// ---- Hosts the run sends no token to ----

// Records that a server the run sent no token to refused (or could not answer) a read of the
// item's service, with the router's reason ("token withheld from <host>: ..."): the reason of the
// item's final failure, and on a success the token's note of why its contents were not verified
// (kept apart from the checks' verdicts). The first reason of an item stays. With the address that
// went without (`url`): while that server's check
// is undecided with a try to come, the item is also noted to be done again once it proves itself
// (token_skips), with the file it could not save (`not_saved`, when one).
void _note_token_withheld(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                          const std::string& reason, const std::string& url = {},
                          const std::string& not_saved = {});
// The reason noted for the item; none when no such refusal was seen.
std::optional<std::string> _item_token_withheld(BackupState& state, const PortalItem& item);
// Forgets what a server's token left on an item noted in token_skips: the withheld reason, the
// note itself, a refusal of its definitions, and the token's note on the record, so that steps
// done again with the token decide anew. A check's own verdict stays, and with it the item's
// not-verified flag. Answers false for an item with no such note.
bool _forget_token_withheld(const std::shared_ptr<BackupState>& state, const std::string& item_id);
// Records that a server refused the token the run sent it on every try of a definitions step,
// with `reason` ("token refused by <host>: ..."), and the file the step could not save: the item's
// token note (its contents not verified on a success) and, for the report, the files not saved.
// The first reason of an item stays.
void _note_token_refused(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                         const std::string& reason, const std::string& not_saved);
// Puts an item noted in token_skips that was not saved back as if what its server withheld had
// never happened: its outcome, warning flags, reasons, fallback and count records and progress
// count undone, out of every retry queue and the early retries' done lists, and onto
// right_back_through, so that the whole item runs again. Answers false for an item with no such
// note.
bool _reopen_for_token(const std::shared_ptr<BackupState>& state, const PortalItem& item);

// ---- Reasons and server error texts ----

// failure_reasons[item_id] = reason; the last write wins.
void _store_failure_reason(const std::shared_ptr<BackupState>& state, const std::string& item_id, std::string_view reason);
// Keeps the first informative server text of an item as server_words makes it (redacted, one
// line, at most 200 characters of it); texts that say nothing ("Failed.", "unknown error") are
// dropped. An "out of memory" text, read whole, also puts the id in oom_error_items, even when a
// text is already stored.
void _store_server_error(const std::shared_ptr<BackupState>& state, const std::string& item_id, std::string_view text);

// The cause in a portal answer (error envelope, job messages or status message) as server_words
// makes it; "" when there is none.
std::string _extract_server_error(const nlohmann::json& response);
// The cause of a failed replica or export job, one level of nested JSON details opened, at most
// 500 characters, not redacted (a reason keeps it through _store_server_error); "" when nothing
// useful is there. Never fails.
std::string _extract_replica_error(const nlohmann::json& payload);
std::string _extract_replica_error(std::string_view raw_payload);

// True when the text (or any text in a list, nested lists included) says "out of memory".
bool _is_oom_error(std::string_view text);
bool _is_oom_error(const nlohmann::json& value);

// A job status fit for display: trimmed, or nothing for null, "", "null" and "None".
std::optional<std::string> _normalize_job_status(const nlohmann::json& value);

// ---- Passing refusals (HTTP 429 or 503) ----

// A passing refusal left the item undone on this attempt: noted with the wait it asked (the next
// attempt at the item waits it out), and its words kept as the item's failure reason should its
// attempts run out ("The portal refused with HTTP 429 and asked to wait 25 s"). Answers how often
// the item was handed on for a refusal before this one.
int _note_passing_refusal(const std::shared_ptr<BackupState>& state, const PortalItem& item, const Refusal& refusal);
// Waits, on the run's clock and in slices that test its stop, until the portal may be asked for
// the item again after its last refusal; at once when none is noted. False when the run stopped.
bool _wait_out_refusal(const std::shared_ptr<BackupState>& state, const std::string& item_id);
// A refusal's words as an item's failure reason: "The portal refused with HTTP 429 and asked to
// wait 25 s".
std::string _refusal_reason(const Refusal& refusal);
// The row of an item whose failure reason is a refusal's: "Backup error (the portal refused with
// HTTP 429 and asked to wait 25 s)"; none for any other reason.
std::optional<std::string> _refusal_row(BackupState& state, const std::string& item_id);
// `row`, or the refusal's row when the item's failure reason is a refusal's and `row` says no more
// than "Backup error".
std::string _row_with_refusal(BackupState& state, const std::string& item_id, const std::string& row);

// ---- Degraded-export upgrade ----

// When a fallback format had recorded the item, undoes that record for a full export that
// succeeded later: out of the count list, flag cleared, into the upgrade list, console line,
// fallback files deleted, out of both cross-route queues. Answers whether it did.
bool _upgrade_from_degraded_if_needed(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                      std::string_view item_type);
// Deletes the item's GeoPackage, shapefile and CSV fallback files anywhere below the backup
// folder; never raises.
void _delete_degraded_artifacts(const std::shared_ptr<BackupState>& state, const PortalItem& item);

// ---- Disk full ----

// The run-level low-disk stop: CRITICAL log line, disk_stop and the cancel flag set, the first
// stop reason kept.
void _flag_disk_full(const std::shared_ptr<BackupState>& state, std::string_view where);
// Calls _flag_disk_full for an operating-system no-space error, or for a "no space left" text
// when the backup drive really has less than twice the floor free (a failing measurement counts
// as full). Never raises.
void _flag_disk_full_if_enospc(const std::shared_ptr<BackupState>& state, const std::exception& err,
                               std::string_view where) noexcept;
void _flag_disk_full_if_enospc(const std::shared_ptr<BackupState>& state, std::string_view err_text,
                               std::string_view where) noexcept;

// ---- Item gone ----

// True only for the portal's documented not-found envelope: the number 400 as code and "does not
// exist" in its message or details, or its message code CONT_0001.
bool _is_item_not_found_error(const nlohmann::json& response_data);
// Asks the portal for the item once; true only when it answers that envelope. False for every
// other answer and failure, and without a request when the token may not travel to the portal
// (an anonymous answer would call every private item gone).
bool _confirm_item_gone(const std::shared_ptr<BackupState>& state, const std::string& item_id);

}  // namespace vellumir::harvest
