// The finished inventory: the lenient reader, the backstop rows, the qualified success texts,
// the finalisation and the per-owner split.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "companions/ledgers/inventory.hpp"
#include "companions/net/session.hpp"
#include "companions/net/token_router.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/runtime/clock.hpp"
#include "conductor/results/results_fixture.hpp"
#include "harvest/details/details.hpp"
#include "harvest/details/details_fixture.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/verification/verification.hpp"
#include "support/fake_portal.hpp"
#include "support/heap_counts.hpp"
#include "support/test_env.hpp"
#include "tally/report.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count of the heap (their allocator replaces the C library's).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Eight columns, in the order the tests rely on: cell 0 of a row is the ID and cell 4 the Result.
// The line ends in a bare LF, as the temporary inventory in these tests does, while a finished
// Inventory.csv ends its lines in CRLF. That difference lets a byte comparison tell a rewritten
// file from a copied one.
const std::string kHeader = "ID,Title,Type,owner,Result,Size,URL,Tags\n";
// The reason the run records for an item whose service lives on a server it sent no token to.
const std::string kWithheld = "token withheld from gis.example.net: not a server federated with the portal";

// ---------------------------------------------------------------- reading

TEST(InventoryReader, ToleratesWhatACrashedOrHandEditedFileHolds) {
    // Each case gives the raw bytes of a file and what the reader must make of them. The header
    // fixes the width of the rows: in "ragged rows" the four cells of "1,2,3,4" do not fit under
    // A,B,C and the row is dropped whole, "x" is filled up with two empty cells, and the blank
    // line gives no row. With a blank first line the header is empty, and the lines after it give
    // no rows either. Bytes that are not UTF-8 become U+FFFD, so the text handed on can be
    // decoded.
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> header;
        Rows rows;
    };
    // Expected values as the standard library's lenient CSV reader reads the same bytes.
    const std::vector<Case> cases = {
        {"empty file", "", {}, {}},
        {"blank first line", "\nID,Result\r\na,b\n", {}, {}},
        {"header only", "ID,Title,Result\n", {"ID", "Title", "Result"}, {}},
        {"ragged rows", "A,B,C\n1,2,3,4\nx\n\n5,6,7\n", {"A", "B", "C"}, {{"x", "", ""}, {"5", "6", "7"}}},
        {"one empty quoted field", "A,B\n\"\"\n", {"A", "B"}, {{"", ""}}},
        {"quoted delimiter, line break and quotes", "A,B\n\"x,y\",\"line1\nline2 \"\"q\"\"\"\n", {"A", "B"},
         {{"x,y", "line1\nline2 \"q\""}}},
        {"byte-order mark kept", "\xEF\xBB\xBFID,B\n1,2\n", {"\xEF\xBB\xBFID", "B"}, {{"1", "2"}}},
        {"undecodable bytes", "A\n\xFF\xFEok\n", {"A"}, {{"\xEF\xBF\xBD\xEF\xBF\xBDok"}}},
        {"truncated sequence is one replacement", "A\n\xE2\x82x\n", {"A"}, {{"\xEF\xBF\xBDx"}}},
        {"CR, CRLF and LF line ends", "A,B\r1,2\r\n3,4\n", {"A", "B"}, {{"1", "2"}, {"3", "4"}}},
        {"stray quotes are kept", "A,B\nab\"c,\"d\"e\n", {"A", "B"}, {{"ab\"c", "de"}}},
        {"unterminated quote runs to the end", "A,B\n1,\"open\n", {"A", "B"}, {{"1", "open\n"}}},
        {"CRLF inside quotes is data", "A,B\n1,\"x\r\ny\"\n", {"A", "B"}, {{"1", "x\r\ny"}}},
        {"blanks after a closing quote", "A,B\n\"a\"  ,b\n", {"A", "B"}, {{"a  ", "b"}}},
        {"no line end at the end", "A,B\n1,2", {"A", "B"}, {{"1", "2"}}},
        {"trailing delimiter", "A,B\n1,\n", {"A", "B"}, {{"1", ""}}},
    };
    // One path serves every case, each write replacing the bytes of the case before it.
    vellumir::testing::TempDir dir("vellumir-reader");
    for (const auto& c : cases) {
        const auto path = dir / "inventory.csv";
        write_file(path, c.bytes);
        const InventoryTable table = _read_inventory_rows(path);
        EXPECT_EQ(table.header, c.header) << c.name;
        EXPECT_EQ(table.rows, c.rows) << c.name;
    }
    // A missing file is told apart from an empty one: the empty file gives an empty table, the
    // missing one raises with the system's error code. ADD_FAILURE is reached only if the call
    // returns, and an exception of another type would leave the test and fail it as well.
    try {
        _read_inventory_rows(dir / "missing.csv");
        ADD_FAILURE() << "a missing file must raise";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

// ---------------------------------------------------------------- backstop rows

// The Result the backstop writes for the one item the setup leaves without a row.
struct BackstopCase {
    // Shown with a failed expectation; the number in front is the place of the rule in the order
    // of precedence.
    const char* name;
    const char* type;
    // Runs after the item is in the state and before the backstop, so it may use both the id and
    // items[0].
    std::function<void(ResultsFixture&, const std::string& id)> setup;
    std::string expected;
};

// Puts one item through the backstop and returns the Result it wrote. The item is added first, the
// case then records its outcome, and the inventory file holds the header alone, so the item is
// bound to count as one without a row. The text is read back through the lenient reader, which
// means the row must also be well-formed CSV under the eight columns.
std::string backstop_result_for(const BackstopCase& c, ResultsFixture& f) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    f.add(id, "Item", c.type, "alice");
    c.setup(f, id);
    write_file(f.temp_inventory(), kHeader);
    _write_missing_inventory_records(*f.state, *f.config, f.temp_inventory());
    const auto table = _read_inventory_rows(f.temp_inventory());
    // Checked before the row is indexed, since rows[0] of an empty table would be undefined
    // behaviour. The empty text returned here matches no expected Result in the precedence table,
    // so the caller reports the case too.
    if (table.rows.size() != 1) {
        ADD_FAILURE() << c.name << ": " << table.rows.size() << " rows";
        return {};
    }
    EXPECT_EQ(table.rows[0][0], id) << c.name;
    return table.rows[0][4];
}

TEST(InventoryBackstop, EachRuleGivesItsResultInPrecedenceOrder) {
    using C = SkipCategory;
    // Builds a setup that records a skip of the given category. The reason is captured by value
    // because the lambda runs long after the call that made it has returned.
    const auto skip = [](C c, std::string reason = "") {
        return [c, reason](ResultsFixture& f, const std::string& id) { f.skip(id, c, reason); };
    };
    // Builds a setup that puts the item on one of the state's lists. The pointer to member lets
    // the same lambda serve err_400, temp_backup_artifacts, unpublished and json_storymaps, which
    // are all vectors of PortalItem.
    const auto list = [](std::vector<PortalItem> BackupState::*member) {
        return [member](ResultsFixture& f, const std::string& id) { ((*f.state).*member).push_back(f.state->items[0]); (void)id; };
    };
    // The rules are tried from the top and the first that fits gives the text. Cases that set two
    // outcomes pin the order, such as a failure that is also on the server error list. Flags reach
    // rules 16 to 18 only when the item has no success recorded, since rule 3 would have taken it
    // before. A skip's own reason is shown by rule 25 but not by rule 12, and a skip under rule 25
    // without a reason reads "Excluded". Type names and the get_sd setting are compared without
    // regard to case.
    const std::vector<BackstopCase> cases = {
        {"1 non-exportable beats a success", "CSV Collection",
         [](ResultsFixture& f, const std::string& id) {
             // The success is recorded first and then overridden by the skip, so the case holds
             // traces of both and shows that the non-exportable type decides.
             f.succeed(id);
             f.state->item_registry->update_status(id, ItemStatus::SKIPPED,
                                                   {.skip_category = C::NON_EXPORTABLE, .force = true});
         },
         "Non-exportable item type"},
        {"2 excluded type keeps its spelling", "Web Map",
         [](ResultsFixture& f, const std::string&) { f.state->exclude_types = {"web map"}; }, "Excluded (Web Map)"},
        {"3 success", "Feature Service", [](ResultsFixture& f, const std::string& id) { f.succeed(id); }, "Success"},
        {"4 empty item", "PDF", skip(C::EMPTY_ITEM), "Empty item (0kb)"},
        {"5 failure beats a server error", "PDF",
         [](ResultsFixture& f, const std::string& id) {
             // Both a recorded failure and a place on the server error list: rule 5 comes before
             // rule 7, so the Result is "Backup error" and not "Server error".
             f.fail(id, "broken");
             f.state->err_400.push_back(f.state->items[0]);
         },
         "Backup error"},
        {"5 failure of an item whose server got no token", "Feature Service",
         [](ResultsFixture& f, const std::string& id) {
             // The failure's own message "broken" does not show in the Result; what follows
             // "Backup error - " is the noted reason for the withheld token.
             f.fail(id, "broken");
             f.state->token_withheld_items[id] = kWithheld;
         },
         "Backup error - " + kWithheld},
        {"6 referenced service", "Map Service", skip(C::REFERENCED_SERVICE), "Reference item"},
        {"7 server error", "PDF", list(&BackupState::err_400), "Server error"},
        {"8 nonexistent", "PDF", skip(C::NONEXISTENT), "Item not found (nonexistent)"},
        {"9 temporary export item", "File Geodatabase", list(&BackupState::temp_backup_artifacts),
         "Excluded (temp backup artifact)"},
        {"10 no file", "Image", skip(C::NO_FILE), "No associated file (expected for some item types)"},
        {"11 invalid", "PDF", skip(C::INVALID), "Invalid item (export metadata instead of data)"},
        {"12 other skip", "PDF", skip(C::SKIPPED_OTHER, "reason ignored here"), "Excluded"},
        {"13 unsupported type", "Insights Page", skip(C::UNSUPPORTED_TYPE), "Unsupported item type"},
        {"13 developer credential", "API Key", skip(C::UNSUPPORTED_TYPE), "Developer credential (not content)"},
        {"14 empty form", "Form", skip(C::EMPTY_FORM), "Empty or unpublished Survey123 form"},
        {"15 empty service", "Feature Service", skip(C::EMPTY_SERVICE), "Empty hosted feature service"},
        {"16 GeoPackage flag on an unfinished item, timed out", "Feature Service",
         [](ResultsFixture& f, const std::string& id) { f.flag(id, {"gpkg_only", "timed_out_during_export"}); },
         "GPKG Only (FGDB export timed out)"},
        {"17 shapefile flag", "Feature Service",
         [](ResultsFixture& f, const std::string& id) { f.flag(id, {"shp_only"}); }, "SHP Only"},
        {"18 CSV flag", "Feature Service", [](ResultsFixture& f, const std::string& id) { f.flag(id, {"csv_only"}); },
         "CSV Only"},
        {"19 unpublished draft", "StoryMap", list(&BackupState::unpublished), "Failed - potential unpublished draft"},
        {"20 JSON-only story", "StoryMap", list(&BackupState::json_storymaps),
         "JSON only (no item resources) - may be unpublished"},
        {"21 tile limit", "Map Service", skip(C::TOO_MANY_TILES), "Exceeded 500,000-tile platform limitation"},
        {"22 connection failure on an unfinished item", "PDF",
         [](ResultsFixture& f, const std::string& id) { f.flag(id, {"conn_failure_warning"}); },
         "No internet connection available when export attempted"},
        {"23 analyst configuration", "Report Template", skip(C::BA_CONFIG),
         "Business/Community Analyst Online configuration File (excluded - file type has no usable data)"},
        {"24 service definition not wanted", "Service Definition",
         [](ResultsFixture& f, const std::string&) { f.state->get_sd = "NO"; }, "Service Definition (excluded)"},
        {"24 service definition not wanted, the type in lower case", "service definition",
         [](ResultsFixture& f, const std::string&) { f.state->get_sd = "no"; }, "Service Definition (excluded)"},
        {"25 other skip category with its reason", "Web Map", skip(C::EXCLUDED_TAG, "Excluded by tag 'old'"),
         "Excluded by tag 'old'"},
        {"25 skip without a reason", "Web Map", skip(C::DEPRECATED), "Excluded"},
        {"26 no outcome at all", "Web Map", [](ResultsFixture&, const std::string&) {},
         "Backup error - unexpected failure at [inventory]"},
    };
    // A new fixture for each case, because outcomes, flags and lists left in the state by one case
    // would decide the next.
    for (const auto& c : cases) {
        ResultsFixture f;
        EXPECT_EQ(backstop_result_for(c, f), c.expected) << c.name;
    }
}

TEST(InventoryBackstop, AnUnmatchedItemIsAnnouncedAndFailsOnce) {
    ResultsFixture f;
    // The expected text stays empty because the helper does not compare it; here only the side
    // effects on the console and the registry are checked.
    const BackstopCase open = {"26", "Web Map", [](ResultsFixture&, const std::string&) {}, ""};
    backstop_result_for(open, f);
    // The whole console output is compared, so a second announcement or any other line would fail
    // the test.
    EXPECT_EQ(f.printed(), "[!] Item (Web Map) could not be matched to a backup outcome. Marking as failed.\n");
    // The backstop does more than write a row: it records the failure in the registry, so later
    // readers of the registry agree with the inventory.
    EXPECT_TRUE(f.state->item_registry->is_failed("0123456789abcdef0123456789abcdef"));
}

// After the run was stopped every item gets its row, the cancellation notwithstanding: one the run
// finished keeps its result, and one it never reached says so, without being announced or failed.
TEST(InventoryBackstop, AfterAStopEveryItemHasARowAndAnUnreachedOneIsNoFailure) {
    ResultsFixture f;
    const std::string reached = "0123456789abcdef0123456789abcde1";
    const std::string unreached = "0123456789abcdef0123456789abcde2";
    f.add(reached, "Reached", "PDF");
    f.succeed(reached);
    f.add(unreached, "Unreached", "Web Map");
    // The flag alone does not bring the "not reached" text. That comes from the AfterStop argument
    // below; with the default mode the same flag leaves an item without an outcome at "Backup
    // error - unexpected failure".
    f.state->_cancelled.store(true);
    write_file(f.temp_inventory(), kHeader);
    _write_missing_inventory_records(*f.state, *f.config, f.temp_inventory(), InventoryFinish::AfterStop);
    const auto rows = _read_inventory_rows(f.temp_inventory()).rows;
    // ASSERT stops the test here, since the lines below index both rows. The rows come in the
    // order in which the items were added.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], reached);
    EXPECT_EQ(rows[0][4], "Success");
    EXPECT_EQ(rows[1][0], unreached);
    EXPECT_EQ(rows[1][4], kNotReachedResult);
    EXPECT_EQ(f.printed(), "");
    EXPECT_FALSE(f.state->item_registry->is_failed(unreached));
}

TEST(InventoryBackstop, ExistingRowsCancellationAndAHeaderWithoutId) {
    {
        ResultsFixture f;
        // The item that has a row gets no second one; the backstop only appends, so the row from
        // the file stays first and the new ones follow it.
        f.add("id-with-row", "Has row", "PDF");
        f.add("id-without", "No row", "PDF");
        f.add("id-without", "No row", "PDF");  // listed twice: two rows
        f.succeed("id-with-row");
        f.succeed("id-without");
        write_file(f.temp_inventory(), kHeader + "id-with-row,Has row,PDF,,Success,0,,\n");
        _write_missing_inventory_records(*f.state, *f.config, f.temp_inventory());
        const auto rows = _read_inventory_rows(f.temp_inventory()).rows;
        // One row from the file and two appended. The walk goes over the entries of the item list
        // and not over distinct ids, so an id listed twice without a row is written twice.
        ASSERT_EQ(rows.size(), 3u);
        EXPECT_EQ(rows[1][0], "id-without");
        EXPECT_EQ(rows[2][0], "id-without");
    }
    {
        ResultsFixture f;  // no "ID" column: every item counts as without a row
        f.add("a", "A", "PDF");
        f.succeed("a");
        write_file(f.temp_inventory(), "Identifier,Result\na,Success\n");
        _write_missing_inventory_records(*f.state, *f.config, f.temp_inventory());
        // The appended row has the eight cells of the usual layout whatever the file's header
        // says, which is why it is longer than the two columns here. It also shows what the
        // backstop fills in by itself: an empty owner for an item added without one, and size 0.
        EXPECT_EQ(read_file(f.temp_inventory()), "Identifier,Result\na,Success\na,A,PDF,,Success,0,,\n");
    }
    {
        ResultsFixture f;  // a stop does not end the walk: the item still gets its row
        f.add("a", "A", "PDF");
        f.state->_cancelled.store(true);
        write_file(f.temp_inventory(), kHeader);
        _write_missing_inventory_records(*f.state, *f.config, f.temp_inventory());
        // In the default mode an item without an outcome is written as an unexpected failure even
        // though the run is cancelled; only the AfterStop mode words it as not reached.
        EXPECT_EQ(read_file(f.temp_inventory()), kHeader + "a,A,PDF,,Backup error - unexpected failure at [inventory],0,,\n");
    }
    {
        // No temporary inventory at all: the read error is logged and the backstop ends there. It
        // must not create the file, since a file holding rows without a header would have its
        // first row read as the header.
        ResultsFixture f;
        vellumir::testing::ScopedLogCapture logs;
        f.add("a", "A", "PDF");
        _write_missing_inventory_records(*f.state, *f.config, f.temp_inventory());
        EXPECT_TRUE(logs->has("Could not read temp CSV for missing-record check: ", logging::ERROR));
        EXPECT_FALSE(fs::exists(f.temp_inventory()));
    }
}

// Which items have no row is asked of views of the items' own ids, a bit each marking a row
// seen: a copy of every row's id with two lists of places into the copies took 64 bytes a row
// and more, at the end of a large run where its memory peaks.
TEST(InventoryBackstop, TheCheckForItemsWithoutARowHoldsAViewOfEachItem) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the heap is not counted under the thread checker (test_results_summary.cpp)";
#endif
    ResultsFixture f;
    // Spread over 16,000 items, a window of 65,536 bytes is about 4 bytes an item, which leaves
    // the limit of 24 to the check's own data.
    constexpr int kItems = 16000;  // enough that the file's read window (64 KiB) counts little
    std::string text = kHeader;
    for (int i = 0; i < kItems; ++i) {
        // Zero-padded to 32 hexadecimal digits, so every id has the same length: item 1234 becomes
        // 28 zeros followed by "04d2".
        const std::string id = fmt::format("{:032x}", i);
        f.add(id, "Item", "PDF");
        f.succeed(id);
        // Exactly one item is left without a row, so the check has something to find and the
        // backstop has one row to append.
        if (i != 1234) text += id + ",Item,PDF,,Success,0,,\n";
    }
    write_file(f.temp_inventory(), text);
    // The baseline is taken after the items and the text are built, and the peak is set back to
    // it, so the difference is only what the backstop allocates at its highest point. The text
    // stays alive throughout and counts on both sides.
    const long long before = vellumir::testing::live_bytes;
    vellumir::testing::peak_bytes = before;

    _write_missing_inventory_records(*f.state, *f.config, f.temp_inventory());

    // A view made of a pointer and a length takes 16 bytes on a 64-bit platform. With an eighth of
    // a byte for the mark and some 4 for the read window that is about 20, under the limit of 24.
    // The division drops the remainder, so the check passes up to 399,999 bytes in all.
    const long long per_item = (vellumir::testing::peak_bytes - before) / kItems;
    EXPECT_LE(per_item, 24) << "bytes the check held at its highest point, per item";
    const auto rows = _read_inventory_rows(f.temp_inventory()).rows;
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kItems));
    // New rows go to the end of the file, so the one that was lacking comes last although its item
    // stands in the middle of the list.
    EXPECT_EQ(rows.back()[0], fmt::format("{:032x}", 1234)) << "the one item without a row gets one";
}

// ---------------------------------------------------------------- qualified success texts

TEST(QualifiedSuccess, BackstopAndRewriteGiveTheSameTextForTheSameFlags) {
    // The flags are those noted on the item's record, the function fills the detail tables of the
    // state that belong to them, and the expected text must come out of both ways of asking for
    // it.
    struct Case {
        std::vector<const char*> flags;
        std::function<void(BackupState&, const std::string&)> tables;
        std::string expected;
    };
    const auto none = [](BackupState&, const std::string&) {};
    // The entry maps a layer to the list of its excluded features, and the text adds up the
    // lengths of the lists: two in layer "0" and five in layer "3" give "7 corrupt feature(s)
    // excluded".
    const auto corrupt = [](nlohmann::json entry) {
        return [entry](BackupState& s, const std::string& id) { s.corrupt_features[id] = entry; };
    };
    // An entry with an empty list reads "whole layer(s) excluded" when this flag stands alone.
    // Next to excluded features and without any entry the same gap reads "layer(s) unknown
    // excluded".
    const auto layers = [](std::vector<int> l) {
        return [l](BackupState& s, const std::string& id) { s.excluded_layers[id] = l; };
    };
    // The item's service lives on a server the run sent no token to.
    const auto withheld = [](BackupState& s, const std::string& id) { s.token_withheld_items[id] = kWithheld; };
    // The live count comes first in the pair, the backup's second. Only a backup count above the
    // live one gives the "more records" text, so 100 and 150 read "150 vs 100", while equal counts
    // of 42 fall to "fewer records than service: 42 of 42".
    const auto counts = [](std::int64_t live, std::int64_t backup) {
        return [live, backup](BackupState& s, const std::string& id) { s.count_mismatch_detail[id] = {live, backup}; };
    };
    // One text is chosen even when several flags are set. A fallback format comes before the notes
    // on missing features, and a GeoPackage before a shapefile. The time-out shows only next to
    // such a format and is dropped elsewhere. A differing record count comes before unverified
    // contents, and so hides the withheld token as well. A withheld token without any flag is
    // enough to make the contents unverified.
    const std::vector<Case> cases = {
        {{"gpkg_only", "shp_only", "exported_with_exceptions"}, none, "GPKG Only"},
        {{"gpkg_only", "timed_out_during_export"}, none, "GPKG Only (FGDB export timed out)"},
        {{"shp_only", "timed_out_during_export"}, none, "SHP Only (FGDB export timed out)"},
        {{"csv_only"}, none, "CSV Only"},
        {{"exported_without_resources", "timed_out_during_export"}, none, "Success (exported without resources)"},
        {{"exported_without_attachments"}, none, "Success (exported without attachments - server-side error)"},
        {{"exported_with_exceptions"}, none, "Success (partial - some features excluded)"},
        {{"exported_with_exceptions", "exported_with_excluded_layers"}, none,
         "Success (partial - some features excluded; layer(s) unknown excluded)"},
        {{"exported_with_exceptions"}, corrupt({{"0", {1, 2}}, {"3", {4, 5, 6, 7, 8}}}),
         "Success (7 corrupt feature(s) excluded)"},
        {{"exported_with_exceptions", "exported_with_excluded_layers"},
         [](BackupState& s, const std::string& id) {
             s.corrupt_features[id] = {{"0", {1, 2, 3}}};
             s.excluded_layers[id] = {2, 5};
         },
         "Success (3 corrupt feature(s) excluded; layer(s) 2, 5 excluded)"},
        {{"exported_with_excluded_layers"}, layers({}), "Success (whole layer(s) excluded)"},
        {{"exported_with_excluded_layers"}, layers({4}), "Success (layer(s) 4 excluded)"},
        {{"export_count_mismatch", "export_not_verified"}, none, "Success (record count differs from service)"},
        {{"export_count_mismatch"}, counts(100, 150), "Success (more records than service: 150 vs 100 - possible duplication)"},
        {{"export_count_mismatch"}, counts(150, 100), "Success (fewer records than service: 100 of 150)"},
        {{"export_count_mismatch"}, counts(42, 42), "Success (fewer records than service: 42 of 42)"},
        {{"export_not_verified"}, none, "Success (contents not verified)"},
        {{"export_not_verified"}, withheld, "Success (contents not verified - " + kWithheld + ")"},
        {{}, withheld, "Success (contents not verified - " + kWithheld + ")"},
        // Skipped while the server was still being checked, and never done again: what was not saved.
        {{"export_not_verified"},
         [](BackupState& s, const std::string& id) {
             // The names of the files that were not saved follow the reason after "; not saved: ",
             // joined by commas. That makes the Result a text with commas in it, which the
             // backstop has to quote for the reader to return it as one cell.
             s.token_withheld_items[id] = kWithheld;
             s.token_skips[id] = {"https://gis.example.net/server/rest/services/Roads/FeatureServer",
                                  {"Roads_" + id + "_def.json", "Roads_" + id + "_details.json"}};
         },
         "Success (contents not verified - " + kWithheld +
             "; not saved: Roads_0123456789abcdef0123456789abcdef_def.json, "
             "Roads_0123456789abcdef0123456789abcdef_details.json)"},
        {{"export_count_mismatch"}, withheld, "Success (record count differs from service)"},
        {{"timed_out_during_export", "conn_failure_warning"}, none, "Success"},
        {{}, none, "Success"},
    };
    for (const auto& c : cases) {
        // The failure messages name a case by its flags, since the cases carry no names of their
        // own.
        std::string label;
        for (const char* flag : c.flags) label += std::string(flag) + " ";
        ResultsFixture f;
        const std::string id = "0123456789abcdef0123456789abcdef";
        f.add(id, "Item", "Feature Service");
        f.succeed(id);
        for (const char* flag : c.flags) f.flag(id, {flag});
        c.tables(*f.state, id);
        // Asked directly before the backstop runs, so this answer comes from the state as the case
        // set it up. The backstop's row must then carry the same text, or an item would read
        // differently depending on whether its row was written during the run or filled in at the
        // end.
        EXPECT_EQ(_qualified_success_result(*f.state, f.state->item_registry.get(), id), c.expected) << label;
        write_file(f.temp_inventory(), kHeader);
        _write_missing_inventory_records(*f.state, *f.config, f.temp_inventory());
        const auto rows = _read_inventory_rows(f.temp_inventory()).rows;
        ASSERT_EQ(rows.size(), 1u) << label;
        EXPECT_EQ(rows[0][4], c.expected) << label << "(backstop)";
    }
}

TEST(QualifiedSuccess, AMalformedDetailTableGivesPlainSuccessAndADebugLine) {
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    f.add("abc", "Item", "Feature Service");
    f.succeed("abc", {"exported_with_exceptions"});
    // The item has the flag for excluded features, so the composition does look into this table. A
    // number where a mapping belongs makes it give up, and the Result falls back to plain
    // "Success" instead of an exception ending the finalisation.
    f.state->corrupt_features["abc"] = 17;  // not a mapping of layers
    EXPECT_EQ(_qualified_success_result(*f.state, f.state->item_registry.get(), "abc"), "Success");
    EXPECT_TRUE(logs->has_exact(logging::DEBUG, "Qualified-success composition failed for abc"));
}

// ---------------------------------------------------------------- finalisation

TEST(InventoryFinalization, OneRowPerItemCorrectedAndSortedByResult) {
    ResultsFixture f;
    // The ids of Golf and Hotel would come first in an order by id, yet they stand among the
    // others in the expected file, which shows that the Result decides the order.
    const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                      c = "cccccccccccccccccccccccccccccccc", d = "dddddddddddddddddddddddddddddddd",
                      e = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", g = "11111111111111111111111111111111",
                      h = "22222222222222222222222222222222";
    f.add(a, "Alpha", "Feature Service");
    f.add(b, "Bravo", "Feature Service");
    f.add(c, "Charlie", "PDF");
    f.add(d, "Delta", "Feature Service");
    f.add(e, "Echo", "Web Map");
    f.add(g, "Golf", "CSV Collection");
    f.add(h, "Hotel", "PDF");
    f.succeed(a);                                                 // "timeout" then "Success"
    f.succeed(b, {"gpkg_only", "timed_out_during_export"});       // "timeout" only
    f.fail(c, "Download failed: HTTP 502");                       // "TIMEOUT " only: backstop rule 5
    f.succeed(d, {"shp_only"});                                   // "SHP Only", upgraded later
    // The list holds the item itself, found by its place: index 3 is Delta, the fourth one added.
    // Changing the order of the add calls above would mark another item as upgraded.
    f.state->exported_after_shp.push_back(f.state->items[3]);
    f.succeed(e);                                                 // "orphan" text
    f.skip(g, SkipCategory::NON_EXPORTABLE);                      // a success row of a non-exportable item
    f.succeed(h);                                                 // " id" with a leading blank is another item
    // The input mixes what a run leaves behind: provisional "timeout" rows in two spellings, a row
    // whose id is only blanks, an item with two rows, and Results that the registry contradicts.
    // Of Alpha's two rows the provisional one gives way to "Success". The row with the blank id is
    // dropped, and the last row, with its blank before the id and its empty Result, must not take
    // the place of Hotel's own.
    write_file(f.temp_inventory(),
               kHeader + a + ",Alpha,Feature Service,alice,timeout,1,,\n" +
                   b + ",Bravo,Feature Service,alice,timeout,1,,\n" +
                   c + ",Charlie,PDF,bob, TIMEOUT ,1,,\n" +
                   d + ",Delta,Feature Service,bob,SHP Only,1,,\n" +
                   "   ,Blank,PDF,bob,Success,1,,\n" +
                   e + ",Echo,Web Map,bob,Orphan - finalised without outcome,1,,\n" +
                   a + ",Alpha,Feature Service,alice,Success,1,,\n" +
                   g + ",Golf,CSV Collection,bob,Success (exported without resources),1,,\n" +
                   h + ",Hotel,PDF,carol,Success,1,,\n" +
                   " " + h + ",Hotel,PDF,carol,,1,,\n");
    _finalize_inventory(f.state, *f.config);
    // Seven rows for seven items. Only the Result is corrected and the other cells stay as the
    // file had them: Charlie keeps the owner "bob" and the size 1, though the item was added
    // without an owner and a row from the backstop alone would show 0. The texts sort as "Backup
    // error", "GPKG Only", "Non-exportable", "Success" and last the longer "Success (upgraded".
    const std::string expected = "ID,Title,Type,owner,Result,Size,URL,Tags\r\n" +
                                 c + ",Charlie,PDF,bob,Backup error,1,,\r\n" +
                                 b + ",Bravo,Feature Service,alice,GPKG Only (FGDB export timed out),1,,\r\n" +
                                 g + ",Golf,CSV Collection,bob,Non-exportable item type,1,,\r\n" +
                                 a + ",Alpha,Feature Service,alice,Success,1,,\r\n" +
                                 e + ",Echo,Web Map,bob,Success,1,,\r\n" +
                                 h + ",Hotel,PDF,carol,Success,1,,\r\n" +
                                 d + ",Delta,Feature Service,bob,Success (upgraded to File Geodatabase after fallback),1,,\r\n";
    EXPECT_EQ(read_file(f.final_inventory()), expected) << vellumir::tally::testing::line_diff(expected, read_file(f.final_inventory()));
    EXPECT_FALSE(fs::exists(f.temp_inventory()));
    // Neither the temporary inventory nor a half-written copy of the finished one may stay beside
    // Inventory.csv.
    EXPECT_FALSE(fs::exists(f.dir / "Inventory.csv.tmp"));
    EXPECT_EQ(f.printed(), "Finalizing inventory...\n");
}

// An item whose service's server, sent no token by the run, refused its reads never keeps a plain
// "Success" or a bare "Backup error": both name the withheld token. Other Results, and the rows
// of other items, stay as written.
TEST(InventoryFinalization, AServerThatGotNoTokenIsNamedInTheResult) {
    ResultsFixture f;
    const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
                      c = "cccccccccccccccccccccccccccccccc", d = "dddddddddddddddddddddddddddddddd",
                      e = "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee";
    f.add(a, "Alpha", "Feature Service");
    f.add(b, "Bravo", "Feature Service");
    f.add(c, "Charlie", "Feature Service");
    f.add(d, "Delta", "Feature Service");
    f.add(e, "Echo", "Feature Service");
    // The registry's own failure message differs from the withheld reason, so the expected row
    // shows which of the two the Result takes: the token's.
    f.fail(a, "Item could not be retrieved from server after all attempts");
    f.succeed(b);
    f.succeed(c, {"export_not_verified"});
    f.succeed(d, {"gpkg_only"});
    f.succeed(e);
    // Echo is left out on purpose. Its plain "Success" must stay, while the same text in Bravo's
    // row is replaced.
    for (const auto& id : {a, b, c, d}) f.state->token_withheld_items[id] = kWithheld;
    write_file(f.temp_inventory(), kHeader + a + ",Alpha,Feature Service,alice,Backup error,1,,\n" +
                                       b + ",Bravo,Feature Service,alice,Success,1,,\n" +
                                       c + ",Charlie,Feature Service,alice,Success (contents not verified),1,,\n" +
                                       d + ",Delta,Feature Service,alice,GPKG Only,1,,\n" +
                                       e + ",Echo,Feature Service,alice,Success,1,,\n");
    _finalize_inventory(f.state, *f.config);
    // The corrected Results are what the rows are sorted by: Bravo was written as "Success" and
    // would stand next to Echo, but its new text puts it with Charlie. Delta has a withheld token
    // too, yet "GPKG Only" is neither a plain success nor a bare failure and is left alone.
    const std::string expected = "ID,Title,Type,owner,Result,Size,URL,Tags\r\n" +
                                 a + ",Alpha,Feature Service,alice,Backup error - " + kWithheld + ",1,,\r\n" +
                                 d + ",Delta,Feature Service,alice,GPKG Only,1,,\r\n" +
                                 e + ",Echo,Feature Service,alice,Success,1,,\r\n" +
                                 b + ",Bravo,Feature Service,alice,Success (contents not verified - " + kWithheld + "),1,,\r\n" +
                                 c + ",Charlie,Feature Service,alice,Success (contents not verified - " + kWithheld + "),1,,\r\n";
    EXPECT_EQ(read_file(f.final_inventory()), expected)
        << vellumir::tally::testing::line_diff(expected, read_file(f.final_inventory()));
}

// A server whose cause changed after its items noted the first one: two exchanges failed for a
// passing reason, and the portal refused the third try. Inventory.csv's rows, the failures list
// and the section of withheld hosts all name the cause the server ended with.
TEST(InventoryFinalization, EveryReportNamesTheCauseAServerEndedWith) {
    constexpr const char* kServer = "server.localhost";
    // The router's later try depends on the time that has passed, so the clock is faked and the
    // test moves it forward itself instead of waiting.
    ScopedFakeClock clock;
    vellumir::testing::FakeOrg org;
    org.self = {{"id", "ORG1"}, {"name", "Test Org"}, {"isPortal", true}};
    org.users.push_back({.username = "admin", .password = "Adm1n-pa55", .role = "org_admin"});
    org.server_hosts.push_back({.host = kServer, .federated = false});
    vellumir::testing::FakePortal portal(org, {.https = true});
    // Exactly two faults are queued. Once they are used up, the next exchange meets the portal's
    // own answer, which is the refusal with error 400 expected further down.
    portal.fail_server_tokens(vellumir::testing::Fault::status(500), 2);
    ResultsFixture f;
    f.state->session = std::make_shared<HttpSession>(4);
    f.state->session->set_ca_bundle((vellumir::testing::test_ca_dir() / "ca.pem").string());
    // Both host names are resolved to the same fake portal, so "localhost" and the server's name
    // are two hosts to the session while one process answers for both.
    f.state->session->add_resolve(portal.resolve_entry("localhost"));
    f.state->session->add_resolve(portal.resolve_entry(kServer));
    f.state->is_agol = false;
    f.state->portal_url = portal.base_url("localhost");
    f.state->global_token.set(portal.issue_token("admin"));
    f.state->token_router->set_portal_servers(FederatedServers::unread());
    open_token_routes(*f.state, f.state->portal_url);
    const std::string service = portal.root_url(kServer) + "/portal/server/rest/services/Roads/FeatureServer";

    // Both items end while the server is undecided, and keep the reason they met.
    EXPECT_EQ(choose_token(*f.state, service).kind, TokenChoice::Kind::None);
    const std::string prefix = std::string("token withheld from ") + kServer + ": ";
    const std::string noted = prefix + "the portal issued no server token (HTTP 500)";
    // ASSERT, because the items below take over this text as their reason. If the first cause were
    // another one, the rest of the test would compare nothing useful.
    ASSERT_EQ(token_withheld_reason(*f.state, service), noted);
    const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    f.add(a, "Alpha", "Feature Service", "alice");
    f.add(b, "Bravo", "Feature Service", "alice");
    f.fail(a, noted);
    // The failed item's early reason is put in three places: its failure record, the server errors
    // and the table of withheld tokens. Each could bring the outdated "HTTP 500" into a report.
    f.state->server_errors[a] = noted;
    f.succeed(b);
    for (const auto& id : {a, b}) f.state->token_withheld_items[id] = noted;
    write_file(f.temp_inventory(), kHeader + a + ",Alpha,Feature Service,alice,Backup error,1,,\n" + b +
                                       ",Bravo,Feature Service,alice,Success,1,,\n");

    // The third try: refused for good.
    clock->advance(TokenRouter::kThirdTry);
    EXPECT_EQ(choose_token(*f.state, service).kind, TokenChoice::Kind::None);
    const std::string cause = "the portal refused a server token (error 400: Unable to generate token.)";
    ASSERT_EQ(token_withheld_reason(*f.state, service), prefix + cause);

    _finalize_inventory(f.state, *f.config);
    // Collected by id, because this test is about the wording of the Results and not about the
    // order of the rows.
    std::map<std::string, std::string> results;
    for (const auto& row : _read_inventory_rows(f.final_inventory()).rows) results[row[0]] = row[4];
    EXPECT_EQ(results, (std::map<std::string, std::string>{
                           {a, "Backup error - " + prefix + cause},
                           {b, "Success (contents not verified - " + prefix + cause + ")"}}));

    // The log is emptied so that the report read next holds this one section and nothing written
    // before it.
    f.state->results_log.clear();
    tally::_append_results_failed_items(*f.state, 1);
    const std::string failures = f.report();
    // Failed items are grouped under their reason. Alpha is the only failure, so the count is 1;
    // Bravo shares the cause but is a success and does not belong to this list.
    EXPECT_TRUE(has_text(failures, "\n  " + prefix + cause + " (1 items):\n")) << failures;
    EXPECT_FALSE(has_text(failures, "HTTP 500")) << failures;

    f.state->results_log.clear();
    tally::_append_results_token_withheld(*f.state);
    const std::string section = f.report();
    // Here the line starts with the host and goes on with the bare cause, without the words "token
    // withheld from" that the inventory and the failures list carry.
    EXPECT_TRUE(has_text(section, "\n  " + std::string(kServer) + ": " + cause + "\n")) << section;
    EXPECT_FALSE(has_text(section, "HTTP 500")) << section;
}

// An unverified success with two causes, a server token withheld from it and a check's own
// verdict: Results.txt gives each its own line. Once the token's note goes (its token came after
// all), the other cause keeps its text there and in Inventory.csv, and the item stays saved in part.
TEST(InventoryFinalization, EachCauseOfAnUnverifiedSuccessKeepsItsOwnText) {
    ResultsFixture f;
    const std::string a = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", b = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    const std::string attachments =
        "the exported attachment tables are empty and the live service could not be read to confirm the service has "
        "no attachments";
    const auto alpha = f.add(a, "Alpha", "Feature Service");
    const auto bravo = f.add(b, "Bravo", "Feature Service");
    // The check's verdict is noted before the withheld token, and the success is marked last, so
    // the item ends as a success with both causes already known.
    for (const auto* item : {&alpha, &bravo}) {
        f.state->token_skips[item->id] = {"https://gis.example.net/arcgis/rest/services/A/FeatureServer", {}};
        harvest::_set_not_verified(f.state, item->id, attachments);
        harvest::_note_token_withheld(f.state, item->id, kWithheld, "", item->title + "_def.json");
        harvest::_mark_item_success(f.state, *item);
    }
    // Writes the section anew on each call from an empty log, so the text before and the text
    // after the token's note is dropped can be compared separately.
    const auto unverified_section = [&] {
        f.state->results_log.clear();
        tally::_append_results_unverified_warnings(*f.state);
        return f.report();
    };
    const std::string token_line = "    Not confirmed because " + kWithheld + "\n";
    const std::string other_line = "    Not confirmed because " + attachments + "\n";
    const std::string alpha_line = "  Alpha (ID: " + a + ")\n", bravo_line = "  Bravo (ID: " + b + ")\n";
    const auto before = unverified_section();
    // One search for the joined lines checks the layout as a whole: each item is followed by its
    // own two causes, the check's verdict before the token, and Bravo's lines come straight after
    // Alpha's.
    EXPECT_TRUE(has_text(before, alpha_line + other_line + token_line + bravo_line + other_line + token_line)) << before;

    for (const auto& id : {a, b}) ASSERT_TRUE(harvest::_forget_token_withheld(f.state, id));
    const auto after = unverified_section();
    // The line break added at the end requires an empty line right after Bravo's remaining cause,
    // so no second cause line can follow it there.
    EXPECT_TRUE(has_text(after, alpha_line + other_line + bravo_line + other_line + "\n")) << after;
    EXPECT_FALSE(has_text(after, kWithheld)) << after;
    for (const auto& id : {a, b})
        EXPECT_TRUE(f.state->item_registry->unverified_success_ids().contains(id)) << "saved in part";

    // Alpha's row was written when it ended; Bravo has none, and gets the one its record gives.
    write_file(f.temp_inventory(), kHeader + a + ",Alpha,Feature Service,alice,Success,1,,\n");
    _finalize_inventory(f.state, *f.config);
    std::map<std::string, std::string> results;
    for (const auto& row : _read_inventory_rows(f.final_inventory()).rows) results[row[0]] = row[4];
    // With the token's note gone there is nothing left that changes a plain "Success" already in
    // the file, so Alpha's row stays as written. Bravo's row is composed from its record, which
    // still says that the contents were not verified.
    EXPECT_EQ(results, (std::map<std::string, std::string>{{a, "Success"}, {b, "Success (contents not verified)"}}));
}

// A server that refuses the token it is sent for every definitions request: renewing the portal
// token changes nothing. The documents it kept back are named in the log and in the item's row as
// those of a withheld token are, and the item counts as saved in part. A server that takes the
// token at a later try leaves nothing to name.
TEST(InventoryFinalization, DefinitionsAServerRefusedTheTokenForAreNamedNotSaved) {
    const std::string reason = "token refused by services1.arcgis.com: code 498 on every try";
    struct Case {
        const char* name;
        // Compared with the three tries the test expects at an endpoint: two refusals leave the
        // third try to succeed, while six are more than the tries can use up.
        std::size_t refusals;  // of each definitions endpoint, before it answers
        std::string result;
    };
    const Case cases[] = {
        {"every request refused", 6,
         "Success (contents not verified - " + reason + "; not saved: Roads_s1_def.json, Roads_s1_details.json)"},
        {"refused twice, then answered", 2, "Success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vellumir::testing::DetailRun d;
        vellumir::testing::FakeService service;
        service.layers.push_back({.id = 0, .name = "Roads", .count = 3});
        d.run.add_service_item("s1", "Roads", service);
        const auto item = d.fetch("s1");
        // The two patterns do not overlap, since "/rest/services/" does not occur in the admin
        // path. The faults are queued only after the item has been fetched, so that fetch does not
        // consume them.
        for (const char* path : {".*/rest/admin/services/Roads/FeatureServer", ".*/rest/services/Roads/FeatureServer"})
            d.run->script(path, std::vector<vellumir::testing::Fault>(c.refusals, vellumir::testing::Fault::invalid_token()));
        ScopedFakeClock clock;
        vellumir::testing::ScopedLogCapture logs;

        harvest::_get_definitions(d.run.state, d.config, item, "s1", "Roads", item.url, {"Feature Service", "Hosted Service"},
                                  "");
        harvest::_mark_item_success(d.run.state, item);
        // The row is written as it would stand after the run, with a plain "Success"; naming the
        // refused token and the files is left to the finalisation.
        write_file(d.backup() / "temp_do_not_open.csv", kHeader + "s1,Roads,Feature Service,alice,Success,1,,\n");
        _finalize_inventory(d.run.state, d.config);

        const auto rows = _read_inventory_rows(d.backup() / "Inventory.csv").rows;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][4], c.result);
        // One flag drives all the checks that follow: with a refusal to name there is one warning
        // for each file, no file on disk and an item saved in part, and without one the exact
        // opposite.
        const bool named = c.result != "Success";
        for (const std::string file : {"Roads_s1_def.json", "Roads_s1_details.json"}) {
            EXPECT_EQ(logs->find(file + " not written for s1: " + reason, logging::WARNING).size(), named ? 1u : 0u)
                << logs->all();
            EXPECT_EQ(fs::exists(d.backup() / "Feature Service" / "Definitions" / file), !named);
        }
        // Three calls in both cases: three refusals, or two refusals and the answer.
        EXPECT_EQ(d.calls("/rest/admin/services/Roads/FeatureServer$").size(), 3u) << "three tries, as ever";
        EXPECT_EQ(d.run.state->item_registry->unverified_success_ids().contains("s1"), named) << "saved in part";
    }
}

TEST(InventoryFinalization, PortalTextNeverStartsAFormulaAndIdsStillMatch) {
    ResultsFixture f;
    // An order that begins with the owner makes the finalisation split the inventory, so the
    // folders of the owners can be checked as well.
    f.config->sort_option = "owner";
    // One row written during the run, one left to the backstop; the id and owner look like formulas.
    f.add("-1", "=HYPERLINK(\"http://x.test\",\"open\")", "PDF", "@ops");
    f.add("b2", "+cmd", "PDF", "-team");
    f.succeed("-1");
    f.fail("b2", "Download failed");
    {
        // Goes through the run's own writer instead of a handmade text, so the row is guarded in
        // the same way as in a real run. The file is closed before the finalisation reads it,
        // because rows still in a buffer would be lacking.
        auto [writer, file] = setup_inventory_csv(*f.state, f.dir.path());
        write_to_inv(*f.state, f.state->items[0], "-1", "Success", *writer, *file);
        file->close();
    }
    _finalize_inventory(f.state, *f.config);
    // A cell that starts with "=", "+", "-" or "@" gets an apostrophe in front, so a spreadsheet
    // shows it as text. In the file the id reads "'-1" while the item's id is "-1": the two must
    // still match, or the backstop would add a second row for it. The title is guarded first and
    // then quoted as CSV, with its inner quotes doubled.
    const std::string expected = "ID,Title,Type,owner,Result,Size,URL,Tags\r\n"
                                 "b2,'+cmd,PDF,'-team,Backup error,0,,\r\n"
                                 "'-1,\"'=HYPERLINK(\"\"http://x.test\"\",\"\"open\"\")\",PDF,'@ops,Success,0,,\r\n";
    EXPECT_EQ(read_file(f.final_inventory()), expected)
        << vellumir::tally::testing::line_diff(expected, read_file(f.final_inventory()));
    // The owner's folder is named after the owner; its inventory is guarded the same way.
    EXPECT_EQ(read_file(f.dir / "-team" / "Inventory.csv"),
              "ID,Title,Type,owner,Result,Size,URL,Tags\r\nb2,'+cmd,PDF,'-team,Backup error,0,,\r\n");
    EXPECT_TRUE(fs::exists(f.dir / "@ops" / "Inventory.csv"));
}

TEST(InventoryFinalization, MissingTempFileOrFolderDoesNothing) {
    {
        ResultsFixture f;
        vellumir::testing::ScopedLogCapture logs;
        f.add("a", "A", "PDF");
        _finalize_inventory(f.state, *f.config);
        // The check for the file comes before the announcement, which is why the console stays
        // empty and only the log has a line.
        EXPECT_TRUE(logs->has_exact(logging::WARNING, "temp_do_not_open.csv not found, skipping inventory finalization"));
        EXPECT_FALSE(fs::exists(f.final_inventory()));
        EXPECT_EQ(f.printed(), "");
    }
    {
        ResultsFixture f;
        vellumir::testing::ScopedLogCapture logs;
        // Without a folder there is no place to look for the inventory, and the call returns
        // before it logs anything, even the warning about the missing file.
        f.state->dirName.clear();
        _finalize_inventory(f.state, *f.config);
        EXPECT_TRUE(logs->records().empty());
    }
}

TEST(InventoryFinalization, WithoutAResultColumnTheRawFileIsKept) {
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    f.config->sort_option = "owner-item type";
    f.add("a", "A", "PDF", "alice");
    f.add("b", "B", "PDF", "bob");
    f.succeed("a");
    f.succeed("b");
    // The file has an ID, so the backstop can match the items and append the row for "b", but no
    // Result, so the rows cannot be corrected or sorted.
    write_file(f.temp_inventory(), "ID,Title,owner\r\na,A,alice\r\n");
    _finalize_inventory(f.state, *f.config);
    EXPECT_TRUE(logs->has_exact(logging::ERROR, "Inventory CSV missing required columns: {'Result'}"));
    EXPECT_TRUE(has_text(f.printed(), "Inventory CSV missing columns: {'Result'}. Saving raw inventory.\n"));
    // A byte copy, the backstop's row for "b" included.
    EXPECT_EQ(read_file(f.final_inventory()), "ID,Title,owner\r\na,A,alice\r\nb,B,PDF,bob,Success,0,,\n");
    EXPECT_FALSE(fs::exists(f.temp_inventory()));
    EXPECT_FALSE(fs::exists(f.dir / "alice"));  // no owner split
    // The raw copy is the end of the work: the completion line is not logged, and the split is not
    // tried although the order asks for owners.
    EXPECT_FALSE(logs->has("Inventory finalization complete"));
}

TEST(InventoryFinalization, DependencyReportHooksAndOwnerSplit) {
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    f.config->get_dependencies = true;
    // The order is written with capitals here and still leads to the split by owner checked at the
    // end.
    f.config->sort_option = "Owner-Folder-Item Type";
    f.add("a", "A", "PDF", "alice");
    f.succeed("a");
    write_file(f.temp_inventory(), kHeader + "a,A,PDF,alice,Success,1,,\n");
    RunServices svc;
    // The return type is spelled out because the body only throws: the lambda would otherwise
    // return void and could not be stored as a function that returns JSON. The exception stands
    // for a failed lookup, which must cost no more than a debug line while the report is still
    // written.
    svc.resolve_external_items = [](const StatePtr&, const DependencyEdges&, const ItemIdIndex&) -> nlohmann::json {
        throw std::runtime_error("no dependency data");
    };
    std::string report_folder;
    svc.write_dependency_report = [&](const StatePtr&, const std::string& folder) {
        report_folder = folder;
        return std::optional<std::string>(folder + "/dependencies.html");
    };
    // Puts the two hooks in place of the run's services until the end of the test.
    ScopedRunServices scoped(svc);
    _finalize_inventory(f.state, *f.config);
    EXPECT_TRUE(logs->has_exact(logging::DEBUG, "External item resolution skipped: no dependency data"));
    EXPECT_EQ(report_folder, f.state->dirName);
    // The hook returns a full path, but the console shows only the name of the file.
    EXPECT_TRUE(has_text(f.printed(), "Dependency report written: dependencies.html\n"));
    EXPECT_TRUE(fs::exists(f.dir / "alice" / "Inventory.csv"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Inventory finalization complete"));
}

// After a stop the inventory is finished without a word more to the portal: no lookup of the
// items outside the backup, no dependency report; and a run stopped before its export began has
// no inventory to finish, which is no warning.
TEST(InventoryFinalization, AfterAStopItAsksThePortalNothingAndAMissingInventoryIsNoWarning) {
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    f.config->get_dependencies = true;
    f.add("a", "A", "PDF", "alice");
    f.succeed("a");
    f.add("b", "B", "Web Map", "alice");
    f.state->_cancelled.store(true);
    // Both hooks count into one number, so a single check at the end shows that neither was called
    // in either of the two finalisations.
    int asked = 0;
    RunServices svc;
    svc.resolve_external_items = [&](const StatePtr&, const DependencyEdges&, const ItemIdIndex&) {
        ++asked;
        return nlohmann::json::object();
    };
    svc.write_dependency_report = [&](const StatePtr&, const std::string&) {
        ++asked;
        return std::optional<std::string>();
    };
    ScopedRunServices scoped(svc);

    // First without a temporary inventory, as when the run stopped before its export began: no
    // warning and no Inventory.csv. The same state is then finalised once more with the file in
    // place.
    _finalize_inventory(f.state, *f.config, InventoryFinish::AfterStop);
    EXPECT_FALSE(logs->has("temp_do_not_open.csv not found"));
    EXPECT_FALSE(fs::exists(f.final_inventory()));

    write_file(f.temp_inventory(), kHeader + "a,A,PDF,alice,Success,1,,\n");
    _finalize_inventory(f.state, *f.config, InventoryFinish::AfterStop);
    EXPECT_EQ(asked, 0);
    const std::string inventory = read_file(f.final_inventory());
    EXPECT_TRUE(has_text(inventory, "a,A,PDF,alice,Success,1,,")) << inventory;
    // The item without an outcome gets the "not reached" text here too, which shows that the
    // finalisation passes its AfterStop mode on to the backstop.
    EXPECT_TRUE(has_text(inventory, "b,B,Web Map,alice," + std::string(kNotReachedResult))) << inventory;
    EXPECT_FALSE(fs::exists(f.temp_inventory()));
}

// A stop that comes while phase 6 finishes the inventory (here as it announces the finishing)
// leaves no discovered item without its row.
TEST(InventoryFinalization, AStopDuringTheFinishingStillGivesEveryItemItsRow) {
    ResultsFixture f;
    f.add("a", "A", "PDF");
    f.succeed("a");
    f.add("b", "B", "PDF");
    f.succeed("b");
    f.add("c", "C", "Web Map");
    f.fail("c", "Server said no");
    f.add("d", "D", "Web Map");
    f.skip("d", SkipCategory::EXCLUDED_TAG, "Excluded by tag 'old'");
    write_file(f.temp_inventory(), kHeader + "a,A,PDF,,Success,1,,\n");
    auto state = f.state;
    // The callback already in place is kept and called first, so the fixture goes on recording the
    // console output.
    auto kept = state->_stdout_callback;
    // The callback is stored in the state itself. If it held a shared pointer to that state, the
    // two would keep each other alive and the state would never be freed.
    std::weak_ptr<BackupState> weak = state;
    state->_stdout_callback = [kept, weak](const std::string& line) {
        kept(line);
        if (const auto st = weak.lock(); st && line.find("Finalizing inventory") != std::string::npos)
            st->_cancelled.store(true);
    };

    _finalize_inventory(f.state, *f.config);

    // Shows that the stop really came during the finishing. Without this check the test would also
    // pass if the announcement were worded differently and the flag never set.
    ASSERT_TRUE(f.state->_cancelled.load());
    std::map<std::string, std::string> results;
    for (const auto& row : _read_inventory_rows(f.final_inventory()).rows) results[row[0]] = row[4];
    // Only "a" had a row when the stop came. The other three get theirs from what was recorded: a
    // success, a failure and a skip with its reason.
    EXPECT_EQ(results, (std::map<std::string, std::string>{
                           {"a", "Success"}, {"b", "Success"}, {"c", "Backup error"}, {"d", "Excluded by tag 'old'"}}));
    EXPECT_FALSE(fs::exists(f.temp_inventory()));
}

// Bytes the heap holds now, as the allocator in use counts them.
std::int64_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    // The two figures are added because glibc counts them separately: uordblks is what is in use
    // within its arenas, hblkhd what it mapped directly for large blocks. A buffer of several
    // megabytes would typically show only in the second.
    const auto info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

// 10,000 successful rows with 400-byte titles (4.3 MB): a large run's temporary inventory.
std::string large_run_rows() {
    const std::string title(400, 't');
    std::string rows;
    // Each row is 426 to 429 characters long, depending on the digits of its id, which makes
    // 4,288,890 in all. No items are added for these ids, so they are rows for the finalisation to
    // carry through and not work for the backstop.
    for (int i = 0; i < 10000; ++i) rows += "x" + std::to_string(i) + "," + title + ",PDF,alice,Success,1,,\n";
    return rows;
}

// On a large organization the temporary inventory's text and the dependency report's page are
// both large; held together they made the end of the run's peak, so the report is built only
// once the finished inventory has let go of the temporary one.
TEST(InventoryFinalization, TheDependencyReportIsBuiltAfterTheTemporaryInventoryIsLetGo) {
    ResultsFixture f;
    f.config->get_dependencies = true;
    f.add("a", "A", "PDF", "alice");
    f.succeed("a");
    const std::string text = kHeader + "a,A,PDF,alice,Success,1,,\n" + large_run_rows();
    write_file(f.temp_inventory(), text);
    RunServices svc;
    svc.resolve_external_items = [](const StatePtr&, const DependencyEdges&, const ItemIdIndex&) {
        return nlohmann::json::object();
    };
    // Measured after the text and the hooks are set up, so the test's own copy of the inventory
    // does not count as held by the finalisation.
    const std::int64_t before = heap_in_use();
    // Stays empty if the report hook never runs, so a report that was skipped cannot pass for one
    // that held little.
    std::optional<std::int64_t> held_at_report;
    svc.write_dependency_report = [&](const StatePtr&, const std::string&) {
        held_at_report = heap_in_use() - before;
        return std::optional<std::string>();
    };
    ScopedRunServices scoped(svc);
    _finalize_inventory(f.state, *f.config);
    ASSERT_TRUE(held_at_report);
    // The bound is about 1.07 MB, a quarter of the text. That leaves room for what the
    // finalisation may still hold, while a complete copy of the inventory would be four times too
    // much.
    EXPECT_LT(*held_at_report, static_cast<std::int64_t>(text.size() / 4))
        << "the temporary inventory (" << text.size() << " bytes) is still held while the report is built";
    // Every line grows by one byte as its LF becomes CRLF: the header, the row of "a" and the
    // 10,000 others make 10,002.
    EXPECT_EQ(read_file(f.final_inventory()).size(), text.size() + 10002);  // the header and every row, ending CRLF
}

// The temporary inventory is read from its file a row at a time: even while its rows are being
// corrected, a large run's inventory is not held whole.
TEST(InventoryFinalization, TheTemporaryInventoryIsReadRowByRow) {
    ResultsFixture f;
    f.add("z", "Zulu", "PDF", "alice");  // no outcome: its provisional "timeout" goes to the backstop
    const std::string text = kHeader + large_run_rows() + "z,Zulu,PDF,alice,timeout,1,,\n";
    write_file(f.temp_inventory(), text);
    const std::int64_t before = heap_in_use();
    std::optional<std::int64_t> held_at_backstop;
    // The announcement of the unmatched item serves as the moment to measure: it is printed while
    // the provisional row is being corrected, with nearly the whole file already read.
    f.state->_stdout_callback = [&](const std::string& line) {
        if (line.find("could not be matched") != std::string::npos) held_at_backstop = heap_in_use() - before;
    };
    _finalize_inventory(f.state, *f.config);
    ASSERT_TRUE(held_at_backstop);
    EXPECT_LT(*held_at_backstop, static_cast<std::int64_t>(text.size() / 4))
        << "the temporary inventory (" << text.size() << " bytes) is held whole while its rows are corrected";
    const std::string finished = read_file(f.final_inventory());
    // The header, the 10,000 filler rows and Zulu's make 10,002 line ends, so no row was lost or
    // doubled while reading row by row.
    EXPECT_EQ(std::count(finished.begin(), finished.end(), '\n'), 10002);
    // The row keeps its owner and its size of 1, and only "timeout" is replaced. The line breaks
    // on both sides make sure that the whole row is matched and not just a part of one.
    EXPECT_NE(finished.find("\r\nz,Zulu,PDF,alice,Backup error - unexpected failure at [inventory],1,,\r\n"),
              std::string::npos);
}

TEST(InventoryOwnerSplit, OneFilePerOwnerInCharacterCodeOrder) {
    vellumir::testing::TempDir dir("vellumir-split");
    ResultsFixture f;
    const auto input = dir / "Inventory.csv";
    // The header spells the column in capitals, and it is still found. The owner with blanks
    // around it belongs to "bob" and is written trimmed, while "Bob" is another owner with a
    // folder of its own. The row without an owner goes to no file.
    write_file(input,
               "ID,OWNER,Result\r\n1,bob,Success\r\n2,  bob ,Backup error\r\n3,,Success\r\n4,Bob,Success\r\n"
               "5,a/b:c,Success\r\n6,...,Success\r\n");
    fs::create_directories(dir / "bob");
    // An inventory left from before must be replaced and not added to.
    write_file(dir / "bob" / "Inventory.csv", "old");
    _split_inventory_by_owner(input, dir.path(), f.state.get());
    EXPECT_EQ(read_file(dir / "bob" / "Inventory.csv"), "ID,OWNER,Result\r\n1,bob,Success\r\n2,bob,Backup error\r\n");
    EXPECT_EQ(read_file(dir / "Bob" / "Inventory.csv"), "ID,OWNER,Result\r\n4,Bob,Success\r\n");
    // The slash and the colon cannot stand in the folder's name and each becomes an underscore,
    // while the owner cell inside the file keeps its spelling. An owner of dots alone leaves no
    // usable name and goes to "unknown_owner".
    EXPECT_EQ(read_file(dir / "a_b_c" / "Inventory.csv"), "ID,OWNER,Result\r\n5,a/b:c,Success\r\n");
    EXPECT_EQ(read_file(dir / "unknown_owner" / "Inventory.csv"), "ID,OWNER,Result\r\n6,...,Success\r\n");
    // The four are "bob", "Bob", "a/b:c" and "...": the two spellings with and without blanks
    // count once, and the empty owner does not count.
    EXPECT_EQ(f.printed(), "Writing inventory CSV to individual owners...\n  Wrote inventory files for 4 owners.\n");
}

TEST(InventoryOwnerSplit, WithoutOwnersOrWhenAFolderCannotBeMade) {
    vellumir::testing::TempDir dir("vellumir-split");
    const auto input = dir / "Inventory.csv";
    // The log and the console are checked separately because they differ: a missing column is told
    // in both, while a file without any owner value gets only a log line after the announcement.
    struct Case {
        std::string csv;
        const char* log_line;
        int level;
        const char* console;
    };
    const std::vector<Case> cases = {
        {"ID,Result\r\n1,Success\r\n", "'owner' column not found in inventory, skipping split", logging::WARNING,
         "Writing inventory CSV to individual owners...\n  Could not split inventory by owner: 'owner' column not found.\n"},
        {"ID,owner,Result\r\n1, ,Success\r\n", "No valid owner values in inventory", logging::WARNING,
         "Writing inventory CSV to individual owners...\n"},
        {"ID,owner,Result\r\n", "No valid owner values in inventory", logging::WARNING,
         "Writing inventory CSV to individual owners...\n"},
    };
    for (const auto& c : cases) {
        ResultsFixture f;
        vellumir::testing::ScopedLogCapture logs;
        write_file(input, c.csv);
        _split_inventory_by_owner(input, dir.path(), f.state.get());
        EXPECT_TRUE(logs->has_exact(c.level, c.log_line)) << c.csv;
        EXPECT_EQ(f.printed(), c.console) << c.csv;
    }
    // A file where the third owner's folder should go: the first two stay, no completion line.
    ResultsFixture f;
    vellumir::testing::ScopedLogCapture logs;
    write_file(input, "ID,owner,Result\r\n1,ann,Success\r\n2,ben,Success\r\n3,cid,Success\r\n");
    // A plain file under the name "cid" makes it impossible to create that folder. The owner comes
    // last in the order, so "ann" and "ben" have their files by the time the split fails.
    write_file(dir / "cid", "a file, not a folder");
    _split_inventory_by_owner(input, dir.path(), f.state.get());
    EXPECT_TRUE(fs::exists(dir / "ann" / "Inventory.csv"));
    EXPECT_TRUE(fs::exists(dir / "ben" / "Inventory.csv"));
    // The error ends the split but not the run: it is logged and shown as a warning, and the call
    // returns normally.
    EXPECT_TRUE(logs->has("Failed to split inventory by owner: ", logging::ERROR));
    EXPECT_TRUE(has_text(f.printed(), "  Warning: Could not split inventory by owner: "));
    EXPECT_FALSE(has_text(f.printed(), "Wrote inventory files"));
}

}  // namespace
}  // namespace vellumir::conductor::testing
