// Every run-level failure, raised at every phase, reaches its handler: console, log, report,
// e-mail and the final block are checked for each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "companions/ledgers/disk_guard.hpp"
#include "companions/runtime/error_log.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "conductor/run_backup.hpp"
#include "conductor/run_fixture.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using vellumir::testing::read_file;

// Each value has one row in expectations() and one branch in raise(). The two disk-full values
// throw the same error and differ only in whether the test installs a status writer.
enum class RunFault { Cancel, CancelWithCleanup, NoItems, ConfigError, DiskFullInteractive, DiskFullHeadless, MemoryBreaker, Unexpected, Exit };

// "Handled" means that the exception still leaves run_backup but is_failure_handled() accepts it,
// so a caller can tell a failure that was already reported from one that was not.
enum class Outcome { Returns, RaisesHandled, RaisesUnhandled };

// One row holds what a fault must leave behind, whatever the phase it strikes in. What does depend
// on the phase, such as whether the backup folder stays, is worked out in the test body.
struct Expectation {
    RunFault fault;
    const char* name;
    Outcome outcome;
    std::vector<std::string> console;   // in this order
    std::vector<std::string> log;       // each somewhere in the log
    const char* results;                // in "Results.txt"; null: no report
    int mails;
    const char* mail_text;              // in the e-mail
    std::vector<std::string> handler_events;  // service calls the handler made, in order
    bool ledger_left_for_final_block;   // the final block still finds capability records
};

// The query value must not turn up in the console, the logs, the e-mail or the error log; the row
// for this fault expects the same text with the value replaced by <redacted>.
const char* const kUnexpectedText = "boom while exporting: https://svc.example/x?token=SeCrEtToKeN99";

// The rows are picked by position, so their number has to agree with the index range in the
// instantiation at the end of the file. The static local is built on first use, which lets both
// the tests and their name generator call this.
const std::vector<Expectation>& expectations() {
    static const std::vector<Expectation> all = {
        {RunFault::Cancel, "Cancel", Outcome::Returns, {"Backup cancelled.\n"}, {"INFO - Backup cancelled by user."},
         "PARTIAL BACKUP - CANCELLED", 0, nullptr, {}, false},
        {RunFault::CancelWithCleanup, "CancelWithCleanup", Outcome::Returns,
         {"Backup cancelled. Cleaning up temporary items in portal...", "Cancelling: Searching for temporary items to delete...",
          "Cleanup completed."},
         {"INFO - Backup cancelled by user."}, "PARTIAL BACKUP - CANCELLED", 0, nullptr,
         {"final_sync_extract_reset", "final_cleanup", "cleanup_agol"}, false},
        {RunFault::NoItems, "NoItems", Outcome::Returns,
         {"\nNo items match your filter parameters.", "\nBackup completed with warnings."},
         {"WARNING - No items warning: No items match your filter parameters."}, "No backup files were created.", 1,
         "No items match your filter parameters.", {}, false},
        {RunFault::ConfigError, "ConfigError", Outcome::RaisesHandled, {"\nConfiguration error: Owner filter names no user"},
         {"ERROR - Configuration error: Owner filter names no user"}, nullptr, 1, "Configuration error: Owner filter names no user",
         {}, false},
        {RunFault::DiskFullInteractive, "DiskFullInteractive", Outcome::Returns,
         {"! CRITICAL ERROR: DISK FULL. Attempting housekeeping before exiting."},
         {"CRITICAL - DISK FULL -- attempting emergency cleanup."}, "PARTIAL BACKUP - STOPPED (LOW DISK SPACE)", 1,
         // The command runs without a status writer: the temporary items still go.
         "Disk full (ENOSPC)", {"sweep:force:disk-full", "final_cleanup"}, false},
        {RunFault::DiskFullHeadless, "DiskFullHeadless", Outcome::RaisesHandled,
         {"! CRITICAL ERROR: DISK FULL. Attempting housekeeping before exiting.",
          "\n! CRITICAL ERROR: DISK FULL.\nPlease wait a few minutes while we attempt some housekeeping before exiting.\n",
          "BACKUP ABORTED. DISK FULL."},
         {"CRITICAL - DISK FULL -- attempting emergency cleanup.", "CRITICAL - Backup aborted due to disk full error."},
         "PARTIAL BACKUP - STOPPED (LOW DISK SPACE)", 1, "Disk full (ENOSPC)",
         {"sweep:force:disk-full", "final_cleanup", "cleanup_agol", "exit_process:1"}, false},
        // A known failure after portal work still restores and cleans up.
        {RunFault::MemoryBreaker, "MemoryBreaker", Outcome::RaisesHandled,
         {"\nMemory breaker: continuous memory pressure", "\nMemory breaker: continuous memory pressure"},
         {"ERROR - Memory circuit breaker tripped: Memory breaker: continuous memory pressure",
          "INFO - Backup stopped: Memory breaker: continuous memory pressure"},
         nullptr, 1, "continuous memory pressure", {"final_sync_extract_reset", "final_cleanup"}, false},
        {RunFault::Unexpected, "Unexpected", Outcome::RaisesHandled,
         {"\nBackup failed with exception:\nboom while exporting: https://svc.example/x?token=<redacted>\n"},
         {"ERROR - Fatal error: boom while exporting: https://svc.example/x?token=<redacted>"}, nullptr, 1,
         "boom while exporting", {"final_cleanup"}, false},
        {RunFault::Exit, "Exit", Outcome::RaisesUnhandled, {}, {}, nullptr, 0, nullptr, {}, true},
    };
    return all;
}

// These texts are compared with the phase names that the run puts in its report and in
// _cancelled_phase, so they have to match them letter for letter. Phase 6 takes the default
// branch.
const char* phase_text(int phase) {
    switch (phase) {
        case 2: return "Authenticating";
        case 3: return "Discovering items";
        case 4: return "Exporting items";
        case 5: return "Retrying failed items";
        default: return "Finishing";
    }
}

// One record is enough to make the run believe that a capability was changed on the portal and has
// to be put back. The ledger is shared, so it is written under its lock.
void add_capability_record(BackupState& state) {
    std::lock_guard lock(state.capability_ledger_lock);
    state.reset_capabilities_dict["svc0001"] = {{"capabilities", "Query"}};
}

// Every branch throws, which is what [[noreturn]] promises; the throw after the switch keeps that
// promise for a value without a branch.
[[noreturn]] void raise(RunFault fault, BackupState& state) {
    switch (fault) {
        case RunFault::Cancel:
            // The flag is set before the throw, so the handler meets both the exception and the
            // flag. No capability record is added here, and the row accordingly expects no portal
            // clean-up.
            state._cancelled.store(true);
            throw CancelledInterrupt("Cancelled by user");
        case RunFault::CancelWithCleanup:
            // The record is the only difference from the plain cancellation, and it is what brings
            // the restore and the clean-up calls into the expected events.
            add_capability_record(state);
            state._cancelled.store(true);
            throw CancelledInterrupt("Cancelled by user");
        case RunFault::NoItems:
            // The text is longer than the one in the expectations, which look for its beginning
            // and so leave the closing advice unchecked.
            throw NoItemsWarning("No items match your filter parameters. Check your entries and try again.");
        case RunFault::ConfigError:
            throw ConfigurationError("Owner filter names no user: ghost");
        case RunFault::DiskFullInteractive:
        case RunFault::DiskFullHeadless:
            // Only the record and the exception are supplied. The disk_stop flag, which the test
            // expects to be set at the end, has to come from the handling of the error.
            add_capability_record(state);
            throw disk_full_error("writing the inventory");
        case RunFault::MemoryBreaker:
            add_capability_record(state);
            throw MemoryCircuitBreakerTripped("Memory breaker: continuous memory pressure");
        case RunFault::Unexpected:
            throw std::runtime_error(kUnexpectedText);
        case RunFault::Exit:
            // No handler is expected to deal with an exit request, so this record is still in the
            // ledger when the final block runs and must be restored there.
            add_capability_record(state);
            throw ExitRequest(3);
    }
    throw std::logic_error("unknown fault");
}

// The methods do nothing, because the mere presence of a status writer is what sends a full disk
// down the headless path.
class RecordingStatus : public StatusWriter {
public:
    void set_backup_dir(const std::string&, const std::string&) override {}
    void set_username(const std::string&) override {}
    void update(const std::optional<std::string>&, const std::optional<std::string>&,
                const std::optional<std::string>&) override {}
};

// The parameter is a pair: the index of a row in expectations(), then the phase in which the fault
// strikes.
class RunFailures : public RunFixture, public ::testing::WithParamInterface<std::tuple<std::size_t, int>> {};

TEST_P(RunFailures, ReachTheirHandlerAndTheFinalBlock) {
    const Expectation& want = expectations()[std::get<0>(GetParam())];
    const int phase = std::get<1>(GetParam());
    // This has to happen before the run starts. Without a writer the disk-full run returns
    // normally; with one it goes on to "exit_process:1" and raises.
    if (want.fault == RunFault::DiskFullHeadless) state_->status_writer = std::make_shared<RecordingStatus>();

    RunServices svc = recording_services();
    // Replaces a service only if its phase is the one under test, so the earlier phases run with
    // the recording services and the fault strikes once.
    auto inject = [&](auto& entry, int at) {
        if (at != phase) return;
        auto original = entry;
        // The copy of the original is never called; it only supplies the return type, so that one
        // generic lambda fits services with different signatures.
        entry = [original, fault = want.fault, ev = events_](auto&&... args) -> decltype(original(args...)) {
            ev->add("fault");
            auto&& st = std::get<0>(std::forward_as_tuple(args...));
            // raise() does not return, so the logic error below is reached only if a service does
            // not take the state as its first argument.
            if constexpr (std::is_same_v<std::decay_t<decltype(st)>, StatePtr>) raise(fault, *st);
            throw std::logic_error("no state");
        };
    };
    // Sign-in succeeds and then fails; phase 6 publishes its phase and then fails.
    auto auth = svc.authenticate;
    if (phase == 2)
        svc.authenticate = [auth, fault = want.fault, ev = events_](const ConfigPtr& c, const StatePtr& st, const Breadcrumb& bc) {
            // The recorded sign-in runs first, so its events come before "fault" and drop out of
            // the comparison further down.
            auth(c, st, bc);
            ev->add("fault");
            raise(fault, *st);
        };
    inject(svc.discover_items, 3);
    inject(svc.run_export_loop, 4);
    inject(svc.run_retry_passes, 5);
    if (phase == 6)
        svc.finalize = [fault = want.fault, ev = events_](const ConfigPtr&, const StatePtr& st, const BackendPtr&, StartTime,
                                                          LogRefs&) {
            st->current_phase.set(std::string("Finishing"));
            ev->add("fault");
            raise(fault, *st);
        };
    ScopedRunServices scoped(svc);

    std::exception_ptr raised;
    // Everything is caught and kept, so the files, mails and state can be checked in the same way
    // whether the run returned or threw.
    try {
        run_backup(config_, state_, backend_);
    } catch (...) {
        raised = std::current_exception();
    }

    // How the run ended.
    switch (want.outcome) {
        case Outcome::Returns: EXPECT_FALSE(raised); break;
        case Outcome::RaisesHandled:
            ASSERT_TRUE(raised);
            EXPECT_TRUE(is_failure_handled(raised));
            break;
        case Outcome::RaisesUnhandled:
            ASSERT_TRUE(raised);
            EXPECT_FALSE(is_failure_handled(raised));
            // The original type has to survive the trip through run_backup, because the exit
            // request carries the code to end with.
            EXPECT_THROW(std::rethrow_exception(raised), ExitRequest);
            break;
    }

    // Console lines, in order.
    const std::string out = console();
    // The search resumes behind the last match, so order counts and so do repeats: the memory
    // breaker row lists the same line twice and needs two separate occurrences.
    std::size_t at = 0;
    for (const auto& line : want.console) {
        const auto found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "console lacks: " << line << "\n--- console:\n" << out;
        at = found + line.size();
    }
    // An exception's type and nesting are for a debugging session, not the console.
    EXPECT_FALSE(contains(out, "Traceback")) << out;
    if (want.fault == RunFault::Exit) {
        EXPECT_FALSE(contains(out, "Backup failed")) << out;
        EXPECT_FALSE(contains(out, "Backup cancelled")) << out;
    }

    // Log lines, in the captured records and in the run's own file when the folder stayed.
    const std::string log = capture_->text();
    for (const auto& line : want.log) EXPECT_TRUE(contains(log, line)) << "log lacks: " << line << "\n" << log;
    const fs::path dir = backup_dir();
    ASSERT_FALSE(dir.empty());
    const bool report_written = want.results != nullptr;
    // From phase 4 on the folder holds more than its log. A configuration error in phase 3
    // therefore leaves no folder, while the same error in phase 4 leaves one without Results.txt.
    const bool inventory_made = phase >= 4;
    EXPECT_EQ(fs::exists(dir), report_written || inventory_made) << "a folder with only its log is removed";
    // The folder may be gone by now, and its log with it; the captured records above cover the log
    // lines in that case.
    if (fs::exists(dir / "Full_Log.log")) {
        const std::string file_log = read_file(dir / "Full_Log.log");
        for (const auto& line : want.log) EXPECT_TRUE(contains(file_log, line)) << line;
        EXPECT_TRUE(contains(file_log, "Config: username = runner"));
        expect_no_secrets("Full_Log.log", file_log);
    }
    expect_no_secrets("log records", log);
    expect_no_secrets("console", out);
    EXPECT_FALSE(contains(log + out, "SeCrEtToKeN99"));

    // The report.
    if (report_written) {
        ASSERT_TRUE(fs::exists(dir / "Results.txt"));
        const std::string results = read_file(dir / "Results.txt");
        EXPECT_TRUE(contains(results, want.results)) << results;
        // The handler has changed the current phase to "Cancelling" by the end, so the report must
        // name the phase in which the stop came, not the latest one.
        if (want.fault == RunFault::Cancel || want.fault == RunFault::CancelWithCleanup) {
            EXPECT_TRUE(contains(results, std::string("\"") + phase_text(phase) + "\"")) << results;
        }
        expect_no_secrets("Results.txt", results);
    } else if (fs::exists(dir)) {
        EXPECT_FALSE(fs::exists(dir / "Results.txt"));
    }

    // E-mail: exactly the expected notices.
    const auto mails = new_mails(static_cast<std::size_t>(want.mails));
    ASSERT_EQ(mails.size(), static_cast<std::size_t>(want.mails));
    // A row without mails has a null mail_text, which is never read because the loop then has
    // nothing to go through.
    for (const auto& m : mails) {
        const std::string data = m["data"];
        EXPECT_TRUE(contains(data, want.mail_text)) << data;
        EXPECT_EQ(m["login"], kSender);
        expect_no_secrets("e-mail", data);
        EXPECT_FALSE(contains(data, "SeCrEtToKeN99"));
    }

    // The handler's service calls in order, then the final block: sweeper stopped without a sweep,
    // and a restoration only when records are left.
    const auto ev = events_->events();
    const auto fault_at = std::find(ev.begin(), ev.end(), "fault");
    ASSERT_NE(fault_at, ev.end());
    // Only what follows the fault is compared, since the events before it vary with the phase. The
    // assertion above matters here: stepping past the end iterator would be undefined.
    std::vector<std::string> after(fault_at + 1, ev.end());
    std::vector<std::string> expected = want.handler_events;
    // For the Exit row the handler list is empty, so the whole expectation becomes
    // "stop_sweeper:false" followed by "final_sync_extract_reset". In the other rows the restore,
    // if there is one, comes earlier, from the handler.
    expected.push_back("stop_sweeper:false");
    if (want.ledger_left_for_final_block) expected.push_back("final_sync_extract_reset");
    EXPECT_EQ(after, expected);

    if (want.ledger_left_for_final_block) {
        // The final block restores before it sets the cancel flag, and before it closes the log.
        EXPECT_TRUE(contains(capture_->text(), "INFO - Capability restore ran; cancel flag clear"));
        if (fs::exists(dir / "Full_Log.log")) {
            EXPECT_TRUE(contains(read_file(dir / "Full_Log.log"), "Capability restore ran; cancel flag clear"));
        }
    }
    // The flag must be set after every fault, also those whose branch in raise() leaves it alone,
    // because the final block uses it to stop the background threads.
    EXPECT_TRUE(state_->_cancelled.load());
    ASSERT_TRUE(state_->_refresh_thread);
    EXPECT_TRUE(state_->_refresh_thread->finished());
    // The state holds the handler under a more general type, and the cast gives access to
    // is_open(). A handler left open would keep hold of the run's log file.
    auto file_handler = std::dynamic_pointer_cast<FileHandler>(state_->file_handler);
    ASSERT_TRUE(file_handler);
    EXPECT_FALSE(file_handler->is_open());

    if (want.fault == RunFault::Cancel || want.fault == RunFault::CancelWithCleanup) {
        EXPECT_EQ(state_->current_phase.get(), std::optional<std::string>("Cancelling"));
    }
    if (want.fault == RunFault::NoItems) {
        EXPECT_TRUE(state_->no_items_warning.load());
    }
    if (want.fault == RunFault::DiskFullInteractive || want.fault == RunFault::DiskFullHeadless) {
        // The recipients must be cleared as well, which keeps later steps from writing to them a
        // second time about the same failure.
        EXPECT_TRUE(state_->disk_stop.load());
        EXPECT_TRUE(state_->emailList.empty());
    }
    if (want.fault == RunFault::ConfigError || want.fault == RunFault::Unexpected) {
        // This log is separate from the run's own, so it can be read even when the backup folder
        // has been removed. It has to hide the token value too.
        const std::string errors = read_file(error_log_path());
        EXPECT_TRUE(contains(errors, want.fault == RunFault::ConfigError ? "Configuration error: Owner filter names no user"
                                                                     : "Fatal backup error: boom while exporting"));
        EXPECT_FALSE(contains(errors, "SeCrEtToKeN99"));
    }
}

// A stop that comes while an export is asking the portal for its temporary item, before any
// item is finished or any capability changed: the handler waits for that request, then cleans up
// and names what it could not delete.
class CancelDuringExport : public RunFixture {};

TEST_F(CancelDuringExport, WaitsForTheTemporaryItemAndCleansUp) {
    RunServices svc = recording_services();
    // Declared outside the service, because the thread outlives the export call that starts it and
    // is joined by the test body.
    std::thread exporter;
    svc.run_export_loop = [&exporter, ev = events_](const StatePtr& st, auto&&...) {
        // Opens the creation that end_temp_item_creation() closes in the thread below; in between,
        // the run counts as waiting for an answer from the portal.
        ASSERT_TRUE(begin_temp_item_creation(*st));
        // The portal answers once the handler is already at work.
        exporter = std::thread([st] {
            // The deadline keeps the thread from spinning for good, and the join below from
            // hanging, if the handler never announces "Cancelling".
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (st->current_phase.get() != std::optional<std::string>("Cancelling") &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The extra delay lets the handler get from announcing its phase to waiting for the
            // request, so the answer arrives during the wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            end_temp_item_creation(*st, PortalItem::from_json({{"id", "tmpexp1"},
                                                               {"title", "Water Mains_TEMP_FOR_BACKUP_1797431000"},
                                                               {"owner", "runner"},
                                                               {"type", "File Geodatabase"}}));
        });
        ev->add("fault");
        st->_cancelled.store(true);
        throw CancelledInterrupt("Cancelled by user");
    };
    ScopedRunServices scoped(svc);
    EXPECT_NO_THROW(run_backup(config_, state_, backend_));
    exporter.join();

    const auto ev = events_->events();
    const auto fault_at = std::find(ev.begin(), ev.end(), "fault");
    ASSERT_NE(fault_at, ev.end());
    // No capability record was added, so no restore is expected. The clean-up runs all the same,
    // on account of the temporary item alone.
    EXPECT_EQ(std::vector<std::string>(fault_at + 1, ev.end()),
              (std::vector<std::string>{"final_cleanup", "cleanup_agol", "stop_sweeper:false"}));
    EXPECT_TRUE(contains(console(), "Backup cancelled. Cleaning up temporary items in portal...")) << console();
    // The recording clean-ups delete nothing: the report names the item.
    const std::string results = read_file(backup_dir() / "Results.txt");
    // The title and the id are searched for from the banner onwards, so a mention earlier in the
    // report does not count.
    const auto banner = results.find("TEMPORARY ITEMS LEFT ON THE PORTAL");
    ASSERT_NE(banner, std::string::npos) << results;
    EXPECT_NE(results.find("Water Mains_TEMP_FOR_BACKUP_1797431000", banner), std::string::npos) << results;
    EXPECT_NE(results.find("tmpexp1", banner), std::string::npos) << results;
    // The clean-up has begun: no export asks for another temporary item.
    EXPECT_FALSE(begin_temp_item_creation(*state_));
}

// A low-disk stop recorded while a phase runs, by the free-space guard that the export loop and
// the retry passes ask or by a step that records only the stop, ends the run as a cancellation:
// no later pass and no phase 6, the portal put back, the low-disk report and one failure notice.
struct LowDiskStopCase {
    const char* name;
    int phase;             // 4: during the export loop, 5: during the retry passes
    bool guard;            // the guard found the drive under the floor; else only disk_stop is set
    const char* sentence;  // the banner's sentence on the stop
    const char* notice;    // in the one e-mail
};
void PrintTo(const LowDiskStopCase& c, std::ostream* os) { *os << c.name; }

class LowDiskStop : public RunFixture, public ::testing::WithParamInterface<LowDiskStopCase> {};

TEST_P(LowDiskStop, EndsThroughTheCancellationPath) {
    const auto& c = GetParam();
    RunServices svc = recording_services();
    // Stands in for a phase that meets a low disk and then returns normally. No exception is
    // thrown, so the run has to notice the recorded stop by itself.
    const auto stop = [ev = events_, guard = c.guard](const StatePtr& st, const ConfigPtr& cfg) {
        ev->add("fault");
        add_capability_record(*st);
        if (guard) {
            // One byte under the floor is the nearest value that must stop the run. The probe is
            // removed straight after the question, so the faked figure does not reach later checks
            // or other tests.
            set_free_space_probe([](const std::string&) { return DISK_STOP_FLOOR_BYTES - 1; });
            const bool stopped = disk_should_stop(*st, *cfg);
            set_free_space_probe(nullptr);
            EXPECT_TRUE(stopped);
        } else {
            // The cancel flag stays clear here, and the run still has to take the cancellation
            // path on the strength of disk_stop alone.
            st->disk_stop.store(true);
        }
    };
    // The trailing pack swallows whatever else a service is given, so the same lambda fits both
    // the export loop and the retry passes.
    const auto pass = [stop](const StatePtr& st, const ConfigPtr& cfg, auto&&...) { stop(st, cfg); };
    if (c.phase == 4) svc.run_export_loop = pass;
    if (c.phase == 5) svc.run_retry_passes = pass;
    ScopedRunServices scoped(svc);

    EXPECT_NO_THROW(run_backup(config_, state_, backend_));

    // Straight to the clean-up of the cancellation: no retry pass, supplement pass or phase 6.
    const auto ev = events_->events();
    const auto fault_at = std::find(ev.begin(), ev.end(), "fault");
    ASSERT_NE(fault_at, ev.end());
    EXPECT_EQ(std::vector<std::string>(fault_at + 1, ev.end()),
              (std::vector<std::string>{"final_sync_extract_reset", "final_cleanup", "cleanup_agol", "stop_sweeper:false"}));
    // By now the current phase has moved on, so the phase of the stop is read from the field that
    // keeps it for the report.
    EXPECT_EQ(state_->_cancelled_phase.get(), std::optional<std::string>(phase_text(c.phase)));
    EXPECT_TRUE(contains(capture_->text(), "CRITICAL - Backup stopped: low disk space.")) << capture_->text();
    const std::string out = console();
    const auto cleaning = out.find("Backup stopped (low disk). Cleaning up temporary items in portal...");
    ASSERT_NE(cleaning, std::string::npos) << out;
    EXPECT_NE(out.find("Cleanup completed.", cleaning), std::string::npos) << out;
    EXPECT_FALSE(contains(out, "Finishing:")) << out;

    ASSERT_TRUE(fs::exists(backup_dir() / "Results.txt"));
    const std::string results = read_file(backup_dir() / "Results.txt");
    const std::string bang(70, '!');
    // The report has to open with the banner: 70 exclamation marks, the title, 70 more, then the
    // sentence for the case. A banner further down would fail.
    EXPECT_TRUE(results.starts_with(bang + "\nPARTIAL BACKUP - STOPPED (LOW DISK SPACE)\n" + bang + "\n" + c.sentence + "\n"))
        << results;

    // The low-disk notice, and no results e-mail beside it.
    const auto mails = new_mails(1);
    ASSERT_EQ(mails.size(), 1u);
    const std::string data = mails[0]["data"];
    EXPECT_TRUE(contains(data, std::string("The backup was stopped before it finished because ") + c.notice +
                                   ". Results.txt in the backup folder lists what completed."))
        << data;
}

INSTANTIATE_TEST_SUITE_P(
    WhereTheDriveRanLow, LowDiskStop,
    ::testing::Values(
        LowDiskStopCase{"guard_in_the_export_loop", 4, true,
                        "This backup was STOPPED during \"Exporting items\" because free space on the backup drive fell "
                        "below 1.0 GB.",
                        "free space on the backup drive fell below 1.0 GB"},
        LowDiskStopCase{"guard_in_the_retry_passes", 5, true,
                        "This backup was STOPPED during \"Retrying failed items\" because free space on the backup drive "
                        "fell below 1.0 GB.",
                        "free space on the backup drive fell below 1.0 GB"},
        LowDiskStopCase{"stop_recorded_without_the_cancel_flag", 4, false,
                        "This backup was STOPPED during \"Exporting items\" because the drive ran low on space.",
                        "the drive ran low on space"}),
    [](const auto& info) { return std::string(info.param.name); });

// The process-ending clean-up of a full disk asks the user to wait, tells the recipients still
// listed before its housekeeping (a notice the mail server refuses is logged and the clean-up goes
// on), then cleans up and ends the process.
struct DiskFullExitCase {
    const char* name;
    std::vector<std::string> recipients;
    const char* mail_password;
    std::size_t mails;
    std::vector<std::string> errors;  // how each ERROR line begins
};
// GoogleTest finds this overload by argument lookup and prints the name of the case instead of the
// raw bytes of the struct.
void PrintTo(const DiskFullExitCase& c, std::ostream* os) { *os << c.name; }

class DiskFullExit : public RunFixture, public ::testing::WithParamInterface<DiskFullExitCase> {};

// The clean-up is called directly, without run_backup, so the test first fills in by hand the
// state fields it needs: recipients, sender, mail server, organisation and folder.
TEST_P(DiskFullExit, AsksTheUserToWaitAndTellsTheListedRecipientsBeforeItsHousekeeping) {
    const auto& c = GetParam();
    state_->emailList = c.recipients;
    state_->from_email_original = Secret(kSender);
    state_->from_pass_original = Secret(c.mail_password);
    state_->smtp_server = "127.0.0.1";
    state_->smtp_port = sink_->port();
    state_->org_name = "Test Org";
    state_->dirName = (save_.path() / "backups" / "RunTest").string();
    RunServices svc = recording_services();
    // The event text carries the number of mails that have arrived when the clean-up starts. For
    // the "listed" case it reads "final_cleanup after 1 notice(s)", which proves that the notice
    // went out first. Subtracting mails_before_ leaves out those of earlier tests.
    svc.final_cleanup = [this](const StatePtr&) {
        events_->add("final_cleanup after " + std::to_string(sink_->messages().size() - mails_before_) + " notice(s)");
    };
    ScopedRunServices scoped(svc);

    _default_handle_early_error(state_);

    EXPECT_EQ(console(),
              "\n! CRITICAL ERROR: DISK FULL.\nPlease wait a few minutes while we attempt some housekeeping before "
              "exiting.\n\n\nBACKUP ABORTED. DISK FULL.\n");
    // Ending the process is a recorded service call here, which is why the test is still running
    // afterwards and can check its place as the last step.
    EXPECT_EQ(events_->events(), (std::vector<std::string>{"final_cleanup after " + std::to_string(c.mails) + " notice(s)",
                                                           "cleanup_agol", "exit_process:1"}));
    const auto mails = new_mails(c.mails);
    ASSERT_EQ(mails.size(), c.mails);
    for (const auto& m : mails) {
        const std::string data = m["data"];
        EXPECT_TRUE(contains(data, "CRITICAL ERROR: DISK FULL.")) << data;
        EXPECT_EQ(m["subject"], "Vellumir backup FAILED - Test Org");
        EXPECT_EQ(m["to"], nlohmann::json(c.recipients));
        expect_no_secrets("e-mail", data);
    }
    const auto errors = capture_->at(logging::ERROR);
    ASSERT_EQ(errors.size(), c.errors.size()) << capture_->text();
    // Searching backwards from position 0 can match only at the start, so this tests how the line
    // begins. The size check above makes the paired index valid.
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    expect_no_secrets("log records", capture_->text());
    EXPECT_TRUE(contains(capture_->text(), "CRITICAL - Backup aborted due to disk full error.")) << capture_->text();
}

// The last clean-up joins the run's background threads whether they ended long before it or end
// at its cancel flag: a thread left unjoined outlives a run state that outlives main (after a
// stop), and the sanitizer reports it as leaked.
struct FinalJoinCase {
    const char* name;
    bool refresh_waits_for_cancel;  // false: it has ended before the clean-up
    bool probe_waits_for_release;   // false: it has ended before the clean-up
};

TEST(FinalBlock, JoinsTheRunsThreadsWhetherTheyEndedBeforeItOrEndDuringIt) {
    const FinalJoinCase cases[] = {
        {"both ended long before", false, false},
        {"the refresh thread ends at the cancel flag", true, false},
        {"the probe ends while the clean-up waits", false, true},
    };
    RunServices svc;
    // The final block stops the sweeper through this service, so a stub with empty counts is all
    // it needs here.
    svc.stop_capability_reset_sweeper = [](const StatePtr&, bool) { return SweepCounts{}; };
    const ScopedRunServices scoped(svc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<BackupState>();
        // The lambda holds the state by value, so the flag it polls exists for as long as the
        // thread runs.
        state->_refresh_thread = RunThread::start("token-refresh", [state, wait = c.refresh_waits_for_cancel] {
            while (wait && !state->_cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        auto release = std::make_shared<std::atomic<bool>>(false);
        state->_av_thread = RunThread::start("av-probe", [release, wait = c.probe_waits_for_release] {
            while (wait && !release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        // The threads that do not wait have ended before the clean-up starts.
        for (int i = 0; i < 5000; ++i) {
            if ((c.refresh_waits_for_cancel || state->_refresh_thread->finished()) &&
                (c.probe_waits_for_release || state->_av_thread->finished()))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::thread releaser;
        // The release has to come from another thread, because the test thread is itself inside
        // the final block until the probe ends. The cancel flag marks the moment when that block
        // has begun.
        if (c.probe_waits_for_release)
            releaser = std::thread([&] {
                // Once the cancel flag is set, the clean-up is under way.
                while (!state->_cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                release->store(true);
            });
        LogRefs refs;
        _rb_final_block(state, refs);
        // The releaser refers to locals of this round, so it has to be joined before they go out
        // of scope.
        if (releaser.joinable()) releaser.join();
        // Both checks are needed: a thread may have run to its end and still be joinable, and that
        // is the state in which it would leak.
        for (const auto* thread : {state->_refresh_thread.get(), state->_av_thread.get()}) {
            EXPECT_TRUE(thread->finished());
            EXPECT_FALSE(thread->joinable()) << "left unjoined";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recipients, DiskFullExit,
    ::testing::Values(DiskFullExitCase{"listed", {"ops@example.com", "gis@example.com"}, kMailPassword, 1, {}},
                      DiskFullExitCase{"refused_by_the_mail_server", {"ops@example.com"}, "Not-The-Mail-Pass", 0,
                                       {"Failed to send disk full failure email: "}},
                      DiskFullExitCase{"none_listed", {}, kMailPassword, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The upper bounds are exclusive: nine rows by phases 2 to 6 make 45 tests, with names such as
// "Cancel_Phase2". A new row in expectations() runs only once the first range is widened, and a
// range beyond the table would index past its end.
INSTANTIATE_TEST_SUITE_P(EveryFaultAtEveryPhase, RunFailures,
                         ::testing::Combine(::testing::Range<std::size_t>(0, 9), ::testing::Range(2, 7)),
                         [](const auto& info) {
                             return std::string(expectations()[std::get<0>(info.param)].name) + "_Phase" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace vellumir::conductor::testing
