// Cheap checks of a downloaded file before it counts as a backup: a server error saved as the
// payload, an export descriptor instead of the export, a CSV export without rows, a file that is
// no GeoPackage. Each reads only the head or the structure of the file.

#include "harvest/shared/detail.hpp"
#include "harvest/verification/verification.hpp"

#include "companions/text/answer_json.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/pyfmt.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Inspects a saved file by its first bytes, its JSON, its zip directory or its SQLite schema, and
// tells real exports from error pages, descriptors and empty results. The checks are independent
// of each other and share small readers: read_head for the leading bytes, open_zip for archives
// and sqlite_has_gpkg_contents for the schema query. They lean towards keeping a file: a head that
// cannot be read, a database that cannot be queried or an archive that cannot be opened for the
// CSV check does not count against it. Library handles are released on each path, and error texts
// are copied before their owner is freed.
constexpr std::size_t kErrorBodyHeadBytes = 2048;
// Inclusive: a file of 1024 bytes is still examined as a descriptor, one of 1025 is not.
constexpr std::uintmax_t kStubMaxBytes = 1024;
// The explicit length keeps the closing NUL byte in the view; the literal alone would give 15
// characters. _gpkg_is_valid also takes its read size from here.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// Up to `n` bytes from the start of the file; throws when it cannot be opened or read.
std::string read_head(const std::string& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    std::string buf(n, '\0');
    in.read(buf.data(), static_cast<std::streamsize>(n));
    // A file shorter than `n` sets the eof and fail bits, which is normal here; only the bad bit
    // means a read error.
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    // Cuts the buffer to what was read, so an empty file yields an empty string and not a run of
    // NUL bytes.
    buf.resize(static_cast<std::size_t>(in.gcount()));
    return buf;
}

// A text shorter than the prefix is simply no match, as substr stops at the end of the text.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Discarding closes the archive without writing anything back, which suits files that are only
// inspected. unique_ptr does not call this for a null handle.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// Why a file could not be opened as an archive, by kind.
struct ZipOpenFailure {
    // More than log text: _gpkg_is_valid compares this name to decide whether a file is rejected.
    std::string kind;
    std::string message;
};

// Keeps apart failures that say something about the content (not an archive, corrupt) and those
// that only say it could not be read. Renaming a kind means changing the comparison in
// _gpkg_is_valid too.
const char* zip_failure_kind(int code) {
    switch (code) {
        case ZIP_ER_NOENT: return "MissingFile";
        case ZIP_ER_NOZIP: return "NotAZipArchive";
        case ZIP_ER_INCONS:
        case ZIP_ER_CRC: return "CorruptArchive";
        case ZIP_ER_READ:
        case ZIP_ER_SEEK: return "ReadError";
        default: return "OpenError";
    }
}

// Opens an archive read-only. A file of no bytes is no archive (libzip would call it an empty one).
ZipHandle open_zip(const std::string& path, ZipOpenFailure& failure) {
    // An error while asking for the size is not reported here; zip_open then fails or succeeds on
    // its own terms.
    std::error_code ec;
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec) {
        failure = {"NotAZipArchive", "Not a zip archive"};
        return nullptr;
    }
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // The message belongs to the error object, so it is copied into `failure` before
        // zip_error_fini releases it.
        failure = {zip_failure_kind(code), zip_error_strerror(&error)};
        zip_error_fini(&error);
    }
    // A null pointer gives an empty handle, with `failure` filled; on success `failure` is left as
    // it was.
    return ZipHandle(z);
}

// Two lines mean a header and at least the start of a data row; a header alone and an empty member
// both fall under AtMostOne.
enum class MemberLines { Unreadable, AtMostOne, TwoOrMore };

// No export writes a header line this long; a member that gets this far without one is read no
// further, so a small archive that inflates to a huge single line costs nothing.
constexpr std::uint64_t kMaxFirstLineBytes = 64ull << 20;

// Reads a member until its second line has begun; a line ends at a line feed, and a last line
// without one counts too.
MemberLines count_member_lines(zip_t* z, zip_uint64_t index, const std::string& name) {
    // Opened by index and not by name, so two members with the same name are each read.
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (!f) {
        logging::root().log_exception(
            logging::DEBUG, "Could not read zip member " + name,
            std::make_exception_ptr(std::runtime_error(zip_error_strerror(zip_get_error(z)))));
        return MemberLines::Unreadable;
    }
    std::array<char, 64 * 1024> buf;
    int lines = 0;
    bool in_line = false;
    std::uint64_t read = 0;
    for (;;) {
        // Checked before each read, so the limit can be passed by less than one buffer.
        if (read >= kMaxFirstLineBytes) {
            logging::root().log_exception(
                logging::DEBUG, "Could not read zip member " + name,
                std::make_exception_ptr(std::runtime_error("no second line within the first 64 MiB")));
            zip_fclose(f);
            return MemberLines::Unreadable;
        }
        const auto got = zip_fread(f, buf.data(), buf.size());
        if (got < 0) {
            // The error text belongs to the open member and must be taken before zip_fclose.
            logging::root().log_exception(
                logging::DEBUG, "Could not read zip member " + name,
                std::make_exception_ptr(std::runtime_error(zip_error_strerror(zip_file_get_error(f)))));
            zip_fclose(f);
            return MemberLines::Unreadable;
        }
        if (got == 0) break;
        read += static_cast<std::uint64_t>(got);
        for (zip_int64_t i = 0; i < got && lines < 2; ++i) {
            // A line is counted at its first byte, not at its line feed: "a\nb" gives 2, "a\n"
            // gives 1 and an empty member 0. `in_line` lives outside the read loop, so a line that
            // spans two buffers is counted once.
            if (!in_line) {
                ++lines;
                in_line = true;
            }
            if (buf[static_cast<std::size_t>(i)] == '\n') in_line = false;
        }
        if (lines >= 2) break;
    }
    zip_fclose(f);
    return lines >= 2 ? MemberLines::TwoOrMore : MemberLines::AtMostOne;
}

// A path as an SQLite URI path: the characters a URI gives meaning to are escaped.
std::string sqlite_uri_path(const std::string& path) {
    std::string out;
    // Unsigned, so that bytes of 0x80 and above are not negative and pass unescaped. A name like
    // 50%#1.gpkg becomes 50%25%231.gpkg.
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7F)
            out += fmt::format("%{:02X}", c);
        else
            out.push_back(static_cast<char>(c));
    }
    return out;
}

// Whether the SQLite file has a gpkg_contents table; throws when the database cannot be read.
// Read-only and immutable: no journal, WAL or lock file is ever created beside a backup file.
bool sqlite_has_gpkg_contents(const std::string& path) {
    sqlite3* db = nullptr;
    const auto uri = "file:" + sqlite_uri_path(path) + "?mode=ro&immutable=1";
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    std::string error;
    bool found = false;
    if (rc == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='gpkg_contents'", -1, &stmt,
                                nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            found = rc == SQLITE_ROW;
            // A row and the end of the results are both a successful query; `found` has already
            // told them apart.
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        // The message belongs to the connection and later calls may replace it, so it is copied
        // before the statement is finalized.
        if (rc != SQLITE_OK) error = sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
    } else {
        // A failed open usually still returns a handle with a message; without one, only the code
        // can be described.
        error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    }
    // Needed after a failed open as well. The statement has to be finalized before this point, or
    // the close would report the database as busy.
    if (sqlite3_close(db) != SQLITE_OK && error.empty()) error = "the database could not be closed";
    if (!error.empty()) throw std::runtime_error("SQLite: " + error);
    return found;
}

}  // namespace

// Recognises an HTML page by its opening tag and a JSON error by its exact shape: `error` must be
// the sole key and hold an object with a code or a message. {"error":{"code":500}} qualifies,
// while the same object beside a "features" key is taken as data. Empty content is not an error
// body.
bool _content_is_error_body(std::string_view content) {
    if (content.empty()) return false;
    const auto text = pyfmt::utf8_decode_ignore(content);
    std::size_t start = 0;
    // Byte order marks and white space are skipped in whatever order and number they come. `start`
    // never passes the end of the text, so the substr calls cannot throw.
    for (;;) {
        if (starts_with(std::string_view(text).substr(start), "\xEF\xBB\xBF")) {
            start += 3;
        } else if (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\r' ||
                                           text[start] == '\n')) {
            ++start;
        } else {
            break;
        }
    }
    const auto head = detail::ascii_lower(detail::cut_chars(std::string_view(text).substr(start), 32));
    if (starts_with(head, "<!doctype html") || starts_with(head, "<html")) return true;
    // Spares the parser everything that cannot be a JSON object.
    if (!starts_with(head, "{")) return false;
    const auto body = parse_answer_or_discarded(text);
    if (!body.is_object() || body.size() != 1 || !body.contains("error")) return false;
    const auto& error = body["error"];
    return error.is_object() && (error.contains("code") || error.contains("message"));
}

// Judges the head of the file alone, so a JSON error is recognised only if it fits there whole, as
// a cut object does not parse. A file that cannot be read is not called an error body.
bool _sdk_file_is_error_body(const std::string& path) {
    try {
        return _content_is_error_body(read_head(path, kErrorBodyHeadBytes));
    } catch (const std::exception&) {
        return false;
    }
}

// Returns the service item's id as text when the file is a small JSON object naming both an export
// item and a service item, and nothing in all other cases.
// {"exportItemId":"a","serviceItemId":"b"} gives "b"; a null serviceItemId gives nothing.
std::optional<std::string> _is_export_metadata_stub(const std::string& file_path) {
    if (file_path.empty()) return std::nullopt;
    try {
        if (!fs::exists(file_path)) return std::nullopt;
        // Beyond sparing the read, this ensures that the head read below is the whole file, so the
        // JSON is not cut.
        if (fs::file_size(file_path) > kStubMaxBytes) return std::nullopt;
        const auto text = pyfmt::utf8_decode_ignore(read_head(file_path, kStubMaxBytes), kStubMaxBytes);
        if (!starts_with(detail::trim(text), "{")) return std::nullopt;
        const auto body = parse_answer(text);
        if (!body.is_object() || !body.contains("exportItemId") || !body.contains("serviceItemId")) return std::nullopt;
        const auto& service_item = body["serviceItemId"];
        if (service_item.is_null()) return std::nullopt;
        return pyfmt::py_str_value(service_item);
    } catch (const std::exception&) {
        logging::root().log_exception(logging::DEBUG, "Export-metadata stub detection failed for " + file_path);
        return std::nullopt;
    }
}

// The flag says whether to treat the archive as holding data, the text says why. An archive that
// cannot be opened yields true with the failure in the text, so a failed inspection does not
// discard the download.
std::pair<bool, std::string> _csv_zip_has_data(const std::string& zip_path) {
    ZipOpenFailure failure;
    auto z = open_zip(zip_path, failure);
    if (!z) return {true, "<inspection failed: " + failure.kind + ": " + failure.message + ">"};
    std::vector<std::pair<zip_uint64_t, std::string>> members;
    const auto entries = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        const std::string n(name);
        // The extension is compared in lower case, so DATA.CSV counts; the name itself is kept as
        // stored for the log.
        if (detail::ascii_lower(n).ends_with(".csv")) members.emplace_back(static_cast<zip_uint64_t>(i), n);
    }
    if (members.empty()) return {false, "zip contains no .csv members"};
    int empty = 0, with_data = 0;
    for (const auto& [index, name] : members) {
        switch (count_member_lines(z.get(), index, name)) {
            case MemberLines::Unreadable: break;
            case MemberLines::AtMostOne: ++empty; break;
            case MemberLines::TwoOrMore: ++with_data; break;
        }
    }
    // One member with data is enough: three members of which two hold just a header still give
    // true.
    if (with_data > 0) return {true, fmt::format("{} CSV(s), {} empty, {} with data", members.size(), empty, with_data)};
    return {false, fmt::format("{} CSV(s), all empty (header-only or 0 bytes)", members.size())};
}

// Accepts a SQLite file with a gpkg_contents table or a file that opens as a zip archive. It
// rejects a missing file, a SQLite file without that table, and content that is neither form;
// trouble while checking counts as accepted.
bool _gpkg_is_valid(const std::string& path) {
    std::string head;
    try {
        std::error_code ec;
        // Only a definite "does not exist" rejects; if the question itself fails, the read below
        // throws and the file is accepted.
        if (!fs::exists(path, ec) && !ec) return false;
        head = read_head(path, kSqliteHeader.size());
    } catch (const std::exception&) {
        logging::root().log_exception(logging::DEBUG, "GPKG head read failed (accepting) for " + path);
        return true;
    }
    // Once the header matches, the SQLite check alone decides and the zip test is not reached.
    if (head == kSqliteHeader) {
        bool has_contents;
        try {
            has_contents = sqlite_has_gpkg_contents(path);
        } catch (const std::exception&) {
            logging::root().log_exception(logging::DEBUG, "GPKG sqlite check failed open (accepting) for " + path);
            return true;
        }
        if (has_contents) return true;
        logging::root().error("GeoPackage validation failed for " + path + ": SQLite file without a gpkg_contents table.");
        return false;
    }
    ZipOpenFailure failure;
    if (open_zip(path, failure)) return true;
    // Only these two kinds speak about the content. A read or open error says nothing about the
    // file's format, so it is logged and the file accepted.
    if (failure.kind != "NotAZipArchive" && failure.kind != "CorruptArchive") {
        logging::root().log_exception(logging::DEBUG, "GPKG zip check errored for " + path,
                                      std::make_exception_ptr(std::runtime_error(failure.kind + ": " + failure.message)));
        return true;
    }
    logging::root().error("GeoPackage validation failed for " + path +
                          ": not a SQLite container or zip archive (first bytes: " + pyfmt::py_bytes_repr(head) + ").");
    return false;
}

}  // namespace vellumir::harvest
