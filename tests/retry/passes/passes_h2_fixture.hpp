#pragma once
// One retry pass run on its own over the courier fixture's online fake portal: export routes
// scripted per item (the tracking export too), the permits in use sampled at every route call,
// the permits the printing thread holds noted with every console line, a host cancel hook a test
// can arm, and a stop that follows a route's answer for a chosen item. The pass context is made
// on demand, after the test has set the state up.

#include "retry/passes/passes_detail.hpp"

#include "companions/run/item_registry.hpp"
#include "courier/courier_fixture.hpp"
#include "harvest/outcomes/outcomes.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vellumir::testing {

struct ConsoleLine {
    std::string text;  // without the line end
    int held;          // permits the printing thread held
};

struct RouteSample {
    std::string route;
    std::string item_id;
    int in_use;  // permits taken from the run's semaphore during the call
};

class PoolPassRun {
public:
    // `permits` for the run's semaphore; `workers` for the pools of the pool passes.
    explicit PoolPassRun(int permits = 4, int workers = 2) : run(true, permits), shared_(std::make_shared<Shared>()) {
        run.cfg().thread_count = workers;
        auto shared = shared_;
        auto state = run.state;
        auto sample = [shared, state](const char* route, const PortalItem& item) {
            const auto& sem = *state->semaphore;
            std::lock_guard lock(shared->mutex);
            shared->samples.push_back({route, item.id, sem.max_permits() - sem.available()});
        };
        // Routes that record their own outcome (a success, or a final failure for a "Backup error"
        // text), as the real static and item-JSON routes do.
        auto self_record = [shared, state](const PortalItem& item, const harvest::RouteAnswer& answer) {
            bool records = false;
            {
                std::lock_guard lock(shared->mutex);
                records = shared->self_recording.count(item.id) != 0;
            }
            if (!records || !answer) return;
            if (answer->rfind("Success", 0) == 0) harvest::_mark_item_success(state, item);
            if (answer->rfind("Backup error", 0) == 0) harvest::_mark_item_failed(state, item, *answer, {.is_final = true});
        };
        // The run is cancelled once the route has answered for a listed item.
        auto stop_after = [shared, state](const PortalItem& item) {
            std::lock_guard lock(shared->mutex);
            if (shared->stop_after.count(item.id)) state->_cancelled = true;
        };
        // A test's own step, run as a route is called for a chosen item.
        auto before = [shared](const PortalItem& item) {
            std::function<void()> fn;
            {
                std::lock_guard lock(shared->mutex);
                if (const auto it = shared->before.find(item.id); it != shared->before.end()) fn = it->second;
            }
            if (fn) fn();
        };
        auto r = harvest::routes();
        auto wrap = [&](const char* name, harvest::Routes::TurnRoute inner) -> harvest::Routes::TurnRoute {
            return [=](const harvest::StatePtr& s, const harvest::ConfigPtr& c, const PortalItem& item,
                       const std::string& folder, int turn) {
                sample(name, item);
                before(item);
                auto answer = inner(s, c, item, folder, turn);
                self_record(item, answer);
                stop_after(item);
                return answer;
            };
        };
        r.export_fs = wrap("export_fs", r.export_fs);
        r.download_static = wrap("download_static", r.download_static);
        r.download_json_with_resources = wrap("download_json_with_resources", r.download_json_with_resources);
        auto replica = r.create_replica;
        r.create_replica = [=](const harvest::StatePtr& s, const harvest::ConfigPtr& c, const PortalItem& item,
                               const std::string& folder, int turn, const harvest::ReplicaOptions& o) {
            sample("create_replica", item);
            before(item);
            auto answer = replica(s, c, item, folder, turn, o);
            stop_after(item);
            return answer;
        };
        r.get_tracking_services = [=](const harvest::StatePtr&, const harvest::ConfigPtr&, const PortalItem& item,
                                      const std::string& folder) -> harvest::RouteAnswer {
            sample("get_tracking_services", item);
            harvest::record_route_call({"get_tracking_services", item.id, std::nullopt, folder});
            stop_after(item);
            std::lock_guard lock(shared->mutex);
            shared->tracking_titles.push_back(item.title);
            const auto it = shared->tracking.find(item.id);
            if (it == shared->tracking.end()) return std::string("Success");
            if (it->second.kind == Answer::Kind::Throw) throw std::runtime_error(it->second.text);
            if (it->second.kind == Answer::Kind::Queued) return std::nullopt;
            return it->second.text;
        };
        auto description = r._get_item_description;
        r._get_item_description = [=](const harvest::StatePtr& s, const BackupConfig& c, const PortalItem& item,
                                      const std::string& id, const std::string& title, const std::string& folder) {
            description(s, c, item, id, title, folder);
            {
                std::lock_guard lock(shared->mutex);
                shared->description_held.push_back(SemaphorePermit::held_by_this_thread(*state->semaphore));
                shared->safe_titles.push_back(title);
                if (!shared->failing_details.count(item.id)) return;
            }
            throw std::runtime_error("description refused token=SECRET-D");
        };
        auto thumbnail = r._download_thumbnail;
        r._download_thumbnail = [=](const harvest::StatePtr& s, const BackupConfig& c, const PortalItem& item,
                                    const std::string& folder) {
            thumbnail(s, c, item, folder);
            std::lock_guard lock(shared->mutex);
            if (shared->failing_details.count(item.id)) throw std::runtime_error("thumbnail refused");
        };
        sampling_ = std::make_unique<harvest::ScopedRoutes>(r);

        // The semaphore, not the state: the state holds these hooks.
        auto sem = state->semaphore;
        state->_stdout_callback = [shared, sem](const std::string& line) {
            std::lock_guard lock(shared->mutex);
            std::string text = line;
            if (!text.empty() && text.back() == '\n') text.pop_back();
            shared->console.push_back({text, SemaphorePermit::held_by_this_thread(*sem)});
        };
        auto registry = state->item_registry;
        state->cancel_check = [shared, registry] {
            std::lock_guard lock(shared->mutex);
            if (shared->throws_left > 0) {
                --shared->throws_left;
                throw std::runtime_error("cancel hook failed");
            }
            if (shared->host_cancels) return true;
            // Asked on the pass's own thread only: the route bindings ask too, from their workers.
            if (shared->stop_once_submitted.empty() || std::this_thread::get_id() != shared->pass_thread) return false;
            const auto record = registry->get(shared->stop_once_submitted);
            if (record && record->future().has_value()) return true;
            return std::any_of(shared->samples.begin(), shared->samples.end(),
                               [&](const RouteSample& s) { return s.item_id == shared->stop_once_submitted; });
        };
    }

    // The pass context, made now: it reads the host's cancel hook once.
    retry::RetryContext context() { return retry::RetryContext(run.state, run.config, run.csv_writer, run.csv_file); }

    // A registered item of the organization; a hosted feature service by default.
    PortalItem item(const std::string& id, const std::string& type = "Feature Service", bool hosted = true) {
        nlohmann::json extra = nlohmann::json::object();
        if (hosted) extra["typeKeywords"] = {"Hosted Service", "Data"};
        return run.item(id, type, extra);
    }
    template <class List>
    void queue(List BackupState::*list, const std::vector<PortalItem>& items) {
        std::lock_guard lock(run.state->threadLock);
        for (const auto& i : items) (run.state.get()->*list).push_back(i);
    }
    template <class List>
    std::vector<std::string> ids(List BackupState::*list) {
        std::lock_guard lock(run.state->threadLock);
        std::vector<std::string> out;
        for (const auto& i : run.state.get()->*list) out.push_back(i.id);
        return out;
    }

    void tracking_answer(const std::string& id, Answer answer) {
        std::lock_guard lock(shared_->mutex);
        shared_->tracking[id] = std::move(answer);
    }
    void fail_details(const std::string& id) {
        std::lock_guard lock(shared_->mutex);
        shared_->failing_details.insert(id);
    }
    void self_recording(const std::string& id) {
        std::lock_guard lock(shared_->mutex);
        shared_->self_recording.insert(id);
    }
    // The host's hook answers true from now on.
    void host_cancels() {
        std::lock_guard lock(shared_->mutex);
        shared_->host_cancels = true;
    }
    // The host's hook answers true to the pass's thread once the item's job has been submitted
    // (its future is on the item's record, or its route has been called); the calling thread is
    // the pass's.
    void stop_once_submitted(const std::string& id) {
        std::lock_guard lock(shared_->mutex);
        shared_->stop_once_submitted = id;
        shared_->pass_thread = std::this_thread::get_id();
    }
    // Runs `fn` on the route's thread when a route is called for the item, before it answers.
    void on_route(const std::string& id, std::function<void()> fn) {
        std::lock_guard lock(shared_->mutex);
        shared_->before[id] = std::move(fn);
    }
    // The run is cancelled as soon as a route has answered for the item.
    void stop_after(const std::string& id) {
        std::lock_guard lock(shared_->mutex);
        shared_->stop_after.insert(id);
    }
    // The host's hook raises on its next n calls.
    void cancel_hook_throws(int n) {
        std::lock_guard lock(shared_->mutex);
        shared_->throws_left = n;
    }

    std::vector<ConsoleLine> console() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->console;
    }
    std::vector<ConsoleLine> console_with(const std::string& needle) const {
        std::vector<ConsoleLine> out;
        for (auto& l : console())
            if (l.text.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    std::vector<RouteSample> samples() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->samples;
    }
    std::vector<int> description_held() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->description_held;
    }
    std::vector<std::string> tracking_titles() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->tracking_titles;
    }
    std::vector<std::string> safe_titles() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->safe_titles;
    }
    // "route:id:turn" of every recorded route call, in order.
    static std::vector<std::string> calls(const std::string& route = {}) {
        std::vector<std::string> out;
        for (const auto& c : ScriptedRoutes::calls(route))
            out.push_back(c.route + ":" + c.item_id + (c.turn ? ":" + std::to_string(*c.turn) : ""));
        return out;
    }
    // The same, sorted: for pool passes, whose calls come in any order.
    static std::vector<std::string> sorted_calls(const std::string& route = {}) {
        auto out = calls(route);
        std::sort(out.begin(), out.end());
        return out;
    }
    bool flag(const std::string& id, const char* name) const { return run.state->item_registry->get(id)->flag(name); }
    ItemStatus status(const std::string& id) const { return run.state->item_registry->get(id)->status(); }
    std::size_t token_requests() { return run.portal().requests("generateToken").size(); }
    // The token sources create_token was called with, in order.
    std::vector<std::string> token_sources() const {
        std::vector<std::string> out;
        for (const auto& m : log->find("Create token called from source '")) out.push_back(m);
        return out;
    }

    ScopedFakeClock clock{0.01};
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;

private:
    struct Shared {
        std::mutex mutex;
        std::vector<ConsoleLine> console;
        std::vector<RouteSample> samples;
        std::vector<int> description_held;
        std::vector<std::string> tracking_titles;
        std::vector<std::string> safe_titles;
        std::map<std::string, Answer> tracking;
        std::set<std::string> failing_details;
        std::set<std::string> self_recording;
        std::set<std::string> stop_after;
        std::map<std::string, std::function<void()>> before;
        bool host_cancels = false;
        std::string stop_once_submitted;
        std::thread::id pass_thread;
        int throws_left = 0;
    };
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<harvest::ScopedRoutes> sampling_;  // after `routes`: restored before it
};

// How many reconciliations the run logged.
inline std::size_t reconciliations(const PoolPassRun& r) { return r.log->find("RECONCILIATION queues: ").size(); }

}  // namespace vellumir::testing
