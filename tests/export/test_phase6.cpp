// Phase 6 over recording stand-ins: the order of its steps, the update notice, what a failing
// results step stops, the bounded portal clean-up and the capability restore's second try.

#include <atomic>
#include <chrono>
#include <thread>

#include "companions/runtime/errors.hpp"
#include "export/finalize_fixture.hpp"

namespace vellumir::finalize_testing {
namespace {

// Replaces the neighbours of phase 6 with functions that note their names in one shared list. The
// tests swap single functions for ones that fail, block or stop the run, and read the order of
// steps from the list.
class Phase6Test : public FinalizeFixture {
protected:
    void SetUp() override {
        FinalizeFixture::SetUp();
        events_ = std::make_shared<std::vector<std::string>>();
    }

    // Every neighbour notes its call; the results step appends a chunk and writes the report.
    RunServices recording() {
        RunServices s;
        auto ev = events_;
        auto note = [ev](const std::string& e) {
            static std::mutex m;
            std::lock_guard lock(m);
            ev->push_back(e);
        };
        s.stop_capability_reset_sweeper = [note](const StatePtr&, bool final_sweep) {
            note(final_sweep ? "stop_sweeper:true" : "stop_sweeper:false");
            return SweepCounts{};
        };
        s.final_sync_extract_reset = [note](const StatePtr&) { note("final_sync_extract_reset"); };
        s.reset_tile_settings = [note](const StatePtr&) { note("reset_tile_settings"); };
        s.final_cleanup = [note](const StatePtr&) { note("final_cleanup"); };
        s.cleanup_agol = [note](const StatePtr&) { note("cleanup_agol"); };
        s.check_for_update = [note](const std::shared_ptr<HttpSession>&, const std::string&, bool boxed) {
            note(boxed ? "check_for_update:boxed" : "check_for_update");
            return std::optional<std::string>();
        };
        s.tag_backed_up_items = [note](const StatePtr&) { note("tag_backed_up_items"); };
        s.validate_zips = [note](const StatePtr&) { note("validate_zips"); };
        s.build_results = [note](const StatePtr& st, const ConfigPtr&, StartTime) {
            note("build_results");
            {
                // The inner block releases the state's lock before the report is written to disk.
                auto lock = st->lock();
                st->results_log.push_back("REPORT BODY\n");
            }
            _write_results_txt(*st);
        };
        s.save_preferences = [note](const StatePtr&) { note("save_preferences"); };
        // Keeps the message and its tags in the fixture, so the tests can examine what would have
        // been sent.
        s.send_email = [note, this](const Notice& n, const std::vector<std::string>& tags) {
            note("send_email");
            mail_body_ = n.msg;
            mail_tags_ = tags;
        };
        return s;
    }

    void run_phase6() {
        _rb_phase6_cleanup_and_finalize(config_, state_, backend_, std::chrono::system_clock::now(), log_refs_);
    }

    std::shared_ptr<std::vector<std::string>> events_;
    std::string mail_body_;
    std::vector<std::string> mail_tags_;
};

TEST_F(Phase6Test, RunsItsStepsInTheirFixedOrder) {
    {
        std::lock_guard lock(state_->capability_ledger_lock);
        // Both ledgers need an entry, since the restore of portal settings calls nothing for empty
        // ones and its steps would be missing from the list.
        state_->reset_capabilities_dict["svc1"] = {{"item_id", "svc1"}};
        state_->reset_tile_settings_dict["tiles1"] = {{"exportTilesAllowed", false}};
    }
    config_->revalidate_zips = true;
    config_->email_list = {"ops@example.com"};
    ScopedRunServices scoped(recording());
    const auto backend_calls_before = backend_->calls.size();
    run_phase6();

    // The order carries meaning. The sweeper is stopped before the final restore so that the two
    // do not work on the ledger together, and the results are built before the e-mail that
    // contains them.
    const std::vector<std::string> expected = {
        "stop_sweeper:false", "final_sync_extract_reset", "reset_tile_settings", "final_cleanup", "cleanup_agol",
        "check_for_update:boxed", "tag_backed_up_items", "validate_zips", "build_results", "send_email",
        "save_preferences"};
    EXPECT_EQ(*events_, expected);
    EXPECT_TRUE(state_->_capability_mutations_closed.load());
    // Compared with the count taken before the phase, so calls made while the fixture was set up
    // do not matter. Exactly one upload may be added.
    ASSERT_EQ(backend_->calls.size(), backend_calls_before + 1);
    EXPECT_EQ(backend_->calls.back(), std::string("upload:") + kBackupName);
    EXPECT_EQ(state_->current_phase.get(), std::optional<std::string>("Complete"));
    const std::string out = console();
    const auto finishing = out.find("Finishing: Running cleanup and finalization...");
    const auto portal = out.find("Finishing: Cleaning up temporary items from portal...");
    const auto secondary = out.find("Finishing: Running secondary portal cleanup...");
    // npos is the largest value of its type, so a missing text could pass as the right-hand side
    // of a less-than check. The final check rules that out for the last text, and the comparison
    // before it then rules it out for the middle one.
    ASSERT_NE(finishing, std::string::npos);
    EXPECT_LT(finishing, portal);
    EXPECT_LT(portal, secondary);
    EXPECT_NE(secondary, std::string::npos);
    EXPECT_FALSE(log_refs_.listener);
}

TEST_F(Phase6Test, TheUpdateNoticeIsPrintedOnceAndHeadsEveryLaterCopyOfTheReport) {
    config_->email_list = {"ops@example.com"};
    auto services = recording();
    // A notice of several lines, so the checks also show that it is carried over whole.
    const std::string notice = "+------------------+\n| UPDATE AVAILABLE |\n+------------------+";
    services.check_for_update = [notice](const std::shared_ptr<HttpSession>&, const std::string&, bool) {
        return std::optional<std::string>(notice);
    };
    std::string results_at_build;
    auto build = services.build_results;
    // Builds the report as usual, then reads the file at once. This catches the text before the
    // notice is put in front, which happens only after the results step although the check for
    // updates ran earlier.
    services.build_results = [build, &results_at_build](const StatePtr& st, const ConfigPtr& c, StartTime t) {
        build(st, c, t);
        results_at_build = read_text(fs::path(st->dirName) / "Results.txt");
    };
    ScopedRunServices scoped(services);
    run_phase6();

    // Starts each search one place after the last hit, so a second copy on the console would be
    // counted.
    std::size_t printed = 0;
    for (auto at = console().find("| UPDATE AVAILABLE |"); at != std::string::npos;
         at = console().find("| UPDATE AVAILABLE |", at + 1))
        ++printed;
    EXPECT_EQ(printed, 1u);
    EXPECT_EQ(capture_->find("| UPDATE AVAILABLE |", logging::INFO).size(), 1u);
    EXPECT_FALSE(contains(results_at_build, "UPDATE AVAILABLE"));
    ASSERT_FALSE(chunks().empty());
    // The notice becomes the first chunk of the log, followed by a blank line. Copies made from
    // the chunks later, such as the e-mail, therefore open with it.
    EXPECT_EQ(chunks().front(), notice + "\n\n");
    EXPECT_TRUE(mail_body_.starts_with(notice + "\n\nREPORT BODY\n"));
    ASSERT_FALSE(mail_tags_.empty());
    EXPECT_EQ(mail_tags_.front(), "UPDATE AVAILABLE");
}

// The results step is not guarded: its exception leaves the phase, and upload, e-mail and saved
// preferences are skipped. The phase name stays "Finishing", so the run cannot pass for a complete
// one.
TEST_F(Phase6Test, AFailingResultsStepEndsThePhaseBeforeDelivery) {
    config_->email_list = {"ops@example.com"};
    auto services = recording();
    services.build_results = [](const StatePtr&, const ConfigPtr&, StartTime) {
        throw std::runtime_error("inventory could not be finalised");
    };
    ScopedRunServices scoped(services);
    EXPECT_THROW(run_phase6(), std::runtime_error);
    EXPECT_TRUE(backend_->calls.empty());
    for (const char* later : {"send_email", "save_preferences"})
        EXPECT_EQ(std::count(events_->begin(), events_->end(), later), 0) << later;
    EXPECT_EQ(state_->current_phase.get(), std::optional<std::string>("Finishing"));
}

// Three side steps throw and the phase still ends as "Complete" with its e-mail sent. They differ
// in how loudly they fail: tagging is logged as an error, the update check and the preferences
// only at debug level.
TEST_F(Phase6Test, GuardedStepsOnlyLogTheirFailures) {
    config_->email_list = {"ops@example.com"};
    auto services = recording();
    services.check_for_update = [](const std::shared_ptr<HttpSession>&, const std::string&, bool) -> std::optional<std::string> {
        throw std::runtime_error("feed answered nonsense");
    };
    // The exception's text carries a token value on purpose. The check below wants the failure
    // logged once without it.
    services.tag_backed_up_items = [](const StatePtr&) { throw std::runtime_error("tagging refused token=abc123secret"); };
    services.save_preferences = [](const StatePtr&) { throw std::runtime_error("read-only folder"); };
    ScopedRunServices scoped(services);
    run_phase6();
    EXPECT_TRUE(capture_->has("Post-backup update check failed", logging::DEBUG));
    const auto tagging = capture_->find("Item tagging failed: ", logging::ERROR);
    ASSERT_EQ(tagging.size(), 1u);
    EXPECT_FALSE(contains(tagging[0], "abc123secret"));
    EXPECT_TRUE(capture_->has("Could not save export preferences: ", logging::DEBUG));
    EXPECT_EQ(std::count(events_->begin(), events_->end(), "send_email"), 1);
    EXPECT_EQ(state_->current_phase.get(), std::optional<std::string>("Complete"));
}

// A stop anywhere in phase 6 (the signal's flag, set at the chosen step) ends it as a stop: nothing
// after it is delivered, no results e-mail claims a finished backup, the report says where the
// stop came and what it left, retention says what the night was, and the cancellation handler
// that follows neither builds the report twice nor cleans the portal again.
TEST_F(Phase6Test, AStopAnywhereInPhase6IsReportedAsTheStopItWas) {
    // The places where the stop is set: two before the report exists and two after. Report,
    // retention line and upload count all follow from that difference.
    enum class At { PortalCleanup, TagSweep, Results, Upload };
    struct Case {
        const char* name;
        At at;
        const char* storage;
        // Whether the phase's own results step ran. If it did, the cancellation handler must add
        // its banner to that report instead of building another.
        bool results_built;
        std::vector<std::string> report;  // in Results.txt, in this order
        const char* retention;            // the retention line; empty: none (not local storage)
    };
    const std::string rule(70, '!');
    // Two wordings for two situations: a stop before the results means the backup was not
    // finished, while one after them means it was complete but not delivered or archived.
    const char* const before = "Retention skipped: the backup was cancelled before it finished, so old backups were kept.";
    const char* const after = "Retention skipped: the run was stopped after the backup was complete, so old backups were kept.";
    const Case cases[] = {
        {"during the portal clean-up", At::PortalCleanup, "local", false,
         {rule + "\nPARTIAL BACKUP - CANCELLED\n" + rule + "\nThis backup was CANCELLED during \"Finishing\" before it finished."},
         before},
        {"during the tag sweep", At::TagSweep, "local", false, {"PARTIAL BACKUP - CANCELLED"}, before},
        {"after the results", At::Results, "local", true,
         {rule + "\nPARTIAL BACKUP - CANCELLED\n" + rule + "\nThis backup was CANCELLED during \"Finishing\" before it finished.",
          "The run had finished its items before the stop: the backup folder holds everything it saved.\n"
          "It was not archived.\n\n",
          "REPORT BODY\n", after},
         after},
        {"during the upload", At::Upload, "s3", true,
         {"This backup was CANCELLED during \"Uploading to S3\" before it finished.",
          "The upload to S3 was stopped: the backup was not delivered.\n\n", "REPORT BODY\n"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already called this once for the test; calling it again, with TearDown at
        // the end of the loop, gives every case its own state, configuration and backup folder.
        SetUp();
        config_->email_list = {"ops@example.com"};
        config_->storage_type = c.storage;
        // Archiving is on only for the stop right after the results, where the report has to say
        // that no archive was made.
        config_->zip_results = c.at == At::Results;
        config_->days_to_delete = 7;
        // A folder far older than the seven days allowed, so retention would remove it if it ran.
        // Its survival shows that a stopped run deletes nothing.
        const fs::path old = fs::path(config_->save_path) / "Backup_2020-01-01_00-00-00";
        fs::create_directories(old);
        state_->item_registry->register_item(PortalItem{"full1", "Item 1", "Feature Service"});
        state_->item_registry->update_status("full1", ItemStatus::SUCCESS);
        auto services = recording();
        BackupState* raw = state_.get();
        // Only sets the flag and throws nothing, as a signal would. The phase has to notice it
        // after the step returns and raise the interrupt itself.
        const auto stop = [raw] { raw->_cancelled.store(true); };
        if (c.at == At::PortalCleanup) {
            services.cleanup_agol = [stop](const StatePtr&) { stop(); };
        } else if (c.at == At::TagSweep) {
            services.tag_backed_up_items = [stop](const StatePtr&) { stop(); };
        } else if (c.at == At::Results) {
            auto build = services.build_results;
            // The report is built first and the stop set afterwards, so this case has a full
            // report that must be marked as cancelled.
            services.build_results = [build, stop](const StatePtr& st, const ConfigPtr& cf, StartTime t) {
                build(st, cf, t);
                stop();
            };
        } else {
            backend_->during_upload = stop;
        }
        ScopedRunServices scoped(services);
        EXPECT_THROW(run_phase6(), CancelledInterrupt);
        // The handler is called right after the interrupt on the same state, as in a real run. The
        // checks below cover the two together, which is how a second report or a second portal
        // clean-up would show.
        _rb_on_keyboard_interrupt(state_, config_, log_refs_, std::chrono::system_clock::now());

        EXPECT_EQ(state_->current_phase.get(), std::optional<std::string>("Cancelling")) << "the signal's exit status";
        EXPECT_EQ(std::count(events_->begin(), events_->end(), "send_email"), 0);
        EXPECT_EQ(std::count(events_->begin(), events_->end(), "build_results"), c.results_built ? 1 : 0);
        EXPECT_EQ(std::count(events_->begin(), events_->end(), "final_cleanup"), 1) << "the portal is cleaned once";
        EXPECT_FALSE(fs::exists(state_->dirName + ".zip"));
        // Only the stop during the upload leaves a call behind, and that is the upload it
        // interrupted.
        EXPECT_EQ(backend_->calls.size(), c.at == At::Upload ? 1u : 0u) << "nothing is delivered after the stop";
        const std::string results = read_text(fs::path(state_->dirName) / "Results.txt");
        std::size_t at = 0;
        for (const auto& part : c.report) {
            // Each search starts where the last part ended, so the parts must stand in the given
            // order and not merely be present.
            const auto found = results.find(part, at);
            ASSERT_NE(found, std::string::npos) << part << "\nin\n" << results;
            at = found + part.size();
        }
        // First and last hit are the same place if the text occurs once, and both are npos if it
        // does not occur, so the check holds for every case.
        EXPECT_EQ(results.find("REPORT BODY"), results.rfind("REPORT BODY")) << "the report is not built twice";
        if (*c.retention) {
            EXPECT_TRUE(contains(console(), std::string("\n*** ") + c.retention)) << console();
        }
        EXPECT_TRUE(fs::exists(old)) << "a stopped night costs no older backup";
        if (c.results_built) {
            // Even with all items saved and the report built, a stopped run must not be marked
            // complete in the status file.
            EXPECT_TRUE(contains(read_text(fs::path(state_->dirName) / "Backup_Status.json"), "\"complete\": false"));
        }
        TearDown();
    }
}

TEST_F(Phase6Test, TheRunsTemporaryItemDeletionIsAbandonedAtItsLimit) {
    auto services = recording();
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Blocks until the test lets it go, so the clean-up can only get past this step by giving up
    // the wait.
    services.final_cleanup = [release](const StatePtr&) {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    RunLimits limits = run_limits();
    // The limits are shared by the whole process, so the old ones are kept and put back for the
    // tests that follow.
    const RunLimits saved = limits;
    limits.portal_cleanup_wait = 0.05;
    set_run_limits(limits);
    ScopedRunServices scoped(services);
    _rb_portal_cleanup(state_);
    // Lets the abandoned step finish. Without this its thread would go on polling after the test.
    release->store(true);
    set_run_limits(saved);
    // The text names 600 seconds although the wait here was 0.05, so the number in the message
    // does not follow the limit.
    EXPECT_TRUE(capture_->has_exact(logging::WARNING, "final_cleanup timed out after 600s"));
    // Giving up on the first clean-up does not cancel the second, which still runs once.
    EXPECT_EQ(std::count(events_->begin(), events_->end(), "cleanup_agol"), 1);
    EXPECT_TRUE(contains(console(), "Finishing: Running secondary portal cleanup..."));
}

// With no exception there is one call. One exception leads to a second call and, if that works, no
// error. Two exceptions use up both tries, and only then is the error logged.
TEST_F(Phase6Test, TheCapabilityRestoreIsTriedAgainOnlyAfterARaise) {
    struct Case {
        int raises;
        int expected_calls;
        bool error_logged;
    };
    for (const Case c : {Case{0, 1, false}, Case{1, 2, false}, Case{2, 2, true}}) {
        SCOPED_TRACE(c.raises);
        auto services = recording();
        auto calls = std::make_shared<int>(0);
        services.final_sync_extract_reset = [calls, c](const StatePtr&) {
            // Throws for the first c.raises calls and succeeds from then on: with 1, call one
            // throws and call two returns.
            if (++*calls <= c.raises) throw std::runtime_error("portal refused");
        };
        {
            // Filled again in every round, so that none of them starts with an empty ledger, for
            // which no call would be made.
            std::lock_guard lock(state_->capability_ledger_lock);
            state_->reset_capabilities_dict = {{"svc1", {{"item_id", "svc1"}}}};
            state_->reset_tile_settings_dict = {{"tiles1", {{"exportTilesAllowed", false}}}};
        }
        ScopedRunServices scoped(services);
        // The log capture spans all rounds, so each round compares the count before and after its
        // own call.
        const auto errors_before = capture_->find("Could not reset service capabilities", logging::ERROR).size();
        events_->clear();
        _rb_reset_portal_settings(state_);
        EXPECT_EQ(*calls, c.expected_calls);
        EXPECT_EQ(capture_->find("Could not reset service capabilities", logging::ERROR).size() - errors_before,
                  c.error_logged ? 1u : 0u);
        // The tile settings are reset once in each round, also when both tries at the capabilities
        // failed: one restore does not hold up the other.
        EXPECT_EQ(std::count(events_->begin(), events_->end(), "reset_tile_settings"), 1);
    }
}

TEST_F(Phase6Test, AnEmptyLedgerAndNoTileChangesCallNothing) {
    ScopedRunServices scoped(recording());
    _rb_reset_portal_settings(state_);
    EXPECT_TRUE(events_->empty());
}

}  // namespace
}  // namespace vellumir::finalize_testing
