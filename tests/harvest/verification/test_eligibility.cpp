// Item Export eligibility by role and ownership, and the probe of relationship type names.

#include "harvest/shared/export_library.hpp"
#include "harvest/verification/verification.hpp"
#include "harvest/harvest_fixture.hpp"

#include "companions/run/account_capabilities.hpp"
#include "companions/run/config.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vellumir::harvest {
namespace {

using testing::Fault;
using testing::FakeItem;
using testing::HarvestRun;
using testing::ScopedLogCapture;

// NoRecord: no role facts at all; RecordUnknown: a record whose role could not be read.
enum class Role { NoRecord, RecordUnknown, DefaultAdmin, NotAdmin };

// One row of the decision table. The two user names and the two owners are separate fields because
// the rows check precedence: `config_user` decides when `state_user` is empty, and `item_owner`
// decides when `owner_arg` is empty.
struct EligibilityCase {
    const char* name;
    Role role;
    bool own_content_run;
    std::string state_user;
    std::string config_user;
    std::string item_owner;
    std::string owner_arg;
    bool allowed;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `EligibilityCase`. A failing row then prints its name instead of the raw bytes of the struct.
void PrintTo(const EligibilityCase& c, std::ostream* os) { *os << c.name; }

class ItemExportEligibility : public ::testing::TestWithParam<EligibilityCase> {};

// Builds state, config and item from one row, then compares a single call's answer with `allowed`.
TEST_P(ItemExportEligibility, OwnerOrBuiltInAdministrator) {
    const auto& c = GetParam();
    auto state = std::make_shared<BackupState>();
    // `NoRecord` leaves the pointer unset, while `RecordUnknown` sets a record whose
    // `is_default_admin` is `nullopt`. Both must give the same answer in the table, yet they reach
    // it from different inputs.
    if (c.role != Role::NoRecord)
        state->account_capabilities = std::make_shared<const AccountCapabilities>(AccountCapabilities{
            .is_default_admin = c.role == Role::RecordUnknown ? std::nullopt
                                                              : std::optional<bool>(c.role == Role::DefaultAdmin)});
    state->nonadmin_version = c.own_content_run;
    state->username = c.state_user;
    BackupConfig config;
    config.username = c.config_user;
    PortalItem item;
    item.id = "a1b2";
    item.owner = c.item_owner;
    EXPECT_EQ(_can_use_item_export(state, item, &config, c.owner_arg), c.allowed);
}

// A known role settles the matter whatever the kind of run: the administrator passes even in an
// own-content run, and a known non-administrator fails on another's item even in an organization
// run. Without a known role, the kind of run decides. A missing owner or a missing user name on
// both sides allows the export. Owners compare by full case folding: "ÖLAF.STRASSE" and
// "ölaf.straße" both fold to "ölaf.strasse", which plain lower-casing would not achieve. Row names
// become test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Harvest, ItemExportEligibility,
    ::testing::Values(EligibilityCase{"AdministratorAnyOwner", Role::DefaultAdmin, true, "ops", "", "alice", "", true},
                      EligibilityCase{"CustomRoleOtherOwner", Role::NotAdmin, false, "ops", "", "alice", "", false},
                      EligibilityCase{"OwnerInOtherLetterCase", Role::NotAdmin, false, "Alice", "", "alice", "", true},
                      EligibilityCase{"OwnerAfterCaseFolding", Role::NotAdmin, false, "ÖLAF.STRASSE", "", "ölaf.straße", "",
                                      true},
                      EligibilityCase{"NoRoleFactsOwnContentRun", Role::NoRecord, true, "ops", "", "alice", "", false},
                      EligibilityCase{"NoRoleFactsOrganizationRun", Role::NoRecord, false, "ops", "", "alice", "", true},
                      EligibilityCase{"UnknownRoleOwnContentRun", Role::RecordUnknown, true, "ops", "", "alice", "", false},
                      EligibilityCase{"UnknownRoleOrganizationRun", Role::RecordUnknown, false, "ops", "", "alice", "", true},
                      EligibilityCase{"NotAdminOrganizationRun", Role::NotAdmin, false, "ops", "", "alice", "", false},
                      EligibilityCase{"ItemWithoutOwner", Role::NotAdmin, false, "ops", "", "", "", true},
                      EligibilityCase{"EmptyOwnerArgumentFallsBack", Role::NotAdmin, false, "alice", "", "alice", "", true},
                      EligibilityCase{"OwnerArgumentWins", Role::NotAdmin, false, "alice", "", "bob", "alice", true},
                      EligibilityCase{"ConfiguredUserName", Role::NotAdmin, false, "", "bob", "bob", "", true},
                      EligibilityCase{"NoUserNameAtAll", Role::NotAdmin, false, "", "", "bob", "", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Splits the comma-separated constant into a set, then removes the given names. The set is sorted,
// so it serves for membership only and can't stand in for the order of the constant.
std::set<std::string> all_names_but(std::initializer_list<std::string> left_out) {
    std::set<std::string> names;
    std::string_view all = ALL_RELATIONSHIP_TYPES;
    for (std::size_t start = 0;;) {
        const auto comma = all.find(',', start);
        // For the last name `comma` is `npos`, and the huge count is cut to the end of the text by
        // `substr`. The name is therefore stored before the loop breaks.
        names.emplace(all.substr(start, comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    for (const auto& n : left_out) names.erase(n);
    return names;
}

// The item id in the constructor must match the one in `probe_url`, since the probes are sent to
// that item's relatedItems address.
struct ProbeRun {
    HarvestRun run;
    std::string probe_url;
    ProbeRun() {
        run.add_item(FakeItem{.id = "a1b2", .title = "Roads", .type = "Web Map", .owner = "alice", .access = "org"});
        probe_url = run.state->portal_url + "/sharing/rest/content/items/a1b2/relatedItems";
    }
    std::vector<testing::FakeRequest> probes() { return run->requests(".*/relatedItems"); }
};

TEST(RelationshipTypes, RejectedNamesDroppedAndTheAnswerKeptForTheRun) {
    ProbeRun p;
    ScopedLogCapture logs;
    p.run.services().set_known_relationship_types(all_names_but({"Map2IndoorsConfig", "Notebook2WebTool"}));
    auto& log = logging::get_logger("vellumir.harvest.relationships");
    const auto accepted = _server_supported_relationship_types(p.run.state, p.probe_url, log);

    auto expected = std::string(ALL_RELATIONSHIP_TYPES);
    // Erasing the leading comma with the name keeps the list well formed, which works only for
    // names that aren't first. If a name were gone from the constant, `find` would give `npos` and
    // `erase` would throw, failing the test.
    for (const std::string name : {",Map2IndoorsConfig", ",Notebook2WebTool"}) expected.erase(expected.find(name), name.size());
    EXPECT_EQ(accepted, expected);
    EXPECT_TRUE(logs->has_exact(logging::WARNING,
                                "This portal rejected 2 relationship type name(s) (Map2IndoorsConfig, Notebook2WebTool); "
                                "relationship queries will use the 43 it accepts."));
    const auto probes = p.probes();
    // One probe goes out per name, rejected ones included: 43 accepted plus 2 rejected. This is an
    // assertion that stops the test because `probes[0]` is read next.
    ASSERT_EQ(probes.size(), 45u);
    EXPECT_EQ(probes[0].param("relationshipTypes"), "Map2Service");
    EXPECT_EQ(probes[0].param("direction"), "forward");
    EXPECT_EQ(probes[0].token, p.run.token);
    EXPECT_EQ(p.run.state->_relationship_types_supported.get(), expected);

    // With the earlier requests cleared, an empty list proves that the second call answered from
    // the value kept in the state.
    p.run->clear_requests();
    EXPECT_EQ(_server_supported_relationship_types(p.run.state, p.probe_url, log), expected);
    EXPECT_TRUE(p.probes().empty());
}

TEST(RelationshipTypes, OnlyAnExplicitRejectionDropsAName) {
    ProbeRun p;
    ScopedLogCapture logs;
    p.run.services().set_known_relationship_types(std::set<std::string>{});  // every name unknown
    // The faults are used up in order, one per probe, so the first three names meet a failure that
    // says nothing about the name itself. They stay in the list, and the remaining 45 - 3 = 42 are
    // rejected.
    p.run->script(".*/relatedItems", {Fault::status(502), Fault::malformed_json(), Fault::envelope(500, "Server error")});
    const auto accepted = _server_supported_relationship_types(p.run.state, p.probe_url, logging::root());
    EXPECT_EQ(accepted, "Map2Service,WMA2Code,Map2FeatureCollection");
    EXPECT_TRUE(logs->has("rejected 42 relationship type name(s)", logging::WARNING));
}

TEST(RelationshipTypes, AcceptingPortalStillLogsAndAnEmptyAnswerIsNotKept) {
    ProbeRun p;
    ScopedLogCapture logs;
    EXPECT_EQ(_server_supported_relationship_types(p.run.state, p.probe_url, logging::root()), ALL_RELATIONSHIP_TYPES);
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "This portal rejected 0 relationship type name(s) (none); relationship "
                                                  "queries will use the 45 it accepts."));

    auto other = p.run.state;
    // The first call left the full list in the state, which would be returned without probing.
    // Overwriting it with an empty string makes the next call ask the portal again.
    other->_relationship_types_supported.set("");
    p.run.services().set_known_relationship_types(std::set<std::string>{});
    EXPECT_EQ(_server_supported_relationship_types(other, p.probe_url, logging::root()), "");
    // Clearing after the first empty answer makes the count of 45 belong to the last call alone.
    p.run->clear_requests();
    EXPECT_EQ(_server_supported_relationship_types(other, p.probe_url, logging::root()), "");
    EXPECT_EQ(p.probes().size(), 45u) << "an empty answer is probed again";
}

}  // namespace
}  // namespace vellumir::harvest
