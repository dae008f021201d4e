#pragma once
// A replica route whose answers a test scripts call by call, noting every call with its options,
// for the corrupt-feature isolation and the attachment-free retries.

#include "harvest/routes.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {

struct ReplicaCall {
    std::string item_id;
    int turn = 0;
    std::optional<nlohmann::ordered_json> layer_queries;
    std::optional<std::vector<std::string>> exclude_layers;
    bool return_attachments = true;
    bool download_result = true;
};

// The failed scan as the replica route hands it back: the job status with its error.
inline harvest::ReplicaAnswer failed_job(const nlohmann::json& details, const std::string& message = "") {
    harvest::ReplicaAnswer answer;
    answer.job_status = nlohmann::ordered_json{{"status", "Failed"}, {"error", {{"message", message}, {"details", details}}}};
    return answer;
}

class ScriptedReplica {
public:
    ScriptedReplica() : shared_(std::make_shared<Shared>()) {
        harvest::Routes r;
        auto shared = shared_;
        r.create_replica = [shared](const harvest::StatePtr&, const harvest::ConfigPtr&, const PortalItem& item,
                                    const std::string&, int turn, const harvest::ReplicaOptions& o) {
            std::lock_guard lock(shared->mutex);
            shared->calls.push_back({item.id, turn, o.layer_queries, o.exclude_layers, o.return_attachments, o.download_result});
            if (shared->script.empty()) return harvest::ReplicaAnswer(std::string("Success"));
            auto answer = shared->script.front();
            if (shared->script.size() > 1) shared->script.erase(shared->script.begin());
            return answer;
        };
        scoped_ = std::make_unique<harvest::ScopedRoutes>(r);
    }
    // Answers of the next calls, in order; the last one repeats.
    void script(std::vector<harvest::ReplicaAnswer> answers) {
        std::lock_guard lock(shared_->mutex);
        shared_->script = std::move(answers);
    }
    std::vector<ReplicaCall> calls() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->calls;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<harvest::ReplicaAnswer> script;
        std::vector<ReplicaCall> calls;
    };
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<harvest::ScopedRoutes> scoped_;
};

}  // namespace vellumir::testing
