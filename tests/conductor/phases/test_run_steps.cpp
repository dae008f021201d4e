// The orchestrator's own steps: proxy settings, the backup folder, breadcrumbs, stale
// extraction folders, category filter validation and the pre-run clean-up's wait.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/error_log.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/virtual_clock.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/proxies.hpp"
#include "companions/net/session.hpp"
#include "auth/auth.hpp"
#include "conductor/run_fixture.hpp"
#include "support/auth_fakes.hpp"
#include "support/forward_proxy.hpp"
#include "support/unprivileged.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using vellumir::testing::read_file;
using vellumir::testing::TempDir;
using vellumir::testing::write_file;

// ---------------------------------------------------------------- proxy

class Proxy : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::setenv(name, "earlier:3128", 1);
        state_->session = setup_session(4);
        state_->session->set_proxies({{"http", "http://stale:1"}});
    }
    void TearDown() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        set_configured_proxies({});
        RunFixture::TearDown();
    }
};

TEST_F(Proxy, AcceptedFormsReachEnvironmentStateAndSession) {
    struct Case {
        std::string setting, env, url, logged;
    };
    const std::vector<Case> cases = {
        {"proxyhost:8080", "proxyhost:8080", "http://proxyhost:8080", "Proxy configured: http://proxyhost:8080"},
        {"  proxyhost:8080 \t", "proxyhost:8080", "http://proxyhost:8080", "Proxy configured: http://proxyhost:8080"},
        {"http://agent:Pr0xyPass@proxyhost:3128", "http://agent:Pr0xyPass@proxyhost:3128",
         "http://agent:Pr0xyPass@proxyhost:3128", "Proxy configured: http://proxyhost:3128"},
        {"socks5://proxyhost:1080", "socks5://proxyhost:1080", "socks5://proxyhost:1080",
         "Proxy configured: socks5://proxyhost:1080"},
    };
    for (const auto& c : cases) {
        config_->proxy_string = Secret(c.setting);
        _setup_proxy(*config_, *state_);
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
            EXPECT_EQ(std::string(std::getenv(name)), c.env) << c.setting;
        const std::map<std::string, std::string> want = {{"http", c.url}, {"https", c.url}};
        EXPECT_EQ(state_->proxy_dict, want) << c.setting;
        EXPECT_EQ(state_->session->proxies(), want) << c.setting;
        EXPECT_EQ(configured_proxies(), want) << c.setting << ": every session of the run takes it";
        EXPECT_TRUE(contains(capture_->text(), c.logged)) << c.setting;
    }
    EXPECT_FALSE(contains(capture_->text(), "Pr0xyPass"));
}

TEST_F(Proxy, EmptySettingLeavesTheEnvironmentAndClearsTheSession) {
    for (const std::string setting : {"", "   "}) {
        config_->proxy_string = Secret(setting);
        state_->proxy_dict = {{"http", "x"}};
        set_configured_proxies({{"https", "http://earlier:3128"}});
        _setup_proxy(*config_, *state_);
        EXPECT_TRUE(state_->proxy_dict.empty());
        EXPECT_TRUE(state_->session->proxies().empty());
        EXPECT_TRUE(configured_proxies().empty()) << "the environment decides";
        EXPECT_EQ(std::string(std::getenv("HTTPS_PROXY")), "earlier:3128");
    }
}

TEST_F(Proxy, MalformedSettingChangesNothingAndIsAConfigurationError) {
    const std::string format_message =
        "Proxy URL/port in unsupported format. Use format: proxy.example.com:8080 or http://proxy.example.com:8080";
    struct Case {
        std::string setting, logged;
    };
    const std::vector<Case> cases = {
        {"proxyhost", "Proxy configured: http://proxyhost\n"},
        {"http://proxyhost", "Proxy configured: http://proxyhost\n"},
        {"proxyhost:0", "Proxy configured: http://proxyhost:0\n"},
        {"proxyhost:abc", "Proxy configured: http://proxyhost\n"},
        {"proxyhost:70000", "Proxy configured: http://proxyhost\n"},
        {"http://:8080", "Proxy configured: http://:8080\n"},
    };
    for (const auto& c : cases) {
        config_->proxy_string = Secret(c.setting);
        try {
            _setup_proxy(*config_, *state_);
            ADD_FAILURE() << c.setting << " was accepted";
        } catch (const ConfigurationError& e) {
            EXPECT_EQ(e.message(), format_message);
        }
        EXPECT_EQ(std::string(std::getenv("http_proxy")), "earlier:3128") << c.setting;
        EXPECT_EQ(state_->session->proxies(), (std::map<std::string, std::string>{{"http", "http://stale:1"}}));
        EXPECT_TRUE(configured_proxies().empty()) << c.setting;
        EXPECT_TRUE(contains(capture_->text(), c.logged)) << c.setting << "\n" << capture_->text();
    }
    EXPECT_TRUE(contains(console(), format_message + "\n"));
    EXPECT_TRUE(contains(capture_->text(), "ERROR - Invalid proxy format"));
}

// A password run renews its token mid-run (the refresh thread, a refused token) on the route every
// other request of the run takes: through the proxy the environment or the setting names, direct
// where no_proxy names the portal, and through the setting's proxy whatever no_proxy says.
// The renewal cannot pick a route of its own: every session asks the process's one rule (its own
// mapping, then the configured proxy, then the environment) and the run also writes the setting
// into https_proxy, so a renewal on a session of its own (the rows without the shared session) or
// with a mapping read from https_proxy still reaches the setting's proxy. What a renewal can get
// wrong is no_proxy (the second row); the third holds the rule's order, the configured proxy
// before the environment's no_proxy.
TEST_F(Proxy, APasswordRenewalTakesTheRunsRoute) {
    vellumir::testing::OnlinePortal online;
    vellumir::testing::ForwardProxy proxy;
    struct Case {
        const char* name;
        bool environment;   // https_proxy names the proxy
        bool no_proxy;      // no_proxy names the portal's host
        bool proxy_string;  // the configuration names the proxy
        bool through_proxy;
    };
    const Case cases[] = {
        {"https_proxy", true, false, false, true},
        {"https_proxy, no_proxy naming the portal", true, true, false, false},
        {"proxy_string, no_proxy naming the portal", false, true, true, true},
    };
    // With the run's shared session, and without one (each attempt on a connection of its own).
    for (const bool shared : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (shared ? "" : ", no shared session"));
            for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
                ::unsetenv(name);
            if (c.environment) ::setenv("https_proxy", proxy.url().c_str(), 1);
            if (c.no_proxy) ::setenv("no_proxy", "127.0.0.1,localhost", 1);
            config_->proxy_string = Secret(c.proxy_string ? proxy.address() : "");
            const auto state = online.make_state(false);
            if (!shared) state->session.reset();
            state->password = Secret(vellumir::testing::kAdminPassword);
            _setup_proxy(*config_, *state);
            state->global_token.set(online->issue_token("admin"));
            online->clear_requests();

            const auto renewed = auth::create_token(state, "refresh thread", true, true);
            EXPECT_TRUE(online->token_valid(renewed));
            const auto asked = online->requests("generateToken");
            ASSERT_EQ(asked.size(), 1u);
            EXPECT_EQ(proxy.carried(asked[0].peer_port), c.through_proxy);
            EXPECT_EQ(asked[0].param("username"), "admin");
        }
    }
}

// A bad proxy stops the run before anything is made on disk, as a handled configuration error.
TEST_F(Proxy, BadProxyEndsTheRunBeforeTheBackupFolderExists) {
    config_->proxy_string = Secret("proxyhost");
    state_->_breadcrumb_path = (save_.path() / "crumbs.txt").string();
    ScopedRunServices scoped(recording_services());
    std::exception_ptr raised;
    try {
        run_backup_for_test();
    } catch (...) {
        raised = std::current_exception();
    }
    ASSERT_TRUE(raised);
    EXPECT_TRUE(is_failure_handled(raised));
    EXPECT_TRUE(state_->dirName.empty());
    for (const auto& e : fs::directory_iterator(config_->save_path)) EXPECT_FALSE(e.is_directory()) << e.path();
    EXPECT_TRUE(contains(read_file(error_log_path()), "Configuration error: Proxy URL/port in unsupported format"));
    const std::string crumbs = read_file(save_.path() / "crumbs.txt");
    EXPECT_TRUE(contains(crumbs, "] P1: before setup_session\n"));
    EXPECT_FALSE(contains(crumbs, "before beacon"));
    EXPECT_EQ(new_mails(1).size(), 1u);
}

// ---------------------------------------------------------------- backup folder

TEST_F(RunFixture, BackupFolderIsNamedByPrefixAndSecondAndNeverShared) {
    const std::string first = _create_backup_directory(*config_);
    const std::string second = _create_backup_directory(*config_);
    const std::regex name(R"(RunTest\d+_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})");
    EXPECT_TRUE(std::regex_match(fs::path(first).filename().string(), name)) << first;
    EXPECT_TRUE(std::regex_match(fs::path(second).filename().string(), name)) << second;
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_TRUE(fs::is_directory(second));
    EXPECT_EQ(fs::path(first).parent_path(), fs::path(config_->save_path));
    // No probe file stays behind.
    for (const auto& e : fs::directory_iterator(config_->save_path))
        EXPECT_FALSE(contains(e.path().filename().string(), ".write_test_"));
}

TEST_F(RunFixture, BackupFolderRefusals) {
    struct Case {
        const char* name;
        std::function<void(BackupConfig&)> set;
        std::string message_start;
        std::string message_part;
    };
    const std::string base = config_->save_path;
    write_file(save_.path() / "plain-file", "x");
    const std::vector<Case> cases = {
        {"leaf missing", [&](BackupConfig& c) { c.save_path = base + "/missing"; },
         "The chosen directory cannot be accessed: " + base + "/missing\n",
         "\nParent directory exists; only the leaf folder is missing.\nCheck the path, choose a different location, or "
         "check the owner and mode of the folders on the way to it (ls -ld)."},
        {"parent missing", [&](BackupConfig& c) { c.save_path = base + "/gone/missing"; },
         "The chosen directory cannot be accessed: ", "Parent directory is also unreachable"},
        {"not a folder", [&](BackupConfig& c) { c.save_path = (save_.path() / "plain-file").string(); },
         "Cannot write to directory: " + (save_.path() / "plain-file").string() + "\nError: ", ""},
        {"prefix leaves the folder", [&](BackupConfig& c) { c.filename_prefix = "../escape"; }, "The file name prefix", ""},
    };
    for (const auto& c : cases) {
        BackupConfig cfg = *config_;
        c.set(cfg);
        try {
            _create_backup_directory(cfg);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::exception& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(c.message_start, 0), 0u) << c.name << ": " << text;
            EXPECT_TRUE(contains(text, c.message_part)) << c.name << ": " << text;
        }
    }
    EXPECT_TRUE(fs::is_empty(base));
}

TEST_F(RunFixture, BackupFolderPathLengthLimitCountsCharacters) {
    // 32000 characters in all passes, one more is refused; checked before the save path is.
    const std::string stamp = "_2025-03-05_14-07-09";
    for (const std::size_t total : {32000u, 32001u}) {
        BackupConfig cfg = *config_;
        const std::size_t fixed = cfg.save_path.size() + 1 + stamp.size();
        cfg.filename_prefix = std::string(total - fixed, 'p');
        try {
            _create_backup_directory(cfg);
            ADD_FAILURE() << "created";
        } catch (const std::exception& e) {
            const bool too_long = contains(e.what(), "too long even for Windows extended-length paths");
            EXPECT_EQ(too_long, total == 32001u) << total << ": " << e.what();
        }
    }
}

TEST_F(RunFixture, UnwritableSavePathIsRefusedWithThePermissionAdvice) {
    EXPECT_TRUE(vellumir::testing::run_unprivileged([&] {
        TempDir own;
        const fs::path locked = own.path() / "locked";
        fs::create_directory(locked);
        ::chmod(locked.c_str(), 0555);
        config_->save_path = locked.string();
        try {
            _create_backup_directory(*config_);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write to directory: " + locked.string() +
                                                 "\nCheck the folder's owner and mode (ls -ld): the user the backup runs "
                                                 "as needs write permission there.");
        }
        ::chmod(locked.c_str(), 0755);
        EXPECT_TRUE(fs::is_empty(locked));
    }));
}

// ---------------------------------------------------------------- breadcrumbs

TEST_F(RunFixture, BreadcrumbsAppendOneSyncedLinePerMilestone) {
    const fs::path file = save_.path() / "crumbs.txt";
    auto [eb, bc] = _rb_make_breadcrumb_helpers(state_);
    eb("before setup_session");  // no path yet: nothing happens
    EXPECT_FALSE(fs::exists(file));
    state_->_breadcrumb_path = file.string();
    _rb_write_early_breadcrumb(state_);
    eb("before setup_session");
    bc("GIS() constructor returned");
    const std::string pid = std::to_string(::getpid());
    const std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})? \[runner/)" + pid + R"(\] (.*))");
    std::istringstream in(read_file(file));
    std::vector<std::string> texts;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        texts.push_back(m[2]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"run_backup ENTERED (line 1)", "P1: before setup_session",
                                               "GIS() constructor returned"}));

    state_->_breadcrumb_path = (save_.path() / "no-such-folder" / "crumbs.txt").string();
    EXPECT_NO_THROW(bc("lost"));
    EXPECT_FALSE(fs::exists(save_.path() / "no-such-folder"));
}

// ---------------------------------------------------------------- stale extraction folders

class FixedRuntime : public ExtractionRuntime {
public:
    explicit FixedRuntime(std::optional<std::string> folder) : folder_(std::move(folder)) {}
    std::optional<std::string> running_extraction_folder() const override { return folder_; }

private:
    std::optional<std::string> folder_;
};

class StaleFolders : public RunFixture {
protected:
    void TearDown() override {
        set_extraction_runtime(nullptr);
        RunFixture::TearDown();
    }
    fs::path make(const std::string& name, double age_seconds, bool folder = true) {
        const fs::path p = tmp_.path() / name;
        if (folder) {
            fs::create_directories(p / "inner");
            write_file(p / "inner" / "f.bin", "x");
        } else {
            write_file(p, "x");
        }
        const auto when = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                                   std::chrono::duration<double>(age_seconds));
        fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
        return p;
    }
    TempDir tmp_{"vellumir-mei"};
};

TEST_F(StaleFolders, OnlyOldForeignExtractionFoldersGo) {
    const double day = 86400;
    const auto running = make("_MEI123", 10 * day);
    const auto same_suffix = make("_MEI9123", 10 * day);
    const auto old_one = make("_MEI555", 5 * day + 60);
    const auto young_one = make("_MEI556", 5 * day - 60);
    const auto lower_case = make("_mei777", 10 * day);
    const auto other = make("keep_me", 10 * day);
    const auto old_file = make("_MEI888", 10 * day, false);
    set_extraction_runtime(std::make_shared<FixedRuntime>((tmp_.path() / "_MEI123").string()));

    _cleanup_mei();

    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(fs::exists(same_suffix));
    EXPECT_FALSE(fs::exists(old_one));
    EXPECT_TRUE(fs::exists(young_one));
    EXPECT_TRUE(fs::exists(lower_case));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(old_file));
    const std::string log = capture_->text();
    EXPECT_TRUE(contains(log, "INFO - Cleaned up old MEI folder: _MEI555"));
    EXPECT_FALSE(contains(log, "_MEI556"));
}

TEST_F(StaleFolders, NoRuntimeOrAnAmbiguousPathTouchesNothing) {
    const auto old_one = make("_MEI555", 30 * 86400);
    for (const std::optional<std::string>& running :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>((tmp_.path() / "_MEIx" / "_MEI123").string())}) {
        set_extraction_runtime(std::make_shared<FixedRuntime>(running));
        EXPECT_NO_THROW(_cleanup_mei());
        EXPECT_TRUE(fs::exists(old_one));
    }
    // A custom age: two days.
    set_extraction_runtime(std::make_shared<FixedRuntime>((tmp_.path() / "_MEI123").string()));
    const auto three_days = make("_MEI600", 3 * 86400);
    _cleanup_mei(2);
    EXPECT_FALSE(fs::exists(three_days));
}

// ---------------------------------------------------------------- category filters

class CategoryFilters : public RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        portal_->add_route("GET", "/sharing/rest/portals/self/categorySchema", [](const vellumir::testing::FakeRequest&) {
            return vellumir::testing::FakeResponse::json({{"categorySchema", small_org().category_schema}});
        });
        PortalClientOptions options;
        state_->gis.set(std::make_shared<PortalClient>(portal_->base_url(), "runner", kPortalPassword, options));
        state_->discovery_warnings.clear();
    }
};

TEST_F(CategoryFilters, EntriesAreKeptSplitOrWarnedAbout) {
    struct Case {
        std::vector<std::string> entries;
        std::vector<std::string> result;
        std::vector<std::string> warnings;
    };
    const std::string w4_tail = "' is not in your org's category schema. Check the path against Organization > Settings > Items > Category schema.";
    const std::vector<Case> cases = {
        {{"/Categories/Utilities/Water", "/categories/planning", "", "Planning"},
         {"/Categories/Utilities/Water", "/categories/planning", "Planning"},
         {}},
        // A category whose own name holds a comma resolves as a whole.
        {{"/Categories/Utilities/Storm, Drains"}, {"/Categories/Utilities/Storm, Drains"}, {}},
        {{"Utilities/Water, Planning"},
         {"/Categories/Utilities/Water", "/Categories/Planning"},
         {"[CATEGORY] 'Utilities/Water, Planning' is not a single category in your org's schema, but its comma-split parts "
          "all resolve. Treating as 2 categories: /Categories/Utilities/Water; /Categories/Planning. Use semicolons to "
          "separate next time (category names can contain commas, so commas are ambiguous)."}},
        {{"Planning, Zoning's"},
         {"/Categories/Planning"},
         {"[CATEGORY] 'Planning, Zoning's' is not in your org's category schema. Splitting on commas: 1 part(s) resolved "
          "(/Categories/Planning), 1 dropped (not in schema: \"Zoning's\"). Backup will filter on the resolved part(s) "
          "only. Use semicolons to separate, and double-check the dropped part(s) - they may be typos."}},
        {{" , ,"},
         {" , ,"},
         {"[CATEGORY] ' , ,' is not in your org's category schema. Comma-split parts also do not resolve. Check the path "
          "against Organization > Settings > Items > Category schema, and use semicolons if you meant to list multiple."}},
        {{"Roads", "Roads"}, {"Roads", "Roads"}, {"[CATEGORY] 'Roads" + w4_tail, "[CATEGORY] 'Roads" + w4_tail}},
    };
    for (const auto& c : cases) {
        state_->discovery_warnings.clear();
        config_->categories = c.entries;
        config_->exclude_categories.reset();
        _warn_about_filter_inputs(state_, *config_);
        EXPECT_EQ(config_->categories, c.result);
        EXPECT_EQ(state_->discovery_warnings, c.warnings);
        for (const auto& w : c.warnings) {
            EXPECT_TRUE(contains(console(), w + "\n"));
            EXPECT_TRUE(contains(capture_->text(), "WARNING - " + w));
        }
    }
}

TEST_F(CategoryFilters, ExclusionsCarryTheirOwnLabelAndEmptyListsFetchNothing) {
    config_->categories.clear();
    config_->exclude_categories = std::vector<std::string>{"Roads"};
    _warn_about_filter_inputs(state_, *config_);
    ASSERT_EQ(state_->discovery_warnings.size(), 1u);
    EXPECT_EQ(state_->discovery_warnings[0].rfind("[EXCLUDE CATEGORY] 'Roads'", 0), 0u);

    portal_->clear_requests();
    config_->exclude_categories = std::vector<std::string>{};
    _warn_about_filter_inputs(state_, *config_);
    EXPECT_TRUE(portal_->requests("categorySchema").empty());
}

TEST_F(CategoryFilters, UnavailableSchemaLeavesTheFiltersAsTyped) {
    portal_->script("/sharing/rest/portals/self/categorySchema", {vellumir::testing::Fault::status(500)});
    config_->categories = {"Utilities/Water, Planning"};
    _warn_about_filter_inputs(state_, *config_);
    EXPECT_EQ(config_->categories, (std::vector<std::string>{"Utilities/Water, Planning"}));
    EXPECT_TRUE(state_->discovery_warnings.empty());
    EXPECT_FALSE(contains(capture_->text(), "WARNING"));
}

// ---------------------------------------------------------------- report writing

TEST_F(RunFixture, AtomicWriteReplacesTheWholeFileAndLeavesNoTempBehind) {
    const fs::path target = save_.path() / "Results.txt";
    _atomic_write_text(target, "first version, rather long\n");
    _atomic_write_text(target, "second\n");
    EXPECT_EQ(read_file(target), "second\n");
    EXPECT_FALSE(fs::exists(save_.path() / "Results.txt.tmp"));

    const fs::path folder_in_the_way = save_.path() / "taken";
    fs::create_directories(folder_in_the_way / "child");
    EXPECT_THROW(_atomic_write_text(folder_in_the_way, "text"), std::exception);
    EXPECT_FALSE(fs::exists(save_.path() / "taken.tmp"));
    EXPECT_THROW(_atomic_write_text(save_.path() / "missing" / "Results.txt", "text"), std::exception);
}

// Pieces around and past the writer's chunk (small ones gathered, one that fills the chunk, one
// larger than it written straight out) arrive whole and in order.
TEST_F(RunFixture, AtomicWriterKeepsEveryPieceInOrderWhateverItsSize) {
    const std::size_t chunk = 256 << 10;
    const std::vector<std::vector<std::size_t>> cases = {
        {},
        {0, 1, 7},
        {chunk - 1, 1, 1},
        {5, chunk, 5},
        {3 * chunk + 17, 2, chunk - 2, chunk / 2, chunk / 2 + 1},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const fs::path target = save_.path() / ("piece-" + std::to_string(n) + ".txt");
        std::string expected;
        {
            AtomicTextWriter out(target);
            for (std::size_t i = 0; i < cases[n].size(); ++i) {
                const std::string piece(cases[n][i], static_cast<char>('a' + (i + n) % 26));
                out.write(piece);
                expected += piece;
            }
            out.commit();
        }
        EXPECT_EQ(read_file(target), expected) << "case " << n;
        EXPECT_FALSE(fs::exists(save_.path() / ("piece-" + std::to_string(n) + ".txt.tmp"))) << "case " << n;
    }
}

TEST_F(RunFixture, CancellationReportNamesPhaseAndReasonAndIsWrittenOnce) {
    struct Case {
        bool disk_stop;
        std::string reason;
        std::optional<std::string> phase;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {false, "", std::nullopt, {"PARTIAL BACKUP - CANCELLED\n", "\"startup\""}},
        {true, "", std::string("Exporting items"),
         {"PARTIAL BACKUP - STOPPED (LOW DISK SPACE)\n", "\"Exporting items\"", "the drive ran low on space"}},
        {true, "free space fell below 2 GB", std::string("Retrying failed items"),
         {"PARTIAL BACKUP - STOPPED (LOW DISK SPACE)\n", "free space fell below 2 GB"}},
    };
    for (const auto& c : cases) {
        auto state = std::make_shared<BackupState>();
        vellumir::testing::TempDir dir("vellumir-report");
        state->dirName = dir.path().string();
        state->disk_stop.store(c.disk_stop);
        state->disk_stop_reason.set(c.reason);
        state->current_phase.set(c.phase);
        PortalItem done, open;
        done.id = "done01";
        open.id = "open01";
        state->item_registry->register_item(done);
        state->item_registry->register_item(open);
        state->item_registry->update_status("done01", ItemStatus::SUCCESS);
        state->item_count.store(2);
        write_file(dir.path() / "temp_do_not_open.csv",
                   "ID,Title,Type,owner,Result,Size,URL,Tags\ndone01,Done,Web Map,alice,Success,1,,\n");
        _write_cancellation_results(state, config_, std::nullopt);
        const std::string report = read_file(dir.path() / "Results.txt");
        // The inventory is finished too: a stopped run leaves no temporary one.
        EXPECT_TRUE(contains(read_file(dir.path() / "Inventory.csv"), "done01,"));
        EXPECT_FALSE(fs::exists(dir.path() / "temp_do_not_open.csv"));
        EXPECT_EQ(report.rfind(std::string(70, '!') + "\n", 0), 0u) << report;
        for (const auto& part : c.expected) EXPECT_TRUE(contains(report, part)) << part << "\n" << report;
        EXPECT_TRUE(contains(report, "Items discovered: 2\n")) << report;
        EXPECT_TRUE(contains(report, "Not backed up (failed, or not reached before the stop): 1\n")) << report;

        state->disk_stop.store(!c.disk_stop);
        _write_cancellation_results(state, config_, std::nullopt);
        EXPECT_EQ(read_file(dir.path() / "Results.txt"), report) << "written once per run";
    }
    auto no_folder = std::make_shared<BackupState>();
    EXPECT_NO_THROW(_write_cancellation_results(no_folder, config_, std::nullopt));
}

// ---------------------------------------------------------------- pre-run clean-up

// The sweep of stale temporary items before discovery is waited for at most 300 s, the engine's
// own limit, then left to finish on its own beside the run: a sweep that ends a second before the
// limit is waited for in silence, one still sweeping at the limit is named and not waited for
// longer. On a virtual clock, so the limit passes only by the sweep's own time.
TEST_F(RunFixture, ThePreRunCleanUpIsWaitedForAtMostItsLimit) {
    const double limit = RunLimits{}.pre_cleanup_wait;
    EXPECT_EQ(limit, 300) << "the warning names 300 s";
    set_run_limits(RunLimits{});
    struct Case {
        const char* name;
        double sweep_takes;
        bool named;
    };
    const Case cases[] = {
        {"a sweep that ends a second before the limit", limit - 1, false},
        {"a sweep still going at the limit", limit + 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto warnings = [&] {
            return capture_->find("Pre-backup cleanup_agol timed out after 300s -- continuing", logging::WARNING).size();
        };
        const std::size_t warned = warnings();
        const std::size_t printed = console().size();
        auto swept = std::make_shared<std::atomic<bool>>(false);
        RunServices services = recording_services();
        services.cleanup_agol = [takes = c.sweep_takes, swept](const StatePtr&) {
            sleep_for(takes);
            swept->store(true);
        };
        ScopedRunServices scoped(services);
        auto clock = std::make_shared<VirtualClock>();
        set_clock(clock);
        double waited = 0;
        {
            VirtualClock::Member member(clock);
            _rb_pre_backup_cleanup(state_);
            waited = clock->monotonic();
        }
        // Left alone on the clock, an abandoned sweep runs out its time and ends.
        for (int i = 0; i < 1000 && !swept->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        set_clock(nullptr);
        EXPECT_TRUE(swept->load());

        EXPECT_NEAR(waited, c.named ? limit : c.sweep_takes, 0.1);
        const std::string out = console().substr(printed);
        EXPECT_TRUE(contains(out, "Starting: Sweeping stale temp items from portal...")) << out;
        EXPECT_EQ(contains(out, "Pre-backup cleanup is taking longer than expected -- continuing with backup."), c.named) << out;
        EXPECT_EQ(warnings() - warned, c.named ? 1u : 0u);
    }
}

}  // namespace
}  // namespace vellumir::conductor::testing
