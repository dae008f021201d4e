// `vellumir backup` as a timer runs it every night: the exit status says what the report says, a
// setting the command cannot use stops it before the portal is asked anything, every request of
// a run takes one proxy route whichever way it signs in, and a refresh token the portal rotated
// carries over to the next night.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.hpp"
#include "companions/run/config.hpp"
#include "companions/run/state.hpp"
#include "companions/secrets/credential_store.hpp"
#include "host/sample_backup.hpp"
#include "support/auth_fakes.hpp"
#include "support/forward_proxy.hpp"

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;


std::string oauth_config() { return (source_dir() / "examples" / "sample-portal-oauth.json").string(); }

// ---------------------------------------------------------------------------------------------
// The exit status: one small run per status, each scoped by a tag to the sample items that show it.
// A run that saves every item in full exits 0: the file types' run below, and the tag search of
// test_backup_command.cpp.

struct StatusCase {
    const char* name;
    const char* tag;
    int status;
    const char* issue;  // the summary's line for it
};
const StatusCase kStatusCases[] = {
    {"PartialExport", "parcels", 3, "     1 partial exports (some features missing)\n"},
    {"ShapefileOnly", "sewer", 3, "     1 shapefile-only exports (FGDB export failed)\n"},
    {"FailedItem", "contracts", 2, "     1 failed items\n"},
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, SaysWhatTheReportSays) {
    const auto& c = GetParam();
    TempDir tmp("vellumir-status");
    SamplePortal sample;
    const auto run = run_sample_backup(tmp, sample, {std::string("tags=") + c.tag});
    ASSERT_NE(run.status, -1) << run.out << run.err;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "ISSUES:\n") && contains(run.out, c.issue)) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Runs, ExitStatus, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Files members upload in the desktop apps' own formats are saved like any other file item: each
// under its type's folder, byte for byte what the portal serves. A type the portal spells as the
// client libraries do ("Microsoft Powerpoint") is the same type, in the same folder.
TEST(FileItemTypes, EveryDocumentedOneFileTypeIsSavedInItsTypeFolder) {
    const auto org = FakeOrg::load(source_dir() / "examples" / "sample-org.json");
    // (type, its folder)
    const std::vector<std::pair<std::string, std::string>> types = {
        {"Mobile Scene Package", ""}, {"Rule Package", ""}, {"Toolbox Package", ""}, {"Esri Classifier Definition", ""},
        {"ArcGIS Pro Add In", ""}, {"Mobile Basemap Package", ""}, {"3D Tiles Package", ""}, {"Explorer Map", ""},
        {"ArcPad Package", ""}, {"Desktop Add In", ""}, {"Explorer Add In", ""}, {"Windows Mobile Package", ""},
        {"Geoprocessing Sample", ""}, {"Basemap Package", ""}, {"ArcGIS Pro Configuration", ""},
        {"Image Collection", ""}, {"Code Sample", ""}, {"Desktop Application", ""},
        {"Desktop Application Template", ""}, {"Explorer Layer", ""}, {"Map Document", ""}, {"Map Template", ""},
        {"Globe Document", ""}, {"Scene Document", ""}, {"Published Map", ""}, {"Layout", ""},
        {"Workflow Manager Package", ""}, {"Esri Classification Schema", ""}, {"Statistical Data Collection", ""},
        {"Task File", ""}, {"Operations Dashboard Add In", ""}, {"CityEngine Web Scene", ""},
        {"AppBuilder Widget Package", ""}, {"Survey123 Add In", ""}, {"Native Application Installer", ""},
        {"Style", ""}, {"Microsoft Powerpoint", "Microsoft PowerPoint"}};
    std::vector<std::pair<const FakeItem*, std::string>> items;
    for (const auto& [type, folder] : types) {
        const auto it = std::find_if(org.items.begin(), org.items.end(), [&](const FakeItem& i) { return i.type == type; });
        ASSERT_NE(it, org.items.end()) << "the sample organization holds no " << type;
        items.emplace_back(&*it, folder.empty() ? type : folder);
    }
    TempDir tmp("vellumir-file-types");
    SamplePortal sample;
    // The sample's items of these types carry one of two tags, so one small run holds them all.
    // The portal address as pasted from a browser, with a trailing "/": used without it.
    const auto run =
        run_sample_backup(tmp, sample, {"tags=field kits,desktop", "portal_url=" + sample.portal.base_url() + "//"});
    ASSERT_NE(run.status, -1) << run.out << run.err;
    ASSERT_FALSE(run.folder.empty()) << run.out;
    EXPECT_FALSE(contains(run.out, "are not included in backups")) << run.out;
    for (const auto& [item, folder] : items) {
        SCOPED_TRACE(item->type);
        // A file of its kind made for the sample, or (documents no code here writes) the
        // portal's own bytes for the item.
        const auto answer = sample_data_answer(*item);
        const auto file = run.folder / folder / (item->title + "_" + item->id + fs::path(item->name).extension().string());
        ASSERT_TRUE(fs::exists(file)) << file << "\n" << run.out;
        EXPECT_EQ(read_file(file), answer ? answer->body : item->file_bytes());
    }
    EXPECT_FALSE(fs::exists(run.folder / "Microsoft Powerpoint")) << "one folder per type";
    EXPECT_FALSE(contains(run.out, "ISSUES:")) << run.out;
    EXPECT_EQ(run.status, 0) << "every item saved in full\n" << run.out;
    const auto requests = sample.portal.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_FALSE(contains(r.path, "//")) << r.method << " " << r.path;
    EXPECT_FALSE(sample.portal.requests("/portal/sharing/rest/content/items/").empty());
}

// The soft limits on open files and processes raised to the hard ones while it lives, so that the
// bound on thread_count is the fixed one wherever the test runs; the command inherits them.
class SoftLimitsRaised {
public:
    SoftLimitsRaised() {
        for (auto& [resource, old] : kept_) {
            ::getrlimit(resource, &old);
            rlimit raised = old;
            raised.rlim_cur = old.rlim_max;
            ::setrlimit(resource, &raised);
        }
    }
    ~SoftLimitsRaised() {
        for (const auto& [resource, old] : kept_) ::setrlimit(resource, &old);
    }
    SoftLimitsRaised(const SoftLimitsRaised&) = delete;
    SoftLimitsRaised& operator=(const SoftLimitsRaised&) = delete;

private:
    std::array<std::pair<int, rlimit>, 2> kept_{{{RLIMIT_NOFILE, {}}, {RLIMIT_NPROC, {}}}};
};

// ---------------------------------------------------------------------------------------------
// Settings the command cannot use: refused before the portal is asked anything.

// The sample configuration aimed at `sample` and saving under `tmp`, with `changes` written over
// its members, as a file of the test's own: a refusal then names this file.
fs::path settings_file(const TempDir& tmp, const SamplePortal& sample, const std::string& name,
                       const nlohmann::json& changes, const fs::path& base = sample_config()) {
    auto settings = nlohmann::json::parse(read_file(base));
    settings["portal_url"] = sample.portal.base_url();
    settings["save_path"] = (tmp / "backups").string();
    settings.merge_patch(changes);
    const auto path = tmp / name;
    write_file(path, settings.dump(2));
    return path;
}

// Every setting the run cannot use ends the command with status 64 and one line that names the
// setting, where its value came from (the file, or --set) and what it accepts; the portal is
// asked nothing and no backup folder is made.
TEST(SettingsCheck, RefusesBeforeThePortalIsAskedAnything) {
    TempDir tmp("vellumir-settings");
    SamplePortal sample;
    fs::create_directories(tmp / "backups");
    const auto broken = tmp / "broken.json";
    write_file(broken, "{\n  \"portal_url\": \"https://127.0.0.1:8790/portal\",\n  \"username\": \"demo_admin\",\n}\n");
    const auto misspelt = tmp / "misspelt.json";
    write_file(misspelt, R"({"username": "demo_admin", "password": "Vellumir-Demo-2024!", "thread_cont": 8})");
    const auto huge = tmp / "huge.json";
    write_file(huge, "{\n  \"username\": \"demo_admin\",\n  \"thread_count\": 30000000000000000000\n}\n");
    const SoftLimitsRaised limits;
    const std::string workers = "expected a whole number from 1 to " + std::to_string(BackupConfig::max_thread_count());
    enum class From { kFile, kSet, kNeither };  // where the line says the value came from
    struct Case {
        const char* name;
        nlohmann::json file;            // written over the sample configuration's members
        std::vector<std::string> sets;  // --set options
        From from;
        std::string line;               // the line, after "vellumir: " and where the value came from
        fs::path config = {};           // a file of its own instead
        int status = 64;
    };
    const nlohmann::json none = nlohmann::json::object();
    const std::string sort_choices =
        R"("item type", "owner-item type", "Owner-Folder-Item Type" or "Group-Item Type" (in any letter case))";
    const std::string portal = R"(Invalid value for setting "portal_url": expected an https address without a query or )"
                               R"(fragment, such as https://gis.example.org/portal (plain http only to this machine), got )";
    const std::string prefix = R"(Invalid value for setting "filename_prefix": expected the start of a folder's name, )"
                               R"(without "/", "\" or NUL (\u0000), and not "." or "..", got )";
    const std::string proxy = R"(Invalid value for setting "proxy_string": Proxy URL/port in unsupported format. Use )"
                              R"(format: proxy.example.com:8080 or http://proxy.example.com:8080)";
    const std::string key = "a2V5";
    const std::vector<Case> cases = {
        {"sort by a mistyped choice", none, {"sort_option=by owner"}, From::kSet,
         R"(Invalid value for setting "sort_option": "by owner" is not one of its choices )" + sort_choices},
        {"a mistyped choice in the file", {{"sort_option", "by owner"}}, {}, From::kFile,
         R"(Invalid value for setting "sort_option": "by owner" is not one of its choices )" + sort_choices},
        {"item types by half a choice", none, {"item_types=Feature Services"}, From::kSet,
         R"(Invalid value for setting "item_types": "Feature Services" is not one of its choices "All Items", )"
         R"("Feature Services Only" or "All items except cached tile layers" (in any letter case))"},
        {"service definitions in capitals", none, {"get_sd=Yes"}, From::kSet,
         R"(Invalid value for setting "get_sd": "Yes" is not one of its choices "yes" or "no")"},
        {"protection in lower case", none, {"protect_items=protect"}, From::kSet,
         R"(Invalid value for setting "protect_items": "protect" is not one of its choices "", "Protect" or "Unprotect")"},
        {"storage elsewhere", none, {"storage_type=disk"}, From::kSet,
         R"(Invalid value for setting "storage_type": "disk" is not one of its choices "local", "s3" or "azure" )"
         R"((in any letter case))"},
        {"no backup folder", none, {"save_path="}, From::kSet,
         R"(Setting "save_path" is missing or empty: the folder under which the backup is made)"},
        {"a backup folder holding NUL", {{"save_path", std::string("/srv/back\0ups", 13)}}, {}, From::kFile,
         R"(Invalid value for setting "save_path": expected a folder's path without NUL (\u0000), got "/srv/back\u0000ups")"},
        {"no portal address", none, {"portal_url="}, From::kSet,
         R"(Setting "portal_url" is missing or empty: the address of the organization or portal to back up)"},
        {"a file address", {{"portal_url", "file:///srv/portal"}}, {}, From::kFile, portal + "an address without a host name"},
        {"an address without its scheme", none, {"portal_url=gis.example.org/portal"}, From::kSet,
         portal + "an address without https://"},
        {"an address with a query", none, {"portal_url=https://gis.example.org/portal?f=json"}, From::kSet,
         portal + "an address with a query or fragment"},
        {"plain http to another machine", {{"portal_url", "http://gis.example.org/portal"}}, {}, From::kFile,
         portal + "plain http to gis.example.org, which is not this machine"},
        {"a password without its user", none, {"username="}, From::kSet,
         R"(Setting "username" is missing or empty: the account that signs in with the password)"},
        // The token the file lacks is the file's to give, though --set took the password away.
        {"no password and no refresh token", none, {"password="}, From::kFile,
         R"(Setting "oauth_refresh_token" is missing or empty: without a password the run signs in with a )"
         R"(refresh token, and none is kept from an earlier run)"},
        {"a refresh token without its application", none, {"oauth_client_id="}, From::kSet,
         R"(Setting "oauth_client_id" is missing or empty: the application the refresh token was issued to)",
         settings_file(tmp, sample, "oauth.json", none, oauth_config())},
        {"a proxy without a port", none, {"proxy_string=proxy.example.com"}, From::kSet, proxy},
        {"a proxy without a port in the file", {{"proxy_string", "proxy.example.com"}}, {}, From::kFile, proxy},
        {"a hundred thousand workers", none, {"thread_count=100000"}, From::kSet,
         R"(Invalid value for setting "thread_count": )" + workers + ", got 100000"},
        {"three billion workers", none, {"thread_count=3000000000"}, From::kSet,
         R"(Invalid value for setting "thread_count": )" + workers + ", got 3000000000"},
        {"half a minute", none, {"timeout_minutes=0.5"}, From::kSet,
         R"(Invalid value for setting "timeout_minutes": expected a number from 1 to 1000000, got 0.5)"},
        {"a timeout past a million minutes", none, {"timeout_minutes=1e18"}, From::kSet,
         R"(Invalid value for setting "timeout_minutes": expected a number from 1 to 1000000, got 1e+18)"},
        // A sign typed by mistake would put the window's start in the future.
        {"an incremental window below zero", none, {"incremental_days=-1"}, From::kSet,
         R"(Invalid value for setting "incremental_days": expected a number of days from 0 (0: no incremental )"
         R"(window), got -1)"},
        {"an incremental window below zero in the file", {{"incremental_days", -0.5}}, {}, From::kFile,
         R"(Invalid value for setting "incremental_days": expected a number of days from 0 (0: no incremental )"
         R"(window), got -0.5)"},
        {"an SMTP port past 65535", none, {"smtp_port=99999"}, From::kSet,
         R"(Invalid value for setting "smtp_port": expected a whole number from 1 to 65535, got 99999)"},
        {"an SMTP port below zero in the file", {{"smtp_port", -1}}, {}, From::kFile,
         R"(Invalid value for setting "smtp_port": expected a whole number from 1 to 65535, got -1)"},
        {"SMTP port 0", none, {"smtp_port=0"}, From::kSet,
         R"(Invalid value for setting "smtp_port": expected a whole number from 1 to 65535, got 0)"},
        {"a prefix with a separator", none, {"filename_prefix=nightly/../../etc"}, From::kSet,
         prefix + R"("nightly/../../etc")"},
        {"a prefix holding NUL", {{"filename_prefix", std::string("Nightly\0x", 9)}}, {}, From::kFile,
         prefix + R"("Nightly\u0000x")"},
        {"S3 without a bucket", none, {"storage_type=s3"}, From::kFile,
         R"(Setting "s3_bucket" is missing or empty: the bucket storage_type "s3" uploads to (3-63 lower-case )"
         R"(letters, digits, '.' or '-'))"},
        {"an S3 bucket named with capitals", {{"storage_type", "s3"}}, {"s3_bucket=Nightly"}, From::kSet,
         R"(Invalid value for setting "s3_bucket": expected a bucket name of 3-63 lower-case letters, digits, '.' or '-')"},
        {"S3 without its keys", {{"storage_type", "s3"}, {"s3_bucket", "nightly"}}, {}, From::kFile,
         R"(Setting "s3_access_key" is missing or empty: storage_type "s3" signs every request with it and s3_secret_key)"},
        {"S3 without its secret key", {{"storage_type", "s3"}, {"s3_bucket", "nightly"}}, {"s3_access_key=AKIAEXAMPLE"},
         From::kFile,
         R"(Setting "s3_secret_key" is missing or empty: storage_type "s3" signs every request with s3_access_key and it)"},
        {"an S3 endpoint over plain http",
         {{"storage_type", "s3"}, {"s3_bucket", "nightly"}, {"s3_access_key", "k"}, {"s3_secret_key", "s"}},
         {"s3_endpoint=http://s3.example.org"}, From::kSet,
         R"(Invalid value for setting "s3_endpoint": expected an https address (plain http only to this machine))"},
        {"Azure without a connection string", {{"storage_type", "azure"}, {"azure_container", "nightly"}}, {},
         From::kFile,
         R"(Setting "azure_connection_string" is missing or empty: storage_type "azure" reaches its container with )"
         R"(AccountName and AccountKey, or BlobEndpoint and SharedAccessSignature)"},
        {"an Azure connection string without a key",
         {{"storage_type", "azure"}, {"azure_container", "nightly"}, {"azure_connection_string", "AccountName=acct"}}, {},
         From::kFile,
         R"(Invalid value for setting "azure_connection_string": expected AccountKey or SharedAccessSignature)"},
        {"an Azure container with a slash",
         {{"storage_type", "azure"}, {"azure_connection_string", "AccountName=acct;AccountKey=" + key}},
         {"azure_container=a/b"}, From::kSet,
         R"(Invalid value for setting "azure_container": expected a container name of 3-63 lower-case letters, )"
         R"(digits or '-', not starting or ending with '-')"},
        {"a number no whole number holds", none, {}, From::kFile,
         R"(Invalid value for setting "thread_count" at line 3, column 19: the number does not fit a whole number)", huge},
        {"a mistyped --set", none, {"thread_cont=8"}, From::kSet, R"(Unknown setting "thread_cont" (did you mean thread_count?))"},
        {"a mistyped key", none, {}, From::kFile, R"(Unknown setting "thread_cont" (did you mean thread_count?))", misspelt},
        {"a comma before the closing brace", none, {}, From::kNeither,
         "Settings file " + broken.string() + " is not valid JSON: the error is at line 4, column 1", broken},
        // Within their ranges and choices, the run starts; the missing backup folder then stops
        // it, as its own check, before sign-in.
        {"every value within its range",
         {{"incremental_days", 0}, {"smtp_port", 65535}},
         {"sort_option=Owner-Item Type", "item_types=feature services only", "get_sd=no", "protect_items=Unprotect",
          "storage_type=LOCAL", "smtp_port=1", "incremental_days=0.5", "filename_prefix=Nightly.Backup",
          "save_path=" + (tmp / "no-such-folder").string()},
         From::kNeither, "The chosen directory cannot be accessed", {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SampleRunEnvironment environment;
        const auto config = c.config.empty() ? settings_file(tmp, sample, "settings.json", c.file) : c.config;
        std::vector<std::string> args = {std::string(VELLUMIR_BINARY_DIR) + "/bin/vellumir", "backup", "--config",
                                         config.string()};
        for (const auto& set : c.sets) args.insert(args.end(), {"--set", set});
        int status = -1;
        {
            ChildProcess child(args, tmp / "out.txt", tmp / "err.txt");
            status = child.wait(whole_run_limit());
        }
        const std::string out = read_file(tmp / "out.txt"), err = read_file(tmp / "err.txt");
        EXPECT_EQ(status, c.status) << out << err;
        if (c.status == 64) {
            const std::string from = c.from == From::kFile ? config.string() + ": " : c.from == From::kSet ? "--set: " : "";
            EXPECT_TRUE(out.empty()) << out;
            EXPECT_EQ(err, "vellumir: " + from + c.line + "\n") << "one line naming the setting";
        } else {
            EXPECT_TRUE(contains(out + err, c.line)) << out << err;
        }
        EXPECT_TRUE(fs::is_empty(tmp / "backups"));
        EXPECT_TRUE(sample.portal.requests().empty()) << sample.portal.requests().front().path;
    }
}

// ---------------------------------------------------------------------------------------------
// A token file others could read or replace: the command stops with one line and status 64 before
// it sends anything, a token least of all.

TEST(TokenFileCheck, OneOthersCouldReadOrReplaceStopsTheRunBeforeThePortalIsAsked) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> plant;
        const char* says;
        bool needs_root;  // only the superuser gives a file away
    };
    const std::vector<Case> cases = {
        {"readable by everyone", [](const fs::path& f) { fs::permissions(f, fs::perms(0644)); },
         "other users can read it (mode 0644)", false},
        {"a link", [](const fs::path& f) {
             fs::rename(f, f.parent_path() / "elsewhere.json");
             fs::create_symlink(f.parent_path() / "elsewhere.json", f);
         },
         "it is a symbolic link", false},
        {"another user's", [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0); },
         "it belongs to another user (uid 65534", true},
    };
    SamplePortal sample;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        TempDir tmp("vellumir-token-file");
        const auto state_folder = tmp / "state";
        // The token file a run of this configuration keeps, written as the run writes it.
        {
            const ScopedStateFolder folder(state_folder);
            auto config = std::make_shared<BackupConfig>(BackupConfig::from_json_file(oauth_config()));
            config->apply_override("portal_url=" + sample.portal.base_url());
            auth::use_kept_refresh_token(*config);
            auto state = std::make_shared<BackupState>();
            state->_config = config;
            auth::_persist_rotated_refresh_token(state, "rt-kept-0001");
        }
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(state_folder)) files.push_back(e.path());
        ASSERT_EQ(files.size(), 1u);
        c.plant(files[0]);
        setenv("STATE_DIRECTORY", state_folder.c_str(), 1);
        const auto run = run_sample_backup(tmp, sample, {"tags=budget"}, oauth_config());
        unsetenv("STATE_DIRECTORY");
        EXPECT_EQ(run.status, 64) << run.out << run.err;
        EXPECT_EQ(run.err.rfind("vellumir: Refusing the state file " + files[0].string() + ": ", 0), 0u) << run.err;
        EXPECT_TRUE(contains(run.err, c.says)) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
        EXPECT_FALSE(contains(run.out + run.err, "rt-kept-0001"));
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_TRUE(run.folder.empty());
        EXPECT_TRUE(sample.portal.requests().empty()) << sample.portal.requests().front().path;
    }
}

// ---------------------------------------------------------------------------------------------
// One proxy route for every request of a run: sign-in, discovery, exports and downloads.

struct ProxyCase {
    const char* name;
    bool oauth;           // sign in with the stored refresh token, else the password
    bool environment;     // https_proxy names the proxy
    bool no_proxy;        // no_proxy names the portal's hosts
    bool proxy_string;    // the configuration names the proxy
    bool through_proxy;   // where every request must go
};
const ProxyCase kProxyCases[] = {
    {"PasswordThroughHttpsProxy", false, true, false, false, true},
    {"RefreshTokenThroughHttpsProxy", true, true, false, false, true},
    {"PasswordWithNoProxy", false, true, true, false, false},
    {"RefreshTokenWithNoProxy", true, true, true, false, false},
    {"PasswordThroughProxyString", false, false, true, true, true},
    {"RefreshTokenThroughProxyString", true, false, true, true, true},
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyRoute : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyRoute, EveryRequestTakesTheSameRoute) {
    const auto& c = GetParam();
    TempDir tmp("vellumir-proxy");
    SamplePortal sample;
    ForwardProxy proxy;
    if (c.environment) setenv("https_proxy", proxy.url().c_str(), 1);
    // The portal and its hosting server (server.localhost).
    if (c.no_proxy) setenv("no_proxy", "127.0.0.1,localhost", 1);
    std::vector<std::string> sets = {"owner_filter=bob_viewer"};
    if (c.proxy_string) sets.push_back("proxy_string=" + proxy.address());
    const auto run = run_sample_backup(tmp, sample, sets, c.oauth ? fs::path(oauth_config()) : sample_config());
    unsetenv("https_proxy");
    unsetenv("no_proxy");
    ASSERT_NE(run.status, -1) << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto requests = sample.portal.requests();
    ASSERT_GT(requests.size(), 20u);
    EXPECT_FALSE(sample.portal.requests(c.oauth ? "oauth2/token" : "generateToken").empty()) << "the sign-in's own request";
    std::size_t routed = 0;
    for (const auto& r : requests) {
        const bool carried = proxy.carried(r.peer_port);
        routed += carried ? 1 : 0;
        EXPECT_EQ(carried, c.through_proxy) << r.method << " " << r.host << r.path;
    }
    EXPECT_EQ(routed, c.through_proxy ? requests.size() : 0u);
    // The server.localhost services, reached through the proxy by name.
    EXPECT_EQ(contains(::testing::PrintToString(proxy.requests()), "CONNECT server.localhost:"), c.through_proxy)
        << ::testing::PrintToString(proxy.requests());
}

INSTANTIATE_TEST_SUITE_P(Runs, ProxyRoute, ::testing::ValuesIn(kProxyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// A rotated refresh token: stored by one run, used by the next.

struct KeptTokenCase {
    const char* name;
    std::string setting;  // where the configuration keeps a rotated token, as a --set
    std::string service;  // the credential store entry that holds it
};

class RotatedRefreshToken : public ::testing::TestWithParam<int> {};

TEST_P(RotatedRefreshToken, IsStoredByOneRunAndUsedByTheNext) {
    VELLUMIR_REQUIRE_SECRET_SERVICE();
    std::random_device rd;
    const std::string key = "nightly" + std::to_string(rd()) + std::to_string(rd());
    const KeptTokenCase cases[] = {
        {"schedule_id", "schedule_id=" + key, "Vellumir_OAuth_" + key},
        {"oauth_keyring_service", "oauth_keyring_service=vellumir-test-" + key, "vellumir-test-" + key},
    };
    const auto& c = cases[GetParam()];
    SCOPED_TRACE(c.name);
    SamplePortal sample;
    // The portal answers every refresh with a new token and forgets the one it replaced.
    sample.portal.set_refresh_token_rotation(true);
    const std::vector<std::string> sets = {"tags=budget", c.setting};
    for (int night = 1; night <= 2; ++night) {
        SCOPED_TRACE(night);
        TempDir tmp("vellumir-rotated");
        const auto run = run_sample_backup(tmp, sample, sets, oauth_config());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const auto kept = get_secret(c.service, "refresh_token");
        ASSERT_TRUE(kept) << "the rotated token is kept for the next night";
        EXPECT_NE(*kept, "demo-refresh-token-0001");
        EXPECT_FALSE(contains(run.out + run.err, *kept));
    }
    // Each night's sign-in presented the token the night before left, never the file's again.
    std::vector<std::string> presented;
    for (const auto& r : sample.portal.requests("oauth2/token"))
        if (r.param_or("grant_type", "") == "refresh_token") presented.push_back(r.param_or("refresh_token", ""));
    ASSERT_GE(presented.size(), 2u);
    EXPECT_EQ(std::count(presented.begin(), presented.end(), "demo-refresh-token-0001"), 1);
    delete_secret(c.service, "refresh_token");
}

std::string store_name(const ::testing::TestParamInfo<int>& info) {
    constexpr std::array names{"ScheduleId", "KeyringService"};
    return names.at(static_cast<std::size_t>(info.param));
}
INSTANTIATE_TEST_SUITE_P(Stores, RotatedRefreshToken, ::testing::Range(0, 2), store_name);

}  // namespace
}  // namespace vellumir::testing
