// The exact restore of one service: every way a restore ends, with what it leaves in the ledger
// and on the portal; one update for two restores at once; records of another attempt.
#include "export/export_fixture.hpp"

#include <functional>
#include <thread>

#include "companions/runtime/clock.hpp"
#include "support/refusals.hpp"

namespace vellumir::export_::testing {
namespace {

using Update = FakeCapabilities::Update;

// One row of the ExactRestore table: the state the restore finds, then what it must return and
// leave behind. The rows use designated initializers, which C++ accepts only in declaration order,
// so a new field has to go where existing rows can still name their fields in sequence. Fields
// with a default may be left out of a row.
struct RestoreCase {
    const char* name;
    // Compared and stored as raw text: spacing and order are part of the input, as in " Extract
    // ,Query".
    std::string current;  // the service's capabilities when the restore starts
    // Changes to a record of "Query" -> "Query,Extract"; none: no record.
    std::function<void(json&, double now)> record;
    // No value means the restore declined to handle the item at all, as with no record or an old
    // text entry it cannot judge. This differs from the texts that report a failure.
    std::optional<std::string> result;
    bool current_sync = false;
    bool legacy = false;  // the ledger holds the text "Query" instead of a record
    // How the portal answers successive updates: applied late, never applied, held, or answered
    // with an error.
    std::vector<FakeCapabilities::UpdateScript> updates = {};
    // Used up in order by the reads of the definition. The first read is the restore's look at the
    // current state and the later ones are read-backs after the update, so {ok, ok, 502} fails the
    // second read-back.
    std::vector<Fault> read_faults = {};
    // Expectations.
    bool entry_left = false;
    // An exact count, so the default of 0 also proves that the restore sent nothing.
    std::size_t update_posts = 0;
    // Only sleeps of a second or more, in order. One failed read-back gives {1.0} and two give
    // {1.0, 2.0}.
    std::vector<double> waits = {};
    std::string after = "";         // the service afterwards (empty: unchanged)
    std::string error_line = "";    // an ERROR line that begins so
    std::string warning_line = "";  // a WARNING line that begins so
    // Runs only when the entry left behind is a JSON object, so it is silently skipped for a
    // legacy text entry or a removed one. Set entry_left too, or the check may never run.
    std::function<void(const json&, double now)> check_entry = {};
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

// Stands for "a record with no changes". It cannot be replaced by an empty function, because the
// test reads an empty record as "put nothing in the ledger".
void nothing(json&, double) {}

class ExactRestore : public ::testing::TestWithParam<RestoreCase> {};

// Sets up portal, ledger and fake clock from the row, runs one restore, then compares the result,
// the entry, the updates sent, the waits, the service and the log. The clock and log capture are
// in place before the restore runs, so its waits cost no real time and its lines are all seen.
TEST_P(ExactRestore, EndsAsItShouldAndLeavesNoClaimBehind) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    clock->advance(1000);
    // The one time from which the records' stamps are computed and against which check_entry
    // compares. An exact match such as the stamp in unknown_outcome_first_sighting_stamps holds
    // because the fake clock does not run on by itself.
    const double now = clock->monotonic();
    run.caps.add_feature_service(kService, {{"capabilities", c.current}, {"syncEnabled", c.current_sync}});
    run.caps.script_updates(kService, c.updates);
    if (!c.read_faults.empty()) run.online->script(run.read_path(kService), c.read_faults);
    if (c.legacy) {
        // A legacy entry is the bare original capabilities: it holds no applied state, no flags
        // and no owner. It takes precedence over the row's record function.
        run.put_record(kItem, "Query");
    } else if (c.record) {
        // Starts from a complete record with original "Query" and applied "Query,Extract". Each
        // row then alters only the fields it is about.
        json r = run.record(kService, "Query", "Query,Extract");
        c.record(r, now);
        run.put_record(kItem, r);
    }

    // No owner token is passed here, so these rows do not test ownership; ExactRestoreOwner does.
    const auto result =
        inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, run.service_url(kService));

    EXPECT_EQ(result, c.result);
    const auto entry = run.ledger_entry(kItem);
    EXPECT_EQ(entry.has_value(), c.entry_left);
    if (entry && entry->is_object()) {
        // With these two results the restore never took the claim. In claimed_by_another_restore
        // the flag belongs to the other restore and must still be true, so checking it for false
        // would be wrong.
        if (c.result != "mutation in progress" && c.result != "reset in progress") {
            EXPECT_FALSE((*entry)["restore_in_progress"].get<bool>()) << "the claim is released";
        }
        if (c.check_entry) c.check_entry(*entry, now);
    }
    const auto updates = run.updates(kService);
    // A fatal check: with a wrong number of updates the later comparisons would only add noise.
    ASSERT_EQ(updates.size(), c.update_posts);
    if (!updates.empty()) {
        // "Query" is fixed here, so every row that expects an update must keep "Query" as its
        // original. The row that changes the original, already_original_in_another_order, sends
        // none.
        EXPECT_EQ(json::parse(*updates[0].param("updateDefinition"))["capabilities"], "Query");
    }
    std::vector<double> waits;
    // Shorter sleeps are dropped so that only the pauses between read-backs are compared: sleeps
    // of 0.2, 1.0 and 2.0 would count as {1.0, 2.0}.
    for (double s : clock->sleeps())
        if (s >= 1.0) waits.push_back(s);
    EXPECT_EQ(waits, c.waits);
    // Looks at what the portal really holds, whatever the restore reported. In
    // success_with_error_is_refused the service reads "Query" although the result is "req failed"
    // and the entry stays.
    EXPECT_EQ(run.caps.definition(kService)["capabilities"], c.after.empty() ? c.current : c.after);
    if (!c.error_line.empty()) {
        // Exactly one line may begin this way, so a message logged twice fails. Rows without an
        // error_line demand that no ERROR line was written at all.
        EXPECT_EQ(starting_with(*logs, logging::ERROR, c.error_line).size(), 1u) << logs->all();
    } else {
        EXPECT_TRUE(logs->at(logging::ERROR).empty()) << logs->all();
    }
    if (!c.warning_line.empty()) {
        // Warnings are checked only where a row names one; an unexpected warning does not fail the
        // other rows.
        EXPECT_EQ(starting_with(*logs, logging::WARNING, c.warning_line).size(), 1u) << logs->all();
    }
}

// The whole message, so that the row checks all three states it reports: original and applied from
// the record, current from the service. Other conflict rows match only its beginning.
const std::string kConflictLine =
    "Capability reset for item0001 was not applied because the service changed after this run's temporary update. "
    "Original=Query, applied=Query,Extract, current=Query,Create. Preserving the current administrator-controlled "
    "state.";

// With original "Query" and applied "Query,Extract", the current state picks the branch. "Query"
// needs no update, "Query,Extract" is put back with one update, and "Query,Create" matches
// neither, so it is a conflict and is left alone. Sync counts in both comparisons when the record
// holds a value for it. Row names become test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExactRestore,
    ::testing::Values(
        RestoreCase{.name = "no_record", .current = "Query,Extract", .record = {}, .result = std::nullopt},
        RestoreCase{.name = "mutation_in_progress",
                    .current = "Query,Extract",
                    .record = [](json& r, double) { r["mutation_in_progress"] = true; },
                    .result = "mutation in progress",
                    .entry_left = true,
                    .check_entry = [](const json& e, double) { EXPECT_TRUE(e["mutation_in_progress"].get<bool>()); }},
        RestoreCase{.name = "claimed_by_another_restore",
                    .current = "Query,Extract",
                    .record = [](json& r, double) { r["restore_in_progress"] = true; },
                    .result = "reset in progress",
                    .entry_left = true,
                    .check_entry = [](const json& e, double) { EXPECT_TRUE(e["restore_in_progress"].get<bool>()); }},
        RestoreCase{.name = "already_original_in_another_order",
                    .current = " Extract ,Query",
                    .record = [](json& r, double) { r["original_capabilities"] = "Query, Extract"; },
                    .result = "reset success"},
        RestoreCase{.name = "original_sync_not_recorded_is_not_compared",
                    .current = "Query",
                    .record = [](json& r, double) { r["original_sync_enabled"] = nullptr; },
                    .result = "reset success",
                    .current_sync = true},
        // Capabilities back but Sync still on: not the original state, so the record must stay
        // (dropping it would leave the service sync-enabled without a word).
        RestoreCase{.name = "capabilities_back_but_sync_still_changed",
                    .current = "Query",
                    .record = nothing,
                    .result = "reset conflict",
                    .current_sync = true,
                    .entry_left = true,
                    .error_line = "Capability reset for item0001 was not applied",
                    .check_entry = [](const json& e, double) { EXPECT_TRUE(e["restore_due"].get<bool>()); }},
        RestoreCase{.name = "applied_state_restored_on_the_second_read",
                    .current = "Query,Extract",
                    .record = nothing,
                    .result = "reset success",
                    .updates = {{Update::AppliedLate, 1}},
                    .update_posts = 1,
                    .waits = {1.0},
                    .after = "Query"},
        RestoreCase{.name = "target_stands_in_for_a_missing_read_back",
                    .current = "Extract,Query",
                    .record =
                        [](json& r, double) {
                            // Without a read-back of the applied state, the capabilities the run
                            // asked for are compared instead. The service's "Extract,Query"
                            // matches them, since order does not count.
                            r["applied_capabilities"] = nullptr;
                            // The service has sync off here. If this value were compared, the row
                            // would end in "reset conflict", as
                            // sync_switched_off_by_an_administrator does.
                            r["applied_sync_enabled"] = true;  // not compared without a read-back
                        },
                    .result = "reset success",
                    .update_posts = 1,
                    .after = "Query"},
        RestoreCase{.name = "administrator_change_is_kept",
                    .current = "Query,Create",
                    .record = nothing,
                    .result = "reset conflict",
                    .entry_left = true,
                    .error_line = kConflictLine,
                    .check_entry =
                        [](const json& e, double) {
                            // A conflict does not settle the entry: it is marked, yet the restore
                            // stays due.
                            EXPECT_TRUE(e["conflict"].get<bool>());
                            EXPECT_TRUE(e["restore_due"].get<bool>());
                        }},
        RestoreCase{.name = "sync_switched_off_by_an_administrator",
                    .current = "Query,Extract",
                    .record = [](json& r, double) { r["applied_sync_enabled"] = true; },
                    .result = "reset conflict",
                    .entry_left = true,
                    .error_line = "Capability reset for item0001 was not applied"},
        RestoreCase{
            .name = "unknown_outcome_still_settling",
            .current = "Query",
            .record =
                [](json& r, double now) {
                    // It is not known whether the temporary update took effect. Seeing "Query" is
                    // therefore no proof that the service is back, because the update could still
                    // land.
                    r["outcome_unknown"] = true;
                    // The uncertain period has 10 s left, so this sighting of the original does
                    // not count yet and no stamp is written.
                    r["uncertain_until"] = now + 10;
                },
            .result = "reset pending",
            .entry_left = true,
            .check_entry = [](const json& e, double) { EXPECT_TRUE(e["ambiguous_original_seen_at"].is_null()); }},
        RestoreCase{.name = "unknown_outcome_first_sighting_stamps",
                    .current = "Query",
                    .record =
                        [](json& r, double now) {
                            r["outcome_unknown"] = true;
                            // The uncertain period ended a second ago, so this sighting is the
                            // first that counts. It is stamped with now, but one sighting alone is
                            // not enough to drop the entry.
                            r["uncertain_until"] = now - 1;
                        },
                    .result = "reset pending",
                    .entry_left = true,
                    .check_entry = [](const json& e,
                                      double now) { EXPECT_EQ(e["ambiguous_original_seen_at"].get<double>(), now); }},
        RestoreCase{
            .name = "unknown_outcome_seen_3s_ago",
            .current = "Query",
            .record =
                [](json& r, double now) {
                    r["outcome_unknown"] = true;
                    // Three seconds are too few. The old stamp must survive, because restamping at
                    // each look would start the count again and the entry might never be
                    // confirmed.
                    r["ambiguous_original_seen_at"] = now - 3;
                },
            .result = "reset pending",
            .entry_left = true,
            .check_entry = [](const json& e,
                              double now) { EXPECT_EQ(e["ambiguous_original_seen_at"].get<double>(), now - 3); }},
        RestoreCase{.name = "unknown_outcome_confirmed_after_5s",
                    .current = "Query",
                    .record =
                        [](json& r, double now) {
                            r["outcome_unknown"] = true;
                            // Exactly five seconds is enough: the bound is inclusive. The entry is
                            // dropped without an update, since the service already shows the
                            // original.
                            r["ambiguous_original_seen_at"] = now - 5;
                        },
                    .result = "reset success"},
        RestoreCase{.name = "unknown_outcome_that_landed_is_restored",
                    .current = "Query,Extract",
                    .record =
                        [](json& r, double now) {
                            r["outcome_unknown"] = true;
                            // The uncertain period is far from over, but the service already shows
                            // the target, so the update has landed and there is nothing to wait
                            // for. The restore goes ahead at once.
                            r["uncertain_until"] = now + 100;
                            r["applied_capabilities"] = nullptr;
                        },
                    .result = "reset success",
                    .update_posts = 1,
                    .after = "Query"},
        RestoreCase{.name = "success_with_error_is_refused",
                    .current = "Query,Extract",
                    .record = nothing,
                    .result = "req failed",
                    .updates = {{Update::SuccessWithError}},
                    .entry_left = true,
                    .update_posts = 1,
                    .after = "Query"},
        RestoreCase{.name = "success_as_text_is_refused",
                    .current = "Query,Extract",
                    .record = nothing,
                    .result = "req failed",
                    .updates = {{Update::SuccessText}},
                    .entry_left = true,
                    .update_posts = 1,
                    .after = "Query"},
        RestoreCase{.name = "accepted_but_never_applied",
                    .current = "Query,Extract",
                    .record = nothing,
                    .result = "verification failed",
                    .updates = {{Update::NeverApplied}},
                    .entry_left = true,
                    .update_posts = 1,
                    .waits = {1.0, 2.0},
                    .error_line =
                        "Portal accepted the capability reset for item0001 but exact restoration was not verified; the "
                        "periodic/final sweeper will retry."},
        RestoreCase{.name = "second_read_back_raises_third_matches",
                    .current = "Query,Extract",
                    .record = nothing,
                    .result = "reset success",
                    .updates = {{Update::AppliedLate, 1}},
                    .read_faults = {Fault::ok(), Fault::ok(), Fault::status(502)},
                    .update_posts = 1,
                    .waits = {1.0, 2.0},
                    .after = "Query",
                    .warning_line = "Capability reset verification 2 failed for item0001: parse_error: "},
        RestoreCase{.name = "read_failure_is_req_exception",
                    .current = "Query,Extract",
                    .record = nothing,
                    .result = "req exception",
                    .read_faults = {Fault::drop()},
                    .entry_left = true},
        RestoreCase{.name = "legacy_already_original",
                    .current = "Query",
                    .record = {},
                    .result = "reset success",
                    .legacy = true},
        RestoreCase{.name = "legacy_without_sync_or_extract_is_left",
                    .current = "Query,Create",
                    .record = {},
                    .result = std::nullopt,
                    .legacy = true,
                    .entry_left = true},
        RestoreCase{.name = "legacy_with_sync_is_restored",
                    .current = "Query,Sync",
                    .record = {},
                    .result = "reset success",
                    .current_sync = true,
                    .legacy = true,
                    .update_posts = 1,
                    .after = "Query"}),
    [](const auto& info) { return std::string(info.param.name); });

// The restore's definition read, or its update, refused twice for now (429 or 503, Retry-After in
// each form): asked again after the wait the portal asked (at least 5 s), and the service put back.
struct RestoreRefusal {
    // Which refusal the portal gives; its name also forms part of the test name.
    RefusalCase refusal;
    bool update;  // the update refused, else the read
};
void PrintTo(const RestoreRefusal& c, std::ostream* os) { *os << (c.update ? "update_" : "read_") << c.refusal.name; }

class RestoreRefusals : public ::testing::TestWithParam<RestoreRefusal> {};

// The first two requests are refused and the third goes through, for the read or for the update.
// The restore must then end as if nothing had happened: success, no entry, and "Query" on the
// service.
TEST_P(RestoreRefusals, TheRequestIsAskedAgainAfterTheWaitAndTheServicePutBack) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedFakeClock clock;
    run.caps.add_feature_service(kService, {{"capabilities", "Query,Extract"}, {"syncEnabled", false}});
    run.put_record(kItem, run.record(kService, "Query", "Query,Extract"));
    // Read from the wall clock, not the monotonic one, because a Retry-After header may give a
    // date instead of a number of seconds.
    const double start = wall_now();
    auto arrivals = std::make_shared<Arrivals>();
    run.online->script(c.update ? run.update_path(kService) : run.read_path(kService), refused(c.refusal, 2, arrivals));

    EXPECT_EQ(inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, run.service_url(kService)),
              "reset success");
    EXPECT_FALSE(run.ledger_entry(kItem).has_value());
    EXPECT_EQ(run.caps.definition(kService)["capabilities"], "Query");
    // Two refused requests and the one that got through. It is fatal because the waits are worked
    // out from the gaps between these times.
    ASSERT_EQ(arrivals->times().size(), 3u);
    expect_waited(c.refusal, arrivals->times(), 5, start);
}

// Pairs each refusal with both requests, read first, so n refusals make 2n cases.
std::vector<RestoreRefusal> restore_refusals() {
    std::vector<RestoreRefusal> out;
    for (const auto& r : refusal_cases())
        for (const bool update : {false, true}) out.push_back({r, update});
    return out;
}

// Each refusal appears twice, so the prefix is what keeps the test names unique, as GoogleTest
// requires.
INSTANTIATE_TEST_SUITE_P(Cases, RestoreRefusals, ::testing::ValuesIn(restore_refusals()), [](const auto& info) {
    return std::string(info.param.update ? "update_" : "read_") + info.param.refusal.name;
});

// An update refused on each of its tries leaves the entry in the ledger, as any failed update does:
// the sweeps put the service back later, and the run's report names what is left.
TEST(RestoreRefusals, AnUpdateRefusedOnEveryTryStaysInTheLedger) {
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    run.caps.add_feature_service(kService, {{"capabilities", "Query,Extract"}, {"syncEnabled", false}});
    run.put_record(kItem, run.record(kService, "Query", "Query,Extract"));
    // One refusal for each try the restore has. If the number of tries grows, the script must grow
    // too, or a later update would go through and the test would no longer show a failure.
    run.online->script(run.update_path(kService), std::vector<Fault>(3, Fault::status(503).retry_after("25")));

    // Only success is ruled out; which failure text is returned is left open here.
    EXPECT_NE(inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, run.service_url(kService)),
              "reset success");
    EXPECT_EQ(run.updates(kService).size(), 3u);
    const auto entry = run.ledger_entry(kItem);
    ASSERT_TRUE(entry.has_value());
    EXPECT_FALSE((*entry)["restore_in_progress"].get<bool>()) << "the claim is released";
    // No update got through, so the temporary capabilities are still on the service. That is why
    // the entry must stay.
    EXPECT_EQ(run.caps.definition(kService)["capabilities"], "Query,Extract");
}

// A single 500 ends the restore, whereas a 429 or 503 is asked again. Were it retried, the second
// read would find no fault scripted and the restore would succeed.
TEST(ExactRestoreLog, AFailedReadGoesToTheFailureLoggerWithoutItsToken) {
    ExportRun run;
    ScopedLogCapture logs;
    run.add_service(kService, "Query,Extract");
    run.put_record(kItem, run.record(kService, "Query", "Query,Extract"));
    run.online->script(run.read_path(kService), {Fault::status(500)});
    // The address argument is empty, yet the log line checked below must name the service, so the
    // restore has to find its address without the caller.
    EXPECT_EQ(inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, ""), "req exception");
    const auto lines =
        logs->find("HTTP failure [inline_reset:exception:item0001]: GET/POST " + run.service_url(kService));
    ASSERT_EQ(lines.size(), 1u) << logs->all();
    // Searches every captured line, not just the failure line, so the token may not appear in any
    // other message either.
    EXPECT_FALSE(logs->any_contains(run.state->global_token.get()));
    const auto warnings = starting_with(*logs, logging::WARNING, "Capability reset verification");
    EXPECT_TRUE(warnings.empty()) << "the first read is not a verification";
}

// Uses real threads and real time. The second restore must be turned away by the first one's claim
// instead of sending its own update.
TEST(ExactRestoreConcurrency, TwoRestoresOfOneItemSendOneUpdate) {
    ExportRun run;
    run.add_service(kService, "Query,Extract");
    // Holding the update for 300 ms keeps the first restore in the middle of its work. The loop
    // below looks every 5 ms, which leaves the second call ample time to meet the claim.
    run.caps.script_updates(kService, {{Update::Held, 1, std::chrono::milliseconds(300)}});
    run.put_record(kItem, run.record(kService, "Query", "Query,Extract"));
    std::optional<std::string> results[2];
    std::thread first(
        [&] { results[0] = inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, ""); });
    // The second starts once the first holds the claim (its update is on its way).
    while (run.updates(kService).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Runs on the test's own thread and must return while the first restore is still waiting for
    // the portal.
    results[1] = inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, "");
    // Joined before results[0] is read, since the other thread writes it. The join also ensures
    // that the ledger is checked only after the first restore has finished.
    first.join();
    EXPECT_EQ(results[0], "reset success");
    EXPECT_EQ(results[1], "reset in progress");
    EXPECT_EQ(run.updates(kService).size(), 1u);
    EXPECT_FALSE(run.ledger_entry(kItem));
}

// The last argument names the attempt that asks. A record with another owner_token gives no
// result; the matching token restores the service from the same record, which shows that the token
// alone made the difference.
TEST(ExactRestoreOwner, AnotherAttemptsRecordIsNotTouched) {
    ExportRun run;
    run.add_service(kService, "Query,Extract");
    auto record = run.record(kService, "Query", "Query,Extract");
    record["owner_token"] = "attempt-2";
    run.put_record(kItem, record);
    EXPECT_EQ(inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, "", "attempt-1"),
              std::nullopt);
    // Ownership is decided from the ledger alone, before any request to the portal.
    EXPECT_TRUE(run.reads(kService).empty());
    EXPECT_TRUE(run.updates(kService).empty());
    // Compares the whole record, so even a claim flag or a time stamp written in passing would
    // fail.
    EXPECT_EQ(run.ledger_entry(kItem), record);
    EXPECT_EQ(inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, "", "attempt-2"),
              "reset success");
    EXPECT_EQ(run.caps.definition(kService)["capabilities"], "Query");
}

}  // namespace
}  // namespace vellumir::export_::testing
