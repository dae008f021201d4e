#pragma once
// What the export tests share: an HTTPS fake portal with the admin endpoints of temporary
// changes, a signed-in run state (Portal for ArcGIS, or ArcGIS Online with its public host),
// hosted services, temporary export items, and a capture of the console.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "companions/net/portal_client.hpp"
#include "companions/run/config.hpp"
#include "companions/run/state.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "export/capabilities.hpp"
#include "export/detail.hpp"
#include "export/finalize.hpp"
#include "support/auth_fakes.hpp"
#include "support/console_capture.hpp"
#include "support/fake_capabilities.hpp"
#include "support/fake_services.hpp"

namespace vellumir::export_ {
inline void PrintTo(const SweepSummary& s, std::ostream* os) {
    *os << "attempted=" << s.attempted << " restored=" << s.restored << " conflicts=" << s.conflicts
        << " failed=" << s.failed;
}
}  // namespace vellumir::export_

namespace vellumir::export_::testing {

using namespace vellumir::testing;
using nlohmann::json;

// The run's clean-up stamp; the fake clock's wall time starts here too.
inline constexpr const char* kStamp = "1800000000";
inline constexpr std::int64_t kStampMs = 1'800'000'000'000;

// The hosted service the capability tests change, and its item.
inline constexpr const char* kService = "Hosted/Parcels";
inline constexpr const char* kItem = "item0001";

inline FakeOrg export_org() {
    FakeOrg org = auth_org();
    // The source owner of the items the exports start from.
    org.users.push_back({.username = "carol", .password = "carol-pw-3", .role = "org_publisher", .fullName = "Carol"});
    return org;
}

class ExportRun {
public:
    explicit ExportRun(bool is_agol = false) : services(online.portal()), caps(online.portal()) {
        state = online.make_state(is_agol);
        state->password = Secret(kAdminPassword);
        state->cleanup_time = kStamp;
        state->_capability_mutations_closed.store(false);
        // Shared with the run state: a worker the run abandoned may print after the test.
        console_ = ConsoleCapture::attach(*state);
        PortalClientOptions options;
        options.session = state->session;
        auto gis = std::make_shared<PortalClient>(is_agol ? online.public_url() : online.portal_url(), "admin",
                                                  kAdminPassword, options);
        state->gis.set(gis);
        state->global_token.set(gis->token());
        online->clear_requests();
    }

    // The address services are reached under: the organization's host, or the portal's.
    std::string services_root() const {
        return state->is_agol ? online.org_url() : const_cast<OnlinePortal&>(online)->root_url("127.0.0.1");
    }
    std::string service_url(const std::string& name) const {
        return services_root() + "/server/rest/services/" + name + "/FeatureServer";
    }
    std::string update_path(const std::string& name) const {
        return ".*/rest/admin/services/" + name + "/FeatureServer/updateDefinition";
    }
    std::string read_path(const std::string& name) const { return ".*/rest/services/" + name + "/FeatureServer"; }

    void add_service(const std::string& name, const std::string& capabilities, bool sync = false) {
        caps.add_feature_service(name, {{"capabilities", capabilities}, {"syncEnabled", sync}});
    }

    // A temporary export item (or any item) on the portal; the copy is made under the portal's
    // lock, since its server threads change the items (a delete erases one).
    FakeItem add_item(FakeItem item) {
        return online->with_org([&](FakeOrg& org) {
            org.items.push_back(std::move(item));
            return org.items.back();
        });
    }
    FakeItem temp_item(const std::string& id, const std::string& type, const std::string& title,
                       const std::string& owner = "admin", std::int64_t created = kStampMs + 1000) {
        FakeItem item;
        item.id = id;
        item.type = type;
        item.title = title;
        item.owner = owner;
        item.created = created;
        return item;
    }

    // A capability reset record as the enabling step leaves it after "changed".
    json record(const std::string& name, const std::string& original, const std::string& applied,
                const json& original_sync = false) const {
        return {{"service_url", service_url(name)},
                {"original_capabilities", original},
                {"original_sync_enabled", original_sync},
                {"requested_capabilities", json::array({"Extract"})},
                {"target_capabilities", applied},
                {"applied_capabilities", applied},
                {"applied_sync_enabled", false},
                {"registered_at", 0.0},
                {"lease_until", 0.0},
                {"restore_due", false},
                {"restore_in_progress", false},
                {"mutation_in_progress", false},
                {"outcome_unknown", false},
                {"uncertain_until", 0.0},
                {"ambiguous_original_seen_at", nullptr},
                {"conflict", false},
                {"owner_token", nullptr}};
    }
    // Service "Hosted/<name>" now showing `current`, and the record of this run's change to it
    // ("Query" -> "Query,Extract") under `item_id`, as `change` adjusts it.
    void recorded_change(const std::string& item_id, const std::string& name, const std::string& current,
                         const std::function<void(json&)>& change = {}) {
        add_service(name, current);
        json entry = record(name, "Query", "Query,Extract");
        if (change) change(entry);
        put_record(item_id, std::move(entry));
    }
    void put_record(const std::string& item_id, json entry) {
        std::lock_guard lock(state->capability_ledger_lock);
        state->reset_capabilities_dict[item_id] = std::move(entry);
    }
    std::optional<json> ledger_entry(const std::string& item_id) {
        std::lock_guard lock(state->capability_ledger_lock);
        auto it = state->reset_capabilities_dict.find(item_id);
        if (it == state->reset_capabilities_dict.end()) return std::nullopt;
        return *it;
    }
    std::size_t ledger_size() {
        std::lock_guard lock(state->capability_ledger_lock);
        return state->reset_capabilities_dict.size();
    }

    std::vector<FakeRequest> updates(const std::string& name) { return online->requests(update_path(name)); }
    std::vector<FakeRequest> reads(const std::string& name) { return online->requests(read_path(name)); }
    std::vector<FakeRequest> posts(const std::string& path_regex) {
        std::vector<FakeRequest> out;
        for (const auto& r : online->requests(path_regex))
            if (r.method == "POST") out.push_back(r);
        return out;
    }

    std::vector<std::string> console() { return console_->lines(); }
    std::string console_text() { return console_->text(); }

    std::vector<std::string> results_log() {
        std::lock_guard lock(state->threadLock);
        return state->results_log;
    }
    std::vector<std::string> failed_delete_ids() {
        std::lock_guard lock(state->threadLock);
        return ids_of_list(state->failed_deletes);
    }
    // The temporary items the run's clean-ups could not delete.
    std::vector<std::string> left_ids() { return ids_of_list(temp_items_left(*state)); }

    static std::vector<std::string> ids_of_list(const std::vector<PortalItem>& list) {
        std::vector<std::string> ids;
        for (const auto& item : list) ids.push_back(item.id);
        return ids;
    }

    OnlinePortal online{export_org(), FakePortal::Options{.keep_alive = false}};
    FakeServices services;
    FakeCapabilities caps;
    StatePtr state;

private:
    std::shared_ptr<ConsoleCapture> console_;
};

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Entries of the log at `level` that begin with `prefix`.
inline std::vector<std::string> starting_with(const LogCapture& logs, int level, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : logs.at(level))
        if (m.rfind(prefix, 0) == 0) out.push_back(m);
    return out;
}

inline std::size_t count_of(const std::vector<double>& values, double v) {
    return static_cast<std::size_t>(std::count(values.begin(), values.end(), v));
}

}  // namespace vellumir::export_::testing
