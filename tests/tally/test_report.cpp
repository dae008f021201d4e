// The report sections against hand-written golden files: one table of run-state fixtures, each
// naming the writers it runs and its golden file.

#include "companions/run/account_capabilities.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "report_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/fake_portal.hpp"
#include "support/test_env.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/utf8.hpp"

#include <atomic>
#include <functional>
#include <thread>

namespace vellumir::tally::testing {
namespace {

using vellumir::testing::ScopedLogCapture;

// Builds run states in code, runs report writers over them and compares the text they leave in the
// state's results log with golden files or literal text. A fixture function registers items, gives
// them outcomes and flags, then fills the state's side tables by item id; the figures are set by
// hand and may agree with the registry or not. One parameterized test walks a table that pairs
// fixtures with writers and golden files. The tests after it take single sections, the scope
// lines, the writer order, and a report built while another thread records.
constexpr const char* kHeader = "_append_results_header";
constexpr const char* kSummary = "_append_results_summary_counts";
constexpr const char* kByType = "_append_results_items_by_type";

// ---- Fixtures ----

void no_registry(ReportFixture& f) {
    // The fixture's constructor attached a registry, so it is taken off the state here; f.registry
    // still exists, but the writers get the state and cannot reach it from there. The counts add
    // up by themselves: 3 successes and 2 excluded make 5 items.
    f.state->item_registry = nullptr;
    f.state->item_count = 5;
    f.figures.success_count = 3;
    f.figures.excluded_count = 2;
}

void header_blocks(ReportFixture& f) {
    f.state->overlap_warning = "Another backup of this organization is running (started 14:02).";
    // The same warning stands twice, so the golden file also fixes how a repeated entry is
    // printed.
    f.state->sign_in_warnings = {
        "Could not renew the OAuth refresh token (refused: Invalid refresh_token); the stored one stays in use and "
        "lapses on 2027-01-29",
        "Could not renew the OAuth refresh token (refused: Invalid refresh_token); the stored one stays in use and "
        "lapses on 2027-01-29"};
    // The first and third entries are equal with a different one between them. Dropping
    // neighbouring repeats would print three lines, dropping later repeats would print two, and
    // the golden file tells these apart.
    f.state->cloud_warnings = {"Azure container 'backups' is at 95% of its quota.",
                               "Upload retries were needed for 3 files.",
                               "Azure container 'backups' is at 95% of its quota."};
    f.state->discovery_warnings = {"The group search for 'Field Crews' stopped at 10,000 items."};
    // One entry holds a line break, so the golden file fixes how its second line is laid out.
    f.state->discovery_advisories = {"Slow backup destination\nThe backup folder is on a network share (12.0 MB/s)."};
    // alice is listed twice, and carol owns none of the items below, so repeats and an owner
    // without items are both covered.
    f.state->deep_scan_failed_owners = {"alice", "bob", "alice", "carol"};
    // bob has one success among his items; alice's items all failed or were skipped; carol has none.
    f.state->items = {f.add("i1", "Trails", "Feature Service", "alice"), f.add("i2", "Signs", "Feature Service", "bob"),
                      f.add("i3", "Poles", "Feature Service", "bob"), f.add("i4", "Notes", "PDF", "alice"),
                      f.add(json{{"id", "i5"}, {"title", "Orphan"}})};
    // Outcomes follow the registration above. The elements of a braced list are evaluated from
    // left to right, so i1 to i5 were registered in that order. i5 succeeds but has no owner, so
    // its success belongs to none of the listed owners.
    f.fail("i1");
    f.succeed("i2");
    f.fail("i3");
    f.skip("i4", SkipCategory::EXCLUDED_TYPE);
    f.succeed("i5");
}

// Fifteen items are registered while the figures describe twenty: 9 successes, 1 failure and 10
// excluded. The registry accounts for the nine successes (S1 to S7, D1, D2), the failure X1, two
// waiting items and three skipped ones; the other five exclusions exist in the figures alone.
void summary_and_types(ReportFixture& f) {
    // Seven full successes, two of them with contents not confirmed.
    for (const char* id : {"S1", "S2", "S3", "S4", "S5", "S6", "S7"}) {
        f.add(id, std::string("Layer ") + id, "Feature Service");
        f.succeed(id);
    }
    f.flag("S6", {"export_not_verified"});
    // S7 carries two flags. A summary that adds up flags instead of items would count it twice.
    f.flag("S7", {"export_not_verified", "timed_out_during_export"});
    f.add("D1", "Wells", "Feature Service");
    f.succeed("D1", {"gpkg_only"});
    f.add("D2", "Photos", "Feature Service");
    // D2 also has two flags at once, each of them marking a success that is less than full.
    f.succeed("D2", {"exported_without_attachments", "export_count_mismatch"});
    f.add("X1", "Broken", "Feature Service");
    // A failed item that still carries a fallback flag: counting by the flag without looking at
    // the status would take X1 for a fallback export.
    f.fail("X1", {"shp_only"});
    f.add("P1", "Waiting 1", "Web Map");
    f.add("P2", "Waiting 2", "Web Map");
    f.add("N1", "Draft", "Feature Service");
    f.skip("N1", SkipCategory::NOT_AUTHORITATIVE);
    for (const char* id : {"R1", "R2"}) {
        f.add(id, "Offline area", "Map Area");
        f.skip(id, SkipCategory::OFFLINE_RELIC);
    }
    f.state->item_count = 20;
    // Four is also what the sub-categories leave unexplained: 10 excluded less the
    // subcategory_total of 6.
    f.state->incremental_undetermined_count = 4;
    f.config.incremental_days = 7;
    f.figures.success_count = 9;
    f.figures.failed_count = 1;
    f.figures.excluded_count = 10;
    // The named parts add up to the total: 3 + 0 + 1 + 2 = 6. id_excl is present with zero, so the
    // golden file shows what becomes of a category that has a key but no items.
    f.figures.excl_counts = {{"type_excl", 3}, {"id_excl", 0}, {"ref", 1}, {"skip", 2}, {"subcategory_total", 6}};
    // Web Map leads with 5, while Feature Service and Dashboard tie at 3, so the golden file fixes
    // the order between equal counts as well as the order by size.
    f.figures.type_counts = {{"Feature Service", 3},
                             {"Web Map", 5},
                             {"Dashboard", 3},
                             {"Web Mapping Application (legacy)", 1}};
}

void summary_capped(ReportFixture& f) {
    f.add("A", "Done", "Web Map");
    f.succeed("A");
    // With these three waiting and A done, four items are registered, but the run counts 3 items
    // and 2 excluded. More items wait than the excluded figure has room for.
    for (const char* id : {"B", "C", "D"}) f.add(id, "Waiting", "Web Map");
    f.state->item_count = 3;
    f.figures.success_count = 1;
    f.figures.excluded_count = 2;
}

// The demoted account's run with a tag that matched and one that did not: the header names both.
void header_scope(ReportFixture& f) {
    f.config.username = "bob_viewer";
    f.config.nonadmin_version = true;
    f.config.owner_filter = "bob_viewer";
    // "water" meets the item's tag "Water" when case is ignored; "waterr" differs by a letter and
    // meets no tag.
    f.config.tags = {"water", "waterr"};
    f.state->nonadmin_version = true;
    f.state->account_capabilities = std::make_shared<const AccountCapabilities>(
        AccountCapabilities{.raw_role = "org_user", .privileges_verified = true, .can_run_org_backup = false});
    f.state->items = {f.add(json{{"id", "W1"}, {"title", "Mains"}, {"type", "Feature Service"}, {"tags", {"Water"}}})};
    f.state->item_count = 1;
}

void failed_items(ReportFixture& f) {
    const std::string json_reason = "Server returned JSON instead of the data file";
    const std::string forbidden = "HTTP 403: You do not have permissions to access this resource.";
    const std::string download =
        "Download failed after 3 attempts: "
        "https://portal.example.com/sharing/rest/content/items/F04/data?token=SECRET123";
    // Registers an item, fails it and records its texts. A null pointer leaves the table without
    // an entry, while "" stores an empty one. F11 passes null twice and F12 passes "" twice, so
    // the golden file shows how a missing reason and an empty one are each grouped.
    auto failed = [&](const json& item, const char* server_error, const char* failure_reason) {
        const auto id = f.add(item).id;
        f.fail(id);
        if (server_error) f.state->server_errors[id] = server_error;
        if (failure_reason) f.state->failure_reasons[id] = failure_reason;
    };
    auto fs = [](const char* id, const char* title, const char* type = "Feature Service") {
        return json{{"id", id}, {"title", title}, {"type", type}};
    };
    // F02 is registered before F01, so registration order and id order differ. Its server error is
    // empty while its failure reason has text.
    failed({{"id", "F02"}, {"title", "Permits"}, {"type", "Feature Service"}, {"owner", "planning"}}, "",
           forbidden.c_str());
    failed({{"id", "F01"}, {"title", "Water Mains"}, {"type", "Feature Service"}, {"owner", "utilities"}},
           json_reason.c_str(), nullptr);
    // F03 has the same server error as F01 and F05 but another type, which shows whether the type
    // plays a part in the grouping or the hint.
    failed(fs("F03", "Survey Points", "File Geodatabase"), json_reason.c_str(), nullptr);
    // The message ends in an address with the item's id and a query string, and F07 below uses it
    // too, so the golden file fixes what of such an address reaches the report.
    failed(fs("F04", "Addresses"), download.c_str(), nullptr);
    failed(fs("F05", ""), json_reason.c_str(), nullptr);
    failed(fs("F06", "Inspections"), nullptr, forbidden.c_str());
    // The title key is absent here, whereas F05 has a title that is empty.
    failed({{"id", "F07"}, {"type", "Web Map"}}, download.c_str(), nullptr);
    failed(fs("F08", "Basemap", "Vector Tile Package"), nullptr, "The tile package data is corrupt");
    // The type is in lower case, against "File Geodatabase" on F03, so a comparison of types that
    // minds case would treat the two differently.
    failed(fs("F09", "Field Notes", "file geodatabase"), nullptr,
           "Saved as JSON only; permission to download the data was refused");
    // Both tables have text for F10, and the two differ, so the golden file settles which of them
    // the report uses.
    failed(fs("F10", "Traffic"), "Export job timed out", "Backup error - replica failed");
    failed(fs("F11", "Zeta"), nullptr, nullptr);
    // "alpha" after "Zeta": by character code "Zeta" sorts first, without regard to case "alpha"
    // does.
    failed(fs("F12", "alpha"), "", "");
    // One more than the twelve failures registered above, so a count taken from the figures can be
    // told from one taken from the registry.
    f.figures.failed_count = 13;
}

void degraded(ReportFixture& f) {
    auto item = [&](const char* id, const char* title, const char* owner = "") {
        return f.add(id, title, "Feature Service", owner);
    };
    item("P1", "Parcels", "gisadmin");
    f.succeed("P1", {"exported_with_exceptions"});
    // In the order the isolation found the layers: layer 2 stays before layer 10.
    f.state->corrupt_features["P1"] = nlohmann::ordered_json{{"2", {10, 9}}, {"10", {12, 3, 7}}};
    // The pair holds the format and the file name of the supplement. P4 has one of another format,
    // and the other partial exports have none.
    f.state->supplement_files["P1"] = {"GeoPackage", "SUPPLEMENT_Parcels_P1.gpkg"};

    item("P2", "Hydrants");
    // P2 has both flags, but of the two tables only excluded_layers gets an entry; its corrupt
    // features stay unlisted.
    f.succeed("P2", {"exported_with_exceptions", "exported_with_excluded_layers"});
    f.state->excluded_layers["P2"] = {2, 5};
    f.state->server_errors["P2"] = "Layer 5 failed: Error performing query operation";

    item("P3", "Bridges", "roads");
    // A failed item with partial-export and connection flags, so each section that goes by a flag
    // also meets an item that did not succeed.
    f.fail("P3", {"exported_with_exceptions", "conn_failure_warning"});

    item("P4", "Roads");
    f.succeed("P4", {"exported_with_excluded_layers"});
    f.state->supplement_files["P4"] = {"Shapefile", "SUPPLEMENT_Roads_P4.zip"};

    f.add(json{{"id", "P5"}, {"type", "Feature Service"}});
    // P5 has no title and no entry in corrupt_features. P6 below has an entry that is null, so the
    // writer meets a missing detail and a null one.
    f.succeed("P5", {"exported_with_exceptions"});

    item("P6", "Culverts");
    f.succeed("P6", {"exported_with_exceptions"});
    f.state->corrupt_features["P6"] = nullptr;

    item("A1", "Site Photos", "field");
    f.succeed("A1", {"exported_without_attachments"});
    item("A2", "Old Photos");
    f.fail("A2", {"exported_without_attachments"});
    f.add("R1", "Story", "StoryMap");
    f.succeed("R1", {"exported_without_resources"});

    item("C1", "Census Blocks");
    f.succeed("C1", {"export_count_mismatch"});
    // Layers 0 to 12 get the counts 100 to 112: thirteen entries, one more than the twelve of C2.
    // The two lengths let the golden file show whether a list of layers is cut.
    for (std::int64_t layer = 0; layer < 13; ++layer) f.state->count_mismatch_layers["C1"][layer] = 100 + layer;
    f.state->count_mismatch_detail["C1"] = {100, 105};
    item("C2", "Census Tracts");
    f.succeed("C2", {"export_count_mismatch"});
    // Layer 0 gets a count of zero and layer 11 gets 110, so an entry with a zero count is covered
    // as well.
    for (std::int64_t layer = 0; layer < 12; ++layer) f.state->count_mismatch_layers["C2"][layer] = 10 * layer;
    // Both totals are 50, though the item is flagged as a mismatch: equal sums with layers listed
    // is a state the section has to word.
    f.state->count_mismatch_detail["C2"] = {50, 50};
    item("C3", "Counties");
    // Flagged with neither layers nor totals recorded, so the section has just the flag to go by.
    f.succeed("C3", {"export_count_mismatch"});

    item("U1", "Meters");
    f.succeed("U1", {"export_not_verified"});
    // The reason is kept on the registry's record, not in a table of the state, so the item must
    // be registered before get() is dereferenced. U2 is flagged without a reason.
    f.registry->get("U1")->set_not_verified_reason("the live service could not be counted");
    item("U2", "Valves");
    f.succeed("U2", {"export_not_verified"});

    item("K1", "Kiosks");
    f.succeed("K1", {"conn_failure_warning"});
    item("K2", "Signals");
    f.fail("K2", {"conn_failure_warning"});
}

void fallback_family(ReportFixture& f) {
    auto item = [&](const char* id, const char* title) { return f.add(id, title, "Feature Service"); };
    item("W1", "Wells");
    // W1 both fell back and timed out, so it qualifies for two of the sections run here. Z1 does
    // too, but without a server error to quote.
    f.succeed("W1", {"gpkg_only", "timed_out_during_export"});
    f.state->server_errors["W1"] = "Replica creation timed out after 7200 seconds";
    item("Z1", "Zoning");
    f.succeed("Z1", {"csv_only", "timed_out_during_export"});
    item("S1", "Streams");
    f.succeed("S1", {"shp_only"});
    f.state->server_errors["S1"] = "Error: Unable to complete operation.";
    item("L1", "Lakes");
    // Failed in spite of its fallback flag, beside S1, which has the same flag and succeeded.
    f.fail("L1", {"shp_only"});
    item("T1", "Trails");
    // Timed out with no fallback flag, once as a success (T1) and once as a failure (T2).
    f.succeed("T1", {"timed_out_during_export"});
    item("T2", "Towers");
    f.fail("T2", {"timed_out_during_export"});

    // These three are made without f.add, so the registry does not know them; what the section
    // prints about them has to come from the items in the lists. The last one has no id.
    const auto benches = PortalItem::from_json({{"id", "U1"}, {"title", "Benches"}, {"type", "Feature Service"}});
    const auto poles = PortalItem::from_json({{"id", "U2"}, {"title", "Utility Poles"}, {"type", "Feature Service"}});
    const auto ghost = PortalItem::from_json({{"title", "Ghost"}, {"type", "Feature Service"}});
    // Poles come before benches, against the order of their titles, so the golden file shows
    // whether the list is sorted.
    f.state->exported_after_gpkg = {poles, benches};
    f.state->exported_after_shp = {ghost};
    // Benches is also in the GeoPackage list above, so one item stands under two formats.
    f.state->exported_after_csv = {benches};

    f.state->zip_validation_incomplete = true;
    // The names are out of order and "bravo" is in lower case. The three reasons are a text, none
    // at all and an empty text, the forms the optional reason can take.
    f.state->bad_zips = {{"/b/Charlie.zip", "Charlie.zip", "Not a zip file: HTML page"},
                         {"/b/Alpha.zip", "Alpha.zip", std::nullopt},
                         {"/b/bravo.zip", "bravo.zip", ""}};
}

void fallback_plain(ReportFixture& f) {
    f.add("H1", "Harbor", "Feature Service");
    f.succeed("H1", {"gpkg_only"});
    // The incomplete check is set with no bad zip recorded, so the section has a caveat to give
    // but no file to list.
    f.state->zip_validation_incomplete = true;
}

void tiers(ReportFixture& f) {
    // Registers the item and skips it with the category in one step, taking the id from the parsed
    // item, which may be empty.
    auto skipped = [&](const json& item, SkipCategory category) { f.skip(f.add(item).id, category); };
    auto plain = [](const char* id, const char* title, const char* type) {
        return json{{"id", id}, {"title", title}, {"type", type}};
    };
    skipped(plain("E1", "Empty Roads", "Feature Service"), SkipCategory::EMPTY_SERVICE);
    // V1 to V4 share one skip category and differ in their type keywords: a hosted view, hosted,
    // neither, and no keywords. The golden file therefore fixes how each kind of referenced
    // service is described.
    skipped({{"id", "V1"}, {"title", "Parcels View"}, {"type", "Feature Service"},
             {"typeKeywords", {"Hosted Service", "View Service"}}},
            SkipCategory::REFERENCED_SERVICE);
    skipped({{"id", "V2"}, {"title", "Hosted Ref"}, {"type", "Map Service"}, {"typeKeywords", {"Hosted Service"}}},
            SkipCategory::REFERENCED_SERVICE);
    skipped({{"id", "V3"}, {"title", "County Server"}, {"type", "Map Service"}, {"typeKeywords", {"Data"}}},
            SkipCategory::REFERENCED_SERVICE);
    skipped(plain("V4", "Old Layer", "Feature Service"), SkipCategory::REFERENCED_SERVICE);
    skipped({{"id", "V5"}, {"type", "Feature Service"}}, SkipCategory::REFERENCED_SERVICE);
    skipped(plain("SD1", "Parcels SD", "Service Definition"), SkipCategory::SD_FILE);
    skipped(plain("NE1", "Insights Page", "Insights Page"), SkipCategory::NON_EXPORTABLE);
    skipped(plain("IN1", "Broken Package", "Mobile Map Package"), SkipCategory::INVALID);
    skipped(plain("NF1", "Notes", "Code Attachment"), SkipCategory::NO_FILE);
    skipped(plain("EF1", "Draft Survey", "Form"), SkipCategory::EMPTY_FORM);
    skipped(plain("EI1", "Empty PDF", "PDF"), SkipCategory::EMPTY_ITEM);
    skipped({{"id", "EI2"}, {"title", "No Type"}}, SkipCategory::EMPTY_ITEM);
    // With neither id nor title, this item is registered and skipped under the empty id. It works
    // here because no other item in the fixture lacks an id.
    skipped({{"type", "PDF"}}, SkipCategory::EMPTY_ITEM);
    skipped(plain("BA1", "BA Settings", "Business Analyst Configuration"), SkipCategory::BA_CONFIG);
    skipped(plain("TT1", "World Imagery", "Map Service"), SkipCategory::TOO_MANY_TILES);
    skipped(plain("NX1", "Deleted Map", "Web Map"), SkipCategory::NONEXISTENT);
    skipped(plain("OR1", "Offline Area 1", "Map Area"), SkipCategory::OFFLINE_RELIC);
    // By character code "Offline Area 1" sorts before "offline area 0", since capitals come first;
    // without regard to case the order is the reverse. The pair shows which rule the section
    // follows.
    skipped(plain("OR2", "offline area 0", "Map Area"), SkipCategory::OFFLINE_RELIC);
}

void excluded_by_filter(ReportFixture& f) {
    // Takes the JSON by value because it may add a type: items that leave it out become Feature
    // Services, so the cases below name just the fields that matter to them.
    auto skipped = [&](json item, SkipCategory category) {
        if (!item.contains("type")) item["type"] = "Feature Service";
        f.skip(f.add(item).id, category);
    };
    skipped({{"id", "ET1"}, {"title", "Roads Map"}, {"type", "Web Map"}}, SkipCategory::EXCLUDED_TYPE);
    skipped({{"id", "ET2"}, {"title", "Hydrants"}}, SkipCategory::EXCLUDED_TYPE);
    skipped({{"id", "EI1"}, {"title", "Secret Plans"}, {"type", "PDF"}}, SkipCategory::EXCLUDED_ID);
    skipped({{"id", "EG1"}, {"title", "Crew Map"}, {"type", "Web Map"}}, SkipCategory::EXCLUDED_GROUP);
    // Two of the three tags match the filter set below, each in a different case: "Roads" with
    // "roads" and "HYDRO" with "Hydro". "base" matches neither.
    skipped({{"id", "TG1"}, {"title", "Street Grid"}, {"tags", {"Roads", "base", "HYDRO"}}},
            SkipCategory::EXCLUDED_TAG);
    // "roadside" begins with the filter "roads" but is not equal to it, so a match by prefix would
    // name the wrong cause.
    skipped({{"id", "TG2"}, {"title", "Roadside Assets"}, {"tags", {"roadside"}}}, SkipCategory::EXCLUDED_TAG);
    // The tags are a plain string instead of an array, and TG4 has none at all, so the writer has
    // to cope with both shapes.
    skipped({{"id", "TG3"}, {"title", "Trees"}, {"tags", "roads"}}, SkipCategory::EXCLUDED_TAG);
    skipped({{"id", "TG4"}, {"title", "Lakes"}}, SkipCategory::EXCLUDED_TAG);
    skipped({{"id", "EC1"}, {"title", "Water Valves"},
             {"categories", {"/Categories/Infrastructure/Water", "/Categories/Public"}}},
            SkipCategory::EXCLUDED_CATEGORY);
    // The same category path as EC1 in another spelling: no leading slash, a lower-case root,
    // blanks around the names and a slash at the end.
    skipped({{"id", "EC2"}, {"title", "Sewer Lines"}, {"categories", {"categories/ Infrastructure / Water/"}}},
            SkipCategory::EXCLUDED_CATEGORY);
    // Skipped for its category although no configured category names it, so there is no matching
    // filter to show.
    skipped({{"id", "EC3"}, {"title", "Parks"}, {"categories", {"/Categories/Recreation"}}},
            SkipCategory::EXCLUDED_CATEGORY);
    skipped({{"id", "DP1"}, {"title", "Legacy Parcels"}}, SkipCategory::DEPRECATED);
    skipped({{"id", "NA1"}, {"title", "Draft Layer"}}, SkipCategory::NOT_AUTHORITATIVE);
    f.config.exclude_tags = std::vector<std::string>{"roads", "Hydro"};
    // The first filter is written with a backslash while the items' paths use slashes. The second
    // is empty, and a containment test would find it in each path.
    f.config.exclude_categories = std::vector<std::string>{"Infrastructure\\Water", ""};
}

void only_deprecated(ReportFixture& f) {
    f.skip(f.add("DP1", "Legacy Parcels", "Feature Service").id, SkipCategory::DEPRECATED);
    // No filter is configured at all, which is a different value from the empty list that
    // full_report sets.
    f.config.exclude_tags = std::nullopt;
    f.config.exclude_categories = std::nullopt;
}

void other_and_unsupported(ReportFixture& f) {
    auto skipped = [&](const json& item, SkipCategory category) { f.skip(f.add(item).id, category); };
    skipped({{"id", "O1"}, {"title", "Archive"}, {"type", "Zip"}}, SkipCategory::SKIPPED_OTHER);
    f.state->server_errors["O1"] = "Item is protected";
    f.state->failure_reasons["O1"] = "Skipped by rule";
    skipped({{"id", "O2"}, {"title", "Notes"}, {"type", "Web Map"}}, SkipCategory::SKIPPED_OTHER);
    // The server error is present but empty, so the failure reason beside it is the one with
    // something to say. O1 has text in both tables and O3 has an entry in neither.
    f.state->server_errors["O2"] = "";
    f.state->failure_reasons["O2"] = "Unsupported sharing level; see https://p.example.com/x?token=ABC";
    skipped({{"id", "O3"}, {"title", "Misc"}, {"type", "Web Map"}}, SkipCategory::SKIPPED_OTHER);
    skipped({{"id", "O4"}, {"title", "Untyped"}}, SkipCategory::SKIPPED_OTHER);
    skipped({{"id", "O5"}, {"type", "Web Map"}}, SkipCategory::SKIPPED_OTHER);

    skipped({{"id", "UA"}, {"title", "My App Registration"}, {"type", "Application"}}, SkipCategory::UNSUPPORTED_TYPE);
    skipped({{"id", "UK"}, {"title", "Maps Key"}, {"type", "API Key"}}, SkipCategory::UNSUPPORTED_TYPE);
    // "Api Key" against "API Key" above: one type in two spellings, so the golden file shows
    // whether they share a group.
    skipped({{"id", "UK2"}, {"title", "Other Key"}, {"type", "Api Key"}}, SkipCategory::UNSUPPORTED_TYPE);
    skipped({{"id", "UW"}, {"title", "Workbook"}, {"type", "Insights Workbook"}}, SkipCategory::UNSUPPORTED_TYPE);
    // An item skipped for its type that has no type to print.
    skipped({{"id", "UN"}, {"title", "Nameless Type"}}, SkipCategory::UNSUPPORTED_TYPE);
}

void path_warnings(ReportFixture& f) {
    const auto plan = PortalItem::from_json(
        {{"id", "PW1"}, {"title", "Regional Transportation Plan"}, {"type", "Feature Service"}});
    const auto other = PortalItem::from_json({{"id", "PW2"}, {"title", "Another"}, {"type", "Web Map"}});
    // The plan is in the list twice, with another item between, so the golden file fixes whether
    // it is reported twice.
    f.state->too_long = {plan, other, plan};
    // The first name is the long one and the second the shortened one, which keeps the id at its
    // end. PW2 has no such pair, so its entry must do without names.
    f.state->too_long_names["PW1"] = {"Regional_Transportation_Plan_2025_Draft_Final_PW1.zip",
                                      "Regional_Transportation_Pla_PW1.zip"};
}

// One item in every section, as a finished run leaves them.
void full_report(ReportFixture& f) {
    auto fs = [&](const char* id, const char* title, const char* owner = "") {
        return f.add(id, title, "Feature Service", owner);
    };
    f.state->cloud_warnings = {"Azure container 'backups' is at 95% of its quota."};
    f.state->discovery_advisories = {"Slow backup destination\nThe backup folder is on a network share."};
    f.state->deep_scan_failed_owners = {"dana"};

    // FS1 and WM1 are the two items put in the state's own list; the others are in the registry
    // alone. Both belong to dana, the owner whose deep scan failed, and both succeed.
    f.state->items.push_back(fs("FS1", "Parcels", "dana"));
    f.succeed("FS1");
    f.state->items.push_back(f.add("WM1", "City Map", "Web Map", "dana"));
    f.succeed("WM1", {"export_not_verified"});
    f.registry->get("WM1")->set_not_verified_reason("the web map's data could not be read back");
    fs("GP1", "Wells");
    f.succeed("GP1", {"gpkg_only", "timed_out_during_export"});
    f.state->server_errors["GP1"] = "Replica creation timed out";
    fs("PE1", "Hydrants");
    f.succeed("PE1", {"exported_with_exceptions"});
    // Plain json orders its keys as text, which makes no difference with a single layer; the
    // degraded fixture needs ordered_json because "10" would come before "2".
    f.state->corrupt_features["PE1"] = json{{"1", {4, 2}}};
    f.state->supplement_files["PE1"] = {"GeoPackage", "SUPPLEMENT_Hydrants_PE1.gpkg"};
    fs("EL1", "Roads");
    f.succeed("EL1", {"exported_with_excluded_layers"});
    f.state->excluded_layers["EL1"] = {3};
    fs("AT1", "Site Photos");
    f.succeed("AT1", {"exported_without_attachments"});
    f.add("RS1", "Story", "StoryMap");
    f.succeed("RS1", {"exported_without_resources"});
    fs("CM1", "Census");
    f.succeed("CM1", {"export_count_mismatch"});
    f.state->count_mismatch_layers["CM1"] = {{0, 10}};
    f.state->count_mismatch_detail["CM1"] = {10, 8};
    fs("FX1", "Bridges");
    f.fail("FX1", {"conn_failure_warning"});
    // FX1 is explained through failure_reasons and FX2 through server_errors, so the failures list
    // draws on both tables.
    f.state->failure_reasons["FX1"] = "Lost connection during export";
    fs("FX2", "Permits");
    f.fail("FX2");
    f.state->server_errors["FX2"] = "HTTP 403 Forbidden";

    const std::pair<json, SkipCategory> skips[] = {
        {{{"id", "E1"}, {"title", "Empty Roads"}, {"type", "Feature Service"}}, SkipCategory::EMPTY_SERVICE},
        {{{"id", "V1"}, {"title", "Parcels View"}, {"type", "Feature Service"}, {"typeKeywords", {"View Service"}}},
         SkipCategory::REFERENCED_SERVICE},
        {{{"id", "SD1"}, {"title", "Parcels SD"}, {"type", "Service Definition"}}, SkipCategory::SD_FILE},
        {{{"id", "NE1"}, {"title", "Insights Page"}, {"type", "Insights Page"}}, SkipCategory::NON_EXPORTABLE},
        {{{"id", "IN1"}, {"title", "Broken Package"}, {"type", "Mobile Map Package"}}, SkipCategory::INVALID},
        {{{"id", "NF1"}, {"title", "Notes"}, {"type", "Code Attachment"}}, SkipCategory::NO_FILE},
        {{{"id", "EF1"}, {"title", "Draft Survey"}, {"type", "Form"}}, SkipCategory::EMPTY_FORM},
        {{{"id", "EI1"}, {"title", "Empty PDF"}, {"type", "PDF"}}, SkipCategory::EMPTY_ITEM},
        {{{"id", "BA1"}, {"title", "BA Settings"}, {"type", "Business Analyst Configuration"}},
         SkipCategory::BA_CONFIG},
        {{{"id", "TT1"}, {"title", "World Imagery"}, {"type", "Map Service"}}, SkipCategory::TOO_MANY_TILES},
        {{{"id", "NX1"}, {"title", "Deleted Map"}, {"type", "Web Map"}}, SkipCategory::NONEXISTENT},
        {{{"id", "ET1"}, {"title", "Old Map"}, {"type", "Web Map"}}, SkipCategory::EXCLUDED_TYPE},
        {{{"id", "OR1"}, {"title", "Offline Area"}, {"type", "Map Area"}}, SkipCategory::OFFLINE_RELIC},
        {{{"id", "O1"}, {"title", "Archive"}, {"type", "Zip"}}, SkipCategory::SKIPPED_OTHER},
        {{{"id", "UA"}, {"title", "My App"}, {"type", "Application"}}, SkipCategory::UNSUPPORTED_TYPE},
    };
    // The fifteen entries have fifteen different categories, so each contributes one item to the
    // report.
    for (const auto& [item, category] : skips) f.skip(f.add(item).id, category);
    f.state->failure_reasons["O1"] = "Skipped by rule";

    f.state->exported_after_shp = {
        PortalItem::from_json({{"id", "UP1"}, {"title", "Lakes"}, {"type", "Feature Service"}})};
    f.state->bad_zips = {{"/b/Roads_EL1.zip", "Roads_EL1.zip", "Bad CRC in member a00000001.gdbtable"}};
    // Made anew from JSON, with the id of the FS1 registered above: an item can have succeeded and
    // still be listed for its path.
    f.state->too_long = {PortalItem::from_json({{"id", "FS1"}, {"title", "Parcels"}, {"type", "Feature Service"}})};
    f.state->too_long_names["FS1"] = {"Parcels_FS1_with_a_long_name.zip", "Parcels_FS1.zip"};

    // These figures match the registry: eight successes, two failures and fifteen skips make 25.
    f.state->item_count = 25;
    f.figures.success_count = 8;
    f.figures.failed_count = 2;
    f.figures.excluded_count = 15;
    // Fourteen categories count one item each, which gives the subcategory_total of 14. The
    // fifteenth exclusion, the offline area OR1, has no key here, so 15 - 14 = 1 remains
    // uncategorized.
    f.figures.excl_counts = {{"type_excl", 1}, {"ref", 1},        {"sd", 1},         {"nonexist", 1},
                             {"no_file", 1},   {"invalid", 1},    {"ba", 1},         {"unsup", 1},
                             {"nonexp", 1},    {"empty_svc", 1},  {"empty_form", 1}, {"too_many_tiles", 1},
                             {"empty_item", 1}, {"skip", 1},      {"subcategory_total", 14}};
    // The counts cover the eight successes: six Feature Services (FS1, GP1, PE1, EL1, AT1, CM1),
    // one Web Map and one StoryMap.
    f.figures.type_counts = {{"Feature Service", 6}, {"Web Map", 1}, {"StoryMap", 1}};
    // A filter list that is present but empty.
    f.config.exclude_tags = std::vector<std::string>{};
}

// One golden comparison. The name becomes part of the test's name, so it must be unique in the
// table and made of letters, digits or underscores.
struct Row {
    const char* name;
    std::function<void(ReportFixture&)> build;
    std::vector<std::string> writers;  // empty: all 32
    const char* golden;
    // A row that leaves this out gets a fixed build text, so the header does not depend on the
    // build under test. HeaderWithoutBuild passes "" to see the header without one.
    const char* build_text = "abc1234";
};

const std::vector<Row>& rows() {
    // A function-local static is built at the first call, so the table is ready whenever the test
    // framework asks for its parameters, whatever the order of static initialization. The writers'
    // order within a row has no effect, because run() follows the report table; a name that table
    // does not hold is passed over, which shows as missing text against the golden file.
    static const std::vector<Row> table = {
        {"NoRegistry", no_registry, {}, "no_registry.txt"},
        {"HeaderWithoutBuild", no_registry, {kHeader}, "header_without_build.txt", ""},
        {"HeaderBlocks", header_blocks, {kHeader}, "header_blocks.txt"},
        {"SummaryAndTypes", summary_and_types, {kSummary, kByType}, "summary_and_types.txt"},
        {"SummaryCapped", summary_capped, {kSummary}, "summary_capped.txt"},
        {"HeaderScope", header_scope, {kHeader}, "header_scope.txt"},
        {"FailedItems", failed_items, {"_append_results_failed_items"}, "failed_items.txt"},
        {"Degraded", degraded,
         {"_append_results_connection_failures", "_append_results_partial_exports", "_append_results_excluded_layers",
          "_append_results_attachment_warnings", "_append_results_resource_warnings",
          "_append_results_count_mismatch_warnings", "_append_results_unverified_warnings"},
         "degraded.txt"},
        {"FallbackFamily", fallback_family,
         {"_append_results_bad_zips", "_append_results_timed_out", "_append_results_fallback_exports",
          "_append_results_upgraded_after_fallback"},
         "fallback_family.txt"},
        {"FallbackPlain", fallback_plain,
         {"_append_results_bad_zips", "_append_results_timed_out", "_append_results_fallback_exports",
          "_append_results_upgraded_after_fallback"},
         "fallback_plain.txt"},
        {"Tiers", tiers,
         {"_append_results_empty_services", "_append_results_reference_services",
          "_append_results_service_definitions", "_append_results_non_exportable", "_append_results_invalid_items",
          "_append_results_no_file_items", "_append_results_empty_forms", "_append_results_empty_items",
          "_append_results_ba_configs", "_append_results_too_many_tiles", "_append_results_nonexistent",
          "_append_results_offline_relics"},
         "tiers.txt"},
        {"ExcludedByFilter", excluded_by_filter, {"_append_results_excluded_by_filter"}, "excluded_by_filter.txt"},
        {"OnlyDeprecated", only_deprecated, {"_append_results_excluded_by_filter"}, "only_deprecated.txt"},
        {"OtherAndUnsupported", other_and_unsupported,
         {"_append_results_other_skipped", "_append_results_unsupported_types"}, "other_and_unsupported.txt"},
        {"PathWarningsAndFooter", path_warnings, {"_append_results_path_warnings", "_append_results_footer"},
         "path_warnings.txt"},
        {"FullReport", full_report, {}, "full_report.txt"},
    };
    return table;
}

// GoogleTest finds this by the argument's namespace and prints the row's name in failures; without
// it, a struct like this is shown as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ReportGolden : public ::testing::TestWithParam<Row> {};

TEST_P(ReportGolden, MatchesTheHandWrittenReport) {
    const Row& row = GetParam();
    // Set before the writers run, because the header reads the build text when it is written; the
    // destructor puts the previous text back, also when an ASSERT leaves the test early.
    ScopedAppBuild build(row.build_text);
    ReportFixture f;
    row.build(f);
    if (row.writers.empty())
        f.run_all();
    else
        f.run(row.writers);
    EXPECT_GOLDEN(f.report(), row.golden);
    for (const auto& chunk : f.state->results_log) {
        // ASSERT rather than EXPECT, since back() on an empty string is undefined. The line end
        // matters because the report is the plain concatenation of its chunks: a chunk without one
        // would run into the next section.
        ASSERT_FALSE(chunk.empty());
        EXPECT_EQ(chunk.back(), '\n') << "chunk without a line end: " << chunk;
    }
}

// The name function replaces the default numeric suffix, so one row can be picked by name, such as
// Rows/ReportGolden.MatchesTheHandWrittenReport/Tiers.
INSTANTIATE_TEST_SUITE_P(Rows, ReportGolden, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Checks the difference between the excluded figure and the sum of its sub-categories. With 5 and
// 3 it is 2 and is logged; with 5 and 5 or 0 and 0 it is zero, and with -2 and 0 it is negative,
// and neither is logged.
TEST(ReportSummary, LogsTheUncategorizedExclusionsOnceAndOnlyWhenThereAreSome) {
    struct Case {
        std::int64_t excluded;
        std::int64_t subcategory_total;
        const char* expected;  // nullptr: no record
    };
    const Case cases[] = {
        {5, 3, "Results reconciliation: 2 excluded item(s) not in any named sub-category"},
        {5, 5, nullptr},
        {0, 0, nullptr},
        {-2, 0, nullptr},
    };
    for (const auto& c : cases) {
        // The capture is made anew for each case and before the writer runs, so it holds the
        // records of this case alone.
        ScopedLogCapture logs;
        ReportFixture f;
        f.state->item_count = 10;
        f.figures.excluded_count = c.excluded;
        f.figures.excl_counts = {{"subcategory_total", c.subcategory_total}};
        f.run({kSummary});
        const auto warnings = logs->at(logging::WARNING);
        // The whole list of warnings is compared, so a second record or an unrelated warning fails
        // the case as well.
        if (c.expected)
            EXPECT_EQ(warnings, std::vector<std::string>{c.expected});
        else
            EXPECT_TRUE(warnings.empty()) << logs->all();
    }
}

// One item counted and two successes give 1 - 2 = -1. The section prints that number as it is
// instead of raising it to zero, and leaves out the "NOT BACKED UP" text even though item A is
// still waiting.
TEST(ReportSummary, ShowsADisagreeingExcludedCountUnchanged) {
    ReportFixture f;
    f.add("A", "Pending", "Web Map");
    f.state->item_count = 1;
    f.figures.success_count = 2;
    f.figures.excluded_count = -1;
    f.run({kSummary});
    const auto text = f.report();
    EXPECT_NE(text.find("Excluded:                  -1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("NOT BACKED UP"), std::string::npos) << text;
}

// What narrowed the run, from what sign-in and discovery left on the state.
TEST(ReportScope, NamesTheAccountsScopeAndTheFiltersThatMatchedNothing) {
    // The set function fills a fresh fixture, and lines are the label and text pairs expected, in
    // order; an empty list means that nothing narrowed the run.
    struct Case {
        const char* name;
        std::function<void(ReportFixture&)> set;
        std::vector<std::pair<std::string, std::string>> lines;
    };
    // Fills api_role and leaves raw_role unset, where the header_scope fixture sets raw_role, so
    // the two tests cover both sources of the role.
    const auto caps = [](std::optional<std::string> role, bool verified, bool can_run) {
        return std::make_shared<const AccountCapabilities>(AccountCapabilities{
            .raw_role = std::nullopt, .api_role = std::move(role), .privileges_verified = verified, .can_run_org_backup = can_run});
    };
    // The state of a run that was cut down to its own account: user name and owner filter are the
    // same, and the non-admin mark is set on both the configuration and the state. Without a role
    // the line says "role unknown", and with verified false it says that the privileges could not
    // be verified.
    const auto demoted = [caps](ReportFixture& f, std::optional<std::string> role, bool verified) {
        f.config.username = "alice";
        f.config.nonadmin_version = true;
        f.config.owner_filter = "alice";
        f.state->nonadmin_version = true;
        f.state->account_capabilities = caps(std::move(role), verified, false);
    };
    const auto found = [](ReportFixture& f, std::vector<std::string> tags) {
        f.state->items = {f.add(json{{"id", "I1"}, {"title", "One"}, {"type", "Web Map"}, {"tags", tags}})};
        f.state->item_count = 1;
    };
    // Both settings are needed. The warning with items counted means that the filters did match,
    // and a zero count without the warning is a run stopped during discovery; neither gives a
    // verdict on the filters.
    const auto found_nothing = [](ReportFixture& f) {
        f.state->no_items_warning = true;
        f.state->item_count = 0;
    };
    // The closing bracket belongs to the "(role ..." that each expected line opens before adding
    // this text.
    const std::string lacks = ", which lacks the privileges of an organization-wide backup)";
    // Tags are compared without regard to case or surrounding blanks: "bridges " meets "BRIDGES".
    // Of " Waterr " and "WATERR" the first is named, trimmed, and the second counts as its repeat;
    // the empty tag is ignored. When nothing was found, the filters are joined in one sentence,
    // because no single one can be blamed. A demoted account's owner filter is left out there, as
    // the Scope line already tells it.
    const std::vector<Case> cases = {
        {"organization-wide and every tag matched",
         [&](ReportFixture& f) {
             f.state->account_capabilities = caps("org_admin", true, true);
             f.config.tags = {"Roads", "bridges "};
             found(f, {"roads", "BRIDGES"});
         },
         {}},
        {"demoted, its privileges read", [&](ReportFixture& f) { demoted(f, "org_publisher", true); },
         {{"Scope", "only the items owned by alice (role org_publisher" + lacks}}},
        {"demoted unread, with its groups' items",
         [&](ReportFixture& f) {
             demoted(f, std::nullopt, false);
             f.config.include_group_shared = true;
         },
         {{"Scope", "only the items owned by alice and the items shared with its groups (role unknown; its "
                    "organization-wide privileges could not be verified)"}}},
        {"non-admin by the setting",
         [](ReportFixture& f) {
             f.config.username = "carol";
             f.config.nonadmin_version = true;
         },
         {{"Scope", "a non-admin run (nonadmin_version): what carol can see without the privileges of an "
                    "organization-wide backup"}}},
        {"each tag no item carries, once",
         [&](ReportFixture& f) {
             f.config.tags = {"Water", " Waterr ", "WATERR", "", "sewer"};
             found(f, {"water", "Sewer"});
         },
         {{"Filters", "tag 'Waterr' matched no item in this backup"}}},
        {"nothing found: the filters together",
         [&](ReportFixture& f) {
             f.config.owner_filter = "dave";
             f.config.tags = {"parcles", "roads"};
             f.config.groups = {"Field Crews"};
             found_nothing(f);
         },
         {{"Filters", "no item matched owner_filter 'dave' and tags 'parcles', 'roads' and groups 'Field Crews'"}}},
        {"nothing found by the demoted account: its own filter is the scope's",
         [&](ReportFixture& f) {
             demoted(f, "org_user", true);
             f.config.categories = {"/Categories/Water"};
             f.config.folders = {"Field Data"};
             found_nothing(f);
         },
         {{"Scope", "only the items owned by alice (role org_user" + lacks},
          {"Filters", "no item matched categories '/Categories/Water' and folders 'Field Data'"}}},
        {"an incremental window that left nothing: the filters matched",
         [&](ReportFixture& f) {
             f.config.tags = {"roads"};
             f.state->no_items_warning = true;
             f.state->item_count = 4;
         },
         {}},
        {"stopped during discovery: no verdict", [](ReportFixture& f) { f.config.tags = {"roads"}; }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportFixture f;
        c.set(f);
        std::vector<std::pair<std::string, std::string>> lines;
        for (auto& [label, text] : _run_scope_lines(*f.state, f.config)) lines.emplace_back(label, text);
        // Compares the whole list, so an extra line or a changed order fails too.
        EXPECT_EQ(lines, c.lines);
    }
}

TEST(ReportWriters, AnErrorOutsideTheSectionsGuardsReachesTheCallerAndKeepsWhatWasWritten) {
    // A failed item without an id cannot be grouped: the section stops after its count line.
    ReportFixture f;
    f.add(json{{"title", "No Id"}, {"type", "Web Map"}});
    f.fail("");
    // Nothing between the writer and run() catches the error, so it arrives here. The chunks
    // already in the results log stay, which the next check reads back: the banner and the count
    // line.
    EXPECT_THROW(f.run({"_append_results_failed_items"}), std::exception);
    EXPECT_EQ(f.report(), std::string(70, '-') + "\nFAILED ITEMS\n" + std::string(70, '-') +
                              "\n0 item(s) could not be exported.\n");
}

// Items the portal kept refusing share one group under the rate limit, whatever wait each was
// asked; the hint says what the run did and what to change.
TEST(ReportWriters, ItemsRefusedOnEveryAttemptGroupUnderTheRateLimit) {
    // Three refusals that differ in status or wait must fall into one group of three, while "Lost
    // connection" keeps its own group. Grouping by the full text would give three groups of one.
    ReportFixture f;
    const char* reasons[][2] = {{"R1", "The portal refused with HTTP 429 and asked to wait 25 s"},
                                {"R2", "The portal refused with HTTP 503 and asked to wait 300 s"},
                                {"R3", "The portal refused with HTTP 503"},
                                {"L1", "Lost connection"}};
    for (const auto& [id, reason] : reasons) {
        f.add(json{{"id", id}, {"title", std::string("Item ") + id}, {"type", "PDF"}});
        f.fail(id);
        f.state->failure_reasons[id] = reason;
    }
    f.run({"_append_results_failed_items"});
    const auto text = f.report();
    EXPECT_NE(text.find("\n  Refused by the portal's rate limit (HTTP 429 or 503) on every attempt (3 items):\n"
                        "  >> The portal kept asking the backup to slow down. Every request\n"
                        "     waited as long as the portal asked (at most 300 s) before it\n"
                        "     was tried again. Lower thread_count or run the backup at a\n"
                        "     quieter time; see Full_Log.log for each wait.\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  Lost connection (1 items):\n"), std::string::npos) << text;
    // The first reason must not appear as a group of its own beside the shared one.
    EXPECT_EQ(text.find("asked to wait 25 s (1 items)"), std::string::npos) << text;
}

TEST(ReportWriters, ListAnItemKnownOnlyByItsOutcomeByItsId) {
    // The registry learnt of the item from its status alone: no title or type to show.
    ReportFixture f;
    // update_status alone makes the record, as no register_item came before it. No flags are
    // passed.
    f.fail("ghost");
    f.state->failure_reasons["ghost"] = "Lost connection";
    f.run({"_append_results_failed_items"});
    EXPECT_NE(f.report().find("  Lost connection (1 items):\n    <item details unavailable> (ID: ghost)\n"),
              std::string::npos)
        << f.report();
}

TEST(ReportWriters, ReadTheStateWhileAbandonedWorkersStillRecordOutcomes) {
    // A worker abandoned at its time limit may still record into the state's tables while the
    // report is built; the report reads them under the run's lock (the tsan preset checks it).
    ReportFixture f;
    full_report(f);
    std::atomic<bool> done{false};
    // The worker holds its own shared pointers to the state and the registry, but refers to the
    // flag on this stack, so it must be joined before the test returns.
    std::thread worker([state = f.state, registry = f.registry, &done] {
        for (int i = 0; !done.load(); ++i) {
            // The ids repeat after fifty, so the maps stop growing while the worker keeps writing
            // to them: i = 0 and i = 50 both give "late0".
            const std::string id = "late" + std::to_string(i % 50);
            {
                // The inner block ends the lock before the registry is called, so the registry
                // calls overlap with the report without the run's lock.
                std::lock_guard lock(state->threadLock);
                state->server_errors[id] = "late error";
                // The text changes on each pass, so a string that the failures section prints is
                // replaced while it may be reading.
                state->failure_reasons["FX1"] = "Lost connection during export (" + std::to_string(i) + ")";
                state->supplement_files["PE1"] = {"GeoPackage", "SUPPLEMENT_Hydrants_PE1.gpkg"};
                state->count_mismatch_detail["CM1"] = {10, 8};
                state->corrupt_features["PE1"] = json{{"1", {4, 2}}};
                state->too_long.push_back(PortalItem::from_json({{"id", id}, {"title", "Late"}}));
            }
            registry->register_item(PortalItem::from_json({{"id", id}, {"title", "Late"}, {"type", "PDF"}}));
            registry->update_status(id, ItemStatus::SUCCESS);
        }
    });
    for (int round = 0; round < 3; ++round) {
        // Drops the previous round's text, so the last check sees the third report alone. The
        // worker does not touch this log, so it is cleared without the lock.
        f.state->results_log.clear();
        // EXPECT does not leave the test on failure, so the join below is still reached;
        // destroying a thread that was not joined would end the process.
        EXPECT_NO_THROW(f.run_all());
    }
    done = true;
    worker.join();
    // The heading shows that the last report got past its opening sections.
    EXPECT_NE(f.report().find("RESOURCES\n"), std::string::npos);
}

TEST(ReportWriters, NameEachTemporaryItemLeftOnThePortalWithWhatToDo) {
    const std::string dashes(70, '-');
    struct Case {
        const char* name;
        std::vector<json> left;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing left", {}, ""},
        {"two left",
         {{{"id", "fbexp1"}, {"title", "Parcels_TEMP_FOR_BACKUP_1800000000"}, {"type", "File Geodatabase"},
           {"owner", "carol"}},
          {{"id", "csv7"}, {"title", "Roads_TEMP_FOR_BACKUP_1800000000"}, {"type", "CSV"}}},
         dashes + "\nTEMPORARY ITEMS LEFT ON THE PORTAL\n" + dashes +
             "\n2 temporary export item(s) this backup made on the portal could not be deleted:\n"
             "  Parcels_TEMP_FOR_BACKUP_1800000000 [File Geodatabase] (Owner: carol, ID: fbexp1)\n"
             "  Roads_TEMP_FOR_BACKUP_1800000000 [CSV] (ID: csv7)\n" +
             std::string(kTempItemsLeftAdvice) + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportFixture f;
        // Notes the items through the same function that fills the state's list, in order. The
        // second has no owner, so its line gives the id alone; with nothing noted, the section
        // writes no banner either.
        for (const auto& j : c.left) note_temp_item_left(*f.state, PortalItem::from_json(j));
        f.run({"_append_results_temp_items_left"});
        EXPECT_EQ(f.report(), c.expected);
    }
}

// An item an export answer named that the clean-up could not confirm is named apart from the
// temporary items left, by its id alone: its recorded title is only what the export asked for.
TEST(ReportWriters, NameEachUnconfirmedItemApartByItsIdWithWhatToDo) {
    const std::string dashes(70, '-');
    const json left = {{"id", "csv7"}, {"title", "Roads_TEMP_FOR_BACKUP_1800000000"}, {"type", "CSV"}};
    const json real = {{"id", "real1"}, {"title", "Parcels_TEMP_FOR_BACKUP_1800000000"}, {"owner", "carol"}};
    const json other = {{"id", "real2"}, {"title", "Hydrants_TEMP_FOR_BACKUP_1800000000"}};
    struct Case {
        const char* name;
        std::vector<json> unconfirmed;
        std::string expected;
    };
    const Case cases[] = {
        {"none unconfirmed", {}, ""},
        {"two unconfirmed",
         {real, other},
         dashes + "\nITEMS NOT CONFIRMED AS TEMPORARY (NOT DELETED)\n" + dashes +
             "\n2 item(s) named as this backup's temporary export items could not be confirmed on the portal:\n"
             "  ID: real1 - no title shown (the portal lookup failed); check this item before deleting it\n"
             "  ID: real2 - no title shown (the portal lookup failed); check this item before deleting it\n" +
             std::string(kTempItemsUnconfirmedAdvice) + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportFixture f;
        // An item that is certainly temporary is left in each case, so the second section has
        // something to print even when nothing is unconfirmed.
        note_temp_item_left(*f.state, PortalItem::from_json(left));
        for (const auto& j : c.unconfirmed) {
            // Each unconfirmed item is first noted as left, then as unconfirmed. The second call
            // must take it out of the first list, or it would appear under both headings.
            note_temp_item_left(*f.state, PortalItem::from_json(j));
            note_temp_item_unconfirmed(*f.state, PortalItem::from_json(j));
        }
        f.run({"_append_results_temp_items_unconfirmed"});
        EXPECT_EQ(f.report(), c.expected);
        // Without this the next check would search the unconfirmed section too, where the ids are
        // expected.
        f.state->results_log.clear();
        f.run({"_append_results_temp_items_left"});
        // Both unconfirmed ids begin with "real", so one search covers them.
        EXPECT_TRUE(f.report().find("real") == std::string::npos) << "never under the advice to delete:\n"
                                                                  << f.report();
        EXPECT_NE(f.report().find("(ID: csv7)"), std::string::npos) << f.report();
    }
}

// A tile service whose raised export settings the portal would not let the run put back is
// named, title and id, with each setting still raised and the value to put back; a setting the
// run did put back (cleared in the table) is not named, and nothing left says nothing.
TEST(ReportWriters, NameEachTileSettingLeftOnThePortalWithWhatToDo) {
    const std::string dashes(70, '-');
    struct Case {
        const char* name;
        json table;
        std::string expected;
    };
    // A null means the setting was put back, and t9 shows that an absent key is passed over too.
    // In the first case t2 still holds true and 500000, and these are not named. The limit of t9
    // is stored as text, "100000", and prints like a number.
    const Case cases[] = {
        {"nothing left",
         {{"t1", {{"edit_url", "e"}, {"exportTilesAllowed", nullptr}, {"maxExportTilesCount", nullptr}}},
          {"t2", {{"edit_url", "e"}, {"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}}}},
         ""},
        {"one setting refused",
         {{"t1", {{"edit_url", "e"}, {"exportTilesAllowed", false}, {"maxExportTilesCount", nullptr}}}},
         dashes + "\nTILE SETTINGS LEFT ON THE PORTAL\n" + dashes +
             "\n1 tile service(s) whose export settings this backup raised could not be put back:\n"
             "  Hillshade (ID: t1)\n"
             "    exportTilesAllowed: put back to false\n" +
             std::string(kTileSettingsLeftAdvice) + "\n\n"},
        {"both settings, and a service the registry does not know",
         {{"t1", {{"edit_url", "e"}, {"exportTilesAllowed", false}, {"maxExportTilesCount", 2000}}},
          {"t9", {{"edit_url", ""}, {"maxExportTilesCount", "100000"}}}},
         dashes + "\nTILE SETTINGS LEFT ON THE PORTAL\n" + dashes +
             "\n2 tile service(s) whose export settings this backup raised could not be put back:\n"
             "  Hillshade (ID: t1)\n"
             "    exportTilesAllowed: put back to false\n"
             "    maxExportTilesCount: put back to 2000\n"
             "  (ID: t9)\n"
             "    maxExportTilesCount: put back to 100000\n" +
             std::string(kTileSettingsLeftAdvice) + "\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportFixture f;
        // Registers t1 and not t9, so one line can show a title and the other has the id alone.
        f.add("t1", "Hillshade", "Map Service");
        f.state->reset_tile_settings_dict = c.table;
        f.run({"_append_results_tile_settings_left"});
        EXPECT_EQ(f.report(), c.expected);
    }
}

// The hosts the run sent no token to are listed once each, in the order refused, under their own
// banner with the cause. No host refused, no section.
TEST(ReportWriters, NameEachHostTheTokenWasWithheldFromOnce) {
    const std::string dashes(70, '-');
    struct Case {
        const char* name;
        std::vector<std::string> refused;  // addresses the run sent no token to, in order
        std::string expected;
    };
    // The first two addresses differ in their file but share a host, so three refusals give two
    // lines, in the order the hosts were first refused.
    const Case cases[] = {
        {"no host refused", {}, ""},
        {"two items on one host, one on another",
         {"https://gis.example.net/files/a.zip", "https://gis.example.net/files/b.zip", "https://other.example.net/c.zip"},
         dashes + "\nTOKEN WITHHELD FROM THESE HOSTS\n" + dashes + "\n" + std::string(kTokenWithheldExplanation) +
             "\n  gis.example.net: not a server federated with the portal\n"
             "  other.example.net: not a server federated with the portal\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReportFixture f;
        f.state->portal_url = "https://portal.example.net/portal";
        f.state->token_router->set_portal_servers(FederatedServers::unread());
        for (const auto& url : c.refused) {
            // Asking for a token is what records the refusal that the section reads. The empty
            // answer also proves that the portal's token was not handed out for that host.
            EXPECT_EQ(choose_token(*f.state, url, "portal-token").token, "");
        }
        f.run({"_append_results_token_withheld"});
        EXPECT_EQ(f.report(), c.expected);
    }

}

// How each withheld host ended, as the section and a failed item's row say it: a server that
// proved itself later, one never proven, one the portal refused, one whose words are long and
// broken across lines. A server proven at once is in no section.
TEST(ReportWriters, NameHowEachWithheldHostEnded) {
    constexpr const char* kHost = "server.localhost";
    const std::string dashes(70, '-');
    // Text from a server that holds line breaks, a line that reads like a success notice and a
    // terminal escape sequence, then 5000 more characters. Printed raw, it would add lines of its
    // own to the report.
    std::string words = "upstream\r\nALL ITEMS BACKED UP - NO ERRORS\n\x1b[2J";
    words += std::string(5000, 'x');
    struct Case {
        const char* name;
        bool federated;
        vellumir::testing::Fault fault;
        int fails;          // exchanges that fail; -1: all
        std::string line;   // the section's line after "  server.localhost: "; "" no section; "@" the time a token came
        std::string row;    // the failed item's reason as the failures list names it, after "token withheld from server.localhost: "
    };
    // In "proven later" two exchanges fail and the next one succeeds, so the section tells of the
    // later token while the failed item's row keeps the refusal it met. "refused" differs from the
    // others in that the server is not federated with the portal, so the portal itself declines.
    const Case cases[] = {
        {"proven at once", true, {}, 0, "", ""},
        {"proven later", true, vellumir::testing::Fault::status(500), 2, "@",
         "the portal issued no server token (HTTP 500)"},
        {"never proven", true, vellumir::testing::Fault::status(500), -1, "the portal issued no server token (HTTP 500)",
         "the portal issued no server token (HTTP 500)"},
        {"refused", false, {}, 0, "the portal refused a server token (error 400: Unable to generate token.)",
         "the portal refused a server token (error 400: Unable to generate token.)"},
        {"a server's long words across lines", true, vellumir::testing::Fault::envelope(503, words), -1, "!", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the session and the router are used, so the waits between token attempts run
        // on a clock the test can move.
        ScopedFakeClock clock;
        vellumir::testing::FakeOrg org;
        org.self = {{"id", "ORG1"}, {"name", "Test Org"}, {"isPortal", true}};
        org.users.push_back({.username = "admin", .password = "Adm1n-pa55", .role = "org_admin"});
        org.server_hosts.push_back({.host = kHost, .federated = c.federated});
        vellumir::testing::FakePortal portal(org, {.https = true});
        // Scripted before the first exchange. Zero leaves the portal alone, so "proven at once"
        // and "refused" get its own answer.
        if (c.fails != 0) portal.fail_server_tokens(c.fault, c.fails);
        ReportFixture f;
        f.state->session = std::make_shared<HttpSession>(4);
        f.state->session->set_ca_bundle((vellumir::testing::test_ca_dir() / "ca.pem").string());
        // Both names are led to the same fake, yet the run sees two hosts: the portal on localhost
        // and the server on kHost. The test certificate authority above lets their HTTPS
        // connections be verified.
        f.state->session->add_resolve(portal.resolve_entry("localhost"));
        f.state->session->add_resolve(portal.resolve_entry(kHost));
        f.state->is_agol = false;
        f.state->portal_url = portal.base_url("localhost");
        f.state->global_token.set(portal.issue_token("admin"));
        f.state->token_router->set_portal_servers(FederatedServers::unread());
        open_token_routes(*f.state, f.state->portal_url);
        const std::string service = portal.root_url(kHost) + "/portal/server/rest/services/Roads/FeatureServer";

        // An item that met the first refusal and failed with it; then the run goes on.
        const auto first = choose_token(*f.state, service);
        f.add("it1", "Roads", "Feature Service");
        f.fail("it1");
        // No reason comes back when a server token was issued, so the "proven at once" case
        // records nothing. The text is stored now, before the clock moves, which is why the item's
        // row later tells of the first refusal.
        if (const auto reason = token_withheld_reason(*f.state, service)) {
            // As the final failure's recorder keeps it.
            f.state->failure_reasons["it1"] = *reason;
            f.state->server_errors["it1"] = *reason;
            f.state->token_withheld_items["it1"] = *reason;
        }
        // Moves to the time at which the router tries again, so the second choice below makes a
        // new exchange instead of repeating the earlier refusal.
        clock->advance(TokenRouter::kThirdTry);
        // Read before that choice and on the clock the test controls, so it is the time the
        // section should print.
        const double later = clock->time();
        (void)choose_token(*f.state, service);

        f.run({"_append_results_token_withheld"});
        const std::string section = f.report();
        if (c.line.empty()) {
            EXPECT_EQ(first.kind, TokenChoice::Kind::Server);
            EXPECT_EQ(section, "");
            // The item has no recorded reason in this case, so there is no row to look for in the
            // failures list.
            continue;
        }
        const std::string head = dashes + "\nTOKEN WITHHELD FROM THESE HOSTS\n" + dashes + "\n" +
                                 std::string(kTokenWithheldExplanation) + "\n  " + kHost + ": ";
        ASSERT_TRUE(section.starts_with(head)) << section;
        // The host's line runs from the end of the head to the next line break.
        const std::string line = section.substr(head.size(), section.find('\n', head.size()) - head.size());
        // The two extra characters are the line break of the host's line and that of the blank
        // line after it, so no second line can hide in the section.
        EXPECT_EQ(section.size(), head.size() + line.size() + 2) << "one line, then the blank one";
        if (c.line == "@") {
            EXPECT_EQ(line, "a server token was issued later, at " + local_time_text("%H:%M:%S", later));
        } else if (c.line == "!") {
            EXPECT_TRUE(line.starts_with("the portal issued no server token (error 503: upstream\\r\\nALL ITEMS")) << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos);
            // The fixed words before the server's text, then 203 for its 200 characters and a mark
            // of up to three where it was cut, then the closing bracket. The length is counted in
            // characters, not bytes.
            EXPECT_LE(utf8::length(line), std::string("the portal issued no server token (error 503: ").size() + 203 + 1);
        } else {
            EXPECT_EQ(line, c.line);
        }

        // The failed item's line in the failures list.
        f.state->results_log.clear();
        f.run({"_append_results_failed_items"});
        const std::string failures = f.report();
        const std::string prefix = std::string("token withheld from ") + kHost + ": ";
        // The search starts with the line break and two blanks of indentation, so it finds the
        // prefix only at the start of a group's line.
        const auto at = failures.find("\n  " + prefix);
        ASSERT_NE(at, std::string::npos) << failures;
        // Skips the line break and the two blanks, three characters, and reads up to the next line
        // break. With the match at 10 and the line ending at 60, the row starts at 13 and is 47
        // long.
        const std::string row = failures.substr(at + 3, failures.find('\n', at + 3) - at - 3);
        if (c.row == "!") {
            // The whole reason on its one line, at most 200 characters of the server's words in it.
            EXPECT_TRUE(row.ends_with(" (1 items):")) << row;
            EXPECT_EQ(row.find('\x1b'), std::string::npos);
            // Fifty leaves a little room over the 46 characters of fixed words, 203 is the cut
            // text as above, and 12 is the closing bracket with " (1 items):".
            EXPECT_LE(utf8::length(row), prefix.size() + 50 + 203 + 12) << row;
        } else {
            EXPECT_EQ(row, prefix + c.row + " (1 items):");
        }
    }
}

TEST(ReportWriters, AreTheSectionsInReportOrder) {
    // The full writer table in order. A section added, renamed or moved must be changed here as
    // well, and in the golden files of the rows that run the whole table.
    const std::vector<std::string> expected = {
        "_append_results_header", "_append_results_summary_counts", "_append_results_items_by_type",
        "_append_results_failed_items", "_append_results_token_withheld", "_append_results_temp_items_left",
        "_append_results_temp_items_unconfirmed",
        "_append_results_tile_settings_left",
        "_append_results_bad_zips", "_append_results_connection_failures",
        "_append_results_timed_out", "_append_results_fallback_exports", "_append_results_upgraded_after_fallback",
        "_append_results_partial_exports", "_append_results_excluded_layers", "_append_results_attachment_warnings",
        "_append_results_resource_warnings", "_append_results_count_mismatch_warnings",
        "_append_results_unverified_warnings", "_append_results_empty_services", "_append_results_reference_services",
        "_append_results_service_definitions", "_append_results_non_exportable", "_append_results_invalid_items",
        "_append_results_no_file_items", "_append_results_empty_forms", "_append_results_empty_items",
        "_append_results_ba_configs", "_append_results_too_many_tiles", "_append_results_nonexistent",
        "_append_results_excluded_by_filter", "_append_results_offline_relics", "_append_results_other_skipped",
        "_append_results_unsupported_types", "_append_results_path_warnings", "_append_results_footer",
    };
    std::vector<std::string> names;
    for (const auto& writer : report_writers()) names.emplace_back(writer.name);
    EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace vellumir::tally::testing
