#pragma once
// The replica route: a hosted feature service backed up as a File Geodatabase made by the
// service's own replica creation: its optional arguments, the values one call shares between its
// steps, the signal asking for another request variant and its classifier, the in-flight
// clean-up, the request sender that never lets a bad answer escape, and the steps before a
// replica is requested. A step ends the route early with EarlyReturn (export_library.hpp).

#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/runtime/timeout.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/routes.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir::harvest {

// The values one call shares between its steps. A step that changes one changes it for the
// route body and every later step of the same call, and for no other call.
struct ReplicaContext {
    StatePtr state;
    ConfigPtr config;
    PortalItem item;
    std::string folder_for_path;
    int turn = 1;
    std::string where_clause = "1=1";
    std::optional<nlohmann::ordered_json> layer_queries;
    std::shared_ptr<const CancelToken> cancel_event;
    bool return_attachments = true;
    std::optional<std::vector<std::string>> exclude_layers;

    std::string item_id;
    std::int64_t item_size = 1;
    std::string item_type;
    std::set<std::string> original_tokens;
    std::string reset;  // the status word of this call's temporary capability change
    // Marks the ledger records this call makes, so that its restores never undo the change of
    // another attempt at the same item.
    std::string owner_token;
    // What the sender's last request was still refused with after its tries (429, 503); none
    // when its answer was another. Read by the caller of that request, on the route's thread.
    mutable std::optional<Refusal> last_refusal;
};

// Asks the route body for another request variant: "job_resource", "geometry" or "capability".
// Its message is the kind, ": " and the redacted response text.
struct ReplicaRetryFlags {
    bool after_acceptance = false;  // the server had accepted the job and failed it later
};
class ReplicaCompatibilityRetry : public std::runtime_error {
public:
    ReplicaCompatibilityRetry(std::string kind, nlohmann::json response, ReplicaRetryFlags flags = {});

    std::string kind;
    nlohmann::json response;
    bool after_acceptance;
};

// The text form a response is classified and searched by: a text as it is, none and other
// false values as "", any other value as compact-spaced JSON (", " and ": ").
std::string replica_response_text(const nlohmann::json& response);

// "job_resource", "geometry", "capability" or none for a failure response; pure.
std::optional<std::string> _compatibility_error_kind(const nlohmann::json& response);

// Every "MapServer" of a service URL made "FeatureServer".
std::string map_to_feature_server(std::string url);

// Takes the item out of replica_in_process and active_downloads (one occurrence each) and,
// unless the fallback-format ladder runs it, drops its api_status and timeout_info entries.
void _cleanup_in_process(const ReplicaContext& ctx);

// How one exit of the route hands the item on to Item Export.
struct ItemExportHandOver {
    std::string outcome;                // the EXIT_REPLICA trace's detail
    std::optional<std::string> reason;  // noted first as the item's failure reason
    bool unless_queued = false;         // joins the queue only when it is not there yet
    bool in_flight_ended = false;       // the exit took the item out of the in-flight lists already
};

// The route's one hand-over to Item Export: the item joins send_to_item_export under threadLock,
// leaves the in-flight lists (_cleanup_in_process) and the exit trace is written. Every exit that
// gives the item to Item Export goes through here, or through end_with_item_export.
void hand_to_item_export(ReplicaContext& ctx, const ItemExportHandOver& how);
// A submission still refused for now after its tries: the refusal is noted with its wait (the
// next attempt comes no sooner), and the item goes on to Item Export, which a later pass retries.
[[noreturn]] void end_on_refusal(ReplicaContext& ctx, const Refusal& refusal, const char* outcome);
// hand_to_item_export, then the route ends through EarlyReturn answering nothing: the item waits
// for Item Export.
[[noreturn]] void end_with_item_export(ReplicaContext& ctx, const ItemExportHandOver& how);

// Whether an answer's error envelope carries one of `codes`: its "code", or the "httpStatus" the
// sender kept there for a body it could not read, as a number of that value or as its digits.
// Other digits of the answer (a job id, an address) do not count.
bool error_code_in(const nlohmann::json& answer, std::initializer_list<int> codes);
bool error_code_in(const nlohmann::ordered_json& answer, std::initializer_list<int> codes);

// A 498 or 499 answer from a server the run sent no token to: no renewal or sign-in can give
// that server a token, so the route ends at once and hands the item on to Item Export (which asks
// only the portal), its reason noted for the report ("token withheld from <host>: ...").
// Returns for any other answer, and for a server that got its token.
void _stop_if_token_withheld(ReplicaContext& ctx, const std::string& url, const nlohmann::ordered_json& answer);
void _stop_if_token_withheld(ReplicaContext& ctx, const std::string& url, const nlohmann::json& answer);

// ---- The request sender ----

// The repairs applied to a body that is not valid JSON, in order: line breaks made blanks, a
// backslash before "u" without four hex digits doubled, a "details" array holding one
// brace-wrapped string without quotes replaced by ["[malformed embedded JSON]"].
std::string repair_replica_body(std::string_view body);

// The label of the sender's HTTP failure lines: "replica:<title>:<id>".
std::string replica_request_label(const ReplicaContext& ctx);

// Sends one request of the route: a GET of `replica_url` when `data` is none, else a POST of the
// form fields; 10 s to connect, 60 s to read. Answers the parsed body (null for none), the
// failure answer {"status": "Failed", "error": {"message": <error text>}} after a transport
// failure, or the fallback answer for a body that is not JSON: status "Failed" and error message
// "Unparseable server response" unless the repaired body shows its own, the details
// ["Response could not be parsed", <repaired body>], httpStatus, bodyBytes and elapsedSeconds.
// Each failure is logged once with its HTTP context (the URL redacted).
nlohmann::ordered_json _send_request(const ReplicaContext& ctx, const std::string& replica_url,
                                     const std::optional<Params>& data);

}  // namespace vellumir::harvest

namespace vellumir {
struct ItemInfo;
}

namespace vellumir::harvest {

// ---- Steps before a replica is planned ----
// Each either returns (the route goes on) or ends the route with EarlyReturn after queueing or
// recording the item, its in-flight entries cleared and one "EXIT_REPLICA" trace line written.

// The item's facts through the inventory's lookup, read a second time after 10 s and a fresh
// sign-in when the first answer has no title. Stores the size in the context; the title comes
// back sanitised. Saves the definition files and thumbnail except on the corrupt-feature scan
// (turn 75). A lookup that fails twice or raises queues the item for Item Export.
ItemInfo _get_item_info_with_retry(ReplicaContext& ctx);


// A hosted service (not a view) with multipatch layers goes to Item Export.
void _check_multipatch(ReplicaContext& ctx, const std::string& item_url, const std::vector<std::string>& item_typeKeywords);

// A service that only references data elsewhere: item JSON, metadata and relationships saved,
// skipped as a referenced service, the route answers the reference label.
void _check_referenced_service(ReplicaContext& ctx, const std::string& item_url,
                               const std::vector<std::string>& item_typeKeywords, const std::string& item_name,
                               const nlohmann::json& item_spatialReference, const std::string& item_title);

// Multipatch keyword, views backed up by their definition, location tracking, confirmed-empty
// services. Skipped entirely on turn 75.
void _pre_export_checks(ReplicaContext& ctx, const std::string& item_type, const std::string& item_url,
                        const std::vector<std::string>& item_typeKeywords, const std::string& item_title);

}  // namespace vellumir::harvest

namespace vellumir::harvest {

// The route's waits, in seconds; settable for tests.
struct ReplicaWaits {
    double service_def_after_first = 20;   // between the service-description reads
    double service_def_after_second = 60;
    double expired_token_resend = 15;      // before a submission refused for an expired token is re-sent
    double poll_fast = 1;                  // between status reads early in a job that may be refused
    double poll_normal = 10;
    // A request refused for now (429, 503) is sent again within refused_tries tries, each after
    // this or the wait the portal asked, whichever is longer.
    double refused_resend = 5;
    int refused_tries = 3;
};
ReplicaWaits replica_waits();
void set_replica_waits(ReplicaWaits waits);

// ---- Planning ----

// What a reading of the service root gives; every member none when the service URL is unknown,
// all but the URL none when the root could not be read.
struct ReplicaInfo {
    std::optional<std::string> svc_url;
    std::optional<std::vector<std::int64_t>> replica_layers;  // layers, then tables but "GDB_ServiceItems"
    std::optional<std::string> caps;
    std::optional<bool> sync;
    std::optional<nlohmann::json> local_env;  // {"xmin", "ymin", "xmax", "ymax"}
    std::optional<std::vector<std::int64_t>> query_all_tables;
};

// The item's service URL: its own `url`, else the portal's item answer (one token renewal on
// HTTP 498); none when the answer holds none.
std::optional<std::string> _get_service_url(ReplicaContext& ctx);

// Tables whose replica query needs queryOption "all": standalone ones (no relationship names them
// as the related side) and relationship origins, ascending. Empty when the rule cannot be applied.
std::vector<std::int64_t> _find_tables_needing_query_all(ReplicaContext& ctx, const std::string& svc_url);

// Reads the service root once for planning. Raises for a root that is not an object or an entry
// without an id.
ReplicaInfo _get_replica_info(ReplicaContext& ctx);

// The six planning values the request is built from.
struct ReplicaPlan {
    std::optional<std::string> service_url;  // "MapServer" made "FeatureServer"
    std::vector<std::int64_t> replica_layers;
    std::optional<std::string> capabilities_initial;
    std::optional<bool> sync_enabled;
    std::optional<nlohmann::json> env;
    std::vector<std::int64_t> query_all_table_ids;
};

// The service's own description at the item URL, in up to three attempts with fresh sign-ins;
// none when none of them gave an object without an error.
std::optional<nlohmann::json> _get_service_def(ReplicaContext& ctx, const std::string& item_url);

// Two root readings, a fresh sign-in for a missing URL, the service description for missing
// layers or capabilities. Queues the item for Item Export (none) when layers or capabilities
// stay unknown.
ReplicaPlan _get_flc_and_layers(ReplicaContext& ctx, const std::string& item_url);

}  // namespace vellumir::harvest

namespace vellumir::harvest {

// ---- The driver's own steps ----

// Entry: false (nothing touched) when the run is cancelled; otherwise the ENTER_REPLICA trace,
// the retry lines for a later turn, and the item registered as in flight with status "Pending".
bool _enter_replica(ReplicaContext& ctx);

// The checks and planning in their fixed order; a step that ends the route raises EarlyReturn.
struct ReplicaPrepared {
    std::string item_title;  // sanitised
    std::string item_url;
    std::string item_type;
    ReplicaPlan plan;
};
ReplicaPrepared _replica_pre_steps(ReplicaContext& ctx);

// Leaves the context's excluded layers out of the plan (ids compared as text) and out of the
// layer queries. False when nothing is left: the server error is stored, the in-flight entries
// cleared, and the route answers nothing.
bool _apply_layer_exclusion(ReplicaContext& ctx, ReplicaPlan& plan, const std::string& title);

}  // namespace vellumir::harvest

namespace vellumir::harvest {

// ---- Temporary capabilities ----

struct CapabilityStage {
    std::string reset;                  // the last answer of the capability change
    std::string internal_sync_changed;  // "changed_<id>" when this call changed the service
    bool permission_failure = false;    // the answer reads as a permission refusal
};

// Adds the stage's missing capabilities for one attempt: one more try after 2 s and a restore
// when the answer mentions "500"; a stage that cannot be applied is restored at once.
CapabilityStage _ensure_capabilities(ReplicaContext& ctx, const std::string& service_url,
                                     const std::string& capabilities_initial, std::optional<bool> sync_enabled,
                                     const std::vector<std::string>& additional_capabilities);

// Whether the ledger holds a record of this call's own change (under the ledger's lock).
bool _holds_own_capability_record(const ReplicaContext& ctx);

// Undoes this call's temporary change at once, in up to two attempts 2 s apart; a conflict with
// an administrator's change or a restore running elsewhere stops it. Answers "" when no change
// of this call is left in the ledger, else `internal_sync_changed` unchanged. Never raises an
// ordinary error.
std::string _reset_capabilities(ReplicaContext& ctx, const std::string& internal_sync_changed,
                                const std::string& service_url);

// A fresh owner token for one route call's ledger records.
std::string new_replica_owner_token(const std::string& item_id);

}  // namespace vellumir::harvest

namespace vellumir::harvest {

// ---- Submission ----

struct SubmitOptions {
    bool include_geometry = false;           // send the extent as the replica geometry
    bool allow_compatibility_retry = false;  // classified refusals raise ReplicaCompatibilityRetry
    bool reset_after_acceptance = true;      // release the temporary capabilities once accepted
};

struct SubmittedJob {
    nlohmann::ordered_json json_response;  // the job's first status answer
    std::string response_url;              // the statusUrl as the portal gave it
    std::string url;                       // the status URL to poll, token added where it may travel
    std::string item_url;                  // "MapServer" made "FeatureServer"
    std::string internal_sync_changed;
};

// `url` with "f=json" and the run's token (where the trusted-host rule lets it travel) added as
// query fields beside any query already there.
std::string replica_status_url(const ReplicaContext& ctx, const std::string& url);

// An expired token: HTTP 498 behind an unparseable body, or an error code 498 (error_code_in).
bool is_expired_token_answer(const nlohmann::ordered_json& answer);

// Posts createReplica for the planned layers (one "layers" field, ids separated by commas; the per-layer queries
// in the context, filled and kept there) and reads the job's first status. Ends the route
// through EarlyReturn on the exits that hand the item on or record it; raises
// ReplicaCompatibilityRetry for refusals another request variant may overcome.
SubmittedJob _build_and_send_replica(ReplicaContext& ctx, const std::string& item_url, const std::string& item_title,
                                     const std::vector<std::int64_t>& replica_layers,
                                     const std::vector<std::int64_t>& query_all_table_ids,
                                     const std::optional<nlohmann::json>& env, std::string internal_sync_changed,
                                     const std::string& service_url, const SubmitOptions& options = {});

}  // namespace vellumir::harvest

namespace vellumir::harvest {

// ---- Polling ----

struct PollOptions {
    bool allow_compatibility_retry = false;  // a compatibility error raises ReplicaCompatibilityRetry
    bool hold_capabilities = false;          // renew the lease of this call's capability record
};

// The job's "Pending" cap, in seconds.
inline constexpr double REPLICA_PENDING_CAP_SECONDS = 3600;

// Follows an accepted job until it reports "Completed" and answers that status; the status words
// are read in any letter case. Every other end leaves through EarlyReturn (queued for Item Export,
// cancelled, the item gone, or at turn 75 the failed job's status) or ReplicaCompatibilityRetry.
nlohmann::ordered_json _poll_replica_status(ReplicaContext& ctx, nlohmann::ordered_json json_response,
                                            const std::string& response_url, std::string url,
                                            const std::string& item_type, const PollOptions& options = {});

}  // namespace vellumir::harvest

namespace vellumir::download {
class DownloadTargetLock;
}

namespace vellumir::harvest {

// ---- Download and success ----

// The archive a finished job produced, on disk, with the lock of its path still held: the caller
// keeps it until the item's outcome is recorded.
struct ReplicaDownload {
    std::string dl_result;  // the download engine's answer: "completed" or "cancelled"
    std::string save_dir;   // the archive's full path
    std::shared_ptr<download::DownloadTargetLock> target_lock;
};

// Downloads the job's resultUrl into "[PARTIAL_]<title>_<id>.zip" in the item's export folder
// (fitted to the path limits). "superseded", "permissions", "failed" and a permission error of
// the file end the route through EarlyReturn after queueing or recording the item; a failed
// download's partial file is removed unless another attempt's success lives in it.
ReplicaDownload _download_and_validate(ReplicaContext& ctx, const nlohmann::ordered_json& json_response,
                                       const std::string& item_title, const std::string& item_type);

// Judges the downloaded archive (rows, attachments, the live service) and records the item's
// outcome. Answers "Success" only when the registry holds the success afterwards, or nothing;
// the other outcomes end the route through EarlyReturn.
RouteAnswer _handle_success(ReplicaContext& ctx, const std::string& dl_result, const std::string& save_dir,
                            const std::string& item_type, const std::string& item_title,
                            const std::string& service_url,
                            const std::optional<std::vector<std::int64_t>>& replica_layers = std::nullopt);

}  // namespace vellumir::harvest

namespace vellumir::harvest {

// ---- Ladder and driver ----

// One capability stage: its name and the capabilities it adds to the service's own.
struct ReplicaStage {
    std::string name;
    std::vector<std::string> additions;
};

// The stages worth trying for a service with these capabilities, in order, each reaching a
// capability set no earlier stage reached; "unchanged" always first. Fills `original_tokens`.
std::vector<ReplicaStage> plan_replica_stages(const std::optional<std::string>& capabilities_initial,
                                              std::set<std::string>& original_tokens);

// Runs the stages until a job completes and answers its final status. None: no variant gave a
// replica and the item was queued for Item Export (its reason stored). A cancellation ends the
// route through EarlyReturn; every temporary change is undone after each attempt.
std::optional<nlohmann::ordered_json> _run_replica_ladder(ReplicaContext& ctx, std::string item_url,
                                                          const std::string& item_title, const ReplicaPlan& plan);

// Ends the corrupt-feature scan's route (turn 75) with the failed job's status response.
struct ReplicaScanFailure {
    nlohmann::ordered_json response;
};

// The replica route itself (the route table's default entry): the entry, checks and planning,
// the layer exclusion, the ladder, then the download and the recorded outcome, or "success"
// after the job alone when `download_result` is false. A lost connection gets one in-place
// retry through the time-limit binding; any other error queues the item for Item Export.
ReplicaAnswer create_replica_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                   const std::string& folder_for_path, int turn, const ReplicaOptions& options);

// The route's wait before the in-place retry after a lost connection, in seconds; settable for tests.
double replica_reconnect_wait();
void set_replica_reconnect_wait(double seconds);

}  // namespace vellumir::harvest
