#pragma once
// The replica endpoints of a fake hosted feature service, on a FakePortal:
//   POST <service>/createReplica   answers {"statusUrl"} (or "statusURL") for a service offering Extract, else the
//                                  refusal "Extract capability is not enabled"; scripted answers
//                                  (any body, status or a dropped connection) come first;
//   GET  <service>/jobs/<n>        plays the job's status sequence; the last answer repeats;
//   GET  <service>/jobs/<n>/result.zip  the File Geodatabase export of the service's model (with
//                                  keep_one_layers_value, of the layers the job read), or a
//                                  scripted variant; a Range request gets the part asked for (206)
//                                  of the archive the next whole read would get.
// Every submission's form is kept, so tests can read the layers and queries that were sent.

#include "support/fake_portal.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {

class FakeReplicas {
public:
    explicit FakeReplicas(FakePortal& portal);
    FakeReplicas(const FakeReplicas&) = delete;
    FakeReplicas& operator=(const FakeReplicas&) = delete;

    // The next createReplica calls get these answers, in order; then the model answers again.
    void script_submissions(std::vector<FakeResponse> answers);
    // Status answers of jobs accepted from now on, in order. "{result}" in a text becomes the
    // job's result address. Empty: Pending, ExportingData, then Completed with a resultUrl.
    void script_jobs(std::vector<nlohmann::json> statuses);
    // What a result download answers.
    enum class Result {
        Model,             // the export of the service as modelled
        ZeroRows,          // every feature table empty
        EmptyAttachments,  // attachment tables present, all empty
        Shortfall,         // half of each table's rows
        Version5,          // feature tables in a format the checks cannot read
        NotZip,            // bytes that are no archive
        Forbidden,         // HTTP 403
        Cut,               // the model's export, the connection closed after half its bytes
    };
    // The next whole-body result downloads answer these, in order; then the model again. Range
    // requests (a size probe, a resumed download) leave the script as it is.
    void script_results(std::vector<Result> results);
    int result_downloads() const;

    // Status sequences of the next accepted jobs, one per job in order; later jobs play the
    // script_jobs sequence.
    void script_next_jobs(std::vector<std::vector<nlohmann::json>> sequences);
    // Called with the job id on every status read, before it is answered (not under the fake's lock).
    void on_status_read(std::function<void(const std::string& job_id)> hook);

    // Plans the status sequence of an accepted job from its form and the service as modelled;
    // none keeps the scripted or default sequence. Called outside the fake's lock.
    using JobPlanner =
        std::function<std::optional<std::vector<nlohmann::json>>(const ParamList& form, const FakeService& service)>;
    void set_job_planner(JobPlanner planner);

    // Job ids are this prefix and a count from 1 ("job1", "job2", ...).
    void set_job_id_prefix(std::string prefix);
    // On: the service reads one value of a repeated "layers" field (the last), as some servers
    // do, and its results hold only the layers and tables it read.
    void keep_one_layers_value(bool on);
    // The key under which an accepted submission names its status address: "statusUrl" (the
    // default) or "statusURL", as servers spell it either way. A service whose model has
    // "status_url_key" uses that one.
    void set_status_url_key(std::string key);

    struct Submission {
        ParamList form;
        std::string service_path;
        bool refused = false;  // answered by a script or the Extract refusal, no job made
    };
    std::vector<Submission> submissions() const;
    // Status reads of every job so far.
    int status_reads() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// An answer with any body, status and content type (malformed bodies, HTML error pages).
FakeResponse raw_response(int status, std::string body, std::string content_type = "application/json; charset=utf-8");

// Every value of a form field, in order.
std::vector<std::string> form_values(const ParamList& form, const std::string& name);
// The layer ids a createReplica form asks for, in order: the values of every "layers" field,
// each a list of ids separated by commas.
std::vector<std::string> form_layer_ids(const ParamList& form);

}  // namespace vellumir::testing
