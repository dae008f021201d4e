// The owner filter's grammar and search clause, the owner lists a per-owner scan covers, the
// folder search's user look-up, the rewrite of "users.json", the empty-owner diagnosis, and the
// standard filters every search passes its results through.

#include "discovery_fixture.hpp"

#include "companions/run/item_registry.hpp"
#include "discovery/scan_detail.hpp"
#include "support/item_search.hpp"
#include "support/test_env.hpp"

#include <chrono>
#include <filesystem>

namespace vellumir::testing {
namespace {

using namespace std::chrono_literals;

// Leaves the other settings at their defaults, so a test's result depends on the filter text
// alone.
BackupConfig with_owner_filter(const std::string& filter) {
    BackupConfig c;
    c.owner_filter = filter;
    return c;
}

TEST(OwnerFilter, GrammarAndClause) {
    struct Case {
        std::string filter;
        std::vector<std::string> includes;
        std::vector<std::string> excludes;
        std::string clause;
    };
    // Entries are split at commas and trimmed, and blank ones vanish. The word "exclude" counts in
    // any letter case, with spaces allowed around the colon, but needs the colon: "exclude user_b"
    // and "excluded:user_b" are plain usernames. Repeated names are kept, and an exclusion does
    // not remove the same name from the includes at this stage.
    const Case cases[] = {
        {"", {}, {}, ""},
        {",", {}, {}, ""},
        {" ,  , ", {}, {}, ""},
        {"user_a", {"user_a"}, {}, R"(owner:"user_a")"},
        {"user_a, exclude:user_c, user_b", {"user_a", "user_b"}, {"user_c"}, R"((owner:"user_a" OR owner:"user_b"))"},
        {"exclude:user_c", {}, {"user_c"}, ""},
        {"EXCLUDE : user_b", {}, {"user_b"}, ""},
        {"Exclude:user_b", {}, {"user_b"}, ""},
        {"exclude:", {}, {}, ""},
        {"exclude:   ", {}, {}, ""},
        {"excluded:user_b", {"excluded:user_b"}, {}, R"(owner:"excluded:user_b")"},
        {"exclude user_b", {"exclude user_b"}, {}, R"(owner:"exclude user_b")"},
        {" user_a ,User_B", {"user_a", "User_B"}, {}, R"((owner:"user_a" OR owner:"User_B"))"},
        {"user_a, user_a", {"user_a", "user_a"}, {}, R"((owner:"user_a" OR owner:"user_a"))"},
        {"user_a, exclude:USER_A", {"user_a"}, {"USER_A"}, R"(owner:"user_a")"},
        {R"(us"er_a)", {R"(us"er_a)"}, {}, R"(owner:"user_a")"},
        {R"(dom\user.name@city.gov)", {R"(dom\user.name@city.gov)"}, {}, R"(owner:"dom\\user.name@city.gov")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto config = with_owner_filter(c.filter);
        const auto lists = dd::_owner_filter_lists(config);
        EXPECT_EQ(lists.includes, c.includes);
        EXPECT_EQ(lists.excludes, c.excludes);
        // One include gives a bare term, while several are joined with OR inside brackets so that
        // the group holds together when combined with other terms. Excludes add nothing to the
        // clause: "exclude:user_c" alone yields an empty one, which leaves the exclusion to be
        // applied elsewhere.
        EXPECT_EQ(dd::_owner_search_clause(config), c.clause);
    }
}

TEST(QueryTerms, QuotesAndBackslashesAreEscaped) {
    // An apostrophe needs no escape, because the value is wrapped in double quotes.
    EXPECT_EQ(dd::search_term("tags", "Children's Services"), R"(tags:"Children's Services")");
    EXPECT_EQ(dd::search_term("tags", R"(say "hi" \o/)"), R"(tags:"say \"hi\" \\o/")");
    // Owner terms differ from other terms: a double quote is dropped instead of escaped, while a
    // backslash is still doubled. So a"b\c becomes ab\\c.
    EXPECT_EQ(dd::owner_term(R"(a"b\c)"), R"(owner:"ab\\c")");
}

// The owner lists and user look-ups against a fake organization.
class OwnerListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Four accounts are listed, but an owner scan counts three, because "esri_boost" is left
        // out. The message "excludes 1 of 3 org users" further down depends on this.
        fakes.set_users(RecordSource::of({OrgListingFakes::named_user("admin"), OrgListingFakes::named_user("Alice"),
                                          OrgListingFakes::named_user("bob"), OrgListingFakes::named_user("esri_boost")}));
        state = signed_in_state(portal);
        state->dirName = tmp.path().string();
    }
    std::vector<std::string> names(const std::vector<dd::Owner>& owners) {
        std::vector<std::string> out;
        for (const auto& o : owners) out.push_back(o.username);
        return out;
    }

    ScopedFakeClock clock{1e-6};
    ScopedLogCapture logs;
    // The lambda runs on the spot and adds Alice to the organization itself, so direct user
    // look-ups can find her. The listing given to fakes in SetUp is separate and serves the
    // enumeration.
    FakePortal portal{[] {
        auto org = admin_org();
        FakeUser alice;
        alice.username = "Alice";
        alice.fullName = "Zoë Alice";
        org.users.push_back(alice);
        return org;
    }()};
    OrgListingFakes fakes{portal};
    TempDir tmp;
    std::shared_ptr<BackupState> state;
};

TEST_F(OwnerListsTest, NamedOwnersNeedNoEnumeration) {
    struct Case {
        std::string filter;
        std::vector<std::string> owners;
        const char* scope;
    };
    // Owners come back as typed and in filter order, duplicates included: "alice" is not corrected
    // to "Alice". Exclusion ignores letter case, so "alice, exclude:ALICE" leaves nobody. The log
    // says "that owner" when exactly one remains and "those owners" otherwise, even for none.
    const Case cases[] = {
        {"alice", {"alice"}, "that owner"},
        {"alice, bob, alice", {"alice", "bob", "alice"}, "those owners"},
        {"alice, exclude:ALICE", {}, "those owners"},
        {"alice, exclude:bob", {"alice"}, "that owner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(names(dd::_owners_for_filter_or_full_scan(state, with_owner_filter(c.filter))), c.owners);
        EXPECT_TRUE(logs->has_exact(logging::INFO, "owner_filter is set ('" + c.filter +
                                                       "'); skipping org-wide user enumeration and scanning only " +
                                                       c.scope + "."));
    }
    // The pattern matches organization listings and single-user look-ups alike, so neither kind of
    // request was made.
    EXPECT_TRUE(portal.requests("/users").empty());
    EXPECT_TRUE(state->discovery_warnings.empty());
}

TEST_F(OwnerListsTest, ExcludeOnlyFilterEnumeratesAndNamesUnknownUsers) {
    // "BOB" matches the listed "bob" despite its case. "carol" is unknown and named twice, which
    // gives one warning per entry, not one per name.
    const auto owners = dd::_owners_for_filter_or_full_scan(state, with_owner_filter("exclude:BOB, exclude:carol, exclude:carol"));
    EXPECT_EQ(names(owners), (std::vector<std::string>{"admin", "Alice"}));
    const std::string warning =
        "Owner filter: excluded user 'carol' was not found in the organization's user list, so no items were excluded "
        "for this entry. Check the username.";
    EXPECT_EQ(state->discovery_warnings, (std::vector<std::string>{warning, warning}));
    EXPECT_EQ(logs->find(warning, logging::WARNING).size(), 2u);
    // The count covers users really removed: of admin, Alice and bob only bob goes, and the two
    // "carol" entries do not add to it.
    EXPECT_TRUE(logs->has_exact(logging::INFO, "owner_filter excludes 1 of 3 org users; scanning 2."));
}

TEST_F(OwnerListsTest, FolderModeRecoversTheCanonicalCase) {
    // Typed in another case: the direct look-up misses, the enumeration finds "Alice".
    auto user = dd::_resolve_owner_for_folder_mode(state, with_owner_filter("ALICE"), dd::Owner{"ALICE"});
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username, "Alice");
    EXPECT_TRUE(logs->has_exact(logging::INFO,
                                "Folder-mode user resolution failed for 'ALICE'; falling back to org enumeration to "
                                "recover canonical username casing."));
    // One look-up was made for the name as typed and one more after the enumeration. The
    // enumeration itself uses another path and is not counted here.
    EXPECT_EQ(portal.requests("/community/users/").size(), 2u);

    // Without an owner filter a miss stays a miss, without enumerating.
    portal.clear_requests();
    // The default config has an empty owner filter, so the fallback to enumeration is not taken.
    EXPECT_FALSE(dd::_resolve_owner_for_folder_mode(state, BackupConfig{}, dd::Owner{"nobody"}));
    EXPECT_TRUE(portal.requests("portals/self/users").empty());
}

TEST_F(OwnerListsTest, UsersJsonIsRewrittenFromACompleteEnumerationOnly) {
    // These records carry extra fields to show that whole records are written, not just usernames.
    // "esri_nav" must reach the file too, although accounts like "esri_boost" are kept out of the
    // owner scan.
    fakes.set_users(RecordSource::of({nlohmann::ordered_json{{"username", "admin"}, {"fullName", "Zoë Admin"}},
                                      nlohmann::ordered_json{{"username", "esri_nav"}, {"role", "org_user"}}}));
    const auto file = tmp.path() / "users.json";
    // Placeholder content: as long as the file still reads "[]", no rewrite has happened.
    write_file(file, "[]");
    dd::_maybe_supplement_users_json(state, BackupConfig{});
    EXPECT_EQ(read_file(file), "[]") << "no enumeration has been made yet";

    // The returned owners are ignored. The call is made for the enumeration it leaves behind,
    // which the supplement step needs before it will write.
    dd::_owners_for_filter_or_full_scan(state, BackupConfig{});
    // An own-content run and a filtered run must both leave the file alone, even though a complete
    // enumeration is now at hand.
    BackupConfig own_content;
    own_content.nonadmin_version = true;
    dd::_maybe_supplement_users_json(state, own_content);
    dd::_maybe_supplement_users_json(state, with_owner_filter("exclude:bob"));
    EXPECT_EQ(read_file(file), "[]");

    dd::_maybe_supplement_users_json(state, BackupConfig{});
    EXPECT_EQ(read_file(file),
              "[\n  {\n    \"username\": \"admin\",\n    \"fullName\": \"Zo\\u00eb Admin\"\n  },\n"
              "  {\n    \"username\": \"esri_nav\",\n    \"role\": \"org_user\"\n  }\n]");
    EXPECT_TRUE(logs->has_exact(logging::INFO, "users.json: rewritten from 2 dicts via deep enumeration (supersedes "
                                               "Phase 1 soft-fail fetch)."));

    // A failed rewrite is only logged.
    state->dirName = (tmp.path() / "missing" / "folder").string();
    dd::_maybe_supplement_users_json(state, BackupConfig{});
    EXPECT_TRUE(logs->has("Could not rewrite users.json from deep enumeration: ", logging::WARNING));
}

TEST_F(OwnerListsTest, EmptyOwnerDiagnosis) {
    struct Case {
        const char* name;
        std::string owner;
        std::vector<Fault> faults;
        std::string message;
        std::size_t new_warnings;
    };
    // A failed look-up must not be reported as a missing user, so it gets its own message with the
    // cause in brackets. A timeout also adds a discovery warning to the state, while an HTTP error
    // does not.
    const Case cases[] = {
        {"an existing user", "Alice", {}, "User 'Alice' exists but owns no items matching the requested parameters.", 0},
        {"an unknown user", "nobody", {}, "User 'nobody' does not exist in this organization. Check the username and try again.", 0},
        {"a failing look-up", "Alice", {Fault::status(502)},
         "User 'Alice' lookup failed (The portal at 127.0.0.1 answered HTTP 502 for community/users/Alice). Could not "
         "determine whether the user exists; no items were enumerated for this owner. Check connectivity and try again.",
         0},
        {"a look-up past its limit", "Alice", {Fault::delay(5s)},
         "User 'Alice' lookup failed (lookup timed out). Could not determine whether the user exists; no items were "
         "enumerated for this owner. Check connectivity and try again.",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is shared by all cases, so earlier warnings are cleared to let new_warnings
        // count this case alone.
        state->discovery_warnings.clear();
        // The empty fault list of the first two cases lets the portal answer normally.
        portal.script("/sharing/rest/community/users/.*", c.faults);
        EXPECT_EQ(dd::_diagnose_empty_owner(state, c.owner), c.message);
        EXPECT_EQ(state->discovery_warnings.size(), c.new_warnings);
    }
}

// ---- standard filters ----

PortalItem make(const std::string& id, const std::string& type, const std::string& name = "",
                const std::string& title = "Roads") {
    nlohmann::json j = {{"id", id}, {"type", type}, {"title", title}};
    // An empty name is left out of the JSON altogether, so the item is parsed as one without a
    // name field.
    if (!name.empty()) j["name"] = name;
    return PortalItem::from_json(j);
}

TEST(StandardFilters, OfflineRelicShapes) {
    struct Case {
        const char* type;
        std::string name;
        bool relic;
    };
    // Both the type and the name decide. For "tile_" the total length must be 41 or 42: 5 + 36 and
    // 5 + 37 match, while 5 + 35 = 40 and 5 + 38 = 43 do not. The prefix is case-sensitive, so
    // "Tile_" fails, and a Service Definition with a matching name is no relic.
    const Case cases[] = {
        {"Tile Package", "tile_" + std::string(36, 'a'), true},
        {"Tile Package", "tile_" + std::string(35, 'a'), false},
        {"Tile Package", "tile_" + std::string(38, 'a'), false},
        {"Vector Tile Package", "tile_" + std::string(37, 'a'), true},
        {"SQLite Geodatabase", "replica_" + std::string(44, 'b'), true},
        {"Tile Package", "vtile_" + std::string(37, 'c'), true},
        {"Service Definition", "tile_" + std::string(36, 'a'), false},
        {"Tile Package", "Tile_" + std::string(36, 'a'), false},
        {"Tile Package", "", false},
        {"Tile Package", "tile_" + std::string(35, 'a') + "é", true},  // 41 characters, 42 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.name);
        EXPECT_EQ(dd::_is_offline_relic(make("x", c.type, c.name)), c.relic);
    }
}

TEST(StandardFilters, TemporaryItemsRelicsAndTheTypeSelection) {
    auto state = std::make_shared<BackupState>();
    // The filter records the relics it drops in this registry, which the checks at the end read.
    state->item_registry = std::make_shared<ItemRegistry>();
    BackupConfig config;
    // The marker in a temporary title is case-sensitive: "tmp" is dropped, but "lower" is an
    // ordinary item and stays. Item types, in contrast, are compared without regard to case.
    const std::vector<PortalItem> batch = {
        make("fs", "Feature Service"),
        make("tmp", "File Geodatabase", "", "Parcels_TEMP_FOR_BACKUP_1700000000"),
        make("lower", "File Geodatabase", "", "parcels_temp_for_backup_1"),
        make("vts", "Vector Tile Service"),
        make("ms", "Map Service"),
        make("relic", "Tile Package", "tile_" + std::string(36, 'a')),
        make("tmp", "Web Map"),  // shares the id of a temporary item: dropped too
        // Types the portal spells in another letter case are the same types.
        make("fs2", "feature service"),
        make("vts2", "VECTOR TILE SERVICE"),
    };
    struct Case {
        const char* selection;
        std::vector<std::string> kept;
    };
    // Even "All Items" loses the relic and both "tmp" entries, leaving six of nine. Leaving out
    // cached tile layers also removes "vts", "ms" and "vts2". The last selection starts with a
    // space, so it is not recognised and keeps the same six as "All Items".
    const Case cases[] = {
        {"All Items", {"fs", "lower", "vts", "ms", "fs2", "vts2"}},
        {"Feature Services Only", {"fs", "fs2"}},
        {"all items except cached tile layers", {"fs", "lower", "fs2"}},
        {" feature services only", {"fs", "lower", "vts", "ms", "fs2", "vts2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection);
        config.item_types = c.selection;
        std::vector<std::string> kept;
        // The same batch goes through the filter once per selection with one shared registry, so
        // the relic is met four times.
        for (const auto& i : dd::_apply_standard_filters(state, config, batch)) kept.push_back(i.id);
        EXPECT_EQ(kept, c.kept);
    }
    const auto record = state->item_registry->get("relic");
    ASSERT_TRUE(record);
    EXPECT_TRUE(state->item_registry->is_skipped("relic"));
    // Still one entry after four passes: meeting the same relic again does not add a second
    // record.
    EXPECT_EQ(state->item_registry->items_in_skip_category(SkipCategory::OFFLINE_RELIC).size(), 1u);
    // Temporary items are dropped without a trace in the registry, unlike relics, which are
    // recorded as skipped.
    EXPECT_FALSE(state->item_registry->get("tmp"));
}

}  // namespace
}  // namespace vellumir::testing
