// What a run's end says about its scope, against the sample organization on the fake portal: the
// demoted account's run names its role and that it saw only its own items, in the console summary
// and the report's header; a tag no item carries is named in the short report of a run that found
// nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "companions/runtime/errors.hpp"
#include "conductor/results/results_fixture.hpp"
#include "conductor/signin/signin.hpp"
#include "discovery/discover.hpp"
#include "support/auth_fakes.hpp"

namespace vellumir::conductor::testing {
namespace {

using namespace std::chrono_literals;
using vellumir::testing::FakeOrg;
using vellumir::testing::FakePortal;
using vellumir::testing::OnlinePortal;

// The sample organization served over HTTPS, and a run state signed in to it as `username`
// with the backup folder and console of a results fixture.
struct ScopeRun {
    OnlinePortal online{FakeOrg::load(vellumir::testing::source_dir() / "examples" / "sample-org.json"),
                        FakePortal::Options{}};
    ResultsFixture f;

    explicit ScopeRun(const std::string& username) {
        auto state = online.make_state(false);
        state->item_registry = f.state->item_registry;
        state->dirName = f.state->dirName;
        state->_stdout_callback = f.state->_stdout_callback;
        f.state = state;
        f.config->username = username;
        f.config->portal_url = state->portal_url;
        f.config->is_agol = false;
        const std::string password =
            online->with_org([&](FakeOrg& org) { return org.find_user(username)->password; });
        f.config->password = Secret(password);
        PortalClientOptions options;
        options.session = state->session;
        auto gis = std::make_shared<PortalClient>(state->portal_url, username, password, options);
        state->gis.set(gis);
        state->global_token.set(gis->token());
    }
};

TEST(EndOfRunScope, TheDemotedAccountsRunSaysItSawOnlyItsOwnItemsAndItsRole) {
    ScopeRun run("bob_viewer");
    _rb_check_admin_role(run.f.config, run.f.state);
    ASSERT_TRUE(run.f.state->nonadmin_version) << run.f.printed();
    for (const char* id : {"b1", "b2"}) run.f.add(id, id, "Web Map", "bob_viewer");
    for (const char* id : {"b1", "b2"}) run.f.succeed(id);
    run.f.clear_console();

    _build_results_summary(run.f.state, run.f.config, wall_clock_now() - 10s);

    const std::string scope =
        "only the items owned by bob_viewer (role org_user, which lacks the privileges of an organization-wide backup)";
    const std::string console = run.f.printed();
    EXPECT_TRUE(has_text(console, "\nSize:     0.0 MB\nScope:    " + scope + "\n" + std::string(60, '-') + "\n"))
        << console;
    const std::string report = run.f.report();
    EXPECT_TRUE(has_text(report, "\nScope:        " + scope + "\n\n")) << report;
    EXPECT_LT(report.find("Scope:  "), report.find("SUMMARY")) << "in the header, before the counts";
}

TEST(EndOfRunScope, ATagNoItemCarriesIsNamedWhenTheRunFindsNothing) {
    ScopeRun run("demo_admin");
    auto& config = *run.f.config;
    config.tags = {"parcles"};
    try {
        discovery::discover_items(run.f.state, config);
        FAIL() << "the run found items tagged 'parcles'";
    } catch (const NoItemsWarning& e) {
        _rb_on_no_items_warning(e, run.f.state, run.f.config);
    }

    const std::string report = read_file(run.f.dir.path() / "Results.txt");
    EXPECT_TRUE(has_text(report, "\nOrganization: Contoso GIS\nFilters: no item matched tags 'parcles'\n\n")) << report;
    EXPECT_FALSE(has_text(report, "Scope:")) << "the administrator's run covered the whole organization";
    const std::string console = run.f.printed();
    EXPECT_TRUE(has_text(console, "Filters: no item matched tags 'parcles'\n")) << console;
    EXPECT_LT(console.find("Filters: "), console.find("Backup completed with warnings."));
}

}  // namespace
}  // namespace vellumir::conductor::testing
