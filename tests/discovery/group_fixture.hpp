/*
 * Builds an organization with groups, folders and items, and runs group tests against a fake
 * portal that serves it. groups_org() extends admin_org() through the small builders, and
 * GroupTest passes the result to ScanTest, whose constructor makes the portal from it. SetUp needs
 * ScanTest's own SetUp first, then adds the group and folder fakes to the same portal. Items refer
 * to groups and folders by id, so an id changed in one list must change in the other.
 */
#pragma once
// What the group and folder tests share: an organization with groups that a title search must
// tell apart (a title inside a longer one, titles differing only in case or blanks, a comma in a
// title, a 32-character title, another organization's public group of the same title), users
// with folders (system accounts and an ArcGIS Online viewer among them), items shared to
// several groups, relics, temporary items and another organization's items.

#include "scan_fixture.hpp"

#include "discovery/groups_detail.hpp"
#include "support/group_folder_fakes.hpp"

#include <string>
#include <vector>

namespace vellumir::testing {

// Equals the org_id that ScanTest::SetUp gives the run state, so change both together.
inline constexpr const char* kOrgId = "Org0123456789abc";
inline constexpr const char* kOtherOrg = "OtherOrg00000001";
inline const std::string kRoads = "aaaa0000000000000000000000000001";
inline const std::string kRoadsMaint = "aaaa0000000000000000000000000002";
inline const std::string kParks = "aaaa0000000000000000000000000003";
inline const std::string kWater = "aaaa0000000000000000000000000004";
// Titled "water ": trimming alone or case folding alone does not make it equal to "Water"; only
// both together do.
inline const std::string kWaterBlank = "aaaa0000000000000000000000000005";
inline const std::string kNorthSouth = "aaaa0000000000000000000000000006";
inline const std::string kLongTitle = "aaaa0000000000000000000000000007";
inline const std::string kStrasse = "aaaa0000000000000000000000000008";
inline const std::string kForeignRoads = "bbbb0000000000000000000000000001";
inline const std::string kLongTitleText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";  // 32 characters, no "-"

// The owner is the same for every group, so the two groups titled "Roads" differ only in id,
// members, access and the extra fields set later.
inline FakeGroup group(const std::string& id, const std::string& title, std::vector<std::string> members = {},
                       const std::string& access = "org") {
    FakeGroup g;
    g.id = id;
    g.title = title;
    g.owner = "admin";
    g.access = access;
    g.members = std::move(members);
    return g;
}

inline FakeItem group_item(const std::string& id, const std::string& owner, const std::string& folder,
                           std::vector<std::string> groups, const std::string& type = "Web Map") {
    FakeItem i;
    i.id = id;
    i.title = "Item " + id;
    i.type = type;
    i.owner = owner;
    i.folder = folder;
    i.access = "shared";
    i.groups = std::move(groups);
    return i;
}

inline FakeOrg groups_org() {
    auto org = admin_org();
    // The returned pointer goes into org.users and dies when the vector grows, so use it before
    // the next user is added, as the viewer1 line does.
    auto user = [&](const std::string& name, std::vector<FakeFolder> folders, const std::string& role = "org_publisher") {
        FakeUser u = member(name);
        u.role = role;
        u.folders = std::move(folders);
        org.users.push_back(u);
        return &org.users.back();
    };
    user("alice", {{"fa-roads", "Roads"}, {"fa-parks", "Parks"}, {"fa-ns", "North, South"}});
    user("bob", {{"fb-roads", "Roads"}}, "org_user");
    user("esri_ops", {{"fo-ops", "Ops"}});
    user("esrianalyst", {{"fn-ana", "Analysis"}});
    user("viewer1", {{"fv-views", "Views"}})->extra = {{"level", "1"}};

    // The foreign "Roads" group must stay last, because the statement after this list marks
    // org.groups.back() as the other organization's.
    org.groups = {group(kRoads, "Roads", {"bob"}),
                  group(kRoadsMaint, "Roads Maintenance"),
                  group(kParks, "Parks", {"bob"}),
                  group(kWater, "Water"),
                  group(kWaterBlank, "water "),
                  group(kNorthSouth, "North, South Team"),
                  group(kLongTitle, kLongTitleText),
                  group(kStrasse, "Straße", {"bob"}),
                  group(kForeignRoads, "Roads", {}, "public")};
    org.groups.back().extra = {{"orgId", kOtherOrg}};

    // "foreign-1" must stay last here: back() is used below to give it its organization and public
    // access, before the temporary item and the relic are appended.
    org.items = {group_item("road-a", "alice", "fa-roads", {kRoads, kParks}),
                 group_item("road-b", "bob", "fb-roads", {kRoads}),
                 group_item("park-a", "alice", "fa-parks", {kParks}),
                 group_item("root-a", "alice", "", {}),
                 group_item("ns-a", "alice", "fa-ns", {kNorthSouth}),
                 group_item("strasse-a", "alice", "", {kStrasse}),
                 group_item("ops-1", "esri_ops", "fo-ops", {}),
                 group_item("ana-1", "esrianalyst", "fn-ana", {}),
                 group_item("view-1", "viewer1", "fv-views", {}),
                 group_item("foreign-1", "outsider", "", {kRoads, kForeignRoads})};
    org.items.back().extra = {{"orgId", kOtherOrg}};
    org.items.back().access = "public";
    auto temp = group_item("temp-a", "alice", "fa-parks", {kParks});
    temp.title = "Roads_TEMP_FOR_BACKUP_1";
    org.items.push_back(temp);
    // The name is "tile_" followed by 36 characters, 41 in all; type and name together set this
    // item apart from the others.
    auto relic = group_item("relic-a", "alice", "fa-roads", {kRoads, kParks}, "Tile Package");
    relic.name = "tile_" + std::string(36, 'a');
    org.items.push_back(relic);
    return org;
}

class GroupTest : public ScanTest {
protected:
    explicit GroupTest(FakeOrg org = groups_org()) : ScanTest(std::move(org)) {}
    void SetUp() override {
        ScanTest::SetUp();
        serve_groups_and_folders(portal);
    }

    // A run state signed in as `username` instead of the administrator.
    void sign_in_as(const std::string& username) {
        // The state's token and its client are replaced together, so that both speak for the same
        // user. The session is kept, and TearDown looks for this newer token in the log.
        const auto token = portal.issue_token(username);
        state->global_token.set(token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(portal.base_url(), token, options));
    }

    // The `q` of every group search made so far.
    std::vector<std::string> group_queries() const {
        // A search sent without `q` is recorded as "", so the list has one entry per request.
        std::vector<std::string> out;
        for (const auto& r : portal.requests("/sharing/rest/community/groups$")) out.push_back(r.param_or("q", ""));
        return out;
    }

    // Returns a copy made while the lock is still held, so the caller can read it without locking.
    std::vector<std::string> warnings() {
        auto lock = state->lock();
        return state->discovery_warnings;
    }
};

}  // namespace vellumir::testing
