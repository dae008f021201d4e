// File Geodatabase exports judged without a GIS library: the table list comes from the
// archive's entry names, row counts from table headers and row-offset indexes, attachment and
// service tables from byte markers at the head of each table file.

#include "companions/runtime/logging.hpp"
#include "companions/runtime/never_destroyed.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"

#include <zip.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace vellumir::download {

namespace {

// Never destroyed: abandoned exports may still check archives while the process exits.
const NeverDestroyed<std::string> kNoFeatureTables(
    "the archive contains no feature tables (only attachment or service-metadata tables)");

}  // namespace

// Bound to the string defined just above in the same source file, so that string is already
// constructed when this line runs. check_fgdb_has_data gives this text as its reason when it
// skipped each user table it found.
const std::string& FGDB_NO_FEATURE_TABLES = *kNoFeatureTables;

namespace {

// Marker and header checks see no more than this much of a table file, so a marker further in goes
// unnoticed.
constexpr std::size_t kTableHeadBytes = 16384;
// The .gdbtablx header: TablxLiveCounter takes its block count from byte 4 and its slot width from
// byte 12, and _read_tablx_row_count takes its count from byte 8.
constexpr std::size_t kTablxHeadBytes = 16;
constexpr std::size_t kStreamBlock = 64 * 1024;
// The system catalog lists one short row per table; a real one is a few hundred kilobytes at
// most. Reading stops here, so a member that inflates to gigabytes costs no more than this.
constexpr std::size_t kCatalogReadCap = 16 * 1024 * 1024;

// Going through unsigned char keeps bytes of 0x80 and above from sign-extending over the higher
// bits. The caller must have checked that four bytes exist.
std::uint32_t le32(const char* p) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(p[3])) << 24);
}

// Walks from the last byte down, so the first byte ends up lowest: 01 02 00 00 with n = 4 gives
// 0x0201, or 513. More than 8 bytes would push the top ones out of the result.
std::uint64_t le_n(const char* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Marker texts in both encodings the geodatabase stores names in, built on first use and never
// destroyed (abandoned exports may still check archives while the process exits).
struct Markers {
    std::pair<std::string, std::string> attach_id = detail::_b("ATTACHMENTID");
    std::pair<std::string, std::string> attach_table = detail::_b("__ATTACH");
    std::pair<std::string, std::string> meta_name = detail::_b("GDB_ServiceItems");
    // A table without the service name counts as metadata only when these five keys all occur in
    // its head; a few of them alone do not decide it.
    std::array<std::pair<std::string, std::string>, 5> meta_sig_keys = {
        detail::_b("\"serviceDescription\""), detail::_b("\"type\":\"FeatureServer\""), detail::_b("\"capabilities\""),
        detail::_b("\"maxRecordCount\""), detail::_b("\"editorTrackingInfo\"")};
};

// Built at the first call rather than at program start, and the language makes that first
// construction safe across threads.
const Markers& markers() {
    static const NeverDestroyed<Markers> m;
    return *m;
}

// The pair comes from detail::_b: first is the text as given, second the same text in UTF-16LE.
bool has_either(std::string_view data, const std::pair<std::string, std::string>& forms) {
    return contains(data, forms.first) || contains(data, forms.second);
}

// Accepts both slash kinds, since entry names may use either. A name ending in a slash gives an
// empty string.
std::string base_name(const std::string& name) {
    auto slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string opt_text(const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : "None"; }

// A failure of the zip reader; `unreadable` marks a file that is no readable zip archive.
class ZipReadError : public std::runtime_error {
public:
    ZipReadError(bool unreadable, const std::string& m) : std::runtime_error(m), unreadable_(unreadable) {}
    bool unreadable() const { return unreadable_; }

private:
    bool unreadable_;
};

// These codes blame the file itself, and callers report them without a warning in the log. A
// missing file (ZIP_ER_NOENT) and a checksum mismatch found while reading a member (ZIP_ER_CRC)
// fall in the same group. Other codes, such as running out of memory, give false and are logged.
bool unreadable_code(int code) {
    switch (code) {
        case ZIP_ER_NOZIP:
        case ZIP_ER_INCONS:
        case ZIP_ER_CRC:
        case ZIP_ER_NOENT:
        case ZIP_ER_EOF:
        case ZIP_ER_MULTIDISK:
            return true;
        default:
            return false;
    }
}

// The error belongs to the archive or member handle, which unwinding closes. The exception holds
// its own copy of the text, so the message outlives the handle.
[[noreturn]] void throw_zip_error(zip_error_t* err) {
    const int code = zip_error_code_zip(err);
    throw ZipReadError(unreadable_code(code), zip_error_strerror(err));
}

// Takes the dynamic type of the exception and drops what stands before the last "::", so
// std::bad_alloc is reported as "bad_alloc". If demangling fails, the raw type name is used
// instead.
std::string type_name_of(const std::exception& e) {
    int status = 0;
    // The demangler returns a malloc'd buffer, so it has to be released with free rather than
    // delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                std::free);
    std::string full = (status == 0 && name) ? name.get() : typeid(e).name();
    auto colon = full.rfind("::");
    return colon == std::string::npos ? full : full.substr(colon + 2);
}

// An archive open for reading, closed on every way out.
class Archive {
public:
    explicit Archive(const std::string& path) {
        int code = 0;
        // ZIP_CHECKCONS has libzip run extra consistency checks on opening, so a damaged directory
        // fails here and not halfway through a count.
        zf_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
        if (!zf_) {
            zip_error_t err;
            zip_error_init_with_code(&err, code);
            // Copied before zip_error_fini, which releases the text that zip_error_strerror points
            // to.
            std::string msg = zip_error_strerror(&err);
            zip_error_fini(&err);
            throw ZipReadError(unreadable_code(code), msg);
        }
    }
    ~Archive() {
        // zip_discard closes the archive without trying to write anything back, which suits a
        // read-only use and leaves no failure to handle in a destructor.
        if (zf_) zip_discard(zf_);
    }
    // The object owns the handle; a copy would discard the same handle twice.
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    zip* get() const { return zf_; }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        const zip_int64_t n = zip_get_num_entries(zf_, 0);
        for (zip_int64_t i = 0; i < n; ++i) {
            // The raw flag returns the name bytes as stored. stream looks members up with the same
            // flag, so a name from this list can be passed back unchanged, whatever its encoding.
            const char* name = zip_get_name(zf_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
            if (!name) throw_zip_error(zip_get_error(zf_));
            out.emplace_back(name);
        }
        return out;
    }

    // Streams a member to `sink` in pieces of at most kStreamBlock bytes; stops after `limit`
    // bytes (a whole member when nothing) or when `sink` answers false. Reading to the member's
    // end checks its checksum. Answers whether the member ended before the limit or the stop.
    template <class Sink>
    bool stream(const std::string& name, std::optional<std::size_t> limit, Sink&& sink) const {
        zip_file_t* f = zip_fopen(zf_, name.c_str(), ZIP_FL_ENC_RAW);
        if (!f) throw_zip_error(zip_get_error(zf_));
        // Closes the member on the normal end, on an early stop by the sink and when a read or the
        // sink throws.
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> guard(f, zip_fclose);
        std::string buf(kStreamBlock, '\0');
        std::size_t total = 0;
        while (!limit || total < *limit) {
            // Trims the last request so the total cannot pass the limit: with a limit of 16384 the
            // first request is 16384 bytes, not 65536.
            const std::size_t want = limit ? std::min(kStreamBlock, *limit - total) : kStreamBlock;
            const zip_int64_t got = zip_fread(f, buf.data(), want);
            // A checksum mismatch found at the member's end also arrives here as a negative
            // result.
            if (got < 0) throw_zip_error(zip_file_get_error(f));
            if (got == 0) return true;
            if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(got)))) return false;
            total += static_cast<std::size_t>(got);
        }
        // The limit was reached. A member of exactly `limit` bytes ends here too, because the read
        // that would have reported its end is not made.
        return false;
    }

    // The first `limit` bytes of a member; a whole member is never read into memory.
    std::string read(const std::string& name, std::size_t limit) const {
        std::string out;
        // The answer of stream is dropped: a shorter member gives a shorter string, and the header
        // readers check the length themselves.
        stream(name, limit, [&](std::string_view piece) {
            out.append(piece);
            return true;
        });
        return out;
    }

private:
    zip* zf_ = nullptr;
};

}  // namespace

namespace detail {

std::pair<std::string, std::string> _b(std::string_view s) {
    // UTF-16LE of the text; the marker texts are ASCII, but decode properly all the same.
    std::string utf16;
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        // The lead byte gives the length of the UTF-8 sequence. For C3 A9, 0xC3 >> 5 is 6, so the
        // length is 2 and the lead contributes 3; the next byte makes (3 << 6) | 0x29 = 0xE9,
        // stored as E9 00.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
        cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        // The second bound stops a sequence cut off at the end of the text from reading past it.
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        auto put = [&](std::uint32_t u) {
            utf16 += static_cast<char>(u & 0xFF);
            utf16 += static_cast<char>((u >> 8) & 0xFF);
        };
        // Code points above 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
        // gives 0xD83D and 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 + (cp >> 10));
            put(0xDC00 + (cp & 0x3FF));
        } else {
            put(cp);
        }
    }
    return {std::string(s), utf16};
}

// Picks entries whose base name is a hexadecimal table number above 8, in number order. For
// "x.gdb/a0000000a.gdbtable" the stem is "a0000000a", the leading "a" is dropped and "0000000a"
// reads as table 10. The full entry name is kept because it is needed to open the member.
UserTables _get_user_tables(const std::vector<std::string>& entry_names) {
    constexpr std::string_view kSuffix = ".gdbtable";
    UserTables out;
    for (const auto& name : entry_names) {
        if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            continue;
        std::string stem = base_name(name);
        for (auto at = stem.find(kSuffix); at != std::string::npos; at = stem.find(kSuffix)) stem.erase(at, kSuffix.size());
        // "a" is both the prefix letter and a hex digit. The zero padding after the prefix stops
        // the strip before it reaches the number's own digits.
        const auto first = stem.find_first_not_of('a');
        const std::string rest = first == std::string::npos ? std::string() : stem.substr(first);
        if (rest.empty() || rest.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
        // Leading zeros do not count towards the length. Sixteen hex digits fill 64 bits, so a
        // longer number would overflow strtoull, which then returns its maximum.
        const auto significant = rest.find_first_not_of('0');
        if (significant != std::string::npos && rest.size() - significant > 16) continue;  // beyond any table number
        const std::uint64_t table_num = std::strtoull(rest.c_str(), nullptr, 16);
        // Low numbers are system tables, among them a00000001, the catalog that
        // check_fgdb_has_attachments opens by name. A stem of zeros gives 0 and is dropped here as
        // well.
        if (table_num <= 8) continue;
        out.emplace_back(table_num, name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The same selection for a caller holding a bare libzip handle. The handle stays the caller's, and
// a name that cannot be read throws ZipReadError.
UserTables _get_user_tables(zip* zf) {
    std::vector<std::string> names;
    const zip_int64_t n = zip_get_num_entries(zf, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(zf, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) throw_zip_error(zip_get_error(zf));
        names.emplace_back(name);
    }
    return _get_user_tables(names);
}

bool _has_attachmentid(ByteView data) { return has_either(data, markers().attach_id); }
bool _has_attach_table_name(ByteView data) { return has_either(data, markers().attach_table); }

// Either the service table's name or the full set of signature keys is enough. Each key may match
// in either encoding, independently of the others.
bool _is_service_metadata_table(ByteView data) {
    if (has_either(data, markers().meta_name)) return true;
    for (const auto& key : markers().meta_sig_keys)
        if (!has_either(data, key)) return false;
    return true;
}

// The version is at byte 0 and the row count at byte 4, trusted for version 3 alone. 03 00 00 00
// 05 00 00 00 gives {3, 5}; another version gives its number without a count, and fewer than 8
// bytes give neither, so callers can tell the cases apart.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> _read_table_row_count(ByteView chunk) {
    if (chunk.size() < 8) return {std::nullopt, std::nullopt};
    const std::uint32_t version = le32(chunk.data());
    if (version != 3) return {version, std::nullopt};
    return {3u, le32(chunk.data() + 4)};
}

std::optional<std::uint32_t> _read_v3_row_count(ByteView chunk) { return _read_table_row_count(chunk).second; }

// Needs 24 bytes because the 8-byte value starts at byte 16. check_fgdb_has_data compares it with
// the index scan for a log line and does not add it to the total.
std::optional<std::int64_t> _read_v4_header_row_count(ByteView chunk) {
    if (chunk.size() < 24 || le32(chunk.data()) != 4) return std::nullopt;
    return static_cast<std::int64_t>(le_n(chunk.data() + 16, 8));
}

std::optional<std::uint32_t> _read_tablx_row_count(ByteView chunk) {
    if (chunk.size() < 12 || le32(chunk.data()) != 3) return std::nullopt;
    return le32(chunk.data() + 8);
}

// Takes the index in pieces of any size: first the 16-byte header, then fixed-width row slots.
// Between calls carry_ holds less than one slot, and the subtraction that computes `need` relies
// on that.
void TablxLiveCounter::feed(ByteView bytes) {
    if (!header_done_) {
        // The header itself may be split over several calls, so it is gathered in head_ and parsed
        // once complete; the rest of that piece goes on as slot data.
        const std::size_t take = std::min(bytes.size(), kTablxHeadBytes - head_.size());
        head_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (head_.size() < kTablxHeadBytes) return;
        header_done_ = true;
        n1024_blocks_ = le32(head_.data() + 4);
        size_off_ = le32(head_.data() + 12);
    }
    // With a slot width outside 4 to 6 bytes, or no blocks, the remaining bytes have no usable
    // layout and are ignored; result() then reports the case.
    if (size_off_ < 4 || size_off_ > 6 || n1024_blocks_ == 0) return;
    // Widened before multiplying, as the 32-bit product could overflow. The cap keeps bytes after
    // the last slot from being counted as rows: one block of 5-byte slots covers 1024 slots, or
    // 5120 bytes.
    const std::uint64_t cap = static_cast<std::uint64_t>(n1024_blocks_) * 1024;
    auto take_slot = [&](const char* p) {
        // A slot holds a row's offset in the table file, and zero means there is no row, so
        // deleted rows are seen but not counted as live.
        if (le_n(p, size_off_) != 0) ++live_;
        ++slots_seen_;
    };
    // Completes a slot split between two pieces: with 5-byte slots and 3 bytes carried over, the
    // first 2 bytes of the new piece finish it. If the piece is too short even for that, the carry
    // waits for the next one.
    if (!carry_.empty()) {
        const std::size_t need = size_off_ - carry_.size();
        const std::size_t take = std::min(need, bytes.size());
        carry_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (carry_.size() < size_off_) return;
        if (slots_seen_ < cap) take_slot(carry_.data());
        carry_.clear();
    }
    while (bytes.size() >= size_off_ && slots_seen_ < cap) {
        take_slot(bytes.data());
        bytes.remove_prefix(size_off_);
    }
    // Fewer than size_off_ bytes are left here. Once the cap is reached the remainder is no slot
    // data and is not kept.
    if (slots_seen_ < cap) carry_.assign(bytes.data(), bytes.size());
}

// Separates "no rows" from "cannot tell". Zero blocks is a real count of 0, while an incomplete
// header, an unsupported slot width, or blocks announced without one whole slot gives nothing.
std::optional<std::uint64_t> TablxLiveCounter::result() const {
    if (!header_done_) return std::nullopt;
    if (size_off_ < 4 || size_off_ > 6) return std::nullopt;
    if (n1024_blocks_ == 0) return 0;
    if (slots_seen_ == 0) return std::nullopt;
    return live_;
}

MarkerScan::MarkerScan(const std::pair<std::string, std::string>& forms) : forms_(forms) {
    keep_ = std::max(forms_.first.size(), forms_.second.size());
    // One byte less than the longer form is the most of an unfinished marker that can need
    // keeping. "__ATTACH" takes 8 bytes plain and 16 in UTF-16LE, so 15 are kept.
    keep_ = keep_ > 0 ? keep_ - 1 : 0;
}

void MarkerScan::feed(ByteView piece) {
    if (found_ || piece.empty()) return;
    // The window is the tail kept from earlier pieces and the new piece: a marker split between
    // two reads lies whole inside it.
    window_.append(piece);
    found_ = has_either(window_, forms_);
    // Trimmed after the search, so memory stays at the kept tail plus one piece however long the
    // stream is.
    if (window_.size() > keep_) window_.erase(0, window_.size() - keep_);
}

std::optional<std::uint64_t> _count_tablx_live_rows(ByteView raw) {
    TablxLiveCounter counter;
    counter.feed(raw);
    return counter.result();
}

}  // namespace detail

// Adds up the rows of the feature tables. Zero means the tables were read and are empty; nothing
// means the export could not be judged, and reason_out then says why. One feature table that
// cannot be counted ends the check, since a partial total could pass for a real one.
std::optional<std::int64_t> check_fgdb_has_data(const std::string& zip_path, std::vector<std::string>* reason_out) {
    auto& log = logging::root();
    auto _reason = [&](const std::string& msg) {
        // The first reason wins, and a vector that already holds text is left alone. Callers may
        // pass null.
        if (reason_out && reason_out->empty()) reason_out->push_back(msg);
    };
    try {
        Archive zf(zip_path);
        const auto names = zf.names();
        const auto user_tables = detail::_get_user_tables(names);
        if (user_tables.empty()) {
            _reason("the archive contains no user tables");
            return std::nullopt;
        }
        const std::set<std::string> _members(names.begin(), names.end());
        std::int64_t total = 0;
        bool counted_any = false;
        for (const auto& [num, tname] : user_tables) {
            const std::string chunk = zf.read(tname, kTableHeadBytes);
            // Skipped before the version is looked at, so an attachment or service table in an
            // unknown format does not make the export unverifiable.
            if (detail::_has_attachmentid(chunk)) continue;
            if (detail::_is_service_metadata_table(chunk)) continue;
            // 9 is the length of ".gdbtable", which _get_user_tables has already matched at the
            // end of the name. The index sits beside its table: "x.gdb/a00000009.gdbtable" leads
            // to "x.gdb/a00000009.gdbtablx".
            const std::string tablx_name = tname.substr(0, tname.size() - 9) + ".gdbtablx";
            auto [version, rows] = detail::_read_table_row_count(chunk);

            // For version 4 the count comes from the live slots of the index, not from the table
            // header, so a missing or unusable index leaves no answer.
            if (version && *version == 4) {
                std::optional<std::uint64_t> live;
                if (_members.count(tablx_name)) {
                    detail::TablxLiveCounter counter;
                    // No limit is given, so the index is read to its end and its checksum is
                    // verified; the counter works piece by piece and does not hold the file.
                    zf.stream(tablx_name, std::nullopt, [&](std::string_view piece) {
                        counter.feed(piece);
                        return true;
                    });
                    live = counter.result();
                }
                if (!live) {
                    _reason(
                        "the export uses a newer File Geodatabase format (version 4) whose row index could not be "
                        "read; the backup file itself is intact");
                    return std::nullopt;
                }
                if (auto hdr = detail::_read_v4_header_row_count(chunk); hdr && *hdr != static_cast<std::int64_t>(*live))
                    log.infof(
                        "FGDB table {}: v4 index scan counts {} rows; header int64@16 reads {} (probe only; counting "
                        "the index scan).",
                        tname, *live, *hdr);
                total += static_cast<std::int64_t>(*live);
                counted_any = true;
                continue;
            }
            // Reached for versions other than 3 and 4, and for a table shorter than 8 bytes, whose
            // version is shown as "None".
            if (!rows) {
                log.debug("FGDB table " + tname + " is version " + opt_text(version) + " - skipping validation");
                _reason("table " + base_name(tname) + " uses .gdbtable version " + opt_text(version) +
                        ", which this verifier cannot read");
                return std::nullopt;
            }
            if (_members.count(tablx_name)) {
                const auto tx_rows = detail::_read_tablx_row_count(zf.read(tablx_name, kTablxHeadBytes));
                // An index with fewer entries than the header has rows is a contradiction. An
                // equal or larger index count is accepted, and without an index the header count
                // stands.
                if (tx_rows && *tx_rows < *rows) {
                    log.warning("FGDB table " + tname + ": header says " + std::to_string(*rows) +
                                " rows but the .gdbtablx index says " + std::to_string(*tx_rows) +
                                "; treating the archive as unverifiable.");
                    _reason("table " + base_name(tname) + ": the header row count (" + std::to_string(*rows) +
                            ") disagrees with the index (" + std::to_string(*tx_rows) + ")");
                    return std::nullopt;
                }
            }
            total += *rows;
            counted_any = true;
        }
        // Without this check an export whose tables were all skipped would return 0 and look like
        // one with empty feature tables.
        if (!counted_any) {
            _reason(FGDB_NO_FEATURE_TABLES);
            return std::nullopt;
        }
        return total;
    } catch (const ZipReadError& e) {
        if (e.unreadable()) {
            _reason("the file is not a readable zip archive");
            return std::nullopt;
        }
        log.warning("FGDB data check failed for " + zip_path + ": ZipReadError: " + e.what());
        _reason("reading the archive failed (ZipReadError)");
        return std::nullopt;
    } catch (const std::exception& e) {
        const std::string type = type_name_of(e);
        log.warning("FGDB data check failed for " + zip_path + ": " + type + ": " + e.what());
        _reason("reading the archive failed (" + type + ")");
        return std::nullopt;
    }
}

// True means an attachment table with rows was found, false that those whose count could be read
// are empty. Nothing means no judgement: no catalog, no attachment table named in it, no readable
// count, or a read failure.
std::optional<bool> check_fgdb_has_attachments(const std::string& zip_path) {
    auto& log = logging::root();
    try {
        Archive zf(zip_path);
        const auto names = zf.names();
        // Compared by base name, because the tables may lie inside a folder in the archive.
        auto catalog = std::find_if(names.begin(), names.end(),
                                    [](const std::string& n) { return base_name(n) == "a00000001.gdbtable"; });
        if (catalog == names.end()) return std::nullopt;
        // The catalog is searched as it streams, never held whole: an archive can inflate a
        // small member into gigabytes.
        detail::MarkerScan attach_names(markers().attach_table);
        const bool whole = zf.stream(*catalog, kCatalogReadCap, [&](std::string_view piece) {
            attach_names.feed(piece);
            // Stops the stream at the first match; the rest of the catalog is not needed.
            return !attach_names.found();
        });
        // Tested before `whole`, because stopping on a match also makes stream answer false. After
        // a miss, false means the read cap was reached.
        if (!attach_names.found()) {
            if (!whole)
                log.debug("FGDB catalog of " + zip_path + " is larger than " + std::to_string(kCatalogReadCap) +
                          " bytes without naming an attachment table - skipping the attachment check");
            return std::nullopt;
        }

        bool found_any_table = false;
        for (const auto& [tnum, tname] : detail::_get_user_tables(names)) {
            const std::string chunk = zf.read(tname, kTableHeadBytes);
            if (!detail::_has_attachmentid(chunk)) continue;
            auto [_ver, rows] = detail::_read_table_row_count(chunk);
            // Counts come from version 3 headers here, so tables of other versions are passed over
            // and do not set found_any_table.
            if (!rows) {
                log.debug("FGDB attachment table " + tname + " is version " + opt_text(_ver) + " - skipping validation");
                continue;
            }
            found_any_table = true;
            if (*rows > 0) return true;
        }
        if (found_any_table) return false;
        return std::nullopt;
    } catch (const ZipReadError& e) {
        // An unreadable archive gives no answer without a warning; other zip failures are logged
        // first.
        if (!e.unreadable()) log.warning("FGDB attachment check failed for " + zip_path + ": ZipReadError: " + e.what());
        return std::nullopt;
    } catch (const std::exception& e) {
        log.warning("FGDB attachment check failed for " + zip_path + ": " + type_name_of(e) + ": " + e.what());
        return std::nullopt;
    }
}

}  // namespace vellumir::download
