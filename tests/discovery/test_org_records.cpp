// The organization records export: "self.json", "users.json" and "groups.json" in their exact
// form, org_id, truncated listings and the own-content mode.

#include "discovery_fixture.hpp"

#include "support/refusals.hpp"
#include "support/test_env.hpp"

#include <filesystem>

namespace vellumir::testing {
namespace {

using nlohmann::ordered_json;

// Each test drives dd::_export_org_metadata against a fake portal: it sets the self, users and
// groups replies or scripts faults, runs the export, then checks the written files, the org id in
// the state, the logged requests and the warnings. SetUp points both the state's folder and the
// config's portal address at the fakes, so the export reads from the portal and writes to the
// temporary folder that exists() and file() look in.
class OrgRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        state = signed_in_state(portal);
        state->dirName = dir.path().string();
        config.portal_url = portal.base_url();
    }
    bool exists(const char* name) const { return std::filesystem::exists(dir / name); }
    std::string file(const char* name) const { return read_file(dir / name); }

    // Members are built in this order and destroyed in reverse. The clock and the log capture are
    // therefore in place before the portal exists and outlast it, and fakes must stay below portal
    // because it is built from it.
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    TempDir dir;
    FakePortal portal{admin_org()};
    OrgListingFakes fakes{portal};
    std::shared_ptr<BackupState> state;
    BackupConfig config;
};

TEST_F(OrgRecordsTest, AdministratorRunWritesTheThreeFilesExactly) {
    // The two raw literals join into one JSON body. It gathers what a serializer could change:
    // text beyond ASCII, an emoji, a control character, floats, empty containers, and the key "b"
    // placed before "a".
    fakes.set_self_body(
        R"({"name":"Örg ✓ 😀","id":"Org0123456789abc","isPortal":false,)"
        R"("nested":{"b":1,"a":[1.0,2.5e-7,null,true,{}],"empty":[]},"ctrl":"tab\there\u007f","quote":"\"/\\"})");
    fakes.set_users(RecordSource::of({ordered_json::parse(R"({"username":"amy","fullName":"Amy Ä","role":"org_admin"})"),
                                      ordered_json::parse(R"({"username":"bob","tags":[],"storageUsage":12})")}));
    fakes.set_groups(RecordSource::of({ordered_json::parse(R"({"title":"Team","id":"g1","owner":"amy"})")}));

    dd::_export_org_metadata(state, config);

    EXPECT_EQ(state->org_id, "Org0123456789abc");
    EXPECT_EQ(file("self.json"),
              "{\n"
              "  \"name\": \"\\u00d6rg \\u2713 \\ud83d\\ude00\",\n"
              "  \"id\": \"Org0123456789abc\",\n"
              "  \"isPortal\": false,\n"
              "  \"nested\": {\n"
              "    \"b\": 1,\n"
              "    \"a\": [\n"
              "      1.0,\n"
              "      2.5e-07,\n"
              "      null,\n"
              "      true,\n"
              "      {}\n"
              "    ],\n"
              "    \"empty\": []\n"
              "  },\n"
              "  \"ctrl\": \"tab\\there\\u007f\",\n"
              "  \"quote\": \"\\\"/\\\\\"\n"
              "}");
    EXPECT_EQ(file("users.json"),
              "[\n"
              "  {\n"
              "    \"username\": \"amy\",\n"
              "    \"fullName\": \"Amy \\u00c4\",\n"
              "    \"role\": \"org_admin\"\n"
              "  },\n"
              "  {\n"
              "    \"username\": \"bob\",\n"
              "    \"tags\": [],\n"
              "    \"storageUsage\": 12\n"
              "  }\n"
              "]");
    EXPECT_EQ(file("groups.json"),
              "[\n"
              "  {\n"
              "    \"title\": \"Team\",\n"
              "    \"id\": \"g1\",\n"
              "    \"owner\": \"amy\"\n"
              "  }\n"
              "]");
    // No temporary file may stay beside the finished listing.
    EXPECT_FALSE(exists("users.json.tmp"));

    // Two records fit in one page, so one request is expected. Its path carries the id taken from
    // the self reply, which is why that reply has to be read before the listings.
    const auto users = portal.requests("/portals/[^/]+/users");
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].rest_path, "/sharing/rest/portals/Org0123456789abc/users");
    const auto groups = portal.requests("/community/groups");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].param_or("q", ""), "orgid:Org0123456789abc");
    EXPECT_TRUE(state->discovery_warnings.empty());
}

TEST_F(OrgRecordsTest, TruncatedUsersAreWrittenWithOneWarningAndNoGroupsIsAnEmptyArray) {
    fakes.set_self_body(R"({"id":"Org0123456789abc"})");
    fakes.set_users(RecordSource::generated(250, OrgListingFakes::user_record));
    // Two pages are let through and the third meets 503 until its retries run out. With 250 users
    // and 100 to a page, 200 are saved and the last 50 are missing.
    std::vector<Fault> faults{Fault::ok(), Fault::ok()};
    faults.insert(faults.end(), 6, Fault::status(503));
    portal.script("/sharing/rest/portals/[^/]+/users", faults);
    config.portal_url += "/";  // the same URLs as without the slash

    dd::_export_org_metadata(state, config);

    // Parsing the file also shows that a listing cut short is still closed as valid JSON.
    EXPECT_EQ(ordered_json::parse(file("users.json")).size(), 200u);
    EXPECT_EQ(file("groups.json"), "[]");
    const std::string users_url = portal.base_url() + "/sharing/rest/portals/Org0123456789abc/users";
    ASSERT_EQ(state->discovery_warnings.size(), 1u);
    EXPECT_EQ(state->discovery_warnings[0],
              "Metadata export incomplete: pagination of " + users_url +
                  " stopped early (HTTP 503 after retries exhausted) after 200 record(s), so users.json / groups.json "
                  "may be truncated. Re-run the backup; if it persists, contact us for support.");
    // The slash added to portal_url must not show up as a double slash in the request path.
    EXPECT_EQ(portal.requests("/portals/self$").at(0).path, "/portal/sharing/rest/portals/self");
}

TEST_F(OrgRecordsTest, SelfReplyThatIsNotJsonWritesNothing) {
    portal.script("/sharing/rest/portals/self", {Fault::malformed_json()});
    // A marker value, so the check below can tell an untouched id from one that was cleared.
    state->org_id = "before";
    dd::_export_org_metadata(state, config);
    EXPECT_FALSE(exists("self.json"));
    EXPECT_FALSE(exists("users.json"));
    EXPECT_FALSE(exists("groups.json"));
    EXPECT_EQ(state->org_id, "before");
    EXPECT_TRUE(logs->has("HTTP failure [portals_self:non_json]"));
    EXPECT_TRUE(logs->has("Could not export portal/user/group info. Exception: ", logging::ERROR));
}

TEST_F(OrgRecordsTest, OwnContentRunsOnlyLearnTheOrgId) {
    config.nonadmin_version = true;
    // Forgets the requests made so far, so the check below counts those of the export alone.
    portal.clear_requests();
    state->org_id = "unset";
    // Without group-shared content an own-content run has no use for the org id, so it must not
    // ask for the self record at all.
    config.include_group_shared = false;
    dd::_export_org_metadata(state, config);
    EXPECT_TRUE(portal.requests("/portals/self").empty());
    EXPECT_EQ(state->org_id, "unset");

    // Group-shared items are filtered by organization, so the id is now fetched, but still no file
    // is written and no user listed.
    config.include_group_shared = true;
    dd::_export_org_metadata(state, config);
    EXPECT_EQ(state->org_id, "Org0123456789abc");
    EXPECT_FALSE(exists("self.json"));
    EXPECT_TRUE(portal.requests("/portals/[^/]+/users").empty());

    // A failed look-up keeps the id already held and logs a warning, where the administrator run
    // above logs an error.
    state->org_id = "kept";
    portal.script("/sharing/rest/portals/self", {Fault::malformed_json()});
    dd::_export_org_metadata(state, config);
    EXPECT_EQ(state->org_id, "kept");
    EXPECT_TRUE(logs->has("HTTP failure [portals_self:nonadmin_org_id]"));
    EXPECT_TRUE(logs->has("Could not fetch org_id for cross-org filtering: ", logging::WARNING));
}

// The portal's self record refused twice (429 or 503, Retry-After in each form), in an
// administrator run and an own-content one: asked again no sooner than the portal asked (or 5 s),
// and the org id learnt.
struct SelfRefusal {
    RefusalCase refusal;
    bool own_content;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SelfRefusal. Failure messages then show the case name.
void PrintTo(const SelfRefusal& c, std::ostream* os) { *os << (c.own_content ? "own_" : "admin_") << c.refusal.name; }

class OrgSelfRefusals : public OrgRecordsTest, public ::testing::WithParamInterface<SelfRefusal> {};

TEST_P(OrgSelfRefusals, TheSelfReadIsWaitedOutAndTheOrgIdLearnt) {
    const auto& c = GetParam();
    config.nonadmin_version = c.own_content;
    // An own-content run reads the self record only with this set. Without it those cases would
    // send no request.
    config.include_group_shared = true;
    state->org_id = "unset";
    const double start = wall_now();
    auto arrivals = std::make_shared<Arrivals>();
    // Two refusals and then the normal reply make the three arrivals expected below.
    portal.script("/sharing/rest/portals/self$", refused(c.refusal, 2, arrivals));
    dd::_export_org_metadata(state, config);
    EXPECT_EQ(state->org_id, "Org0123456789abc");
    EXPECT_EQ(exists("self.json"), !c.own_content);
    ASSERT_EQ(arrivals->times().size(), 3u);
    expect_waited(c.refusal, arrivals->times(), 5, start);
}

// Each refusal is paired with both kinds of run, so the suite has twice as many cases as
// refusal_cases().
std::vector<SelfRefusal> self_refusals() {
    std::vector<SelfRefusal> out;
    for (const auto& c : refusal_cases()) {
        out.push_back({c, false});
        out.push_back({c, true});
    }
    return out;
}

// GoogleTest needs unique parameter names, and the prefix separates the two runs of one refusal.
INSTANTIATE_TEST_SUITE_P(Discovery, OrgSelfRefusals, ::testing::ValuesIn(self_refusals()), [](const auto& info) {
    return std::string(info.param.own_content ? "own_" : "admin_") + info.param.refusal.name;
});

TEST(IndentedJson, LargeListsStreamInTheSameForm) {
    TempDir dir;
    std::vector<ordered_json> records;
    for (int i = 0; i < 3000; ++i) records.push_back(OrgListingFakes::user_record(i));
    dd::write_json_records(dir / "users.json", records);
    // The record-by-record writer must give the same bytes as serializing the whole array at once,
    // separators and final bracket included.
    EXPECT_EQ(read_file(dir / "users.json"), dd::to_indented_json(ordered_json(records)));
    dd::write_json_records(dir / "none.json", {});
    EXPECT_EQ(read_file(dir / "none.json"), "[]");
}

}  // namespace
}  // namespace vellumir::testing
