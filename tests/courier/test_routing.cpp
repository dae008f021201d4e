// Routing by item type and the feature-service route choice, through process_item against the
// fake portal, with scripted routes.

#include "courier/courier_fixture.hpp"

#include "companions/run/account_capabilities.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "companions/run/item_registry.hpp"

#include <fstream>
#include <optional>

namespace vellumir::testing {
namespace {

// Each test builds a run against the fake portal, installs scripted routes that record their
// calls, processes an item, and then compares the recorded route and turn with what the inventory,
// registry and console say. Three tables of rows drive the parameterised tests for feature
// services, failed capability probes and item types; plain tests cover cases that need their own
// setup. The record of route calls outlives a single item, so loops that check it clear it before
// each one. The services, group sharing, preferences and faults a case needs must be in place
// before process runs, because routing is decided there.
struct RouteCase {
    const char* name;
    bool is_agol;
    bool hosted;
    const char* owner;        // item owner ("admin" is the signed-in user)
    bool group_shared;        // listed in group_shared_item_groups
    std::optional<bool> can_export;  // account record: built-in administrator; none: role unknown
    const char* capabilities; // the service root's "capabilities"; nullptr: no such member
    std::int64_t size;
    const char* preference;   // remembered method; nullptr: none
    // Use "" and not nullptr for no route: the test builds a std::string from this field, which is
    // undefined for a null pointer.
    const char* route;        // the route called, or "" for none
    int turn;                 // the turn it received
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// RouteCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// The fixture carries no state of its own. The plain TESTs below that share its name do not use
// it, and the table's rows are reported separately under the prefix Rows/.
class FeatureServiceRouting : public ::testing::TestWithParam<RouteCase> {};

// Runs one row from setup to records. For example, a hosted portal item of 7'999'999'999 bytes
// must reach export_fs with the passed turn 2, while one more byte moves it to create_replica with
// turn 1.
TEST_P(FeatureServiceRouting, ChoosesTheRouteOnceAndRecordsTheSuccess) {
    const auto& c = GetParam();
    ScopedFakeClock clock;
    CourierRun run(c.is_agol);
    ScriptedRoutes routes;
    FakeService service = one_layer_service(3);
    // A null pointer adds no member here, whereas an empty string would add one with an empty
    // value, which is a different case for the code that reads it.
    if (c.capabilities) service.extra["capabilities"] = c.capabilities;
    // The token reaches the service only on a host the run trusts: the online services host, or
    // the portal's own.
    auto added = run.add_service_item("fs1", "Roads", service, c.is_agol ? kServicesHost : "127.0.0.1");
    // Both arms of the conditional must have the same type, so the vectors are spelled out. The
    // empty vector becomes an empty JSON array, not null.
    nlohmann::json extra = {{"url", added.url},
                            {"owner", c.owner},
                            {"size", c.size},
                            {"typeKeywords", c.hosted ? std::vector<std::string>{"Hosted Service"} : std::vector<std::string>{}}};
    // This id ties the row together: the group map, the preferences file and the result lookups
    // below all use it as their key.
    auto item = run.item("fs" + plain_id(c.name), "Feature Service", extra);
    if (c.group_shared) run.state->group_shared_item_groups[item.id] = "Partners";
    // The optional goes through unchanged, so the record can say administrator, not administrator,
    // or unknown. The record is shared as const, so a test replaces the whole object rather than
    // editing it.
    run.state->account_capabilities = std::make_shared<const AccountCapabilities>(AccountCapabilities{.is_default_admin = c.can_export});
    TempDir prefs_dir;
    // The path has to point into the temporary directory before load_preferences runs, or the row
    // would not read its own file.
    set_preferences_path(prefs_dir / "prefs.json");
    if (c.preference) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is loaded. The single pair with a string first becomes a JSON object
        // that maps the item id to the method.
        std::ofstream(prefs_dir / "prefs.json") << nlohmann::json{{item.id, c.preference}}.dump();
    }
    // Also called for rows without a preference, when no file exists at the path.
    load_preferences(*run.state);

    run.process(item, 2);

    const auto calls = ScriptedRoutes::calls();
    std::vector<harvest::RouteCall> export_calls;
    // Side-file routes such as the description and thumbnail are recorded too, so only the two
    // export routes are kept before counting.
    for (auto& call : calls)
        if (call.route == "export_fs" || call.route == "create_replica") export_calls.push_back(call);
    if (std::string(c.route).empty()) {
        EXPECT_TRUE(export_calls.empty());
    } else {
        // This must be an ASSERT, since the next lines index the first element.
        ASSERT_EQ(export_calls.size(), 1u);
        EXPECT_EQ(export_calls[0].route, c.route);
        EXPECT_EQ(export_calls[0].turn, c.turn);
        EXPECT_TRUE(is_success(*run.state, item.id));
        // Comparing the whole list also catches a second row for the same item, not just a wrong
        // result.
        EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{"Success"});
        EXPECT_EQ(run.console_with("[OK]").size(), 1u) << "the success is counted once";
    }
    set_preferences_path({});
}

// Turn 2 is passed in, so the Item Export rows show the pass-through and the replica rows the fixed 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, FeatureServiceRouting,
    ::testing::Values(
        RouteCase{"not_hosted", true, false, "alice", false, false, nullptr, 10, nullptr, "export_fs", 2},
        RouteCase{"nonowner_role", true, true, "alice", false, false, nullptr, 10, nullptr, "create_replica", 1},
        // A role that could not be read keeps an organization run's usual routing.
        RouteCase{"nonowner_unknown_role", false, true, "alice", false, std::nullopt, nullptr, 10, nullptr, "export_fs", 2},
        RouteCase{"shared_sync_only", true, true, "alice", true, false, "Query,Sync", 10, nullptr, "create_replica", 1},
        RouteCase{"shared_extract_online", true, true, "alice", true, false, "Query,Extract,Sync", 10, nullptr, "create_replica", 1},
        RouteCase{"shared_extract_portal", false, true, "alice", true, false, "Query,Extract", 10, nullptr, "export_fs", 2},
        RouteCase{"online_pref_export", true, true, "admin", false, true, nullptr, 10, "export_fs", "export_fs", 2},
        RouteCase{"online_no_pref", true, true, "admin", false, true, nullptr, 10, nullptr, "create_replica", 1},
        RouteCase{"portal_below_limit", false, true, "admin", false, true, nullptr, 7'999'999'999, nullptr, "export_fs", 2},
        RouteCase{"portal_at_limit", false, true, "admin", false, true, nullptr, 8'000'000'000, nullptr, "create_replica", 1},
        // A group-shared item of the signed-in user (other letter case) is the user's own.
        RouteCase{"shared_own_item", false, true, "ADMIN", true, true, nullptr, 10, nullptr, "export_fs", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the service answers the probe but offers neither Extract nor Sync, so the item is finished
// as a skip. A probe that fails instead leads to a retry, as the CapabilitiesProbeFailure cases
// show.
TEST(FeatureServiceRouting, GroupSharedServiceWithoutExtractOrSyncIsSavedAsDefinitionOnly) {
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    auto added = run.add_service_item("fsdef", "Roads", one_layer_service(3));
    auto item = run.item("def1", "Feature Service",
                         {{"url", added.url}, {"owner", "alice"}, {"typeKeywords", {"Hosted Service"}}});
    // The value is the group name that appears in the console line checked below.
    run.state->group_shared_item_groups[item.id] = "Partners";

    run.process(item);

    EXPECT_EQ(ScriptedRoutes::calls("export_fs").size() + ScriptedRoutes::calls("create_replica").size(), 0u);
    // Although nothing is exported, the definitions, description and thumbnail are each requested
    // exactly once.
    for (const char* side_file : {"_get_definitions", "_get_item_description", "_download_thumbnail"})
        EXPECT_EQ(ScriptedRoutes::calls(side_file).size(), 1u) << side_file;
    EXPECT_EQ(run.results_for(item.id),
              std::vector<std::string>{"Group-shared FS (definition saved, Extract/Sync not enabled)"});
    auto def = run.console_with("[DEF] ");
    ASSERT_EQ(def.size(), 1u);
    // The search text starts at a closing bracket, so whatever the console puts before it is not
    // checked.
    EXPECT_NE(def[0].find("] [DEF] T-def1 (Feature Service) - shared via 'Partners', Extract/Sync not enabled. Saving "
                          "definition only. (item 1 of 10)"),
              std::string::npos)
        << def[0];
    auto rec = run.state->item_registry->get(item.id);
    EXPECT_EQ(rec->skip_category(), SkipCategory::REFERENCED_SERVICE);
}

struct ProbeCase {
    const char* name;
    // A function rather than a string, because the address comes from a service added to the run's
    // own portal, which does not exist yet when the table is built.
    std::function<std::string(CourierRun&)> url;  // the item's service URL
    // May be nullptr, which gives an empty std::function; the test checks for that before calling
    // it.
    std::function<void(CourierRun&)> fault;       // scripted before the call
    // Of the four rows only the dropped connection expects the line. An empty URL, an error
    // envelope and a request for a token all go to retry without it.
    bool info_line;                               // "Capabilities probe failed for " logged
};
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class CapabilitiesProbeFailure : public ::testing::TestWithParam<ProbeCase> {};

// An item owned by alice and shared through a group makes routing depend on the service's
// capabilities. When they cannot be read, the item must be queued with a reason and neither
// exported nor written off as definition only.
TEST_P(CapabilitiesProbeFailure, QueuesTheItemForAFullRetry) {
    const auto& c = GetParam();
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    const std::string url = c.url(run);
    auto item = run.item("probe" + plain_id(c.name), "Feature Service",
                         {{"url", url}, {"owner", "alice"}, {"typeKeywords", {"Hosted Service"}}});
    run.state->group_shared_item_groups[item.id] = "Partners";
    // Runs after the service is added and before processing, so the scripted fault is waiting when
    // the probe arrives.
    if (c.fault) c.fault(run);

    run.process(item);

    EXPECT_TRUE(run.queued_rbt(item.id));
    EXPECT_EQ(run.reason(item.id), "Capabilities probe failed; routed to retry");
    // An empty inventory shows that the item is still open: a row now would record an outcome
    // before the retry has run.
    EXPECT_TRUE(run.rows().empty());
    EXPECT_TRUE(ScriptedRoutes::calls("export_fs").empty());
    EXPECT_TRUE(ScriptedRoutes::calls("create_replica").empty());
    // Comparing with the row's flag checks both directions: the line must be there for a drop and
    // absent for the other rows.
    EXPECT_EQ(log->has("Capabilities probe failed for "), c.info_line) << log->all();
    EXPECT_FALSE(log->any_contains(run.token)) << "no token in any log record";
    // rfind with position 0 is a prefix test, so a host followed by a port still matches. This
    // check matters for the foreign-host row.
    for (const auto& r : run->requests())
        if (r.host.rfind(kForeignHost, 0) == 0) {
            EXPECT_TRUE(r.token.empty()) << "token sent to " << r.host;
        }
}

// The drop row scripts two faults in a row, so a second attempt at the same address fails as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapabilitiesProbeFailure,
    ::testing::Values(
        ProbeCase{"empty_url", [](CourierRun&) { return std::string(); }, nullptr, false},
        ProbeCase{"envelope",
                  [](CourierRun& r) { return r.add_service_item("svc-env", "Env", one_layer_service(1)).url; },
                  [](CourierRun& r) { r->script(".*/FeatureServer", {Fault::envelope(500, "Service is down")}); }, false},
        ProbeCase{"drop",
                  [](CourierRun& r) { return r.add_service_item("svc-drop", "Drop", one_layer_service(1)).url; },
                  [](CourierRun& r) { r->script(".*/FeatureServer", {Fault::drop(), Fault::drop()}); }, true},
        // A secured service on a host the token may not reach asks for one: a failed probe.
        ProbeCase{"foreign_host_asks_for_token",
                  [](CourierRun& r) { return r.add_service_item("svc-far", "Far", one_layer_service(1), kForeignHost).url; },
                  nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The item handed to process has a null size, so the size must come from the portal. 9'000'000'000
// is over the limit and gives create_replica, and 5 gives export_fs. When the lookup fails the
// size stays unknown, and the item takes export_fs even though the portal holds 9'000'000'000.
TEST(FeatureServiceRouting, SizeComesFromTheLookupWhenTheRecordHasNone) {
    ScopedFakeClock clock;
    CourierRun run(false);
    ScriptedRoutes routes;
    struct Case {
        const char* id;
        std::int64_t portal_size;  // what content/items answers
        bool lookup_fails;
        const char* route;
    };
    for (const Case& c : {Case{"big", 9'000'000'000, false, "create_replica"}, Case{"small", 5, false, "export_fs"},
                          Case{"lost", 9'000'000'000, true, "export_fs"}}) {
        // Without this, front() below would still return the first item's create_replica, and the
        // next case would fail.
        harvest::clear_recorded_route_calls();
        auto item = run.item(c.id, "Feature Service", {{"size", nullptr}, {"typeKeywords", {"Hosted Service"}}});
        // The size is set on the portal's copy after the item is made, so the local record keeps
        // its null. find_item is dereferenced directly, so the id must already exist in the
        // organization.
        run.portal().with_org([&](FakeOrg& org) { org.find_item(c.id)->extra["size"] = c.portal_size; });
        if (c.lookup_fails) run->script(std::string("/sharing/rest/content/items/") + c.id, {Fault::drop(), Fault::drop()});
        run.process(item);
        auto calls = ScriptedRoutes::calls();
        ASSERT_FALSE(calls.empty()) << c.id;
        // front() is the first route called, so this also requires the export to come before any
        // side file.
        EXPECT_EQ(calls.front().route, c.route) << c.id;
        auto lookups = run->requests(std::string("/content/items/") + c.id);
        ASSERT_FALSE(lookups.empty()) << c.id;
        // A request without the parameter reads as "" and fails the comparison.
        EXPECT_EQ(lookups.back().param_or("f", ""), "pjson");
    }
}

struct TypeCase {
    const char* type;
    const char* route;       // "" when the item is not exported
    const char* result;      // inventory Result for a not-exported item
    const char* marker;      // console marker
    // Read only for rows without a route. The SKIPPED_OTHER in exported rows is a filler that is
    // never compared.
    SkipCategory category;
};
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.type; }

class TypeRouting : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TypeRouting, RoutesByTypeOrRecordsTheSkip) {
    const auto& c = GetParam();
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    run.state->get_sd = "yes";
    auto item = run.item("t1", c.type);

    run.process(item, 2);

    // Tests the first character, so "" means not exported; the pointer itself must not be null.
    if (*c.route) {
        auto calls = ScriptedRoutes::calls(c.route);
        ASSERT_EQ(calls.size(), 1u);
        // The item is processed with turn 2, so a recorded 1 proves that the route ignores the
        // passed value. The tile route records no turn at all.
        if (std::string(c.route) == "export_tiles") {
            EXPECT_FALSE(calls[0].turn.has_value());
        } else {
            EXPECT_EQ(calls[0].turn, 1) << "static and item-JSON routes always get 1";
        }
        EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{"Success"});
        return;
    }
    EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{c.result});
    auto rec = run.state->item_registry->get(item.id);
    EXPECT_EQ(rec->status(), ItemStatus::SKIPPED);
    EXPECT_EQ(rec->skip_category(), c.category);
    EXPECT_EQ(run.console_with(c.marker).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Types, TypeRouting,
    ::testing::Values(
        TypeCase{"Service Definition", "download_static", "", "", SkipCategory::SKIPPED_OTHER},
        TypeCase{"Web Map", "download_json_with_resources", "", "", SkipCategory::SKIPPED_OTHER},
        // A form is its survey package: a file, not a JSON document.
        TypeCase{"Form", "download_static", "", "", SkipCategory::SKIPPED_OTHER},
        TypeCase{"Vector Tile Service", "export_tiles", "", "", SkipCategory::SKIPPED_OTHER},
        TypeCase{"WMS", "", "Reference-only item type (description saved)", "] [REF] T-t1 (WMS) - reference-only (description "
                 "saved). (item 1 of 10)", SkipCategory::REFERENCED_SERVICE},
        TypeCase{"API Key", "", "Developer credential (not content)",
                 "] [SKIP] T-t1 skipped. 'API Key' items are developer credentials (OAuth/API registrations), not web apps "
                 "or content. (item 1 of 10)", SkipCategory::UNSUPPORTED_TYPE},
        // Types compare without letter case: the credential in lower case is still a credential.
        TypeCase{"application", "", "Developer credential (not content)",
                 "] [SKIP] T-t1 skipped. 'application' items are developer credentials (OAuth/API registrations), not "
                 "web apps or content. (item 1 of 10)", SkipCategory::UNSUPPORTED_TYPE},
        TypeCase{"Hologram", "", "Item type not included in backups",
                 "] [SKIP] T-t1 skipped. Holograms are not included in backups. (item 1 of 10)",
                 SkipCategory::UNSUPPORTED_TYPE}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "Web Map"
        // becomes Web_Map. Two types that differ only in punctuation would collide, and duplicate
        // names are rejected.
        std::string n;
        // The cast is needed because isalnum is undefined for negative char values.
        for (char ch : std::string(info.param.type)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

// The portal and the client libraries do not spell every type alike: a type in any letter case
// takes its type's route, and the registry files it under its type's category.
TEST(TypeRouting, ATypeInAnyLetterCaseTakesItsTypesRoute) {
    struct Case {
        const char* type;
        const char* route;
        ContentCategory category;
    };
    const Case cases[] = {
        {"Microsoft PowerPoint", "download_static", ContentCategory::STATIC},
        {"Microsoft Powerpoint", "download_static", ContentCategory::STATIC},
        {"MICROSOFT POWERPOINT", "download_static", ContentCategory::STATIC},
        {"feature service", "export_fs", ContentCategory::FEATURE_SERVICE},
        {"web map", "download_json_with_resources", ContentCategory::WEBMAP},
        {"FORM", "download_static", ContentCategory::FORM},
        {"Vector tile service", "export_tiles", ContentCategory::TILES},
        {"Map Document", "download_static", ContentCategory::STATIC},
        {"basemap package", "download_static", ContentCategory::STATIC},
        {"CityEngine Web Scene", "download_static", ContentCategory::STATIC},
        {"survey123 add in", "download_static", ContentCategory::STATIC},
        {"Style", "download_static", ContentCategory::STATIC},
    };
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The list of exports is compared whole, so calls left from the previous type would make
        // it fail.
        harvest::clear_recorded_route_calls();
        auto item = run.item("t" + plain_id(c.type), c.type);
        run.process(item);
        const auto calls = ScriptedRoutes::calls();
        std::vector<std::string> exports;
        // Drops only the two named side files, so any other unexpected route shows up as an extra
        // entry, _get_definitions included.
        for (const auto& call : calls)
            if (call.route != "_get_item_description" && call.route != "_download_thumbnail") exports.push_back(call.route);
        EXPECT_EQ(exports, std::vector<std::string>{c.route});
        EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{"Success"});
        EXPECT_EQ(run.state->item_registry->get(item.id)->content_category(), c.category);
    }
    // All types above share one run, so a single check covers the whole loop.
    EXPECT_TRUE(run.console_with("are not included in backups").empty());
    // Items the backup does not export, in other letter cases.
    const std::pair<const char*, const char*> kept_out[] = {
        {"wms", "Reference-only item type (description saved)"},
        {"API KEY", "Developer credential (not content)"},
    };
    for (const auto& [type, result] : kept_out) {
        SCOPED_TRACE(type);
        // The "k" prefix keeps these ids apart from the "t" ids already used in the same run.
        auto item = run.item("k" + plain_id(type), type);
        run.process(item);
        EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{result});
    }
}

// A failing description must not stop the rest: the thumbnail is still fetched, a warning is
// logged and the inventory row is written.
TEST(TypeRouting, ReferenceItemWhoseDescriptionFailsIsStillRecorded) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run;
    harvest::Routes r;
    r._get_item_description = [](const harvest::StatePtr&, const BackupConfig&, const PortalItem&, const std::string&,
                                 const std::string&, const std::string&) {
        // The message carries a token-like part on purpose: the warning must keep the words before
        // it, and the value must not reach any log record.
        throw std::runtime_error("desc refused token=SECRET123");
    };
    // The hook captures this flag by reference. It is declared before the scoped routes, so it is
    // destroyed after them.
    bool thumbnail = false;
    r._download_thumbnail = [&](const harvest::StatePtr&, const BackupConfig&, const PortalItem&, const std::string&) {
        thumbnail = true;
    };
    harvest::ScopedRoutes scoped(r);
    auto item = run.item("ref", "WMS");
    run.process(item);
    EXPECT_TRUE(thumbnail);
    EXPECT_TRUE(log->has("Could not save description for T-ref: desc refused", logging::WARNING)) << log->all();
    EXPECT_FALSE(log->any_contains("SECRET123"));
    EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{"Reference-only item type (description saved)"});
}

}  // namespace
}  // namespace vellumir::testing
