// The Item Export job against the fake portal over HTTPS, on the fake clock: each exit of the
// submission with its reason, the forced token renewals, and each exit and cap of the polling
// with its reason, its console lines and what becomes of the temporary export item.

#include "harvest/item_export/test_item_export_fixture.hpp"

#include "companions/ledgers/temp_items_left.hpp"
#include "companions/runtime/clock.hpp"
#include "support/refusals.hpp"
#include "support/replica_fakes.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vellumir::harvest {
namespace {

using namespace testing;
using json = nlohmann::json;

// The route's answer when a step ends it, or "<returned>" when it returns.
template <class F>
RouteAnswer ending(F&& step) {
    // A step ends the route by throwing EarlyReturn, and a RouteAnswer can itself be empty. The
    // tests therefore tell three endings apart: a text, std::nullopt (the route ends without an
    // answer) and the marker for a normal return. An exception of another type passes through and
    // fails the test.
    try {
        step();
    } catch (const EarlyReturn& e) {
        return e.result.value();
    }
    return std::string("<returned>");
}

// Tests use this path both to script answers and to look up the requests made. It has to match the
// address the submission really calls: with a wrong path the cancelled-run test, which expects no
// request here, would pass without proving anything.
const char* const kExportPath = "/sharing/rest/content/users/admin/export";

TEST(ItemExportSubmit, EachExit) {
    // The defaults describe a submission that is accepted without a wait, so a row names only what
    // differs from that. Rows use designated initializers, which C++ accepts only in declaration
    // order, so a new field must be placed where the rows can name it in sequence.
    struct Case {
        const char* name;
        std::vector<Fault> faults;               // HTTP-level answers of the export calls
        std::vector<FakeResponse> bodies;        // answers with a success status
        RouteAnswer answer = std::string("<returned>");
        std::string reason = "<none>";
        std::string outcome = "<none>";
        bool to_replica = false;
        // Number of sleeps of exactly 20 s. Five server errors give 5, so the submission also
        // sleeps after its last failed attempt; one undecodable body gives 1.
        int waits = 0;
        // Whether ctx.outer_export_id is set afterwards. It can be set although the submission
        // failed: an answer that carries an exportItemId but no usable job id still names a
        // temporary item, and that id must not be lost.
        bool export_id_kept = false;
    };
    // A job id of "../x" and one of 1,048,576 letters followed by a slash are treated like a
    // missing id. In the long one only the final character is wrong, so a check that looked at the
    // start alone would let it through. The bare JSON list has no fields to read at all; it ends
    // with a different reason and leaves no outcome in the trace.
    const Case cases[] = {
        {.name = "accepted at once", .export_id_kept = true},
        {.name = "five server errors",
         .faults = {Fault::status(500), Fault::status(502), Fault::status(500), Fault::status(504), Fault::status(500)},
         .answer = std::nullopt, .reason = "Export request failed after 5 attempts", .to_replica = true, .waits = 5},
        {.name = "undecodable body, then accepted", .faults = {Fault::malformed_json()}, .waits = 1,
         .export_id_kept = true},
        {.name = "permission refused in the body twice",
         .bodies = {FakeResponse::error(403, "User does not have permissions to export this item."),
                    raw_response(500, "<html>down</html>", "text/html")},
         .answer = std::nullopt, .reason = "Persistent 403 permission error on export",
         .outcome = "outcome=persistent_403_to_replica", .to_replica = true},
        {.name = "item gone",
         .bodies = {FakeResponse::error(400, "Item does not exist or is inaccessible.", {"Item 'x' does not exist."})},
         .answer = "Item does not exist", .reason = "Item does not exist (400 from export API)",
         .outcome = "outcome=item_not_found_400"},
        {.name = "export item without a job",
         .bodies = {FakeResponse::json({{"exportItemId", "tmpexp77"}, {"error", {{"message", "busy"}}}})},
         .answer = std::nullopt,
         .reason = "Export request returned no job id (server error/throttle); routed to replica",
         .outcome = "outcome=no_jobid_to_replica", .to_replica = true, .export_id_kept = true},
        {.name = "job id that is no plain id", .bodies = {FakeResponse::json({{"jobId", "../x"}, {"exportItemId", "e1"}})},
         .answer = std::nullopt,
         .reason = "Export request returned no job id (server error/throttle); routed to replica",
         .outcome = "outcome=no_jobid_to_replica", .to_replica = true, .export_id_kept = true},
        {.name = "a megabyte-long job id that ends unplain",
         .bodies = {FakeResponse::json({{"jobId", std::string(1 << 20, 'j') + "/"}, {"exportItemId", "e1"}})},
         .answer = std::nullopt,
         .reason = "Export request returned no job id (server error/throttle); routed to replica",
         .outcome = "outcome=no_jobid_to_replica", .to_replica = true, .export_id_kept = true},
        {.name = "a list", .bodies = {FakeResponse::json(json::array({"jobId"}))}, .answer = std::nullopt,
         .reason = "Feature Service export request failed (no usable job id in response); routed to replica",
         .to_replica = true},
    };
    // Each row gets its own run, portal script and clock, so that queues, stored reasons and
    // counted sleeps cannot carry over from one row to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemExportRun r;
        ScopedFakeClock clock;
        const auto item = r.add("sb1", "Parcels", replica_service("Query"));
        // The item is listed as in process by hand, because the step is called directly here.
        // Without this the check below that a failed submission takes the item off the list would
        // hold from the start.
        r.run.state->export_f_in_process.push_back(item);
        // No row fills both lists. A row with neither, the first one, gets the fake portal's own
        // acceptance.
        if (!c.faults.empty()) r.run->script(kExportPath, c.faults);
        if (!c.bodies.empty()) r.exports.script_submissions(c.bodies);
        auto ctx = r.context(item);
        ScopedLogCapture logs;

        // Declared outside the lambda so that it outlives the call. When the step throws, the
        // assignment does not happen and the job keeps its default value.
        SubmittedExport job;
        EXPECT_EQ(ending([&] { job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000"); }), c.answer);
        EXPECT_EQ(r.failure_reason("sb1"), c.reason);
        EXPECT_EQ(exit_trace(*logs, "sb1"), c.outcome);
        EXPECT_EQ(r.queued_for_replica("sb1"), c.to_replica);
        // The item stays in process only when the submission returned a job that still has to be
        // polled. An empty answer is sorted out first, because dereferencing an empty optional is
        // undefined.
        EXPECT_EQ(r.in_process("sb1"), !c.answer.has_value() ? false : *c.answer == "<returned>");
        // Only sleeps of 20 s count, so a pause of another length does not disturb the number.
        EXPECT_EQ(std::ranges::count(clock->sleeps(), 20.0), c.waits);
        EXPECT_EQ(ctx.outer_export_id.has_value(), c.export_id_kept);
        // Comparing an optional with a text is false when the optional is empty, so no separate
        // check is needed. A returned job must carry an id, and the context must hold the same
        // export id as the job, since either may be used to find the temporary item later.
        if (c.answer == "<returned>") {
            EXPECT_FALSE(job.job_id.empty());
            EXPECT_EQ(ctx.outer_export_id, job.export_id);
            EXPECT_EQ(job.portal_base_url, auth::online_endpoints().portal_base_url);
        }
        // A missing item is the one final failure in this table. The other failures hand the item
        // to the replica route and do not mark it failed here.
        if (c.answer == "Item does not exist") {
            EXPECT_EQ(r.status("sb1"), ItemStatus::FAILED);
        }
        if (c.answer != "Item does not exist") {  // a final failure clears the live status
            // The map belongs to the run state and is read under its lock.
            auto lock = r.run.state->lock();
            EXPECT_EQ(r.run.state->api_status["sb1"], "Pending");
        }
        export_::inline_clean(r.run.state, job.export_id);
    }
}

// The export call refused twice with 429 or 503: each next attempt comes no sooner than the
// portal asked (nor than the submission's own 20 s), and the job is accepted on the third.
class ItemExportRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ItemExportRefusals, TheSubmissionWaitsTheRefusalOutAndIsAccepted) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("sb1", "Parcels", replica_service("Query"));
    // Read once the fake clock is in place and before the first call, so that the first arrival
    // can be measured from it as well.
    const double start = wall_now();
    auto arrivals = std::make_shared<Arrivals>();
    // Two refusals are scripted and each arrival is recorded, the third and accepted one included.
    r.run->script(kExportPath, refused(GetParam(), 2, arrivals));
    auto ctx = r.context(item);
    SubmittedExport job;
    EXPECT_EQ(ending([&] { job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000"); }), "<returned>");
    EXPECT_FALSE(job.job_id.empty());
    // This must stop the test on a mismatch, as the waits below are worked out from the recorded
    // arrivals: two refusals and one acceptance make three.
    ASSERT_EQ(arrivals->times().size(), 3u);
    expect_waited(GetParam(), arrivals->times(), 20, start);
    export_::inline_clean(r.run.state, job.export_id);
}

// A status read refused twice: asked again within its tries after the wait asked (or the poll's
// own 10 s), the job followed to completion instead of handed over.
TEST_P(ItemExportRefusals, AStatusReadWaitsTheRefusalOutAndTheJobIsFollowed) {
    // The submission runs before the start time is taken and before the refusals are scripted, so
    // its own calls and waits do not count towards the poll's waits.
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("pl1", "Parcels", replica_service("Query"));
    r.exports.script_jobs({{{"status", "completed"}}});
    auto ctx = r.context(item);
    const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
    r.run.state->export_f_in_process.push_back(item);
    const double start = wall_now();
    auto arrivals = std::make_shared<Arrivals>();
    // The refusals sit on the source item's status address (pl1), which the poll asks first. After
    // two refused reads the third reaches the scripted "completed", hence three arrivals.
    r.run->script("/sharing/rest/content/users/admin/items/pl1/status", refused(GetParam(), 2, arrivals));
    EXPECT_EQ(ending([&] { _poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url); }),
              "<returned>");
    // A refusal that used up the tries would hand the item to the replica route; an empty queue
    // shows that the same job was followed to its end.
    EXPECT_FALSE(r.queued_for_replica("pl1"));
    ASSERT_EQ(arrivals->times().size(), 3u);
    expect_waited(GetParam(), arrivals->times(), 10, start);
    export_::inline_clean(r.run.state, job.export_id);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs each name
// to be unique, so the names in refusal_cases() have to keep to that.
INSTANTIATE_TEST_SUITE_P(ItemExport, ItemExportRefusals, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused on all five attempts: handed on to the replica route with what the portal said.
TEST(ItemExportSubmit, RefusedOnEveryAttemptIsHandedOnWithWhatThePortalSaid) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("sb1", "Parcels", replica_service("Query"));
    // One refusal for each of the five attempts. With a sixth attempt the script would be used up
    // and the submission could be accepted.
    std::vector<Fault> faults(5, Fault::status(503).retry_after("45"));
    r.run->script(kExportPath, faults);
    auto ctx = r.context(item);
    ScopedLogCapture logs;
    EXPECT_EQ(ending([&] { _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000"); }), std::nullopt);
    EXPECT_TRUE(r.queued_for_replica("sb1"));
    EXPECT_EQ(r.failure_reason("sb1"), "The portal refused with HTTP 503 and asked to wait 45 s");
    EXPECT_EQ(exit_trace(*logs, "sb1"), "outcome=refused_to_replica");
    // Five attempts have four gaps between them, so at least 4 * 45 = 180 s must pass on the fake
    // clock. The bound is a minimum, which leaves open whether the last refusal is waited out too.
    EXPECT_GE(clock->total_slept(), 4 * 45.0);
}

TEST(ItemExportSubmit, OneForcedRenewalForHttp403) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("sb2", "Parcels", replica_service("Query"));
    // Two refusals are needed to show the limit: the first may renew the token, and the second
    // shows that the next attempt keeps the renewed one.
    r.run->script(kExportPath, {Fault::status(403), Fault::status(403)});
    auto ctx = r.context(item);
    const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
    const auto calls = r.run->requests(kExportPath);
    // Two refused calls and the accepted one. The check stops the test on a mismatch because the
    // calls are indexed below.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].token, r.run.token);
    EXPECT_NE(calls[1].token, calls[0].token);  // renewed after the first 403 ...
    EXPECT_EQ(calls[2].token, calls[1].token);  // ... and not again after the second
    // Renewing the token does not replace the pause: both refused attempts are followed by the 20
    // s wait.
    EXPECT_EQ(std::ranges::count(clock->sleeps(), 20.0), 2);
    export_::inline_clean(r.run.state, job.export_id);
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
}

TEST(ItemExportSubmit, CancelledRunSendsNothingAndQueuesNothing) {
    ItemExportRun r;
    const auto item = r.add("sb3", "Parcels", replica_service("Query"));
    r.run.state->export_f_in_process.push_back(item);
    // The flag is set before the submission starts, so the step has to look at it before its first
    // request and not merely between attempts.
    r.run.state->_cancelled.store(true);
    auto ctx = r.context(item);
    EXPECT_EQ(ending([&] { _submit_export_request(ctx, "t"); }), std::nullopt);
    EXPECT_TRUE(r.run->requests(kExportPath).empty());
    // A cancelled run ends without a trace on the item: no place in the replica queue and no
    // failure reason. Otherwise a stopped run would look like a failed export.
    EXPECT_FALSE(r.queued_for_replica("sb3"));
    EXPECT_EQ(r.failure_reason("sb3"), "<none>");
}

// The run keeps the temporary item a submission made until a clean-up deletes it; once the run's
// last clean-up has begun, a submission asks the portal for nothing.
TEST(ItemExportSubmit, RecordsItsTemporaryItemUntilDeletedAndStopsOnceClosed) {
    ItemExportRun r;
    const auto item = r.add("sb4", "Parcels", replica_service("Query"));
    auto ctx = r.context(item);
    const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
    // An empty id would make the comparison with the recorded item below meaningless, so the test
    // stops here.
    ASSERT_FALSE(job.export_id.empty());
    // The run's record is compared with what was asked for: the id from the portal's answer, the
    // title passed to the submission and the owner from the export path.
    const auto made = temp_items_left(*r.run.state);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].id, job.export_id);
    EXPECT_EQ(made[0].title, "Parcels_TEMP_FOR_BACKUP_1800000000");
    EXPECT_EQ(made[0].owner, "admin");
    export_::inline_clean(r.run.state, job.export_id);
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
    // Both sides are checked after the clean-up: the item is gone from the portal and also from
    // the run's record. A record left behind would have a later clean-up chase an item that no
    // longer exists.
    EXPECT_TRUE(temp_items_left(*r.run.state).empty());

    // From here on no temporary item may be made, since nothing would be left to delete it.
    EXPECT_TRUE(close_temp_item_creation(*r.run.state, 0));
    r.run.state->export_f_in_process.push_back(item);
    EXPECT_EQ(ending([&] { _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000"); }), std::nullopt);
    // The one request is that of the first submission; the second ended before it reached the
    // portal.
    EXPECT_EQ(r.run->requests(kExportPath).size(), 1u);
    EXPECT_FALSE(r.queued_for_replica("sb4"));
}

// ---- Polling ----

struct PollCase {
    const char* name;
    // Scripted answers in order. The last one keeps being served: a single "Pending" is enough to
    // fill an hour of polling. Keys with a leading underscore describe the transport instead of
    // the JSON body, such as an HTTP status, a raw page or a dropped connection.
    std::vector<json> statuses;
    int turn = 1;
    std::int64_t item_size = 0;
    bool hasattach = false;
    bool oom_before = false;
    // Puts the item in run_through_export before the poll. The same unchanging "partial" then ends
    // at the absolute cap and not at the wedge cap.
    bool replica_tried = false;
    bool expire_token = false;
    // Expected.
    RouteAnswer answer = std::string("<returned>");
    // Compared as a prefix, so a reason that ends in the text of an exception can be given without
    // it. An empty string here would match any reason.
    std::string reason = "<none>";
    bool to_replica = false;
    bool to_rerun = false;
    bool temp_kept = false;
    // Checked only when it is set. In the row that sets it the first "failed" carries no message
    // and the second read supplies it.
    std::optional<std::string> server_error;
    // A regular expression, so dots, brackets and plus signs need escaping. Left empty, the
    // console is not checked.
    std::string line;  // a console line pattern
    int renewals = 0;  // tokens asked for by the status read
};

TEST(ItemExportPoll, EachExitAndCap) {
    const json processing = {{"status", "processing"}};
    const json partial = {{"status", "partial"}};
    const json completed = {{"status", "completed"}};
    const json failed = {{"status", "failed"}};
    // The two re-check rows share their faults and differ in the turn. On turn 1 the item goes to
    // right_back_through and its temporary item stays; on turn 2 it goes to the replica queue and
    // the temporary item is deleted. The out-of-memory row has the same size and status as the
    // ten-minute row, but the earlier error gives it another reason.
    const PollCase cases[] = {
        {.name = "completes", .statuses = {processing, completed}, .temp_kept = true,
         .line = R"(\] Parcels status: Processing)"},
        {.name = "completed in capitals", .statuses = {{{"status", "COMPLETED"}}}, .temp_kept = true},
        {.name = "failed with a message",
         .statuses = {failed, {{"status", "failed"}, {"statusMessage", "Export failed: too many rows"}}},
         .to_replica = true, .server_error = "Export failed: too many rows"},
        {.name = "failed in capitals, detail without a message", .statuses = {{{"status", "Failed"}}},
         .to_replica = true},
        {.name = "failed, item gone",
         .statuses = {failed, {{"error", {{"code", 400}, {"message", "Item does not exist or is inaccessible."}}}}},
         .answer = "Item does not exist", .reason = "Item does not exist (400 during export status poll)"},
        {.name = "null and absent status", .statuses = {{{"status", nullptr}}, json::object(), completed},
         .temp_kept = true, .line = R"(\] Parcels status: Waiting for server status \(2\))"},
        {.name = "pending for an hour", .statuses = {{{"status", "Pending"}}}, .reason = "Export stuck on Pending for >60 minutes",
         .to_replica = true, .line = R"(\] Parcels status: Pending)"},
        {.name = "processing for ten minutes", .statuses = {processing}, .item_size = 2000000,
         .reason = "Export stuck processing for >10 minutes", .to_replica = true,
         .line = R"(Parcels stuck 'processing' for >10 min\. Will retry\.)"},
        {.name = "out of memory before", .statuses = {processing}, .item_size = 2000000, .hasattach = true,
         .oom_before = true, .reason = "Prior out-of-memory error; export_fs still non-terminal past cap",
         .to_replica = true},
        {.name = "wedged", .statuses = {partial},
         .reason = "export_fs still non-terminal past the wedge cap; cross-routed to replica", .to_replica = true,
         .line = R"(Parcels: export stuck 'partial' for 120\+ min\. Trying the alternate export method\.)"},
        {.name = "replica tried: absolute cap", .statuses = {partial}, .replica_tried = true,
         .reason = "export_fs still non-terminal past the absolute polling cap; cross-routed to replica",
         .to_replica = true},
        {.name = "HTML answer", .statuses = {{{"_http", 502}, {"_raw", "<html>Bad gateway</html>"}}}, .turn = 5,
         .to_replica = true},
        {.name = "dropped connection", .statuses = {{{"_drop", true}}}, .to_replica = true},
        {.name = "expired token renewed", .statuses = {processing, completed}, .expire_token = true, .temp_kept = true,
         .renewals = 1},
        {.name = "re-check fails on turn 1", .statuses = {{{"_drop", true}}}, .expire_token = true,
         .reason = "Export status check failed: ", .to_rerun = true, .temp_kept = true, .renewals = 1},
        {.name = "re-check fails later", .statuses = {{{"_drop", true}}}, .turn = 2, .expire_token = true,
         .reason = "Export status check failed on retry: ", .to_replica = true, .renewals = 1},
        {.name = "expired token envelope", .statuses = {{{"error", {{"code", 498}, {"message", "Invalid token."}}}}, completed},
         .temp_kept = true, .renewals = 1},
        // The status says the token expired whatever the body holds.
        {.name = "expired token as HTTP 498", .statuses = {{{"_http", 498}, {"message", "Invalid token."}}, completed},
         .temp_kept = true, .renewals = 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemExportRun r;
        ScopedFakeClock clock;
        const auto item = r.add("pl1", "Parcels", replica_service("Query"));
        r.exports.script_jobs(c.statuses);
        if (c.oom_before) r.run.state->oom_error_items.insert("pl1");
        if (c.replica_tried) r.run.state->run_through_export.push_back(item);
        auto ctx = r.context(item, c.turn);
        ctx.item_size = c.item_size;
        ctx.hasattach = c.hasattach;
        const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
        // Done after the submission, so that only the poll can be what takes the item off the list
        // again.
        r.run.state->export_f_in_process.push_back(item);
        // The tokens expire after the job was accepted. The first status read is then the call
        // that meets the dead token, and the submission is not affected.
        if (c.expire_token) r.run->expire_all_tokens();
        ScopedLogCapture logs;

        // A hand-over of either kind ends the route without an answer. Rows that set to_replica or
        // to_rerun may therefore leave the answer at its default, which is ignored for them.
        const RouteAnswer expected = c.to_replica || c.to_rerun ? std::nullopt : c.answer;
        EXPECT_EQ(ending([&] { _poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url); }), expected);
        EXPECT_EQ(r.failure_reason("pl1").rfind(c.reason, 0), 0u) << r.failure_reason("pl1");
        EXPECT_EQ(r.queued_for_replica("pl1"), c.to_replica);
        // One expression covers both directions: a kept item must still be on the portal, and a
        // deleted one must be gone once clean-up has run.
        EXPECT_EQ((c.temp_kept ? r.temp_items() : r.temp_items_after_cleanup()).empty(), !c.temp_kept);
        {
            // The block releases the state lock before the console, status and log checks that
            // follow.
            auto lock = r.run.state->lock();
            EXPECT_EQ(contains_item(r.run.state->right_back_through, "pl1"), c.to_rerun);
            if (c.server_error) {
                EXPECT_EQ(r.run.state->server_errors["pl1"], *c.server_error);
            }
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(any_line(r.run.console(), c.line));
        }
        if (c.answer == "Item does not exist") {
            EXPECT_EQ(r.status("pl1"), ItemStatus::FAILED);
        }
        if (c.expire_token) {
            EXPECT_TRUE(logs->has("Bad token for Parcels status check."));
        }
        // Checked for each row, so the rows that expect no renewal also prove that the status read
        // asked for no token.
        EXPECT_EQ(logs->find("Create token called from source 'fgdb status'").size(), static_cast<std::size_t>(c.renewals));
    }
}

// How one poll of the export job ended: the route's answer, the reason and queue, and how many
// times it read the job's status.
struct ExportPollEnd {
    // The defaulted comparison covers all four fields. Including the number of status reads means
    // that two polls with the same reason still differ if one of them needed more reads to get
    // there.
    RouteAnswer answer;
    std::string reason;
    bool to_replica = false;
    int status_reads = 0;
    bool operator==(const ExportPollEnd&) const = default;
};
// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it a failed comparison would print raw bytes.
void PrintTo(const ExportPollEnd& e, std::ostream* os) {
    *os << "{answer " << e.answer.value_or("<none>") << ", reason '" << e.reason << "', to replica " << e.to_replica
        << ", " << e.status_reads << " status reads}";
}

// Builds a complete run for one list of status answers and returns only copied results, as the run
// and its fake portal are gone when the function returns.
ExportPollEnd export_poll_to_its_end(const std::vector<json>& statuses) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("pl1", "Parcels", replica_service("Query"));
    r.exports.script_jobs(statuses);
    auto ctx = r.context(item, 1);
    ctx.item_size = 2000000;  // small enough for the processing cap
    const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
    r.run.state->export_f_in_process.push_back(item);
    ExportPollEnd end;
    end.answer = ending([&] { _poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url); });
    end.status_reads = r.exports.status_reads();
    end.reason = r.failure_reason("pl1");
    end.to_replica = r.queued_for_replica("pl1");
    return end;
}

// Each spelling of a status word ends the poll, or reaches its cap, as the documented word does.
TEST(ItemExportPoll, StatusWordsInAnyLetterCaseEndThePollAsTheDocumentedOnes) {
    // The comparison shows only that a spelling behaves like the documented word. What that
    // behaviour is, such as the ten-minute cap for "processing", is fixed by the table test above.
    const struct {
        const char* documented;
        std::vector<const char*> spellings;
    } cases[] = {
        {"completed", {"Completed", "COMPLETED"}},
        {"failed", {"Failed", "FAILED"}},
        {"processing", {"Processing", "PROCESSING"}},
        {"Pending", {"pending", "PENDING"}},
    };
    for (const auto& c : cases) {
        // The word comes after one "partial", so it is met in the middle of a poll and not on its
        // first read. The result is worked out once per word and then compared with each spelling.
        const auto documented = export_poll_to_its_end({{{"status", "partial"}}, {{"status", c.documented}}});
        for (const char* spelling : c.spellings) {
            SCOPED_TRACE(spelling);
            EXPECT_EQ(export_poll_to_its_end({{{"status", "partial"}}, {{"status", spelling}}}), documented);
        }
    }
}

TEST(ItemExportPoll, JobKnownOnlyOnTheExportItem) {
    // The status is asked on the source item; a portal that answers there that it does not know
    // the job is asked once on the export item, whose address is kept when it answers.
    struct Case {
        const char* name;
        std::optional<FakeResponse> source_answer;  // none: the job is known on the source item
        bool export_item_fails = false;             // the export item's first answer is an HTTP 404
        // Expected.
        int source_reads;                           // 0: every read
        int export_reads;
        bool completes;
    };
    // These rows are filled by position, so the order of the fields in the struct matters. In the
    // three rows with 1 and 2 reads the source item is asked once and turned away, then the export
    // item answers "processing" and "completed".
    const Case cases[] = {
        {"as specified", std::nullopt, false, 0, 0, true},
        {"error envelope", FakeResponse::error(400, "Job not found"), false, 1, 2, true},
        {"HTTP 404 page", raw_response(404, "<html>Not Found</html>", "text/html"), false, 1, 2, true},
        {"HTTP 400", raw_response(400, R"({"error": {"code": 400, "message": "Invalid job"}})"), false, 1, 2, true},
        // The export item does not know it either: the source item's address stays, asked once.
        {"unknown on both", FakeResponse::error(400, "Job not found"), true, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemExportRun r;
        ScopedFakeClock clock;
        const auto item = r.add("pl1", "Parcels", replica_service("Query"));
        r.exports.script_jobs({{{"status", "processing"}}, {{"status", "completed"}}});
        if (c.source_answer) r.exports.status_only_on_export_item(*c.source_answer);
        auto ctx = r.context(item);
        const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
        ASSERT_FALSE(job.export_id.empty());
        // Only one 404 is scripted, so a second read of the export item would succeed. The
        // expected count of one read shows that the poll does not come back to it. The address
        // contains the export id, so this can only be scripted after the submission.
        if (c.export_item_fails) r.run->script(".*/items/" + job.export_id + "/status", {Fault::status(404)});
        r.run.state->export_f_in_process.push_back(item);

        const RouteAnswer expected = c.completes ? RouteAnswer(std::string("<returned>")) : std::nullopt;
        EXPECT_EQ(ending([&] { _poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url); }), expected);
        int source_reads = 0;
        int export_reads = 0;
        // The pattern matches the status address of either item; the path then decides which count
        // goes up.
        for (const auto& req : r.run->requests(".*/status")) {
            EXPECT_EQ(req.param_or("jobId", ""), job.job_id);
            if (req.path.find("/items/pl1/status") != std::string::npos) ++source_reads;
            if (req.path.find("/items/" + job.export_id + "/status") != std::string::npos) ++export_reads;
        }
        EXPECT_EQ(export_reads, c.export_reads);
        if (c.source_reads > 0) {
            EXPECT_EQ(source_reads, c.source_reads);
        } else {
            // A job known on the source item needs at least two reads, "processing" and
            // "completed". A job unknown on both is asked for there until the cap, so no exact
            // number is given.
            EXPECT_GE(source_reads, 2);
        }
        EXPECT_EQ(r.queued_for_replica("pl1"), !c.completes);
        if (!c.completes) {
            // Answers that do not know the job are handled like a job that never leaves "Pending",
            // and end at the same 60-minute cap.
            EXPECT_EQ(r.failure_reason("pl1"), "Export stuck on Pending for >60 minutes");
        }
    }
}

TEST(ItemExportPoll, ProgressReportsAgainstTheRouteBudget) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("pl2", "Parcels", replica_service("Query"));
    // 200 unfinished answers carry the job past its initial wait window, and the last one
    // completes it. The number must be large enough to reach the second console line and small
    // enough to stay short of the caps that would hand the job over.
    std::vector<json> statuses(200, json{{"status", "partial"}});
    statuses.push_back({{"status", "completed"}});
    r.exports.script_jobs(statuses);
    auto ctx = r.context(item);
    const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
    // Called without the helper: the poll has to return normally, and an EarlyReturn would fail
    // the test as an uncaught exception.
    _poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url);
    const auto console = r.run.console();
    EXPECT_TRUE(any_line(console, R"(Still waiting for server to export Parcels\. Status: partial\. Will timeout in 87 min\.)"));
    // Past the window the poll changes its message but goes on reading, which is why the job can
    // still complete.
    EXPECT_TRUE(any_line(console, R"(Status: partial\. Past initial wait window \(\+0 min\); still watching the server in case it finishes\.)"));
    export_::inline_clean(r.run.state, job.export_id);
}

TEST(ItemExportPoll, CancelEventEndsTheAttemptAndDeletesTheTemporaryItem) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("pl3", "Parcels", replica_service("Query"));
    r.exports.script_jobs({{{"status", "processing"}}});
    auto ctx = r.context(item);
    auto cancel = std::make_shared<CancelToken>();
    // Set before the submission, while the token is still unset, so the export is accepted as
    // usual and only the poll sees the cancellation.
    ctx.cancel_event = cancel;
    const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
    r.run.state->export_f_in_process.push_back(item);
    // The token is set while the first status read is being answered. The poll must notice it
    // before a second read, hence exactly one read below. The lambda holds its own copy of the
    // shared pointer, so the token lives as long as the callback.
    r.exports.on_status_read([cancel](const std::string&) { cancel->set(); });
    ScopedLogCapture logs;

    EXPECT_EQ(ending([&] { _poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url); }), std::nullopt);
    EXPECT_TRUE(logs->has("Export cancelled for item pl3 (cancel_event set - cross-over to FGDB export)"));
    EXPECT_EQ(r.exports.status_reads(), 1);
    // The route that cancelled the poll already has the item, so the poll must not queue it for
    // the replica route a second time.
    EXPECT_FALSE(r.queued_for_replica("pl3"));
    EXPECT_FALSE(r.in_process("pl3"));
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
}

}  // namespace
}  // namespace vellumir::harvest
