// Zip validation and the File Geodatabase checks, on archives built byte by byte here and on
// geodatabases GDAL wrote at build time.

#include "download/detail.hpp"
#include "download/download.hpp"
#include "download/download_fixture.hpp"
#include "support/sample_geodata.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <ctime>
#include <filesystem>
#include <fstream>

using namespace vellumir;
using namespace vellumir::testing;
using namespace vellumir::download;
using namespace vellumir::download::detail;

namespace {

// Runs the zip validator and the File Geodatabase checks on archives whose correct answer is known
// in advance. Value-parameterised tables cover damaged, prefixed and encrypted zips, impossible
// zip64 numbers and small geodatabases put together from single tables; direct tests cover the
// header, index and marker readers underneath. A further table compares the checks with
// geodatabases from GDAL, and a small zip that inflates to 1 GiB bounds time and memory. Verdicts
// are often three-state: an empty optional means that the question could not be answered, which
// differs from zero rows or no attachments.
std::string utf16(const std::string& s) { return _b(s).second; }

struct ZipCase {
    const char* name;
    // A function and not the bytes, so the archive is built when its own test runs.
    std::function<std::string()> make;
    bool valid;
    std::string record;  // a message piece the outcome logs
};
// GoogleTest finds this by argument type and prints the name when a case fails, in place of the
// raw bytes of the object.
void PrintTo(const ZipCase& c, std::ostream* os) { *os << c.name; }

class ZipValidation : public ::testing::TestWithParam<ZipCase> {};

// The verdict alone is not enough: the logged message shows that the file was rejected or accepted
// for the expected reason.
TEST_P(ZipValidation, Outcome) {
    ScopedLogCapture logs;
    TempDir dir;
    const std::string path = (dir / "t.zip").string();
    write_file(path, GetParam().make());
    EXPECT_EQ(validate_zip_file(path), GetParam().valid) << logs->all();
    EXPECT_TRUE(logs->has(GetParam().record)) << logs->all();
}

// A folder entry followed by two files. The folder's local header starts at offset 0, so a search
// from position 1 lands on the header of the first real file.
std::string two_members() {
    ZipWriter z;
    z.add("gdb/", "").add("gdb/a00000009.gdbtable", "table").add("gdb/a00000009.gdbtablx", "index");
    return z.bytes();
}

// The end record takes 22 bytes and its comment at most 65535, so LongComment puts the signature
// as far from the end as the format allows, and SignatureTooFarFromEnd puts it beyond that.
// Prefixed and Concatenated both have a readable directory at the end; what gives them away is the
// data in front of the member it lists first.
INSTANTIATE_TEST_SUITE_P(
    Archives, ZipValidation,
    ::testing::Values(
        ZipCase{"Plain", two_members, true, "ZIP file structure is valid: "},
        ZipCase{"EndRecordOnly", [] { return ZipWriter{}.bytes(); }, true, "ZIP file structure is valid: "},
        ZipCase{"Zip64", [] { ZipWriter z; z.add("a.txt", "x"); return z.bytes(true); }, true,
                "ZIP file structure is valid: "},
        ZipCase{"LongComment",
                [] { ZipWriter z; z.add("a.txt", "x"); z.comment = std::string(65535, 'c'); return z.bytes(); }, true,
                "ZIP file structure is valid: "},
        ZipCase{"NotAZip", [] { return std::string("hello, this is text and not an archive at all"); }, false,
                "Invalid ZIP file signature: "},
        ZipCase{"SignatureTooFarFromEnd",
                [] { return ZipWriter{}.bytes() + std::string(65536 + 22, 'x'); }, false,
                "Invalid ZIP file signature: "},
        ZipCase{"Prefixed", [] { return std::string(100, 'p') + two_members(); }, false,
                "ZIP has 100 bytes of data before its first member (spliced or concatenated archive): "},
        ZipCase{"Concatenated",
                [] { ZipWriter z; z.add("b.txt", "y"); return z.bytes() + two_members(); }, false,
                "bytes of data before its first member"},
        ZipCase{"DamagedLocalHeader",
                [] { auto s = two_members();
                     // A local header has 30 fixed bytes before the name, so this changes the
                     // second letter of "gdb/". It must do no harm by itself.
                     s[30 + 1] = 'X';  // the folder entry's header names another file: folders are never opened
                     // The search starts past the folder's header and spoils the signature of the
                     // first file, which is the damage that has to be reported.
                     auto at = s.find("PK\x03\x04", 1); s[at] = 'Q'; return s; }, false,
                "ZIP member header check failed for "},
        ZipCase{"EncryptedFirstMember",
                [] { ZipWriter z; z.add("secret.bin", "xx", 1).add("b.txt", "y"); auto s = z.bytes();
                     // The second member is damaged as well, yet the archive passes: the check
                     // stops at the encrypted first member, which it cannot open, and says so in
                     // the log.
                     auto at = s.find("PK\x03\x04", 1); s[at] = 'Q'; return s; }, true,
                "could not be opened for verification (ZipEncryptedMember: "},
        ZipCase{"DirectoryCutShort", [] { auto s = two_members(); auto cd = s.find("PK\x01\x02");
                     // Takes out the first 50 bytes of the directory, the size of a bare entry for
                     // "gdb/" (46 fixed bytes and 4 of name). The end record still declares the
                     // old size, so the two no longer agree.
                     return s.substr(0, cd) + s.substr(cd + 50); }, false, "ZIP validation failed for "}),
    [](const auto& info) { return info.param.name; });

// A zip64 archive with no member or one stored member whose directory entry gives its header
// offset in a zip64 extra field; the zip64 end record's directory size and offset, and the
// member's offset, are the true ones unless given.
struct Zip64Fields {
    // False gives an archive with an empty directory, where no member can reveal a wrong directory
    // offset.
    bool member = true;
    // An empty optional means that the true value is written. A case sets just the field it
    // falsifies, and the rest of the archive stays consistent.
    std::optional<std::uint64_t> member_offset, cd_size, cd_offset;
};

// Writes, in order, the local member, the directory, the zip64 end record, its locator and the
// classic end record. With the member these take 36, 63, 56, 20 and 22 bytes, 197 in all; without
// it the last three give 98.
std::string zip64_archive(const Zip64Fields& f) {
    const std::string name = "a.txt", data = "x";
    std::string out, central;
    if (f.member) {
        out += "PK\x03\x04";
        // Version 45 is the one that zip64 needs; the method is 0, stored, so the single data byte
        // follows the name as it is and both sizes are 1.
        put16(out, 45), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
        put32(out, crc32_of(data)), put32(out, 1), put32(out, 1), put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, 0);
        out += name + data;
        central += "PK\x01\x02";
        put16(central, 45), put16(central, 45), put16(central, 0), put16(central, 0), put16(central, 0), put16(central, 0);
        put32(central, crc32_of(data)), put32(central, 1), put32(central, 1);
        // The 12 announces the extra field written below: two bytes of id, two of length and eight
        // of offset. Changing one without the other shifts the reader out of step.
        put16(central, static_cast<std::uint32_t>(name.size())), put16(central, 12), put16(central, 0), put16(central, 0);
        // The largest 32-bit value stands for "see the zip64 extra field", which makes a reader
        // take the 64-bit offset under test.
        put16(central, 0), put32(central, 0), put32(central, 0xFFFFFFFFu);
        central += name;
        put16(central, 1), put16(central, 8), put64(central, f.member_offset.value_or(0));
    }
    // Measured before the directory is appended: 36 with the member, 0 without.
    const std::uint64_t cd_start = out.size(), entries = f.member ? 1 : 0;
    out += central;
    const std::uint64_t end64_at = out.size();
    out += "PK\x06\x06";
    // The record states its own size without the signature and the size field itself: 56 - 12 =
    // 44.
    put64(out, 44), put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0), put64(out, entries), put64(out, entries);
    put64(out, f.cd_size.value_or(central.size())), put64(out, f.cd_offset.value_or(cd_start));
    out += "PK\x06\x07";
    // The locator points at the zip64 end record by absolute offset, so end64_at has to be taken
    // before that record is written.
    put32(out, 0), put64(out, end64_at), put32(out, 1);
    out += "PK\x05\x06";
    // The counts, size and offset are filled with their largest values, sending the reader to the
    // zip64 record instead of this one.
    put16(out, 0), put16(out, 0), put16(out, 0xFFFF), put16(out, 0xFFFF), put32(out, 0xFFFFFFFFu), put32(out, 0xFFFFFFFFu);
    put16(out, 0);
    return out;
}

struct Zip64Case {
    const char* name;
    Zip64Fields fields;
    bool valid;
    // Defined as a friend inside the type, where GoogleTest still finds it by argument type.
    friend void PrintTo(const Zip64Case& c, std::ostream* os) { *os << c.name; }
};

class Zip64Values : public ::testing::TestWithParam<Zip64Case> {};

// Sizes and offsets that no archive can have are a broken archive, never arithmetic that
// overflows (the dev build stops at the first signed overflow).
TEST_P(Zip64Values, ImpossibleValuesAreNotAnArchive) {
    ScopedLogCapture logs;
    TempDir dir;
    const std::string path = (dir / "z.zip").string();
    write_file(path, zip64_archive(GetParam().fields));
    EXPECT_EQ(validate_zip_file(path), GetParam().valid) << logs->all();
    // The verdict must not depend on the second argument: a false size or offset is rejected with
    // either setting.
    EXPECT_EQ(validate_zip_file(path, false), GetParam().valid) << logs->all();
}

// The first value that does not fit a signed 64-bit integer; converted to one it becomes the most
// negative number.
constexpr std::uint64_t k2p63 = std::uint64_t{1} << 63;
// Converted to a signed 64-bit integer this becomes -1, which slips past a check that looks just
// for values that are too large.
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

// The empty archive is 98 bytes long, so an offset of 99 is the smallest one past its end, while
// 4096 lies well beyond the 197 bytes of the archive with a member. The two well-formed cases show
// that the hand-written layout is accepted, so the rejections come from the changed field.
INSTANTIATE_TEST_SUITE_P(
    Crafted, Zip64Values,
    ::testing::Values(
        Zip64Case{"WellFormed", {}, true},
        Zip64Case{"EmptyWellFormed", {.member = false}, true},
        Zip64Case{"EmptyDirectoryOffset2p63", {.member = false, .cd_offset = k2p63}, false},
        Zip64Case{"EmptyDirectoryOffsetMax", {.member = false, .cd_offset = kMax64}, false},
        Zip64Case{"EmptyDirectoryOffsetBeyondTheFile", {.member = false, .cd_offset = 99}, false},
        Zip64Case{"DirectoryOffset2p63", {.cd_offset = k2p63}, false},
        Zip64Case{"DirectoryOffsetMax", {.cd_offset = kMax64}, false},
        Zip64Case{"DirectorySize2p63", {.cd_size = k2p63}, false},
        Zip64Case{"DirectorySizeMax", {.cd_size = kMax64}, false},
        Zip64Case{"DirectorySizeBeyondTheFile", {.cd_size = 4096}, false},
        Zip64Case{"MemberOffset2p63", {.member_offset = k2p63}, false},
        Zip64Case{"MemberOffsetMax", {.member_offset = kMax64}, false},
        Zip64Case{"MemberOffsetBeyondTheFile", {.member_offset = 4096}, false}),
    [](const auto& info) { return info.param.name; });

// A file that cannot be opened ends like one without a signature: a false result and a warning,
// not an exception.
TEST(ZipValidationMissing, MissingFileIsNotRecognised) {
    ScopedLogCapture logs;
    EXPECT_FALSE(validate_zip_file("/nonexistent/x.zip"));
    EXPECT_TRUE(logs->has("Invalid ZIP file signature: /nonexistent/x.zip", logging::WARNING));
}

TEST(FgdbReader, UserTablesAndHeaders) {
    // User tables start at number 9, so a00000008 is left out, and 1a is hexadecimal for 26. Names
    // without eight hexadecimal digits, index files and names with a further ending are skipped.
    const auto tables = _get_user_tables(std::vector<std::string>{
        "x.gdb/a00000008.gdbtable", "x.gdb/a0000001a.gdbtable", "x.gdb/a00000009.gdbtable", "x.gdb/a00000009.gdbtablx",
        "x.gdb/a.gdbtable", "x.gdb/azzzzzzzz.gdbtable", "x.gdb/a00000009.gdbtable.bak", "b.gdb\\a00000009.gdbtable"});
    ASSERT_EQ(tables.size(), 3u);
    // Equal numbers are ordered by path, so "b.gdb" comes before "x.gdb". A backslash is accepted
    // as the folder separator too.
    EXPECT_EQ(tables[0], std::make_pair(std::uint64_t{9}, std::string("b.gdb\\a00000009.gdbtable")));
    EXPECT_EQ(tables[1], std::make_pair(std::uint64_t{9}, std::string("x.gdb/a00000009.gdbtable")));
    EXPECT_EQ(tables[2].first, 26u);

    // Eight bytes are needed for the version and the row count; with seven, neither is given.
    EXPECT_EQ(_read_table_row_count(std::string(7, '\0')), std::make_pair(std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{}));
    EXPECT_EQ(_read_table_row_count(gdbtable(3, 42).substr(0, 8)).second, 42u);
    EXPECT_EQ(_read_table_row_count(gdbtable(4, 0)).first, 4u);
    // The count is withheld for version 5, although the test wrote 9: a layout that is not known
    // must not yield a number.
    EXPECT_FALSE(_read_table_row_count(gdbtable(5, 9)).second);
    // The version 4 count ends at byte 24, so 23 bytes give nothing and 24 are enough. It is
    // signed, and -3 comes back unchanged.
    EXPECT_FALSE(_read_v4_header_row_count(gdbtable(4, 0, "", -3).substr(0, 23)));
    EXPECT_EQ(_read_v4_header_row_count(gdbtable(4, 0, "", -3).substr(0, 24)), -3);
    // The index count needs 12 bytes, and it is read for version 3 but refused for version 4,
    // whose rows have to be counted slot by slot.
    EXPECT_FALSE(_read_tablx_row_count(tablx(3, 1, 5, 4, {}).substr(0, 11)));
    EXPECT_FALSE(_read_tablx_row_count(tablx(4, 1, 5, 4, {})));
    EXPECT_EQ(_read_tablx_row_count(tablx(3, 1, 5, 4, {})), 5u);
}

TEST(FgdbReader, Markers) {
    // The field name is found as UTF-16 and in the middle of other data, while the lower-case
    // spelling on the next line does not count.
    EXPECT_TRUE(_has_attachmentid("xx" + utf16("ATTACHMENTID")));
    EXPECT_FALSE(_has_attachmentid("attachmentid"));
    EXPECT_TRUE(_has_attach_table_name("Parcels__ATTACH"));
    EXPECT_TRUE(_is_service_metadata_table(utf16("GDB_ServiceItems")));
    const std::string keys4 = R"("serviceDescription" "type":"FeatureServer" "capabilities" "maxRecordCount")";
    // Four service keys are not enough, but a fifth tips the verdict, even when it is stored in
    // the other encoding. An ordinary table that mentions a few of these words is thus not taken
    // for metadata.
    EXPECT_FALSE(_is_service_metadata_table(keys4));
    EXPECT_TRUE(_is_service_metadata_table(keys4 + utf16("\"editorTrackingInfo\"")));
}

TEST(FgdbReader, LiveSlotsOfAnIndex) {
    // With no blocks declared there are no rows, whatever bytes follow. A slot width of 7, or a
    // declared block with no slots behind it, gives no count at all.
    EXPECT_EQ(_count_tablx_live_rows(tablx(3, 0, 0, 4, {1, 2})), 0u);
    EXPECT_FALSE(_count_tablx_live_rows(tablx(3, 1, 0, 7, {1})));
    EXPECT_FALSE(_count_tablx_live_rows(tablx(3, 1, 0, 4, {})));
    // Six of the ten slots are not zero: 1, 3, 5, 6, 9 and 10. The two bytes at the end do not
    // make up a whole slot and are ignored.
    EXPECT_EQ(_count_tablx_live_rows(tablx(3, 2, 0, 4, {1, 0, 3, 0, 5, 6, 0, 0, 9, 10}) + "\x01\x02"), 6u);
    // With five-byte slots this value has its only set bit in the fifth byte, so testing just four
    // bytes would call the slot empty.
    EXPECT_EQ(_count_tablx_live_rows(tablx(3, 1, 0, 5, {std::uint64_t{1} << 32})), 1u);
    // Slots beyond the declared blocks are ignored.
    std::vector<std::uint64_t> slots(1030, 1);
    // One block holds 1024 slots, so the last six of the 1030 do not count.
    EXPECT_EQ(_count_tablx_live_rows(tablx(3, 1, 0, 4, slots)), 1024u);
    // Fed in uneven pieces, the count is the same.
    const std::string raw = tablx(3, 1, 0, 6, {0, 7, 0, 9, 11});
    TablxLiveCounter counter;
    // Slots of six bytes cut into pieces of five: no slot fits into one piece, so the counter has
    // to carry its state from one call to the next. The slots 7, 9 and 11 are live.
    for (std::size_t i = 0; i < raw.size(); i += 5) counter.feed(std::string_view(raw).substr(i, 5));
    EXPECT_EQ(counter.result(), 3u);
}

struct FgdbCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    // Zero means that the tables were read and are empty; no value means that the count could not
    // be established.
    std::optional<std::int64_t> rows;
    std::string reason;                 // empty: none
    // Three outcomes: true, false, or no value when the archive does not settle the question.
    std::optional<bool> attachments;
};
void PrintTo(const FgdbCase& c, std::ostream* os) { *os << c.name; }

// A stand-alone catalog table; the attachment marker in it is written as UTF-16.
std::string catalog(bool attach) { return gdbtable(3, 12, attach ? utf16("Parcels__ATTACH") : "Parcels"); }

class FgdbChecks : public ::testing::TestWithParam<FgdbCase> {};

// Packs the members in the order given, then asks both questions of the same file. The reason has
// to match exactly, and a case that yields a count must leave the list empty.
TEST_P(FgdbChecks, DataAndAttachments) {
    ScopedLogCapture logs;
    TempDir dir;
    ZipWriter z;
    for (const auto& [n, d] : GetParam().members) z.add(n, d);
    const std::string path = (dir / "e.zip").string();
    write_file(path, z.bytes());
    std::vector<std::string> reasons;
    EXPECT_EQ(check_fgdb_has_data(path, &reasons), GetParam().rows) << logs->all();
    if (GetParam().reason.empty())
        EXPECT_TRUE(reasons.empty());
    else
        EXPECT_EQ(reasons, std::vector<std::string>{GetParam().reason});
    EXPECT_EQ(check_fgdb_has_attachments(path), GetParam().attachments);
}

const std::string kGdb = "Parcels.gdb/";
// An attachment table is recognised by its ATTACHMENTID field; this one has no rows.
const std::string kAttachTable = gdbtable(3, 0, "REL_GLOBALID ATTACHMENTID DATA");

// Rows of attachment and service tables never enter the sum, so AttachmentsWithRows gives 8 and
// not 13. An index may hold more slots than the header has rows (120 against 100, deleted rows),
// but fewer (90) is a contradiction and no count is given. Version 4 ignores the header's 5 and
// counts the live slots 10 and 30. Attachments are confirmed only if the catalog carries the
// marker and a readable attachment table has rows; without the marker the answer stays open even
// with five rows.
INSTANTIATE_TEST_SUITE_P(
    Exports, FgdbChecks,
    ::testing::Values(
        FgdbCase{"OnlySystemTables", {{kGdb + "a00000001.gdbtable", catalog(false)}, {kGdb + "a00000004.gdbtable", gdbtable(3, 3)}},
                 std::nullopt, "the archive contains no user tables", std::nullopt},
        FgdbCase{"AttachmentAndServiceTablesOnly",
                 {{kGdb + "a00000001.gdbtable", catalog(true)}, {kGdb + "a00000009.gdbtable", kAttachTable},
                  {kGdb + "a0000000a.gdbtable", gdbtable(3, 4, "GDB_ServiceItems")}},
                 std::nullopt, FGDB_NO_FEATURE_TABLES, false},
        FgdbCase{"EmptyFeatureTable", {{kGdb + "a00000009.gdbtable", gdbtable(3, 0)}}, 0, "", std::nullopt},
        FgdbCase{"TwoTablesSum",
                 {{kGdb + "a00000009.gdbtable", gdbtable(3, 5)}, {kGdb + "a0000000a.gdbtable", gdbtable(3, 7)}}, 12, "",
                 std::nullopt},
        FgdbCase{"IndexCountsDeletedRows",
                 {{kGdb + "a00000009.gdbtable", gdbtable(3, 100)}, {kGdb + "a00000009.gdbtablx", tablx(3, 1, 120, 4, {})}},
                 100, "", std::nullopt},
        FgdbCase{"IndexBelowHeader",
                 {{kGdb + "a00000009.gdbtable", gdbtable(3, 100)}, {kGdb + "a00000009.gdbtablx", tablx(3, 1, 90, 4, {})}},
                 std::nullopt, "table a00000009.gdbtable: the header row count (100) disagrees with the index (90)",
                 std::nullopt},
        FgdbCase{"ShortIndexIgnored",
                 {{kGdb + "a00000009.gdbtable", gdbtable(3, 100)}, {kGdb + "a00000009.gdbtablx", "\x03\0\0\0\x01\0\0\0"}},
                 100, "", std::nullopt},
        FgdbCase{"Version4ByIndexScan",
                 {{kGdb + "a00000009.gdbtable", gdbtable(4, 0, "OBJECTID", 5)},
                  {kGdb + "a00000009.gdbtablx", tablx(4, 1, 0, 4, {10, 0, 30})}},
                 2, "", std::nullopt},
        FgdbCase{"Version4WithoutIndex", {{kGdb + "a00000009.gdbtable", gdbtable(4, 0)}}, std::nullopt,
                 "the export uses a newer File Geodatabase format (version 4) whose row index could not be read; the "
                 "backup file itself is intact",
                 std::nullopt},
        FgdbCase{"Version5FirstUnverifiableWins",
                 {{kGdb + "a00000009.gdbtable", gdbtable(5, 0)}, {kGdb + "a0000000a.gdbtable", gdbtable(6, 0)}},
                 std::nullopt, "table a00000009.gdbtable uses .gdbtable version 5, which this verifier cannot read",
                 std::nullopt},
        FgdbCase{"TooShortTable", {{kGdb + "a00000009.gdbtable", "abc"}}, std::nullopt,
                 "table a00000009.gdbtable uses .gdbtable version None, which this verifier cannot read", std::nullopt},
        FgdbCase{"AttachmentsWithRows",
                 {{kGdb + "a00000001.gdbtable", catalog(true)}, {kGdb + "a00000009.gdbtable", gdbtable(3, 8)},
                  {kGdb + "a0000000a.gdbtable", kAttachTable},
                  {kGdb + "a0000000b.gdbtable", gdbtable(3, 5, "ATTACHMENTID")}},
                 8, "", true},
        FgdbCase{"OnlyVersion4Attachments",
                 {{kGdb + "a00000001.gdbtable", catalog(true)}, {kGdb + "a00000009.gdbtable", gdbtable(3, 8)},
                  {kGdb + "a0000000a.gdbtable", gdbtable(4, 0, "ATTACHMENTID")}},
                 8, "", std::nullopt},
        // The catalog is read in 64 KiB pieces; the marker straddles the first boundary.
        FgdbCase{"CatalogMarkerAcrossTwoReads",
                 {{kGdb + "a00000001.gdbtable", gdbtable(3, 12, std::string(65536 - 32 - 4, 'x') + "__ATTACH")},
                  {kGdb + "a00000009.gdbtable", gdbtable(3, 8)}, {kGdb + "a0000000a.gdbtable", gdbtable(3, 5, "ATTACHMENTID")}},
                 8, "", true},
        FgdbCase{"CatalogWithoutAttachMarker",
                 {{kGdb + "a00000001.gdbtable", catalog(false)}, {kGdb + "a00000009.gdbtable", gdbtable(3, 8)},
                  {kGdb + "a0000000a.gdbtable", gdbtable(3, 5, "ATTACHMENTID")}},
                 8, "", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Geodatabases as GDAL writes them: every table beside the system ones, a row index per table,
// deleted rows still holding index slots, attachment tables keyed by ATTACHMENTID.
TEST(FgdbChecksGdal, RowsAndAttachmentsOfWrittenGeodatabases) {
    // The expected rows are sums over the feature tables and plain tables, 5 + 2 + 7 = 14 in the
    // first case. Attachment rows are not part of them.
    const struct {
        const char* name;
        std::int64_t rows;
        std::optional<bool> attachments;
    } cases[] = {
        {"layers, table, attachments and deletes", 5 + 2 + 7, true},
        {"every table empty", 0, std::nullopt},
        {"deleted rows only", 0, std::nullopt},
        {"table only", 9, std::nullopt},
        {"non-ASCII names", 4, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = sample_geodata(geodata_check_case(c.name), GeodataFile::Fgdb);
        // Stops here if the sample is absent, since the bytes are dereferenced next; the message
        // names the build target that writes it.
        ASSERT_TRUE(bytes) << "not written: the vellumir-sample-geodata-files target needs gdal-bin";
        const std::string path = (dir / "gdal.zip").string();
        write_file(path, *bytes);
        std::vector<std::string> reasons;
        EXPECT_EQ(check_fgdb_has_data(path, &reasons), c.rows);
        EXPECT_EQ(reasons, std::vector<std::string>{});
        EXPECT_EQ(check_fgdb_has_attachments(path), c.attachments);
        EXPECT_TRUE(validate_zip_file(path));
    }
}

TEST(FgdbReader, MarkerSplitAnywhereIsFound) {
    // Run on plain bytes and on UTF-16, since one scan has to look for both forms at once.
    for (const std::string& marked : {std::string("Parcels__ATTACH;"), utf16("Parcels__ATTACH;")}) {
        // Both ends are included, so one of the two pieces is empty at the first and last cut, and
        // an empty piece must not disturb the scan.
        for (std::size_t cut = 0; cut <= marked.size(); ++cut) {
            MarkerScan scan(_b("__ATTACH"));
            scan.feed(std::string_view(marked).substr(0, cut));
            scan.feed(std::string_view(marked).substr(cut));
            EXPECT_TRUE(scan.found()) << "cut at " << cut;
        }
        // Three pieces, the middle one shorter than the marker.
        MarkerScan scan(_b("__ATTACH"));
        // For the 16 plain characters the pieces are "Parcel", "s__" and "ATTACH;". The marker
        // begins in the middle piece and ends in the last, so what is carried over must survive a
        // piece shorter than the marker.
        scan.feed(marked.substr(0, marked.size() / 2 - 2));
        scan.feed(marked.substr(marked.size() / 2 - 2, 3));
        scan.feed(marked.substr(marked.size() / 2 + 1));
        EXPECT_TRUE(scan.found());
    }
    MarkerScan apart(_b("__ATTACH"));
    // Joining the first and third piece would make the marker complete; the hyphen between them
    // must prevent that.
    for (const char* piece : {"Parcels__ATT", "-", "ACH"}) apart.feed(piece);
    EXPECT_FALSE(apart.found()) << "pieces are joined in order, never across a gap";
}

// Peak resident memory in KiB since the last reset; the reset sets it to the current size.
std::optional<long> peak_rss_kb(bool reset) {
    if (reset) {
        // Writing 5 to this Linux file resets the peak to the present size. The flush sends the
        // value at once, so a refusal shows in the stream's state and no number is returned.
        std::ofstream clear("/proc/self/clear_refs");
        if (!(clear << "5" << std::flush)) return std::nullopt;
    }
    // VmHWM is the kernel's high-water mark of resident memory, in KiB. Six characters of label
    // are skipped; atol passes over the blanks and stops at the unit.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return std::nullopt;
}

// A zip of about 1 MB whose only member, the geodatabase catalog, inflates to 1 GiB of zeros:
// one deflated MiB of zeros, ended by a full flush so that it stands alone, written 1024 times,
// then the final block. The archive is written piece by piece, never held whole.
void write_catalog_bomb(const std::filesystem::path& path, const std::string& member) {
    constexpr std::uint32_t kMiB = 1u << 20;
    constexpr std::uint32_t kCopies = 1024;
    const std::string zeros(kMiB, '\0');
    z_stream zs{};
    // Negative window bits give a raw deflate stream without the zlib header, which is what a zip
    // member holds.
    ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // The bound covers the compressed data; the 64 bytes more leave room for the flush marker.
    std::string piece(deflateBound(&zs, kMiB) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = kMiB;
    zs.next_out = reinterpret_cast<Bytef*>(piece.data());
    zs.avail_out = static_cast<uInt>(piece.size());
    // A full flush ends on a byte boundary and forgets the earlier data, so the piece refers to
    // nothing before it and can be repeated in the stream.
    ASSERT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    ASSERT_EQ(zs.avail_in, 0u);
    piece.resize(piece.size() - zs.avail_out);
    std::string last(64, '\0');
    zs.next_out = reinterpret_cast<Bytef*>(last.data());
    zs.avail_out = static_cast<uInt>(last.size());
    // No input is left at this point, so this yields just the closing block that ends the stream
    // after the last copy.
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    last.resize(last.size() - zs.avail_out);
    deflateEnd(&zs);

    const uLong piece_crc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMiB);
    uLong crc = 0;
    // Joins the checksum of one MiB 1024 times by length, which gives the checksum of the whole
    // GiB without running through it.
    for (std::uint32_t i = 0; i < kCopies; ++i) crc = crc32_combine(crc, piece_crc, kMiB);
    const auto packed = static_cast<std::uint32_t>(piece.size() * kCopies + last.size());
    // 2^20 * 2^10 = 2^30, which still fits the 32-bit size field, so no zip64 record is needed.
    const std::uint32_t unpacked = kMiB * kCopies;

    // Both headers share their middle part; the directory's form adds the creator version in front
    // and the comment length, disk, attributes and offset behind. The offset is 0 because the
    // member opens the file.
    auto header = [&](bool central) {
        std::string h = central ? "PK\x01\x02" : "PK\x03\x04";
        if (central) put16(h, 20);
        put16(h, 20), put16(h, 0), put16(h, 8), put16(h, 0), put16(h, 0);
        put32(h, static_cast<std::uint32_t>(crc)), put32(h, packed), put32(h, unpacked);
        put16(h, static_cast<std::uint32_t>(member.size())), put16(h, 0);
        if (central) put16(h, 0), put16(h, 0), put16(h, 0), put32(h, 0), put32(h, 0);
        return h + member;
    };
    std::ofstream out(path, std::ios::binary);
    const std::string local = header(false);
    out << local;
    for (std::uint32_t i = 0; i < kCopies; ++i) out << piece;
    out << last;
    const std::string central = header(true);
    std::string end = "PK\x05\x06";
    put16(end, 0), put16(end, 0), put16(end, 1), put16(end, 1);
    // The directory starts after the local header and the packed data, so its offset is the sum of
    // the two.
    put32(end, static_cast<std::uint32_t>(central.size())), put32(end, static_cast<std::uint32_t>(local.size()) + packed);
    put16(end, 0);
    out << central << end;
    // Flushing brings out a late write error, such as a full disk, before the caller uses the
    // file.
    ASSERT_TRUE(out.flush());
}

TEST(FgdbChecksFile, CatalogBombAnswersQuicklyInLittleMemory) {
    TempDir dir;
    const auto path = dir / "bomb.zip";
    write_catalog_bomb(path, "Parcels.gdb/a00000001.gdbtable");
    // Confirms that the file is small, so any large use of memory below must come from inflating
    // it.
    ASSERT_LT(std::filesystem::file_size(path), 2u << 20);

    // Reset after the archive has been written, so the memory used to build it does not count
    // towards the check.
    const auto before = peak_rss_kb(true);
    // Processor time: a loaded machine stretches the wall time of even a short check.
    const std::clock_t started = std::clock();
    const auto answer = check_fgdb_has_attachments(path.string());
    const double took = static_cast<double>(std::clock() - started) / CLOCKS_PER_SEC;
    // The catalog is nothing but zeros and holds no marker, so the question stays open.
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_LT(took, 1.0);
    // Just the memory part is skipped; the answer and the time have been checked by now.
    if (!before) GTEST_SKIP() << "the peak resident size cannot be reset here";
    // The limit is 16 MiB, written in KiB, against 1 GiB of inflated data: the catalog has to be
    // read in pieces and not held whole.
    EXPECT_LT(*peak_rss_kb(false) - *before, 16 * 1024) << "KiB of growth";
}

TEST(FgdbChecksFile, UnreadableFilesAndTheFirstReason) {
    ScopedLogCapture logs;
    TempDir dir;
    write_file(dir / "n.zip", "not an archive");
    // Filled beforehand to show that the first reason stands: a later failure neither replaces it
    // nor adds a second.
    std::vector<std::string> reasons{"earlier reason"};
    EXPECT_FALSE(check_fgdb_has_data((dir / "n.zip").string(), &reasons));
    EXPECT_EQ(reasons, std::vector<std::string>{"earlier reason"});
    std::vector<std::string> fresh;
    EXPECT_FALSE(check_fgdb_has_data((dir / "missing.zip").string(), &fresh));
    EXPECT_EQ(fresh, std::vector<std::string>{"the file is not a readable zip archive"});
    // The list of reasons is optional; without it the result is the same.
    EXPECT_FALSE(check_fgdb_has_data((dir / "n.zip").string()));
    EXPECT_FALSE(check_fgdb_has_attachments((dir / "n.zip").string()));
    // An unreadable file is an expected answer here and does not go through the message for a
    // check that broke down.
    EXPECT_FALSE(logs->has("FGDB data check failed"));
    EXPECT_FALSE(logs->has("FGDB attachment check failed"));
}

}  // namespace
