/*
 * Holds a replaceable table of route functions and runs the export routes under their time limits.
 * An export entry copies its function out of the table, wraps it with its arguments and passes it
 * to a worker; if the limit passes first, the caller gets the timeout text as the answer. The
 * description, thumbnail and definitions helpers call their table function directly, without a
 * limit. The table and the call log are shared by the whole process, each behind its own mutex. No
 * route runs while the table is locked, so replacing the table affects later calls and not those
 * already started.
 */
#include "harvest/routes.hpp"

#include <mutex>
#include <utility>

#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/timeout.hpp"
#include "harvest/details/details.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/tiles/export_tiles.hpp"
#include "harvest/fallback/fallback_route.hpp"
#include "harvest/item_export/item_export_route.hpp"
#include "harvest/item_json/item_json_route.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/replica/replica_route.hpp"
#include "harvest/static/static_download.hpp"
#include "harvest/fallback/tracking_export.hpp"

namespace vellumir::harvest {

namespace {

// Reached by route workers that may outlive main: built on first use, never destroyed.
struct TableHolder {
    std::mutex mutex;
    // Starts with the defaults, so routes can be called before set_routes has been.
    Routes table = default_routes();
};
TableHolder& holder() {
    static auto* h = new TableHolder();
    return *h;
}

struct CallLog {
    std::mutex mutex;
    std::vector<RouteCall> calls;
};
// Never destroyed, like the table, because the default functions write to it from route workers.
CallLog& call_log() {
    static auto* log = new CallLog();
    return *log;
}

// The worker's cancel event for the route entry running on this thread.
thread_local const CancelToken* route_cancel_event = nullptr;

// Keeps a function that is set and replaces only an empty slot.
template <class T>
void fill(T& slot, const T& fallback) {
    if (!slot) slot = fallback;
}

// Runs `op` under the named route's time limit; "timeout" when the limit passed first (or the
// run was cancelled before the worker started). `op` receives the worker's cancel token.
template <class Answer>
Answer bound_with_token(const char* operation, const StatePtr& state, const PortalItem& item,
                        std::function<Answer(const CancelToken&)> op) {
    TimedCall call;
    call.folder = state->dirName;
    call.operation = operation;
    call.item_id = item.id;
    call.run_limit = static_cast<double>(state->timeout_limit_or_default());
    // The cancel check holds the state weakly and so does not keep it alive. A state that is
    // already gone reads as not cancelled.
    std::weak_ptr<BackupState> weak = state;
    call.cancelled = [weak] {
        auto s = weak.lock();
        return s && s->is_cancelled();
    };
    // Runs on the worker, and holds the state strongly so that it exists when the thread registers
    // its log.
    call.on_thread_start = [state] { state->register_log_thread(); };
    auto result = run_with_timeout<Answer>(route_time_limit(operation), call, std::move(op));
    // The value may be read only after this test. Each answer type used here must be constructible
    // from a string to carry the timeout text.
    if (result.timed_out()) return Answer(std::string(kTimeoutText));
    return *result.value;
}

// For routes that take no cancel token: the worker's token is dropped and `op` runs without it.
RouteAnswer bound(const char* operation, const StatePtr& state, const PortalItem& item, std::function<RouteAnswer()> op) {
    return bound_with_token<RouteAnswer>(operation, state, item,
                                         [op = std::move(op)](const CancelToken&) { return op(); });
}

}  // namespace

// Builds a table with all its slots filled; set_routes relies on that when it completes a partial
// one.
Routes default_routes() {
    Routes r;
    r.create_replica = &create_replica_route;
    r.export_fs = [](const StatePtr& state, const ConfigPtr& config, const PortalItem& item, const std::string& folder,
                     int turn) { return export_fs_route(state, config, item, folder, turn); };
    r.download_static = static_download_route;
    r.download_json_with_resources = &download_json_with_resources_route;
    r.export_tiles = &export_tiles_route;
    r.try_shp_or_csv = [](const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                          const std::shared_ptr<CsvWriter>& csv_writer, const std::shared_ptr<InventoryFile>& csv_file) {
        // The call is logged by this default function, not by the public entry, so a replacement
        // in this slot has to log its own calls.
        record_route_call({"try_shp_or_csv", item.id, std::nullopt, ""});
        // Its callers read the answer only for "timeout": true travels as its text form.
        const auto answer = try_shp_or_csv_route(state, config, &item, csv_writer, csv_file);
        // Three results stay apart: true becomes "True", false becomes "False", and no result
        // becomes an empty answer.
        return answer ? RouteAnswer(*answer ? "True" : "False") : RouteAnswer();
    };
    r.get_tracking_services = [](const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                 const std::string& folder) {
        record_route_call({"get_tracking_services", item.id, std::nullopt, folder});
        return get_tracking_services_route(state, config, item, folder);
    };
    r._get_item_description = &_get_item_description;
    r._download_thumbnail = &_download_thumbnail;
    r._get_definitions = &_get_definitions;
    return r;
}

// Adapts a route without options to the replica slot. The options, including their cancel event,
// are dropped, and the plain answer is wrapped as a replica answer.
Routes::ReplicaRoute replica_entry(Routes::TurnRoute route) {
    return [route = std::move(route)](const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                      const std::string& folder, int turn, const ReplicaOptions&) {
        return ReplicaAnswer(route(state, config, item, folder, turn));
    };
}

// Returns a copy, so the caller runs the route after the lock is released and a long export does
// not block a table change.
Routes routes() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.table;
}

// Empty slots are filled from the defaults, not from the table in force. A table with only
// export_tiles set therefore gets the other nine functions from default_routes.
void set_routes(Routes table) {
    const Routes d = default_routes();
    fill(table.create_replica, d.create_replica);
    fill(table.export_fs, d.export_fs);
    fill(table.download_static, d.download_static);
    fill(table.download_json_with_resources, d.download_json_with_resources);
    fill(table.export_tiles, d.export_tiles);
    fill(table.try_shp_or_csv, d.try_shp_or_csv);
    fill(table.get_tracking_services, d.get_tracking_services);
    fill(table._get_item_description, d._get_item_description);
    fill(table._download_thumbnail, d._download_thumbnail);
    fill(table._get_definitions, d._get_definitions);
    // The lock is taken only for the swap; the new table is already complete by then.
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.table = std::move(table);
}

// Saves the current table before installing the new one and puts it back on destruction. The
// change is seen by all threads, and nested scopes must end in reverse order to restore the right
// table.
ScopedRoutes::ScopedRoutes(Routes table) : previous_(routes()) { set_routes(std::move(table)); }
ScopedRoutes::~ScopedRoutes() { set_routes(std::move(previous_)); }

void record_route_call(RouteCall call) {
    auto& log = call_log();
    std::lock_guard lock(log.mutex);
    log.calls.push_back(std::move(call));
}

// Returns a copy, so the caller can walk through the calls while workers add more.
std::vector<RouteCall> recorded_route_calls() {
    auto& log = call_log();
    std::lock_guard lock(log.mutex);
    return log.calls;
}

void clear_recorded_route_calls() {
    auto& log = call_log();
    std::lock_guard lock(log.mutex);
    log.calls.clear();
}

// Runs the full form with default options and passes on only the text of its answer.
RouteAnswer create_replica(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                           const std::string& folder_for_path, int turn) {
    return create_replica(state, config, item, folder_for_path, turn, ReplicaOptions{}).text;
}

ReplicaAnswer create_replica(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                             const std::string& folder_for_path, int turn, const ReplicaOptions& options) {
    // Taken before the worker starts, so this call keeps its function even if the table is
    // replaced meanwhile.
    auto fn = routes().create_replica;
    return bound_with_token<ReplicaAnswer>("create_replica", state, item, [=](const CancelToken& token) {
        // The captured options are const inside the lambda, so a copy is made to set the event. An
        // event supplied by the caller takes precedence over the worker's token.
        ReplicaOptions opts = options;
        // The worker's token lives as long as this call on the worker: held without ownership.
        if (!opts.cancel_event) opts.cancel_event = std::shared_ptr<const CancelToken>(std::shared_ptr<void>(), &token);
        return fn(state, config, item, folder_for_path, turn, opts);
    });
}

RouteAnswer export_fs(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                      const std::string& folder_for_path, int turn) {
    auto fn = routes().export_fs;
    return bound_with_token<RouteAnswer>("export_fs", state, item, [=](const CancelToken& token) {
        // Set on the worker's thread, not the caller's, because the variable is thread-local. Code
        // inside the route reads it through current_route_cancel_event.
        route_cancel_event = &token;
        // Clears the pointer on a normal return and on an exception alike; otherwise it would
        // still point at a token whose call has ended.
        struct Reset {
            ~Reset() { route_cancel_event = nullptr; }
        } reset;
        return fn(state, config, item, folder_for_path, turn);
    });
}

RouteAnswer export_tiles(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                         const std::string& folder_for_path) {
    auto fn = routes().export_tiles;
    // Everything is captured by value, since the worker may still be running after the caller has
    // received the timeout answer.
    return bound("export_tiles", state, item, [=] { return fn(state, config, item, folder_for_path); });
}

RouteAnswer download_static(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                            const std::string& folder_for_path, int turn) {
    auto fn = routes().download_static;
    return bound("download_static", state, item, [=] { return fn(state, config, item, folder_for_path, turn); });
}

RouteAnswer download_json_with_resources(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                         const std::string& folder_for_path, int turn) {
    auto fn = routes().download_json_with_resources;
    return bound("download_json_with_resources", state, item,
                 [=] { return fn(state, config, item, folder_for_path, turn); });
}

RouteAnswer try_shp_or_csv(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                           const std::shared_ptr<CsvWriter>& csv_writer, const std::shared_ptr<InventoryFile>& csv_file) {
    auto fn = routes().try_shp_or_csv;
    // The captured shared pointers keep the writer and its file alive for as long as the worker
    // uses them.
    return bound("try_shp_or_csv", state, item, [=] { return fn(state, config, item, csv_writer, csv_file); });
}

RouteAnswer get_tracking_services(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                  const std::string& folder_for_path) {
    auto fn = routes().get_tracking_services;
    return bound("get_tracking_services", state, item, [=] { return fn(state, config, item, folder_for_path); });
}

// Gives other code the same limit handling; `operation` selects the limit. `op` should own what it
// captures, because it may run on after this call has returned.
RouteAnswer run_under_route_limit(const char* operation, const StatePtr& state, const PortalItem& item,
                                  std::function<RouteAnswer()> op) {
    return bound(operation, state, item, std::move(op));
}

// Gives null on a thread that is not inside export_fs, the one entry here that sets the pointer.
std::shared_ptr<const CancelToken> current_route_cancel_event() {
    // The worker's token lives as long as the route call on the worker: held without ownership.
    if (!route_cancel_event) return nullptr;
    // Built on an empty owner, the pointer is not null but keeps nothing alive, so it must not be
    // stored beyond the route call.
    return std::shared_ptr<const CancelToken>(std::shared_ptr<void>(), route_cancel_event);
}

void route_item_description(const StatePtr& state, const BackupConfig& config, const PortalItem& item,
                           const std::string& item_id, const std::string& item_title, const std::string& folder_for_path) {
    routes()._get_item_description(state, config, item, item_id, item_title, folder_for_path);
}

void route_thumbnail(const StatePtr& state, const BackupConfig& config, const PortalItem& item,
                         const std::string& folder_for_path) {
    routes()._download_thumbnail(state, config, item, folder_for_path);
}

// Runs on the calling thread and hands `transient_out` through untouched, so the table function
// decides what is written there.
std::optional<bool> route_definitions(const StatePtr& state, const BackupConfig& config, const PortalItem& item,
                                     const std::string& item_id, const std::string& item_title,
                                     const std::string& item_url, const std::vector<std::string>& item_typeKeywords,
                                     const std::string& folder_for_path, std::vector<bool>* transient_out) {
    return routes()._get_definitions(state, config, item, item_id, item_title, item_url, item_typeKeywords,
                                     folder_for_path, transient_out);
}

}  // namespace vellumir::harvest
