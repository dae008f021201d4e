// The replica route's job polling against the fake job endpoint over HTTPS, on the fake clock:
// each exit with its answer, queue and "outcome=" trace, the caps, and a token expiring mid-poll.

#include "harvest/replica/replica_route.hpp"

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "harvest/harvest_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/replica_fakes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace vellumir::harvest {
namespace {

using testing::FakeReplicas;
using testing::HarvestRun;
using testing::ScopedLogCapture;
using json = nlohmann::json;

struct ReplicaPollCase {
    const char* name;
    std::vector<json> statuses;
    int turn = 1;
    bool oom_before = false;
    bool item_export_tried = false;
    bool cancel_after_start = false;
    // Expected.
    bool completed = false;
    RouteAnswer answer;
    std::string outcome = "<none>";
    bool to_item_export = false;
    std::optional<std::string> server_error;
    std::optional<ItemStatus> status;
};

// A service "Poll" with Extract, its replica endpoints, and a route context for it.
struct PollRun {
    explicit PollRun(std::vector<json> statuses, int turn = 1, bool is_agol = true)
        : run(testing::auth_org(), is_agol), replicas(run.portal()) {
        testing::FakeService svc = testing::one_layer_service(3);
        svc.extra = {{"capabilities", "Query,Extract"}};
        item = run.add_service_item("pv1", "Poll", std::move(svc));
        replicas.script_jobs(std::move(statuses));
        ctx.state = run.state;
        ctx.item = item;
        ctx.item_id = item.id;
        ctx.turn = turn;
    }
    SubmittedJob submit() { return _build_and_send_replica(ctx, item.url, "Poll", {0}, {}, std::nullopt, "", item.url); }
    json poll(const SubmittedJob& job) {
        return _poll_replica_status(ctx, job.json_response, job.response_url, job.url, item.type);
    }

    HarvestRun run;
    FakeReplicas replicas;
    PortalItem item;
    ReplicaContext ctx;
};

std::string poll_exit(const testing::LogCapture& logs) {
    for (const auto& m : logs.find("ITEM_TRACE: pv1 | "))
        if (m.find("| EXIT_REPLICA |") != std::string::npos) return m.substr(m.rfind(" | ") + 3);
    return "<none>";
}

TEST(ReplicaPoll, EachExit) {
    const json pending = {{"status", "Pending"}};
    const json exporting = {{"status", "ExportingData"}};
    const json completed = {{"status", "Completed"}, {"resultUrl", "{result}"}};
    const json failed = {{"status", "Failed"}, {"error", {{"code", 500}, {"message", "Unable to extract data"}}}};
    const json gone = {{"status", "Failed"}, {"error", {{"code", 400}, {"message", "Item does not exist"}}}};
    const ReplicaPollCase cases[] = {
        {.name = "completes", .statuses = {pending, exporting, completed}, .completed = true},
        {.name = "job failed", .statuses = {pending, failed}, .outcome = "outcome=replica_failed_to_item_export",
         .to_item_export = true, .server_error = "Unable to extract data"},
        {.name = "job failed at the scan turn", .statuses = {pending, failed}, .turn = 75,
         // The status as the server wrote it (this fake writes its members sorted).
         .answer = std::string(R"({"error": {"code": 500, "message": "Unable to extract data"}, "status": "Failed"})"),
         .outcome = "outcome=replica_failed_turn75_feature_exclusion"},
        {.name = "item gone", .statuses = {pending, gone}, .answer = "Item does not exist",
         .outcome = "outcome=item_not_found_400_poll", .status = ItemStatus::FAILED},
        {.name = "completed with errors", .statuses = {pending, {{"status", "CompletedWithErrors"}}},
         .outcome = "outcome=replica_failed_to_item_export", .to_item_export = true,
         .server_error = "Replica job returned CompletedWithErrors (the portal reported a partial export)"},
        {.name = "failure text without a failed status",
         .statuses = {pending, {{"status", "ExportingData"}, {"messages", {"Failed to execute (CreateReplica)."}}}},
         .outcome = "outcome=replica_failed_to_item_export", .to_item_export = true},
        {.name = "pending cap", .statuses = {pending}, .outcome = "outcome=pending_timeout_60min", .to_item_export = true},
        {.name = "pending cap at the scan turn", .statuses = {pending}, .turn = 76,
         .outcome = "outcome=pending_timeout_60min", .to_item_export = true},
        {.name = "out of memory before", .statuses = {exporting}, .oom_before = true, .outcome = "outcome=oom_hang_cap",
         .to_item_export = true},
        {.name = "wedged", .statuses = {exporting}, .outcome = "outcome=wedge_cross_route_to_export_fs",
         .to_item_export = true},
        // Item Export was tried already, so the wedge cap lets it run: the absolute cap ends it.
        {.name = "absolute cap", .statuses = {exporting}, .item_export_tried = true,
         .outcome = "outcome=absolute_poll_cap", .to_item_export = true},
        {.name = "absolute cap with no status", .statuses = {json::object({{"progress", 1}})}, .turn = 75,
         .outcome = "outcome=absolute_poll_cap", .to_item_export = true},
        {.name = "cancelled", .statuses = {pending}, .cancel_after_start = true, .outcome = "outcome=cancel_event"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PollRun p(c.statuses, c.turn);
        auto& run = p.run;
        ScopedFakeClock clock;
        // Long waits keep the number of status reads small on the fake clock.
        set_replica_waits({.poll_fast = 1, .poll_normal = 120});
        auto cancel = std::make_shared<CancelToken>();
        p.ctx.cancel_event = cancel;
        if (c.oom_before) run.state->oom_error_items.insert(p.item.id);
        if (c.item_export_tried) run.state->export_fs_tried.insert(p.item.id);
        run.state->replica_in_process.push_back(p.item);
        const auto job = p.submit();
        if (c.cancel_after_start) cancel->set();
        ScopedLogCapture logs;

        bool completed = false;
        RouteAnswer answer;
        try {
            const auto last = p.poll(job);
            completed = last["status"] == "Completed";
            EXPECT_NE(last.value("resultUrl", std::string()).find("/result.zip"), std::string::npos);
        } catch (const EarlyReturn& e) {
            answer = e.result.value();
        } catch (const ReplicaScanFailure& scan) {
            answer = json_dumps(scan.response);
        }
        set_replica_waits({});

        EXPECT_EQ(completed, c.completed);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(poll_exit(*logs), c.outcome);
        auto lock = run.state->lock();
        EXPECT_EQ(contains_item(run.state->send_to_item_export, "pv1"), c.to_item_export);
        EXPECT_EQ(contains_item(run.state->replica_in_process, "pv1"), c.outcome == "<none>");
        if (c.server_error) {
            EXPECT_EQ(run.state->server_errors["pv1"], *c.server_error);
        }
        EXPECT_EQ(run.state->item_registry->get("pv1")->status(), c.status.value_or(ItemStatus::PENDING));
    }
}

// How one poll ended: what it answered, the trace, the queue and the stored error, and how many
// times it read the job's status.
struct PollEnd {
    bool completed = false;
    RouteAnswer answer;
    std::string outcome;
    bool to_item_export = false;
    std::string server_error;
    std::size_t status_reads = 0;
    bool operator==(const PollEnd&) const = default;
};
void PrintTo(const PollEnd& e, std::ostream* os) {
    *os << "{completed " << e.completed << ", answer " << e.answer.value_or("<none>") << ", " << e.outcome
        << ", to Item Export " << e.to_item_export << ", error '" << e.server_error << "', " << e.status_reads << " status reads}";
}

PollEnd poll_to_its_end(const std::vector<json>& statuses, int turn) {
    PollRun p(statuses, turn);
    ScopedFakeClock clock;
    set_replica_waits({.poll_fast = 1, .poll_normal = 120});
    p.run.state->replica_in_process.push_back(p.item);
    const auto job = p.submit();
    ScopedLogCapture logs;
    p.run->clear_requests();
    PollEnd end;
    try {
        p.poll(job);
        end.completed = true;
    } catch (const EarlyReturn& e) {
        end.answer = e.result.value();
    } catch (const ReplicaScanFailure&) {
        end.answer = "<the failed job's status, for the scan>";
    }
    set_replica_waits({});
    end.status_reads = p.run->requests("/jobs/").size();
    end.outcome = poll_exit(*logs);
    auto lock = p.run.state->lock();
    end.to_item_export = contains_item(p.run.state->send_to_item_export, "pv1");
    end.server_error = p.run.state->server_errors["pv1"];
    return end;
}

// Servers write the job's status words in letter cases of their own: each spelling ends the poll
// as the documented one does (a lower-case "completed" once kept a job polled for two hours).
TEST(ReplicaPoll, StatusWordsInAnyLetterCaseEndThePollAsTheDocumentedOnes) {
    const json exporting = {{"status", "ExportingData"}};
    // A result address in every answer: only a completed job's is read.
    const auto answer = [](const char* word) { return json{{"status", word}, {"resultUrl", "{result}"}}; };
    const struct {
        const char* documented;
        std::vector<const char*> spellings;
        int turn = 1;
    } cases[] = {
        {"Completed", {"completed", "COMPLETED", "cOMPLETED"}},
        {"Failed", {"failed", "FAILED"}},
        {"Failed", {"failed", "FAILED"}, 75},
        {"CompletedWithErrors", {"completedwitherrors", "COMPLETEDWITHERRORS", "completedWithErrors"}},
        {"Pending", {"pending", "PENDING"}},
    };
    for (const auto& c : cases) {
        const PollEnd documented = poll_to_its_end({exporting, answer(c.documented)}, c.turn);
        for (const char* spelling : c.spellings) {
            SCOPED_TRACE(std::string(spelling) + " at turn " + std::to_string(c.turn));
            EXPECT_EQ(poll_to_its_end({exporting, answer(spelling)}, c.turn), documented);
        }
    }
}

TEST(ReplicaPoll, CapsTakeEffectOnlyPastTheirTime) {
    // The Pending cap needs more than an hour: with 10 s between reads the job completing at
    // 3590 s still completes.
    std::vector<json> statuses(11, json{{"status", "Pending"}});
    statuses.push_back({{"status", "Completed"}, {"resultUrl", "{result}"}});
    PollRun p(statuses);
    ScopedFakeClock clock;
    set_replica_waits({.poll_fast = 1, .poll_normal = 359});
    const auto last = p.poll(p.submit());
    set_replica_waits({});
    EXPECT_EQ(last["status"], "Completed");
}

TEST(ReplicaPoll, TokenExpiringMidPollIsRenewedAndTheUrlRebuilt) {
    PollRun p({});
    auto& run = p.run;
    ScopedFakeClock clock;
    const auto job = p.submit();
    run->expire_all_tokens();  // the job endpoint checks tokens: the next read answers 498
    ScopedLogCapture logs;
    const auto last = p.poll(job);
    EXPECT_EQ(last["status"], "Completed");
    EXPECT_TRUE(logs->has("Bad token for Poll replica status check."));
    const std::string fresh = run.state->global_token.get();
    EXPECT_NE(fresh, run.token);
    const auto reads = run->requests("/jobs/");
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.back().token, fresh);
}

// A status read on a server the run sent no token to (a Portal for ArcGIS member's run, the server
// listing refused, the services host proving nothing) that answers 498 or 499 ends the route at
// once and hands the item on to Item Export with the withheld token's reason: no renewal, no
// sign-in, no further read.
TEST(ReplicaPoll, AServerThatGotNoTokenEndsThePollAtOnce) {
    const json pending = {{"status", "Pending"}};
    const struct {
        const char* name;
        json refusal;
    } cases[] = {
        {"code 499 in an envelope", {{"error", {{"code", 499}, {"message", "Token Required"}}}}},
        {"HTTP 498 with a page", {{"_raw", "<html><body>Invalid token</body></html>"}, {"_http", 498}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PollRun p({pending, c.refusal, {{"status", "Completed"}, {"resultUrl", "{result}"}}}, 1, false);
        testing::withhold_tokens_from_unproven_servers(*p.run.state);
        ScopedFakeClock clock;
        const auto job = p.submit();
        ScopedLogCapture logs;
        p.run->clear_requests();
        RouteAnswer answer = "the poll went on";
        try {
            p.poll(job);
        } catch (const EarlyReturn& e) {
            answer = e.result.value();
        }
        EXPECT_EQ(answer, RouteAnswer());
        EXPECT_EQ(poll_exit(*logs), "outcome=token_withheld_to_item_export");
        EXPECT_EQ(p.run->requests("/jobs/").size(), 1u);
        EXPECT_EQ(logs->find("Create token called from source").size(), 0u) << "no renewal";
        EXPECT_EQ(p.run->requests("/generateToken").size(), 0u) << "no sign-in";
        EXPECT_NE(p.run.state->item_registry->get("pv1")->status(), ItemStatus::FAILED);
        auto lock = p.run.state->lock();
        EXPECT_EQ(p.run.state->failure_reasons["pv1"], testing::withheld_reason());
        EXPECT_EQ(p.run.state->send_to_item_export.size(), 1u);
    }
}

TEST(ReplicaPoll, OnlyAnExpiredTokenAnswerRenewsTheToken) {
    const json pending = {{"status", "Pending"}};
    const json completed = {{"status", "Completed"}, {"resultUrl", "{result}"}};
    struct Case {
        const char* name;
        std::vector<json> statuses;  // the first is read by the submission itself
        std::string job_prefix = "job";
        bool renewed;
    };
    const Case cases[] = {
        {"code 498 in an envelope", {pending, {{"error", {{"code", 498}, {"message", "Invalid token."}}}}, completed},
         "job", true},
        {"HTTP 498 with a page", {pending, {{"_raw", "<html><body>Invalid token</body></html>"}, {"_http", 498}}, completed},
         "job", true},
        // The digits elsewhere in the answer (job id, result address, messages) are no expiry.
        {"digits in the job id and messages",
         {pending, {{"status", "ExportingData"}, {"jobId", "j498x1"}, {"messages", {"498 rows written"}}}, completed},
         "j498x", false},
        {"digits in an error message", {pending, {{"error", {{"code", 400}, {"message", "Row 498 is invalid"}}}}, completed},
         "job", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PollRun p(c.statuses);
        ScopedFakeClock clock;
        p.replicas.set_job_id_prefix(c.job_prefix);
        // Where the second status read answers an expiry, the portal has let the run's token expire.
        auto reads_seen = std::make_shared<std::atomic<int>>(0);
        p.replicas.on_status_read([&p, reads_seen, expire = c.renewed](const std::string&) {
            if (++*reads_seen == 2 && expire) p.run->expire_all_tokens();
        });
        const auto job = p.submit();
        ScopedLogCapture logs;

        const auto last = p.poll(job);

        EXPECT_EQ(last["status"], "Completed");
        EXPECT_EQ(p.replicas.submissions().size(), 1u);
        EXPECT_EQ(logs->has("Bad token for Poll replica status check."), c.renewed);
        const std::string now_token = p.run.state->global_token.get();
        EXPECT_EQ(now_token != p.run.token, c.renewed);
        // One status read per answer: a renewal repeats the read once, with the token the run holds now.
        const auto reads = p.run->requests("/jobs/" + c.job_prefix + "1");
        ASSERT_EQ(reads.size(), 3u);
        EXPECT_EQ(reads[1].token, p.run.token);
        EXPECT_EQ(reads[2].token, now_token);
    }
}

}  // namespace
}  // namespace vellumir::harvest
