/*
 * Answers the admin requests that change feature service definitions, tile export settings and
 * item protection on a FakePortal, and lets a test choose how an update goes wrong. Feature
 * service definitions live in the portal's own items and are reached through with_org. Tile
 * settings, protection flags, update scripts and the journal live in Shared, under its mutex. The
 * route handlers and the methods a test calls work on this same state, so a test sees at once what
 * a request did. Where both are needed, with_org is entered first and the mutex is locked inside
 * it; new code must keep that order.
 */
#include "support/fake_capabilities.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vellumir::testing {

namespace {

using nlohmann::json;

// The service name in a service URL, or none.
std::optional<std::pair<std::string, std::string>> service_of(const std::string& url) {
    // Admin URLs contain "/rest/admin/services/" and so do not match this marker. A layer URL
    // does: "/server/rest/services/Hosted/Parcels/FeatureServer/0" gives {"Hosted/Parcels",
    // "FeatureServer"}, because whatever follows the kind is ignored.
    const std::string marker = "/rest/services/";
    const auto at = url.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const auto rest = url.substr(at + marker.size());
    for (const char* kind : {"/FeatureServer", "/MapServer"}) {
        const auto end = rest.find(kind);
        // kind + 1 skips the leading slash, so callers compare against "FeatureServer" or
        // "MapServer".
        if (end != std::string::npos) return std::make_pair(rest.substr(0, end), std::string(kind + 1));
    }
    return std::nullopt;
}

// The feature service an item with a service model leads to, by its name.
void feature_service_keys(const FakeItem& item, std::vector<std::string>& keys) {
    // An item without a model yields no key, so a lookup by these keys can dereference
    // item->service without checking it.
    if (!item.service) return;
    if (auto service = service_of(item.url); service && service->second == "FeatureServer") keys.push_back(service->first);
}

// The service model of the feature service `name` (the item whose URL leads to it), or none.
FakeService* feature_service(FakeOrg& org, const std::string& name) {
    const auto* item = org.first_item_by(feature_service_keys, name);
    return item ? &*org.edit(*item).service : nullptr;
}

const FakeService* feature_service(const FakeOrg& org, const std::string& name) {
    const auto* item = org.first_item_by(feature_service_keys, name);
    return item ? &*item->service : nullptr;
}

// The definition members a temporary change touches.
json definition_of(const FakeService& service) {
    // A member the service lacks stays absent here instead of becoming null, so a snapshot can
    // tell "not set" from "set to false".
    json def = json::object();
    for (const char* key : {"capabilities", "syncEnabled"})
        if (auto it = service.extra.find(key); it != service.extra.end()) def[key] = *it;
    return def;
}

// Builds the error envelope of the item routes, which carries a messageCode such as CONT_0001
// beside the numeric code.
FakeResponse content_error(int code, const std::string& message_code, const std::string& message) {
    return FakeResponse::json(
        {{"error", {{"code", code}, {"messageCode", message_code}, {"message", message}, {"details", json::array()}}}});
}

FakeResponse token_required() { return FakeResponse::error(499, "Token Required"); }

}  // namespace

// State the route handlers and the FakeCapabilities object own together through a shared_ptr. The
// mutex guards every other field; the feature service models are not here and are reached through
// with_org.
struct FakeCapabilities::Shared {
    mutable std::mutex mutex;
    std::map<std::string, json> tiles;
    // Scripts still to be used for each service name; the front one applies to the next
    // well-formed update.
    std::map<std::string, std::deque<UpdateScript>> scripts;
    // An id that is missing counts as unprotected, the same as one stored as false.
    std::map<std::string, bool> protections;
    std::vector<JournalEntry> journal;
    std::function<void(const std::string&)> update_hook;

    // Takes no lock itself: the caller must already hold the mutex, which also keeps seq gapless.
    // The first entry gets seq 1, since the journal's size is 0 at that point.
    void record(std::string kind, std::string target, json detail, std::string user) {
        journal.push_back({journal.size() + 1, std::move(kind), std::move(target), std::move(detail), std::move(user)});
    }
};

FakeCapabilities::FakeCapabilities(FakePortal& portal)
    : portal_(portal), shared_(std::make_shared<Shared>()) {
    // The handlers capture this copy and not `this`, so the state they use stays alive even if the
    // FakeCapabilities object is destroyed before the portal. The portal is captured as a plain
    // pointer.
    auto shared = shared_;
    FakePortal* fake = &portal;

    portal.with_org([&](const FakeOrg& org) {
        for (const auto& item : org.items) {
            // A "protected" member that is not a boolean is ignored, which leaves the item
            // unprotected.
            if (auto p = item.extra.find("protected"); p != item.extra.end() && p->is_boolean())
                shared->protections[item.id] = p->get<bool>();
            // The settings are copied, so later edits change the tiles map and not the item they
            // came from.
            if (!item.service_settings) continue;
            if (auto service = service_of(item.url); service && service->second == "MapServer")
                shared->tiles[service->first] = *item.service_settings;
        }
    });

    // Admin updateDefinition: only "capabilities" is changed.
    portal.add_route(
        "POST", R"(.*/rest/admin/services/(.+)/FeatureServer/updateDefinition)", [shared, fake](const FakeRequest& req) {
            if (req.token.empty()) return token_required();
            const auto& name = req.matches.at(0);
            std::function<void(const std::string&)> hook;
            {
                std::lock_guard lock(shared->mutex);
                // The hook is copied under the lock and called after it is released. A hook that
                // calls admin_change or note locks this same non-recursive mutex and would
                // deadlock otherwise.
                hook = shared->update_hook;
            }
            // Runs before the body is parsed, so the hook also fires for a malformed update, but
            // not for a request without a token.
            if (hook) hook(name);
            json update;
            try {
                // A missing parameter becomes empty text, which is not valid JSON and so ends in
                // the 400 below.
                update = json::parse(req.param_or("updateDefinition", ""));
            } catch (const json::exception&) {
                return FakeResponse::error(400, "Unable to update service definition.", {"Invalid JSON."});
            }
            if (!update.is_object() || !update.contains("capabilities") || !update["capabilities"].is_string())
                return FakeResponse::error(400, "Unable to update service definition.", {"No capabilities."});
            const auto capabilities = update["capabilities"].get<std::string>();
            // Stays at its default, Apply, when no script is queued. Malformed requests have
            // returned by now and use up no script; an update for an unknown service does use one.
            UpdateScript script;
            {
                std::lock_guard lock(shared->mutex);
                auto& queue = shared->scripts[name];
                if (!queue.empty()) {
                    script = queue.front();
                    queue.pop_front();
                }
            }
            // Waits with neither the mutex nor with_org held, so other requests and the test
            // itself can proceed meanwhile. With a gate, hold is the time limit, and the update is
            // applied whether the gate opened or the limit passed. Since hold defaults to 0 ms, a
            // gated script must set it as well.
            if (script.kind == Update::Held) {
                if (script.until)
                    script.until->wait_for(script.hold);
                else
                    std::this_thread::sleep_for(script.hold);
            }
            return fake->with_org([&](const FakeOrg& org) -> FakeResponse {
                // Looked up after the wait, because the item may have been deleted while the
                // update was held.
                const auto* item = org.first_item_by(feature_service_keys, name);
                if (!item) return FakeResponse::error(404, "Service not found.");
                auto* service = &*org.edit(*item).service;
                std::lock_guard lock(shared->mutex);
                // Clearing pending_extra drops an earlier late update that has not surfaced yet,
                // so it cannot overwrite this newer value.
                const auto apply = [&] {
                    service->extra["capabilities"] = capabilities;
                    service->pending_extra = json::object();
                    shared->record("updateDefinition", name, {{"capabilities", capabilities}}, req.user);
                };
                switch (script.kind) {
                    case Update::Apply:
                    case Update::Held:
                        apply();
                        return FakeResponse::json({{"success", true}});
                    case Update::SuccessText:
                        apply();
                        return FakeResponse::json({{"success", "true"}});
                    case Update::SuccessWithError:
                        apply();
                        return FakeResponse::json(
                            {{"success", true}, {"error", {{"code", 400}, {"message", "Partially applied."}}}});
                    // Leaves the model and the journal untouched, so a test can tell this failure
                    // from ApplyThenDrop, where the change is made and recorded although the
                    // caller gets no answer.
                    case Update::Error500:
                        return FakeResponse::error(500, "Unable to update service definition.");
                    case Update::ApplyThenDrop:
                        apply();
                        return FakeResponse::dropped();
                    case Update::AppliedLate:
                        // The service read of the shared model shows it from the (late_reads+1)-th read on.
                        service->pending_extra = {{"capabilities", capabilities}};
                        // With late_reads = 2, two service reads show the old value and the third
                        // shows the new one. Until then extra is unchanged, so definition() and
                        // snapshot() report the old value, while the journal already has the
                        // entry, marked late.
                        service->pending_reads = script.late_reads;
                        shared->record("updateDefinition", name, {{"capabilities", capabilities}, {"late", true}},
                                       req.user);
                        return FakeResponse::json({{"success", true}});
                    // No journal entry is written, so the reported success shows up neither in the
                    // definition nor in the journal.
                    case Update::NeverApplied:
                        return FakeResponse::json({{"success", true}});
                }
                return FakeResponse::json({{"success", true}});
            });
        });

    // Tile services: public root, admin definition, admin edit.
    const auto tile_root = [shared](const FakeRequest& req) {
        if (req.token.empty()) return token_required();
        std::lock_guard lock(shared->mutex);
        auto it = shared->tiles.find(req.matches.at(0));
        if (it == shared->tiles.end()) return FakeResponse::error(404, "Service not found.");
        return FakeResponse::json(it->second);
    };
    portal.add_route("GET", R"(.*/rest/services/(.+)/MapServer)", tile_root);
    // Needs its own route, since an admin path has "admin" between "/rest/" and "services/" and
    // the public pattern does not match it.
    portal.add_route("GET", R"(.*/rest/admin/services/(.+)/MapServer)", tile_root);
    portal.add_route("POST", R"(.*/rest/admin/services/(.+)/MapServer/edit)", [shared](const FakeRequest& req) {
        if (req.token.empty()) return token_required();
        std::lock_guard lock(shared->mutex);
        const auto& name = req.matches.at(0);
        auto it = shared->tiles.find(name);
        if (it == shared->tiles.end()) return FakeResponse::error(404, "Service not found.");
        // Changes are gathered first and merged only once both parameters have parsed. A request
        // with exportTilesAllowed=true and maxExportTilesCount=abc gets a 400 and leaves both
        // settings as they were.
        json changed = json::object();
        // Any text other than exactly "true" turns the setting off; a missing parameter leaves it
        // alone.
        if (auto v = req.param("exportTilesAllowed")) changed["exportTilesAllowed"] = (*v == "true");
        if (auto v = req.param("maxExportTilesCount")) {
            try {
                // Parsing stores "5000" as the number 5000 and not as text, so it compares equal
                // to a number in a snapshot.
                changed["maxExportTilesCount"] = json::parse(*v);
            } catch (const json::exception&) {
                return FakeResponse::error(400, "Invalid maxExportTilesCount.");
            }
        }
        for (auto c = changed.begin(); c != changed.end(); ++c) it->second[c.key()] = c.value();
        shared->record("edit", name, changed, req.user);
        return FakeResponse::json({{"success", true}});
    });

    // Items: delete, protect, unprotect.
    portal.add_route(
        "POST", R"(/sharing/rest/content/users/([^/]+)/items/([^/]+)/(delete|protect|unprotect))",
        [shared, fake](const FakeRequest& req) {
            if (req.token.empty()) return token_required();
            const auto& owner = req.matches.at(0);
            const auto& id = req.matches.at(1);
            const auto& action = req.matches.at(2);
            return fake->with_org([&](const FakeOrg& org) {
                auto* item = org.find_item(id);
                // An item that exists under another owner gets the same answer as a missing one,
                // so the owner in the path must be the real one even when an administrator asks.
                if (!item || item->owner != owner)
                    return content_error(400, "CONT_0001", "Item '" + id + "' does not exist or is inaccessible.");
                auto* user = org.find_user(req.user);
                // The requester must be known to the portal and be either an administrator or the
                // item's owner.
                if (!user || !(user->is_admin() || user->username == item->owner))
                    return content_error(
                        403, "GWM_0003",
                        "You do not have permissions to access this resource or perform this operation.");
                std::lock_guard lock(shared->mutex);
                if (action != "delete") {
                    shared->protections[id] = action == "protect";
                    shared->record(action, id, json::object(), req.user);
                    return FakeResponse::json({{"success", true}});
                }
                // An id without a flag is inserted here as false, which reads as unprotected; the
                // erase below removes it again.
                if (shared->protections[id])
                    return content_error(400, "CONT_0048", "Unable to delete item. Delete protection is turned on.");
                org.remove_items(id);
                // Without this, an item added later under the same id would inherit the old flag.
                shared->protections.erase(id);
                shared->record("delete", id, {{"permanent", req.param_or("permanentDelete", "") == "true"}}, req.user);
                return FakeResponse::json({{"success", true}, {"itemId", id}});
            });
        });
}

void FakeCapabilities::add_feature_service(const std::string& name, nlohmann::json definition) {
    portal_.with_org([&](FakeOrg& org) {
        // Finds only items that already have a model; an item with a matching URL but no model is
        // picked up by the loop below.
        auto* service = feature_service(org, name);
        if (!service) {
            // An item whose URL leads to the service gets the model; without one, a hosted
            // feature service item is added for it.
            FakeItem* item = nullptr;
            // The loop does not stop at the first match, so the last matching item gets the model.
            for (auto& i : org.items)
                if (auto s = service_of(i.url); s && s->second == "FeatureServer" && s->first == name) item = &i;
            if (!item) {
                FakeItem added;
                added.id = "service-" + name;
                added.title = name;
                added.type = "Feature Service";
                added.owner = "admin";
                added.access = "org";
                added.url = "/server/rest/services/" + name + "/FeatureServer";
                org.items.push_back(std::move(added));
                // Points at the stored element, since `added` has been moved from.
                item = &org.items.back();
            }
            item->service = FakeService{};
            service = &*item->service;
        }
        // Merges by key: members given here overwrite, the others stay, so a second call can
        // change capabilities and keep syncEnabled. The definition must be a JSON object.
        service->extra.update(definition);
    });
}

void FakeCapabilities::add_tile_service(const std::string& name, nlohmann::json settings) {
    std::lock_guard lock(shared_->mutex);
    // Replaces the whole settings object, unlike add_feature_service, which merges.
    shared_->tiles[name] = std::move(settings);
}

nlohmann::json FakeCapabilities::definition(const std::string& name) const {
    return portal_.with_org([&](const FakeOrg& org) {
        const auto* service = feature_service(org, name);
        // Null means there is no such service; an empty object means it exists but has neither
        // member set.
        return service ? definition_of(*service) : nlohmann::json();
    });
}

nlohmann::json FakeCapabilities::tile_settings(const std::string& name) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->tiles.find(name);
    return it == shared_->tiles.end() ? nlohmann::json() : it->second;
}

void FakeCapabilities::admin_change(const std::string& name, const std::string& capabilities,
                                    std::optional<bool> sync_enabled) {
    // Writes to the model directly, so no update hook runs and no script is used up. A late update
    // still pending is left pending.
    portal_.with_org([&](const FakeOrg& org) {
        const auto* item = org.first_item_by(feature_service_keys, name);
        if (!item) throw std::invalid_argument("no feature service " + name);
        auto* service = &*org.edit(*item).service;
        service->extra["capabilities"] = capabilities;
        if (sync_enabled) service->extra["syncEnabled"] = *sync_enabled;
        std::lock_guard lock(shared_->mutex);
        // Records the full definition after the change and not just the members passed in.
        shared_->record("admin", name, definition_of(*service), "");
    });
}

void FakeCapabilities::script_updates(const std::string& name, std::vector<UpdateScript> scripts) {
    std::lock_guard lock(shared_->mutex);
    // Replaces whatever is still queued, so an empty list returns the service to normal behaviour.
    shared_->scripts[name] = std::deque<UpdateScript>(scripts.begin(), scripts.end());
}

void FakeCapabilities::on_update(std::function<void(const std::string& name)> hook) {
    std::lock_guard lock(shared_->mutex);
    // Passing an empty function removes the hook, as the handler tests it before calling.
    shared_->update_hook = std::move(hook);
}

void FakeCapabilities::set_protected(const std::string& item_id, bool on) {
    std::lock_guard lock(shared_->mutex);
    // Neither checks that the item exists nor writes a journal entry, which suits setting up a
    // test.
    shared_->protections[item_id] = on;
}

bool FakeCapabilities::is_protected(const std::string& item_id) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->protections.find(item_id);
    return it != shared_->protections.end() && it->second;
}

bool FakeCapabilities::has_item(const std::string& item_id) const {
    return portal_.with_org([&](const FakeOrg& org) { return org.find_item(item_id) != nullptr; });
}

std::vector<FakeCapabilities::JournalEntry> FakeCapabilities::journal() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->journal;
}

void FakeCapabilities::note(const std::string& kind, const std::string& target) {
    std::lock_guard lock(shared_->mutex);
    shared_->record(kind, target, nlohmann::json::object(), "");
}

FakeCapabilities::Snapshot FakeCapabilities::snapshot() const {
    // The two halves are read one after the other, so take a snapshot while no request is running
    // if they must agree.
    Snapshot s;
    {
        std::lock_guard lock(shared_->mutex);
        s.tiles = shared_->tiles;
        // Flags that are off are left out, so an item protected and then unprotected compares
        // equal to one that was never touched: {a: true, b: false} becomes {a: true}.
        for (const auto& [id, on] : shared_->protections)
            if (on) s.protections[id] = true;
    }
    portal_.with_org([&](const FakeOrg& org) {
        for (const auto& item : org.items) {
            // Inserted before the filters below, so items that are not services count too and a
            // deletion shows up in the comparison.
            s.items.insert(item.id);
            if (!item.service) continue;
            if (auto service = service_of(item.url); service && service->second == "FeatureServer")
                s.definitions[service->first] = definition_of(*item.service);
        }
    });
    return s;
}

std::string describe(const FakeCapabilities::Snapshot& s) {
    // The maps and the set are sorted, so equal snapshots give the same text and two descriptions
    // can be compared side by side.
    nlohmann::json j = {
        {"definitions", s.definitions}, {"tiles", s.tiles}, {"protections", s.protections}, {"items", s.items}};
    return j.dump();
}

}  // namespace vellumir::testing
