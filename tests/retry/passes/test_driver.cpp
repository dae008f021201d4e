// The retry driver over stand-in passes (the order, the guard's labels, how a stop, an error or
// an interrupt ends the sequence, the entry check) and the finalisation with its orphan sweep.

#include "retry/passes/passes_detail.hpp"

#include "companions/runtime/errors.hpp"
#include "retry/passes/passes_h1_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumir::testing {
namespace {

using retry::RetryContext;

// The text stops at the opening bracket, so searching for it finds the warning whatever its
// reason. The tests use that to prove that no such warning was written.
const std::string kEndingEarly = "Retry pipeline ending early (";
// The leading bracket closes the time stamp, which ties the search to a stamped line. The exact
// comparison drops it with substr(1), because timed_line checks that bracket itself.
const std::string kNotice =
    "] [i] A retry stage hit a temporary error and was skipped. Its items are still covered by the later stages and "
    "the final sweep.";
// The index is the position in the pass table. Up to pass 10 it is the pass number less one; the
// bridge takes index 10, so passes 11 and 12 sit at their own numbers.
const char* const kLabels[] = {"Retry Pass 1",  "Retry Pass 2",  "Retry Pass 3",  "Retry Pass 4",
                               "Retry Pass 5",  "Retry Pass 6",  "Retry Pass 7",  "Retry Pass 8",
                               "Retry Pass 9",  "Retry Pass 10", "Retry Pass 10/11 bridge", "Retry Pass 11",
                               "Retry Pass 12"};

// The warning names the error's type as well as its text. The type is fixed here, so this helper
// only fits passes that throw std::runtime_error.
std::string guard_warning(const std::string& label, const std::string& error) {
    return label + " did not complete (runtime_error: " + error +
           "); continuing to the next retry pass so a transient token or network failure cannot abort the pipeline "
           "or prematurely fail items that a later pass would recover.";
}

std::string ending_early(const std::string& reason) {
    return kEndingEarly + reason + "); running orphan sweep + reconciliation to ensure no items are silently lost.";
}

// "[HH:MM:SS]" followed by `rest`.
bool timed_line(const std::string& line, const std::string& rest) {
    // The stamp takes 10 characters, with brackets at 0 and 9 and colons at 3 and 6. The digits
    // are not checked, since the time varies. The length test comes first, which keeps the
    // indexing in range for a short or empty line.
    return line.size() == 10 + rest.size() && line[0] == '[' && line[3] == ':' && line[6] == ':' && line[9] == ']' &&
           line.compare(10, std::string::npos, rest) == 0;
}

// The last position is included: upto(2) is 0, 1, 2, which means passes 1 to 3 ran and pass 4 did
// not.
std::vector<int> upto(int last) {
    std::vector<int> out;
    for (int i = 0; i <= last; ++i) out.push_back(i);
    return out;
}

// Stand-in passes: each notes its position (0 = pass 1 ... 10 = bridge, 11, 12) and then does
// what the test gave it for that position, answering false otherwise.
struct StandIns {
    std::vector<int> calls;
    // Keyed by position, not by pass number: behaviour[6] belongs to pass 7. A position without an
    // entry answers false, which lets the sequence go on.
    std::map<int, std::function<bool(RetryContext&)>> behaviour;

    // The entries capture this object by pointer, so it must outlive the table. They look the
    // behaviour up when called, so a test may set it until the pass runs.
    retry::PassTable table() {
        retry::PassTable t;
        for (int i = 0; i < static_cast<int>(retry::kPassCount); ++i)
            t.push_back([this, i](RetryContext& ctx) {
                // The call is noted before the behaviour runs, so a pass that throws still appears
                // in the list.
                calls.push_back(i);
                auto it = behaviour.find(i);
                return it != behaviour.end() && it->second(ctx);
            });
        return t;
    }
};

// How the driver call ended for its caller. Errors the guard holds back count as Nothing, since
// the caller never sees them.
enum class Raised { Nothing, Cancellation, ExitRequest, OrdinaryError };

Raised drive(DriverRun& run, StandIns& passes) {
    try {
        retry::run_retry_passes_with(run.state, run.config, run.csv_writer, run.csv_file, passes.table());
    } catch (const CancelledInterrupt&) {
        return Raised::Cancellation;
    } catch (const ExitRequest&) {
        return Raised::ExitRequest;
    } catch (const std::exception&) {
        return Raised::OrdinaryError;
    }
    return Raised::Nothing;
}

TEST(RetryDriver, EveryPassRunsInOrderUnderItsLabelAndTheQueuesAreDedupedAfterPass3) {
    ScopedLogCapture log;
    DriverRun run({make_item("p1", "Pending")});
    StandIns passes;
    std::size_t item_export_seen = 0;
    // Every pass throws after doing its part, each with its own number in the text. That proves at
    // once that an error does not end the sequence and that each warning carries the right label
    // and error.
    for (int i = 0; i < static_cast<int>(retry::kPassCount); ++i)
        passes.behaviour[i] = [&, i](RetryContext& ctx) -> bool {
            // Pass 3 queues the same item twice and then throws like the others, so the dedupe
            // must also happen when pass 3 did not complete.
            if (i == 2) {
                std::lock_guard lock(ctx.state->threadLock);
                ctx.state->send_to_item_export.push_back(make_item("fs", "Roads", "Feature Service"));
                ctx.state->send_to_item_export.push_back(make_item("fs", "Roads", "Feature Service"));
            }
            if (i == 3) {
                std::lock_guard lock(ctx.state->threadLock);
                // Read as pass 4 starts, which is the first moment the effect of the dedupe can be
                // seen from a pass. The list is read under threadLock, as it was filled.
                item_export_seen = ctx.state->send_to_item_export.size();
            }
            throw std::runtime_error("fault " + std::to_string(i));
        };

    EXPECT_EQ(drive(run, passes), Raised::Nothing) << "every error is held by the guard";
    EXPECT_EQ(passes.calls, upto(12));
    EXPECT_EQ(item_export_seen, 1u) << "the duplicate entry is gone before pass 4";

    std::vector<std::string> expected;
    for (int i = 0; i < 13; ++i) expected.push_back(guard_warning(kLabels[i], "fault " + std::to_string(i)));
    // The whole list is compared, so the order and the number of warnings are checked along with
    // their text.
    EXPECT_EQ(log->find(" did not complete (", logging::WARNING), expected);
    const auto notices = run.console_with(kNotice);
    ASSERT_EQ(notices.size(), 13u);
    EXPECT_TRUE(timed_line(notices[0], kNotice.substr(1))) << notices[0];
    EXPECT_EQ(log->find("All retry passes complete.").size(), 1u);
    EXPECT_FALSE(log->has(kEndingEarly));
    EXPECT_TRUE(log->has("pre-retry-passes")) << "the memory probe ran before the passes";
}

TEST(RetryDriver, HowTheSequenceEnds) {
    struct Case {
        const char* name;
        std::function<void(DriverRun&, StandIns&)> setup;
        std::vector<int> calls;
        // An empty reason goes with an ordinary ending, but also with an exit request and with a
        // stop test that raises, since neither marks the run as stopped.
        std::optional<std::string> reason;  // of the ending-early warning; none: no warning
        Raised raised = Raised::Nothing;
    };
    // Makes a pass that cancels the run and then answers as told. Answering false stands for a
    // pass that does not report the stop, so only the driver's own test can notice it.
    const auto cancel_and_answer = [](bool answer) {
        return [answer](RetryContext& ctx) {
            ctx.state->_cancelled = true;
            return answer;
        };
    };
    const std::vector<Case> cases = {
        {"every pass answers false", [](DriverRun&, StandIns&) {}, upto(12), std::nullopt},
        {"pass 2 finds the run cancelled",
         [&](DriverRun&, StandIns& p) { p.behaviour[1] = cancel_and_answer(true); }, upto(1), "cancelled by user"},
        {"pass 2 finds a low-disk stop",
         [&](DriverRun& r, StandIns& p) {
             // Both flags are set on purpose: the expected reason shows that low disk space is
             // named in preference to the cancellation.
             r.state->disk_stop = true;
             p.behaviour[1] = cancel_and_answer(true);
         },
         upto(1), "stopped: low disk space"},
        {"the drive fills during pass 5",
         [](DriverRun& r, StandIns& p) {
             // No flag is set here. The pass only shrinks the drive and asks the context, so
             // ctx._cancelled() has to discover the low space itself and answer true, and the
             // reason must follow from that discovery.
             p.behaviour[4] = [&r](RetryContext& ctx) {
                 r.drive.set(1 << 20);
                 return ctx._cancelled();
             };
         },
         upto(4), "stopped: low disk space"},
        {"a pass answers true but nothing is stopped",
         [](DriverRun&, StandIns& p) { p.behaviour[4] = [](RetryContext&) { return true; }; }, upto(4), std::nullopt},
        {"a cancellation pass 3 did not report stops before pass 4",
         [&](DriverRun&, StandIns& p) { p.behaviour[2] = cancel_and_answer(false); }, upto(2), "cancelled by user"},
        {"the host's hook answers true after pass 3",
         [](DriverRun& r, StandIns& p) {
             // The flag is held by a shared pointer because the setup returns before the passes
             // run; the hook and the pass both need it afterwards. It turns true only inside pass
             // 3, so the run starts uncancelled.
             auto flag = std::make_shared<std::atomic<bool>>(false);
             r.state->cancel_check = [flag] { return flag->load(); };
             p.behaviour[2] = [flag](RetryContext&) {
                 flag->store(true);
                 return false;
             };
         },
         upto(2), "cancelled by user"},
        {"pass 7 raises and pass 8 runs",
         [](DriverRun&, StandIns& p) {
             p.behaviour[6] = [](RetryContext&) -> bool { throw std::runtime_error("token renewal failed"); };
         },
         upto(12), std::nullopt},
        {"the bridge finds the run cancelled",
         [&](DriverRun&, StandIns& p) { p.behaviour[10] = cancel_and_answer(true); }, upto(10), "cancelled by user"},
        {"a cancellation during pass 12",
         [&](DriverRun&, StandIns& p) { p.behaviour[12] = cancel_and_answer(false); }, upto(12), "cancelled by user"},
        {"the cancellation interrupt in pass 4",
         [](DriverRun&, StandIns& p) {
             // The interrupt is not held by the guard as an ordinary error is: it ends the
             // sequence at once and reaches the caller, after the finalisation has run. The flag
             // is set first, which is what gives the warning its reason.
             p.behaviour[3] = [](RetryContext& ctx) -> bool {
                 ctx.state->_cancelled = true;
                 throw CancelledInterrupt();
             };
         },
         upto(3), "cancelled by user", Raised::Cancellation},
        {"an exit request in pass 9",
         [](DriverRun&, StandIns& p) { p.behaviour[8] = [](RetryContext&) -> bool { throw ExitRequest(3); }; },
         upto(8), std::nullopt, Raised::ExitRequest},
        {"the stop test itself raises after pass 3",
         [](DriverRun& r, StandIns&) {
             r.state->cancel_check = []() -> bool { throw std::runtime_error("hook broken"); };
         },
         upto(2), std::nullopt, Raised::OrdinaryError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        // One item that no pass settles gives the finalisation an orphan to deal with in every
        // case, however the sequence ended.
        DriverRun run({make_item("p1", "Pending")});
        StandIns passes;
        // The setup runs on a finished run and before the table is built. Its callbacks may hold
        // references to the run, which lives until the end of this case.
        c.setup(run, passes);
        EXPECT_EQ(drive(run, passes), c.raised);
        EXPECT_EQ(passes.calls, c.calls);
        // The count matters more than the presence: an ending through an exception must not
        // finalise a second time on the way out.
        EXPECT_EQ(log->find("All retry passes complete.").size(), 1u) << "the finalisation runs exactly once";
        if (c.reason) {
            EXPECT_TRUE(log->has_exact(logging::WARNING, ending_early(*c.reason))) << log->all();
        } else {
            EXPECT_FALSE(log->has(kEndingEarly)) << log->all();
        }
        EXPECT_EQ(run.reason("p1") != "<none>", true) << "the orphan got its final failure";
    }
}

TEST(RetryDriver, AnErrorOfPass7IsAWarningAndANotice) {
    ScopedLogCapture log;
    DriverRun run({make_item("p1", "Pending")});
    StandIns passes;
    passes.behaviour[6] = [](RetryContext&) -> bool { throw std::runtime_error("token renewal failed"); };
    EXPECT_EQ(drive(run, passes), Raised::Nothing);
    // Comparing the full list also shows that no other pass was reported as incomplete.
    EXPECT_EQ(log->find(" did not complete (", logging::WARNING),
              std::vector<std::string>{guard_warning("Retry Pass 7", "token renewal failed")});
    const auto notices = run.console_with(kNotice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(timed_line(notices[0], kNotice.substr(1))) << notices[0];
}

TEST(RetryDriver, AFailingStopTestDuringFinalisationStillFinalises) {
    ScopedLogCapture log;
    DriverRun run({make_item("p1", "Pending")});
    // The broken hook is met twice: first by the stop test before pass 4, whose error goes to the
    // caller, then by the finalisation, which has to carry on without an answer.
    run.state->cancel_check = []() -> bool { throw std::runtime_error("hook broken"); };
    StandIns passes;
    EXPECT_EQ(drive(run, passes), Raised::OrdinaryError) << "the error from position 5 reaches the caller";
    // Inside the finalisation the hook's error is only a debug line. If it escaped there, the
    // sweep would be lost and p1 would end without a row.
    EXPECT_TRUE(log->has_exact(logging::DEBUG, "Cancel check raised while finalizing; finalizing anyway"));
    EXPECT_TRUE(log->has("Orphan item found: Pending (Web Map)"));
    EXPECT_EQ(run.rows(), (std::vector<std::pair<std::string, std::string>>{{"p1", "Backup error"}}));
}

// An item the portal kept refusing (429, 503) until its attempts ran out: its row says what the
// portal said, and its reason stays the refusal's; any other orphan's row stays bare.
TEST(RetryDriver, AnItemLeftOnARefusalSaysWhatThePortalSaid) {
    ScopedLogCapture log;
    DriverRun run({make_item("r1", "Refused"), make_item("p1", "Pending")});
    run.store_reason("r1", "The portal refused with HTTP 429 and asked to wait 25 s");
    StandIns passes;
    EXPECT_EQ(drive(run, passes), Raised::Nothing);
    // The refusal is repeated in brackets with a small first letter, while the stored reason below
    // keeps its capital. The second item has no stored reason and shows that the addition is made
    // only for a refusal.
    EXPECT_EQ(run.rows(), (std::vector<std::pair<std::string, std::string>>{
                              {"r1", "Backup error (the portal refused with HTTP 429 and asked to wait 25 s)"},
                              {"p1", "Backup error"}}));
    EXPECT_EQ(run.reason("r1"), "The portal refused with HTTP 429 and asked to wait 25 s");
}

// The passes are skipped when the processed count has reached item_count. Processed 2 against 2 or
// against 1 skips, 0 against 0 skips too, and 1 against 2 does not.
TEST(RetryDriver, EntryCheck) {
    struct Case {
        const char* name;
        bool registry;
        std::vector<std::string> successes;  // of the two items a and b
        std::vector<std::string> webmaps;    // finished ids outside the registry
        int item_count;
        bool skips;
        std::string entry_line;
        // Empty means that the case does not look at the invariant line, not that the line must be
        // absent.
        std::optional<std::string> invariants;
        int relics = 0;  // offline relics discovery recorded as skipped; never part of item_count
    };
    // The finished count may reach item_count while items are still open. One success and two
    // webmaps make 3 of 3, and one success and two relics make 3 against 2; in both cases the
    // processed count is 1, so the passes must run.
    const std::vector<Case> cases = {
        {"every item processed", true, {"a", "b"}, {}, 2, true,
         "Retry entry check: processed_items=2, finished_count=2, item_count=2",
         "[INVARIANTS OK] processed=2, success=2, failed=0, skipped=0"},
        {"more processed than counted", true, {"a", "b"}, {}, 1, true,
         "Retry entry check: processed_items=2, finished_count=2, item_count=1", std::nullopt},
        {"no registry and nothing to export", false, {}, {}, 0, true,
         "Retry entry check: processed_items=0, finished_count=0, item_count=0", std::nullopt},
        {"no registry and items to export", false, {}, {}, 2, false,
         "Retry entry check: processed_items=0, finished_count=0, item_count=2", std::nullopt},
        {"the finished count takes no part", true, {"a"}, {"w1", "w2"}, 3, false,
         "Retry entry check: processed_items=1, finished_count=3, item_count=3", std::nullopt},
        {"relics leave an open item open", true, {"a"}, {}, 2, false,
         "Retry entry check: processed_items=1, finished_count=3, item_count=2", std::nullopt, 2},
        // The finished count takes the relics' skips in; it is only reported.
        {"relics beside every item processed", true, {"a", "b"}, {}, 2, true,
         "Retry entry check: processed_items=2, finished_count=4, item_count=2",
         "[INVARIANTS OK] processed=2, success=2, failed=0, skipped=2", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        DriverRun run({make_item("a", "A"), make_item("b", "B")});
        for (const auto& id : c.successes) run.set_status(id, ItemStatus::SUCCESS);
        for (int i = 0; i < c.relics; ++i) {
            const auto relic = make_item("r" + std::to_string(i), "Relic");
            run.state->item_registry->register_item(relic);
            // The skip category is what keeps a relic out of the processed count. It still enters
            // the finished count and the skipped figure: two successes and two relics are reported
            // as processed 2, finished 4, skipped 2.
            run.state->item_registry->update_status(relic.id, ItemStatus::SKIPPED,
                                                    {.skip_category = SkipCategory::OFFLINE_RELIC});
        }
        run.state->webmap_items.assign(c.webmaps.begin(), c.webmaps.end());
        // Set by hand after the items exist, so that a case can make the count disagree with the
        // items and registry entries that are really there.
        run.state->item_count = c.item_count;
        // Dropped only after the statuses and relics have been recorded through it.
        if (!c.registry) run.state->item_registry.reset();
        StandIns passes;
        EXPECT_EQ(drive(run, passes), Raised::Nothing);
        EXPECT_TRUE(log->has_exact(logging::INFO, c.entry_line)) << log->all();
        // The log line and the console line are checked separately, each against the same
        // expectation, so neither can appear without the other.
        const bool skipped_line = log->has_exact(logging::INFO, "All items already in processed_items. Skipping retry passes.");
        EXPECT_EQ(skipped_line, c.skips);
        EXPECT_EQ(run.console_with("All items already processed - no items pending retry.").size(), c.skips ? 1u : 0u);
        if (c.invariants) {
            EXPECT_TRUE(log->has_exact(logging::INFO, *c.invariants)) << log->all();
        }
        // Skipping leaves before everything else: no probe, no pass, no finalisation. With every
        // item settled there is nothing a sweep could find.
        if (c.skips) {
            EXPECT_TRUE(passes.calls.empty());
            EXPECT_FALSE(log->has("pre-retry-passes")) << "no memory probe";
            EXPECT_FALSE(log->has("All retry passes complete.")) << "no finalisation";
            EXPECT_FALSE(log->has("RECONCILIATION")) << "no reconciliation lines";
        } else {
            EXPECT_EQ(passes.calls, upto(12));
            EXPECT_TRUE(log->has("pre-retry-passes"));
            EXPECT_TRUE(log->has("All retry passes complete."));
            // Without a registry every discovered item is an orphan of the sweep.
            if (!c.registry) {
                EXPECT_EQ(run.rows(), (std::vector<std::pair<std::string, std::string>>{{"a", "Backup error"},
                                                                                          {"b", "Backup error"}}));
            }
        }
    }
}

// Notes the status updates the finalisation pushes; runs `on_update` on each.
class NotingStatus : public StatusWriter {
public:
    void set_backup_dir(const std::string&, const std::string&) override {}
    void set_username(const std::string&) override {}
    // Only item and type are kept; the phase is ignored. A missing value is noted as a marker, so
    // it cannot be mistaken for an empty title or type.
    void update(const std::optional<std::string>&, const std::optional<std::string>& item,
                const std::optional<std::string>& type) override {
        updates.emplace_back(item.value_or("<none>"), type.value_or("<none>"));
        // The callback runs on the finalisation's own thread, in the middle of its work. A test
        // can thus change a status, or throw, at a point that does not depend on timing.
        if (on_update) on_update();
    }
    std::vector<std::pair<std::string, std::string>> updates;
    std::function<void()> on_update;
};

TEST(RetryFinalisation, FinalFailuresTakeTheStoredReasonAndALateSuccessStays) {
    ScopedLogCapture log;
    // Each item covers one path: f1 has a stored reason, f2 lacks reason, title and type, late
    // changes its status midway, and s1 was never a failure.
    DriverRun run({make_item("f1", "Roads"), make_item("f2", "", ""), make_item("late", "Late"), make_item("s1", "Done")});
    run.set_status("f1", ItemStatus::FAILED, "first attempt");
    // The stored reason differs from the failure message on purpose, so the result shows which of
    // the two is used.
    run.store_reason("f1", "Server said no");
    run.set_status("f2", ItemStatus::FAILED, "first attempt");
    run.set_status("late", ItemStatus::FAILED, "first attempt");
    run.set_status("s1", ItemStatus::SUCCESS);
    auto status = std::make_shared<NotingStatus>();
    // A worker still running records a success for "late" after the finalisation's snapshot.
    status->on_update = [&] { run.set_status("late", ItemStatus::SUCCESS); };
    // The callback first fires for f1, before the finalisation has come to late. The status must
    // therefore be read again for each item; relying on the first snapshot would turn the new
    // success back into a failure.
    run.state->status_writer = status;

    RetryContext ctx(run.state, run.config, run.csv_writer, run.csv_file);
    ctx._safe_finalize();

    const auto& registry = *run.state->item_registry;
    EXPECT_EQ(registry.get("f1")->error_message(), "Server said no");
    // Without a stored reason the general text is used. The earlier message, "first attempt", is
    // replaced and does not come through.
    EXPECT_EQ(registry.get("f2")->error_message(), "Final failure after all retries");
    EXPECT_EQ(run.reason("f2"), "Final failure after all retries");
    EXPECT_EQ(registry.get("late")->status(), ItemStatus::SUCCESS);
    // For f2 the id stands in for the empty title and "Unknown" for the empty type. The list is in
    // item order and has no entry for s1 either.
    EXPECT_EQ(status->updates,
              (std::vector<std::pair<std::string, std::string>>{{"Roads", "Web Map"}, {"f2", "Unknown"}}))
        << "no status update for the late success";
    EXPECT_TRUE(run.rows().empty()) << "final failures get their rows from the inventory backstop";
    EXPECT_FALSE(log->has("Orphan")) << "no orphans";
    EXPECT_EQ(run.state->current_phase.get(), std::optional<std::string>("Orphan sweep"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "REGISTRY INVARIANT CHECK"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "RECONCILIATION: All items accounted for in processed_items"));
}

TEST(RetryFinalisation, OrphansGetTheirReasonAndABackupErrorRow) {
    struct Case {
        const char* name;
        bool cancelled;
        bool disk_stop;
        // Unset and empty are different inputs here: unset stores nothing, empty stores an empty
        // text. The cases expect the same result from both.
        std::optional<std::string> stored;
        bool intermediate_failure;  // a failed attempt that was not final
        std::string console_end;
        std::string reason;
        bool begun = false;  // the run had started on the item (no attempt had failed)
    };
    // The console line depends only on whether the run was stopped, by either flag. The finer
    // distinctions between the cases appear in the recorded reason.
    const std::string stopped = "not completed before the run stopped. Marking as failed.";
    const std::string orphan = "orphan item (no final disposition). Marking as failed.";
    // The reason is settled in this order: a stored text that is not empty, then the low-disk
    // stop, then the cancellation, then the plain orphan text. For the two stops the wording also
    // depends on whether the item was under way, shown by its status or by a failed attempt. In a
    // run that was not stopped, having begun makes no difference.
    const std::vector<Case> cases = {
        {"a run that was not stopped", false, false, std::nullopt, false, orphan,
         "Orphan - item went through retry passes but never reached final disposition"},
        {"a failed attempt keeps its stored reason", false, false, "Replica job lost", true, orphan,
         "Replica job lost"},
        {"a cancelled run", true, false, std::nullopt, false, stopped,
         "Backup was cancelled before this item completed"},
        {"the stored reason wins in a cancelled run", true, false, "Export job lost", false, stopped,
         "Export job lost"},
        {"an empty stored reason counts as none", true, false, "", false, stopped,
         "Backup was cancelled before this item completed"},
        {"a low-disk stop of a cancelled run", true, true, std::nullopt, false, stopped,
         "Backup was stopped (low disk space) before this item completed"},
        {"a low-disk stop alone", false, true, std::nullopt, false, stopped,
         "Backup was stopped (low disk space) before this item completed"},
        // An item the run had begun was under way when the stop came, not ahead of it.
        {"a cancelled run, the item begun", true, false, std::nullopt, false, stopped,
         "Backup was cancelled while this item was being backed up", true},
        {"a cancelled run, an attempt failed", true, false, std::nullopt, true, stopped,
         "Backup was cancelled while this item was being backed up"},
        {"a low-disk stop, the item begun", false, true, std::nullopt, false, stopped,
         "Backup was stopped (low disk space) while this item was being backed up", true},
        {"the stored reason wins for an item begun", true, false, "Export job lost", false, stopped, "Export job lost",
         true},
        {"a run that was not stopped, the item begun", false, false, std::nullopt, false, orphan,
         "Orphan - item went through retry passes but never reached final disposition", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        // The settled item is a control: the sweep must leave its status alone, write no row for
        // it and not count it.
        DriverRun run({make_item("done", "Done"), make_item("o1", "Roads", "Feature Service")});
        run.set_status("done", ItemStatus::SUCCESS);
        // The last argument makes the failure an intermediate one. A final failure counts as
        // settled, and the sweep would pass the item by.
        if (c.intermediate_failure) run.set_status("o1", ItemStatus::FAILED, "first attempt", false);
        if (c.begun) run.set_status("o1", ItemStatus::IN_PROGRESS);
        if (c.stored) run.store_reason("o1", *c.stored);
        run.state->_cancelled = c.cancelled;
        run.state->disk_stop = c.disk_stop;

        RetryContext ctx(run.state, run.config, run.csv_writer, run.csv_file);
        ctx._safe_finalize();

        EXPECT_TRUE(log->has_exact(logging::WARNING,
                                   "Orphan item found: Roads (Feature Service) - never reached final disposition"));
        EXPECT_TRUE(log->has_exact(
            logging::INFO, "ITEM_TRACE: o1 | Roads | Feature Service | ORPHAN_DETECTED | never reached final disposition"));
        const auto lines = run.console_with("Roads (Feature Service)");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(timed_line(lines[0], " [!] Roads (Feature Service) - " + c.console_end)) << lines[0];
        EXPECT_EQ(run.reason("o1"), c.reason);
        const auto record = run.state->item_registry->get("o1");
        EXPECT_EQ(record->status(), ItemStatus::FAILED);
        // The status alone would not do: a failure that is not final would leave the item without
        // a final disposition.
        EXPECT_TRUE(record->is_final());
        EXPECT_EQ(run.state->item_registry->get("done")->status(), ItemStatus::SUCCESS);
        EXPECT_EQ(run.rows(), (std::vector<std::pair<std::string, std::string>>{{"o1", "Backup error"}}));
        EXPECT_TRUE(log->has_exact(logging::WARNING, "Orphan sweep found 1 item(s) with no final disposition"));
        // The reconciliation comes after the sweep, so it already finds the orphan settled and
        // reports nothing missing.
        EXPECT_TRUE(log->has_exact(logging::INFO, "RECONCILIATION: All items accounted for in processed_items"))
            << log->all();
    }
}

TEST(RetryFinalisation, AnOrphanWithoutTitleOrTypeAndAFailingInventoryWrite) {
    ScopedLogCapture log;
    // The first item has neither title nor type, to show the fallbacks. The second is there to
    // show that the sweep goes on after the first failed write.
    DriverRun run({make_item("x9", "", ""), make_item("y1", "Parks")});
    run.csv_file->close();  // every row write now fails

    RetryContext ctx(run.state, run.config, run.csv_writer, run.csv_file);
    ctx._safe_finalize();

    EXPECT_TRUE(log->has_exact(logging::WARNING, "Orphan item found: x9 (Unknown) - never reached final disposition"));
    const auto lines = run.console_with("x9 (Unknown)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(timed_line(lines[0], " [!] x9 (Unknown) - orphan item (no final disposition). Marking as failed."));
    // One error for each orphan: a row that cannot be written is reported and does not stop the
    // sweep.
    EXPECT_EQ(log->find("Could not write orphan item to inventory: ", logging::ERROR).size(), 2u);
    for (const char* id : {"x9", "y1"}) {
        // The final failure in the registry does not depend on the row, so the items stay settled
        // although the inventory has nothing on them.
        EXPECT_EQ(run.state->item_registry->get(id)->status(), ItemStatus::FAILED) << id << " stays failed";
        EXPECT_TRUE(run.state->item_registry->get(id)->is_final()) << id;
    }
    EXPECT_TRUE(log->has_exact(logging::WARNING, "Orphan sweep found 2 item(s) with no final disposition"));
}

TEST(RetryFinalisation, ARaisingFinalisationIsReportedAndNeverRunsTwice) {
    ScopedLogCapture log;
    DriverRun run({make_item("f1", "Roads"), make_item("o1", "Orphan")});
    // This final failure is what makes the finalisation push a status update at all, and it does
    // so before the orphan sweep. Without it the throwing writer would not be reached at that
    // point.
    run.set_status("f1", ItemStatus::FAILED, "first attempt");
    auto status = std::make_shared<NotingStatus>();
    status->on_update = [] { throw std::runtime_error("status file locked"); };
    run.state->status_writer = status;

    RetryContext ctx(run.state, run.config, run.csv_writer, run.csv_file);
    ctx._safe_finalize(std::string("cancelled by user"));
    // The mark is set even though the finalisation raised, and it is what blocks a second run.
    // Repeating a half-finished finalisation could report the same items twice.
    EXPECT_TRUE(ctx.finalize_ran);
    // The reason passed in is announced before the work starts, so the warning is in the log
    // although the finalisation then fails.
    EXPECT_TRUE(log->has_exact(logging::WARNING, ending_early("cancelled by user")));
    EXPECT_TRUE(log->has_exact(logging::ERROR,
                               "_finalize() itself raised: runtime_error: status file locked. Orphan sweep may be "
                               "incomplete - inventory safety net in conductor._write_missing_inventory_records is "
                               "the last line of defense."))
        << log->all();
    // The error leaves the whole sequence of stages, not just the failing one: sweep, invariant
    // check and reconciliation are all missed. The call itself still returns normally.
    EXPECT_FALSE(log->has("Orphan item found")) << "the later stages do not run";
    EXPECT_FALSE(log->has("REGISTRY INVARIANT CHECK"));
    EXPECT_FALSE(log->has("RECONCILIATION"));

    // Counting the records catches output of any level, so even a debug line from the second call
    // would show.
    const auto before = log->records().size();
    ctx._safe_finalize(std::string("cancelled by user"));
    EXPECT_EQ(log->records().size(), before) << "a second call returns at once, silently";
    // The orphan is still pending after both calls, which confirms that the second one did not
    // make up for the missed sweep.
    EXPECT_EQ(run.state->item_registry->get("o1")->status(), ItemStatus::PENDING);
}

}  // namespace
}  // namespace vellumir::testing
