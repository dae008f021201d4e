/*
 * Builds the setting in which tests run the replica route against fake services and then look at
 * what it left behind. `replica_service` describes a service, `add` places it in the fake portal,
 * and `call` runs the entire route, while `context` prepares the input for a single step. The
 * helpers read results back from the same run state and fake organisation that the route works on.
 * Waits and detail routes are replaced while a `ReplicaRouteRun` exists, so it must outlive the
 * calls made through it.
 */
#pragma once
// A run against the fake portal over HTTPS that the whole replica route can work through: a
// hosted feature service with its replica, capability and result endpoints, a backup folder,
// the capability ledger open, short route waits, and the detail-file entries scripted away.

#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "harvest/replica/replica_route.hpp"
#include "harvest/routes.hpp"
#include "harvest/harvest_fixture.hpp"
#include "support/fake_capabilities.hpp"
#include "support/log_capture.hpp"
#include "support/replica_fakes.hpp"
#include "support/test_env.hpp"

#include <filesystem>
#include <memory>
#include <string>

namespace vellumir::harvest::testing {

using namespace vellumir::testing;

// Two layers (rows and attachments) and a standalone table, with the given capabilities.
inline FakeService replica_service(const std::string& capabilities, std::int64_t rows = 12) {
    FakeService s;
    s.layers.push_back({.id = 0, .name = "Parcels", .count = rows, .attachment_count = 3});
    // Integer division: the default of 12 rows gives Roads 6, and an odd count is rounded down.
    s.layers.push_back({.id = 1, .name = "Roads", .count = rows / 2});
    s.tables.push_back({.id = 2, .name = "Owners", .count = 4});
    // Assigns the whole object, so add further keys to the returned service afterwards. The
    // "capabilities" key is the one `ReplicaRouteRun::capabilities` reads back.
    s.extra = {{"capabilities", capabilities},
               {"syncEnabled", false},
               {"fullExtent", {{"xmin", 0}, {"ymin", 0}, {"xmax", 10}, {"ymax", 10}}}};
    for (auto* list : {&s.layers, &s.tables})
        for (auto& layer : *list) layer.extra["geometryType"] = "esriGeometryPolygon";
    return s;
}

inline Routes quiet_detail_routes() {
    Routes r;
    // Reports success without doing any work, so the route goes on as if the definitions had been
    // written. Entries not set here keep what `Routes` gives them by default.
    r._get_definitions = [](const StatePtr&, const BackupConfig&, const PortalItem&, const std::string&,
                            const std::string&, const std::string&, const std::vector<std::string>&,
                            const std::string&, std::vector<bool>*) { return std::optional<bool>(true); };
    r._download_thumbnail = [](const StatePtr&, const BackupConfig&, const PortalItem&, const std::string&) {};
    return r;
}

class ReplicaRouteRun {
public:
    // Members are built in declaration order, whatever the access section: `run` has to stay ahead
    // of `replicas` and `caps`, which take its portal, and `dir_` is ready before the body derives
    // the backup folder from it.
    explicit ReplicaRouteRun(bool is_agol = true)
        : run(auth_org(), is_agol), replicas(run.portal()), caps(run.portal()), routes_(quiet_detail_routes()) {
        config = std::make_shared<BackupConfig>();
        config->get_empty = true;
        run.state->dirName = (dir_.path() / "backup").string();
        std::filesystem::create_directories(run.state->dirName);
        run.state->_capability_mutations_closed.store(false);
        set_replica_waits({.service_def_after_first = 1, .service_def_after_second = 1, .expired_token_resend = 1,
                           .poll_fast = 1, .poll_normal = 1});
    }
    // Puts the default waits back, because `set_replica_waits` changes a setting that isn't owned
    // by this object.
    ~ReplicaRouteRun() { set_replica_waits({}); }

    PortalItem add(const std::string& id, const std::string& title, FakeService service) {
        PortalItem item = run.add_service_item(id, title, std::move(service));
        // The keywords go on both the portal's stored item and the returned copy, so the two
        // agree. Using `back()` relies on the item just added being the last in the list.
        run->with_org([&](FakeOrg& org) { org.items.back().typeKeywords = {"Hosted Service"}; });
        item.typeKeywords = {"Hosted Service"};
        return item;
    }

    ReplicaAnswer call(const PortalItem& item, int turn = 1, const ReplicaOptions& options = {}) {
        return create_replica_route(run.state, config, item, "", turn, options);
    }

    // A route context as the driver builds it, for calling one step.
    ReplicaContext context(const PortalItem& item, int turn = 1) {
        // Fields not set here keep their defaults. Each call asks for a new owner token, so steps
        // that belong to one attempt should share one context.
        ReplicaContext ctx;
        ctx.state = run.state;
        ctx.config = config;
        ctx.item = item;
        ctx.item_id = item.id;
        ctx.turn = turn;
        ctx.owner_token = new_replica_owner_token(item.id);
        return ctx;
    }

    // The capabilities the service shows now.
    std::string capabilities(const std::string& title) {
        // Looks at the first item that has both this title and a service, so titles should be
        // unique within a test. An empty result can mean no such item, a missing key or an empty
        // value.
        return run->with_org([&](FakeOrg& org) {
            for (const auto& i : org.items)
                if (i.title == title && i.service) return i.service->extra.value("capabilities", std::string());
            return std::string();
        });
    }

    // Only computes the path from the current `dirName` and the item's type; it doesn't create the
    // folder.
    std::filesystem::path export_folder(const PortalItem& item) const {
        return std::filesystem::path(run.state->dirName) / item.type.str();
    }

    bool queued_for_item_export(const std::string& id) {
        // The queue is shared run state, so the lock is held until the lookup has finished.
        auto lock = run.state->lock();
        return contains_item(run.state->send_to_item_export, id);
    }

    // The id must already be registered, since the lookup result is dereferenced directly.
    ItemStatus status(const std::string& id) { return run.state->item_registry->get(id)->status(); }

    HarvestRun run;
    FakeReplicas replicas;
    FakeCapabilities caps;
    std::shared_ptr<BackupConfig> config;

private:
    TempDir dir_{"vellumir-replica-route"};
    ScopedRoutes routes_;
};

// The detail of the item's last trace line with this event, or "<none>".
inline std::string last_trace(const LogCapture& logs, const std::string& id, const std::string& event) {
    // Each match overwrites the previous one, so the last wins. In "ITEM_TRACE: a1 | x | queued |
    // 12 rows", the event "queued" gives "12 rows". The detail starts after the final " | ", so a
    // detail that contains this separator comes back as its last part only.
    std::string found = "<none>";
    for (const auto& m : logs.find("ITEM_TRACE: " + id + " | "))
        if (m.find("| " + event + " |") != std::string::npos) found = m.substr(m.rfind(" | ") + 3);
    return found;
}

}  // namespace vellumir::harvest::testing
