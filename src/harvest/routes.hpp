#pragma once
// The export routes and detail-file writers as the item pipeline and the export loop call them:
// one table of replaceable entries, and the bindings that run each route under its time limit.
//
// A route answers nothing when it queued the item for a later attempt, else the item's result
// text; through its binding a caller may also receive "timeout" when the run's limit passed
// while the route's worker goes on. The two fallback entries also note their call in the route
// call log. The detail-file entries are the detail files' own functions; tests replace entries
// to script answers.

#include "companions/item/portal_item.hpp"
#include "companions/runtime/timeout.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumir {
class BackupState;
struct BackupConfig;
class CsvWriter;
class InventoryFile;
}  // namespace vellumir

namespace vellumir::harvest {

using StatePtr = std::shared_ptr<BackupState>;
// Routes may outlive their caller on a time-limit worker, so they own the configuration too.
using ConfigPtr = std::shared_ptr<const BackupConfig>;
using RouteAnswer = std::optional<std::string>;

// The optional arguments of a replica route call; the defaults are those of the first pass.
struct ReplicaOptions {
    // Only the success step reads it: anything but "1=1" marks the export as a filtered subset.
    std::string where_clause = "1=1";
    // Per-layer queries keyed by the layer id as text; none or empty: one "1=1" query per layer.
    std::optional<nlohmann::ordered_json> layer_queries;
    // Set by the time-limit worker when the route's time passed; none: the binding's own worker token.
    std::shared_ptr<const CancelToken> cancel_event;
    bool return_attachments = true;
    // False: stop once the replica job completed, nothing downloaded or recorded ("success").
    bool download_result = true;
    std::optional<std::vector<std::string>> exclude_layers;
    // Set on the route's own re-call after a lost connection: that call does not retry in place again.
    bool in_place_retry = false;
};

// What the replica route answers: nothing, an outcome text (or "timeout"), or on the
// corrupt-feature scan the failed job's status response instead of a text.
struct ReplicaAnswer {
    ReplicaAnswer() = default;
    ReplicaAnswer(RouteAnswer answer) : text(std::move(answer)) {}
    ReplicaAnswer(std::string answer) : text(std::move(answer)) {}
    ReplicaAnswer(const char* answer) : text(std::string(answer)) {}
    ReplicaAnswer(std::nullopt_t) {}

    RouteAnswer text;
    std::optional<nlohmann::ordered_json> job_status;
};

// What a route stand-in records and answers (kept for tables that stand a route in).
inline constexpr const char* kRouteNotBuiltReason = "Export route not built yet";
inline constexpr const char* kRouteNotBuiltResult = "Backup error - export route not built yet";

struct Routes {
    using TurnRoute = std::function<RouteAnswer(const StatePtr&, const ConfigPtr&, const PortalItem&,
                                                const std::string& folder_for_path, int turn)>;
    using ReplicaRoute = std::function<ReplicaAnswer(const StatePtr&, const ConfigPtr&, const PortalItem&,
                                                     const std::string& folder_for_path, int turn,
                                                     const ReplicaOptions&)>;
    ReplicaRoute create_replica;
    TurnRoute export_fs;
    TurnRoute download_static;
    TurnRoute download_json_with_resources;
    std::function<RouteAnswer(const StatePtr&, const ConfigPtr&, const PortalItem&, const std::string& folder_for_path)>
        export_tiles;
    // Writes the item's row itself when given the writer pair.
    std::function<RouteAnswer(const StatePtr&, const ConfigPtr&, const PortalItem&, const std::shared_ptr<CsvWriter>&,
                              const std::shared_ptr<InventoryFile>&)>
        try_shp_or_csv;
    // A location-tracking service saved through Item Export (the retry passes call it).
    std::function<RouteAnswer(const StatePtr&, const ConfigPtr&, const PortalItem&, const std::string& folder_for_path)>
        get_tracking_services;

    // Detail files: called on the caller's thread, without a time limit of their own.
    std::function<void(const StatePtr&, const BackupConfig&, const PortalItem&, const std::string& item_id,
                       const std::string& item_title, const std::string& folder_for_path)>
        _get_item_description;
    std::function<void(const StatePtr&, const BackupConfig&, const PortalItem&, const std::string& folder_for_path)>
        _download_thumbnail;
    // For a hosted service whether attachments are enabled, for a definition-only view whether a
    // valid definition was written, otherwise nothing; `transient_out` (may be null) receives one
    // flag per admin-definition fetch.
    std::function<std::optional<bool>(const StatePtr&, const BackupConfig&, const PortalItem&, const std::string& item_id,
                                      const std::string& item_title, const std::string& item_url,
                                      const std::vector<std::string>& item_typeKeywords,
                                      const std::string& folder_for_path, std::vector<bool>* transient_out)>
        _get_definitions;
};

// A replica entry that answers as `route` does and ignores the options (tests script answers so).
Routes::ReplicaRoute replica_entry(Routes::TurnRoute route);

// The table in force (a copy) and its replacement; set_routes fills every empty entry with its
// default, so a caller may set only the entries it cares about.
Routes routes();
void set_routes(Routes table);
Routes default_routes();

class ScopedRoutes {
public:
    explicit ScopedRoutes(Routes table);
    ~ScopedRoutes();
    ScopedRoutes(const ScopedRoutes&) = delete;
    ScopedRoutes& operator=(const ScopedRoutes&) = delete;

private:
    Routes previous_;
};

// ---- The route call log ----

struct RouteCall {
    std::string route;           // the entry's name, e.g. "export_fs"
    std::string item_id;
    std::optional<int> turn;     // none for a route that takes no attempt number
    std::string folder_for_path;
};
void record_route_call(RouteCall call);
std::vector<RouteCall> recorded_route_calls();
void clear_recorded_route_calls();

// ---- Bindings: each route under its time limit (route_time_limit), "timeout" when it passes ----

RouteAnswer create_replica(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                           const std::string& folder_for_path, int turn);
// With the optional arguments; only this form hands back the scan's failed job status.
ReplicaAnswer create_replica(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                             const std::string& folder_for_path, int turn, const ReplicaOptions& options);
RouteAnswer export_fs(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                      const std::string& folder_for_path, int turn);
RouteAnswer export_tiles(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                         const std::string& folder_for_path);
RouteAnswer download_static(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                            const std::string& folder_for_path = "", int turn = 1);
RouteAnswer download_json_with_resources(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                         const std::string& folder_for_path = "", int turn = 1);
RouteAnswer try_shp_or_csv(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                           const std::shared_ptr<CsvWriter>& csv_writer = nullptr,
                           const std::shared_ptr<InventoryFile>& csv_file = nullptr);
RouteAnswer get_tracking_services(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                  const std::string& folder_for_path = "");

// Any other operation of the item under its named time limit (route_time_limits): its answer,
// or "timeout" when the limit passed first while the worker goes on.
RouteAnswer run_under_route_limit(const char* operation, const StatePtr& state, const PortalItem& item,
                                  std::function<RouteAnswer()> op);

// Detail files, straight to their entries in the table.
void route_item_description(const StatePtr& state, const BackupConfig& config, const PortalItem& item,
                           const std::string& item_id, const std::string& item_title, const std::string& folder_for_path);
void route_thumbnail(const StatePtr& state, const BackupConfig& config, const PortalItem& item,
                         const std::string& folder_for_path);
std::optional<bool> route_definitions(const StatePtr& state, const BackupConfig& config, const PortalItem& item,
                                     const std::string& item_id, const std::string& item_title,
                                     const std::string& item_url, const std::vector<std::string>& item_typeKeywords,
                                     const std::string& folder_for_path, std::vector<bool>* transient_out = nullptr);

}  // namespace vellumir::harvest
