#pragma once
// What the run tests share: a fake portal with one administrator, a real SMTP server, a scratch
// save path, a recording service table, and captures of the console and of every log record.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companions/run/config.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/run/state.hpp"
#include "companions/files/storage_backend.hpp"
#include "conductor/run_backup.hpp"
#include "conductor/services.hpp"
#include "conductor/smtp_sink.hpp"
#include "conductor/steps.hpp"
#include "support/fake_portal.hpp"
#include "support/console_capture.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

namespace vellumir::conductor::testing {

inline constexpr const char* kPortalPassword = "Portal-Pass-123!";
inline constexpr const char* kMailPassword = "Mail-Pass-456";
inline constexpr const char* kSender = "backup@example.com";

inline vellumir::testing::FakeOrg small_org() {
    vellumir::testing::FakeOrg org;
    org.self = {{"id", "Org0001"}, {"name", "Test Org"}, {"isPortal", true}, {"currentVersion", "11.3"}};
    vellumir::testing::FakeUser admin;
    admin.username = "runner";
    admin.password = kPortalPassword;
    admin.role = "org_admin";
    org.users.push_back(admin);
    org.category_schema = nlohmann::json::parse(R"([{"title": "Categories", "categories": [
        {"title": "Utilities", "categories": [{"title": "Water", "categories": []}, {"title": "Storm, Drains", "categories": []}]},
        {"title": "Planning", "categories": []}]}])");
    return org;
}

// The least sign-in these tests need: a password token and the portal client on the state.
// The full sign-in phase has tests of its own.
inline void sign_in_with_password(const ConfigPtr& config, const StatePtr& state, const Breadcrumb& bc) {
    state->current_phase.set(std::string("Authenticating"));
    state->update_scheduled_status("Authenticating");
    PortalClientOptions options;
    options.session = state->session;
    options.proxies = state->proxy_dict;
    bc("Before GIS() constructor: url=" + config->portal_url + ", retry=0");
    auto gis = std::make_shared<PortalClient>(config->portal_url, config->username, config->password.reveal(), options);
    bc("GIS() constructor returned");
    state->global_token.set(gis->token());
    state->gis.set(gis);
}

// Every log record that passes the root logger; text() writes them as the log file does.
using vellumir::testing::ConsoleCapture;
using vellumir::testing::LogCapture;

// Calls of the service table, in order.
class EventLog {
public:
    void add(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

class RunFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        portal_ = new vellumir::testing::FakePortal(small_org());
        sink_ = new vellumir::testing::SmtpSink(kSender, kMailPassword);
    }
    static void TearDownTestSuite() {
        delete sink_;
        delete portal_;
        sink_ = nullptr;
        portal_ = nullptr;
    }

    void SetUp() override {
        capture_ = std::make_shared<LogCapture>();
        events_ = std::make_shared<EventLog>();
        logging::root().add_handler(capture_);
        logging::root().set_level(logging::INFO);  // what every run sets; steps tested alone need it too
        set_preferences_path(save_.path() / "prefs" / "export_preferences.json");
        set_run_limits({2, 2, 2, 2});
        mails_before_ = sink_->messages().size();

        config_ = std::make_shared<BackupConfig>();
        config_->portal_url = portal_->base_url();
        config_->username = "runner";
        config_->password = Secret(kPortalPassword);
        config_->is_agol = false;
        config_->org_name = "Test Org";
        config_->save_path = (save_.path() / "backups").string();
        std::filesystem::create_directories(config_->save_path);
        static int runs = 0;  // a prefix per run keeps runs of one second apart
        config_->filename_prefix = "RunTest" + std::to_string(++runs);
        config_->version = "9.9.9";
        config_->thread_count = 2;
        config_->timeout_minutes = 30;
        config_->email_list = {"ops@example.com"};
        config_->from_email = Secret(kSender);
        config_->from_pass = Secret(kMailPassword);
        config_->smtp_server = "127.0.0.1";
        config_->smtp_port = sink_->port();

        state_ = std::make_shared<BackupState>();
        // Shared with the run state: a worker the run abandoned may print after the test.
        console_ = ConsoleCapture::attach(*state_);
        backend_ = std::make_shared<LocalFolderBackend>(config_->save_path);
    }

    void TearDown() override { logging::root().remove_handler(capture_); }

    // The recording table: every entry notes its call; the caller then changes what it needs.
    RunServices recording_services() {
        RunServices s;
        auto ev = events_;
        s.check_for_update = [ev](const std::shared_ptr<HttpSession>&, const std::string&, bool) {
            ev->add("check_for_update");
            return std::optional<std::string>();
        };
        s.authenticate = [ev](const ConfigPtr& c, const StatePtr& st, const Breadcrumb& bc) {
            ev->add("authenticate");
            sign_in_with_password(c, st, bc);
            // A refresh thread that ends only when the run sets its cancel flag.
            st->_refresh_thread = RunThread::start("refresh", [st] {
                while (!st->is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            });
        };
        s.start_capability_reset_sweeper = [ev](const StatePtr&) { ev->add("start_sweeper"); };
        s.stop_capability_reset_sweeper = [ev](const StatePtr&, bool final_sweep) {
            ev->add(final_sweep ? "stop_sweeper:true" : "stop_sweeper:false");
            return SweepCounts{};
        };
        s.sweep_capability_resets = [ev](const StatePtr& st, bool force, const std::string& reason) {
            ev->add("sweep:" + std::string(force ? "force:" : "") + reason);
            std::lock_guard lock(st->capability_ledger_lock);
            st->reset_capabilities_dict = nlohmann::json::object();
            return SweepCounts{};
        };
        // A restoration empties the ledger, as the real one does for the records it restores.
        s.final_sync_extract_reset = [ev](const StatePtr& st) {
            ev->add("final_sync_extract_reset");
            // Shows where the restoration ran: before the cancel flag, while the log was open.
            logging::root().info(std::string("Capability restore ran; cancel flag ") + (st->_cancelled.load() ? "set" : "clear"));
            std::lock_guard lock(st->capability_ledger_lock);
            st->reset_capabilities_dict = nlohmann::json::object();
        };
        s.reset_tile_settings = [ev](const StatePtr&) { ev->add("reset_tile_settings"); };
        s.final_cleanup = [ev](const StatePtr&) { ev->add("final_cleanup"); };
        s.cleanup_agol = [ev](const StatePtr&) { ev->add("cleanup_agol"); };
        s.discover_items = [ev](const StatePtr&, const ConfigPtr&) { ev->add("discover_items"); };
        s.run_export_loop = [ev](const StatePtr&, const ConfigPtr&, const std::shared_ptr<CsvWriter>&, const std::shared_ptr<InventoryFile>&) { ev->add("run_export_loop"); };
        s.run_retry_passes = [ev](const StatePtr&, const ConfigPtr&, const std::shared_ptr<CsvWriter>&, const std::shared_ptr<InventoryFile>&) { ev->add("run_retry_passes"); };
        s.run_degraded_supplement_pass = [ev](const StatePtr&, const ConfigPtr&) { ev->add("supplement_pass"); };
        s.finalize = [ev](const ConfigPtr& c, const StatePtr& st, const BackendPtr& b, StartTime t, LogRefs& refs) {
            ev->add("finalize");
            _rb_phase6_cleanup_and_finalize(c, st, b, t, refs);
        };
        s.exit_process = [ev](int status) { ev->add("exit_process:" + std::to_string(status)); };
        return s;
    }

    void run_backup_for_test() { run_backup(config_, state_, backend_); }

    std::string console() { return console_->text(); }

    std::vector<nlohmann::json> new_mails(std::size_t expected) {
        auto all = expected ? sink_->wait_for(mails_before_ + expected) : sink_->messages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mails_before_, all.size())), all.end()};
    }

    std::filesystem::path backup_dir() const { return state_->dirName; }

    // The secrets of a run, which no output may show.
    std::vector<std::string> secrets() const {
        std::vector<std::string> s = {kPortalPassword, kMailPassword};
        if (const auto token = state_->global_token.get(); !token.empty()) s.push_back(token);
        return s;
    }

    void expect_no_secrets(const std::string& where, const std::string& text) const {
        for (const auto& secret : secrets()) EXPECT_FALSE(contains(text, secret)) << where << " shows a secret";
    }

    static vellumir::testing::FakePortal* portal_;
    static vellumir::testing::SmtpSink* sink_;
    vellumir::testing::TempDir save_{"vellumir-run"};
    std::shared_ptr<LogCapture> capture_;
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
    ConfigPtr config_;
    StatePtr state_;
    std::shared_ptr<LocalFolderBackend> backend_;
    std::shared_ptr<ConsoleCapture> console_;
    std::size_t mails_before_ = 0;
};

inline vellumir::testing::FakePortal* RunFixture::portal_ = nullptr;
inline vellumir::testing::SmtpSink* RunFixture::sink_ = nullptr;

}  // namespace vellumir::conductor::testing
