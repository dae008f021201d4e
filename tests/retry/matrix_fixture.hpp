#pragma once
// A whole export of a small online organization over HTTPS, through the first export loop and
// the retry passes with every route real: a hosted feature service that goes through replicas,
// one that goes through Item Export, a service that is not hosted, a file item, a web map and a
// location tracking service. Faults are scripted on the fake portal; the fixture also notes the
// most permits any thread held whenever it logged or printed.

#include "companions/files/storage_backend.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/timeout.hpp"
#include "courier/courier.hpp"
#include "courier/courier_fixture.hpp"
#include "harvest/replica/replica_route.hpp"
#include "harvest/item_export/item_export_route.hpp"
#include "retry/passes/passes.hpp"
#include "retry/passes/passes_h1_fixture.hpp"
#include "harvest/routes.hpp"
#include "companions/net/portal_client.hpp"
#include "support/auth_fakes.hpp"
#include "support/console_capture.hpp"
#include "support/fake_capabilities.hpp"
#include "support/fake_services.hpp"
#include "support/fallback_fakes.hpp"
#include "support/item_export_fakes.hpp"
#include "support/item_json_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/replica_fakes.hpp"
#include "support/retry_fakes.hpp"
#include "support/static_download_fakes.hpp"
#include "support/test_env.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir::testing {

// The organization's items, by the role they play in a row.
inline constexpr const char* kReplicaFs = "a11ce0000000000000000000000000a1";   // hosted, replica route
inline constexpr const char* kExportFs = "a11ce0000000000000000000000000a2";    // hosted, Item Export
inline constexpr const char* kReferenced = "a11ce0000000000000000000000000a3";  // not hosted
inline constexpr const char* kFile = "a11ce0000000000000000000000000a4";        // a PDF file item
inline constexpr const char* kWebMap = "a11ce0000000000000000000000000a5";
inline constexpr const char* kTracking = "a11ce0000000000000000000000000a6";    // location tracking

// Notes, for every log record and console line, how many permits of the run's semaphore the
// thread that wrote it held.
class PermitWatch : public logging::Handler {
public:
    explicit PermitWatch(std::shared_ptr<BoundedSemaphore> sem) : sem_(std::move(sem)) {}
    void emit(const logging::LogRecord& record) override { note(record.message); }
    void note(const std::string& what) {
        const int held = SemaphorePermit::held_by_this_thread(*sem_);
        std::lock_guard lock(mutex_);
        if (held > most_) {
            most_ = held;
            where_ = what;
        }
    }
    int most() const {
        std::lock_guard lock(mutex_);
        return most_;
    }
    std::string where() const {
        std::lock_guard lock(mutex_);
        return where_;
    }

private:
    std::shared_ptr<BoundedSemaphore> sem_;
    mutable std::mutex mutex_;
    int most_ = 0;
    std::string where_;
};

// A service of two layers and a table, offering Extract.
inline FakeService matrix_service() {
    FakeService s;
    s.layers.push_back({.id = 0, .name = "Mains", .count = 12, .attachment_count = 3});
    s.layers.push_back({.id = 1, .name = "Valves", .count = 6});
    s.tables.push_back({.id = 2, .name = "Owners", .count = 4});
    s.extra = {{"capabilities", "Query,Extract"},
               {"syncEnabled", false},
               {"fullExtent", {{"xmin", 0}, {"ymin", 0}, {"xmax", 10}, {"ymax", 10}}}};
    for (auto* list : {&s.layers, &s.tables})
        for (auto& layer : *list) layer.extra["geometryType"] = "esriGeometryPolygon";
    return s;
}

// Service URLs hold only the service's name here: the portal's port is known once it runs.
inline constexpr const char* kServiceMark = "service:";

inline FakeOrg matrix_org() {
    FakeOrg org = auth_org();
    const auto url = [](const std::string& name) { return kServiceMark + name; };
    auto hosted = [&](const char* id, const char* title, const char* owner) {
        FakeItem i{.id = id, .title = title, .type = "Feature Service", .owner = owner, .url = url(title), .access = "org"};
        i.typeKeywords = {"Hosted Service", "Data"};
        i.service = matrix_service();
        return i;
    };
    org.items.push_back(hosted(kReplicaFs, "Hydrants", "alice"));
    org.items.push_back(hosted(kExportFs, "Parcels", "admin"));
    FakeItem referenced{.id = kReferenced, .title = "County Roads", .type = "Feature Service", .owner = "admin",
                        .url = url("CountyRoads"), .access = "org"};
    referenced.typeKeywords = {"Data"};
    referenced.service = matrix_service();
    org.items.push_back(referenced);
    FakeItem file{.id = kFile, .title = "Site Plan", .type = "PDF", .owner = "admin", .name = "site_plan.pdf", .access = "org"};
    file.file_size = 4000;
    org.items.push_back(file);
    FakeItem map{.id = kWebMap, .title = "City Map", .type = "Web Map", .owner = "admin", .access = "org"};
    map.data = nlohmann::json{{"operationalLayers", nlohmann::json::array()}, {"baseMap", {{"title", "Topographic"}}}};
    org.items.push_back(map);
    auto tracking = hosted(kTracking, "Crews", "admin");
    tracking.typeKeywords = {"Hosted Service", "Location Tracking Service", "Data"};
    org.items.push_back(tracking);
    return org;
}

// Runs a hook before a route's call, by route name, with the item and the attempt number.
using RouteHook = std::function<void(const std::string& route, const PortalItem& item, int turn)>;

class MatrixRun {
public:
    MatrixRun()
        : online_(matrix_org(), {.keep_alive = false}),
          services(online_.portal()),
          caps(online_.portal()),
          replicas(online_.portal()),
          exports(online_.portal()),
          fallbacks(online_.portal(), exports),
          files(online_.portal(), {kFile}) {
        // The services' addresses name the portal's own port, known only now.
        online_->with_org([&](FakeOrg& org) {
            for (auto& i : org.items)
                if (i.url.rfind(kServiceMark, 0) == 0) i.url = service_url(i.url.substr(std::string(kServiceMark).size()));
        });
        install_item_json_routes(online_.portal());
        add_broken_data_jobs(replicas);
        files.set(kFile, DataAnswer::named(*real_file("pdf", 4000), "site_plan.pdf", "application/pdf"));

        state = online_.make_state(true);
        state->password = Secret(kAdminPassword);
        state->session->add_resolve(online_->resolve_entry(kServicesHost));
        const auto token = online_->issue_token("admin");
        state->global_token.set(token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(state->portal_url, token, options));
        state->username = "admin";
        state->cleanup_time = "1700000000";
        state->dirName = (dir.path() / "backup").string();
        std::filesystem::create_directories(state->dirName);
        state->_capability_mutations_closed.store(false);
        state->semaphore = std::make_shared<BoundedSemaphore>(3);
        // Far beyond any wait of the rows: the fake clock is shared, so while one worker waits on
        // the network under load, the others' sleeps run it on; a worker must not be abandoned for
        // that. The row about the limit sets its own.
        state->timeout_limit = 36000;
        auto pair = setup_inventory_csv(*state, state->dirName);
        csv_writer = pair.first;
        csv_file = pair.second;
        config = std::make_shared<BackupConfig>();
        config->username = "admin";
        config->thread_count = 3;
        config->get_empty = true;

        permits = std::make_shared<PermitWatch>(state->semaphore);
        logging::root().add_handler(permits);
        // Shared with the run state: a worker the run abandoned may print after the test.
        console_ = ConsoleCapture::attach(*state, [permits = permits](const std::string& line) { permits->note(line); });

        // Discovery's part: the items, registered.
        online_->with_org([&](FakeOrg& org) {
            for (const auto& i : org.items) {
                if (i.id.rfind("a11ce", 0) != 0) continue;
                auto answer = item_json(org, i, online_.org_url());
                answer["size"] = i.type == "PDF" ? 4000 : 1000;
                const auto p = PortalItem::from_json(answer);
                state->items.push_back(p);
                state->item_registry->register_item(p);
            }
        });
        state->item_count = static_cast<int>(state->items.size());

        set_preferences_path(dir.path() / "prefs.json");
        load_preferences(*state);
        record_nonstandard_success(*state, kExportFs, "export_fs", true);
        harvest::set_replica_waits({.service_def_after_first = 1, .service_def_after_second = 1,
                                    .expired_token_resend = 1, .poll_fast = 1, .poll_normal = 2});
        harvest::set_item_export_reconnect_wait(1);
        retry::register_retry_hooks();

        // Every export route passes the hooks first.
        auto r = harvest::routes();
        auto hooks = hooks_;
        auto wrap = [hooks](const char* name, harvest::Routes::TurnRoute inner) -> harvest::Routes::TurnRoute {
            return [=](const harvest::StatePtr& s, const harvest::ConfigPtr& c, const PortalItem& item,
                       const std::string& folder, int turn) {
                hooks->run(name, item, turn);
                return inner(s, c, item, folder, turn);
            };
        };
        r.export_fs = wrap("export_fs", r.export_fs);
        r.download_static = wrap("download_static", r.download_static);
        r.download_json_with_resources = wrap("download_json_with_resources", r.download_json_with_resources);
        auto replica = r.create_replica;
        r.create_replica = [hooks, replica](const harvest::StatePtr& s, const harvest::ConfigPtr& c,
                                            const PortalItem& item, const std::string& folder, int turn,
                                            const harvest::ReplicaOptions& o) {
            hooks->run("create_replica", item, turn);
            return replica(s, c, item, folder, turn, o);
        };
        scoped_routes_ = std::make_unique<harvest::ScopedRoutes>(r);
    }

    ~MatrixRun() {
        logging::root().remove_handler(permits);
        harvest::set_replica_waits({});
        harvest::set_item_export_reconnect_wait(30);
        set_preferences_path(dir.path() / "none.json");
        load_preferences(*state);
        // Workers the run abandoned end on their own once the portal lets them go; wait for them
        // so that none outlives what it uses.
        for (int i = 0; i < 200 && !live_workers().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MatrixRun(const MatrixRun&) = delete;
    MatrixRun& operator=(const MatrixRun&) = delete;

    void run() {
        try {
            courier::run_export_loop(state, config, csv_writer, csv_file);
            retry::run_retry_passes(state, config, csv_writer, csv_file);
        } catch (...) {
            raised = std::current_exception();
        }
    }

    // Runs before every route call the run makes.
    void on_route(RouteHook hook) { hooks_->add(std::move(hook)); }

    FakePortal& portal() { return online_.portal(); }
    std::string service_url(const std::string& name) const {
        return const_cast<OnlinePortal&>(online_)->root_url(kServicesHost) + "/ORG1/arcgis/rest/services/" + name +
               "/FeatureServer";
    }
    std::vector<std::string> results(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& [i, r] : inventory_rows(std::filesystem::path(state->dirName) / std::string(kInventoryTempName)))
            if (i == id) out.push_back(r);
        return out;
    }
    ItemStatus status(const std::string& id) const { return state->item_registry->get(id)->status(); }
    std::string reason(const std::string& id) {
        std::lock_guard lock(state->threadLock);
        const auto it = state->failure_reasons.find(id);
        return it == state->failure_reasons.end() ? "<none>" : it->second;
    }
    std::vector<std::string> live_workers() const { return get_running_tasks().snapshot_keys(state->dirName + ":"); }
    std::vector<std::string> console() const { return console_->trimmed_lines(); }
    std::string phase() const { return state->current_phase.get().value_or(""); }

    ScopedFakeClock clock{0.01};
    ScopedLogCapture log;
    TempDir dir{"vellumir-matrix"};
    ScopedDrive drive;
    std::exception_ptr raised;

private:
    OnlinePortal online_;

public:
    FakeServices services;
    FakeCapabilities caps;
    FakeReplicas replicas;
    FakeItemExports exports;
    FallbackExports fallbacks;
    StaticDataFake files;

    std::shared_ptr<BackupState> state;
    std::shared_ptr<BackupConfig> config;
    std::shared_ptr<CsvWriter> csv_writer;
    std::shared_ptr<InventoryFile> csv_file;
    std::shared_ptr<PermitWatch> permits;

private:
    struct Hooks {
        std::mutex mutex;
        std::vector<RouteHook> list;
        void add(RouteHook h) {
            std::lock_guard lock(mutex);
            list.push_back(std::move(h));
        }
        void run(const std::string& route, const PortalItem& item, int turn) {
            std::vector<RouteHook> copy;
            {
                std::lock_guard lock(mutex);
                copy = list;
            }
            for (const auto& h : copy) h(route, item, turn);
        }
    };
    std::shared_ptr<Hooks> hooks_ = std::make_shared<Hooks>();
    std::unique_ptr<harvest::ScopedRoutes> scoped_routes_;
    std::shared_ptr<ConsoleCapture> console_;
};

}  // namespace vellumir::testing
