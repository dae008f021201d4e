#pragma once
// The Item Export endpoints of a fake portal, on the feature-service model of its items:
//   POST content/users/<owner>/export   (itemId, exportFormat "File Geodatabase", title) makes a
//        temporary item of type "File Geodatabase" with that title, owned by <owner>, created
//        now (or at the creation time set), whose data is the File Geodatabase export of the source item's service, and
//        answers {"jobId", "exportItemId"}; scripted answers (any body or status) come first;
//   GET  content/users/<user>/items/<source id>/status?jobType=export&jobId=...   plays the
//        job's status sequence, the last answer repeating: a planned one, else the scripted one,
//        else "completed" (with status_only_on_export_item, only on the export item's id);
//   GET  content/items/<temporary id>/data   the temporary item's bytes, from the Range start
//        with 206; scripted answers come first, and whole reads can be cut short.
// Deleting a temporary item is FakeCapabilities' item delete.

#include "support/fake_portal.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {

class FakeItemExports {
public:
    explicit FakeItemExports(FakePortal& portal);
    FakeItemExports(const FakeItemExports&) = delete;
    FakeItemExports& operator=(const FakeItemExports&) = delete;

    // The next export calls get these answers, in order, and make no item.
    void script_submissions(std::vector<FakeResponse> answers);
    // The temporary items made from now on are created at this time (milliseconds since the
    // epoch), not at the real time: for a run whose clean-up stamp lies ahead of the real time.
    void set_creation_time(std::int64_t ms);
    // Status answers of the jobs made from now on. An answer object with "_http" (and "_raw")
    // is sent with that status (and that body as it is); one with "_drop" closes the
    // connection. Empty: "completed" at once.
    void script_jobs(std::vector<nlohmann::json> statuses);
    // What the temporary items made from now on hold, in order; then the model again.
    enum class Result {
        Model,             // the export of the service as modelled
        ZeroRows,          // every feature table empty
        EmptyAttachments,  // attachment tables present, all empty
        Unreadable,        // feature tables in a format the checks cannot count
        PermissionError,   // the portal's permission refusal in place of the archive
    };
    void script_results(std::vector<Result> results);
    // The next data downloads of temporary items (GET only) get these answers, in order.
    void script_downloads(std::vector<FakeResponse> answers);
    // From now on a data read without a Range header gets only the first `bytes` bytes of the
    // archive before the connection closes; a read from a Range start answers normally.
    void cut_whole_downloads(std::size_t bytes);
    // Plans the status answers of a File Geodatabase export from the source service as modelled;
    // none keeps the scripted or default answers. Called outside the fake's lock.
    using JobPlanner = std::function<std::optional<std::vector<nlohmann::json>>(const FakeService& service)>;
    void set_job_planner(JobPlanner planner);
    // From now on a job's status is known only on its export item: a status read on any other
    // item id gets `elsewhere` (the portal's error envelope, an HTTP 404, ...).
    void status_only_on_export_item(FakeResponse elsewhere);
    // Called with the job id on every status read, before it is answered (not under the fake's lock).
    void on_status_read(std::function<void(const std::string& job_id)> hook);
    // Export calls for any format but "File Geodatabase" are answered by this handler (with the
    // owner named in the address); without one they get "Invalid export format.".
    void on_other_format(std::function<FakeResponse(const std::string& owner, const FakeRequest&)> handler);

    struct Job {
        std::string job_id;
        std::string export_item_id;
        std::string source_item_id;
    };
    std::vector<Job> jobs() const;
    int submissions() const;
    int status_reads() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// Ids of the portal's items whose title holds the temporary-item marker.
std::vector<std::string> temporary_items(FakePortal& portal);

}  // namespace vellumir::testing
