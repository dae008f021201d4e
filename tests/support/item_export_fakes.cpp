/*
 * Plays a portal's export of a feature service through three routes: the submission makes a
 * temporary item and a job, the status route steps through that job's answers, and the data route
 * serves the item's bytes. The routes and the FakeItemExports object share one Shared state, which
 * the setters fill and the handlers consume under its mutex. The temporary item itself lives in
 * the portal's organization, so the data route finds it there by id. Scripted submissions and
 * downloads are used up before the modelled behaviour applies, while job answers are fixed for a
 * job when it is made.
 */
#include "support/item_export_fakes.hpp"

#include "support/gdb_zip.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

namespace vellumir::testing {

namespace {

using json = nlohmann::json;

// Temporary items are named so that their data route does not shadow any other item's.
constexpr const char* kIdPrefix = "tmpexp";

// Turns one scripted status object into a response. "_drop" wins over "_http"; with "_http", a
// "_raw" text is sent untouched as HTML, otherwise the object itself is the body without its
// "_http" key. For example, {"_http": 503, "status": "x"} is sent as status 503 with the body
// {"status":"x"}. An object with neither key goes out as ordinary JSON.
FakeResponse status_response(const json& answer) {
    if (answer.is_object() && answer.contains("_drop")) return FakeResponse::dropped();
    if (answer.is_object() && answer.contains("_http")) {
        FakeResponse raw;
        raw.status = answer["_http"].get<int>();
        if (answer.contains("_raw")) {
            raw.body = answer["_raw"].get<std::string>();
            raw.content_type = "text/html";
        } else {
            json body = answer;
            body.erase("_http");
            raw.body = body.dump();
        }
        return raw;
    }
    return FakeResponse::json(answer);
}

}  // namespace

// The route handlers hold their own shared_ptr to this state, so it outlives the FakeItemExports
// object as long as the routes exist. The mutex guards all the other fields; user callbacks are
// copied out under it and called after it is released.
struct FakeItemExports::Shared {
    mutable std::mutex mutex;
    std::deque<FakeResponse> submissions_script;
    std::vector<json> job_script;
    std::deque<Result> results;
    std::deque<FakeResponse> downloads;
    std::optional<std::size_t> cut_whole;
    std::function<void(const std::string&)> status_hook;
    std::function<FakeResponse(const std::string&, const FakeRequest&)> other_format;
    JobPlanner planner;
    std::map<std::string, std::pair<std::vector<json>, std::size_t>> statuses;  // job id -> answers, reads
    std::vector<Job> jobs;
    // Numbers items and jobs alike and is never reset, so each export that passes the checks gets
    // a fresh id.
    long next_id = 1;
    int submissions = 0;
    int status_reads = 0;
    std::optional<FakeResponse> status_elsewhere;  // set: status known only on the export item
    std::optional<std::int64_t> creation_time;     // none: the real time
};

FakeItemExports::FakeItemExports(FakePortal& portal) : shared_(std::make_shared<Shared>()) {
    auto shared = shared_;
    FakePortal* fake = &portal;
    portal.add_route("POST", R"(/sharing/rest/content/users/([^/]+)/export)", [shared, fake](const FakeRequest& req) {
        const std::string owner = req.matches.at(0);
        const bool fgdb = req.param_or("exportFormat", "") == "File Geodatabase";
        Result result = Result::Model;
        std::function<FakeResponse(const std::string&, const FakeRequest&)> other_format;
        JobPlanner planner;
        {
            // Everything this call needs from the shared state is taken in one locked step. The
            // lock ends before the handlers, the planner and with_org run, so a callback may use
            // the public methods without blocking on the same mutex.
            std::lock_guard lock(shared->mutex);
            ++shared->submissions;
            // A scripted answer goes out before the token and item checks. It still counts as a
            // submission, but uses up no scripted result.
            if (!shared->submissions_script.empty()) {
                auto answer = shared->submissions_script.front();
                shared->submissions_script.pop_front();
                return answer;
            }
            // Only File Geodatabase exports take a scripted result, and one is used up even if the
            // request is refused further down.
            if (fgdb && !shared->results.empty()) {
                result = shared->results.front();
                shared->results.pop_front();
            }
            other_format = shared->other_format;
            planner = shared->planner;
        }
        if (req.user.empty()) return FakeResponse::error(499, "Token Required");
        if (!fgdb && other_format) return other_format(owner, req);
        if (!fgdb) return FakeResponse::error(400, "Invalid export format.");
        const std::string source_id = req.param_or("itemId", "");
        const std::string title = req.param_or("title", "");
        std::string export_id;
        std::optional<FakeResponse> refusal;
        std::optional<FakeService> model;
        fake->with_org([&](const FakeOrg& org) {
            const FakeItem* source = org.find_item(source_id);
            // The owner in the address must be the source item's owner; a missing item, one
            // without a service and a wrong owner all get the same refusal. The lambda returns
            // nothing, so the refusal is handed out through the optional.
            if (!source || !source->service || source->owner != owner) {
                refusal = FakeResponse::error(400, "Item '" + source_id + "' does not exist or is inaccessible.",
                                              {"Item does not exist or is inaccessible."});
                return;
            }
            // Copied so that the planner can read the service after with_org has ended. It is set
            // whenever there is no refusal, which the later dereference relies on.
            model = *source->service;
            FgdbShape shape;
            shape.empty_rows = result == Result::ZeroRows;
            shape.empty_attachments = result == Result::EmptyAttachments;
            shape.version = result == Result::Unreadable ? 5 : 3;
            FakeItem item;
            std::optional<std::int64_t> created;
            {
                // The mutex is taken inside with_org here, and nowhere in these routes is with_org
                // entered while the mutex is held. Keep that order, so that the two cannot wait on
                // each other if with_org locks too.
                std::lock_guard lock(shared->mutex);
                item.id = kIdPrefix + std::to_string(shared->next_id++);
                created = shared->creation_time;
            }
            item.title = title;
            item.type = "File Geodatabase";
            item.owner = owner;
            item.name = title + ".zip";
            using std::chrono::system_clock;
            item.created = item.modified = created.value_or(
                std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count());
            // The refusal text replaces the archive as the item's content, while its type and .zip
            // name stay the same, so only the bytes show the failure.
            item.file = result == Result::PermissionError
                            ? "You do not have permissions to access this resource or perform this operation."
                            : fgdb_zip(*source->service, shape);
            // Must be read before the item is moved into the organization on the next line.
            export_id = item.id;
            org.add_item(std::move(item));
        });
        if (refusal) return *refusal;
        auto planned = planner ? planner(*model) : std::nullopt;
        std::lock_guard lock(shared->mutex);
        // Item and job share their number: item tmpexp7 belongs to job exportjob7.
        const std::string job_id = "exportjob" + export_id.substr(std::string(kIdPrefix).size());
        std::vector<json> statuses = planned ? std::move(*planned) : shared->job_script;
        // By default the job is done at the first status read, so that a run does not wait a poll interval.
        if (statuses.empty()) statuses = {{{"status", "completed"}}};
        // The list holds at least one answer by now, which the status route needs to find its last
        // index. The job keeps its own copy, so a later script_jobs leaves it unchanged.
        shared->statuses[job_id] = {std::move(statuses), 0};
        shared->jobs.push_back({job_id, export_id, source_id});
        return FakeResponse::json({{"type", "Feature Service"}, {"size", 0}, {"jobId", job_id},
                                   {"exportItemId", export_id}, {"serviceItemId", source_id}, {"exportFormat",
                                   "File Geodatabase"}});
    });

    portal.add_route("GET", R"(/sharing/rest/content/users/([^/]+)/items/([^/]+)/status)",
                     [shared](const FakeRequest& req) {
                         const std::string job_id = req.param_or("jobId", "");
                         std::function<void(const std::string&)> hook;
                         {
                             std::lock_guard lock(shared->mutex);
                             hook = shared->status_hook;
                         }
                         // Called before the lock is taken, so the hook may call methods such as
                         // jobs() or script_jobs(); status_reads() does not yet include this read.
                         if (hook) hook(job_id);
                         std::lock_guard lock(shared->mutex);
                         ++shared->status_reads;
                         const auto it = shared->statuses.find(job_id);
                         if (it == shared->statuses.end() || req.param_or("jobType", "") != "export")
                             return FakeResponse::error(400, "Job not found");
                         // Checked on each read, so it also applies to jobs made earlier. A read
                         // sent to another item id is counted in status_reads but does not move
                         // the job's sequence on.
                         if (shared->status_elsewhere) {
                             const auto job = std::find_if(shared->jobs.begin(), shared->jobs.end(),
                                                           [&](const Job& j) { return j.job_id == job_id; });
                             if (job == shared->jobs.end() || job->export_item_id != req.matches.at(1))
                                 return *shared->status_elsewhere;
                         }
                         auto& [answers, reads] = it->second;
                         // Past the end the last answer repeats: with two answers, reads 0, 1, 2
                         // and 3 give indexes 0, 1, 1 and 1.
                         const json answer = answers[std::min(reads, answers.size() - 1)];
                         ++reads;
                         return status_response(answer);
                     });

    // The pattern takes only the prefix followed by digits, so data requests for other item ids
    // fall to other routes.
    portal.add_route("GET", std::string(R"(/sharing/rest/content/items/()") + kIdPrefix + R"([0-9]+)/data)",
                     [shared, fake](const FakeRequest& req) {
                         {
                             std::lock_guard lock(shared->mutex);
                             if (!shared->downloads.empty()) {
                                 auto answer = shared->downloads.front();
                                 shared->downloads.pop_front();
                                 return answer;
                             }
                         }
                         // A missing item and one the caller may not view both come back as
                         // nullopt and get the same 400.
                         const auto bytes = fake->with_org([&](const FakeOrg& org) -> std::optional<std::string> {
                             const FakeItem* item = org.find_item(req.matches.at(0));
                             if (!item || !org.can_view(org.find_user(req.user), *item)) return std::nullopt;
                             return item->file_bytes();
                         });
                         if (!bytes) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
                         auto answer = FakeResponse::bytes(*bytes, "application/zip");
                         answer.headers.emplace_back("Accept-Ranges", "bytes");
                         // The cut applies only to reads without a Range header, so a client whose
                         // whole read broke off can fetch the rest by range.
                         if (!req.range.empty()) {
                             answer.honour_range = true;  // the part asked for, as 206
                         } else {
                             std::lock_guard lock(shared->mutex);
                             answer.cut_after = shared->cut_whole;
                         }
                         return answer;
                     });
}

// Replaces whatever answers are still waiting instead of adding to them; script_results and
// script_downloads do the same.
void FakeItemExports::script_submissions(std::vector<FakeResponse> answers) {
    std::lock_guard lock(shared_->mutex);
    shared_->submissions_script.assign(answers.begin(), answers.end());
}

void FakeItemExports::set_creation_time(std::int64_t ms) {
    std::lock_guard lock(shared_->mutex);
    shared_->creation_time = ms;
}

// Not used up by jobs: each later job without a planned sequence starts this one from its
// beginning.
void FakeItemExports::script_jobs(std::vector<nlohmann::json> statuses) {
    std::lock_guard lock(shared_->mutex);
    shared_->job_script = std::move(statuses);
}

void FakeItemExports::script_results(std::vector<Result> results) {
    std::lock_guard lock(shared_->mutex);
    shared_->results.assign(results.begin(), results.end());
}

void FakeItemExports::script_downloads(std::vector<FakeResponse> answers) {
    std::lock_guard lock(shared_->mutex);
    shared_->downloads.assign(answers.begin(), answers.end());
}

void FakeItemExports::cut_whole_downloads(std::size_t bytes) {
    std::lock_guard lock(shared_->mutex);
    shared_->cut_whole = bytes;
}

void FakeItemExports::set_job_planner(JobPlanner planner) {
    std::lock_guard lock(shared_->mutex);
    shared_->planner = std::move(planner);
}

void FakeItemExports::status_only_on_export_item(FakeResponse elsewhere) {
    std::lock_guard lock(shared_->mutex);
    shared_->status_elsewhere = std::move(elsewhere);
}

void FakeItemExports::on_status_read(std::function<void(const std::string& job_id)> hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->status_hook = std::move(hook);
}

void FakeItemExports::on_other_format(std::function<FakeResponse(const std::string&, const FakeRequest&)> handler) {
    std::lock_guard lock(shared_->mutex);
    shared_->other_format = std::move(handler);
}

std::vector<FakeItemExports::Job> FakeItemExports::jobs() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->jobs;
}

int FakeItemExports::submissions() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->submissions;
}

int FakeItemExports::status_reads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->status_reads;
}

// Goes by the title the export caller chose, not by the id prefix, so an export submitted without
// the marker in its title is not listed.
std::vector<std::string> temporary_items(FakePortal& portal) {
    return portal.with_org([](const FakeOrg& org) {
        std::vector<std::string> ids;
        for (const auto& item : org.items)
            if (item.title.find("_TEMP_FOR_BACKUP_") != std::string::npos) ids.push_back(item.id);
        return ids;
    });
}

}  // namespace vellumir::testing
