// Retry pass 1 (the whole item pipeline again, behind the memory gate, with the sub-pass for
// items queued again after their early retry) and retry pass 2 (static and item-JSON retries on
// five workers, results read one by one) over the fake portal with scripted routes.

#include "retry/passes/passes_detail.hpp"

#include "companions/net/session.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "courier/courier_fixture.hpp"
#include "retry/passes/passes_h1_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellumir::testing {
namespace {

using retry::RetryContext;

// Holds memory hooks for the length of one test. Leaving the scope installs empty hooks, not the
// ones that stood before, so two of these must not be nested. Copying is deleted because the first
// copy to go would clear the hooks while the other still counts on them.
class ScopedMemory {
public:
    explicit ScopedMemory(MemoryHooks hooks) { set_memory_hooks(std::move(hooks)); }
    ~ScopedMemory() { set_memory_hooks({}); }
    ScopedMemory(const ScopedMemory&) = delete;
    ScopedMemory& operator=(const ScopedMemory&) = delete;
};

// The context works on the run's own state, so the tests arrange queues and flags through
// run.state beforehand and read the outcome back from there.
RetryContext context(CourierRun& run) { return RetryContext(run.state, run.config, run.csv_writer, run.csv_file); }

// The member pointer picks the queue to fill and List is deduced from it, so one helper serves
// both right_back_through and retry_items, whatever their container types. Duplicates are kept, in
// the order given.
template <class List>
void queue(CourierRun& run, List BackupState::*list, const std::vector<PortalItem>& items) {
    // The queue is shared state guarded by threadLock, so the whole batch goes in under one lock.
    std::lock_guard lock(run.state->threadLock);
    for (const auto& item : items) (run.state.get()->*list).push_back(item);
}

// The route narrows the recorded calls first, then the item id is matched. Left out, it passes an
// empty string, which the pass 1 tests use to count an item's calls without naming a route.
std::size_t calls_for(const std::string& id, const std::string& route = {}) {
    std::size_t n = 0;
    for (const auto& c : ScriptedRoutes::calls(route))
        if (c.item_id == id) ++n;
    return n;
}

// The 60 is fixed text and no upper bound on the count: the critical-memory test expects the line
// to go on to "(wait 75/60)".
std::string wait_line(int count) {
    return "High memory pressure. Delaying spawn of new thread for 30 seconds. (wait " + std::to_string(count) + "/60)";
}

// Thirty minutes are 60 waits of 30 s. This message stands where a 60th wait line would, so only
// 59 wait lines come before it.
const std::string kDidNotResolve =
    "Memory pressure did not resolve after 30 minutes. Proceeding anyway to avoid indefinite stall.";
const std::string kCritical = "Memory critically low after 30 minutes; holding new thread spawns instead of proceeding.";
const std::string kBanner =
    "] First export attempts complete. Retrying items that did not export on the first attempt. This may take a while "
    "as we try a few different approaches and/or wait on the server to give a valid response.";

// The memory lines of the log (warnings and errors), in order.
std::vector<std::string> memory_lines(const LogCapture& log) {
    // rfind with position 0 is a starts-with test. The second prefix, "Memory ", lets in both the
    // did-not-resolve and the critical message, so their place among the wait lines can be
    // checked.
    std::vector<std::string> out;
    for (const auto& r : log.records())
        if (r.message.rfind("High memory pressure", 0) == 0 || r.message.rfind("Memory ", 0) == 0) out.push_back(r.message);
    return out;
}

// Pressure that stays high without being critical must only delay an item. Each of the two goes
// through its own run of waits and is then exported once.
TEST(RetryPass1, HighPressureWaits59TimesPerItemThenProceeds) {
    // Declared first and so destroyed last: the run and the routes below are torn down while fake
    // time is still in force.
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run(true, 2);
    ScriptedRoutes routes;
    // A false pressure_ok is what makes the gate wait; critical then decides whether the gate
    // gives up at the limit or goes on holding.
    ScopedMemory memory({.pressure_ok = [] { return false; }, .critical = [] { return false; }});
    const auto a = run.item("a", "Web Map");
    const auto b = run.item("b", "Web Map");
    queue(run, &BackupState::right_back_through, {a, b});

    auto ctx = context(run);
    EXPECT_FALSE(ctx._pass_1_right_back_through());

    std::vector<std::string> expected;
    // Each item adds 59 wait lines and one closing message, so the full list has 120 entries. A
    // counter carried over between items would shorten the second half.
    for (int item = 0; item < 2; ++item) {
        for (int n = 1; n <= 59; ++n) expected.push_back(wait_line(n));
        expected.push_back(kDidNotResolve);
    }
    EXPECT_EQ(memory_lines(*log), expected) << "the gate starts again at 0 for the second item";
    // Two items with 59 waits each make 118. The closing message begins with "Memory pressure", so
    // this search does not count it.
    EXPECT_EQ(run.console_with("High memory pressure").size(), 118u) << "each wait line is printed as well";
    EXPECT_EQ(calls_for("a"), 1u);
    EXPECT_EQ(calls_for("b"), 1u);
    // 118 waits of 30 s are 3540 s of fake time. This is a lower bound because other sleeps of the
    // pass may add to it.
    EXPECT_GE(clock->total_slept(), 118 * 30.0);
    for (double s : clock->sleeps()) EXPECT_LE(s, 3.0) << "every wait is cut into slices of 3 s at most";
}

// Critical memory removes the way out at the limit: the gate goes on waiting past 60, and here
// only a cancellation ends it. The test checks the order of the messages, how soon the cancel is
// noticed, and what happens to the two queued items.
TEST(RetryPass1, CriticalMemoryHoldsUntilACancelSeenWithin3Seconds) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run(true, 2);
    ScriptedRoutes routes;
    ScopedMemory memory({.pressure_ok = [] { return false; }, .critical = [] { return true; }});
    const auto a = run.item("a", "Web Map");
    const auto b = run.item("b", "Web Map");
    queue(run, &BackupState::right_back_through, {a, b});

    // The cancel comes 10.5 s into the 75th wait; the first test that sees it is noted.
    struct Watch {
        // Guards the three fields below, since the print callback and the cancel check may be
        // called from different threads.
        std::mutex mutex;
        int waits = 0;
        std::optional<double> cancel_at, seen_at;
    };
    // Shared ownership, because both callbacks are stored in run.state and must not depend on the
    // lifetime of a local variable.
    auto watch = std::make_shared<Watch>();
    // The former callback is kept and called at the end of the new one, so console lines still
    // reach their usual place.
    const auto print = run.state->_stdout_callback;
    run.state->_stdout_callback = [watch, print](const std::string& line) {
        if (line.rfind("High memory pressure", 0) == 0) {
            std::lock_guard lock(watch->mutex);
            // The equality test sets the deadline once, at the 75th line. 10.5 s is no multiple of
            // 3 s: with tests at 9 s and 12 s into the wait, the cancel would be seen 1.5 s late,
            // within the bound checked below.
            if (++watch->waits == 75) watch->cancel_at = monotonic_now() + 10.5;
        }
        print(line);
    };
    run.state->cancel_check = [watch] {
        std::lock_guard lock(watch->mutex);
        const double now = monotonic_now();
        const bool cancelled = watch->cancel_at && now >= *watch->cancel_at;
        // Only the first positive test is stored; later ones would overwrite the time and make the
        // delay look longer.
        if (cancelled && !watch->seen_at) watch->seen_at = now;
        return cancelled;
    };

    auto ctx = context(run);
    EXPECT_TRUE(ctx._pass_1_right_back_through());

    std::vector<std::string> expected;
    for (int n = 1; n <= 75; ++n) {
        // The critical message comes at wait 60 and again ten waits later, each time ahead of that
        // wait's own line.
        if (n == 60 || n == 70) expected.push_back(kCritical);
        expected.push_back(wait_line(n));
    }
    EXPECT_EQ(memory_lines(*log), expected);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(watch->seen_at);
    EXPECT_LE(*watch->seen_at - *watch->cancel_at, 3.0);
    EXPECT_TRUE(log->has("process_item: skipping T-a - cancel_check before start")) << "the item in hand is submitted";
    EXPECT_FALSE(log->has("process_item: skipping T-b")) << "no further item is";
    // Item a was submitted but stopped at its own cancel check, so no route was reached for either
    // item.
    EXPECT_TRUE(ScriptedRoutes::calls().empty());
    EXPECT_TRUE(log->has_exact(logging::INFO, "Cancellation detected after Pass 1. Skipping remaining passes."));
}

// The queue a, b, a, c, b has b and c marked as early-retried. The main walk runs both entries of
// a and passes over the other three; the sub-pass then takes b once in spite of its two entries,
// and leaves out c because the registry already has it as a success.
TEST(RetryPass1, EarlyRetriedItemsOnlyInTheSubPassAndDuplicatesRunTwice) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run(true, 1);
    ScriptedRoutes routes;
    ScopedMemory memory({.pressure_ok = [] { return true; }, .critical = [] { return false; }});
    const auto a = run.item("a", "Web Map");  // queued again by its route each time
    const auto b = run.item("b", "Web Map");  // early-retried and queued again since
    const auto c = run.item("c", "Web Map");  // early-retried and resolved
    // The queued answer leaves a unresolved, yet its count below stays at 2, so being queued again
    // does not bring a third call within this pass.
    routes.set("a", Answer::queued());
    // This status is the one difference between c and b, and it keeps c out of the sub-pass.
    run.state->item_registry->update_status("c", ItemStatus::SUCCESS);
    queue(run, &BackupState::right_back_through, {a, b, a, c, b});
    run.state->early_pass_1_done = {"b", "c"};

    auto ctx = context(run);
    EXPECT_FALSE(ctx._pass_1_right_back_through());

    EXPECT_EQ(calls_for("a"), 2u) << "both entries of a, by the main walk";
    EXPECT_EQ(calls_for("b"), 1u) << "once, by the sub-pass";
    EXPECT_EQ(calls_for("c"), 0u);
    EXPECT_TRUE(log->has_exact(logging::INFO, "RETRY_PASS_1: right_back_through has 5 items"));
    // One entry line for each of the five queue entries, including the three the main walk passes
    // over.
    EXPECT_EQ(log->find("| RETRY_PASS_1_ENTRY").size(), 5u);
    EXPECT_TRUE(log->has_exact(logging::INFO,
                               "RETRY_PASS_1: sub-pass 2 draining 1 item(s) re-queued after their early-retry attempt"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Create token called from source 'RBT'"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Second pass complete."));
    EXPECT_EQ(run.console_with(kBanner).size(), 1u) << "items remain";
    EXPECT_TRUE(log->has_exact(logging::INFO,
                               "First export attempts complete. Retrying items that did not export on the first attempt."));
    // A permit kept by a skipped entry or by the sub-pass would leave fewer here.
    EXPECT_EQ(run.state->semaphore->available(), 1);
}

// The closing steps run whether or not there was work: token renewal and the completion line
// appear in each case. The return value tells a cancelled pass from a finished one, and the banner
// depends on items being left.
TEST(RetryPass1, HowThePassEnds) {
    struct Case {
        const char* name;
        // Applied to a fresh run before the context is built, so a case sets up only what sets it
        // apart.
        std::function<void(CourierRun&)> arrange;
        bool answer;
        bool banner;
    };
    const std::vector<Case> cases = {
        {"an empty queue with nothing left", [](CourierRun& r) { r.state->item_count = 0; }, false, false},
        {"an empty queue with items left", [](CourierRun&) {}, false, true},
        {"cancelled before the walk",
         [](CourierRun& r) {
             const auto a = r.item("a", "Web Map");
             const auto b = r.item("b", "Web Map");
             queue(r, &BackupState::right_back_through, {a, b});
             // Gives the sub-pass a candidate, so that the missing "sub-pass 2 draining" line
             // below is due to the cancellation and not to an empty list.
             r.state->early_pass_1_done = {"b"};
             r.state->_cancelled = true;
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        ScopedLogCapture log;
        CourierRun run(true, 2);
        ScriptedRoutes routes;
        ScopedMemory memory({.pressure_ok = [] { return true; }, .critical = [] { return false; }});
        c.arrange(run);
        auto ctx = context(run);
        EXPECT_EQ(ctx._pass_1_right_back_through(), c.answer);
        EXPECT_EQ(run.state->current_phase.get(), std::optional<std::string>("Retry Pass 1: Second attempt"));
        EXPECT_TRUE(log->has_exact(logging::INFO, "Initial item processing complete. Moving on to retries..."));
        EXPECT_TRUE(log->has_exact(logging::INFO, "Create token called from source 'RBT'")) << "renewed in every case";
        EXPECT_TRUE(log->has_exact(logging::INFO, "Second pass complete."));
        EXPECT_TRUE(ScriptedRoutes::calls().empty());
        EXPECT_FALSE(log->has("sub-pass 2 draining"));
        EXPECT_EQ(run.console_with(kBanner).size(), c.banner ? 1u : 0u);
        // The cancellation message and the reconciliation both go with a true answer; an
        // uncancelled pass leaves them to later steps.
        EXPECT_EQ(log->has_exact(logging::INFO, "Cancellation detected after Pass 1. Skipping remaining passes."), c.answer);
        EXPECT_EQ(log->has("RECONCILIATION"), c.answer);
    }
}

// ---- Pass 2 ----

// Static and item-JSON routes scripted per item: each call is noted, then answers as told. A
// final answer is recorded in the registry as the real routes do.
class Pass2Routes {
public:
    using Behaviour = std::function<harvest::RouteAnswer(const harvest::StatePtr&, const PortalItem&)>;

    // Clears the calls recorded by earlier tests, then installs the two scripted routes for the
    // lifetime of this object. Calls land in the common record, which is why ScriptedRoutes::calls
    // can read them.
    Pass2Routes() : shared_(std::make_shared<Shared>()) {
        harvest::clear_recorded_route_calls();
        harvest::Routes r;
        // The lambdas hold the script through their own shared_ptr. A route worker abandoned by a
        // timed-out pass may still be running when this object goes, and its script must still
        // exist then.
        auto entry = [shared = shared_](const char* name) {
            return [shared, name](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                                  const std::string& folder, int turn) -> harvest::RouteAnswer {
                // Noted before the behaviour runs, so calls that throw or hang are counted too.
                harvest::record_route_call({name, item.id, turn, folder});
                Behaviour behaviour;
                {
                    // The behaviour is copied under the lock and called after its release. Calling
                    // it inside would let one hanging route, such as "slow" in the last test,
                    // block every other scripted call.
                    std::lock_guard lock(shared->mutex);
                    auto it = shared->script.find(item.id);
                    if (it != shared->script.end()) behaviour = it->second;
                }
                // An item without a script gets a default-constructed answer and its registry
                // entry is left alone.
                return behaviour ? behaviour(state, item) : harvest::RouteAnswer();
            };
        };
        r.download_static = entry("download_static");
        r.download_json_with_resources = entry("download_json_with_resources");
        scoped_ = std::make_unique<harvest::ScopedRoutes>(r);
    }
    void set(const std::string& id, Behaviour behaviour) {
        std::lock_guard lock(shared_->mutex);
        shared_->script[id] = std::move(behaviour);
    }

    // The registry is updated before the answer is returned, so the item already counts as
    // resolved when the pass reads the result.
    static Behaviour success() {
        return [](const harvest::StatePtr& state, const PortalItem& item) {
            state->item_registry->update_status(item.id, ItemStatus::SUCCESS);
            return harvest::RouteAnswer("Success");
        };
    }
    // Marks the item as finally failed with the same text it returns, which keeps the second cycle
    // from trying it again: "says_timeout" below expects one call.
    static Behaviour final_text(std::string text) {
        return [text](const harvest::StatePtr& state, const PortalItem& item) {
            state->item_registry->update_status(item.id, ItemStatus::FAILED, {.error_message = text, .is_final = true});
            return harvest::RouteAnswer(text);
        };
    }
    // Leaves the registry untouched, so the item stays unresolved and comes up again in the second
    // cycle.
    static Behaviour answer(harvest::RouteAnswer a) {
        return [a](const harvest::StatePtr&, const PortalItem&) { return a; };
    }
    // A template so that the error is thrown with its exact type. Passing it as std::exception
    // would slice it, and an HttpError could no longer be told from a runtime_error.
    template <class E>
    static Behaviour raise(E error) {
        return [error](const harvest::StatePtr&, const PortalItem&) -> harvest::RouteAnswer { throw error; };
    }

private:
    struct Shared {
        std::mutex mutex;
        std::map<std::string, Behaviour> script;
    };
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<harvest::ScopedRoutes> scoped_;
};

// Sends one item of each outcome through both cycles together. Unresolved answers give two calls
// and no inventory row; successes and final failures give one call and one row; an item already
// resolved gives neither.
TEST(RetryPass2, EachKindOfResult) {
    ScopedLogCapture log;
    ScopedDrive drive;
    CourierRun run;
    Pass2Routes routes;
    // The text has 31 + 120 + 4 = 155 characters. The stored reason keeps the first 100, that is
    // the 31 of the opening words and 69 of the x's, so " end" is lost.
    const std::string long_error = "upstream refused the download: " + std::string(120, 'x') + " end";

    struct Case {
        std::string id;
        std::string type;
        Pass2Routes::Behaviour behaviour;
        // Counts for a single queue entry; a route not listed is expected to have no calls.
        std::map<std::string, std::size_t> calls;  // route -> calls for the item
        std::vector<std::string> rows;             // its inventory Results
        std::string reason;                        // its stored failure reason, "" for none
        bool timed_out_flag = false;
    };
    const std::string static_route = "download_static", json_route = "download_json_with_resources";
    // The "  TimeOut \n" answer shows that a bare timeout is recognised despite case and
    // surrounding blanks: the item is flagged and tried again. A longer final text that merely
    // mentions a timeout is stored as a row and sets no flag.
    const std::vector<Case> cases = {
        {"s_ok", "PDF", Pass2Routes::success(), {{static_route, 1}}, {"Success"}, ""},
        {"j_ok", "Web Map", Pass2Routes::success(), {{json_route, 1}}, {"Success"}, ""},
        {"queued", "PDF", Pass2Routes::answer(std::nullopt), {{static_route, 2}}, {}, ""},
        {"empty", "Web Map", Pass2Routes::answer(std::string()), {{json_route, 2}}, {}, ""},
        {"bare_timeout", "PDF", Pass2Routes::answer(std::string("  TimeOut \n")), {{static_route, 2}}, {}, "", true},
        {"says_timeout", "Web Map", Pass2Routes::final_text("Backup error: export timeout exceeded"), {{json_route, 1}},
         {"Backup error: export timeout exceeded"}, ""},
        {"raises", "PDF", Pass2Routes::raise(std::runtime_error(long_error)), {{static_route, 1}}, {"Backup error"},
         "Exception in Pass 2 retry: " + long_error.substr(0, 100)},
        {"read_timeout", "Web Map", Pass2Routes::raise(HttpError(HttpFailureKind::ReadTimeout, "read timed out")),
         {{json_route, 1}}, {"Backup error"}, "Timeout retrieving retry result (Pass 2)"},
        {"early", "PDF", Pass2Routes::success(), {{static_route, 1}}, {"Success"}, ""},
        {"done", "PDF", Pass2Routes::success(), {}, {}, ""},
    };
    std::vector<PortalItem> queued_items;
    for (const auto& c : cases) {
        queued_items.push_back(run.item(c.id, c.type));
        routes.set(c.id, c.behaviour);
    }
    // Index 2 relies on the order of the table above; moving the "queued" case means changing it
    // here.
    queued_items.push_back(queued_items[2]);  // "queued" stands twice: four calls in two cycles
    // A type that belongs to neither route, so the pass can only warn. The empty title is why the
    // warning says "(unknown)".
    const auto odd = run.item("odd", "Unknown Kind", {{"title", ""}});
    queued_items.push_back(odd);
    run.state->item_registry->update_status("done", ItemStatus::SUCCESS);
    // The mark does not shut the item out of the pass: its case still expects one call and one
    // Success row.
    run.state->early_pass_2_done = {"early"};
    queue(run, &BackupState::retry_items, queued_items);

    auto ctx = context(run);
    EXPECT_FALSE(ctx._pass_2_static_json_retry());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // A copy, so the count for the item queued twice can be raised without touching the table.
        auto expected_calls = c.calls;
        if (c.id == "queued") expected_calls[static_route] = 4;
        for (const auto& route : {static_route, json_route}) {
            const auto it = expected_calls.find(route);
            EXPECT_EQ(calls_for(c.id, route), it == expected_calls.end() ? 0u : it->second) << route;
        }
        for (const auto& call : ScriptedRoutes::calls()) {
            if (call.item_id == c.id) {
                // The turn is 2 in both cycles; it does not go up with the second one.
                EXPECT_EQ(call.turn, std::optional<int>(2));
            }
        }
        EXPECT_EQ(run.results_for(c.id), c.rows);
        EXPECT_EQ(run.reason(c.id), c.reason);
        const auto flags = run.state->item_registry->warning_ids("timed_out_during_export");
        EXPECT_EQ(flags.count(c.id) > 0, c.timed_out_flag);
    }
    EXPECT_EQ(calls_for("odd"), 0u);
    EXPECT_EQ(log->find("Pass 2 retry_items: unexpected item type 'Unknown Kind' for odd (unknown) - not in "
                        "download_with_static or download_SM_EXP. Will be caught by orphan sweep as final failure.",
                        logging::WARNING)
                  .size(),
              2u)
        << "once in each cycle";

    // Two separate failure paths: a general exception is logged as a failed future and by the
    // retry worker, while a read timeout has its own log line, console line and stored reason.
    EXPECT_TRUE(log->has_exact(logging::ERROR, "Failed processing future for item raises: T-raises (PDF)"));
    EXPECT_EQ(log->find("Retry worker failed for T-raises (raises): ", logging::ERROR).size(), 1u);
    EXPECT_TRUE(log->has_exact(logging::ERROR, "Timeout getting result for item read_timeout: T-read_timeout (Web Map)"));
    EXPECT_EQ(run.console_with("] [!] T-raises (PDF) failed during retry. (item ").size(), 1u);
    EXPECT_EQ(run.console_with("] [!] T-read_timeout (Web Map) timed out during retry. (item ").size(), 1u);
    // Both failures are final, which is why neither item is called again in the second cycle.
    for (const char* id : {"raises", "read_timeout"}) {
        EXPECT_EQ(run.state->item_registry->get(id)->status(), ItemStatus::FAILED) << id;
        EXPECT_TRUE(run.state->item_registry->get(id)->is_final()) << id;
    }
    // Ten cases, the second entry of "queued" and "odd" make 12. The count is of raw entries, so
    // the already resolved "done" is in it.
    EXPECT_TRUE(log->has_exact(logging::INFO, "RETRY_PASS_2: retry_items has 12 items"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Create token called from source 'Static/JSON retry 1'"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Create token called from source 'Static/JSON retry 2'"));
    EXPECT_EQ(run.state->current_phase.get(), std::optional<std::string>("Retry Pass 2: Static/JSON items"));
}

// Token renewal does not depend on there being work: both cycles renew even though no route is
// ever called.
TEST(RetryPass2, AnEmptyQueueRenewsTwiceAndStartsNoPool) {
    ScopedLogCapture log;
    ScopedDrive drive;
    CourierRun run;
    Pass2Routes routes;
    auto ctx = context(run);
    EXPECT_FALSE(ctx._pass_2_static_json_retry());
    EXPECT_TRUE(log->has_exact(logging::INFO, "RETRY_PASS_2: retry_items has 0 items"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Create token called from source 'Static/JSON retry 1'"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Create token called from source 'Static/JSON retry 2'"));
    EXPECT_TRUE(ScriptedRoutes::calls().empty());
}

// The cancel falls between two submissions. The first item's job is already out and still runs,
// the second is never submitted, and the pass returns true after its reconciliation.
TEST(RetryPass2, ACancellationDuringSubmissionStopsBothCycles) {
    ScopedLogCapture log;
    ScopedDrive drive;
    CourierRun run;
    Pass2Routes routes;
    const auto first = run.item("first", "PDF");
    const auto second = run.item("second", "PDF");
    routes.set("first", Pass2Routes::success());
    routes.set("second", Pass2Routes::success());
    queue(run, &BackupState::retry_items, {first, second});
    // The pass's own stop tests: false for the first item, true from the second on. Route
    // workers ask from other threads and are never stopped.
    const auto pass_thread = std::this_thread::get_id();
    auto tests = std::make_shared<std::atomic<int>>(0);
    run.state->cancel_check = [pass_thread, tests] {
        // The thread test comes first and short-circuits, so calls from route workers do not
        // advance the counter. Using >= keeps the answer true for the later tests in the result
        // loop and the second cycle.
        return std::this_thread::get_id() == pass_thread && ++*tests >= 2;
    };

    auto ctx = context(run);
    EXPECT_TRUE(ctx._pass_2_static_json_retry());
    EXPECT_EQ(calls_for("first"), 1u);
    EXPECT_EQ(calls_for("second"), 0u);
    // Logged once for the whole pass: the second cycle does not get as far as reading results.
    EXPECT_EQ(log->find("Pass 2: cancellation detected in as_completed loop").size(), 1u);
    EXPECT_TRUE(run.results_for("first").empty()) << "its result is not handled after the cancellation";
    // The second cycle still renews its token before it stops.
    EXPECT_TRUE(log->has_exact(logging::INFO, "Create token called from source 'Static/JSON retry 2'"));
    EXPECT_TRUE(log->has_exact(logging::INFO, "Cancellation detected after Pass 2. Skipping remaining passes."));
    EXPECT_TRUE(log->has("RECONCILIATION"));
}

// One job hangs beyond all limits while another succeeds. The pass must handle the result that
// came in, then leave by exception instead of starting its second cycle.
TEST(RetryPass2, TheOverallLimitEndsThePassAfterThePoolClosed) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    ScopedDrive drive;
    CourierRun run;
    run.state->timeout_limit = 9000;  // the route's own limit lies beyond the pass's 7200 s
    Pass2Routes routes;
    // Both flags are shared with the scripted route by value, since its worker can still be
    // running after the pass has thrown.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto slow = run.item("slow", "PDF");
    const auto quick = run.item("quick", "PDF");
    routes.set("slow", [release, ended](const harvest::StatePtr&, const PortalItem&) -> harvest::RouteAnswer {
        while (!release->load()) sleep_for(1.0);  // fake time: hangs past every limit until released
        ended->store(true);
        return std::string("Success");
    });
    routes.set("quick", Pass2Routes::success());
    queue(run, &BackupState::retry_items, {slow, quick});

    auto ctx = context(run);
    const double start = monotonic_now();
    EXPECT_THROW(ctx._pass_2_static_json_retry(), PoolTimeout);
    // The pass's limit of 7200 s has run out well before, but the exception gets out only after
    // the pool has waited for its job, so the elapsed time is set by the 9000 s of the route.
    EXPECT_GE(monotonic_now() - start, 9000.0) << "the pool closed only once its job ended, at the route's limit";
    EXPECT_EQ(run.results_for("quick"), std::vector<std::string>{"Success"}) << "results that came in are handled";
    EXPECT_EQ(calls_for("slow"), 1u) << "no second cycle";
    EXPECT_FALSE(log->has("Create token called from source 'Static/JSON retry 2'"));
    // The abandoned route worker ends before the fake clock goes.
    release->store(true);
    EXPECT_TRUE(wait_until([&] { return ended->load(); }, 60.0));
}

}  // namespace
}  // namespace vellumir::testing
