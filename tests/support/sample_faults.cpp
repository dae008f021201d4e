#include "support/sample_faults.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>

namespace vellumir::testing {

namespace {

// Longer than the engine's read time-out of a job status call, so the call is given up.
constexpr auto kHangFor = std::chrono::seconds(65);

std::string regex_escape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The service's path below the portal, e.g.
// "/server/rest/services/Hosted/X/FeatureServer".
std::string service_path(const nlohmann::json& item) {
    const std::string url = item.value("url", "");
    const std::string marker = "{portal}";
    if (url.rfind(marker, 0) != 0)
        throw std::invalid_argument("item " + item.value("id", "?") + ": no {portal} service URL");
    return url.substr(marker.size());
}

}  // namespace

struct SampleFaults::Hang {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::set<std::string> waiting_items;  // items whose first status read is still to hang
};

SampleFaults::SampleFaults(FakePortal& portal, FakeItemExports& exports, const nlohmann::json& fixture)
    : hang_(std::make_shared<Hang>()) {
    for (const auto& item : fixture.value("items", nlohmann::json::array())) {
        const auto named = item.find("first_attempt_fault");
        if (named == item.end()) continue;
        const std::string id = item.at("id").get<std::string>();
        // One fault, or several that the item meets one after the other on its routes.
        const auto faults = named->is_array() ? *named : nlohmann::json::array({*named});
        for (const auto& entry : faults) {
            const std::string fault = entry.get<std::string>();
            if (fault == "lost_replica_job") {
                portal.script("^" + regex_escape(service_path(item)) + "/jobs/[^/]+/?$", {Fault::status(404)});
            } else if (fault == "dropped_download") {
                // One: the HTTP client may send the request again by itself (it does when a
                // reused connection closes unanswered), or the route fails the attempt and a
                // retry reads the file; either way one drop never costs the item.
                portal.script("^/sharing/rest/content/items/" + regex_escape(id) + "/data$", {Fault::drop()});
            } else if (fault == "hung_export_status") {
                hang_->waiting_items.insert(id);
            } else {
                throw std::invalid_argument("item " + id + ": unknown first_attempt_fault \"" + fault + "\"");
            }
            installed_.push_back({id, fault});
        }
    }
    if (hang_->waiting_items.empty()) return;
    std::weak_ptr<Hang> weak = hang_;
    FakeItemExports* source = &exports;
    exports.on_status_read([weak, source](const std::string& job_id) {
        std::string item_id;
        for (const auto& job : source->jobs())
            if (job.job_id == job_id) item_id = job.source_item_id;
        const auto hang = weak.lock();
        if (!hang) return;
        std::unique_lock lock(hang->mutex);
        if (hang->waiting_items.erase(item_id) == 0) return;
        hang->wake.wait_for(lock, kHangFor, [&] { return hang->stopping; });
    });
}

SampleFaults::~SampleFaults() {
    {
        std::lock_guard lock(hang_->mutex);
        hang_->stopping = true;
    }
    hang_->wake.notify_all();
}

}  // namespace vellumir::testing
