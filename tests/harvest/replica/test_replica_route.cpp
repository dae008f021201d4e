// The whole replica route against the fake portal over HTTPS, on the fake clock: the stage
// planning, the compatibility ladder with its retries and ends, the driver's scan mode, layer
// exclusion and error crossover, and two attempts at one item running at once.

#include "harvest/replica/replica_route.hpp"

#include "companions/runtime/clock.hpp"
#include "download/download.hpp"
#include "harvest/replica/replica_fixture.hpp"
#include "support/refusals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeResponse;
using testing::ReplicaRouteRun;
using testing::ScopedLogCapture;
using testing::last_trace;

// ---- Stage planning ----

TEST(ReplicaStages, PlannedFromTheServiceCapabilities) {
    // original is the set of capabilities as read from the service, which the planner hands back
    // next to the stages.
    struct Case {
        std::optional<std::string> capabilities;
        std::vector<std::string> stages;
        std::set<std::string> original;
    };
    // The first stage leaves the service as it is, and the later ones add only what is missing.
    // With Extract present, "Extract only" would change nothing and "Extract + Sync" would equal
    // "Sync only", so both drop out. The blank in "Query, Extract" must be trimmed, or Extract
    // would look missing.
    const Case cases[] = {
        {std::nullopt, {"unchanged", "Extract only", "Sync only", "Extract + Sync"}, {}},
        {"Query", {"unchanged", "Extract only", "Sync only", "Extract + Sync"}, {"Query"}},
        {"Query, Extract", {"unchanged", "Sync only"}, {"Query", "Extract"}},
        {"Query,Sync", {"unchanged", "Extract only"}, {"Query", "Sync"}},
        {"Query,Extract,Sync", {"unchanged"}, {"Query", "Extract", "Sync"}},
        // Names are compared exactly: "extract" is not Extract.
        {"Query,extract", {"unchanged", "Extract only", "Sync only", "Extract + Sync"}, {"Query", "extract"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capabilities.value_or("<none>"));
        // Declared anew for each row, because the planner fills it through a reference.
        std::set<std::string> original;
        const auto stages = plan_replica_stages(c.capabilities, original);
        std::vector<std::string> names;
        for (const auto& s : stages) names.push_back(s.name);
        EXPECT_EQ(names, c.stages);
        EXPECT_EQ(original, c.original);
    }
    std::set<std::string> original;
    const auto stages = plan_replica_stages("Query", original);
    // The empty list is what makes the first stage free of side effects: there is nothing to
    // enable and so nothing to restore.
    EXPECT_TRUE(stages[0].additions.empty());
    EXPECT_EQ(stages[3].additions, (std::vector<std::string>{"Extract", "Sync"}));
}

// ---- The ladder through the whole route ----

FakeResponse refusal(const std::string& message, const std::string& detail) {
    // The ladder tells refusals apart by their text, since the code is 400 each time. "geometry is
    // required" asks for another try with an extent, while a message about Extract leads on to the
    // next stage.
    return FakeResponse::error(400, message, {detail});
}

struct LadderCase {
    const char* name;
    // Also the value the service must show again at the end. With the default, the first stage is
    // refused by the model for lack of Extract.
    std::string capabilities = "Query";
    int turn = 1;
    std::vector<FakeResponse> submissions;               // scripted before the model answers
    // The outer list goes by accepted job, the inner one by successive status reads of that job.
    // Refused submissions create no job and use up no entry.
    std::vector<std::vector<json>> jobs;                 // per accepted job
    bool refuse_capability_change = false;
    // Expected.
    RouteAnswer answer;
    // One line per try and not per stage, so a stage repeated with geometry or with the longer
    // hold appears twice.
    std::vector<std::string> stage_lines;                // "<stage> geometry=<g> hold_until_completion=<h>"
    // Runs parallel to stage_lines, but is taken from the forms the portal received, so it shows
    // that the announced geometry was really sent.
    std::vector<bool> geometry_sent;                     // per submission
    std::string outcome;
    // Also stands for the handover: a row with a reason expects the item in the Item Export queue,
    // and a row without one expects it not to be there.
    std::string reason;                                  // stored failure reason, a prefix
};

TEST(ReplicaLadder, EachPathToAReplicaOrToItemExport) {
    // "{result}" is a placeholder that the fake replaces with the job's own download address,
    // which is not known when the table is written.
    const json completed = {{"status", "Completed"}, {"resultUrl", "{result}"}};
    // A refusal that comes after the job was accepted. The ladder has to treat it like a refused
    // submission and not like a broken export.
    const json refused_after = {{"status", "Failed"},
                                {"error", {{"code", 400}, {"message", "Extract capability is not enabled"}}}};
    // In the held row the model refuses "unchanged", then job 1 of "Extract only" goes from
    // Pending to Failed. The same stage is sent again, now holding the capability until job 2
    // completes. That makes three submissions but two jobs.
    const LadderCase cases[] = {
        {.name = "refused for lack of Extract, then Extract enabled", .answer = "Success",
         .stage_lines = {"unchanged geometry=False hold_until_completion=False",
                         "Extract only geometry=False hold_until_completion=False"},
         .geometry_sent = {false, false}, .outcome = "outcome=success"},
        {.name = "geometry refused without an extent", .capabilities = "Query,Extract",
         .submissions = {refusal("Unable to create replica", "geometry is required")},
         .stage_lines = {"unchanged geometry=False hold_until_completion=False"}, .geometry_sent = {false},
         .outcome = "outcome=compatibility_ladder_to_export_fs",
         .reason = "createReplica compatibility paths were exhausted: unchanged: geometry: "},
        // From turn 50 on the online service's extent is read, so the stage is repeated with it.
        {.name = "geometry retry with the extent", .capabilities = "Query,Extract", .turn = 50,
         .submissions = {refusal("Unable to create replica", "geometry is required")}, .answer = "Success",
         .stage_lines = {"unchanged geometry=False hold_until_completion=False",
                         "unchanged geometry=True hold_until_completion=False"},
         .geometry_sent = {false, true}, .outcome = "outcome=success"},
        {.name = "refused after acceptance, then held until completion",
         .jobs = {{json{{"status", "Pending"}}, refused_after}, {json{{"status", "ExportingData"}}, completed}},
         .answer = "Success",
         .stage_lines = {"unchanged geometry=False hold_until_completion=False",
                         "Extract only geometry=False hold_until_completion=False",
                         "Extract only geometry=False hold_until_completion=True"},
         .geometry_sent = {false, false, false}, .outcome = "outcome=success"},
        {.name = "capability change refused for lack of permission", .refuse_capability_change = true,
         .stage_lines = {"unchanged geometry=False hold_until_completion=False"}, .geometry_sent = {false},
         .outcome = "outcome=compatibility_ladder_to_export_fs",
         .reason = "The account could create/read the service but could not temporarily update replica capabilities; "
                   "trying the alternate full-fidelity export method.: Extract only could not be applied: "},
        {.name = "every stage refused",
         .submissions = {refusal("Unable to create replica", "Extract capability is not enabled"),
                         refusal("Error getting job resource", "x"), refusal("Error getting job resource", "x"),
                         refusal("Error getting job resource", "x")},
         .stage_lines = {"unchanged geometry=False hold_until_completion=False",
                         "Extract only geometry=False hold_until_completion=False",
                         "Sync only geometry=False hold_until_completion=False",
                         "Extract + Sync geometry=False hold_until_completion=False"},
         .geometry_sent = {false, false, false, false}, .outcome = "outcome=compatibility_ladder_to_export_fs",
         .reason = "createReplica compatibility paths were exhausted: Extract + Sync: job_resource: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        const PortalItem item = f.add("rp1", "Parcels", testing::replica_service(c.capabilities));
        f.replicas.script_submissions(c.submissions);
        f.replicas.script_next_jobs(c.jobs);
        // Refuses the admin call that would enable Extract. The route must then give up the
        // ladder, as the remaining stages need the same call.
        if (c.refuse_capability_change)
            f.run->script(".*/rest/admin/services/Parcels/FeatureServer/updateDefinition",
                          {testing::Fault::envelope(403, "You do not have permissions to access this resource.")});
        ScopedLogCapture logs;

        const ReplicaAnswer answer = f.call(item, c.turn);

        EXPECT_EQ(answer.text, c.answer);
        std::vector<std::string> lines;
        // Cuts each log line behind "stage=", whose length is 6, so the table can list stage,
        // geometry and hold without the common beginning.
        for (const auto& m : logs->find("Parcels: createReplica compatibility stage="))
            lines.push_back(m.substr(m.find("stage=") + 6));
        EXPECT_EQ(lines, c.stage_lines);
        std::vector<bool> geometry;
        // Presence is what counts: a submission without an extent must leave the field out
        // altogether.
        for (const auto& s : f.replicas.submissions()) geometry.push_back(!testing::form_values(s.form, "geometry").empty());
        EXPECT_EQ(geometry, c.geometry_sent);
        EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), c.outcome);
        EXPECT_EQ(f.queued_for_item_export("rp1"), !c.reason.empty());
        // Every temporary change is undone and its record gone.
        EXPECT_EQ(f.capabilities("Parcels"), c.capabilities);
        {
            // The ledger has its own lock, and this scope releases it before the state lock is
            // taken below, so the test does not hold both at once.
            std::lock_guard ledger(f.run.state->capability_ledger_lock);
            EXPECT_TRUE(f.run.state->reset_capabilities_dict.empty()) << f.run.state->reset_capabilities_dict.dump();
        }
        auto lock = f.run.state->lock();
        const auto reason = f.run.state->failure_reasons.find("rp1");
        if (c.reason.empty()) {
            EXPECT_EQ(reason, f.run.state->failure_reasons.end());
        } else {
            ASSERT_NE(reason, f.run.state->failure_reasons.end());
            // rfind with position 0 tests for a prefix. What follows the prefix is the detail of
            // the refusal, which the table leaves open.
            EXPECT_EQ(reason->second.rfind(c.reason, 0), 0u) << reason->second;
        }
        // The ladder may have sent several submissions, so the saved file is opened to show that
        // the last one brought the whole service, 22 rows.
        if (c.answer == "Success") {
            const fs::path zip = f.export_folder(item) / "Parcels_rp1.zip";
            EXPECT_TRUE(download::validate_zip_file(zip.string()));
            EXPECT_EQ(download::check_fgdb_has_data(zip.string()), 12 + 6 + 4);
        }
    }
}

TEST(ReplicaLadder, CancelledBetweenStagesEndsWithNothingAndRestoresTheChange) {
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    // Without Extract the first stage is refused, so a capability has already been changed on the
    // service when the cancellation arrives.
    const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query"));
    // "Extract only" is accepted and then refused; the run is cancelled while that job is read.
    f.replicas.script_next_jobs({{json{{"status", "Failed"}, {"error", {{"message", "Error getting job resource"}}}}}});
    // Setting the flag from inside the status read fixes the moment: the job is under way, and the
    // next check of the flag comes before another stage can start.
    f.replicas.on_status_read([&](const std::string&) { f.run.state->_cancelled = true; });
    ScopedLogCapture logs;
    const ReplicaAnswer answer = f.call(item);
    EXPECT_FALSE(answer.text);
    EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), "outcome=cancelled_before_capability_stage");
    // Cancelling must not skip the restore, or the service would keep Extract enabled after the
    // run.
    EXPECT_EQ(f.capabilities("Parcels"), "Query");
    // A cancelled item is not a failed one, so it must not turn up as work for the next route.
    EXPECT_FALSE(f.queued_for_item_export("rp1"));
}

// ---- The driver ----

TEST(ReplicaDriver, ScanModeAndTheScanTurnsFailedJob) {
    {
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
        ScopedLogCapture logs;
        // With download_result off, the route stops once the job completes. The caller learns that
        // the layers can be exported, and nothing is saved.
        const ReplicaAnswer answer = f.call(item, 75, {.return_attachments = false, .download_result = false});
        // Written in lower case, unlike the "Success" of a saved archive, so a caller can tell the
        // two apart. The item's status stays PENDING for the same reason.
        EXPECT_EQ(answer.text, "success");
        EXPECT_FALSE(answer.job_status);
        EXPECT_EQ(f.replicas.result_downloads(), 0);
        EXPECT_EQ(f.status("rp1"), ItemStatus::PENDING);
        EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), "outcome=scan_only_success");
    }
    {
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query"));
        // "bad feature 7" is no compatibility refusal, so the ladder does not go on to another
        // stage. The failed job's status goes back to the caller, which can read the cause from
        // it.
        f.replicas.script_jobs({json{{"status", "Failed"}, {"error", {{"code", 500}, {"message", "bad feature 7"}}}}});
        const ReplicaAnswer answer = f.call(item, 75, {.download_result = false});
        EXPECT_FALSE(answer.text);
        // Stops here when no status came back, since the next line dereferences it.
        ASSERT_TRUE(answer.job_status);
        EXPECT_EQ((*answer.job_status)["error"]["message"], "bad feature 7");
        // The scan's failed job still leaves the service as it was.
        EXPECT_EQ(f.capabilities("Parcels"), "Query");
    }
}

TEST(ReplicaDriver, LayerExclusion) {
    struct Case {
        const char* name;
        std::vector<std::string> exclude;
        // True where nothing remains to be exported. The route must then end before it submits
        // anything.
        bool ends;
        std::vector<std::string> layers_sent;
        std::string line;  // empty: no exclusion line
    };
    // Id "9" is not in the service, so all three layers are sent and no exclusion line is logged.
    // Excluding all three ends the route with a server error in place of an archive.
    const Case cases[] = {
        {"one layer", {"1"}, false, {"0", "2"}, "Parcels: excluding layer(s) ['1'] from replica; 2 of 3 layers remain."},
        {"no present layer", {"9"}, false, {"0", "1", "2"}, ""},
        {"every layer", {"0", "1", "2"}, true, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
        ScopedLogCapture logs;
        const ReplicaAnswer answer = f.call(item, 3, {.exclude_layers = c.exclude});
        const auto subs = f.replicas.submissions();
        if (c.ends) {
            EXPECT_FALSE(answer.text);
            // A form without layers must not go out, because the portal would have to decide what
            // it means.
            EXPECT_TRUE(subs.empty());
            auto lock = f.run.state->lock();
            EXPECT_EQ(f.run.state->server_errors["rp1"], "All layers failed to export; nothing left to back up.");
            continue;
        }
        EXPECT_EQ(answer.text, "Success");
        // One submission is expected, and the check has to stop here if there is none, because its
        // form is read next.
        ASSERT_EQ(subs.size(), 1u);
        EXPECT_EQ(testing::form_layer_ids(subs[0].form), c.layers_sent);
        EXPECT_EQ(logs->has("excluding layer(s)"), !c.line.empty());
        if (!c.line.empty()) {
            EXPECT_TRUE(logs->has(c.line)) << logs->all();
        }
        // Leaving layers out makes the archive partial.
        const bool partial = c.layers_sent.size() < 3 || !c.exclude.empty();
        EXPECT_TRUE(fs::exists(f.export_folder(item) / (partial ? "PARTIAL_Parcels_rp1.zip" : "Parcels_rp1.zip")));
    }
}

TEST(ReplicaDriver, ServersInEitherDocumentedFormBackUpTheWholeService) {
    // Each server form gets the same whole archive from one job: a status address spelled
    // "statusURL", and a server that reads one value of a repeated "layers" field.
    struct Case {
        const char* name;
        // Applied to the fake before the route starts, so each row changes the server's behaviour
        // and nothing in the call.
        std::function<void(testing::FakeReplicas&)> form;
    };
    const Case cases[] = {
        {"as specified", [](testing::FakeReplicas&) {}},
        {"statusURL", [](testing::FakeReplicas& r) { r.set_status_url_key("statusURL"); }},
        {"one layers value", [](testing::FakeReplicas& r) { r.keep_one_layers_value(true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
        c.form(f.replicas);
        ScopedLogCapture logs;
        const ReplicaAnswer answer = f.call(item);
        EXPECT_EQ(answer.text, "Success");
        // A single job shows that the route understood the server the first time. Misreading the
        // status address or the layer list would cost a second submission or lose layers.
        EXPECT_EQ(f.replicas.submissions().size(), 1u);
        EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), "outcome=success");
        EXPECT_TRUE(fs::exists(f.export_folder(item) / "Parcels_rp1.zip"));
        // The file must not be marked as partial either, as that would report layers missing from
        // an archive that has them all.
        EXPECT_FALSE(fs::exists(f.export_folder(item) / "PARTIAL_Parcels_rp1.zip"));
        EXPECT_FALSE(f.queued_for_item_export("rp1"));
        // Every layer and table arrived: 12 + 6 parcels and roads, 4 owners.
        EXPECT_EQ(download::check_fgdb_has_data((f.export_folder(item) / "Parcels_rp1.zip").string()), 22);
    }
}

// createReplica, or the job's status reads, refused twice with 429 or 503: each is asked again
// within the request's tries, no sooner than the portal asked (or the sender's own 5 s), and the
// whole archive is saved.
struct ReplicaRefusal {
    testing::RefusalCase refusal;
    // A regular expression for the request path. It decides whether the submission or the status
    // read is refused.
    const char* endpoint;
};
// GoogleTest finds this function through the parameter's namespace and uses it in failure
// messages. Without it the parameter would be printed as raw bytes.
void PrintTo(const ReplicaRefusal& c, std::ostream* os) { *os << c.endpoint << "/" << c.refusal.name; }

class ReplicaRefusals : public ::testing::TestWithParam<ReplicaRefusal> {};

TEST_P(ReplicaRefusals, TheRequestIsAskedAgainAfterTheWaitAndTheArchiveSaved) {
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
    // Read from the fake clock before the first request, so the waits can be measured in fake time
    // and the test does not really sleep.
    const double start = wall_now();
    // Shared, because the scripted faults note the arrival times from the portal's side while the
    // test reads them here.
    auto arrivals = std::make_shared<testing::Arrivals>();
    f.run.portal().script(GetParam().endpoint, testing::refused(GetParam().refusal, 2, arrivals));
    ScopedLogCapture logs;
    const ReplicaAnswer answer = f.call(item);
    EXPECT_EQ(answer.text, "Success");
    EXPECT_FALSE(f.queued_for_item_export("rp1"));
    // Two refused tries and the one that gets through make three arrivals. The iterator range
    // below needs at least that many.
    ASSERT_GE(arrivals->times().size(), 3u);
    const auto times = arrivals->times();
    // Later arrivals are cut off, because a job may be polled again after it was answered, and
    // those pauses are ordinary polling and not a reaction to a refusal.
    testing::expect_waited(GetParam().refusal, {times.begin(), times.begin() + 3}, 5, start);
    EXPECT_EQ(download::check_fgdb_has_data((f.export_folder(item) / "Parcels_rp1.zip").string()), 22);
}

std::vector<ReplicaRefusal> replica_refusals() {
    std::vector<ReplicaRefusal> out;
    // Each refusal is paired with both endpoints, so a new refusal case brings two tests without a
    // change here.
    for (const auto& c : testing::refusal_cases()) {
        out.push_back({c, R"(.*/FeatureServer/createReplica)"});
        out.push_back({c, R"(.*/FeatureServer/jobs/[^/]+)"});
    }
    return out;
}

// Test names may hold letters, digits and underscores and must be unique. The prefix separates the
// two endpoints of one refusal, which would otherwise have the same name.
INSTANTIATE_TEST_SUITE_P(Replica, ReplicaRefusals, ::testing::ValuesIn(replica_refusals()), [](const auto& info) {
    return std::string(std::string_view(info.param.endpoint).find("create") != std::string_view::npos ? "submit_"
                                                                                                       : "poll_") +
           info.param.refusal.name;
});

// Refused on every try: a passing cause, handed on to Item Export with what the portal said.
TEST(ReplicaDriver, ASubmissionRefusedOnEveryTryIsHandedOnWithWhatThePortalSaid) {
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
    // Three refusals use up the request's tries. With fewer, a later try would reach the model and
    // the submission would succeed.
    f.run.portal().script(R"(.*/FeatureServer/createReplica)",
                          {Fault::status(429).retry_after("25"), Fault::status(429).retry_after("25"),
                           Fault::status(429).retry_after("25")});
    ScopedLogCapture logs;
    EXPECT_EQ(f.call(item).text, std::nullopt);
    EXPECT_TRUE(f.queued_for_item_export("rp1"));
    // A refusal of this kind may pass, so the item must stay open for Item Export and must not be
    // closed as FAILED.
    EXPECT_NE(f.status("rp1"), ItemStatus::FAILED);
    // The faults answer ahead of the replica model, so the model has seen no submission although
    // the portal was asked three times.
    EXPECT_EQ(f.replicas.submissions().size(), 0u);
    EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), "outcome=refused_to_item_export");
    auto lock = f.run.state->lock();
    EXPECT_EQ(f.run.state->failure_reasons["rp1"], "The portal refused with HTTP 429 and asked to wait 25 s");
}

TEST(ReplicaDriver, ErrorWhileConnectedGoesToItemExportWithTheChangeRestored) {
    // The service lacks Extract, so a temporary change is in force when the error strikes. That
    // gives the restore check below something to prove.
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query"));
    // A completed job without a result address cannot be downloaded.
    f.replicas.script_jobs({json{{"status", "Completed"}}});
    ScopedLogCapture logs;
    const ReplicaAnswer answer = f.call(item);
    EXPECT_FALSE(answer.text);
    EXPECT_TRUE(f.queued_for_item_export("rp1"));
    EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), "outcome=outer_exception_crossover_to_export_fs");
    EXPECT_TRUE(logs->has("Export exception for Parcels (Feature Service) rp1 [11]: ")) << logs->all();
    // The portal could be reached, so the error must not be taken for a lost connection and
    // retried in place.
    EXPECT_EQ(last_trace(*logs, "rp1", "CONN_RETRY_IN_PLACE"), "<none>");
    EXPECT_EQ(f.capabilities("Parcels"), "Query");
    auto lock = f.run.state->lock();
    // Leaving the route through an error has to clear the in-process entry too, or the item would
    // look as if it were still being exported.
    EXPECT_FALSE(contains_item(f.run.state->replica_in_process, "rp1"));
}

// A service on a server the run sent no token to (a Portal for ArcGIS member's run, the server
// listing refused, the services host proving nothing) answers 499 to the route's reads: no
// renewal, sign-in or other request variant can change that, so the route ends at once and hands
// the item on to Item Export, which asks only the portal, with the reason the report names.
TEST(ReplicaDriver, AServerThatGotNoTokenHandsTheItemOnAtOnceWithTheReason) {
    ReplicaRouteRun f(false);
    ScopedFakeClock clock;
    const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query"));
    // Has to come after the item is added and before the call, so that the route's first read
    // already meets a server that gets no token.
    testing::withhold_tokens_from_unproven_servers(*f.run.state);
    ScopedLogCapture logs;
    const auto reason = testing::withheld_reason();

    const ReplicaAnswer answer = f.call(item);

    EXPECT_FALSE(answer.text);
    EXPECT_NE(f.status("rp1"), ItemStatus::FAILED);
    EXPECT_TRUE(f.queued_for_item_export("rp1"));
    EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), "outcome=token_withheld_to_item_export");
    // Signing in again is pointless here and would cost time for each such item, so not a single
    // token request may appear.
    EXPECT_EQ(f.run->requests("/generateToken").size(), 0u) << "no renewal, no sign-in";
    EXPECT_TRUE(f.run->requests("/createReplica").empty());
    auto lock = f.run.state->lock();
    EXPECT_EQ(f.run.state->failure_reasons["rp1"], reason);
    // The same text is kept in a second map, so the report can tell these items from others that
    // failed for another reason.
    EXPECT_EQ(f.run.state->token_withheld_items["rp1"], reason);
}

TEST(ReplicaDriver, DefaultRouteTableRunsTheRoute) {
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
    // Calls the public entry point directly, without the fixture's call, so the route table is the
    // default one that a real run would use.
    EXPECT_EQ(create_replica(f.run.state, f.config, item, "", 1), "Success");
    EXPECT_EQ(f.status("rp1"), ItemStatus::SUCCESS);
}

TEST(ReplicaDriver, ArchiveWithoutRowsOfAServiceWithFeaturesByTurn) {
    const std::string reason =
        "Server returned FGDB with 0 rows despite reporting export success (service has features; server-side export bug)";
    struct Case {
        int turn;
        RouteAnswer answer;
        std::string outcome;
        bool queued;
        ItemStatus status;
    };
    // The turn is the sole difference. The first attempt still has Item Export to turn to, so the
    // item stays PENDING, while from turn 2 on the same archive closes it as FAILED.
    const Case cases[] = {
        {1, std::nullopt, "outcome=empty_fgdb_to_item_export", true, ItemStatus::PENDING},
        {2, "Backup error: " + reason, "outcome=empty_fgdb", false, ItemStatus::FAILED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.turn);
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        // Attachments are asked for and the archive keeps its attachment rows; only the data rows are gone.
        const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query"));
        // One answer without rows is enough, because the route must judge this archive as it is
        // and not download it again.
        f.replicas.script_results({testing::FakeReplicas::Result::ZeroRows});
        ScopedLogCapture logs;

        const ReplicaAnswer answer = f.call(item, c.turn);

        EXPECT_EQ(answer.text, c.answer);
        EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), c.outcome);
        EXPECT_EQ(f.queued_for_item_export("rp1"), c.queued);
        EXPECT_EQ(f.status("rp1"), c.status);
        const auto subs = f.replicas.submissions();
        // The last form is read below. The first submission was refused for lack of Extract, so
        // the last one is the job that produced the archive.
        ASSERT_FALSE(subs.empty());
        EXPECT_EQ(testing::form_values(subs.back().form, "returnAttachments"), (std::vector<std::string>{"true"}));
        EXPECT_EQ(f.capabilities("Parcels"), "Query");
        {
            std::lock_guard ledger(f.run.state->capability_ledger_lock);
            EXPECT_TRUE(f.run.state->reset_capabilities_dict.empty()) << f.run.state->reset_capabilities_dict.dump();
        }
        auto lock = f.run.state->lock();
        // The reason is stored on both turns, so it is known even where the answer itself is
        // empty.
        EXPECT_EQ(f.run.state->failure_reasons["rp1"], reason);
        EXPECT_FALSE(contains_item(f.run.state->fs_items, "rp1"));
    }
}

// ---- Two attempts at one item ----

TEST(ReplicaTwoAttempts, SecondStartedWhileTheFirstPollsLeavesOneArchiveAndOneSuccess) {
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query"));
    // The first attempt's job is held at its first status read until the second attempt is done.
    struct Hold {
        std::mutex mutex;
        std::condition_variable cv;
        bool reached = false;
        bool released = false;
    };
    // Shared ownership lets the callback keep the signal alive for as long as the fake holds on to
    // the callback.
    auto hold = std::make_shared<Hold>();
    f.replicas.on_status_read([hold](const std::string& job) {
        // The first attempt is the one to create "job1". Reads of the second attempt's job pass
        // straight through, or it would be held as well and neither could finish.
        if (job != "job1") return;
        std::unique_lock lock(hold->mutex);
        hold->reached = true;
        hold->cv.notify_all();
        // Waiting gives up the mutex, so the test can set released. The limit of 20 s is real time
        // and not the fake clock's, and it keeps a fault from hanging the test.
        hold->cv.wait_for(lock, std::chrono::seconds(20), [&] { return hold->released; });
    });
    ScopedLogCapture logs;
    ReplicaAnswer first;
    // The thread writes first through a reference. It may therefore be read only after the join
    // below.
    std::thread first_attempt([&] { first = f.call(item, 1); });
    {
        std::unique_lock lock(hold->mutex);
        // Starting the second attempt before this point would leave the order to chance, and the
        // first might not have a job yet.
        ASSERT_TRUE(hold->cv.wait_for(lock, std::chrono::seconds(20), [&] { return hold->reached; }));
    }
    // Runs on the test's own thread from submission to saved archive while the first attempt
    // stands still at its status read.
    const ReplicaAnswer second = f.call(item, 3);
    {
        // The flag is set under the mutex, so the waiting callback cannot miss it between testing
        // its condition and going to sleep.
        std::lock_guard lock(hold->mutex);
        hold->released = true;
    }
    hold->cv.notify_all();
    first_attempt.join();

    EXPECT_EQ(second.text, "Success");
    EXPECT_FALSE(first.text);  // stood down: the item was already backed up
    EXPECT_EQ(f.status("rp1"), ItemStatus::SUCCESS);
    // The status alone would look the same after two successes. The log line shows that the
    // success was recorded once.
    EXPECT_EQ(logs->find("| SUCCESS |").size(), 1u);
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(f.export_folder(item))) archives.push_back(e.path());
    // Counts whatever lies in the folder, so a second archive or a leftover part file from the
    // first attempt would be noticed.
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].filename(), "Parcels_rp1.zip");
    EXPECT_TRUE(download::validate_zip_file(archives[0].string()));
    EXPECT_EQ(download::check_fgdb_has_data(archives[0].string()), 22);
    // Both attempts needed Extract on the same service. Whichever ends last must leave the
    // original value behind, not the one it found changed by the other.
    EXPECT_EQ(f.capabilities("Parcels"), "Query");
    std::lock_guard ledger(f.run.state->capability_ledger_lock);
    EXPECT_TRUE(f.run.state->reset_capabilities_dict.empty()) << f.run.state->reset_capabilities_dict.dump();
}

}  // namespace
}  // namespace vellumir::harvest
