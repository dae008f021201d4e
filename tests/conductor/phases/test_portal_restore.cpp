// A whole run leaves the portal as it found it: every temporary capability, tile setting and
// export item of the run is undone or removed, whether the run ends through phase 6 or is
// cancelled while a change is on its way; and a headless run that fills its disk still cleans
// up before it ends its process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "companions/files/storage_backend.hpp"
#include "conductor/run_backup.hpp"
#include "conductor/services.hpp"
#include "conductor/steps.hpp"
#include "export/capabilities.hpp"
#include "export/finalize.hpp"
#include "support/auth_fakes.hpp"
#include "support/fake_capabilities.hpp"
#include "support/fake_services.hpp"
#include "support/test_env.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using namespace vellumir::testing;
using nlohmann::json;
using Update = FakeCapabilities::Update;

constexpr std::int64_t kDay = 86400;
const std::vector<std::string> kServices = {"svc1", "svc2", "svc3", "svc4", "svc5", "svc6"};

struct Scenario {
    bool cancel = false;  // _cancelled is set while svc6's enabling update is in flight
    bool refuse_restores_of_svc3 = false;
    bool admin_changes_svc4 = false;
};

FakeOrg promise_org() {
    FakeOrg org = auth_org();
    org.self["isPortal"] = true;
    org.users.push_back({.username = "carol", .password = "carol-pw-3", .role = "org_publisher", .fullName = "Carol"});
    return org;
}


// What the stand-in export loop shares with the test.
struct LoopContext {
    FakePortal* portal = nullptr;
    FakeCapabilities* caps = nullptr;
    std::string root;  // where the services live
    Scenario scenario;
    std::mutex mutex;
    std::vector<std::string> statuses;  // "<item>:<status>" of every capability call
    std::thread in_flight;              // the worker abandoned by the cancellation
    void note(std::string s) {
        std::lock_guard lock(mutex);
        statuses.push_back(std::move(s));
    }
};

std::string service_url(const LoopContext& ctx, const std::string& item) {
    return ctx.root + "/server/rest/services/Hosted/" + item + "/FeatureServer";
}

// A temporary export item as an export job makes it, in the source owner's content.
FakeItem temp_item(const std::string& id, const std::string& type, const std::string& title, const std::string& owner) {
    FakeItem item;
    item.id = id;
    item.type = type;
    item.title = title;
    item.owner = owner;
    item.created = static_cast<std::int64_t>(std::time(nullptr)) * 1000 + 500;
    return item;
}

// The export loop as the replica, Item Export and tile routes will drive subsystem 10: four workers.
void stand_in_export_loop(const std::shared_ptr<LoopContext>& ctx, const StatePtr& state) {
    using export_::enable_replica_capabilities;
    using export_::inline_sync_extract_reset;
    const auto enable = [&](const std::string& item, std::vector<std::string> names, const std::string& attempt) {
        const auto status =
            enable_replica_capabilities(state, item, service_url(*ctx, item), "Query", false, names, attempt);
        ctx->note(item + ":" + status);
        if (status == "changed") export_::touch_capability_change(state, item);
        return status;
    };
    const auto restore = [&](const std::string& item, const std::string& attempt) {
        const auto status = inline_sync_extract_reset(state, state->reset_capabilities_dict, item, "", attempt);
        ctx->note(item + ":" + status.value_or("None"));
        return status;
    };
    const std::string marker = "_TEMP_FOR_BACKUP_" + state->cleanup_time;

    std::vector<std::function<void()>> tasks = {
        // Restored right after its export; the first restoring update is refused, the second taken.
        [&] {
            if (enable("svc1", {"Extract"}, "a1") != "changed") return;
            if (restore("svc1", "a1") != "reset success") restore("svc1", "a1");
        },
        [&] {
            if (enable("svc2", {"Extract", "Sync"}, "a2") == "changed") restore("svc2", "a2");
        },
        // Abandoned mid-change: the leases run, only a forced sweep restores them.
        [&] { enable("svc3", {"Extract"}, "a3"); },
        [&] {
            enable("svc4", {"Extract"}, "a4");
            if (ctx->scenario.admin_changes_svc4) ctx->caps->admin_change("Hosted/svc4", "Query,Update,Create");
        },
        // The update lands but is answered with an error: due for the sweeper.
        [&] { enable("svc5", {"Extract"}, "a5"); },
        // Item Export: temporary items in the source owners' content, removed inline.
        [&] {
            ctx->portal->with_org([&](FakeOrg& org) {
                org.items.push_back(temp_item("tmp1", "File Geodatabase", "svc1" + marker, "alice"));
                org.items.push_back(temp_item("tmp2", "CSV", "svc2" + marker, "carol"));
                org.items.push_back(temp_item("tmp3", "Shapefile", "svc3" + marker, "alice"));
                org.items.push_back(temp_item("tmp4", "GeoPackage", "svc4" + marker, "carol"));
            });
            export_::inline_clean(state, "tmp1");           // answered HTTP 429 first
            export_::inline_clean(state, "svc2" + marker);  // found by its title
            // A fallback export whose inline deletion failed tags its item for the clean-ups.
            ctx->portal->with_org(
                [&](FakeOrg& org) { org.find_item("tmp3")->tags.push_back("___tempexport___" + state->cleanup_time); });
            // tmp4's export was abandoned before its clean-up.
        },
        // Tile export: the settings before are recorded, then raised.
        [&] {
            const std::string admin = ctx->root + "/server/rest/admin/services/Hosted/Basemap/MapServer";
            const std::string token = state->global_token.get();
            {
                std::lock_guard lock(state->capability_ledger_lock);
                state->reset_tile_settings_dict["tiles1"] = {{"edit_url", admin + "/edit?token=" + token + "&f=json"},
                                                             {"exportTilesAllowed", false},
                                                             {"maxExportTilesCount", 100000}};
            }
            state->session->post(admin + "/edit", {{"token", token}, {"exportTilesAllowed", "true"}, {"f", "json"}});
            state->session->post(admin + "/edit", {{"token", token}, {"maxExportTilesCount", "500000"}, {"f", "json"}});
        },
    };
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, state] {
            state->register_log_thread();
            for (std::size_t i = next++; i < tasks.size(); i = next++) tasks[i]();
        });
    for (auto& w : workers) w.join();

    // The sweeper restores what is due while the loop goes on.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(state->capability_ledger_lock);
            if (!state->reset_capabilities_dict.contains("svc5")) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx->note("svc5 restored before svc6");

    if (!ctx->scenario.cancel) {
        enable("svc6", {"Extract"}, "a6");  // abandoned
        return;
    }
    // The user cancels while svc6's update is on its way; the loop drops its work at once.
    ctx->in_flight = std::thread([ctx, state] {
        state->register_log_thread();
        export_::enable_replica_capabilities(state, "svc6", service_url(*ctx, "svc6"), "Query", false, {"Extract"},
                                             "a6");
    });
    while (!state->_cancelled.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

class PortalRestore : public ::testing::Test {
protected:
    void SetUp() override {
        services_ = std::make_unique<FakeServices>(online_.portal());
        caps_ = std::make_unique<FakeCapabilities>(online_.portal());
        ctx_->portal = &online_.portal();
        ctx_->caps = caps_.get();
        ctx_->root = online_->root_url("127.0.0.1");
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        for (std::size_t i = 0; i < kServices.size(); ++i) {
            const auto& id = kServices[i];
            FakeItem item;
            item.id = id;
            item.title = "Service " + id;
            item.type = "Feature Service";
            item.owner = i % 2 ? "carol" : "alice";
            item.url = service_url(*ctx_, id);
            item.typeKeywords = {"Hosted Service"};
            online_->with_org([&](FakeOrg& org) { org.items.push_back(item); });
            caps_->add_feature_service("Hosted/" + id,
                                       {{"capabilities", i == 1 ? "Query,Create" : "Query"}, {"syncEnabled", false}});
        }
        caps_->add_tile_service("Hosted/Basemap", {{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}});
        // Temporary items left by earlier runs.
        online_->with_org([&](FakeOrg& org) {
            org.items.push_back(temp_item("old4", "File Geodatabase",
                                          "Roads_TEMP_FOR_BACKUP_" + std::to_string(now - 4 * kDay), "alice"));
            org.items.push_back(
                temp_item("old2", "CSV", "Lakes_TEMP_FOR_BACKUP_" + std::to_string(now - 2 * kDay), "carol"));
        });
        // svc1's first restoring update is refused; svc5's enabling update lands with an error,
        // and a periodic sweep meets HTTP 429 on its first read of svc5.
        caps_->script_updates("Hosted/svc1", {{Update::Apply}, {Update::Error500}});
        caps_->script_updates("Hosted/svc5", {{Update::SuccessWithError}});
        online_->script(".*/rest/services/Hosted/svc5/FeatureServer",
                        {Fault::ok(), Fault::status(429).retry_after("1")});
        online_->script(".*/items/tmp1/delete", {Fault::status(429).retry_after("1")});

        config_ = std::make_shared<BackupConfig>();
        config_->portal_url = online_.portal_url();
        config_->username = "admin";
        config_->password = Secret(kAdminPassword);
        config_->is_agol = false;
        config_->org_name = "Test Org";
        config_->save_path = (save_.path() / "backups").string();
        fs::create_directories(config_->save_path);
        config_->filename_prefix = "Promise";
        config_->version = "9.9.9";
        config_->thread_count = 4;
        config_->timeout_minutes = 30;
        state_ = std::make_shared<BackupState>();
        // Kept off the test's output; nothing here reads it. It owns nothing, so a worker the run
        // abandoned may still print through it after the test.
        state_->_stdout_callback = [](const std::string&) {};
        backend_ = std::make_shared<LocalFolderBackend>(config_->save_path);
    }

    void TearDown() override {
        if (ctx_->in_flight.joinable()) ctx_->in_flight.join();
    }

    // The run's services: the real subsystem 10 through the table, a sweeper every 0.2 s, the
    // stand-in export loop, and a password sign-in.
    RunServices services() {
        RunServices s;
        auto ctx = ctx_;
        s.check_for_update = [](const std::shared_ptr<HttpSession>&, const std::string&, bool) {
            return std::optional<std::string>();
        };
        s.authenticate = [](const ConfigPtr& c, const StatePtr& st, const Breadcrumb&) {
            PortalClientOptions options;
            options.session = st->session;
            auto gis = std::make_shared<PortalClient>(c->portal_url, c->username, c->password.reveal(), options);
            st->global_token.set(gis->token());
            st->gis.set(gis);
        };
        s.start_capability_reset_sweeper = [](const StatePtr& st) { export_::start_capability_reset_sweeper(st, 0.2); };
        s.run_export_loop = [ctx](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>&, const std::shared_ptr<InventoryFile>&) {
            stand_in_export_loop(ctx, st);
        };
        return s;
    }

    void run(Scenario scenario) {
        ctx_->scenario = scenario;
        if (scenario.cancel)
            caps_->on_update([this](const std::string& name) {
                if (name != "Hosted/svc6") return;
                caps_->note("cancel");
                state_->_cancelled.store(true);  // as the SIGINT handler does
            });
        if (scenario.cancel) caps_->script_updates("Hosted/svc6", {{Update::Held, 1, std::chrono::milliseconds(600)}});
        if (scenario.refuse_restores_of_svc3)
            caps_->script_updates("Hosted/svc3", {{Update::Apply},
                                                  {Update::Error500},
                                                  {Update::Error500},
                                                  {Update::Error500},
                                                  {Update::Error500},
                                                  {Update::Error500},
                                                  {Update::Error500}});
        before_ = caps_->snapshot();
        ScopedRunServices scoped(services());
        run_backup(config_, state_, backend_);
    }

    std::vector<std::string> results_log() {
        std::lock_guard lock(state_->threadLock);
        return state_->results_log;
    }
    std::size_t ledger_size() {
        std::lock_guard lock(state_->capability_ledger_lock);
        return state_->reset_capabilities_dict.size();
    }
    std::size_t warnings_naming(const std::string& id) {
        std::size_t n = 0;
        for (const auto& chunk : results_log())
            if (contains(chunk, "could not verify exact restoration") && contains(chunk, id)) ++n;
        return n;
    }
    std::string statuses() {
        std::lock_guard lock(ctx_->mutex);
        std::string out;
        for (const auto& s : ctx_->statuses) out += s + "\n";
        return out;
    }

    // The end state every variant shares: this run's items and the stale one gone, the
    // two-day-old one kept, tile settings back.
    void expect_items_and_tiles_restored() {
        const auto after = caps_->snapshot();
        auto expected_items = before_.items;
        expected_items.erase("old4");
        EXPECT_EQ(after.items, expected_items);
        EXPECT_EQ(after.tiles, before_.tiles);
        EXPECT_TRUE(after.protections.empty());
    }

    OnlinePortal online_{promise_org(), FakePortal::Options{.keep_alive = false}};
    std::unique_ptr<FakeServices> services_;
    std::unique_ptr<FakeCapabilities> caps_;
    std::shared_ptr<LoopContext> ctx_ = std::make_shared<LoopContext>();
    TempDir save_{"vellumir-promise"};
    ConfigPtr config_;
    StatePtr state_;
    std::shared_ptr<LocalFolderBackend> backend_;
    FakeCapabilities::Snapshot before_;
};

TEST_F(PortalRestore, ACancelledRunLeavesThePortalAsItFoundIt) {
    run({.cancel = true});

    const auto after = caps_->snapshot();
    EXPECT_EQ(after.definitions, before_.definitions) << describe(after) << "\n" << statuses();
    expect_items_and_tiles_restored();
    EXPECT_EQ(ledger_size(), 0u);
    EXPECT_EQ(results_log().empty(), false) << "the cancellation report was written";
    const auto report = read_file(fs::path(state_->dirName) / "Results.txt");
    EXPECT_FALSE(contains(report, "could not verify exact restoration")) << report;

    // The sweeper restored svc5 (due) before the cancel; nothing else was restored that way.
    const auto journal = caps_->journal();
    std::optional<std::size_t> svc5_restored, cancelled;
    for (const auto& e : journal) {
        if (e.kind == "updateDefinition" && e.target == "Hosted/svc5" && e.detail["capabilities"] == "Query")
            svc5_restored = e.seq;
        if (e.kind == "cancel") cancelled = e.seq;
    }
    ASSERT_TRUE(svc5_restored && cancelled) << statuses();
    EXPECT_LT(*svc5_restored, *cancelled);
    std::size_t throttled = 0;
    for (const auto& r : online_->requests(".*/rest/services/Hosted/svc5/FeatureServer")) throttled += r.status == 429;
    EXPECT_EQ(throttled, 1u) << "a periodic sweep met HTTP 429 and the next one restored";
    const auto s = statuses();
    for (const char* line : {"svc1:changed", "svc1:req failed", "svc1:reset success", "svc2:changed",
                             "svc2:reset success", "svc3:changed", "svc4:changed", "svc5:{\"error\""})
        EXPECT_TRUE(contains(s, line)) << line << "\n" << s;
}

TEST_F(PortalRestore, ARunThroughPhaseSixLeavesThePortalAsItFoundIt) {
    run({});
    const auto after = caps_->snapshot();
    EXPECT_EQ(after.definitions, before_.definitions) << describe(after) << "\n" << statuses();
    expect_items_and_tiles_restored();
    EXPECT_EQ(ledger_size(), 0u);
    EXPECT_EQ(warnings_naming("svc"), 0u);
}

TEST_F(PortalRestore, AServiceRefusingEveryRestoreIsTheOnlyOneChangedAndIsNamedOnce) {
    run({.refuse_restores_of_svc3 = true});
    auto after = caps_->snapshot();
    EXPECT_EQ(after.definitions.at("Hosted/svc3")["capabilities"], "Query,Extract");
    after.definitions["Hosted/svc3"] = before_.definitions.at("Hosted/svc3");
    EXPECT_EQ(after.definitions, before_.definitions) << describe(after);
    expect_items_and_tiles_restored();
    EXPECT_EQ(warnings_naming("svc3"), 1u);
    ASSERT_FALSE(results_log().empty());
    EXPECT_TRUE(contains(results_log().front(), "for item(s): svc3. ")) << results_log().front();
}

TEST_F(PortalRestore, AnAdministratorsChangeIsKeptAndNamed) {
    run({.admin_changes_svc4 = true});
    auto after = caps_->snapshot();
    EXPECT_EQ(after.definitions.at("Hosted/svc4")["capabilities"], "Query,Update,Create");
    after.definitions["Hosted/svc4"] = before_.definitions.at("Hosted/svc4");
    EXPECT_EQ(after.definitions, before_.definitions) << describe(after);
    expect_items_and_tiles_restored();
    EXPECT_EQ(warnings_naming("svc4"), 1u);
}

// ---- the disk-full exit ----

class HeadlessStatus : public StatusWriter {
public:
    void set_backup_dir(const std::string&, const std::string&) override {}
    void set_username(const std::string&) override {}
    void update(const std::optional<std::string>&, const std::optional<std::string>&,
                const std::optional<std::string>&) override {}
};

TEST_F(PortalRestore, AFullDiskEndsAHeadlessRunAfterItsHousekeeping) {
    // The child is this test started afresh (a fork of this threaded process could inherit a
    // held allocator lock); it writes its backup under the folder the parent names.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kExitDir = "VELLUMIR_TEST_DISK_FULL_DIR";
    const bool child = std::getenv(kExitDir) != nullptr;
    if (!child) ::setenv(kExitDir, (save_.path() / "disk-full").c_str(), 1);
    const fs::path exit_dir = std::getenv(kExitDir);

    caps_->script_updates("Hosted/svc3", {{Update::Apply}, {Update::Error500}});
    RunServices svc = services();
    auto ctx = ctx_;
    svc.run_export_loop = [ctx](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>&, const std::shared_ptr<InventoryFile>&) {
        export_::enable_replica_capabilities(st, "svc3", service_url(*ctx, "svc3"), "Query", false, {"Extract"}, "a3");
        const std::string admin = ctx->root + "/server/rest/admin/services/Hosted/Basemap/MapServer";
        {
            std::lock_guard lock(st->capability_ledger_lock);
            st->reset_tile_settings_dict["tiles1"] = {{"edit_url", admin + "/edit"}, {"maxExportTilesCount", 100000}};
        }
        st->session->post(admin + "/edit",
                          {{"token", st->global_token.get()}, {"maxExportTilesCount", "500000"}, {"f", "json"}});
        throw disk_full_error("writing the inventory");
    };
    svc.final_cleanup = [](const StatePtr&) { throw std::runtime_error("search failed"); };
    state_->status_writer = std::make_shared<HeadlessStatus>();

    EXPECT_EXIT(
        {
            std::error_code ec;
            fs::remove_all(save_.path(), ec);  // the child's own scratch folder is not used
            fs::create_directories(exit_dir);
            config_->save_path = exit_dir.string();
            ScopedRunServices scoped(svc);
            run_backup(config_, state_, backend_);
        },
        ::testing::ExitedWithCode(1), "");
    ::unsetenv(kExitDir);

    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(exit_dir))
        if (entry.is_directory()) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1u);
    const auto log = read_file(folders[0] / "Full_Log.log");
    // The disk-full handler's own sweep meets the refusal; the exit's final restore then
    // succeeds, after the failed clean-up and before the tile restore and the stale clean-up.
    std::size_t at = 0;
    for (const char* step : {"Capability disk-full sweep: attempted=1 restored=0 conflicts=0 failed=1 remaining=1",
                             "ERROR - final_cleanup failed during disk-full emergency: search failed",
                             "Capability final sweep: attempted=1 restored=1 conflicts=0 failed=0 remaining=0",
                             "Tile settings reset: 1 succeeded, 0 failed", "SECONDARY CLEANUP CALLED",
                             "CRITICAL - Backup aborted due to disk full error."}) {
        const auto found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << "Full_Log.log lacks, in order: " << step << "\n" << log;
        at = found;
    }
}

}  // namespace
}  // namespace vellumir::conductor::testing
