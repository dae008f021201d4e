#pragma once
// A run for the last retry passes: the courier fixture's signed-in state over the online fake
// portal, a retry context over it, and readers of what the passes leave behind.

#include "retry/passes/passes_detail.hpp"

#include "courier/courier_fixture.hpp"
#include "retry/retry_fixture.hpp"

#include "harvest/outcomes/outcomes.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

namespace vellumir::testing {

class LatePassRun : public CourierRun {
public:
    explicit LatePassRun(int permits = 4) : CourierRun(true, permits) {
        state->cleanup_time = "1700000000";
        state->username = "admin";
    }

    std::unique_ptr<retry::RetryContext> context() {
        return std::make_unique<retry::RetryContext>(state, config, csv_writer, csv_file);
    }

    // Puts the item on the discovered list (and counts it).
    void discovered(const PortalItem& item) {
        std::lock_guard lock(state->threadLock);
        state->items.push_back(item);
        state->item_count = static_cast<int>(state->items.size());
    }

    template <class T>
    T locked(T BackupState::*member) {
        std::lock_guard lock(state->threadLock);
        return (*state).*member;
    }

    bool success(const std::string& id) const { return state->item_registry->is_success(id); }
    bool processed(const std::string& id) const { return state->item_registry->is_processed(id); }
    bool flag(const std::string& id, const char* name) const { return state->item_registry->get(id)->flag(name); }

    // Every file below the backup folder but the working inventory, relative to it.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
            if (e.is_regular_file() && e.path().filename() != std::string(kInventoryTempName))
                out.push_back(std::filesystem::relative(e.path(), dir.path()).string());
        return out;
    }
};

// One answer of a scripted route: a text, nothing (queued), or an error; a text may be recorded
// first as the real routes record their outcomes.
struct RouteReply {
    enum class Record { None, Success, Failure };
    std::optional<std::string> text;
    Record record = Record::None;
    bool raise = false;

    static RouteReply success() { return {"Success", Record::Success}; }
    static RouteReply failure(std::string text) { return {std::move(text), Record::Failure}; }
    static RouteReply of(std::string text) { return {std::move(text), Record::None}; }
    static RouteReply queued() { return {std::nullopt, Record::None}; }
    static RouteReply error(std::string message) { return {std::move(message), Record::None, true}; }
};

struct PassCall {
    std::string route;
    std::string item_id;
    int turn = 0;
    // Permits of the run's semaphore taken at the time (routes run on their time-limit worker, so
    // the caller's own count is not visible there).
    int permits_taken = 0;
};

// export_fs, create_replica and try_shp_or_csv answering from per-item scripts (the last answer
// repeats; no script: queued for export_fs and try_shp_or_csv, "Success" for the replica), each
// call noted with the permits taken at the time.
class PassRoutes {
public:
    PassRoutes() : shared_(std::make_shared<Shared>()) {
        auto shared = shared_;
        harvest::Routes r;
        r.export_fs = [shared](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                               const std::string&, int turn) {
            return shared->reply("export_fs", state, item, turn);
        };
        r.try_shp_or_csv = [shared](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                                    const std::shared_ptr<CsvWriter>& w, const std::shared_ptr<InventoryFile>& f) {
            auto answer = shared->reply("try_shp_or_csv", state, item, 0);
            if (answer && w && f) write_to_inv(*state, item, item.id, *answer, *w, *f);
            return answer;
        };
        r.create_replica = [shared](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                                    const std::string&, int turn, const harvest::ReplicaOptions&) {
            shared->note("create_replica", state, item, turn);
            std::lock_guard lock(shared->mutex);
            auto& script = shared->replica[item.id];
            if (script.empty()) return harvest::ReplicaAnswer(std::string("Success"));
            auto answer = script.front();
            if (script.size() > 1) script.erase(script.begin());
            return answer;
        };
        scoped_ = std::make_unique<harvest::ScopedRoutes>(r);
    }

    void export_fs(const std::string& id, std::vector<RouteReply> replies) { set("export_fs", id, std::move(replies)); }
    void fallback(const std::string& id, std::vector<RouteReply> replies) { set("try_shp_or_csv", id, std::move(replies)); }
    void replica(const std::string& id, std::vector<harvest::ReplicaAnswer> answers) {
        std::lock_guard lock(shared_->mutex);
        shared_->replica[id] = std::move(answers);
    }
    std::vector<PassCall> calls(const std::string& route = {}, const std::string& id = {}) const {
        std::lock_guard lock(shared_->mutex);
        std::vector<PassCall> out;
        for (const auto& c : shared_->calls)
            if ((route.empty() || c.route == route) && (id.empty() || c.item_id == id)) out.push_back(c);
        return out;
    }
    std::vector<int> turns(const std::string& route, const std::string& id) const {
        std::vector<int> out;
        for (const auto& c : calls(route, id)) out.push_back(c.turn);
        return out;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::map<std::string, std::map<std::string, std::vector<RouteReply>>> scripts;  // route -> id -> replies
        std::map<std::string, std::vector<harvest::ReplicaAnswer>> replica;
        std::vector<PassCall> calls;

        void note(const char* route, const harvest::StatePtr& state, const PortalItem& item, int turn) {
            const int held = state->semaphore ? state->semaphore->max_permits() - state->semaphore->available() : 0;
            std::lock_guard lock(mutex);
            calls.push_back({route, item.id, turn, held});
        }
        harvest::RouteAnswer reply(const char* route, const harvest::StatePtr& state, const PortalItem& item, int turn) {
            note(route, state, item, turn);
            RouteReply r = RouteReply::queued();
            {
                std::lock_guard lock(mutex);
                auto& script = scripts[route][item.id];
                if (!script.empty()) {
                    r = script.front();
                    if (script.size() > 1) script.erase(script.begin());
                }
            }
            if (r.raise) throw std::runtime_error(*r.text);
            if (r.record == RouteReply::Record::Success) harvest::_mark_item_success(state, item);
            if (r.record == RouteReply::Record::Failure)
                harvest::_mark_item_failed(state, item, *r.text, {.is_final = true});
            return r.text;
        }
    };
    void set(const char* route, const std::string& id, std::vector<RouteReply> replies) {
        std::lock_guard lock(shared_->mutex);
        shared_->scripts[route][id] = std::move(replies);
    }
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<harvest::ScopedRoutes> scoped_;
};

}  // namespace vellumir::testing
