// The checks of downloaded files, on archives and databases built here and on exports GDAL
// wrote at build time.

#include "harvest/fallback/fallback_route.hpp"
#include "harvest/verification/verification.hpp"

#include "download/download_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/sample_geodata.hpp"
#include "support/test_env.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::ZipWriter;

// Runs the checks of downloaded files on small inputs made in a temporary directory, or on samples
// GDAL wrote, and compares verdicts, summaries and log lines. Two checks look for a body that is
// not the payload: a portal error, and a JSON descriptor that stands in for an export. The others
// judge the payload itself, a CSV archive by its data rows and a GeoPackage by its container and
// catalogue. No state passes between tests: files live in the test's own TempDir, and a log
// capture must be opened before the calls whose lines it is to hold. Bad input has to end in a
// verdict, not in an exception.
TEST(ErrorBody, EnvelopesAndPagesAreErrorsRealPayloadsAreNot) {
    const struct {
        const char* name;
        std::string content;
        bool error;
    } cases[] = {
        {"throttling envelope", R"({"error": {"code": 429, "message": "Too many requests"}})", true},
        {"after blanks and line breaks", "  \r\n\n" R"({"error": {"message": "x"}})", true},
        {"doctype in capitals after a mark", "\xEF\xBB\xBF\n\n<!DOCTYPE HTML><html><body>Sign in</body></html>", true},
        {"html tag in capitals", "<HTML><head></head></html>", true},
        {"two members", R"({"error": {"code": 500}, "status": "failed"})", false},
        {"error as text", R"({"error": "Not found"})", false},
        {"empty error object", R"({"error": {}})", false},
        {"cut in the middle", R"({"error": {"code": 429, "mess)", false},
        {"GeoJSON", R"({"type": "FeatureCollection", "features": []})", false},
        {"empty", "", false},
        {"bytes that do not decode", std::string("{\"error\": {\"code\": 1}}\xFF", 23), true},
        {"PDF", "%PDF-1.7\n", false},
    };
    // The case with undecodable bytes has an explicit length of 23, which is 22 bytes of envelope
    // and one 0xFF byte. It still counts as an error, so a stray byte must not stop the
    // recognition. An envelope with a second member, with text as its error or with an empty error
    // object stays a payload.
    for (const auto& c : cases) EXPECT_EQ(_content_is_error_body(c.content), c.error) << c.name;
}

TEST(ErrorBody, HeadOfAFile) {
    TempDir dir;
    // A file that does not exist gives false, not an exception.
    EXPECT_FALSE(_sdk_file_is_error_body((dir / "missing.json").string()));
    testing::write_file(dir / "env.json", R"({"error": {"code": 403, "message": "You do not have permissions"}})");
    EXPECT_TRUE(_sdk_file_is_error_body((dir / "env.json").string()));
    // Longer than the 2048 bytes read: the cut envelope does not parse.
    testing::write_file(dir / "long.json", R"({"error": {"code": 500, "message": ")" + std::string(3000, 'x') + R"("}})");
    EXPECT_FALSE(_sdk_file_is_error_body((dir / "long.json").string()));
}

TEST(ExportDescriptor, OnlySmallDescriptorsNamingBothIds) {
    TempDir dir;
    ScopedLogCapture logs;
    // Writes the file and returns its path as a string, so a case fits into the argument of the
    // check it calls.
    const auto put = [&](const std::string& name, const std::string& content) {
        testing::write_file(dir / name, content);
        return (dir / name).string();
    };
    const std::string descriptor = R"({"exportItemId": "e1", "serviceItemId": "s9", "jobId": "j"})";
    // The returned value is the service item's id, not the export item's, and blanks before the
    // brace do not hide the descriptor.
    EXPECT_EQ(_is_export_metadata_stub(put("stub.json", "  \n" + descriptor)), "s9");
    // A null id counts as a missing one: both ids have to be there as values before the file is
    // taken for a descriptor.
    EXPECT_EQ(_is_export_metadata_stub(put("null.json", R"({"exportItemId": "e1", "serviceItemId": null})")), std::nullopt);
    EXPECT_EQ(_is_export_metadata_stub(put("half.json", R"({"serviceItemId": "s9"})")), std::nullopt);
    auto padded = descriptor;
    // The blanks go in before the closing brace, so the text stays valid JSON with both ids and
    // only its size can be the reason for the refusal. The descriptor has 59 bytes, so 966 blanks
    // bring it to 1025.
    padded.insert(padded.size() - 1, std::string(1025 - descriptor.size(), ' '));
    ASSERT_EQ(padded.size(), 1025u);
    EXPECT_EQ(_is_export_metadata_stub(put("big.json", padded)), std::nullopt);
    EXPECT_EQ(_is_export_metadata_stub((dir / "missing.json").string()), std::nullopt);
    EXPECT_EQ(_is_export_metadata_stub(""), std::nullopt);
    // Has to stand before the broken file is tried: the refusals so far, a missing file and an
    // empty path among them, are ordinary answers and leave no failure line.
    EXPECT_FALSE(logs->has("Export-metadata stub detection failed"));
    const auto broken = put("broken.json", "{not json");
    EXPECT_EQ(_is_export_metadata_stub(broken), std::nullopt);
    // Text that does not parse gives the same empty answer as an ordinary file, so the DEBUG line
    // with the path is the one trace that tells the two apart.
    EXPECT_TRUE(logs->has_exact(logging::DEBUG, "Export-metadata stub detection failed for " + broken));
}

// A member whose deflate stream is garbage: it opens but cannot be read.
ZipWriter& add_unreadable(ZipWriter& z, std::string name) { return z.add(std::move(name), "\xFF\xFE garbage", 0, 8); }

// A data row is whatever follows the first line feed, even an empty line: "id\n\n" has data, while
// "id\r1\r2\r" has no line feed and is one long header. The extension is matched in either case
// and in subfolders. An archive that cannot be inspected is reported as having data, with the
// failure in the summary, so a failed inspection is not mistaken for an empty export.
TEST(CsvExport, DataRowsCountedPerMember) {
    const struct {
        const char* name;
        // A function and not the finished bytes, so the archive of more than 64 MiB is built only
        // when its case runs.
        std::function<std::string()> make;
        bool has_data;
        std::string summary;
    } cases[] = {
        {"header and line feed", [] { return ZipWriter().add("a.csv", "id,name\n").bytes(); }, false,
         "1 CSV(s), all empty (header-only or 0 bytes)"},
        {"row without a final line feed", [] { return ZipWriter().add("a.csv", "id,name\n1,x").bytes(); }, true,
         "1 CSV(s), 0 empty, 1 with data"},
        {"header then an empty line", [] { return ZipWriter().add("a.csv", "id\n\n").bytes(); }, true,
         "1 CSV(s), 0 empty, 1 with data"},
        {"carriage returns only", [] { return ZipWriter().add("a.csv", "id\r1\r2\r").bytes(); }, false,
         "1 CSV(s), all empty (header-only or 0 bytes)"},
        {"zero-byte member", [] { return ZipWriter().add("sub/dir/A.CSV", "").bytes(); }, false,
         "1 CSV(s), all empty (header-only or 0 bytes)"},
        {"unreadable and empty members",
         [] {
             // With no member holding data the summary says that all three are empty, and the
             // unreadable one is included in that count.
             ZipWriter z;
             z.add("a.csv", "id\n");
             add_unreadable(z, "b.csv");
             return z.add("c/d.csv", "").bytes();
         },
         false, "3 CSV(s), all empty (header-only or 0 bytes)"},
        {"unreadable, empty and data members",
         [] {
             // Once one member has data the counts are given apart: of three members one is empty
             // and one has data. The unreadable b.csv appears in the total alone, so the figures
             // need not add up.
             ZipWriter z;
             add_unreadable(z, "b.csv");
             return z.add("a.csv", "id\n").add("d.Csv", "id\n7\n").bytes();
         },
         true, "3 CSV(s), 1 empty, 1 with data"},
        // A member that inflates to one endless line is given up, not read to its end.
        {"first line past 64 MiB",
         [] { return ZipWriter().add("big.csv", std::string((64u << 20) + 1, 'a') + "\n1\n").bytes(); }, false,
         "1 CSV(s), all empty (header-only or 0 bytes)"},
        {"no CSV member", [] { return ZipWriter().add("a.txt", "id\n1\n").add("csv/", "").bytes(); }, false,
         "zip contains no .csv members"},
        {"not an archive", [] { return std::string("id,name\n1,x\n"); }, true,
         "<inspection failed: NotAZipArchive: Not a zip archive>"},
    };
    TempDir dir;
    ScopedLogCapture logs;
    for (const auto& c : cases) {
        // The same path is used for each case, so the archive of the case before is overwritten.
        const auto path = (dir / "export.zip").string();
        testing::write_file(path, c.make());
        EXPECT_EQ(_csv_zip_has_data(path), std::make_pair(c.has_data, c.summary)) << c.name;
    }
    EXPECT_TRUE(logs->has("Could not read zip member b.csv", logging::DEBUG));
    // The member with the endless line ends like a damaged one: a DEBUG line, and no data found in
    // it, although a row does follow its first 67108865 bytes.
    EXPECT_TRUE(logs->has("Could not read zip member big.csv", logging::DEBUG));
    const auto missing = _csv_zip_has_data((dir / "missing.zip").string());
    EXPECT_TRUE(missing.first);
    // Searching from position 0 makes this a test of the beginning only. The rest of the message
    // is left open and is printed on a failure.
    EXPECT_EQ(missing.second.rfind("<inspection failed: MissingFile: ", 0), 0u) << missing.second;
}

// ---- GeoPackage ----------------------------------------------------------------------------------

void make_sqlite(const fs::path& path, bool with_contents, bool wal = false, int filler_rows = 0) {
    sqlite3* db = nullptr;
    // A fatal assertion in a helper returns from the helper and not from the test, and it can only
    // be used in a function returning void.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The page size has to be set before the first table is written and before WAL mode is
    // switched on, as SQLite does not change it afterwards. The case that cuts the file counts in
    // these 1024-byte pages.
    std::string sql = "PRAGMA page_size=1024;";
    // WAL mode is recorded in the database header, so a later reader finds the file in this mode
    // too.
    if (wal) sql += "PRAGMA journal_mode=WAL;";
    if (with_contents) sql += "CREATE TABLE gpkg_contents(table_name TEXT PRIMARY KEY, data_type TEXT);";
    sql += "CREATE TABLE parcels(id INTEGER PRIMARY KEY, wkt TEXT);";
    // One row holds 400 hex digits, so 200 rows need about 80000 bytes and the file grows far
    // beyond the three pages that the cut leaves.
    for (int i = 0; i < filler_rows; ++i) sql += "INSERT INTO parcels(wkt) VALUES (hex(randomblob(200)));";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closing the last connection moves the WAL content into the database and removes the side
    // files, so one found later comes from the check.
    sqlite3_close(db);
}

// Lists the side files SQLite may leave next to a database. An empty list means that the check
// left none behind.
std::vector<std::string> neighbours(const fs::path& file) {
    std::vector<std::string> out;
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        if (fs::exists(file.string() + suffix)) out.push_back(file.filename().string() + suffix);
    return out;
}

TEST(GeoPackage, ValidityAndNothingWrittenBesideTheFile) {
    TempDir dir;
    ScopedLogCapture logs;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool valid;
    };
    const Case cases[] = {
        {"GeoPackage", [](const fs::path& p) { make_sqlite(p, true); }, true},
        {"GeoPackage in WAL mode", [](const fs::path& p) { make_sqlite(p, true, true); }, true},
        {"cut after its catalogue",
         [](const fs::path& p) {
             make_sqlite(p, true, false, 200);
             // Three pages are kept. The first holds the schema with the gpkg_contents entry, so
             // the file is still accepted although most of its parcels rows are gone.
             fs::resize_file(p, 3 * 1024);
         },
         true},
        {"plain SQLite", [](const fs::path& p) { make_sqlite(p, false); }, false},
        {"zip archive", [](const fs::path& p) { testing::write_file(p, ZipWriter().add("a.gpkg", "x").bytes()); }, true},
        {"zero bytes", [](const fs::path& p) { testing::write_file(p, ""); }, false},
        {"sign-in page", [](const fs::path& p) { testing::write_file(p, "<html>\n\x01 Sign in</html>"); }, false},
    };
    for (const auto& c : cases) {
        const auto path = dir / (std::string(c.name) + ".gpkg");
        c.make(path);
        // The bytes are taken before the check and compared after it, because opening a database
        // can write to it, and reading one in WAL mode normally creates -wal and -shm files.
        const auto before = testing::read_file(path);
        EXPECT_EQ(_gpkg_is_valid(path.string()), c.valid) << c.name;
        EXPECT_EQ(testing::read_file(path), before) << c.name << ": the file changed";
        EXPECT_EQ(neighbours(path), std::vector<std::string>{}) << c.name;
    }
    EXPECT_TRUE(logs->has_exact(logging::ERROR, "GeoPackage validation failed for " + (dir / "plain SQLite.gpkg").string() +
                                                    ": SQLite file without a gpkg_contents table."));
    // The line quotes the first 16 bytes of the file with the control characters escaped, so the
    // page's closing tag is not in it.
    EXPECT_TRUE(logs->has_exact(logging::ERROR, "GeoPackage validation failed for " + (dir / "sign-in page.gpkg").string() +
                                                    ": not a SQLite container or zip archive (first bytes: "
                                                    "b'<html>\\n\\x01 Sign in')."));

    // The number of records is compared, not a text, so a line of any wording would be noticed.
    const auto before = logs->records().size();
    EXPECT_FALSE(_gpkg_is_valid((dir / "missing.gpkg").string()));
    EXPECT_EQ(logs->records().size(), before) << "a missing file is invalid without a log line";
}

TEST(GeoPackage, UnusualPathCharactersReachTheRightFile) {
    TempDir dir;
    // In an SQLite URI a percent sign starts an escape, a question mark the parameters and a hash
    // sign the fragment. A path put into one unescaped would name another file, such as one ending
    // at "50% done".
    const auto path = dir / "50% done?#1.gpkg";
    make_sqlite(path, false);
    EXPECT_FALSE(_gpkg_is_valid(path.string())) << "the catalogue of this very file was read";
    EXPECT_EQ(neighbours(path), std::vector<std::string>{});
}

// ---- Exports GDAL wrote ---------------------------------------------------------------------------

// GeoPackages, shapefile sets and CSV sets as GDAL writes them: accepted, and the CSV check tells
// tables with rows from header-only ones (an empty layer, a layer whose rows were all deleted).
TEST(GdalWrittenExports, AcceptedAndCsvRowsSeen) {
    const struct {
        const char* name;
        std::pair<bool, std::string> csv;
    } cases[] = {
        {"layers, table, attachments and deletes", {true, "3 CSV(s), 0 empty, 3 with data"}},
        {"every table empty", {false, "2 CSV(s), all empty (header-only or 0 bytes)"}},
        {"deleted rows only", {false, "1 CSV(s), all empty (header-only or 0 bytes)"}},
        {"table only", {true, "1 CSV(s), 0 empty, 1 with data"}},
        {"non-ASCII names", {true, "1 CSV(s), 0 empty, 1 with data"}},
    };
    TempDir dir;
    ScopedLogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan is looked up by name, so the names in this table have to match those of the
        // sample data.
        const auto& plan = testing::geodata_check_case(c.name);
        const auto gpkg = testing::sample_geodata(plan, testing::GeodataFile::GeoPackage);
        const auto shapefile = testing::sample_geodata(plan, testing::GeodataFile::Shapefile);
        const auto csv = testing::sample_geodata(plan, testing::GeodataFile::Csv);
        // Samples that were not written fail the test instead of skipping it, and the pointers
        // below may only be followed after this line.
        ASSERT_TRUE(gpkg && shapefile && csv) << "not written: the vellumir-sample-geodata-files target needs gdal-bin";
        const auto gpkg_path = dir / "export.gpkg", shp_path = dir / "shapefile.zip", csv_path = dir / "csv.zip";
        testing::write_file(gpkg_path, *gpkg);
        testing::write_file(shp_path, *shapefile);
        testing::write_file(csv_path, *csv);
        EXPECT_TRUE(_gpkg_is_valid(gpkg_path.string()));
        // The GeoPackage goes through its own check and through the general one as well, and the
        // two have to agree.
        EXPECT_TRUE(copy_is_usable(gpkg_path.string(), false, "gpkg"));
        EXPECT_TRUE(copy_is_usable(shp_path.string(), true, "zip"));
        EXPECT_EQ(_csv_zip_has_data(csv_path.string()), c.csv);
    }
    // The capture spans the whole loop, so one validation error in any of the cases is enough to
    // fail here.
    EXPECT_FALSE(logs->has("GeoPackage validation failed", logging::ERROR));
}

}  // namespace
}  // namespace vellumir::harvest
