// `vellumir backup` against a sample portal: a complete run, a refused sign-in, a bad setting,
// Ctrl-C in the middle of a run, SIGTERM while the sign-in waits to try again, the update notice
// from a feed on loopback, and the allocator settings the command makes at its start.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/child_process.hpp"
#include "support/fake_portal.hpp"
#include "support/sample_org_fakes.hpp"
#include "support/test_env.hpp"

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDemoPassword = "Vellumir-Demo-2024!";
// The exit status of a run that ended with items not backed up: every export route is still a
// stand-in that records its items as failed.
constexpr int kSucceeded = 0;
constexpr int kEndedWithFailures = 2;


std::string binary(const std::string& name) { return std::string(VELLUMIR_BINARY_DIR) + "/bin/" + name; }
std::string example_config() { return (source_dir() / "examples" / "sample-portal.json").string(); }

class BackupCommand : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(save_path());
        // Keep the update check on loopback: nothing listens on port 9, so it fails at once.
        setenv("VELLUMIR_UPDATE_FEED", "http://127.0.0.1:9/none", 1);
        // The portals below speak HTTPS, as a real one does: over plain http the token never
        // reaches service, job and download addresses, and secured items could not be exported.
        setenv("SSL_CERT_FILE", (test_ca_dir() / "ca.pem").c_str(), 1);
        // Where a run keeps a renewed refresh token: this test's own.
        setenv("STATE_DIRECTORY", state_folder().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VELLUMIR_UPDATE_FEED");
        unsetenv("SSL_CERT_FILE");
        unsetenv("STATE_DIRECTORY");
    }
    fs::path state_folder() const { return tmp_.path() / "state"; }

    // Starts the sample portal and answers its base address.
    std::string start_sample_portal(std::optional<ChildProcess>& portal, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {binary("vellumir-sample-portal"), "--port", "0", "--https"};
        args.insert(args.end(), extra.begin(), extra.end());
        portal.emplace(args, tmp_.path() / "portal.out", tmp_.path() / "portal.err");
        return wait_for_first_line(tmp_.path() / "portal.out");
    }
    fs::path save_path() const { return tmp_.path() / "backups"; }

    int run(const std::string& portal_url, std::vector<std::string> extra = {},
            const std::string& config = example_config()) {
        // Every item waits 2 s before its work; many workers keep a run over the whole sample
        // organization short. Such a run still takes minutes under the sanitizers on a busy
        // machine (TLS on every call, the early retries' pause), hence the child's limit.
        std::vector<std::string> args = {binary("vellumir"), "backup", "--config", config,
                                         "--set", "portal_url=" + portal_url, "--set", "save_path=" + save_path().string(),
                                         "--set", "thread_count=64"};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess child(args, tmp_.path() / "out.txt", tmp_.path() / "err.txt");
        return child.wait(whole_run_limit());
    }
    std::string out() const { return read_file(tmp_.path() / "out.txt"); }
    std::string err() const { return read_file(tmp_.path() / "err.txt"); }

    std::vector<fs::path> backup_folders() const {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(save_path()))
            if (e.is_directory()) found.push_back(e.path());
        return found;
    }

    TempDir tmp_{"vellumir-cli"};
};

TEST_F(BackupCommand, CompleteRunAgainstTheSamplePortal) {
    std::optional<ChildProcess> portal;
    const std::string url = start_sample_portal(portal);
    ASSERT_FALSE(url.empty()) << read_file(tmp_.path() / "portal.err");

    EXPECT_EQ(run(url), kEndedWithFailures) << out() << err();
    const auto folders = backup_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(std::regex_match(folders[0].filename().string(),
                                 std::regex(R"(VellumirDemo_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})")));
    EXPECT_EQ(out().rfind("Vellumir for ArcGIS Online and Portal for ArcGIS v0.1.0\nStart Time: ", 0), 0u) << out();
    const std::string log = read_file(folders[0] / "Full_Log.log");
    for (const char* line : {"INFO - Start time: ", "INFO - Version: 0.1.0", "INFO - Config: username = demo_admin",
                             "INFO - Starting item discovery phase.", "INFO - Entering cleanup and finalization phase."})
        EXPECT_TRUE(contains(log, line)) << line;
    EXPECT_FALSE(contains(log + out() + err(), kDemoPassword));
    // The example maps dependencies: the report's entry for the sample scene names the layers it
    // uses by id, by a URL below a service's and inside a group layer, and its basemap.
    EXPECT_TRUE(contains(out(), "Dependency report written: dependencies.html\n")) << out();
    const std::string report = read_file(folders[0] / "dependencies.html");
    const auto scene = report.find("<h3>Harbor Pavement Scene <");
    ASSERT_NE(scene, std::string::npos) << report;
    const std::string entry = report.substr(scene, report.find("</div>", scene) - scene);
    for (const char* used : {"Pavement Scene Service Harbor", "Traffic Harbor", "City Basemap"})
        EXPECT_TRUE(contains(entry, ">" + std::string(used) + "</a>")) << used << "\n" << entry;
    portal->signal(SIGTERM);
    EXPECT_EQ(portal->wait(), 0);
}

// What discovery finds in the sample organization, counted from the fixture itself.
struct SampleCounts {
    std::size_t exportable = 0;  // every item less offline relics and left-behind export items
    std::size_t relics = 0;
    std::size_t tagged_water = 0;  // carrying the tag "water" in any letter case
    std::size_t listed_users = 0;
};

// A relic is a package or replica under the name an offline map area gives it; a tile package
// under a name of its own is exported like any file.
bool is_offline_relic(const FakeItem& i) {
    return (i.type == "Tile Package" || i.type == "SQLite Geodatabase") &&
           (i.name.starts_with("tile_") || i.name.starts_with("replica_"));
}

SampleCounts sample_counts() {
    const auto org = FakeOrg::load(source_dir() / "examples" / "sample-org.json");
    SampleCounts c;
    for (const auto& i : org.items) {
        const bool relic = is_offline_relic(i);
        const bool temporary = i.title.find("_TEMP_FOR_BACKUP_") != std::string::npos;
        if (relic) ++c.relics;
        if (relic || temporary) continue;
        ++c.exportable;
        for (const auto& t : i.tags)
            if (t == "water" || t == "Water" || t == "WATER") {
                ++c.tagged_water;
                break;
            }
    }
    for (const auto& u : org.users) c.listed_users += u.extra.value("listed", true) ? 1 : 0;
    return c;
}

// Each case is a whole run: one test per case, so each has its own time budget and cases run in
// parallel.
class DiscoveryScan : public BackupCommand, public ::testing::WithParamInterface<int> {};

TEST_P(DiscoveryScan, FindsTheSampleOrganizationsItems) {
    const auto counts = sample_counts();
    ASSERT_EQ(counts.relics, 4u);
    ASSERT_LT(counts.listed_users, FakeOrg::load(source_dir() / "examples" / "sample-org.json").users.size())
        << "a former employee's items are found only by the deep scan's sweep";
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::size_t found;
        bool deep;
        int status;  // the whole organization holds items that cannot be saved; the water items all can
    };
    const Case cases[] = {
        {"quick scan", {}, counts.exportable, false, kEndedWithFailures},
        {"deep scan", {"--set", "full_scan=true"}, counts.exportable, true, kEndedWithFailures},
        {"tag search", {"--set", "tags=water"}, counts.tagged_water, false, kSucceeded},
    };
    static_assert(std::size(cases) == 3, "the instantiation below names every case");
    std::optional<ChildProcess> portal;
    const std::string url = start_sample_portal(portal);
    ASSERT_FALSE(url.empty()) << read_file(tmp_.path() / "portal.err");
    {
        const Case& c = cases[GetParam()];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(url, c.extra), c.status) << out() << err();
        EXPECT_TRUE(contains(out(), "Found " + std::to_string(c.found) + " items to export\n")) << out();
        EXPECT_EQ(contains(out(), "Retrieving items for owner alice_gis\n"), c.deep);
        const auto folders = backup_folders();
        ASSERT_EQ(folders.size(), 1u);
        const std::string log = read_file(folders[0] / "Full_Log.log");
        const std::string registered =
            "INFO - Registered " + std::to_string(c.found) + " of " + std::to_string(c.found) + " discovered items for tracking.";
        EXPECT_TRUE(contains(log, registered)) << log;
        for (const char* file : {"self.json", "users.json", "groups.json"}) EXPECT_TRUE(fs::exists(folders[0] / file)) << file;
        if (c.deep) {
            EXPECT_TRUE(contains(log, "users.json: rewritten from " + std::to_string(counts.listed_users) + " dicts"));
            EXPECT_TRUE(contains(out(), "Orgwide sweep complete: "));
        }
        if (c.found == counts.exportable) {
            EXPECT_TRUE(contains(out(), "\nNOTE: " + std::to_string(counts.relics) +
                                            " items excluded (offline field collection relics):\n  - "))
                << out();
        }
        EXPECT_FALSE(contains(log + out() + err(), kDemoPassword));
    }
    portal->signal(SIGTERM);
    EXPECT_EQ(portal->wait(), 0);
}
std::string scan_name(const ::testing::TestParamInfo<int>& info) {
    constexpr std::array names{"QuickScan", "DeepScan", "TagSearch"};
    return names.at(static_cast<std::size_t>(info.param));
}
INSTANTIATE_TEST_SUITE_P(Scans, DiscoveryScan, ::testing::Range(0, 3), scan_name);

class ScopedBackup : public BackupCommand, public ::testing::WithParamInterface<int> {};

// Group, folder and group-shared discovery of the sample organization, counted from the fixture.
TEST_P(ScopedBackup, FindsItsItems) {
    const auto org = FakeOrg::load(source_dir() / "examples" / "sample-org.json");
    auto exportable = [](const FakeItem& i) {
        return !is_offline_relic(i) && i.title.find("_TEMP_FOR_BACKUP_") == std::string::npos;
    };
    auto group_id = [&](const std::string& title) {
        for (const auto& g : org.groups)
            if (g.title == title) return g.id;
        return std::string();
    };
    auto folder_id = [&](const std::string& title) {
        for (const auto& u : org.users)
            for (const auto& f : u.folders)
                if (f.title == title) return f.id;
        return std::string();
    };
    auto count = [&](const std::function<bool(const FakeItem&)>& keep) {
        std::size_t n = 0;
        for (const auto& i : org.items) n += exportable(i) && keep(i) ? 1 : 0;
        return n;
    };
    auto in_group = [](const FakeItem& i, const std::string& id) {
        return std::find(i.groups.begin(), i.groups.end(), id) != i.groups.end();
    };
    const auto works = group_id("Public Works"), open_data = group_id("Open Data"), crews = group_id("Field Crews");
    const auto field = folder_id("Field Data"), traffic = folder_id("Traffic");
    ASSERT_FALSE(works.empty() || open_data.empty() || crews.empty() || field.empty() || traffic.empty());
    const FakeUser* bob = nullptr;
    for (const auto& u : org.users)
        if (u.username == "bob_viewer") bob = &u;
    ASSERT_NE(bob, nullptr);

    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::size_t found;
        bool shared_scan = false;  // the member's group-shared scan runs
    };
    const Case cases[] = {
        {"groups", {"--set", "groups=Public Works, open data"},
         count([&](const FakeItem& i) { return in_group(i, works) || in_group(i, open_data); })},
        {"folders", {"--set", "folders=Field Data,traffic"},
         count([&](const FakeItem& i) { return i.folder == field || i.folder == traffic; })},
        {"owner-folder sort", {"--set", "sort_option=Owner-Folder-Item Type"}, count([](const FakeItem&) { return true; })},
        {"group-shared, signed in as a member",
         {"--set", "username=bob_viewer", "--set", "password=Bob-Demo-2024!", "--set", "nonadmin_version=true", "--set",
          "include_group_shared=true"},
         // Every item the member may view: its own, the organization's and its group's.
         count([&](const FakeItem& i) { return org.can_view(bob, i) || in_group(i, crews); }), true},
    };
    static_assert(std::size(cases) == 4, "the instantiation below names every case");
    const Case& c = cases[GetParam()];
    ASSERT_GT(c.found, 0u);
    std::optional<ChildProcess> portal;
    const std::string url = start_sample_portal(portal);
    ASSERT_FALSE(url.empty()) << read_file(tmp_.path() / "portal.err");
    EXPECT_EQ(run(url, c.extra), kEndedWithFailures) << out() << err();
    EXPECT_TRUE(contains(out(), "Found " + std::to_string(c.found) + " items to export\n")) << out();
    EXPECT_FALSE(contains(out(), "WARNING")) << out();
    EXPECT_EQ(contains(out(), "Scanning 1 group(s) for shared items...\n"), c.shared_scan) << out();
    portal->signal(SIGTERM);
    EXPECT_EQ(portal->wait(), 0);
}
std::string scope_name(const ::testing::TestParamInfo<int>& info) {
    constexpr std::array names{"Groups", "Folders", "OwnerFolderSort", "GroupSharedAsMember"};
    return names.at(static_cast<std::size_t>(info.param));
}
INSTANTIATE_TEST_SUITE_P(Scopes, ScopedBackup, ::testing::Range(0, 4), scope_name);

TEST_F(BackupCommand, PrintsTheUpdateNoticeOnlyWhenTheFeedAnnouncesANewerVersion) {
    struct Case {
        const char* announced;
        bool notice;
    };
    for (const Case c : {Case{"99.0.0", true}, Case{"0.1.0", false}}) {
        SCOPED_TRACE(c.announced);
        std::optional<ChildProcess> portal;
        const std::string url = start_sample_portal(portal, {"--announce-version", c.announced});
        ASSERT_FALSE(url.empty()) << read_file(tmp_.path() / "portal.err");
        const std::string root = url.substr(0, url.rfind("/portal"));
        setenv("VELLUMIR_UPDATE_FEED", (root + "/sampleorg").c_str(), 1);

        // One member's dozen items: the notice comes before discovery, so a whole organization
        // would only make the test slower.
        EXPECT_EQ(run(url, {"--set", "owner_filter=bob_viewer"}), 0) << out() << err();
        EXPECT_EQ(contains(out(), "This sample feed announces a newer version."), c.notice) << out();
        EXPECT_EQ(contains(out(), "99.0.0"), c.notice) << out();
        EXPECT_TRUE(contains(out(), "Backup process starting.")) << out();
        portal->signal(SIGTERM);
        EXPECT_EQ(portal->wait(), 0);
        for (const auto& folder : backup_folders()) fs::remove_all(folder);
    }
}

TEST_F(BackupCommand, UsageErrorsExitWithOneDocumentedStatus) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out, err;  // texts each stream holds; a refusal's first line is "vellumir: " and `err`
        bool whole_out = false;  // `out` is all the standard output holds
    };
    const std::string missing = (tmp_.path() / "missing.json").string();
    const std::vector<Case> cases = {
        {"unknown subcommand", {"frobnicate"}, 64, "", "unknown subcommand 'frobnicate'"},
        {"no subcommand", {}, 64, "", "A subcommand is required"},
        {"no configuration", {"backup"}, 64, "", "--config is required"},
        {"unknown option and no configuration", {"backup", "--nonsense"}, 64, "",
         "The following argument was not expected: --nonsense"},
        {"missing configuration file", {"backup", "--config", missing}, 64, "", "--config: File does not exist: " + missing},
        {"unknown option", {"backup", "--config", example_config(), "--fast"}, 64, "",
         "The following argument was not expected: --fast"},
        {"version", {"--version"}, 0, std::string("vellumir ") + VELLUMIR_VERSION + "\n", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {binary("vellumir")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        int status = -1;
        {
            ChildProcess child(args, tmp_.path() / "out.txt", tmp_.path() / "err.txt");
            status = child.wait(std::chrono::seconds(30));
        }
        EXPECT_EQ(status, c.status) << err();
        EXPECT_TRUE(c.whole_out ? out() == c.out : contains(out(), c.out)) << out();
        if (c.status == 64)
            EXPECT_EQ(err(), "vellumir: " + c.err + "\nRun with --help for more information.\n");
        else
            EXPECT_EQ(err(), c.err);
        EXPECT_TRUE(backup_folders().empty());
    }
}

// Both help texts list every exit status and every documentation page the package installs (all
// but the pages about the source tree), and name no page that is not there.
TEST_F(BackupCommand, HelpNamesTheExitStatusesAndTheDocumentationPages) {
    const std::vector<std::string> source_tree_pages = {"docs/sample-portal.md", "docs/benchmarks.md"};
    std::vector<std::string> pages = {"README.md"};
    for (const auto& entry : fs::directory_iterator(source_dir() / "docs"))
        if (entry.path().extension() == ".md") pages.push_back("docs/" + entry.path().filename().string());
    std::erase_if(pages, [&](const std::string& page) {
        return std::find(source_tree_pages.begin(), source_tree_pages.end(), page) != source_tree_pages.end();
    });
    ASSERT_GT(pages.size(), 1u);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"backup", "--help"}}) {
        SCOPED_TRACE(args.front());
        std::vector<std::string> command = {binary("vellumir")};
        command.insert(command.end(), args.begin(), args.end());
        {
            ChildProcess help(command, tmp_.path() / "out.txt", tmp_.path() / "err.txt");
            ASSERT_EQ(help.wait(std::chrono::seconds(30)), 0) << err();
        }
        const std::string text = out();
        for (const char* status : {"  0    ", "  1    ", "  2    ", "  3    ", "  4    ", "  64   ", "  129  ", "  130  ", "  143  "})
            EXPECT_TRUE(contains(text, std::string("\n") + status)) << text;
        for (const auto& page : pages) EXPECT_TRUE(contains(text, "  " + page + " ")) << page << "\n" << text;
        for (const auto& page : source_tree_pages) EXPECT_FALSE(contains(text, page)) << page << "\n" << text;
        const std::regex named(R"((?:docs/)?[A-Za-z_-]+\.md)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it)
            EXPECT_TRUE(fs::exists(source_dir() / it->str())) << it->str();
    }
}

TEST_F(BackupCommand, MalformedUpdateFeedSettingIsRefused) {
    setenv("VELLUMIR_UPDATE_FEED", "ftp://example/x", 1);
    EXPECT_EQ(run("http://127.0.0.1:9/portal"), 1);
    EXPECT_TRUE(contains(err(), "VELLUMIR_UPDATE_FEED")) << err();
}

TEST_F(BackupCommand, SignsInWithAStoredRefreshTokenAndReachesDiscovery) {
    FakePortal portal(FakeOrg::load(source_dir() / "examples" / "sample-org.json"), {.https = true});
    SampleOrgFakes fakes(portal);
    const std::string config = (source_dir() / "examples" / "sample-portal-oauth.json").string();
    // As a system service runs it: a schedule's run with no session bus, so no credential store.
    std::optional<std::string> bus;
    if (const char* b = std::getenv("DBUS_SESSION_BUS_ADDRESS")) bus = b;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // One member's items are enough to see the sign-in hold through a run.
    const int status = run(portal.base_url(), {"--set", "owner_filter=bob_viewer", "--set", "schedule_id=nightly"}, config);
    if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
    EXPECT_EQ(status, 0) << out() << err();
    // Sign-in is the one refresh before discovery's first search (beside the exchange of the
    // file's token, whose age the run cannot tell); a route's forced renewal later refreshes
    // through the same endpoint.
    const auto searches = portal.requests("/sharing/rest/search");
    ASSERT_FALSE(searches.empty());
    const auto refreshes = portal.requests("oauth2/token");
    EXPECT_EQ(std::count_if(refreshes.begin(), refreshes.end(),
                            [&](const FakeRequest& r) {
                                return r.index < searches.front().index && r.param_or("grant_type", "") == "refresh_token";
                            }),
              1);
    EXPECT_TRUE(portal.requests("generateToken").empty());
    const auto folders = backup_folders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string log = read_file(folders[0] / "Full_Log.log");
    EXPECT_TRUE(contains(log, "INFO - Starting item discovery phase.")) << log;
    EXPECT_FALSE(contains(log + out() + err(), "demo-refresh-token-0001"));
    // The file's token has no age the run can tell: it is renewed once, and as no credential
    // store answers, the new one is kept in the run's token file.
    EXPECT_EQ(std::count_if(refreshes.begin(), refreshes.end(),
                            [](const FakeRequest& r) { return r.param_or("grant_type", "") == "exchange_refresh_token"; }),
              1);
    EXPECT_TRUE(contains(log, "INFO - Renewed the OAuth refresh token; the new one is kept in the token file " +
                                  state_folder().string() + "/oauth-refresh-token-"))
        << log;
    EXPECT_FALSE(contains(log, "could not keep it")) << log;
}

TEST_F(BackupCommand, RefusedSignInIsReportedOnceAndFails) {
    FakePortal portal(FakeOrg::load(source_dir() / "examples" / "sample-org.json"), {.https = true});
    EXPECT_EQ(run(portal.base_url(), {"--set", "password=Not-The-Password-1"}), 1);
    EXPECT_TRUE(contains(out(), "The username or password is incorrect.")) << out();
    EXPECT_FALSE(contains(err(), "backup failed")) << err();
    EXPECT_FALSE(contains(out() + err(), "Not-The-Password-1"));
    EXPECT_TRUE(backup_folders().empty()) << "a folder with only its log is removed";
}

// The allocator settings a program made, as the preloaded recorder noted them
// (tests/host/mallopt_recorder.cpp): the first program's lines only.
struct MalloptRecord {
    int loaded_threads = -1;  // the threads the program had before its main
    std::vector<std::array<int, 3>> calls;  // setting, value, the threads at the call
};

MalloptRecord read_mallopt_record(const fs::path& file) {
    MalloptRecord record;
    std::istringstream lines(read_file(file));
    std::string line;
    int program = -1;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string kind;
        int pid = 0;
        words >> kind >> pid;
        if (kind == "loaded" && program < 0) {
            program = pid;
            words >> record.loaded_threads;
        } else if (kind == "mallopt" && pid == program) {
            std::array<int, 3> call{};
            words >> call[0] >> call[1] >> call[2];
            record.calls.push_back(call);
        }
    }
    return record;
}

// Runs the programs started in its scope with the recorder preloaded, noting into `file`.
class MalloptRecording : public ScopedPreload {
public:
    explicit MalloptRecording(const fs::path& file) : ScopedPreload(VELLUMIR_MALLOPT_RECORDER, "VELLUMIR_MALLOPT_RECORD", file) {}
};

// The command makes the allocator settings at its start: the calls configure_allocator() makes in
// a program that does nothing else, all of them while the command has no thread but its first
// (the arenas' cap binds only the threads started after it). Read at each call: the sanitizers'
// allocator ignores the settings, so their effects cannot be read back in this build.
TEST_F(BackupCommand, MakesTheAllocatorSettingsBeforeTheRunStartsAThread) {
    const fs::path reference_file = tmp_.path() / "configure_allocator.txt";
    {
        const MalloptRecording recording(reference_file);
        ChildProcess child({VELLUMIR_ALLOCATOR_CHILD, "configured"}, tmp_.path() / "child.out", tmp_.path() / "child.err");
        ASSERT_EQ(child.wait(), 0) << read_file(tmp_.path() / "child.err");
    }
    const auto reference = read_mallopt_record(reference_file);
    ASSERT_FALSE(reference.calls.empty()) << "the recorder sees configure_allocator() " << read_file(reference_file);

    // A run that starts (its log and its other threads) and ends at a refused sign-in. The
    // portal's threads start after the environment is set and end before it is put back: it is
    // not safe to change while another thread may read it.
    const fs::path record_file = tmp_.path() / "command.txt";
    {
        const MalloptRecording recording(record_file);
        FakePortal portal(FakeOrg::load(source_dir() / "examples" / "sample-org.json"), {.https = true});
        EXPECT_EQ(run(portal.base_url(), {"--set", "password=Not-The-Password-1"}), 1) << out() << err();
        EXPECT_FALSE(portal.requests("generateToken").empty()) << "the run began and asked for a token";
    }
    const auto made = read_mallopt_record(record_file);
    ASSERT_GT(made.loaded_threads, 0) << "the recorder was loaded into the command: " << read_file(record_file);
    std::vector<std::pair<int, int>> wanted, got;
    for (const auto& c : reference.calls) wanted.emplace_back(c[0], c[1]);
    for (const auto& c : made.calls) got.emplace_back(c[0], c[1]);
    EXPECT_EQ(got, wanted) << "the command's settings (setting, value) are configure_allocator()'s";
    for (const auto& [setting, value, threads] : made.calls)
        EXPECT_EQ(threads, made.loaded_threads) << "setting " << setting << " made once the command had " << threads
                                                << " threads";
}

TEST_F(BackupCommand, BadSettingFailsBeforeTheRun) {
    EXPECT_EQ(run("http://127.0.0.1:9/portal", {"--set", "thread_count=many"}), 64);
    EXPECT_TRUE(contains(err(), "thread_count")) << err();
    EXPECT_TRUE(backup_folders().empty());
}

TEST_F(BackupCommand, InterruptEndsTheRunAsACancellation) {
    FakePortal portal(FakeOrg::load(source_dir() / "examples" / "sample-org.json"), {.https = true});
    // Sign-in is slow enough for the interrupt to arrive while the run is in it.
    portal.script("/sharing/rest/generateToken", {Fault::delay(std::chrono::milliseconds(600))});
    std::vector<std::string> args = {binary("vellumir"), "backup", "--config", example_config(),
                                     "--set", "portal_url=" + portal.base_url(), "--set", "save_path=" + save_path().string()};
    ChildProcess child(args, tmp_.path() / "out.txt", tmp_.path() / "err.txt");
    // A loaded machine may take many seconds to start the sanitized command and reach sign-in.
    for (int i = 0; i < 12000 && portal.requests("generateToken").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(portal.requests("generateToken").empty()) << out() << err();
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 130) << out() << err();

    EXPECT_TRUE(contains(out(), "Backup cancelled.\n")) << out();
    const auto folders = backup_folders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string results = read_file(folders[0] / "Results.txt");
    const std::string bangs(70, '!');
    // The interrupt is noticed at the next phase boundary, whichever phase that is.
    EXPECT_EQ(results.rfind(bangs + "\nPARTIAL BACKUP - CANCELLED\n" + bangs + "\nThis backup was CANCELLED during \"", 0),
              0u)
        << results;
    EXPECT_TRUE(contains(results, "\" before it finished.\nThe totals below cover only what finished before it stopped.\n"))
        << results;
    EXPECT_TRUE(contains(out(), "BACKUP SUMMARY")) << "the partial report's summary is printed too";
    EXPECT_TRUE(contains(read_file(folders[0] / "Full_Log.log"), "INFO - Backup cancelled by user."));
}

// SIGTERM while the sign-in waits its 10 s before a second attempt: a stop, not a refused sign-in.
TEST_F(BackupCommand, StopDuringTheSignInsWaitEndsAsAStop) {
    FakePortal portal(FakeOrg::load(source_dir() / "examples" / "sample-org.json"), {.https = true});
    // Both attempts would fail as a network failure: without the stop the run ends with status 1.
    portal.script("/sharing/rest/generateToken", {Fault::drop(), Fault::drop()});
    std::vector<std::string> args = {binary("vellumir"), "backup", "--config", example_config(),
                                     "--set", "portal_url=" + portal.base_url(), "--set", "save_path=" + save_path().string()};
    ChildProcess child(args, tmp_.path() / "out.txt", tmp_.path() / "err.txt");
    const std::string waiting = "Retrying in 10 seconds...\n";
    // A loaded machine may take many seconds to start the sanitized command and reach sign-in.
    for (int i = 0; i < 12000 && !contains(out(), waiting); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(contains(out(), waiting)) << out() << err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 143) << out() << err();

    EXPECT_EQ(portal.requests("generateToken").size(), 1u) << "no second attempt after the stop";
    EXPECT_FALSE(contains(out() + err(), "Authentication failed")) << out() << err();
    EXPECT_TRUE(contains(out(), "Backup cancelled.\n")) << out();
    const auto folders = backup_folders();
    ASSERT_EQ(folders.size(), 1u);
    const std::string results = read_file(folders[0] / "Results.txt");
    const std::string bangs(70, '!');
    EXPECT_EQ(results.rfind(bangs + "\nPARTIAL BACKUP - CANCELLED\n" + bangs +
                                "\nThis backup was CANCELLED during \"Authenticating\" before it finished.\n",
                            0),
              0u)
        << results;
    EXPECT_TRUE(contains(read_file(folders[0] / "Full_Log.log"), "INFO - Backup cancelled by user."));
}

}  // namespace
}  // namespace vellumir::testing
