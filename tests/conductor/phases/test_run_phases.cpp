// A run from start to end through the phases: the start-up banner and log, the configuration
// dump, the phase texts, the export window and inventory file, cancellation after each phase,
// and the Portal diagnostics.
#include <gtest/gtest.h>

#include <filesystem>

#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/feature_switches.hpp"
#include "conductor/run_fixture.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using vellumir::testing::read_file;

class PhaseRecorder : public StatusWriter {
public:
    void set_backup_dir(const std::string& dir, const std::string& storage) override {
        std::lock_guard lock(m);
        events.push_back("dir:" + dir + ":" + storage);
    }
    void set_username(const std::string&) override {}
    void update(const std::optional<std::string>& phase, const std::optional<std::string>&,
                const std::optional<std::string>&) override {
        std::lock_guard lock(m);
        if (phase) events.push_back(*phase);
    }
    std::mutex m;
    std::vector<std::string> events;
};

TEST_F(RunFixture, CompleteRunWritesBannerLogAndDumpAndEndsCleanly) {
    config_->owner_filter = std::string(201, 'o');
    config_->org_name = std::string(200, 'g');
    config_->proxy_string = Secret();
    config_->smtp_password = Secret("Smtp-Secret-1");
    config_->exclude_types = {" Web Map ", "  "};
    auto recorder = std::make_shared<PhaseRecorder>();
    state_->status_writer = recorder;
    state_->_breadcrumb_path = (save_.path() / "crumbs.txt").string();
    ScopedRunServices scoped(recording_services());

    run_backup_for_test();

    const fs::path dir = state_->dirName;
    ASSERT_TRUE(fs::exists(dir / "Full_Log.log"));
    EXPECT_TRUE(fs::exists(dir / "Inventory.csv")) << "the temporary inventory is finalised";
    EXPECT_FALSE(fs::exists(dir / "temp_do_not_open.csv"));
    EXPECT_EQ(config_->dir_name, state_->dirName);

    const std::string out = console();
    EXPECT_EQ(out.rfind("Vellumir for ArcGIS Online and Portal for ArcGIS v9.9.9\nStart Time: ", 0), 0u) << out;
    EXPECT_FALSE(contains(out, "7-Zip")) << "a Windows tool";
    for (const char* line : {"Support available at support@vellumir.example.\n\n",
                             "Backup process starting. Make sure your computer does not sleep and has available disk "
                             "space.\nBackup zip files open with unzip or any other zip tool.\n",
                             "Starting: Sweeping stale temp items from portal...\n", "Starting item discovery...\n",
                             "Found 0 items to export\n", "Starting retry passes...\n",
                             "Finishing: Running cleanup and finalization...\n"})
        EXPECT_TRUE(contains(out, line)) << line;

    // Headless: no update check at the start, only phase 6's; the host learns the folder and
    // each phase in order.
    const auto ev = events_->events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "check_for_update"), 1);
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"dir:" + state_->dirName + ":local", "Authenticating", "Discovering items",
                                        "Exporting items", "Retrying failed items", "Finishing", "Complete"}));
    EXPECT_EQ(state_->timeout_limit, std::optional<std::int64_t>(1800));
    EXPECT_EQ(state_->exclude_types, (std::vector<std::string>{"web map", ""}));
    EXPECT_GT(state_->_export_window_end, state_->_export_window_start);

    const std::string log = read_file(dir / "Full_Log.log");
    std::vector<std::string> dump;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(" - INFO - Config: ");
        if (at != std::string::npos) dump.push_back(line.substr(at + 18));
    }
    ASSERT_FALSE(dump.empty());
    std::vector<std::string> names;
    for (const auto& d : dump) names.push_back(d.substr(0, d.find(" = ")));
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "a name shows twice";
    for (const auto& secret : BackupConfig::SECRET_ATTRS)
        EXPECT_EQ(std::count(names.begin(), names.end(), secret), 0) << secret;
    for (const char* added : {"storage_type", "is_agol", "portal_url", "filename_prefix", "nonadmin_version",
                              "from_parameters_file", "incremental_capable", "schedule_name", "thread_count"})
        EXPECT_EQ(std::count(names.begin(), names.end(), added), 1) << added;
    auto value_of = [&](const std::string& name) {
        for (const auto& d : dump)
            if (d.rfind(name + " = ", 0) == 0) return d.substr(name.size() + 3);
        return std::string("<missing>");
    };
    EXPECT_EQ(value_of("owner_filter"), std::string(80, 'o') + "...");
    EXPECT_EQ(value_of("org_name"), std::string(200, 'g'));
    EXPECT_EQ(value_of("schedule_name"), "(not set)");
    EXPECT_EQ(value_of("thread_count"), "2");
    EXPECT_EQ(value_of("is_agol"), "False");
    EXPECT_EQ(value_of("exclude_types"), "[' Web Map ', '  ']");
    for (const char* first : {"INFO - Start time: ", "INFO - Cleanup timestamp: ", "INFO - Backup directory: ",
                              "INFO - Version: 9.9.9"})
        EXPECT_TRUE(contains(log, first)) << first;

    for (const auto& secret : std::vector<std::string>{kPortalPassword, kMailPassword, "Smtp-Secret-1", state_->global_token.get()})
        EXPECT_FALSE(contains(log + out + capture_->text(), secret)) << "a secret reached the output";
    ASSERT_FALSE(state_->global_token.get().empty());

    const std::string crumbs = read_file(save_.path() / "crumbs.txt");
    std::size_t at = 0;
    for (const char* step : {"] run_backup ENTERED (line 1)\n", "] P1: before set_error_log_save_path\n",
                             "] P1: before _cleanup_mei\n", "] P1: before memory_manager\n", "] P1: before banner print\n",
                             "] P1: before install_stream_filters\n", "] P1: before setup_session\n",
                             "] P1: before beacon\n", "] P1: after beacon\n", "] run_backup entered, logging initialized\n",
                             "] Before GIS() constructor: url=", "] GIS() constructor returned\n"}) {
        const auto found = crumbs.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << crumbs;
        at = found;
    }
    // The only mail of a complete run is its results e-mail, with the report as its body.
    const auto mails = new_mails(1);
    ASSERT_EQ(mails.size(), 1u);
    const std::string mail = mails[0]["data"];
    EXPECT_TRUE(contains(mail, "Subject: Backup results: " + std::string(200, 'g'))) << mail;
    EXPECT_TRUE(contains(mail, "SUMMARY"));
    EXPECT_FALSE(contains(mail, "Smtp-Secret-1"));
}

TEST_F(RunFixture, InteractiveRunPrintsTheUpdateNoticeAndSurvivesAFailingCheck) {
    RunServices svc = recording_services();
    svc.check_for_update = [](const std::shared_ptr<HttpSession>&, const std::string& version, bool boxed) {
        EXPECT_EQ(version, "9.9.9");
        EXPECT_TRUE(boxed);
        return std::optional<std::string>("=====\nVersion 10 is out\n=====");
    };
    {
        ScopedRunServices scoped(svc);
        run_backup_for_test();
    }
    EXPECT_TRUE(contains(console(), "=====\nVersion 10 is out\n=====\n\n"));

    TearDown();
    SetUp();
    svc.check_for_update = [](const std::shared_ptr<HttpSession>&, const std::string&, bool) -> std::optional<std::string> {
        throw std::runtime_error("feed unreachable");
    };
    ScopedRunServices scoped(svc);
    EXPECT_NO_THROW(run_backup_for_test());
    EXPECT_EQ(state_->current_phase.get(), std::optional<std::string>("Complete"));
}

// Cancellation is noticed after each phase's main call, ends the run through the cancellation
// handler, and closes and finishes the inventory file: a stopped run leaves no temporary one.
TEST_F(RunFixture, CancellationIsCheckedAfterEachPhase) {
    struct Case {
        const char* phase;
        const char* log_line;
        bool inventory;
    };
    const std::vector<Case> cases = {
        {"Discovering items", "Cancellation detected after discovery phase.", false},
        {"Exporting items", "Cancellation detected after export loop.", true},
        {"Retrying failed items", "Cancellation detected after retry phase.", true},
    };
    for (const auto& c : cases) {
        TearDown();
        SetUp();
        RunServices svc = recording_services();
        std::shared_ptr<InventoryFile> seen_file;
        auto cancel_in = [&](const char* phase, const StatePtr& st) {
            if (std::string(c.phase) == phase) st->_cancelled.store(true);
        };
        svc.discover_items = [&](const StatePtr& st, const ConfigPtr&) { cancel_in("Discovering items", st); };
        svc.run_export_loop = [&](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>& w, const std::shared_ptr<InventoryFile>&) {
            seen_file = w->file();
            cancel_in("Exporting items", st);
        };
        svc.run_retry_passes = [&](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>&, const std::shared_ptr<InventoryFile>&) {
            cancel_in("Retrying failed items", st);
        };
        svc.run_degraded_supplement_pass = [&](const StatePtr&, const ConfigPtr&) { ADD_FAILURE() << "supplement ran"; };
        ScopedRunServices scoped(svc);
        EXPECT_NO_THROW(run_backup_for_test()) << c.phase;
        EXPECT_TRUE(contains(capture_->text(), std::string("INFO - ") + c.log_line)) << c.phase;
        EXPECT_FALSE(fs::exists(fs::path(state_->dirName) / "temp_do_not_open.csv")) << c.phase;
        EXPECT_EQ(fs::exists(fs::path(state_->dirName) / "Inventory.csv"), c.inventory) << c.phase;
        if (c.inventory) {
            ASSERT_TRUE(seen_file);
            EXPECT_TRUE(seen_file->closed());
        }
        const std::string results = read_file(fs::path(state_->dirName) / "Results.txt");
        EXPECT_TRUE(contains(results, std::string("\"") + c.phase + "\"")) << results;
    }
}

TEST_F(RunFixture, ExportLoopFailureClosesTheInventoryAndSkipsTheRetries) {
    RunServices svc = recording_services();
    std::shared_ptr<InventoryFile> seen_file;
    svc.run_export_loop = [&](const StatePtr&, const ConfigPtr&, const std::shared_ptr<CsvWriter>& w, const std::shared_ptr<InventoryFile>&) {
        seen_file = w->file();
        throw MemoryCircuitBreakerTripped("Memory circuit breaker tripped");
    };
    ScopedRunServices scoped(svc);
    EXPECT_THROW(run_backup_for_test(), MemoryCircuitBreakerTripped);
    ASSERT_TRUE(seen_file);
    EXPECT_TRUE(seen_file->closed());
    EXPECT_GT(state_->_export_window_start, 0.0);
    EXPECT_EQ(state_->_export_window_end, 0.0);
    const auto ev = events_->events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "run_retry_passes"), 0);
}

TEST_F(RunFixture, SupplementPassErrorsStayInsidePhaseFive) {
    RunServices svc = recording_services();
    svc.run_degraded_supplement_pass = [](const StatePtr&, const ConfigPtr&) { throw std::runtime_error("gpkg writer broke"); };
    ScopedRunServices scoped(svc);
    EXPECT_NO_THROW(run_backup_for_test());
    EXPECT_EQ(state_->current_phase.get(), std::optional<std::string>("Complete"));
    EXPECT_FALSE(contains(capture_->text(), "gpkg writer broke"));  // DEBUG only
}

TEST_F(RunFixture, PortalDiagnosticsRunOnlyForPortalRunsWithTheSwitchOn) {
    struct Case {
        bool switch_on, is_agol, runs;
    };
    for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        TearDown();
        SetUp();
        PORTAL_DIAGNOSTIC.store(c.switch_on);
        config_->is_agol = c.is_agol;
        std::optional<std::string> phase_seen;
        RunServices svc = recording_services();
        svc.run_export_loop = [&](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>&, const std::shared_ptr<InventoryFile>&) {
            phase_seen = st->current_phase.get();
        };
        ScopedRunServices scoped(svc);
        run_backup_for_test();
        PORTAL_DIAGNOSTIC.store(false);
        EXPECT_EQ(contains(console(), "\nRunning Portal diagnostic probes...\n  Portal self: OK"), c.runs) << console();
        EXPECT_EQ(contains(capture_->text(), "INFO - Portal diagnostic mode enabled - running probes"), c.runs);
        EXPECT_EQ(phase_seen, std::optional<std::string>("Exporting items"));
    }
}

}  // namespace
}  // namespace vellumir::conductor::testing
