#pragma once
// The portal endpoints that temporary changes go through, on a FakePortal:
//   - feature service definitions (capabilities, syncEnabled): members of the item's service
//     model, read at the FeatureServer root as FakeServices answers it (construct one on the same
//     portal) and changed by the admin ".../rest/admin/services/<name>/FeatureServer/updateDefinition";
//   - tile service export settings (exportTilesAllowed, maxExportTilesCount) changed by the admin
//     ".../rest/admin/services/<name>/MapServer/edit";
//   - item delete, protect and unprotect under "/sharing/rest/content/users/<owner>/items/<id>/",
//     with delete protection (CONT_0048) and missing items (CONT_0001);
//   - optionally, tag search terms matched word by word as the portal's search matches them
//     (tags:'___tempexport___' finds an item tagged "___tempexport___1700000000").
// A journal records every change in order; snapshots compare the portal before and after.
//
// Services are named by the path between "/rest/services/" and "/FeatureServer" or "/MapServer"
// ("Hosted/Parcels"). Tile services of items that carry `service_settings` are loaded at
// construction. HTTP-level faults (429, 500, 498, an HTML page) are scripted on the FakePortal.

#include "support/fake_portal.hpp"
#include "support/gate.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumir::testing {

class FakeCapabilities {
public:
    // How one updateDefinition call behaves.
    enum class Update {
        Apply,             // applied; {"success": true}
        SuccessText,       // applied; {"success": "true"} (a text, not a success)
        SuccessWithError,  // applied; {"success": true, "error": {...}}
        Error500,          // not applied; the error envelope with code 500
        ApplyThenDrop,     // applied, then the connection closes without an answer
        AppliedLate,       // {"success": true}; reads show the change only after `late_reads` reads
        NeverApplied,      // {"success": true}; nothing changes
        Held,              // applied and answered after `hold`, or once `until` opens (`hold` its limit)
    };
    struct UpdateScript {
        Update kind = Update::Apply;
        int late_reads = 1;
        std::chrono::milliseconds hold{0};
        std::shared_ptr<Gate> until;
    };

    struct JournalEntry {
        std::size_t seq = 0;
        std::string kind;       // "updateDefinition", "edit", "delete", "protect", "unprotect", "admin", or a note
        std::string target;     // service name or item id
        nlohmann::json detail;  // what changed
        std::string user;       // who asked (empty for admin changes and notes)
    };

    struct Snapshot {
        std::map<std::string, nlohmann::json> definitions;  // feature service -> definition
        std::map<std::string, nlohmann::json> tiles;        // tile service -> export settings
        std::map<std::string, bool> protections;            // item id -> protected
        std::set<std::string> items;                        // ids on the portal
        bool operator==(const Snapshot&) const = default;
    };

    explicit FakeCapabilities(FakePortal& portal);
    FakeCapabilities(const FakeCapabilities&) = delete;
    FakeCapabilities& operator=(const FakeCapabilities&) = delete;

    // ---- services ----
    // Gives the item whose URL leads to the service (one is added when there is none) a service
    // model with the definition's members.
    void add_feature_service(const std::string& name, nlohmann::json definition);
    void add_tile_service(const std::string& name, nlohmann::json settings);
    nlohmann::json definition(const std::string& name) const;
    nlohmann::json tile_settings(const std::string& name) const;
    // An administrator's change made outside the run.
    void admin_change(const std::string& name, const std::string& capabilities, std::optional<bool> sync_enabled = {});
    // The next updateDefinition calls for the service behave as scripted, then normally again.
    void script_updates(const std::string& name, std::vector<UpdateScript> scripts);
    // Called when an updateDefinition call arrives, before it is acted on.
    void on_update(std::function<void(const std::string& name)> hook);

    // ---- items ----
    void set_protected(const std::string& item_id, bool on);
    bool is_protected(const std::string& item_id) const;
    bool has_item(const std::string& item_id) const;

    // ---- journal and snapshots ----
    std::vector<JournalEntry> journal() const;
    void note(const std::string& kind, const std::string& target = {});
    Snapshot snapshot() const;

private:
    struct Shared;
    FakePortal& portal_;
    std::shared_ptr<Shared> shared_;
};

std::string describe(const FakeCapabilities::Snapshot& s);

}  // namespace vellumir::testing
