// The backstop sweeps: what a periodic sweep leaves alone, how a forced sweep waits for changes
// under way and unsettled outcomes, the report warning once per item, the sweeper thread, and the
// final restore's time limit.
#include "export/export_fixture.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "companions/runtime/clock.hpp"
#include "support/held_clock.hpp"

namespace vellumir::export_::testing {
namespace {

using Update = FakeCapabilities::Update;

// Waits (for real) until `done` holds; false after about a minute, a bound that only a fault
// reaches, however loaded the machine.
template <class F>
bool eventually(F done) {
    // The 12000 looks with 5 ms between them make 60 s of real sleeping. The sleep goes to the
    // thread itself and not to the run's clock, so a fake clock neither shortens the wait nor
    // records it among its sleeps.
    for (int i = 0; i < 12000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// The report warning naming `items`, with `counted`: what the sweep counted for them.
std::string warning_for(const std::string& items, const std::string& counted) {
    // The tests compare this text with whole log lines and whole report entries, so a changed
    // wording or space in the product must be changed here too. `items` is expected sorted and
    // joined by ", ", and `counted` brings its own full stops. The report adds two line breaks
    // after the text, and the console puts "[!] " before it.
    return "WARNING: The Vellumir could not verify exact restoration of temporary service capabilities for item(s): " +
           items + ". " + counted + " Review Full_Log.log and the service settings.";
}

// ---- periodic ----

struct PeriodicEntry {
    const char* item;
    std::function<void(json&, double now)> change;  // to a record of "Query" -> "Query,Extract" with an expired lease
    // With this set the record is a bare string of capabilities and `change` stays an empty
    // function. The set-up loop must leave the entry before it would call it, because calling an
    // empty std::function throws.
    bool legacy = false;
    bool restored;  // the sweep puts the service back and removes the entry
};

// Each of the ten entries has a service of its own, so the updates seen on a service tell what the
// sweep did with that one entry. Four are put back: due without a lease, due in spite of a lease,
// expired, and legacy. The other six keep their record and get no update.
TEST(PeriodicSweep, RestoresOnlyWhatNoExportStillHolds) {
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    clock->advance(1000);
    const double now = clock->monotonic();
    const std::vector<PeriodicEntry> entries = {
        {"leased", [](json& r, double n) { r["lease_until"] = n + 60; }, false, false},
        {"no_lease", [](json& r, double) { r.erase("lease_until"); }, false, false},
        {"no_lease_due",
         [](json& r, double) {
             r.erase("lease_until");
             r["restore_due"] = true;
         },
         false, true},
        {"leased_but_due",
         [](json& r, double n) {
             // The lease has 60 s to run and alone would protect the record, as in "leased"; the
             // due mark outweighs it.
             r["lease_until"] = n + 60;
             r["restore_due"] = true;
         },
         false, true},
        {"claimed", [](json& r, double) { r["restore_in_progress"] = true; }, false, false},
        {"conflict", [](json& r, double) { r["conflict"] = true; }, false, false},
        {"settling",
         [](json& r, double n) {
             r["outcome_unknown"] = true;
             r["uncertain_until"] = n + 50;
         },
         false, false},
        {"expired", [](json&, double) {}, false, true},
        {"in_flight", [](json& r, double) { r["mutation_in_progress"] = true; }, false, false},
        {"legacy", {}, true, true},
    };
    for (const auto& e : entries) {
        const std::string name = std::string("Hosted/") + e.item;
        run.add_service(name, e.legacy ? "Query,Sync" : "Query,Extract");
        if (e.legacy) {
            // A legacy record names no service: the item's URL does.
            FakeItem service;
            service.id = e.item;
            service.type = "Feature Service";
            service.title = e.item;
            service.owner = "admin";
            service.url = run.service_url(name);
            run.add_item(service);
            // The whole record is the string of the capabilities to go back to, with no lease, no
            // due mark and no service address in it. The first sweep restores it all the same.
            run.put_record(e.item, json("Query"));
            continue;
        }
        auto record = run.record(name, "Query", "Query,Extract");
        e.change(record, now);
        run.put_record(e.item, record);
    }

    const auto summary = sweep_capability_resets(run.state, false, "periodic");

    // The five attempts are the four restored entries and one of the six that stay, which is
    // counted as failed. The other five stay out of the counts altogether, so leaving a record
    // alone is no failure.
    EXPECT_EQ(summary, (SweepSummary{.attempted = 5, .restored = 4, .conflicts = 0, .failed = 1}));
    for (const auto& e : entries) {
        const std::string name = std::string("Hosted/") + e.item;
        EXPECT_EQ(run.ledger_entry(e.item).has_value(), !e.restored) << e.item;
        EXPECT_EQ(run.updates(name).size(), e.restored ? 1u : 0u) << e.item;
    }
    EXPECT_TRUE(logs->has_exact(logging::INFO,
                                "Capability periodic sweep: attempted=5 restored=4 conflicts=0 failed=1 "
                                "remaining=6"));
    EXPECT_TRUE(run.results_log().empty()) << "only a forced sweep warns";
}

TEST(PeriodicSweep, NothingRecordedMeansNothingDone) {
    ExportRun run;
    ScopedLogCapture logs;
    EXPECT_EQ(sweep_capability_resets(run.state, false), SweepSummary{});
    EXPECT_EQ(sweep_capability_resets(run.state, true, "final"), SweepSummary{});
    // No sweeper was started in this run, so the stop has no thread to wait for, and its final
    // sweep meets an empty ledger. None of the three calls logs a line or asks the portal for
    // anything.
    EXPECT_EQ(stop_capability_reset_sweeper(run.state, true), SweepSummary{});
    EXPECT_TRUE(logs->records().empty());
    EXPECT_TRUE(run.online->requests().empty());
}

// A read still refused for now after its three tries (each after the wait asked) counts as failed.
TEST(PeriodicSweep, AThrottledReadCountsAsFailedAndTheNextSweepRestores) {
    ExportRun run;
    ScopedFakeClock clock;
    run.recorded_change("item1", "Hosted/Parcels", "Query,Extract", [](json& r) { r["restore_due"] = true; });
    run.online->script(run.read_path("Hosted/Parcels"), std::vector<Fault>(3, Fault::status(429).retry_after("1")));
    EXPECT_EQ(sweep_capability_resets(run.state), (SweepSummary{.attempted = 1, .failed = 1}));
    // The claim must be released when a restore fails. A record left with it set would look like a
    // restore under way, which a periodic sweep passes over, and the next sweep could not put the
    // service back.
    EXPECT_FALSE((*run.ledger_entry("item1"))["restore_in_progress"].get<bool>());
    EXPECT_EQ(sweep_capability_resets(run.state), (SweepSummary{.attempted = 1, .restored = 1}));
    EXPECT_EQ(run.caps.definition("Hosted/Parcels")["capabilities"], "Query");
}

// ---- forced ----

TEST(ForcedSweep, DrainsAnUpdateUnderWayThenRestores) {
    ExportRun run;
    ScopedFakeClock clock;
    run.add_service("Hosted/Parcels", "Query");
    // Held for 150 ms, the update is still unanswered when the sweep begins, and the sweep has to
    // let it finish: a restore sent meanwhile could be overtaken by the update and leave the
    // service changed.
    run.caps.script_updates("Hosted/Parcels", {{Update::Held, 1, std::chrono::milliseconds(150)}});
    std::thread exporter([&] {
        enable_replica_capabilities(run.state, "item1", run.service_url("Hosted/Parcels"), "Query", false, {"Extract"});
    });
    // The sweep may start only after the portal has seen the update. Started sooner, it could find
    // an empty ledger and return with nothing done, before the exporter had changed the service at
    // all.
    ASSERT_TRUE(eventually([&] { return !run.updates("Hosted/Parcels").empty(); }));
    const auto summary = sweep_capability_resets(run.state, true, "final");
    exporter.join();
    EXPECT_EQ(summary, (SweepSummary{.attempted = 1, .restored = 1}));
    EXPECT_EQ(run.caps.definition("Hosted/Parcels")["capabilities"], "Query");
    EXPECT_GE(count_of(clock->sleeps(), 0.25), 1u) << "the drain waits in quarter seconds";
}

// The record says that the service may or may not have been changed. The sweep waits until the
// outcome has had time to settle, then waits the confirm time once, and finds the service at its
// recorded "Query". That is counted as restored although no update is sent.
TEST(ForcedSweep, WaitsOutAnUnknownOutcomeAndConfirmsItAfterReset) {
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    clock->advance(1000);
    // The failed update never landed: the service is as recorded.
    run.recorded_change("item1", "Hosted/Parcels", "Query", [&](json& r) {
        r["outcome_unknown"] = true;
        r["restore_due"] = true;
        r["uncertain_until"] = clock->monotonic() + CAPABILITY_AMBIGUITY_SETTLE_SECONDS;
        r["applied_capabilities"] = nullptr;
    });

    const auto summary = sweep_capability_resets(run.state, true, "final");

    EXPECT_EQ(summary, (SweepSummary{.attempted = 1, .restored = 1}));
    // The clock stood at 1000 before the sweep, so the sweep must have spent both times in full:
    // the settle time up to `uncertain_until` and the confirm time after it.
    EXPECT_GE(clock->monotonic(), 1000 + CAPABILITY_AMBIGUITY_SETTLE_SECONDS + CAPABILITY_AMBIGUITY_CONFIRM_SECONDS);
    EXPECT_EQ(count_of(clock->sleeps(), CAPABILITY_AMBIGUITY_CONFIRM_SECONDS), 1u);
    EXPECT_TRUE(run.updates("Hosted/Parcels").empty()) << "the service was already as recorded";
    EXPECT_TRUE(logs->has_exact(logging::INFO,
                                "Capability final sweep: attempted=1 restored=1 conflicts=0 failed=0 remaining=0"));
    EXPECT_TRUE(run.results_log().empty());
}

// Nothing ever clears the mark of the change under way, so the sweep waits its whole limit of 65
// s, which pass on the fake clock, and then gives up on the item as failed.
TEST(ForcedSweep, AnUpdateThatNeverDrainsIsCountedAndNamed) {
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    run.recorded_change("item1", "Hosted/Parcels", "Query,Extract", [](json& r) { r["mutation_in_progress"] = true; });
    EXPECT_EQ(sweep_capability_resets(run.state, true, "final"), (SweepSummary{.attempted = 1, .failed = 1}));
    EXPECT_TRUE(logs->has_exact(logging::ERROR,
                                "Capability final sweep could not safely reset item item1: its "
                                "updateDefinition request did not drain within 65 seconds."));
    // The service is not even read: while an update may still land, what a read shows can change
    // right after, so it could not support a decision.
    EXPECT_TRUE(run.reads("Hosted/Parcels").empty());
    EXPECT_EQ(run.results_log(),
              (std::vector<std::string>{warning_for("item1", "The restore failed for: item1 (queued for reset).") +
                                        "\n\n"}));
}

TEST(ForcedSweep, TheWarningHeadsTheReportOncePerItem) {
    ExportRun run;
    ScopedLogCapture logs;
    {
        std::lock_guard lock(run.state->threadLock);
        run.state->results_log = {"Header\n"};
    }
    for (const char* item : {"b_item", "a_item"}) {
        const std::string name = std::string("Hosted/") + item;
        run.recorded_change(item, name, "Query,Create");  // an administrator's state
    }
    EXPECT_EQ(sweep_capability_resets(run.state, true, "final"), (SweepSummary{.attempted = 2, .conflicts = 2}));
    const std::string first =
        warning_for("a_item, b_item", "A concurrent administrator change was preserved for: a_item, b_item.");
    EXPECT_EQ(run.results_log(), (std::vector<std::string>{first + "\n\n", "Header\n"}));
    EXPECT_TRUE(contains(run.console_text(), "[!] " + first));
    EXPECT_TRUE(logs->has_exact(logging::ERROR, first));

    // A later forced sweep names only what it has not named before.
    run.recorded_change("c_item", "Hosted/c_item", "Query,Create");
    // All three records are still in the ledger and still in conflict, but a_item and b_item were
    // named by the first sweep, so this one names c_item alone. The sweep after it finds nothing
    // new to name and adds no entry, which leaves two warnings above the header, the newest first.
    sweep_capability_resets(run.state, true, "disk-full");
    sweep_capability_resets(run.state, true, "final");
    EXPECT_EQ(run.results_log(),
              (std::vector<std::string>{
                  warning_for("c_item", "A concurrent administrator change was preserved for: c_item.") + "\n\n",
                  first + "\n\n", "Header\n"}));
    EXPECT_EQ(run.ledger_size(), 3u) << "an administrator's change is never overwritten";
    EXPECT_EQ(run.caps.definition("Hosted/a_item")["capabilities"], "Query,Create");
}

TEST(ForcedSweep, TheServiceOfARecordWithoutAddressComesFromItsItem) {
    ExportRun run;
    ScopedLogCapture logs;
    run.add_service("Hosted/Parcels", "Query,Extract");
    FakeItem service;
    service.id = "item1";
    service.type = "Feature Service";
    service.title = "Parcels";
    service.owner = "admin";
    service.url = run.service_url("Hosted/Parcels");
    run.add_item(service);
    for (const char* item : {"item1", "gone"}) {
        auto record = run.record("Hosted/Parcels", "Query", "Query,Extract");
        record["service_url"] = "";
        run.put_record(item, record);
    }
    // Two records, but one attempt: "gone" has no item on the portal that would lead to its
    // service, so it fails before it counts as attempted. Its entry stays in the ledger, so the
    // change is not forgotten.
    EXPECT_EQ(sweep_capability_resets(run.state, true, "final"),
              (SweepSummary{.attempted = 1, .restored = 1, .failed = 1}));
    EXPECT_EQ(run.caps.definition("Hosted/Parcels")["capabilities"], "Query");
    EXPECT_TRUE(logs->has_exact(logging::WARNING,
                                "Capability final sweep could not reset item gone: runtime_error: item "
                                "gone could not be read for reset"));
    EXPECT_TRUE(run.ledger_entry("gone"));
}

// A restore another thread started (an export's own, or a periodic sweep's) is under way when the
// forced sweep comes: its update is held at the portal until the test sees the sweep waiting. The
// sweep's waits stand still on the clock, so only the restore's answer can end them.
struct SlowRestoreCase {
    const char* name;
    std::vector<FakeCapabilities::UpdateScript> updates;  // the held restore's update, then any later one
    std::optional<std::string> held_answer;               // what the held restore answers
    std::size_t update_posts;
};

TEST(ForcedSweep, WaitsForARestoreUnderWayAndCountsWhatItLeft) {
    const std::vector<SlowRestoreCase> cases = {
        {"restore_succeeds", {}, "reset success", 1},
        // Refused: once it has answered, the sweep puts the service back itself.
        {"restore_refused", {{Update::Error500}}, "req failed", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRun run;
        ScopedHeldWaiterClock clock;
        run.recorded_change(kItem, kService, "Query,Extract");
        run.caps.script_updates(kService, c.updates);
        const auto answer = std::make_shared<Gate>();
        const auto update_calls = std::make_shared<std::atomic<int>>(0);
        // Set as the portal answers the held restore: its thread may still be on its way back
        // when the sweep, seeing the claim released, returns.
        const auto restore_answered = std::make_shared<std::atomic<bool>>(false);
        // The gate and the flags are destroyed before `run`, which was declared earlier, so the
        // portal's callback shares their ownership instead of referring to them.
        run.caps.on_update([answer, update_calls, restore_answered](const std::string&) {
            if (update_calls->fetch_add(1) != 0) return;
            answer->wait_for(std::chrono::seconds(60));
            restore_answered->store(true);
        });

        std::atomic<bool> sweep_returned{false};
        std::optional<std::string> held_answer;
        std::thread restorer([&] {
            held_answer = inline_sync_extract_reset(run.state, run.state->reset_capabilities_dict, kItem, "");
        });
        // The result is kept and asserted only after both threads are joined: a failing ASSERT
        // returns from the test, and a std::thread destroyed while still joinable ends the
        // program.
        const bool update_under_way = eventually([&] { return !run.updates(kService).empty(); });
        SweepSummary summary;
        bool answered_before_return = false;
        std::thread sweeper([&] {
            clock->hold_this_thread();
            summary = sweep_capability_resets(run.state, true, "final");
            // Read as soon as the sweep is back. Read after the joins instead, it would be true in
            // any case and prove nothing.
            answered_before_return = restore_answered->load();
            sweep_returned = true;
        });
        // A held sleep shows that the sweep is waiting. The second look at `sweep_returned` rules
        // out a sweep that waited but came back while the restore was still held.
        const bool sweep_waited =
            eventually([&] { return clock->held_sleeps() > 0 || sweep_returned.load(); }) && !sweep_returned.load();
        answer->release();
        sweeper.join();
        restorer.join();

        ASSERT_TRUE(update_under_way);
        EXPECT_TRUE(sweep_waited) << "the sweep waits while the restore is under way";
        EXPECT_TRUE(answered_before_return) << "the sweep returns only after the restore answered";
        EXPECT_EQ(held_answer, c.held_answer);
        // The counts are the same in both cases: a restore that another thread completed during
        // the wait counts as restored, just like one the sweep makes after a refusal. The number
        // of updates is what tells them apart.
        EXPECT_EQ(summary, (SweepSummary{.attempted = 1, .restored = 1}));
        EXPECT_EQ(run.caps.definition(kService)["capabilities"], "Query") << "the service is as before the run";
        EXPECT_EQ(run.updates(kService).size(), c.update_posts);
        EXPECT_FALSE(run.ledger_entry(kItem));
        EXPECT_TRUE(run.results_log().empty());
    }
}

// What a forced sweep finds for an item, set up on a record of "Query" -> "Query,Extract".
enum class SweptFate {
    restored,  // the service shows this run's change
    conflict,  // an administrator changed it meanwhile
    failed,    // the portal refuses the restore
    pending,   // another restore holds the record and never answers
};

struct SweepWarningCase {
    const char* name;
    std::vector<std::pair<std::string, SweptFate>> items;
    SweepSummary summary;
    std::string warning;  // empty: none
};
// GoogleTest finds this overload by argument-dependent lookup and prints a case by its name;
// without it a failing test would show the parameter as raw bytes.
void PrintTo(const SweepWarningCase& c, std::ostream* os) { *os << c.name; }

class SweepWarning : public ::testing::TestWithParam<SweepWarningCase> {};

TEST_P(SweepWarning, SaysWhatTheSweepCounted) {
    const auto& c = GetParam();
    ExportRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    for (const auto& [item, fate] : c.items) {
        const std::string name = "Hosted/" + item;
        // "Query,Create" is neither the original nor this run's "Query,Extract", so somebody else
        // must have set it, and the sweep counts a conflict. The other three fates start from the
        // value this run left.
        const std::string current = fate == SweptFate::conflict ? "Query,Create" : "Query,Extract";
        const bool held_by_another = fate == SweptFate::pending;
        run.recorded_change(item, name, current, [held_by_another](json& r) {
            if (held_by_another) r["restore_in_progress"] = true;
        });
        if (fate == SweptFate::failed) run.caps.script_updates(name, {{Update::Error500}});
    }
    const double start = clock->monotonic();

    EXPECT_EQ(sweep_capability_resets(run.state, true, "final"), c.summary);

    if (c.warning.empty()) {
        EXPECT_TRUE(run.results_log().empty());
    } else {
        EXPECT_EQ(run.results_log(), (std::vector<std::string>{c.warning + "\n\n"}));
        EXPECT_TRUE(logs->has_exact(logging::ERROR, c.warning));
        EXPECT_TRUE(contains(run.console_text(), "[!] " + c.warning));
    }
    bool any_conflict = false;
    for (const auto& [item, fate] : c.items) {
        any_conflict = any_conflict || fate == SweptFate::conflict;
        const std::string name = "Hosted/" + item;
        EXPECT_EQ(run.ledger_entry(item).has_value(), fate != SweptFate::restored) << item;
        if (fate == SweptFate::restored) {
            EXPECT_EQ(run.caps.definition(name)["capabilities"], "Query") << item;
        }
        if (fate != SweptFate::pending) continue;
        // A restore that holds the record is waited for within the drain's bound, never overwritten.
        EXPECT_TRUE(run.updates(name).empty()) << item;
        // The wait for another's restore lasts at least the drain limit on the fake clock, 65 s by
        // the log line below. After that the item is named as pending, and counted as attempted
        // but not as failed.
        EXPECT_GE(clock->monotonic() - start, CAPABILITY_UPDATE_DRAIN_SECONDS);
        EXPECT_TRUE(logs->has_exact(logging::WARNING, "Capability final sweep left item " + item +
                                                          " to the restore under way: it did not answer within "
                                                          "65 seconds."));
    }
    EXPECT_EQ(contains(run.console_text(), "concurrent administrator change"), any_conflict);
}

// A pending item is in `attempted` and in no other count, so the last case has 4 attempts against
// 1 restored, 1 conflict and 1 failed. Its items come as p, f, r, c; the warning names them
// sorted, leaves out the restored one, and gives its sentences in the order conflict, failure,
// pending.
INSTANTIATE_TEST_SUITE_P(
    Cases, SweepWarning,
    ::testing::Values(
        SweepWarningCase{"none", {{"r_item", SweptFate::restored}}, {.attempted = 1, .restored = 1}, ""},
        SweepWarningCase{"conflict",
                         {{"c_item", SweptFate::conflict}},
                         {.attempted = 1, .conflicts = 1},
                         warning_for("c_item", "A concurrent administrator change was preserved for: c_item.")},
        SweepWarningCase{"failure",
                         {{"f_item", SweptFate::failed}},
                         {.attempted = 1, .failed = 1},
                         warning_for("f_item", "The restore failed for: f_item (queued for reset).")},
        SweepWarningCase{"pending",
                         {{"p_item", SweptFate::pending}},
                         {.attempted = 1},
                         warning_for("p_item", "The restore is still pending for: p_item.")},
        SweepWarningCase{"each_by_its_count",
                         {{"p_item", SweptFate::pending},
                          {"f_item", SweptFate::failed},
                          {"r_item", SweptFate::restored},
                          {"c_item", SweptFate::conflict}},
                         {.attempted = 4, .restored = 1, .conflicts = 1, .failed = 1},
                         warning_for("c_item, f_item, p_item",
                                     "A concurrent administrator change was preserved for: c_item. The restore "
                                     "failed for: f_item (queued for reset). The restore is still pending for: "
                                     "p_item.")}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the sweeper thread ----

TEST(Sweeper, SweepsEveryIntervalUntilStopped) {
    // No interval and an interval of 0 both mean the default one: the clock must have moved by at
    // least `CAPABILITY_SWEEP_INTERVAL_SECONDS` when the entry is gone. A 0 taken as it stands
    // would make the sweeper loop without a pause.
    for (const std::optional<double> interval : {std::optional<double>(), std::optional<double>(0.0)}) {
        ExportRun run;
        ScopedFakeClock clock;
        run.recorded_change("item1", "Hosted/Parcels", "Query,Extract", [](json& r) { r["restore_due"] = true; });
        const double start = clock->monotonic();
        auto thread = start_capability_reset_sweeper(run.state, interval);
        EXPECT_EQ(start_capability_reset_sweeper(run.state, 1.0), thread) << "a running sweeper is returned";
        ASSERT_TRUE(eventually([&] { return !run.ledger_entry("item1"); }));
        EXPECT_GE(run.reads("Hosted/Parcels").size(), 1u);
        EXPECT_GE(clock->monotonic() - start, CAPABILITY_SWEEP_INTERVAL_SECONDS)
            << "the first sweep waits one interval";
        EXPECT_EQ(stop_capability_reset_sweeper(run.state, false), SweepSummary{});
        EXPECT_TRUE(thread->finished());

        // A new start after a stop makes a new thread with a new stop event.
        auto old_stop = run.state->_capability_sweep_stop.get();
        // The sweeper before this one ended on its stop event. A second sweeper given that same
        // event, still set, would end at once, which is why the event has to be a new one.
        auto again = start_capability_reset_sweeper(run.state, 5.0);
        EXPECT_NE(again, thread);
        EXPECT_NE(run.state->_capability_sweep_stop.get(), old_stop);
        stop_capability_reset_sweeper(run.state, false);
    }
}

// A fake clock that counts apart its sleeps and its waits on an event, each moving its time at
// once and yielding a real millisecond.
class WaitCountingClock : public Clock {
public:
    double monotonic() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    double time() override { return 1'800'000'000.0 + monotonic(); }
    void sleep(double seconds) override {
        pass(sleeps_, seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The caller comes in with `lock` held, as for a std::condition_variable, and must get it back
    // held. The condition variable itself is not used: a call that finds `done` false counts one
    // wait, moves the time on and then asks `done` again, so a change is noticed at the next look
    // and not through a notification.
    bool wait_on(std::condition_variable&, std::unique_lock<std::mutex>& lock, double seconds,
                 const std::function<bool()>& done) override {
        if (done()) return true;
        pass(waits_, seconds);
        // Lets other threads change what `done` looks at; with the lock kept, a thread that needs
        // it to set the stop could not get in.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
        return done();
    }
    std::vector<double> sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    std::vector<double> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    // Shared by sleeps and waits, so both move the same time. A negative length is recorded as
    // given but does not turn the clock back.
    void pass(std::vector<double>& into, double seconds) {
        std::lock_guard lock(mutex_);
        into.push_back(seconds);
        now_ += std::max(seconds, 0.0);
    }
    std::mutex mutex_;
    double now_ = 0;
    std::vector<double> sleeps_;
    std::vector<double> waits_;
};

TEST(Sweeper, AnIdleSweeperWaitsOnceAnInterval) {
    ExportRun run;
    const auto clock = std::make_shared<WaitCountingClock>();
    set_clock(clock);
    start_capability_reset_sweeper(run.state, std::nullopt);
    // Until the stop the sweeper is the clock's only user, and with nothing recorded it only waits.
    const bool passed = eventually([&] { return clock->monotonic() >= 3 * CAPABILITY_SWEEP_INTERVAL_SECONDS; });
    const auto waits = clock->waits();
    const auto sleeps = clock->sleeps();
    stop_capability_reset_sweeper(run.state, false);
    // The clock is taken out before the first ASSERT, whose early return would otherwise leave it
    // in place for the tests that follow.
    set_clock(nullptr);
    ASSERT_TRUE(passed);
    EXPECT_EQ(sleeps.size(), 0u) << "the sweeper woke " << sleeps.size() << " times, first after "
                                 << (sleeps.empty() ? 0.0 : sleeps.front()) << " s";
    ASSERT_GE(waits.size(), 3u);
    EXPECT_EQ(std::count(waits.begin(), waits.end(), CAPABILITY_SWEEP_INTERVAL_SECONDS),
              static_cast<std::ptrdiff_t>(waits.size()))
        << "each wait lasts a whole interval";
}

// A clock on which no time passes: a sleep through it lasts until the test lets it go, and a wait
// on a condition variable ends only when that is notified. Counts both.
class StillSweepClock : public Clock {
public:
    double monotonic() override { return 0; }
    double time() override { return 1'800'000'000.0; }
    void sleep(double) override {
        std::unique_lock lock(mutex_);
        ++sleeps_;
        released_cv_.wait(lock, [this] { return released_; });
    }
    bool wait_on(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double,
                 const std::function<bool()>& done) override {
        {
            // The count has its own short lock, let go before the wait below. Held during that
            // wait, it would block the test's calls to `waits()` for as long as the sweeper waits.
            std::lock_guard count(mutex_);
            ++waits_;
        }
        cv.wait(lock, done);
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }
    int sleeps() {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }
    int waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    int sleeps_ = 0;
    int waits_ = 0;
};

TEST(Sweeper, ItsStopEndsItsWaitWithNoTimePassing) {
    ExportRun run;
    const auto clock = std::make_shared<StillSweepClock>();
    set_clock(clock);
    auto thread = start_capability_reset_sweeper(run.state, std::nullopt);
    const bool waiting = eventually([&] { return clock->waits() + clock->sleeps() > 0; });
    // The event is set directly. The full stop function also waits for the thread up to a limit,
    // and on a clock that stands still that limit could not pass.
    run.state->_capability_sweep_stop.get()->set();
    // Must be looked at before `release()`: a sweeper that slept instead of waiting on the event
    // would also end after the release, and the two could no longer be told apart.
    const bool ended = eventually([&] { return thread->finished(); });
    // A sweeper that only looks at its stop between sleeps ends once sleeps end again.
    clock->release();
    const bool ended_at_last = eventually([&] { return thread->finished(); });
    set_clock(nullptr);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(ended_at_last);
    EXPECT_TRUE(ended) << "the stop must wake the wait itself, with no time passing";
    EXPECT_EQ(clock->waits(), 1);
    EXPECT_EQ(clock->sleeps(), 0);
    EXPECT_EQ(stop_capability_reset_sweeper(run.state, false), SweepSummary{});
}

TEST(Sweeper, StopWithAFinalSweepRestoresWhatIsLeft) {
    ExportRun run;
    ScopedFakeClock clock;
    run.recorded_change("item1", "Hosted/Parcels", "Query,Extract", [&](json& r) {
        r["lease_until"] = clock->monotonic() + 1e6;  // a periodic sweep would leave it
    });
    start_capability_reset_sweeper(run.state, 1.0);
    // Called without its second argument, the stop runs the forced sweep, which restores the
    // service in spite of a lease with a million seconds to run.
    EXPECT_EQ(stop_capability_reset_sweeper(run.state), (SweepSummary{.attempted = 1, .restored = 1}));
    EXPECT_FALSE(run.ledger_entry("item1"));
}

TEST(Sweeper, AStopThatOutlastsTheJoinIsLoggedAndTheSweepFinishesBeside) {
    ExportRun run;
    ScopedFakeClock clock(0.00005);
    ScopedLogCapture logs;
    run.recorded_change("item1", "Hosted/Parcels", "Query,Extract", [](json& r) { r["restore_due"] = true; });
    // The restore is held until the stop has given up on the sweeper, however long a loaded
    // machine takes to pass the join's limit.
    const auto held = std::make_shared<vellumir::testing::Gate>();
    run.caps.script_updates("Hosted/Parcels", {{Update::Held, 1, std::chrono::milliseconds(120'000), held}});
    auto thread = start_capability_reset_sweeper(run.state, 1.0);
    ASSERT_TRUE(eventually([&] { return !run.updates("Hosted/Parcels").empty(); }));
    stop_capability_reset_sweeper(run.state, false);
    EXPECT_TRUE(logs->has_exact(logging::WARNING,
                                "Capability reset sweeper did not stop within 300 seconds; the forced "
                                "final pass will report any still-claimed records"));
    EXPECT_FALSE(thread->finished());
    held->release();
    // Giving up on the join does not break off the sweep: once the update is answered, the thread
    // finishes its restore, clears the entry and ends. Waiting for that here also keeps `run`
    // alive until the thread is done with it.
    ASSERT_TRUE(eventually([&] { return thread->finished(); }));
    EXPECT_FALSE(run.ledger_entry("item1"));
}

// ---- the final restore ----

TEST(FinalRestore, TheGivenLedgerBecomesTheRunsOwn) {
    ExportRun run;
    run.add_service("Hosted/Parcels", "Query,Extract");
    // The run's own ledger is empty here. The final reset takes over this one, works through it
    // and leaves the run's ledger empty again; the summary and the service show that the record
    // was handled and not just dropped.
    const json other = {{"item1", run.record("Hosted/Parcels", "Query", "Query,Extract")}};
    const auto result = final_sync_extract_reset(run.state, other);
    ASSERT_FALSE(result.timed_out());
    EXPECT_EQ(*result.value, (SweepSummary{.attempted = 1, .restored = 1}));
    EXPECT_EQ(run.ledger_size(), 0u);
    EXPECT_EQ(run.caps.definition("Hosted/Parcels")["capabilities"], "Query");
}

// The sweep would have to wait 1000 s for the outcome to settle, so the limit passes 100 s
// earlier, with the item unfinished. The caller then gets a time-out, and the item is named as
// pending, since nothing has failed yet.
TEST(FinalRestore, ATimeoutPutsTheWarningInTheReportAtOnce) {
    ExportRun run;
    ScopedFakeClock clock;
    run.recorded_change("item1", "Hosted/Parcels", "Query", [&](json& r) {
        r["outcome_unknown"] = true;
        r["uncertain_until"] = clock->monotonic() + 1000;  // longer than the 900 s limit
    });

    const auto result = final_sync_extract_reset(run.state, run.state->reset_capabilities_dict);

    EXPECT_TRUE(result.timed_out());
    EXPECT_EQ(run.results_log(),
              (std::vector<std::string>{warning_for("item1", "The restore is still pending for: item1.") + "\n\n"}));
    // The sweep goes on in the background and, once it restores the item, names nothing again.
    ASSERT_TRUE(eventually([&] { return !run.ledger_entry("item1"); }));
    // Waits until the background sweep has left the list of running tasks. Only then is it certain
    // that it adds nothing more to the report, and the count below means something.
    ASSERT_TRUE(eventually([&] { return get_running_tasks().snapshot_keys(":final_sync_extract_reset:").empty(); }));
    EXPECT_EQ(run.results_log().size(), 1u);
}

}  // namespace
}  // namespace vellumir::export_::testing
