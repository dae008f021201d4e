// The replica route's submission against the fake portal's createReplica and job endpoints over
// HTTPS: the form it sends, each answer without a job and where it sends the item, the
// compatibility signals, the token paths, and the early release of the capabilities.

#include "harvest/replica/replica_route.hpp"

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "harvest/harvest_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/replica_fakes.hpp"

#include <gtest/gtest.h>

namespace vellumir::harvest {
namespace {

using testing::FakeReplicas;
using testing::FakeResponse;
using testing::HarvestRun;
using testing::ScopedLogCapture;

// Records how one submission ended, so that the tests can compare all endings the same way: a job
// was accepted, the route ended early with an answer, or a compatibility signal asked for another
// attempt. Submit builds the run and the service item, and its send() calls the submission and
// turns the two exceptions it knows into these fields. The tests script the fake's createReplica
// and job answers first, call send(), then read the forms received, the queues, the registry and
// the trace. A retry kind and an early end exclude each other, because each comes from its own
// exception.
struct SubmitOutcome {
    std::optional<SubmittedJob> job;
    bool ended = false;
    RouteAnswer answer;
    std::optional<std::string> retry_kind;
    bool after_acceptance = false;
};

// One run with a single service item "sv1" that has two layers and a table, already placed among
// the replicas in process. The host and the portal kind can be chosen because they decide whether
// a token may travel with the request.
class Submit {
public:
    explicit Submit(const std::string& capabilities = "Query,Extract", const std::string& host = testing::kServicesHost,
                    bool is_agol = true)
        : run(testing::auth_org(), is_agol), replicas(run.portal()) {
        testing::FakeService svc = testing::one_layer_service(3);
        svc.layers.push_back({.id = 1, .name = "Two", .count = 1});
        svc.tables.push_back({.id = 2, .name = "Notes", .count = 1});
        svc.extra = {{"capabilities", capabilities}, {"syncEnabled", false}};
        item = run.add_service_item("sv1", "Roads", std::move(svc), host);
        ctx.state = run.state;
        ctx.item = item;
        ctx.item_id = item.id;
        ctx.item_type = item.type;
        ctx.owner_token = new_replica_owner_token(item.id);
        // The item is put in flight by hand, since the tests call the submission directly and not
        // the route around it. Without this entry, the check that an exit removes the item would
        // pass for the wrong reason.
        run.state->replica_in_process.push_back(item);
    }

    // Submits ids 0, 1 and 2, with 2 named again in the second list, under the title "My Roads".
    // An exception other than the two caught here is left to escape and fail the test.
    SubmitOutcome send(SubmitOptions options = {}, std::optional<nlohmann::json> env = std::nullopt) {
        SubmitOutcome o;
        try {
            o.job = _build_and_send_replica(ctx, item.url, "My Roads", {0, 1, 2}, {2}, env, "", item.url, options);
        } catch (const EarlyReturn& e) {
            o.ended = true;
            o.answer = e.result.value();
        } catch (const ReplicaCompatibilityRetry& r) {
            o.retry_kind = r.kind;
            o.after_acceptance = r.after_acceptance;
        }
        return o;
    }

    // Takes a pointer to a member so that one helper can look into any of the state's item lists.
    // The list is read while the state's lock is held.
    bool queued(std::vector<PortalItem> BackupState::*queue) {
        auto lock = run.state->lock();
        return contains_item(run.state.get()->*queue, "sv1");
    }

    HarvestRun run;
    FakeReplicas replicas;
    PortalItem item;
    ReplicaContext ctx;
};

std::string submit_exit(const testing::LogCapture& logs) {
    for (const auto& m : logs.find("ITEM_TRACE: sv1 | "))
        if (m.find("| EXIT_REPLICA |") != std::string::npos) return m.substr(m.rfind(" | ") + 3);
    return "<none>";
}

TEST(ReplicaSubmit, AcceptedJobFormAndStatusUrl) {
    Submit s;
    ScopedLogCapture logs;
    const auto o = s.send();
    ASSERT_TRUE(o.job.has_value());
    const auto subs = s.replicas.submissions();
    ASSERT_EQ(subs.size(), 1u);
    const auto& form = subs[0].form;
    using testing::form_values;
    // The layer ids in one field, separated by commas.
    EXPECT_EQ(form_values(form, "layers"), (std::vector<std::string>{"0,1,2"}));
    // The space in the title "My Roads" has become an underscore in the name that is sent.
    EXPECT_EQ(form_values(form, "replicaName"), (std::vector<std::string>{"My_Roads"}));
    EXPECT_EQ(form_values(form, "returnAttachments"), (std::vector<std::string>{"true"}));
    EXPECT_EQ(form_values(form, "returnAttachmentsDataByUrl"), (std::vector<std::string>{"false"}));
    // The other spelling of the parameter must be absent, so that the form carries one value for
    // the setting and not two under different names.
    EXPECT_TRUE(form_values(form, "returnAttachmentsDatabyURL").empty());
    EXPECT_EQ(form_values(form, "token"), (std::vector<std::string>{s.run.token}));
    // The text is compared exactly, spaces included. All three ids get a where clause that matches
    // every row, while id 2, the one also given in the second list, gets the extra queryOption.
    EXPECT_EQ(form_values(form, "layerQueries"),
              (std::vector<std::string>{R"({"0": {"where": "1=1"}, "1": {"where": "1=1"}, "2": {"where": "1=1", "queryOption": "all"}})"}));
    EXPECT_TRUE(form_values(form, "geometry").empty());
    // The route keeps the map for its next attempt.
    ASSERT_TRUE(s.ctx.layer_queries.has_value());
    EXPECT_EQ((*s.ctx.layer_queries)["2"]["queryOption"], "all");
    EXPECT_EQ(o.job->url, o.job->response_url + "?f=json&token=" + s.run.token);
    EXPECT_EQ(o.job->json_response["status"], "Pending");
    EXPECT_EQ(o.job->item_url, s.item.url);
    EXPECT_EQ(submit_exit(*logs), "<none>");
}

// The service sits on a foreign host here. The token must be missing both from the form that is
// posted and from the status address that is polled later, as either would hand it to that host.
TEST(ReplicaSubmit, TokenStaysOffHostsOutsideTheTrustedRule) {
    Submit s("Query,Extract", testing::kForeignHost);
    const auto o = s.send();
    ASSERT_TRUE(o.job.has_value());
    EXPECT_TRUE(testing::form_values(s.replicas.submissions().at(0).form, "token").empty());
    EXPECT_EQ(o.job->url.find("token="), std::string::npos) << o.job->url;
}

// One scripted exchange and what must follow from it. The defaults describe a first turn with
// Extract enabled that ends in a job, so a case names just what differs. An empty list of answers
// or job states leaves the reply to the fake.
struct AnswerCase {
    const char* name;
    std::vector<FakeResponse> answers;   // createReplica answers in order
    bool allow_retry = false;
    int turn = 1;
    std::string capabilities = "Query,Extract";
    std::vector<nlohmann::json> job;     // the job's status answers
    // Expected.
    std::optional<std::string> retry_kind;
    bool after_acceptance = false;
    bool ended = false;
    RouteAnswer answer;
    std::string outcome = "<none>";
    bool to_item_export = false;
    bool to_right_back = false;
    std::size_t submissions = 1;
    std::optional<ItemStatus> status;
};

FakeResponse body(std::string text, int status = 200, std::string type = "application/json") {
    return testing::raw_response(status, std::move(text), std::move(type));
}

TEST(ReplicaSubmit, EachAnswerWithoutAJob) {
    const auto e498 = FakeResponse::error(498, "Invalid token.");
    // Where two rows share the same answers, the context decides. Without Extract, the allowed
    // retry yields a "capability" signal, while without it the item goes to Item Export. Three 498
    // answers use up three submissions in both rows, but turn 1 sends the item to
    // right_back_through and turn 3 to Item Export. The rows with a single 403 or 498 expect
    // nothing special, because the submission after it is accepted.
    const AnswerCase cases[] = {
        {.name = "no Extract, retry allowed", .allow_retry = true, .capabilities = "Query", .retry_kind = "capability"},
        {.name = "no Extract, no retry", .capabilities = "Query", .ended = true, .outcome = "outcome=no_status_url",
         .to_item_export = true},
        {.name = "geometry required", .answers = {FakeResponse::error(400, "Unable to create replica", {"geometry is required"})},
         .allow_retry = true, .retry_kind = "geometry"},
        {.name = "job resource", .answers = {FakeResponse::error(500, "Error getting job resource")}, .allow_retry = true,
         .retry_kind = "job_resource"},
        {.name = "unclassified rejection", .answers = {FakeResponse::error(400, "Unable to create replica")},
         .allow_retry = true, .retry_kind = "submission_rejected"},
        {.name = "item gone", .answers = {FakeResponse::error(400, "Item does not exist or is inaccessible.", {"does not exist"})},
         .allow_retry = true, .ended = true, .answer = "Item does not exist", .outcome = "outcome=item_not_found_400",
         .status = ItemStatus::FAILED},
        {.name = "empty object", .answers = {body("{}")}, .ended = true,
         .outcome = "outcome=no_create_response_to_item_export", .to_item_export = true},
        {.name = "html 502", .answers = {body("<html><body>Bad Gateway</body></html>", 502, "text/html")}, .ended = true,
         .outcome = "outcome=no_status_url", .to_item_export = true},
        {.name = "connection reset", .answers = {FakeResponse::dropped()}, .ended = true,
         .outcome = "outcome=no_status_url", .to_item_export = true},
        {.name = "permission refusal, fresh token", .answers = {FakeResponse::error(403, "User does not have permissions")}},
        {.name = "expired token once", .answers = {e498}},
        {.name = "expired token, first turn", .answers = {e498, e498, e498}, .ended = true,
         .outcome = "outcome=persistent_498_to_right_back_through", .to_right_back = true, .submissions = 3},
        {.name = "expired token, later turn", .answers = {e498, e498, e498}, .turn = 3, .ended = true,
         .outcome = "outcome=persistent_498_retry_to_item_export", .to_item_export = true, .submissions = 3},
        {.name = "refused after acceptance", .allow_retry = true,
         .job = {nlohmann::json{{"status", "Failed"}, {"error", {{"message", "Extract capability not enabled"}}}}},
         .retry_kind = "capability", .after_acceptance = true},
        {.name = "no status answer", .job = {nlohmann::json::object()}, .ended = true,
         .outcome = "outcome=no_status_response_to_item_export", .to_item_export = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh run for each case, as queues, registry status and scripted answers would
        // otherwise carry over from the case before.
        Submit s(c.capabilities);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        s.ctx.turn = c.turn;
        s.replicas.script_submissions(c.answers);
        s.replicas.script_jobs(c.job);

        const auto o = s.send({.allow_compatibility_retry = c.allow_retry});

        EXPECT_EQ(o.retry_kind, c.retry_kind);
        if (c.retry_kind) {
            EXPECT_EQ(o.after_acceptance, c.after_acceptance);
        }
        EXPECT_EQ(o.ended, c.ended);
        EXPECT_EQ(o.answer, c.answer);
        // Ties the three endings together: a job must be there exactly when the route neither
        // ended nor asked for a retry.
        EXPECT_EQ(!o.ended && !o.retry_kind, o.job.has_value());
        EXPECT_EQ(submit_exit(*logs), c.outcome);
        EXPECT_EQ(s.queued(&BackupState::send_to_item_export), c.to_item_export);
        EXPECT_EQ(s.queued(&BackupState::right_back_through), c.to_right_back);
        // A job or a signal leaves the item in flight; an exit clears it.
        EXPECT_EQ(s.queued(&BackupState::replica_in_process), !c.ended);
        // The number of submissions is compared just for cases that script several answers. A case
        // with a single 403 or 498 is resent too, and its default of 1 would not describe that.
        if (c.answers.size() > 1) {
            EXPECT_EQ(s.replicas.submissions().size(), c.submissions);
        }
        // A case without a status of its own expects PENDING: handing the item to another queue
        // must not settle it in the registry. Of these cases, the missing item alone is recorded
        // as FAILED.
        EXPECT_EQ(s.run.state->item_registry->get("sv1")->status(), c.status.value_or(ItemStatus::PENDING));
    }
}

// createReplica on a server the run sent no token to (a Portal for ArcGIS member's run, the
// server listing refused, the services host proving nothing): its 498 or 499 ends the route at
// once and hands the item on to Item Export with the withheld token's reason; no resend, renewal
// or sign-in, whatever the turn.
TEST(ReplicaSubmit, AServerThatGotNoTokenEndsTheRouteAtOnce) {
    const std::string reason = testing::withheld_reason();
    const struct {
        const char* name;
        FakeResponse refusal;
        int turn;
    } cases[] = {
        {"token required", FakeResponse::error(499, "Token Required"), 1},
        {"invalid token, first turn", FakeResponse::error(498, "Invalid token."), 1},
        {"invalid token, later turn", FakeResponse::error(498, "Invalid token."), 3},
    };
    for (const auto& [name, refusal, turn] : cases) {
        SCOPED_TRACE(name);
        // The last argument makes this a run on a Portal for ArcGIS and not on ArcGIS Online, so
        // the services host has to be proven before it may get a token.
        Submit s("Query,Extract", testing::kServicesHost, false);
        testing::withhold_tokens_from_unproven_servers(*s.run.state);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        s.ctx.turn = turn;
        // Three refusals are scripted though one submission is expected. If the route did resend,
        // it would meet another refusal and the count below would show it, instead of a later
        // acceptance hiding the mistake.
        s.replicas.script_submissions({refusal, refusal, refusal});

        const auto o = s.send({.allow_compatibility_retry = true});

        EXPECT_TRUE(o.ended);
        EXPECT_EQ(o.answer, RouteAnswer());
        EXPECT_EQ(submit_exit(*logs), "outcome=token_withheld_to_item_export");
        EXPECT_EQ(s.replicas.submissions().size(), 1u);
        EXPECT_EQ(logs->find("Create token called from source").size(), 0u) << "no renewal";
        EXPECT_EQ(s.run->requests("/generateToken").size(), 0u) << "no sign-in";
        EXPECT_TRUE(s.queued(&BackupState::send_to_item_export));
        EXPECT_FALSE(s.queued(&BackupState::right_back_through));
        EXPECT_FALSE(s.queued(&BackupState::replica_in_process));
        // The item still has Item Export ahead of it, so this step must not record a final
        // failure. The reason is stored separately and checked under the lock below.
        EXPECT_NE(s.run.state->item_registry->get("sv1")->status(), ItemStatus::FAILED);
        auto lock = s.run.state->lock();
        EXPECT_EQ(s.run.state->failure_reasons["sv1"], reason);
    }
}

// Cancellation removes the wait but not the resend: both rounds count two submissions, and only
// the uncancelled one moves the fake clock by 15 seconds or more. No real time passes.
TEST(ReplicaSubmit, ExpiredTokenResendWaitsUnlessCancelled) {
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled);
        Submit s;
        ScopedFakeClock clock;
        s.run.state->_cancelled = cancelled;
        s.replicas.script_submissions({FakeResponse::error(498, "Invalid token.")});
        const double start = clock->monotonic();
        const auto o = s.send();
        ASSERT_TRUE(o.job.has_value());
        EXPECT_EQ(s.replicas.submissions().size(), 2u);
        EXPECT_EQ(clock->monotonic() - start >= 15.0, !cancelled);
    }
}

// The job id "j498x1" puts the digits 498 into an accepted answer. A search for the bare number in
// the answer's text would take it for an expired token and submit a second time, leaving two jobs
// for one item.
TEST(ReplicaSubmit, DigitsOfAnExpiredTokenInsideAJobIdDoNotResubmit) {
    Submit s;
    s.replicas.set_job_id_prefix("j498x");
    s.replicas.script_jobs({{{"status", "Pending"}, {"jobId", "j498x1"}}});
    const auto o = s.send();
    ASSERT_TRUE(o.job.has_value());
    EXPECT_EQ(s.replicas.submissions().size(), 1u);
    EXPECT_NE(o.job->response_url.find("j498x1"), std::string::npos);
}

TEST(ReplicaSubmit, StatusAddressUnderEitherSpellingIsTheAcceptedJob) {
    // Servers name the status address "statusUrl" or "statusURL"; either is the job, which must
    // be followed rather than taken for a refusal and submitted once more.
    for (const char* key : {"statusUrl", "statusURL"}) {
        // Both settings are tried because an answer mistaken for a refusal would end differently
        // in each: as a retry signal where retries are allowed, or as an exit to Item Export where
        // they are not.
        for (bool allow_retry : {false, true}) {
            SCOPED_TRACE(std::string(key) + (allow_retry ? ", retry allowed" : ""));
            Submit s;
            ScopedLogCapture logs;
            s.replicas.set_status_url_key(key);
            const auto o = s.send({.allow_compatibility_retry = allow_retry});
            ASSERT_TRUE(o.job.has_value()) << o.retry_kind.value_or("") << " " << submit_exit(*logs);
            EXPECT_EQ(s.replicas.submissions().size(), 1u);
            EXPECT_EQ(o.job->response_url.substr(0, 8), "https://");
            EXPECT_NE(o.job->response_url.find("/FeatureServer/jobs/job1"), std::string::npos) << o.job->response_url;
            EXPECT_EQ(o.job->json_response["status"], "Pending");
            // One read of the job's status belongs to the submission itself, which is where the
            // "Pending" answer comes from; further polling is left to the caller.
            EXPECT_EQ(s.replicas.status_reads(), 1);
            EXPECT_FALSE(s.queued(&BackupState::send_to_item_export));
        }
    }
}

TEST(ReplicaSubmit, GeometryNeedsAWholeExtentBeforeAnythingIsSent) {
    Submit s;
    // One null corner is enough to make the extent unusable. The submission signals
    // "geometry_unavailable" and the fake must have received nothing at that point.
    const nlohmann::json partial = {{"xmin", 1}, {"ymin", 2}, {"xmax", 3}, {"ymax", nullptr}};
    const auto refused = s.send({.include_geometry = true}, partial);
    EXPECT_EQ(refused.retry_kind, "geometry_unavailable");
    EXPECT_TRUE(s.replicas.submissions().empty());

    const nlohmann::json whole = {{"xmin", 1}, {"ymin", 2}, {"xmax", 3}, {"ymax", 4}};
    // The same fixture is used again on purpose: a total of one submission after this call
    // confirms once more that the refused attempt sent none.
    const auto sent = s.send({.include_geometry = true}, whole);
    ASSERT_TRUE(sent.job.has_value());
    const auto subs = s.replicas.submissions();
    ASSERT_EQ(subs.size(), 1u);
    const auto& form = subs[0].form;
    EXPECT_EQ(testing::form_values(form, "geometry"),
              (std::vector<std::string>{R"({"xmin": 1, "ymin": 2, "xmax": 3, "ymax": 4})"}));
    EXPECT_EQ(testing::form_values(form, "geometryType"), (std::vector<std::string>{"esriGeometryEnvelope"}));
}

}  // namespace
}  // namespace vellumir::harvest
