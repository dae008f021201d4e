// Enabling Extract and Sync for one export: every status word with the record it leaves, the
// record made before the request, and the refusal of a second change.
#include "export/export_fixture.hpp"

#include "companions/runtime/clock.hpp"

#include <atomic>
#include <mutex>
#include <optional>

namespace vellumir::export_::testing {
namespace {

using Update = FakeCapabilities::Update;

// One row of the status table. The fields up to extra_name_on_update set the scene, and the rest
// say what must be seen afterwards. The defaults describe a call that reads the service once and
// sends nothing, so a row names only what differs. Designated initialisers must follow the order
// of declaration, so a field moved here breaks the rows that name it.
struct EnableCase {
    const char* name;
    std::string capabilities;  // the service's, before
    std::vector<std::string> additional;
    std::string status;  // the answer, or a part of it when `partial`
    bool partial = false;
    std::vector<FakeCapabilities::UpdateScript> updates = {};
    std::vector<Fault> read_faults = {};  // on the service's root
    std::vector<Fault> update_faults = {};
    // Stored in the run's mutations-closed flag before the call. The row that sets it still
    // expects one read, so the refusal comes after the snapshot and before a record or a request.
    bool closed = false;
    bool extra_name_on_update = false;  // an administrator adds a name while the update runs
    // Expectations.
    std::string target = "";  // the capabilities sent; empty: nothing sent
    bool due = false;         // a record stays due for restore
    bool unknown = false;     // ... with an unknown outcome
    // Counts every read of the service's root: the snapshot plus the confirming reads. The default
    // 1 is the snapshot alone, 2 is a change confirmed at once, and 4 is a snapshot with three
    // read-backs that did not confirm. The setfail rows expect 0, because they are answered before
    // the service is asked.
    std::size_t reads = 1;
    std::vector<double> waits = {};  // the pauses between read-backs
    std::string after = "";          // the service's capabilities afterwards (empty: unchanged)
    bool check_waits = true;         // false where a token renewal waits on the clock too
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in a
// failure. Without it the parameter would be shown as raw bytes.
void PrintTo(const EnableCase& c, std::ostream* os) { *os << c.name; }

// Holds no state. Each row builds its own run, clock and log capture in the test body, so no
// ledger entry or scripted fault passes from one row to the next.
class Enabling : public ::testing::TestWithParam<EnableCase> {};

// Scripts the service from the row, makes one call, then compares the status word, the last
// request, the ledger record, the number of reads, the pauses and the service's final
// capabilities. A row passes only if all of these agree, so a right status with a wrong record
// still fails.
TEST_P(Enabling, AnswersItsStatusAndLeavesTheRecordTheRestoreNeeds) {
    const auto& c = GetParam();
    ExportRun run;
    // Must be in place before the call: the pauses between read-backs are taken from this clock's
    // list of sleeps, and the record's deadline is measured against it.
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    run.add_service(kService, c.capabilities);
    run.caps.script_updates(kService, c.updates);
    if (!c.read_faults.empty()) run.online->script(run.read_path(kService), c.read_faults);
    if (!c.update_faults.empty()) run.online->script(run.update_path(kService), c.update_faults);
    // In the one row that uses this, the portal reports success but never applies the update, so
    // the administrator's value is what the read-backs see. It does contain Extract, yet the
    // expected word is "verification failed": finding the requested name is not enough when the
    // set differs from the target by Create.
    if (c.extra_name_on_update)
        run.caps.on_update([&](const std::string& name) { run.caps.admin_change(name, "Query,Extract,Create"); });
    run.state->_capability_mutations_closed.store(c.closed);
    // Taken before the call, so that the record's uncertain_until, an absolute time on this clock,
    // can be checked as a distance from here.
    const double start = clock->monotonic();

    // "Query" is passed in every row, even where the service holds more. The row with
    // "Query,Extract" on the service expects "already available", which shows that the fresh read
    // decides and not the caller's older value.
    const auto status = enable_replica_capabilities(run.state, kItem, run.service_url(kService), "Query", false,
                                                    c.additional, "attempt-1");

    if (c.partial) {
        EXPECT_TRUE(contains(status, c.status)) << status;
    } else {
        EXPECT_EQ(status, c.status);
    }
    const auto updates = run.updates(kService);
    const auto entry = run.ledger_entry(kItem);
    // An empty target stands for every outcome that ends before the request. A record without a
    // request would make a later restore act on a service this run never touched, so both must be
    // absent together.
    if (c.target.empty()) {
        EXPECT_TRUE(updates.empty());
        EXPECT_FALSE(entry) << "nothing is recorded when nothing is sent";
    } else {
        // Fatal, because back() on an empty list is undefined.
        ASSERT_FALSE(updates.empty());
        // The last request is examined, not the first: after a refused token the update is sent
        // again, and the repeat is the one that must carry the full target and the token the run
        // now holds.
        EXPECT_EQ(json::parse(*updates.back().param("updateDefinition"))["capabilities"], c.target);
        EXPECT_EQ(updates.back().token, run.state->global_token.get());
        ASSERT_TRUE(entry);
        // The original is kept exactly as the service wrote it, while the target is rebuilt from
        // its names. With "Query, Extract" on the service and Sync and Extract asked for, the
        // record holds "Query, Extract" as original, blank included, and "Query,Extract,Sync" as
        // target: Extract is not repeated and the missing name goes to the end.
        EXPECT_EQ((*entry)["original_capabilities"], c.capabilities);
        EXPECT_EQ((*entry)["target_capabilities"], c.target);
        EXPECT_EQ((*entry)["owner_token"], "attempt-1");
        // Pins the number of fields in the record for every outcome that sends a request. Adding
        // or dropping a field has to be matched here.
        EXPECT_EQ((*entry).size(), 17u);
        EXPECT_FALSE((*entry)["mutation_in_progress"].get<bool>()) << "the request window is closed in every outcome";
        EXPECT_EQ((*entry)["restore_due"].get<bool>(), c.due);
        EXPECT_EQ((*entry)["outcome_unknown"].get<bool>(), c.unknown);
        if (c.unknown) {
            // Only a lost answer opens a settling period. Its end is counted from the moment of
            // the failure, which may lie slightly after start, hence the tolerance of one second.
            // Outcomes with a known answer must leave exactly zero.
            EXPECT_NEAR((*entry)["uncertain_until"].get<double>() - start, CAPABILITY_AMBIGUITY_SETTLE_SECONDS, 1.0);
        } else {
            EXPECT_EQ((*entry)["uncertain_until"].get<double>(), 0.0);
        }
        // The applied values are filled in only once a read-back has confirmed the change. The
        // rows whose success answer is malformed show the difference: the service does end up with
        // "Query,Extract", but the record keeps null there and stays due for restore.
        if (status == "changed") {
            EXPECT_EQ((*entry)["applied_capabilities"], c.after);
            // Stays false even in the row that adds Sync to the capabilities: the service's sync
            // flag is recorded apart from the capability names.
            EXPECT_EQ((*entry)["applied_sync_enabled"], false);
        } else {
            EXPECT_TRUE((*entry)["applied_capabilities"].is_null());
        }
    }
    EXPECT_EQ(run.reads(kService).size(), c.reads);
    std::vector<double> waits;
    // Pauses under one second are left out, so the comparison covers the growing waits between
    // read-backs. For an update that is never applied the sequence is read, 1.0, read, 2.0, read,
    // which with the snapshot makes the four reads of that row.
    for (double s : clock->sleeps())
        if (s >= 1.0) waits.push_back(s);
    if (c.check_waits) {
        EXPECT_EQ(waits, c.waits);
    }
    // Checks the service itself, whatever the status said. An update refused with 500 leaves it at
    // the original, while a dropped connection after the apply leaves it at the target.
    EXPECT_EQ(run.caps.definition(kService)["capabilities"], c.after.empty() ? c.capabilities : c.after);
    // The token travels with every request, failed ones included, so any warning that quotes a
    // request could leak it. This looks for the token held at the end of the call.
    EXPECT_FALSE(logs->any_contains(run.state->global_token.get()));
}

// The rows form three groups. The first five end before a request. The next four are confirmed and
// leave nothing due. In the rest a request went out but was not confirmed, so the record is due
// for restore whether or not the service took the change; only the dropped connection also marks
// the outcome unknown. For the late apply, the snapshot and the first read-back see "Query", then
// after 1.0 second the second read-back sees "Query,Extract": three reads.
INSTANTIATE_TEST_SUITE_P(StatusWords, Enabling,
                         ::testing::Values(EnableCase{.name = "setfail_when_nothing_is_asked",
                                                      .capabilities = "Query",
                                                      .additional = {},
                                                      .status = "setfail",
                                                      .reads = 0},
                                           EnableCase{.name = "setfail_for_other_names",
                                                      .capabilities = "Query",
                                                      .additional = {"Query", "Create"},
                                                      .status = "setfail",
                                                      .reads = 0},
                                           EnableCase{.name = "snapshot_failed",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "snapshot failed",
                                                      .read_faults = {Fault::status(500)}},
                                           EnableCase{.name = "already_available_by_the_snapshot",
                                                      .capabilities = "Query,Extract",
                                                      .additional = {"Extract"},
                                                      .status = "already available"},
                                           EnableCase{.name = "mutations_closed",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "mutations closed",
                                                      .closed = true},
                                           EnableCase{.name = "changed",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "changed",
                                                      .target = "Query,Extract",
                                                      .reads = 2,
                                                      .after = "Query,Extract"},
                                           EnableCase{.name = "adds_only_what_is_missing_in_order",
                                                      .capabilities = "Query, Extract",
                                                      .additional = {"Sync", "Extract"},
                                                      .status = "changed",
                                                      .target = "Query,Extract,Sync",
                                                      .reads = 2,
                                                      .after = "Query,Extract,Sync"},
                                           EnableCase{.name = "token_renewed_once_on_498",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "changed",
                                                      .update_faults = {Fault::invalid_token()},
                                                      .target = "Query,Extract",
                                                      .reads = 2,
                                                      .after = "Query,Extract",
                                                      .check_waits = false},
                                           EnableCase{.name = "applied_late_confirmed_on_the_second_read",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "changed",
                                                      .updates = {{Update::AppliedLate, 1}},
                                                      .target = "Query,Extract",
                                                      .reads = 3,
                                                      .waits = {1.0},
                                                      .after = "Query,Extract"},
                                           EnableCase{.name = "req_exception_after_apply_then_drop",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "req exception",
                                                      .updates = {{Update::ApplyThenDrop}},
                                                      .target = "Query,Extract",
                                                      .due = true,
                                                      .unknown = true,
                                                      .after = "Query,Extract"},
                                           EnableCase{.name = "refused_with_500",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "500",
                                                      .partial = true,
                                                      .updates = {{Update::Error500}},
                                                      .target = "Query,Extract",
                                                      .due = true},
                                           EnableCase{.name = "success_as_text_is_no_success",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = R"({"success": "true"})",
                                                      .updates = {{Update::SuccessText}},
                                                      .target = "Query,Extract",
                                                      .due = true,
                                                      .after = "Query,Extract"},
                                           EnableCase{.name = "success_with_error_is_no_success",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = R"("error": {"code": 400)",
                                                      .partial = true,
                                                      .updates = {{Update::SuccessWithError}},
                                                      .target = "Query,Extract",
                                                      .due = true,
                                                      .after = "Query,Extract"},
                                           EnableCase{.name = "verification_failed_never_applied",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "verification failed",
                                                      .updates = {{Update::NeverApplied}},
                                                      .target = "Query,Extract",
                                                      .due = true,
                                                      .reads = 4,
                                                      .waits = {1.0, 2.0}},
                                           EnableCase{.name = "verification_failed_with_a_name_more",
                                                      .capabilities = "Query",
                                                      .additional = {"Extract"},
                                                      .status = "verification failed",
                                                      .updates = {{Update::NeverApplied}},
                                                      .extra_name_on_update = true,
                                                      .target = "Query,Extract",
                                                      .due = true,
                                                      .reads = 4,
                                                      .waits = {1.0, 2.0},
                                                      .after = "Query,Extract,Create"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the log lines behind "verification failed": one for the read-back that broke and one
// summary naming the capabilities that were never confirmed.
TEST(Enabling, TheWarningsNameWhatFailedInTheirOwnWords) {
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    run.add_service(kService, "Query");
    run.caps.script_updates(kService, {{Update::NeverApplied}});
    // Faults are used up in order: ok lets the snapshot through, and the 502 meets the first
    // read-back. Swapped, the call would end as "snapshot failed" and no verification would run.
    run.online->script(run.read_path(kService), {Fault::ok(), Fault::status(502)});
    EXPECT_EQ(
        enable_replica_capabilities(run.state, kItem, run.service_url(kService), "Query", false, {"Extract", "Sync"}),
        "verification failed");
    // The summary must match to the letter, including the bracketed list of quoted names in the
    // order they were asked for.
    EXPECT_TRUE(logs->has_exact(logging::WARNING,
                                "updateDefinition returned success but ['Extract', 'Sync'] were not "
                                "confirmed for " +
                                    run.service_url(kService)));
    const auto first = starting_with(*logs, logging::WARNING, "capability verification attempt 1 failed for ");
    ASSERT_EQ(first.size(), 1u);
    // The 502 answer is described by its body, which is not JSON, so the text after the address
    // starts with the parser's error.
    EXPECT_TRUE(contains(first[0], ": parse_error: ")) << first[0];
}

// Looks at the ledger from inside the portal's handling of the update, the one moment that tells a
// record made before the request from one made after the answer. The order matters because an
// answer may never arrive, and the original capabilities must be known even then.
TEST(Enabling, TheRecordIsStoredBeforeTheUpdateIsSent) {
    ExportRun run;
    run.add_service(kService, "Query");
    // The portal's thread notes the record; the answer reaches us over a socket, an order that
    // ThreadSanitizer cannot see, so the note is read under a lock.
    std::mutex mutex;
    // Stays empty if the portal never saw an update, and is set to empty if it saw one without a
    // record. The assertion on the copy catches both.
    std::optional<json> noted;
    run.caps.on_update([&](const std::string&) {
        // The entry is fetched before the mutex is taken, so the mutex guards only the hand-over
        // and is not held during the ledger lookup.
        auto entry = run.ledger_entry(kItem);
        std::lock_guard lock(mutex);
        noted = std::move(entry);
    });
    EXPECT_EQ(enable_replica_capabilities(run.state, kItem, run.service_url(kService), "Query", false, {"Extract"}),
              "changed");
    // Copies the note while the lock is held and releases it on return, so the checks below work
    // on a value no other thread can reach.
    const std::optional<json> seen = [&] {
        std::lock_guard lock(mutex);
        return noted;
    }();
    ASSERT_TRUE(seen);
    // True only at this moment: the table test above finds the flag false again after every
    // outcome.
    EXPECT_TRUE((*seen)["mutation_in_progress"].get<bool>());
    EXPECT_EQ((*seen)["original_capabilities"], "Query");
    EXPECT_EQ((*seen)["original_sync_enabled"], false);
    // Holds the names asked for, not the whole target, so the restore can tell the request from
    // what the service already had.
    EXPECT_EQ((*seen)["requested_capabilities"], json::array({"Extract"}));
    EXPECT_FALSE((*seen)["restore_due"].get<bool>());
}

// A second record made now would take "Query,Extract" as the original, and restoring it would
// leave Extract on the service. So the item is refused until the first change has been undone, by
// an exception and not by a status word.
TEST(Enabling, ASecondChangeForTheItemIsRefusedWhileItsRecordExists) {
    ExportRun run;
    run.add_service(kService, "Query");
    ASSERT_EQ(enable_replica_capabilities(run.state, kItem, run.service_url(kService), "Query", false, {"Extract"}),
              "changed");
    const auto first = run.ledger_entry(kItem);
    try {
        enable_replica_capabilities(run.state, kItem, run.service_url(kService), "Query", false, {"Sync"});
        // Reached only if the call returns. FAIL ends the test here, so the checks after the try
        // block run only after a refusal.
        FAIL() << "a second change was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "capability reset record already exists for item0001; refusing a second mutation until it "
                     "is restored");
    }
    // The whole record is compared, so the refused call may not even renew its lease. The single
    // update below is the one from the first change, which shows that the refusal comes before
    // anything is sent.
    EXPECT_EQ(run.ledger_entry(kItem), first);
    EXPECT_EQ(run.updates(kService).size(), 1u);
}

// Another attempt at the item holds a change to the service while this attempt reads it, and
// undoes it before this attempt records its own. Taking that read for the service's own state
// would make this attempt's restore keep the other's change for good.
TEST(Enabling, AReadOvertakenByAnotherAttemptsChangeIsMadeAgain) {
    struct Case {
        const char* name;
        bool held_before_read;  // the other change is in place when the read starts
        bool every_read;        // ... or is made and undone during every read
        const char* status;
        std::size_t reads;  // this attempt's reads before its update
    };
    // In the first two rows the first read is spoilt and the second is clean, so two reads precede
    // the update. In the last row no read is ever clean, and after the third the attempt gives up
    // without sending anything. The first row also starts while the other attempt's record exists
    // and is still not refused, as that record is gone by the time this attempt stores its own.
    const std::vector<Case> cases = {
        {"held before the read, undone during it", true, false, "changed", 2},
        {"made and undone during the read", false, false, "changed", 2},
        {"made and undone during every read", false, true, "snapshot failed", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRun run;
        run.add_service(kService, "Query");
        const std::string url = run.service_url(kService);
        // Plays the rival through the same public calls, under its own owner token. Its change and
        // its restore are separate steps so that the read can be answered between them.
        const auto other_change = [&] {
            return enable_replica_capabilities(run.state, kItem, url, "Query", false, {"Extract"}, "other-attempt");
        };
        const auto other_restore = [&] {
            return inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, url,
                                             "other-attempt");
        };
        // Runs before the route below is installed, so the rival's own reads are neither counted
        // nor overtaken.
        if (c.held_before_read) {
            ASSERT_EQ(other_change(), "changed");
        }

        // The rival's calls read the same path from within the route's handler. While this flag is
        // up, those reads are answered plainly; otherwise each would count as this attempt's read
        // and start the rival again without end.
        std::atomic<bool> other_busy{false};
        std::atomic<std::size_t> own_reads{0};
        run.online->add_route("GET", run.read_path(kService), [&](const FakeRequest&) {
            const auto live = [&] { return run.caps.snapshot().definitions.at(kService); };
            // The other attempt's own reads see the service as it is.
            if (other_busy.load()) return FakeResponse::json(live());
            // fetch_add returns the count before the increment, so 0 marks the first read. It
            // stands on the left of the || so that the counter rises on every read, also when
            // every_read would settle the question alone.
            const bool overtaken = own_reads.fetch_add(1) == 0 || c.every_read;
            if (!overtaken) return FakeResponse::json(live());
            other_busy = true;
            // The counter has already been raised, so 1 means the first read. If the change was
            // held from the start, making it again here would be refused because its record
            // exists.
            if (!c.held_before_read || own_reads.load() > 1) other_change();
            // Must be copied before the restore. Taken afterwards, the answer would show plain
            // "Query" and there would be nothing stale to detect.
            const json seen = live();  // the read is answered while the other change is in place
            other_restore();
            // Lowered only after the restore, so that reads made while undoing the change are
            // passed through as well.
            other_busy = false;
            return FakeResponse::json(seen);
        });

        // Asks for Sync while the rival asks for Extract, so the target betrays which read was
        // used: "Query,Sync" from a clean one, "Query,Extract,Sync" from an overtaken one.
        const auto status = enable_replica_capabilities(run.state, kItem, url, "Query", false, {"Sync"}, "this");
        EXPECT_EQ(status, c.status);
        // The counter also includes the confirming read of a successful change: 3 - 1 = 2 for
        // "changed", and 3 - 0 = 3 for "snapshot failed".
        EXPECT_EQ(own_reads.load() - (std::string(c.status) == "changed" ? 1u : 0u), c.reads)
            << "reads before the update (a confirming read follows a change)";
        const auto record = run.ledger_entry(kItem);
        if (std::string(c.status) == "changed") {
            ASSERT_TRUE(record);
            EXPECT_EQ((*record)["original_capabilities"], "Query");
            EXPECT_EQ((*record)["target_capabilities"], "Query,Sync");
            // Undoes this attempt's change under the same owner token that made it, so the last
            // check can expect "Query" in every row.
            EXPECT_EQ(inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, url, "this"),
                      "reset success");
        } else {
            EXPECT_FALSE(record) << "nothing is recorded or changed";
        }
        EXPECT_EQ(run.caps.snapshot().definitions.at(kService)["capabilities"], "Query")
            << "every change undone, the other attempt's included";
    }
}

// This path adds Extract with the same confirmation by reading back, but leaves the ledger empty
// in every outcome, failures included. The first row shows that a service already listing Sync is
// answered "setfail" without a request.
TEST(EnableSyncExtract, AddsExtractWithoutARecord) {
    struct Case {
        const char* capabilities;
        std::vector<FakeCapabilities::UpdateScript> updates;
        const char* status;
        std::size_t updates_sent;
    };
    const std::vector<Case> cases = {
        {"Query,Sync", {}, "setfail", 0},
        {"Query", {}, "changed", 1},
        {"Query", {{Update::Error500}}, "", 1},  // the answer's text
        {"Query", {{Update::NeverApplied}}, "verification failed", 1},
    };
    for (const auto& c : cases) {
        ExportRun run;
        // Keeps the row that is never confirmed from really waiting between its read-backs.
        ScopedFakeClock clock;
        run.add_service(kService, c.capabilities);
        run.caps.script_updates(kService, c.updates);
        const auto status = detail::enable_sync_extract(run.state, run.service_url(kService), c.capabilities);
        // Tests the first character: an empty status marks the row whose answer is free text,
        // where only the code 500 is looked for.
        if (*c.status) {
            EXPECT_EQ(status, c.status) << c.capabilities;
        } else {
            EXPECT_TRUE(contains(status, "500")) << status;
        }
        EXPECT_EQ(run.updates(kService).size(), c.updates_sent);
        EXPECT_EQ(run.ledger_size(), 0u) << "nothing is recorded";
    }
}

}  // namespace
}  // namespace vellumir::export_::testing
