#include "support/replica_fakes.hpp"

#include "support/gdb_zip.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace vellumir::testing {

namespace {

using json = nlohmann::json;

// The path part of an item URL as the fake serves it: "{portal}" (or "{portal:<host>}") stands
// for "<root>/portal".
std::string url_path(const std::string& url) {
    if (url.rfind("{portal", 0) == 0 && url.find('}') != std::string::npos) return "/portal" + url.substr(url.find('}') + 1);
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const auto slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// The service paths an item with a service model answers to: its URL's path, and that path
// without the portal's "/portal" prefix, as request paths are matched.
void replica_service_keys(const FakeItem& item, std::vector<std::string>& keys) {
    if (!item.service) return;
    const std::string path = url_path(item.url);
    keys.push_back(path);
    if (path.starts_with("/portal")) keys.push_back(path.substr(7));
}

const FakeItem* service_item(const FakeOrg& org, const std::string& service_path) {
    return org.first_item_by(replica_service_keys, service_path);
}

bool offers_extract(const std::string& capabilities) {
    std::stringstream names(capabilities);
    for (std::string name; std::getline(names, name, ',');)
        if (name == "Extract") return true;
    return false;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

json substitute(const json& value, const std::string& result_url) {
    if (value.is_string()) {
        auto text = value.get<std::string>();
        replace_all(text, "{result}", result_url);
        return text;
    }
    if (value.is_object() || value.is_array()) {
        json out = value;
        for (auto& v : out) v = substitute(v, result_url);
        return out;
    }
    return value;
}

}  // namespace

struct FakeReplicas::Shared {
    mutable std::mutex mutex;
    std::deque<FakeResponse> scripted;
    std::vector<json> job_script;
    std::map<std::string, std::pair<std::vector<json>, std::size_t>> jobs;  // id -> statuses, reads
    std::vector<Submission> submissions;
    long next_id = 1;
    std::string id_prefix = "job";
    std::string status_url_key = "statusUrl";
    bool one_layers_value = false;
    std::map<std::string, std::set<std::int64_t>> job_layers;  // job id -> the layers it read (one_layers_value)
    int status_reads = 0;
    std::deque<Result> results;
    std::deque<std::vector<json>> next_jobs;
    std::function<void(const std::string&)> status_hook;
    int result_downloads = 0;
    JobPlanner planner;
};

FakeReplicas::FakeReplicas(FakePortal& portal) : shared_(std::make_shared<Shared>()) {
    auto shared = shared_;
    FakePortal* fake = &portal;
    portal.add_route("POST", R"((.*/FeatureServer)/createReplica)", [shared, fake](const FakeRequest& req) {
        const std::string service_path = req.matches.at(0);
        std::unique_lock lock(shared->mutex);
        Submission sub{req.params, service_path, true};
        if (!shared->scripted.empty()) {
            auto answer = shared->scripted.front();
            shared->scripted.pop_front();
            shared->submissions.push_back(std::move(sub));
            return answer;
        }
        const auto planner = shared->planner;
        lock.unlock();
        std::optional<FakeService> model;
        const auto capabilities = fake->with_org([&](const FakeOrg& org) -> std::optional<std::string> {
            if (const auto* item = service_item(org, service_path)) {
                model = *item->service;
                return item->service->extra.value("capabilities", std::string());
            }
            return std::nullopt;
        });
        const auto planned = planner && model && capabilities && offers_extract(*capabilities)
                                 ? planner(req.params, *model)
                                 : std::nullopt;
        lock.lock();
        if (!capabilities) {
            shared->submissions.push_back(std::move(sub));
            return FakeResponse::error(400, "Invalid URL", {"Service not found"});
        }
        if (!offers_extract(*capabilities)) {
            shared->submissions.push_back(std::move(sub));
            return FakeResponse::error(400, "Unable to create replica.", {"Extract capability is not enabled"});
        }
        sub.refused = false;
        shared->submissions.push_back(std::move(sub));
        const std::string id = shared->id_prefix + std::to_string(shared->next_id++);
        // The job lives under the service's own address as the request named it (the "/portal"
        // prefix included), so it shares the service's server root.
        const std::string job_url = "https://" + req.host + req.path.substr(0, req.path.rfind("/createReplica")) + "/jobs/" + id;
        std::vector<json> statuses = shared->job_script;
        if (planned) {
            statuses = *planned;
        } else if (!shared->next_jobs.empty()) {
            statuses = std::move(shared->next_jobs.front());
            shared->next_jobs.pop_front();
        }
        if (statuses.empty())
            statuses = {{{"status", "Pending"}}, {{"status", "ExportingData"}},
                        {{"status", "Completed"}, {"resultUrl", "{result}"}}};
        for (auto& s : statuses) s = substitute(s, job_url + "/result.zip");
        shared->jobs[id] = {std::move(statuses), 0};
        if (shared->one_layers_value) {
            const auto values = form_values(req.params, "layers");
            std::set<std::int64_t> read;
            if (!values.empty())
                for (const auto& v : form_layer_ids({{"layers", values.back()}})) read.insert(std::stoll(v));
            shared->job_layers[id] = std::move(read);
        }
        // A service model may name its own spelling of the status address's key.
        const std::string key = model && model->extra.contains("status_url_key")
                                    ? model->extra["status_url_key"].get<std::string>()
                                    : shared->status_url_key;
        return FakeResponse::json({{key, job_url}});
    });
    portal.add_route("GET", R"((.*/FeatureServer)/jobs/([^/]+)/result\.zip)", [shared, fake](const FakeRequest& req) {
        const std::string service_path = req.matches.at(0);
        const bool ranged = !req.range.empty();
        Result kind = Result::Model;
        std::optional<std::set<std::int64_t>> read_layers;
        {
            std::lock_guard lock(shared->mutex);
            if (const auto it = shared->job_layers.find(req.matches.at(1)); it != shared->job_layers.end())
                read_layers = it->second;
            ++shared->result_downloads;
            if (!shared->results.empty()) {
                kind = shared->results.front();
                if (!ranged) shared->results.pop_front();
            }
        }
        if (kind == Result::Forbidden) 
            return raw_response(403, R"({"error": {"code": 403, "message": "You do not have permissions."}})");
        if (kind == Result::NotZip) {
            auto answer = FakeResponse::bytes("this is not an archive");
            answer.honour_range = true;
            return answer;
        }
        auto service = fake->with_org([&](const FakeOrg& org) -> std::optional<FakeService> {
            if (const auto* item = service_item(org, service_path)) return *item->service;
            return std::nullopt;
        });
        if (!service) return FakeResponse::error(400, "Job not found");
        if (read_layers)
            for (auto* list : {&service->layers, &service->tables})
                std::erase_if(*list, [&](const FakeLayer& layer) { return !read_layers->contains(layer.id); });
        if (kind == Result::Shortfall)
            for (auto* list : {&service->layers, &service->tables})
                for (auto& layer : *list) layer.count /= 2;
        FgdbShape shape;
        shape.empty_rows = kind == Result::ZeroRows;
        shape.empty_attachments = kind == Result::EmptyAttachments;
        shape.version = kind == Result::Version5 ? 5 : 3;
        auto answer = FakeResponse::bytes(fgdb_zip(*service, shape), "application/zip");
        answer.honour_range = true;
        if (kind == Result::Cut && !ranged) answer.cut_after = answer.body.size() / 2;
        return answer;
    });
    portal.add_route("GET", R"(.*/FeatureServer/jobs/([^/]+))", [shared](const FakeRequest& req) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(shared->mutex);
            hook = shared->status_hook;
        }
        if (hook) hook(req.matches.at(0));
        std::lock_guard lock(shared->mutex);
        ++shared->status_reads;
        const auto it = shared->jobs.find(req.matches.at(0));
        if (it == shared->jobs.end()) return FakeResponse::error(400, "Job not found");
        auto& [statuses, reads] = it->second;
        const auto& answer = statuses[std::min(reads, statuses.size() - 1)];
        ++reads;
        if (answer.is_object() && answer.contains("_raw")) {
            FakeResponse raw;
            raw.status = answer.value("_http", 200);
            raw.body = answer["_raw"].get<std::string>();
            return raw;
        }
        return FakeResponse::json(answer);
    });
}

void FakeReplicas::script_submissions(std::vector<FakeResponse> answers) {
    std::lock_guard lock(shared_->mutex);
    shared_->scripted.assign(answers.begin(), answers.end());
}

void FakeReplicas::script_jobs(std::vector<nlohmann::json> statuses) {
    std::lock_guard lock(shared_->mutex);
    shared_->job_script = std::move(statuses);
}

void FakeReplicas::set_job_planner(JobPlanner planner) {
    std::lock_guard lock(shared_->mutex);
    shared_->planner = std::move(planner);
}

void FakeReplicas::set_job_id_prefix(std::string prefix) {
    std::lock_guard lock(shared_->mutex);
    shared_->id_prefix = std::move(prefix);
}

void FakeReplicas::keep_one_layers_value(bool on) {
    std::lock_guard lock(shared_->mutex);
    shared_->one_layers_value = on;
}

void FakeReplicas::set_status_url_key(std::string key) {
    std::lock_guard lock(shared_->mutex);
    shared_->status_url_key = std::move(key);
}

std::vector<FakeReplicas::Submission> FakeReplicas::submissions() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->submissions;
}

void FakeReplicas::script_results(std::vector<Result> results) {
    std::lock_guard lock(shared_->mutex);
    shared_->results.assign(results.begin(), results.end());
}

void FakeReplicas::script_next_jobs(std::vector<std::vector<nlohmann::json>> sequences) {
    std::lock_guard lock(shared_->mutex);
    shared_->next_jobs.assign(sequences.begin(), sequences.end());
}

void FakeReplicas::on_status_read(std::function<void(const std::string& job_id)> hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->status_hook = std::move(hook);
}

int FakeReplicas::result_downloads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->result_downloads;
}

int FakeReplicas::status_reads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status_reads;
}

FakeResponse raw_response(int status, std::string body, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

std::vector<std::string> form_values(const ParamList& form, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : form)
        if (k == name) out.push_back(v);
    return out;
}

std::vector<std::string> form_layer_ids(const ParamList& form) {
    std::vector<std::string> ids;
    for (const auto& value : form_values(form, "layers")) {
        std::stringstream list(value);
        for (std::string id; std::getline(list, id, ',');)
            if (!id.empty()) ids.push_back(id);
    }
    return ids;
}

}  // namespace vellumir::testing
