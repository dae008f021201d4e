#pragma once
// A run state signed in to an online-looking fake portal over HTTPS, with its feature services
// reachable under a second host name of the online domain (where the token may travel) and under
// a foreign host name (where it may not), and the console lines the run printed.

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "support/auth_fakes.hpp"
#include "support/console_capture.hpp"
#include "support/fake_services.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir::testing {

inline constexpr const char* kServicesHost = "services1.arcgis.com";
// Outside the online domain: the token must never go there.
inline constexpr const char* kForeignHost = "localhost";

// A one-layer service whose layer holds `count` rows.
inline FakeService one_layer_service(std::int64_t count, std::string name = "Layer") {
    FakeService s;
    s.layers.push_back({.id = 0, .name = std::move(name), .count = count});
    return s;
}

// The item as discovery hands it on with its portal record, registered so.
inline PortalItem discovered_with_record(BackupState& st, PortalItem item) {
    item.raw = ItemJson(nlohmann::json{
        {"id", item.id}, {"title", item.title}, {"type", item.type}, {"owner", item.owner}, {"url", item.url}});
    st.item_registry->register_item(item);
    return item;
}

// The item as the refresh before its export reads it: the same fields, parsed anew into a record
// of its own.
inline PortalItem refreshed_copy(const PortalItem& item) {
    PortalItem refreshed = item;
    refreshed.raw = ItemJson(item.raw.get());
    return refreshed;
}

// Whether the run's list holds the item's id as the registry keeps it from discovery, and nowhere
// a view of the refreshed record its export worked from (which the list would keep alive).
inline bool listed_with_discovered_record(BackupState& st, std::vector<RecordText> BackupState::*list,
                                          const PortalItem& refreshed) {
    const auto record = st.item_registry->get(refreshed.id);
    if (!record) return false;
    std::lock_guard lock(st.threadLock);
    const RecordText refreshed_id = refreshed.raw.text("id");
    bool found = false;
    for (const auto& entry : st.*list) {
        if (!refreshed_id.empty() && entry.data() == refreshed_id.data()) return false;
        if (entry == refreshed.id && entry.data() == record->item_id().data()) found = true;
    }
    return found;
}

// A Portal for ArcGIS run (a HarvestRun made with is_agol false) as a member's whose portal would
// not list its servers: a server that does not show itself federated with the portal (the
// services host, whose rest/info names no owner) gets no token, and its host is withheld.
inline void withhold_tokens_from_unproven_servers(BackupState& st) {
    st.token_router->set_portal_servers(FederatedServers::unread());
    open_token_routes(st, st.portal_url);
}

// "token withheld from <host>: not a server federated with the portal"
inline std::string withheld_reason(const std::string& host = kServicesHost) {
    return "token withheld from " + host + ": not a server federated with the portal";
}

class HarvestRun {
    // First, so that it goes last: the run's connections close before the portal stops.
    OnlinePortal online_;
    FakeServices services_;

public:
    explicit HarvestRun(FakeOrg org = auth_org(), bool is_agol = true) : online_(std::move(org)), services_(online_.portal()) {
        // The services host is a stand-alone server: its rest/info names no owning portal.
        online_->with_org([](FakeOrg& o) {
            o.server_hosts.push_back(
                {.host = kServicesHost, .root = "/ORG1/arcgis", .owning_system_url = std::nullopt, .federated = false});
        });
        state = online_.make_state(is_agol);
        state->password = Secret(kAdminPassword);
        state->session->add_resolve(online_->resolve_entry(kServicesHost));
        state->session->add_resolve(online_->resolve_entry(kForeignHost));
        token = online_->issue_token("admin");
        state->global_token.set(token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(state->portal_url, token, options));
        // Shared with the run state: a token call its time limit abandoned may print after the
        // fixture is gone.
        console_ = ConsoleCapture::attach(*state);
        online_->clear_requests();
    }

    FakePortal& portal() { return online_.portal(); }
    FakePortal* operator->() { return &online_.portal(); }
    FakeServices& services() { return services_; }

    // "https://<host>:PORT/ORG1/arcgis/rest/services/<name>/FeatureServer"
    std::string service_url(const std::string& name, const std::string& host = kServicesHost) const {
        return const_cast<OnlinePortal&>(online_)->root_url(host) + "/ORG1/arcgis/rest/services/" + name + "/FeatureServer";
    }

    // Adds a hosted feature service item to the organization and registers it with the run;
    // answers the item as discovery would hand it on.
    PortalItem add_service_item(const std::string& id, const std::string& title, FakeService service,
                                const std::string& host = kServicesHost, const std::string& owner = "alice") {
        FakeItem item{.id = id, .title = title, .type = "Feature Service", .owner = owner, .url = service_url(title, host),
                      .access = "org", .tags = {"roads"}};
        item.service = std::move(service);
        return add_item(std::move(item));
    }

    PortalItem add_item(FakeItem item) {
        PortalItem p;
        p.id = item.id;
        p.title = item.title;
        p.type = item.type;
        p.owner = item.owner;
        p.url = item.url;
        p.tags = item.tags;
        online_->with_org([&](FakeOrg& org) { org.items.push_back(std::move(item)); });
        state->item_registry->register_item(p);
        return p;
    }

    std::vector<std::string> console() const { return console_->lines(); }

    std::shared_ptr<BackupState> state;
    std::string token;

private:
    std::shared_ptr<ConsoleCapture> console_;
};

}  // namespace vellumir::testing
