/*
 * Checks the CSV inventory from the encoding of one cell up to finished rows on disk, and the
 * failure and item-size helpers around it. Tests open the file with setup_inventory_csv, hand the
 * returned writer and file to write_to_inv, and read temp_do_not_open.csv back through lines_of,
 * so they compare what reached the disk. BackupState carries the shared record: write_to_inv adds
 * to ids_inventoried, while total_fail changes the registry, the progress count, the failure
 * reasons and the in-flight lists. Writes have to come before file->close(), after which they
 * throw.
 */
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"

#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

using testing::read_file;
using testing::TempDir;

// Fills all the item's inventory columns, so a test changes just the field it is about. The two
// tags join to "city, land", whose comma makes the last cell of a row a quoted one.
PortalItem inventory_item(const std::string& id, const std::string& title = "Parcels") {
    PortalItem i;
    i.id = id;
    i.title = title;
    i.type = "Feature Service";
    i.owner = "gis_admin";
    i.url = "https://services.example.test/arcgis/rest/services/Parcels/FeatureServer";
    i.size = 2048;
    i.tags = {"city", "land"};
    return i;
}

// Splits at CRLF only, so a lone CR or LF inside a quoted cell stays in its line. For "a\r\nb\r\n"
// pos is 1 and then 4, and start ends at 6, the size of the text.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto pos = text.find("\r\n"); pos != std::string::npos; pos = text.find("\r\n", start)) {
        out.push_back(text.substr(start, pos - start));
        start = pos + 2;
    }
    // A tail without CRLF is left out of the result and shows up only here. An empty text passes
    // with no lines, since start and size are both 0.
    EXPECT_EQ(start, text.size()) << "the last line is not ended by CRLF";
    return out;
}

// A comma, a double quote, CR or LF brings quotes around the cell, and an inner double quote is
// doubled. An empty cell stays bare beside others, but alone in its row it becomes a pair of
// quotes, which keeps the row apart from a blank line.
TEST(CsvLine, QuotesOnlyWhatNeedsQuoting) {
    struct Case {
        std::vector<std::string> cells;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {{"a", "b c", ""}, "a,b c,"},
        {{"x,y"}, "\"x,y\""},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {{"two\nlines", "cr\r"}, "\"two\nlines\",\"cr\r\""},
        {{""}, "\"\""},
        {{"'single'", " lead"}, "'single', lead"},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_line(c.cells), c.expected) << c.expected;
}

// Portal text that begins with =, +, -, @, tab or CR gets a single quote in front, because a
// spreadsheet could take it for a formula. The prefix comes before the CSV quoting: =a,b turns
// into '=a,b and is then wrapped in double quotes for its comma.
TEST(CsvLine, PortalTextNeverStartsAFormula) {
    struct Case {
        std::string cell;
        bool from_portal;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"=HYPERLINK(\"http://x.test\")", true, "\"'=HYPERLINK(\"\"http://x.test\"\")\""},
        {"+1+cmd", true, "'+1+cmd"},
        {"-2+3", true, "'-2+3"},
        {"@SUM(A1)", true, "'@SUM(A1)"},
        {"\t=1", true, "'\t=1"},
        {"\r=1", true, "\"'\r=1\""},
        {"=a,b", true, "\"'=a,b\""},
        {"a=b-c", true, "a=b-c"},       // only the first character counts
        {" =x", true, " =x"},           // a blank before it: the spreadsheet keeps it text
        {"'=x", true, "'=x"},           // already text
        {"", true, ""},
        {"-1", false, "-1"},            // numbers and the engine's own texts stay as they are
        {"=engine", false, "=engine"},
    };
    for (const auto& c : cases) {
        // The second cell keeps the row from being one lone cell; without it the empty case would
        // come out as a pair of quotes.
        EXPECT_EQ(csv_line({c.cell, "x"}, {c.from_portal, false}), c.expected + ",x") << c.cell;
        // Read back, the cell is the portal's text again (a text already quoted reads back bare,
        // and is written the same way again).
        if (c.from_portal && c.expected.find('"') == std::string::npos) {
            // The expected text stands in for the cell's value here, which holds only where CSV
            // quoting added nothing; hence the test for a double quote above.
            const std::string read = portal_text_of_cell(c.expected);
            EXPECT_EQ(read, c.cell.starts_with("'") ? c.cell.substr(1) : c.cell) << c.cell;
            EXPECT_EQ(csv_line({read, "x"}, {true, false}), c.expected + ",x") << c.cell;
        }
    }
    // Without flags nothing is changed.
    EXPECT_EQ(csv_line({"=1", "-2"}), "=1,-2");
}

// Reads the file while the writer still has it open, so each write must be flushed before it
// returns; a row held in a buffer would be missing from the count.
TEST(Inventory, HeaderAndRowsAreOnDiskAfterEachWrite) {
    TempDir dir;
    BackupState state;
    auto [writer, file] = setup_inventory_csv(state, dir.path());
    const auto path = dir / "temp_do_not_open.csv";
    ASSERT_EQ(file->path(), path);

    auto header = lines_of(read_file(path));
    ASSERT_EQ(header.size(), 1u);
    EXPECT_EQ(header[0], csv_line(INVENTORY_COLUMNS));
    for (const char* needed : {"ID", "Result", "owner"})
        EXPECT_NE(std::find(INVENTORY_COLUMNS.begin(), INVENTORY_COLUMNS.end(), needed), INVENTORY_COLUMNS.end());

    const PortalItem roads = inventory_item("abc", "Roads, \"2024\"");
    write_to_inv(state, roads, "abc", "Success", *writer, *file);
    // Visible while the file is still open.
    auto rows = lines_of(read_file(path));
    ASSERT_EQ(rows.size(), 2u);
    // The cells run id, title, type, owner, result, size, url, tags. The title shows both quoting
    // steps: its inner quotes are doubled, and the cell is wrapped.
    EXPECT_EQ(rows[1],
              "abc,\"Roads, \"\"2024\"\"\",Feature Service,gis_admin,Success,2048,"
              "https://services.example.test/arcgis/rest/services/Parcels/FeatureServer,\"city, land\"");
    ASSERT_TRUE(state.ids_inventoried.count("abc"));
    // Compares addresses, not text: an equal id held in a buffer of its own would fail.
    EXPECT_EQ(static_cast<const void*>(state.ids_inventoried.find("abc")->data()),
              static_cast<const void*>(roads.id.data()))
        << "the item's own id, not a copy";

    // An item object without an id still gets the id it was written for.
    write_to_inv(state, PortalItem{}, "orphan", "Backup error - lost", *writer, *file);
    rows = lines_of(read_file(path));
    ASSERT_EQ(rows.size(), 3u);
    // Seven characters cover orphan and its comma, so the id cell is exactly the id argument, with
    // nothing taken from the empty item.
    EXPECT_EQ(rows[2].substr(0, 7), "orphan,");
    EXPECT_TRUE(state.ids_inventoried.count("orphan"));
}

// Shows which columns count as portal text: id, title, type, owner, url and tags gain the single
// quote, while the result and the size keep their leading minus.
TEST(Inventory, RowsKeepPortalTextFromStartingAFormula) {
    TempDir dir;
    BackupState state;
    auto [writer, file] = setup_inventory_csv(state, dir.path());
    auto hostile = inventory_item("-id", "=cmd|' /C calc'!A0");
    hostile.type = "@Type";
    hostile.owner = "+owner";
    hostile.url = "-https://x.test";
    // Joined, the tags begin with a tab and contain a comma, so this cell needs the single quote
    // and the double quotes together.
    hostile.tags = {"\tpad", "b"};
    hostile.size = -1;
    write_to_inv(state, hostile, "-id", "-engine result", *writer, *file);
    const auto rows = lines_of(read_file(dir / "temp_do_not_open.csv"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], "'-id,'=cmd|' /C calc'!A0,'@Type,'+owner,-engine result,-1,'-https://x.test,\"'\tpad, b\"");
    EXPECT_TRUE(state.ids_inventoried.count("-id"));  // the run's own record keeps the id as it is
}

TEST(Inventory, WritingAfterCloseRaisesInsteadOfCrashing) {
    TempDir dir;
    BackupState state;
    auto [writer, file] = setup_inventory_csv(state, dir.path());
    file->close();
    file->close();  // closing twice is harmless
    EXPECT_TRUE(file->closed());
    EXPECT_THROW(write_to_inv(state, inventory_item("late"), "late", "Success", *writer, *file), InventoryClosedError);
    EXPECT_THROW(writer->writerow({"x"}), InventoryClosedError);
    EXPECT_EQ(lines_of(read_file(dir / "temp_do_not_open.csv")).size(), 1u);
    // The id may be recorded only once its row is written; otherwise the run would count an item
    // that has no row.
    EXPECT_FALSE(state.ids_inventoried.count("late"));
}

// Six threads write 100 rows each through one writer, file and state without a lock of their own,
// so write_to_inv has to keep rows and set inserts whole. The titles of 200 characters make the
// rows long, which gives mixed output more room to show.
TEST(Inventory, ConcurrentWritersProduceWholeRows) {
    TempDir dir;
    auto state = std::make_shared<BackupState>();
    auto [writer, file] = setup_inventory_csv(*state, dir.path());
    constexpr int kThreads = 6, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([state, w = writer, f = file, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                write_to_inv(*state, inventory_item(id, std::string(200, 'x')), id, "Success", *w, *f);
            }
        });
    // The close has to wait for the joins: a write to a closed file throws, and an exception that
    // leaves a thread's function ends the whole process.
    for (auto& t : threads) t.join();
    file->close();

    const auto rows = lines_of(read_file(dir / "temp_do_not_open.csv"));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kEach + 1));
    std::set<std::string> ids;
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 8) << rows[i];  // 8 columns, one quoted comma
        ids.insert(rows[i].substr(0, rows[i].find(',')));
    }
    // 600 different ids rule out a lost row hidden by another one written twice, which the row
    // count alone would not notice.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(state->ids_inventoried.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Puts fs1 into four in-flight places first, so that finding them empty after total_fail proves a
// removal.
TEST(TotalFail, RecordsAFinalFailureAndClearsTheInFlightEntries) {
    BackupState state;
    const auto it = inventory_item("fs1");
    state.item_registry->register_item(it);
    state.item_registry->update_status("fs1", ItemStatus::IN_PROGRESS);
    state.export_f_in_process.push_back(it);
    state.active_downloads.push_back(it);
    state.api_status["fs1"] = "Exporting";
    state.timeout_info["fs1"] = {};

    const std::string result = total_fail(
        state, it, "GET https://host.test/x?token=SECRETTOKEN123 failed: connection reset", "[early_retry export_fs]");
    // rfind from position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(result.rfind("Backup error - ", 0), 0u) << result;
    EXPECT_NE(result.find("connection reset"), std::string::npos) << result;
    EXPECT_EQ(result.find("SECRETTOKEN123"), std::string::npos) << result;

    EXPECT_TRUE(state.item_registry->is_failed("fs1"));
    EXPECT_EQ(state.failure_reasons["fs1"], result);
    EXPECT_EQ(state.item_no.load(), 2);
    EXPECT_TRUE(state.export_f_in_process.empty());
    EXPECT_TRUE(state.active_downloads.empty());
    EXPECT_FALSE(state.api_status.count("fs1"));
    EXPECT_FALSE(state.timeout_info.count("fs1"));

    // A second failure of the same item does not count progress again.
    total_fail(state, it, "again", "[pass 11]");
    EXPECT_EQ(state.item_no.load(), 2);

    // An empty error text still names the failing step.
    const std::string empty = total_fail(state, inventory_item("fs2"), "", "[pass 12]");
    EXPECT_NE(empty.find("[pass 12]"), std::string::npos) << empty;
}

// The limit counts characters, not bytes, so a cut cannot split the three bytes of a euro sign.
// 199 a's and two euros are 201 characters: the last euro goes and three dots follow. 198 a's and
// two euros are exactly 200, so nothing is cut or added.
TEST(TotalFail, ALongReasonIsCutAfterTwoHundredWholeCharacters) {
    const std::string euro = "\xE2\x82\xAC";
    struct Case {
        std::string error;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {std::string(250, 'a'), std::string(200, 'a') + "..."},
        {std::string(199, 'a') + euro + euro, std::string(199, 'a') + euro + "..."},
        {std::string(198, 'a') + euro + euro, std::string(198, 'a') + euro + euro},  // 200 characters, 204 bytes
        {euro + std::string(200, 'b'), euro + std::string(199, 'b') + "..."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        BackupState state;
        const std::string result = total_fail(state, inventory_item("r" + std::to_string(i)), cases[i].error, "[step]");
        // The limit covers the reason alone; with the 15 characters of the prefix and the dots,
        // the first case returns 218.
        EXPECT_EQ(result, "Backup error - " + cases[i].reason) << i;
    }
}

// A failure that arrives late must not undo a success: the text is still built and returned, but
// the status, the reasons and the progress count stay as they were.
TEST(TotalFail, LeavesARecordedSuccessAlone) {
    BackupState state;
    state.item_registry->update_status("ok", ItemStatus::SUCCESS);
    const std::string result = total_fail(state, inventory_item("ok"), "read timeout", "[late worker]");
    EXPECT_NE(result.find("timeout"), std::string::npos);  // callers test the text for "timeout"
    EXPECT_TRUE(state.item_registry->is_success("ok"));
    EXPECT_FALSE(state.failure_reasons.count("ok"));
    EXPECT_EQ(state.item_no.load(), 1);
}

// A size as the portal wrote it, and what the item, its inventory row and the routes' size gate
// (the item information) take from it: a value no item can have is unknown, as a missing size is.
struct SizeCase {
    const char* name;
    const char* json;  // the member's value as the portal wrote it; empty: no member
    std::int64_t kept;
};

class PortalItemSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PortalItemSize, OutOfRangeIsUnknownAndInRangeStays) {
    const auto& c = GetParam();
    // The closing brace is added at the parse, after the optional size. Building text instead of a
    // json object lets the parser meet the number just as the portal wrote it.
    std::string record = R"({"id": "s1", "title": "Parcels", "type": "PDF", "owner": "gis_admin")";
    if (*c.json) record += std::string(R"(, "size": )") + c.json;
    const PortalItem from_portal = PortalItem::from_json(nlohmann::json::parse(record + "}"));
    EXPECT_EQ(from_portal.size, c.kept);

    BackupState state;
    EXPECT_EQ(get_item_info(state, "s1", from_portal).size, c.kept);

    TempDir dir;
    auto [writer, file] = setup_inventory_csv(state, dir.path());
    write_to_inv(state, from_portal, "s1", "Success", *writer, *file);
    const auto rows = lines_of(read_file(dir / "temp_do_not_open.csv"));
    ASSERT_EQ(rows.size(), 2u);
    // The record has no url and no tags, so the row ends in two empty cells after the size.
    EXPECT_EQ(rows[1], "s1,Parcels,PDF,gis_admin,Success," + std::to_string(c.kept) + ",,");
}

// Zero to the largest signed 64-bit value is kept, and a fraction loses its decimals.
// 18446744073709551615 is 2^64 - 1 and would wrap to -1 as a signed number. Converting 1e300 to an
// integer is undefined in C++, so the range has to be checked before the conversion.
const SizeCase kSizes[] = {
    {"InRange", "4096", 4096},
    {"Missing", "", 0},
    {"Huge", "1e300", 0},
    {"HugeNegative", "-1e300", 0},
    {"Negative", "-1", 0},
    {"PastSignedRange", "18446744073709551615", 0},
    {"Fraction", "9.5", 9},
    {"Text", R"("4096")", 0},
    {"LargestInRange", "9223372036854775807", 9223372036854775807},
};

INSTANTIATE_TEST_SUITE_P(Sizes, PortalItemSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(ItemInfo, TenFactsFromTheItemAndAMissingTitleAsUnknown) {
    BackupState state;
    auto it = inventory_item("m1");
    it.typeKeywords = {"Hosted Service"};
    // The inner pairs begin with numbers, so nlohmann builds extent as an array of arrays; pairs
    // that each began with a string would become an object.
    it.raw = ItemJson(nlohmann::json{{"name", "parcels.zip"}, {"extent", {{-1, -2}, {3, 4}}}, {"spatialReference", "WGS84"}});
    const ItemInfo info = get_item_info(state, "m1", it);
    EXPECT_EQ(info.size, 2048);
    EXPECT_EQ(info.title, "Parcels");
    EXPECT_EQ(info.name, "parcels.zip");
    EXPECT_EQ(info.owner, "gis_admin");
    EXPECT_EQ(info.type, "Feature Service");
    EXPECT_EQ(info.url, it.url);
    EXPECT_EQ(info.extent, it.raw["extent"]);
    EXPECT_EQ(info.type_keywords, std::vector<std::string>{"Hosted Service"});
    EXPECT_EQ(info.spatial_reference, "WGS84");
    EXPECT_EQ(info.tags, it.tags);

    // No title and no portal client to ask: the caller is told to try again.
    EXPECT_FALSE(get_item_info(state, "m1", inventory_item("m1", "")).title.has_value());
}

}  // namespace
}  // namespace vellumir
