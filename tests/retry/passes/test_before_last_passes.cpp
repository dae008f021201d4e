// The step between passes 10 and 11 over the fake portal: which active-download checks run, the
// one retry of a check that raised, the renewal, the stop of this run's lingering workers and
// the answer when the run stopped meanwhile.

#include "companions/runtime/timeout.hpp"
#include "courier/courier_fixture.hpp"
#include "retry/passes/passes_h2_fixture.hpp"

#include <thread>

namespace vellumir::testing {
namespace {

// A time-limited worker of a run, registered in the process-wide table; it ends when asked to
// stop and then runs `on_stop`.
class LingeringWorker {
public:
    // The entry is shared by three holders: this object, the process-wide table and the thread.
    // The thread captures its own copy, so the entry stays alive for it whatever the other two let
    // go of. The key decides which run the worker belongs to, so it must begin with that run's
    // dirName.
    LingeringWorker(const std::string& key, std::function<void()> on_stop = {})
        : key_(key), entry_(std::make_shared<WorkerEntry>("export_fs", "item")) {
        get_running_tasks().add(key_, entry_);
        thread_ = std::thread([e = entry_, on_stop] {
            while (!e->cancel_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The callback runs after the stop request and before the entry is marked finished, so
            // whatever it sets is already in place once the worker counts as ended.
            if (on_stop) on_stop();
            e->mark_finished();
        });
    }
    // The cancel must come before the join: a worker the step never signalled would otherwise loop
    // forever and hang the test. The entry leaves the table last, and only if the key still leads
    // to this same entry.
    ~LingeringWorker() {
        entry_->cancel();
        thread_.join();
        get_running_tasks().remove_if_same(key_, entry_);
    }
    // Read this while the object is alive. The destructor requests a stop as well, so only an
    // earlier reading tells what the step did.
    bool asked_to_stop() const { return entry_->cancel_requested(); }

private:
    std::string key_;
    std::shared_ptr<WorkerEntry> entry_;
    std::thread thread_;
};

// The first check raises while the host's hook does; each raise is one warning and the check is
// tried once more, the second check likewise.
TEST(BridgeBetweenPass10And11, ACheckThatRaisesIsTriedOnceMore) {
    // The text after the colon is what the fixture's cancel hook throws, so a match shows that the
    // warning carries the original error.
    const std::string first = "First active download check failed: cancel hook failed";
    const std::string first_retry = "Retry active download check also failed: cancel hook failed";
    const std::string second = "Second active download check failed: cancel hook failed";
    const std::string second_retry = "Second retry active download check also failed: cancel hook failed";
    struct Case {
        int raises;
        std::vector<std::string> warnings;
        std::size_t completed_checks;  // attempts that got past the hook to the folder check
    };
    // The raises are used up in order over at most four attempts: first check, its retry, second
    // check, its retry. With 1 raise the first retry gets through and so does the second check,
    // giving 2 folder checks. With 3, only the retry of the second check gets through, giving 1.
    const std::vector<Case> cases = {
        {0, {}, 2},
        {1, {first}, 2},
        {2, {first, first_retry}, 1},
        {3, {first, first_retry, second}, 1},
        {4, {first, first_retry, second, second_retry}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raises);
        PoolPassRun r;
        r.run.state->item_count = 3;
        // One active download is needed for the folder check. With an empty list the check writes
        // its skipping line instead, and the count below would stay 0.
        r.queue(&BackupState::active_downloads, {r.item("dl")});
        r.cancel_hook_throws(c.raises);
        auto ctx = r.context();
        EXPECT_FALSE(ctx._between_pass_10_and_11());
        std::vector<std::string> warnings;
        for (const auto& w : r.log->at(logging::WARNING))
            if (w.find("active download check") != std::string::npos) warnings.push_back(w);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(r.log->find("Checking disk for daemon writes").size(), c.completed_checks);
        EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>("Cancelling stale exports"));
        // The renewal is expected in every case, even when all four attempts raised.
        EXPECT_EQ(r.token_sources(), std::vector<std::string>{"Create token called from source 'Pass 10/11 prep'"});
    }
}

TEST(BridgeBetweenPass10And11, WhichChecksRun) {
    struct Case {
        const char* name;
        int item_no;
        bool registry;
        int processed;  // successes in the registry
        int tracked;    // entries of tracking_services (counted as finished)
        std::size_t checks;
    };
    // With 3 items, an item_no of 4 is past the end and drops one check; 3 processed items drop
    // the other. The last two rows show that without a registry its count is 0, yet 3 finished
    // tracking services still drop a check.
    const std::vector<Case> cases = {
        {"nothing finished", 0, true, 0, 0, 2},
        {"progress counter past the items", 4, true, 0, 0, 1},
        {"every item processed", 0, true, 3, 0, 1},
        {"both", 4, true, 3, 0, 0},
        {"no registry: its count is 0", 0, false, 0, 0, 2},
        {"no registry, every item finished", 0, false, 0, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPassRun r;
        std::vector<PortalItem> items;
        for (int i = 0; i < 3; ++i) items.push_back(r.item("i" + std::to_string(i)));
        for (int i = 0; i < c.processed; ++i)
            r.run.state->item_registry->update_status(items[i].id, ItemStatus::SUCCESS);
        r.queue(&BackupState::tracking_services, std::vector<PortalItem>(items.begin(), items.begin() + c.tracked));
        r.run.state->item_count = 3;
        r.run.state->item_no = c.item_no;
        // The registry goes last, because creating the items and setting their statuses above both
        // need it.
        if (!c.registry) r.run.state->item_registry.reset();
        EXPECT_FALSE(r.context()._between_pass_10_and_11());
        // Nothing is queued in active_downloads, so each check that runs leaves exactly one such
        // line and the lines can be counted as checks.
        EXPECT_EQ(r.log->find("No items in active_downloads - skipping disk check").size(), c.checks);
    }
}

TEST(BridgeBetweenPass10And11, LingeringWorkersAndStops) {
    struct Case {
        const char* name;
        bool cancelled_before;
        bool disk_stop;
        bool cancel_while_signalling;
        bool answer;
        bool worker_asked;
        std::string phase;
    };
    // A stop that exists before the signalling leaves the worker alone and the phase unchanged.
    // One that arrives during it is noticed afterwards: the worker was asked, the phase has moved
    // on, and the answer is still true.
    const std::vector<Case> cases = {
        {"running", false, false, false, false, true, "Cancelling stale exports"},
        {"cancelled before", true, false, false, true, false, "Checking active downloads"},
        {"low-disk stop", false, true, false, true, false, "Checking active downloads"},
        {"cancelled while signalling", false, false, true, true, true, "Cancelling stale exports"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPassRun r;
        r.run.state->item_count = 3;
        r.queue(&BackupState::active_downloads, {r.item("dl")});
        auto state = r.run.state;
        LingeringWorker worker(state->dirName + ":export_fs:w1", [state, c] {
            if (c.cancel_while_signalling) state->_cancelled = true;
        });
        // This key also starts with the run's dirName as plain text. Matching on the name without
        // its following colon would wrongly pick up this worker too.
        LingeringWorker other_run(state->dirName + "-other:export_fs:w2");
        state->_cancelled = c.cancelled_before;
        state->disk_stop = c.disk_stop;

        EXPECT_EQ(r.context()._between_pass_10_and_11(), c.answer);

        EXPECT_EQ(worker.asked_to_stop(), c.worker_asked);
        EXPECT_FALSE(other_run.asked_to_stop()) << "another run's worker is never signalled";
        EXPECT_EQ(r.log->has_exact(logging::INFO, "Cancelled 1 lingering thread(s)"), c.worker_asked);
        // Reconciliation lines belong to the stopping answer only; when the step answers false,
        // the later passes still have the queues to work on.
        EXPECT_EQ(reconciliations(r), c.answer ? 1u : 0u);
        EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>(c.phase));
        EXPECT_EQ(r.token_sources(), std::vector<std::string>{"Create token called from source 'Pass 10/11 prep'"})
            << "renewed before the stop test";
        // A low-disk stop does not shorten the checks: both still watch the folder.
        EXPECT_EQ(r.log->find("Checking disk for daemon writes").size(), c.cancelled_before ? 0u : 2u);
    }
}

TEST(BridgeBetweenPass10And11, NoLingeringWorkerNoLine) {
    PoolPassRun r;
    r.run.state->item_count = 3;
    EXPECT_FALSE(r.context()._between_pass_10_and_11());
    // With nobody to signal the line is left out altogether, not written with a count of 0.
    EXPECT_FALSE(r.log->has("lingering thread(s)"));
    EXPECT_EQ(reconciliations(r), 0u);
}

}  // namespace
}  // namespace vellumir::testing
