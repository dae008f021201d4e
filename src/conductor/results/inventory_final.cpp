// The finished inventory: the temporary inventory read back leniently, completed with a row for
// every item that has none, one row per item with its Result corrected from the registry,
// sorted by Result into "Inventory.csv", and split per owner when the backup is sorted by owner.
// Every file is written beside its target and renamed over it, so a failure never leaves a
// truncated inventory.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "companions/files/path_utils.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/utf8.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {

constexpr const char* kFinalName = "Inventory.csv";

// The whole file; the operating system's error when it cannot be read.
std::string read_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "cannot read " + path.string());
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string trim(const std::string& s) {
    const auto* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::optional<std::size_t> column(const std::vector<std::string>& header, std::string_view name) {
    for (std::size_t i = 0; i < header.size(); ++i)
        if (header[i] == name) return i;
    return std::nullopt;
}

// ---- the lenient CSV parser ----

// A file's bytes by offset, read through a window, so that a large run's inventory is never held
// whole. Reading on from the window's end takes a large window; a jump to a row takes a small one.
class FileWindow {
public:
    explicit FileWindow(const fs::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    ~FileWindow() { ::close(fd_); }
    FileWindow(const FileWindow&) = delete;
    FileWindow& operator=(const FileWindow&) = delete;

    // The byte at `pos` into `c`; false at the end of the file.
    bool get(std::size_t pos, char& c) {
        if (pos - at_ >= window_.size() && !load(pos)) return false;
        c = window_[pos - at_];
        return true;
    }

private:
    static constexpr std::size_t kOnward = 1 << 16, kJump = 1 << 12;

    bool load(std::size_t pos) {
        const std::size_t want = pos == at_ + window_.size() ? kOnward : kJump;
        window_.resize(want);
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::pread(fd_, window_.data() + got, want - got, static_cast<off_t>(pos + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                window_.clear();
                throw std::system_error(err, std::generic_category(), "cannot read " + path_.string());
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        window_.resize(got);
        at_ = pos;
        return got > 0;
    }

    fs::path path_;
    int fd_;
    std::string window_;
    std::size_t at_ = 0;
};

// One record at a time from bytes whose line ends are as written: records end at LF, CR LF or
// CR outside quotes; a quote in the middle of an unquoted field, or after a closing quote, is
// taken as an ordinary character; an unterminated quote runs to the end of the file.
class CsvRecords {
public:
    explicit CsvRecords(FileWindow& bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}

    // Where the next record starts.
    std::size_t position() const { return pos_; }

    // False at the end of the file; a blank line gives an empty record.
    bool next(std::vector<std::string>& record) {
        record.clear();
        char c;
        if (!bytes_.get(pos_, c)) return false;
        enum { StartField, InField, InQuoted, QuoteInQuoted } state = StartField;
        std::string field;
        bool any = false;  // a field has begun on this record
        while (bytes_.get(pos_, c)) {
            ++pos_;
            const bool eol = c == '\n' || c == '\r';
            switch (state) {
                case StartField:
                    if (eol) {
                        if (any) record.push_back(std::move(field));
                        return end_line(c);
                    }
                    any = true;
                    if (c == '"')
                        state = InQuoted;
                    else if (c == ',')
                        record.emplace_back();
                    else {
                        field.push_back(c);
                        state = InField;
                    }
                    break;
                case InField:
                    if (eol) {
                        record.push_back(std::move(field));
                        return end_line(c);
                    }
                    if (c == ',') {
                        record.push_back(std::move(field));
                        field.clear();
                        state = StartField;
                    } else {
                        field.push_back(c);
                    }
                    break;
                case InQuoted:
                    if (c == '"')
                        state = QuoteInQuoted;
                    else
                        field.push_back(c);
                    break;
                case QuoteInQuoted:
                    if (c == '"') {
                        field.push_back(c);
                        state = InQuoted;
                    } else if (c == ',') {
                        record.push_back(std::move(field));
                        field.clear();
                        state = StartField;
                    } else if (eol) {
                        record.push_back(std::move(field));
                        return end_line(c);
                    } else {
                        field.push_back(c);
                        state = InField;
                    }
                    break;
            }
        }
        // End of the file inside a record: what was read is the last record.
        if (any || !field.empty()) record.push_back(std::move(field));
        return true;
    }

private:
    bool end_line(char c) {
        char after;
        if (c == '\r' && bytes_.get(pos_, after) && after == '\n') ++pos_;
        return true;
    }

    FileWindow& bytes_;
    std::size_t pos_;
};

// An inventory file read one row at a time from the file itself: a large run's rows are never
// all parsed, nor its text all held, at once. Rows come exactly as long as the header, as valid
// UTF-8 and with the portal's texts restored (without the leading ' that kept them from starting
// a formula); blank lines and records longer than the header (interleaved writes of a crash) are
// left out.
class InventoryText {
public:
    explicit InventoryText(const fs::path& path) : bytes_(path) {
        CsvRecords records(bytes_);
        std::vector<std::string> record;
        if (records.next(record)) header_ = std::move(record);
        for (auto& name : header_) name = valid_text(std::move(name));
        body_ = records.position();
        portal_text_ = portal_text_columns(header_);
    }

    const std::vector<std::string>& header() const { return header_; }
    const std::vector<bool>& portal_text() const { return portal_text_; }

    // Calls fn(offset, row) for every row, in file order; `offset` finds the row again.
    template <class Fn>
    void each_row(Fn&& fn) {
        CsvRecords records(bytes_, body_);
        std::vector<std::string> row;
        for (;;) {
            const std::size_t at = records.position();
            if (!records.next(row)) return;
            if (normalize(row)) fn(at, row);
        }
    }

    // The row each_row gave at `offset`.
    void row_at(std::size_t offset, std::vector<std::string>& row) {
        CsvRecords records(bytes_, offset);
        records.next(row);
        normalize(row);
    }

private:
    // Almost every text is valid already. Line ends, quotes and commas are single bytes that end
    // any ill-formed sequence, so mending each field mends the file as a whole would.
    static std::string valid_text(std::string bytes) {
        return utf8::is_valid(bytes) ? std::move(bytes) : utf8::replace_invalid(bytes);
    }

    bool normalize(std::vector<std::string>& record) const {
        const std::size_t n = header_.size();
        if (record.empty() || record.size() > n) return false;
        record.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            record[i] = valid_text(std::move(record[i]));
            if (portal_text_[i]) record[i] = portal_text_of_cell(std::move(record[i]));
        }
        return true;
    }

    FileWindow bytes_;
    std::vector<std::string> header_;
    std::vector<bool> portal_text_;
    std::size_t body_ = 0;
};

// Ids kept as one text and a sorted list of views into it: a fraction of a set of strings for
// the ids of a whole run. add() every id, then seal() once before asking.
class IdList {
public:
    void add(std::string_view id) {
        spans_.emplace_back(text_.size(), id.size());
        text_.append(id);
    }
    void seal() {
        views_.reserve(spans_.size());
        for (const auto& [at, size] : spans_) views_.emplace_back(text_.data() + at, size);
        std::vector<std::pair<std::size_t, std::size_t>>().swap(spans_);
        std::sort(views_.begin(), views_.end());
    }
    bool contains(std::string_view id) const { return std::binary_search(views_.begin(), views_.end(), id); }

private:
    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;
    std::vector<std::string_view> views_;
};

// ---- what the registry and the state recorded, for the Result texts of successes ----

// The flags of one success that decide its qualified Result.
struct SuccessFlags {
    bool gpkg_only = false, shp_only = false, csv_only = false, without_resources = false,
         without_attachments = false, with_exceptions = false, excluded_layers = false, count_mismatch = false,
         not_verified = false, timed_out = false;
};

std::string layer_list(const std::vector<int>& layers) {
    std::string out;
    for (std::size_t i = 0; i < layers.size(); ++i) out += (i ? ", " : "") + std::to_string(layers[i]);
    return out;
}

// The number of corrupt features left out of an item: the sizes of its layers' id lists.
std::size_t corrupt_feature_count(const nlohmann::json& entry) {
    if (entry.is_null()) return 0;
    if (!entry.is_object()) throw std::runtime_error("corrupt-feature entry is not a mapping of layers");
    std::size_t n = 0;
    for (const auto& [layer, ids] : entry.items()) {
        if (!ids.is_array()) throw std::runtime_error("corrupt-feature ids of layer " + layer + " are not a list");
        n += ids.size();
    }
    return n;
}

// The reason the run gave the item's service no token ("token withheld from <host>: ..."); none
// when it did.
std::optional<std::string> token_withheld_of(BackupState& state, const std::string& id) {
    std::string noted;
    {
        std::lock_guard lock(state.threadLock);
        const auto it = state.token_withheld_items.find(id);
        if (it == state.token_withheld_items.end() || it->second.empty()) return std::nullopt;
        noted = it->second;
    }
    return current_withheld_reason(state, std::move(noted));
}

// The reason a server refused the token it was sent for the item's definitions ("token refused
// by <host>: ..."), with the files not saved for it; none when no server did.
std::optional<BackupState::TokenRefusal> token_refusal_of(BackupState& state, const std::string& id) {
    std::lock_guard lock(state.threadLock);
    const auto it = state.token_refusals.find(id);
    if (it == state.token_refusals.end() || it->second.reason.empty()) return std::nullopt;
    return it->second;
}

std::string joined_files(const std::vector<std::string>& files) {
    std::string out;
    for (const auto& file : files) out += (out.empty() ? "" : ", ") + file;
    return out;
}

// A contents-not-verified success whose server got no token, or refused the one it got, says so,
// and which of its files it could not save for that.
std::string not_verified_result(BackupState& state, const std::string& id) {
    std::string why, not_saved;
    if (const auto withheld = token_withheld_of(state, id)) {
        why = *withheld;
        std::lock_guard lock(state.threadLock);
        if (const auto it = state.token_skips.find(id); it != state.token_skips.end())
            not_saved = joined_files(it->second.not_saved);
    } else if (const auto refusal = token_refusal_of(state, id)) {
        why = refusal->reason;
        not_saved = joined_files(refusal->not_saved);
    } else {
        return "Success (contents not verified)";
    }
    return "Success (contents not verified - " + why + (not_saved.empty() ? "" : "; not saved: " + not_saved) + ")";
}

// A Result written when the item ended, named again for an item whose server got no token: a
// failure carries the reason, a plain or unverified success says its contents were not verified
// and why. A success whose definitions a server refused the token for says so too. Any other
// Result stays.
std::string with_token_withheld(BackupState& state, const ItemRegistry* registry, const std::string& id,
                                std::string result) {
    if (!registry) return result;
    const auto withheld = token_withheld_of(state, id);
    if (withheld && starts_with(result, "Backup error") && registry->is_failed(id)) return "Backup error - " + *withheld;
    if ((withheld || token_refusal_of(state, id)) &&
        (result == "Success" || result == "Success (contents not verified)") && registry->is_success(id))
        return not_verified_result(state, id);
    return result;
}

// The Result of a success by the fixed precedence of its flags; the detail tables are read
// under the run's lock.
std::string success_result(BackupState& state, const std::string& id, const SuccessFlags& f) {
    const auto timed = [&](const char* text) { return std::string(text) + (f.timed_out ? " (FGDB export timed out)" : ""); };
    if (f.gpkg_only) return timed("GPKG Only");
    if (f.shp_only) return timed("SHP Only");
    if (f.csv_only) return timed("CSV Only");
    if (f.without_resources) return "Success (exported without resources)";
    if (f.without_attachments) return "Success (exported without attachments - server-side error)";
    std::optional<std::vector<int>> layers;
    if (f.with_exceptions || f.excluded_layers) {
        std::lock_guard lock(state.threadLock);
        if (auto it = state.excluded_layers.find(id); it != state.excluded_layers.end() && !it->second.empty())
            layers = it->second;
    }
    if (f.with_exceptions) {
        nlohmann::json entry;
        {
            std::lock_guard lock(state.threadLock);
            if (auto it = state.corrupt_features.find(id); it != state.corrupt_features.end()) entry = it->second;
        }
        const std::size_t n = corrupt_feature_count(entry);
        std::string text = n > 0 ? "Success (" + std::to_string(n) + " corrupt feature(s) excluded)"
                                 : std::string("Success (partial - some features excluded)");
        if (f.excluded_layers) {
            text.pop_back();
            text += "; layer(s) " + (layers ? layer_list(*layers) : std::string("unknown")) + " excluded)";
        }
        return text;
    }
    if (f.excluded_layers)
        return layers ? "Success (layer(s) " + layer_list(*layers) + " excluded)" : "Success (whole layer(s) excluded)";
    if (f.count_mismatch) {
        std::optional<std::pair<std::int64_t, std::int64_t>> pair;
        {
            std::lock_guard lock(state.threadLock);
            if (auto it = state.count_mismatch_detail.find(id); it != state.count_mismatch_detail.end()) pair = it->second;
        }
        if (!pair) return "Success (record count differs from service)";
        const auto [live, backup] = *pair;
        if (backup > live)
            return fmt::format("Success (more records than service: {} vs {} - possible duplication)", backup, live);
        return fmt::format("Success (fewer records than service: {} of {})", backup, live);
    }
    if (f.not_verified || token_withheld_of(state, id) || token_refusal_of(state, id))
        return not_verified_result(state, id);
    return "Success";
}

// The registry's flag sets, asked once each, for the backstop's walk over every item.
struct FlagSets {
    std::map<std::string, IdSet, std::less<>> sets;

    explicit FlagSets(const ItemRegistry* registry) {
        for (const char* flag : {"gpkg_only", "shp_only", "csv_only", "conn_failure_warning", "timed_out_during_export",
                                 "exported_without_resources", "exported_without_attachments",
                                 "exported_with_exceptions", "exported_with_excluded_layers", "export_not_verified",
                                 "export_count_mismatch"})
            sets[flag] = registry ? registry->warning_ids(flag) : IdSet{};
    }
    bool has(std::string_view flag, const std::string& id) const { return sets.find(flag)->second.contains(id); }

    SuccessFlags of(const std::string& id) const {
        SuccessFlags f;
        f.gpkg_only = has("gpkg_only", id);
        f.shp_only = has("shp_only", id);
        f.csv_only = has("csv_only", id);
        f.without_resources = has("exported_without_resources", id);
        f.without_attachments = has("exported_without_attachments", id);
        f.with_exceptions = has("exported_with_exceptions", id);
        f.excluded_layers = has("exported_with_excluded_layers", id);
        f.count_mismatch = has("export_count_mismatch", id);
        f.not_verified = has("export_not_verified", id);
        f.timed_out = has("timed_out_during_export", id);
        return f;
    }
};

IdSet ids_of(const std::vector<PortalItem>& items) {
    IdSet out;
    for (const auto& i : items) out.insert(i.id);
    return out;
}

// The text form of an item in the backstop's error lines.
std::string item_text(const PortalItem& item) {
    return item.raw.is_object() && !item.raw.empty() ? item.raw.dump() : "{\"id\": " + pyfmt::py_repr(item.id) + "}";
}

// Everything the backstop decides an item's Result from, gathered once before the walk.
struct Outcomes {
    std::shared_ptr<ItemRegistry> registry;
    SortedIds succeeded;              // every success: the largest of these at a large run's end
    IdSet failed, started;  // started: begun, with no outcome yet (nor a final failure)
    std::map<SkipCategory, IdSet> skipped;
    std::vector<PortalItem> unsupported;
    FlagSets flags;
    IdSet err_400, unpublished, json_storymaps, temp_artifacts;
    std::set<std::string> excluded_types;
    std::optional<std::string> get_sd;

    explicit Outcomes(BackupState& state) : registry(state.item_registry), flags(registry.get()) {
        if (registry) {
            succeeded = registry->success_list();
            failed = registry->failed_ids();
            started = registry->in_progress_ids();
            for (auto c : {SkipCategory::SKIPPED_OTHER, SkipCategory::UNSUPPORTED_TYPE, SkipCategory::REFERENCED_SERVICE,
                           SkipCategory::EMPTY_ITEM, SkipCategory::EMPTY_FORM, SkipCategory::EMPTY_SERVICE,
                           SkipCategory::TOO_MANY_TILES, SkipCategory::BA_CONFIG, SkipCategory::NON_EXPORTABLE,
                           SkipCategory::NONEXISTENT, SkipCategory::NO_FILE, SkipCategory::INVALID}) {
                auto items = registry->items_in_skip_category(c);
                skipped[c] = ids_of(items);
                if (c == SkipCategory::UNSUPPORTED_TYPE) unsupported = std::move(items);
            }
        }
        std::lock_guard lock(state.threadLock);
        err_400 = ids_of(state.err_400);
        unpublished = ids_of(state.unpublished);
        json_storymaps = ids_of(state.json_storymaps);
        temp_artifacts = ids_of(state.temp_backup_artifacts);
        excluded_types.insert(state.exclude_types.begin(), state.exclude_types.end());
        get_sd = state.get_sd;
    }

    bool in(SkipCategory c, const std::string& id) const {
        auto it = skipped.find(c);
        return it != skipped.end() && it->second.contains(id);
    }
};

std::string timed_fallback(const Outcomes& o, const std::string& id, const char* text) {
    return std::string(text) + (o.flags.has("timed_out_during_export", id) ? " (FGDB export timed out)" : "");
}

// The backstop's Result of an item without a row; the first rule that matches decides.
std::string backstop_result(BackupState& state, const Outcomes& o, const PortalItem& item, const std::string& id,
                            InventoryFinish finish) {
    using C = SkipCategory;
    if (o.in(C::NON_EXPORTABLE, id)) return "Non-exportable item type";
    if (o.excluded_types.contains(pyfmt::py_lower(item.type))) return "Excluded (" + item.type + ")";
    if (o.succeeded.contains(id)) return success_result(state, id, o.flags.of(id));
    if (o.in(C::EMPTY_ITEM, id)) return "Empty item (0kb)";
    if (o.failed.contains(id)) {
        if (const auto withheld = token_withheld_of(state, id)) return "Backup error - " + *withheld;
        return "Backup error";
    }
    if (o.in(C::REFERENCED_SERVICE, id)) return "Reference item";
    if (o.err_400.contains(id)) return "Server error";
    if (o.in(C::NONEXISTENT, id)) return "Item not found (nonexistent)";
    if (o.temp_artifacts.contains(id)) return "Excluded (temp backup artifact)";
    if (o.in(C::NO_FILE, id)) return "No associated file (expected for some item types)";
    if (o.in(C::INVALID, id)) return "Invalid item (export metadata instead of data)";
    if (o.in(C::SKIPPED_OTHER, id)) return "Excluded";
    if (o.in(C::UNSUPPORTED_TYPE, id)) {
        auto it = std::find_if(o.unsupported.begin(), o.unsupported.end(), [&](const PortalItem& r) { return r.id == id; });
        if (it != o.unsupported.end() && (it->type == "Application" || it->type == "API Key"))
            return "Developer credential (not content)";
        return "Unsupported item type";
    }
    if (o.in(C::EMPTY_FORM, id)) return "Empty or unpublished Survey123 form";
    if (o.in(C::EMPTY_SERVICE, id)) return "Empty hosted feature service";
    if (o.flags.has("gpkg_only", id)) return timed_fallback(o, id, "GPKG Only");
    if (o.flags.has("shp_only", id)) return timed_fallback(o, id, "SHP Only");
    if (o.flags.has("csv_only", id)) return timed_fallback(o, id, "CSV Only");
    if (o.unpublished.contains(id)) return "Failed - potential unpublished draft";
    if (o.json_storymaps.contains(id)) return "JSON only (no item resources) - may be unpublished";
    if (o.in(C::TOO_MANY_TILES, id)) return "Exceeded 500,000-tile platform limitation";
    if (o.flags.has("conn_failure_warning", id)) return "No internet connection available when export attempted";
    if (o.in(C::BA_CONFIG, id))
        return "Business/Community Analyst Online configuration File (excluded - file type has no usable data)";
    if (same_item_type(item.type, "Service Definition") && o.get_sd && lower_ascii(*o.get_sd) == "no")
        return "Service Definition (excluded)";
    if (o.registry && o.registry->is_skipped(id)) {
        std::lock_guard lock(state.threadLock);
        auto it = state.failure_reasons.find(id);
        return it != state.failure_reasons.end() && !it->second.empty() ? it->second : std::string("Excluded");
    }
    // The stop came before the item was done, or before it was begun: that is its outcome, not a
    // failure of its own.
    if (finish == InventoryFinish::AfterStop)
        return std::string(o.started.contains(id) ? kUnderWayResult : kNotReachedResult);
    _print(state, "[!] " + item.title + " (" + item.type + ") could not be matched to a backup outcome. Marking as failed.");
    return total_fail(state, item, "", "[inventory]");
}

// For every ID with a non-blank cell: the offset of its last row, in the order of its first row.
std::vector<std::size_t> last_row_of_each_id(InventoryText& table, std::size_t id_col) {
    // Counted first, so that every list below is made at its size: grown by doubling, they held
    // up to twice their rows at the run's end, the highest point of a large run's memory.
    std::size_t rows = 0, id_bytes = 0;
    table.each_row([&](std::size_t, const std::vector<std::string>& row) {
        const std::string& id = row[id_col];
        if (trim(id).empty()) return;
        ++rows;
        id_bytes += id.size();
    });
    struct Seen {
        std::size_t offset;  // of the row; of the id's last row once the rows of an id are joined
        std::uint32_t id_at, id_size;
        std::uint32_t seq;  // the row's place; the id's first row's place once joined
    };
    std::string ids;
    ids.reserve(id_bytes);
    std::vector<Seen> seen;
    seen.reserve(rows);
    std::uint32_t seq = 0;
    table.each_row([&](std::size_t offset, const std::vector<std::string>& row) {
        const std::string& id = row[id_col];
        if (trim(id).empty()) return;
        seen.push_back({offset, static_cast<std::uint32_t>(ids.size()), static_cast<std::uint32_t>(id.size()), seq++});
        ids += id;
    });
    const auto id_of = [&](const Seen& s) { return std::string_view(ids).substr(s.id_at, s.id_size); };
    std::sort(seen.begin(), seen.end(), [&](const Seen& a, const Seen& b) {
        const int c = id_of(a).compare(id_of(b));
        return c != 0 ? c < 0 : a.seq < b.seq;
    });
    // The rows of each id joined in place: the first row's place, the last row's offset.
    std::size_t joined = 0;
    for (std::size_t i = 0; i < seen.size();) {
        std::size_t j = i;
        while (j + 1 < seen.size() && id_of(seen[j + 1]) == id_of(seen[i])) ++j;
        seen[joined++] = {seen[j].offset, 0, 0, seen[i].seq};
        i = j + 1;
    }
    seen.resize(joined);
    std::string().swap(ids);
    std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.seq < b.seq; });
    std::vector<std::size_t> offsets;
    offsets.reserve(seen.size());
    for (const auto& s : seen) offsets.push_back(s.offset);
    return offsets;
}

// The whole file `from` copied to `to` by way of a temporary file and a rename.
void copy_atomically(const fs::path& from, const fs::path& to) { _atomic_write_text(to, read_bytes(from)); }

}  // namespace

InventoryTable _read_inventory_rows(const fs::path& path) {
    errno = 0;
    InventoryText text(path);
    InventoryTable table;
    table.header = text.header();
    text.each_row([&](std::size_t, const std::vector<std::string>& row) { table.rows.push_back(row); });
    return table;
}

void _write_missing_inventory_records(BackupState& state, const BackupConfig& /*config*/, const fs::path& temp_csv,
                                      InventoryFinish finish) {
    std::vector<PortalItem> items;  // only those without a row: usually few of many
    {
        // The discovered items' ids, each marked once a row names it: views of the items' own ids
        // and a bit each, where a copy of every row's id took four times that. Both go before the
        // outcome tables below are gathered.
        std::vector<RecordText> discovered;
        {
            std::lock_guard lock(state.threadLock);
            discovered.reserve(state.items.size());
            for (const auto& item : state.items) discovered.push_back(item.id);
        }
        const SortedIds ids(std::move(discovered));
        std::vector<bool> has_row(ids.size(), false);
        try {
            InventoryText text(temp_csv);
            if (const auto id_col = column(text.header(), "ID"))
                text.each_row([&](std::size_t, const std::vector<std::string>& row) {
                    if (row[*id_col].empty()) return;  // names no item: an item without an id has no row
                    if (const auto at = ids.index_of(row[*id_col]); at != SortedIds::npos) has_row[at] = true;
                });
        } catch (const std::exception& e) {
            root().error(std::string("Could not read temp CSV for missing-record check: ") + _sanitize_error(e.what()));
            return;
        }
        root().info("Secondary inventory function called");
        std::lock_guard lock(state.threadLock);
        for (const auto& item : state.items) {
            const auto at = ids.index_of(item.id);
            if (at == SortedIds::npos || !has_row[at]) items.push_back(item);
        }
    }
    // The outcome tables cover every item: gathered only when some item needs them.
    std::optional<Outcomes> gathered;
    if (!items.empty()) gathered.emplace(state);
    auto file = InventoryFile::append(temp_csv, "\n");
    CsvWriter writer(file);
    // A stop meanwhile does not end the walk: an item left without its row would be missing from
    // the inventory altogether.
    for (const auto& item : items) {
        const std::string& id = item.id;
        try {
            const std::string result = backstop_result(state, *gathered, item, id, finish);
            if (result.empty()) continue;
            root().info("Missing inv item: " + item.title + " (" + item.type + ") (" + id + ")");
            write_to_inv(state, item, id, result, writer);
        } catch (const std::exception& e) {
            const std::string line = "Could not write record to inventory for " + item_text(item) +
                                     ". Exception: " + _sanitize_error(e.what());
            _print(state, line);
            root().error(line);
        }
    }
    file->close();
}

std::string _qualified_success_result(BackupState& state, const ItemRegistry* reg, const std::string& item_id) {
    try {
        const auto record = reg ? reg->get(item_id) : nullptr;
        SuccessFlags f;
        if (record) {
            f.timed_out = record->flag("timed_out_during_export");
            f.gpkg_only = record->flag("gpkg_only");
            f.shp_only = record->flag("shp_only");
            f.csv_only = record->flag("csv_only");
            f.without_resources = record->flag("exported_without_resources");
            f.without_attachments = record->flag("exported_without_attachments");
            f.with_exceptions = record->flag("exported_with_exceptions");
            f.excluded_layers = record->flag("exported_with_excluded_layers");
            f.count_mismatch = record->flag("export_count_mismatch");
            f.not_verified = record->flag("export_not_verified");
        }
        return success_result(state, item_id, f);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, fmt::format("Qualified-success composition failed for {}", item_id));
        return "Success";
    }
}

void _split_inventory_by_owner(const fs::path& input_csv, const fs::path& output_root, const BackupState* console) {
    try {
        print_line(console, "Writing inventory CSV to individual owners...");
        InventoryText table(input_csv);
        const auto& header = table.header();
        std::optional<std::size_t> owner_col;
        for (std::size_t i = 0; i < header.size() && !owner_col; ++i)
            if (pyfmt::py_lower(header[i]) == "owner") owner_col = i;
        if (!owner_col) {
            root().warning("'owner' column not found in inventory, skipping split");
            print_line(console, "  Could not split inventory by owner: 'owner' column not found.");
            return;
        }
        std::map<std::string, std::vector<std::size_t>> by_owner;  // character-code order; row offsets
        table.each_row([&](std::size_t offset, const std::vector<std::string>& row) {
            std::string owner = trim(row[*owner_col]);
            if (!owner.empty()) by_owner[std::move(owner)].push_back(offset);
        });
        if (by_owner.empty()) {
            root().warning("No valid owner values in inventory");
            return;
        }
        int written = 0;
        std::vector<std::string> row;
        for (const auto& [owner, offsets] : by_owner) {
            std::string folder_name = safe_path_component(owner);
            if (folder_name.empty()) folder_name = "unknown_owner";
            const fs::path folder = safe_makedirs((output_root / folder_name).string(), true);
            AtomicTextWriter out(folder / kFinalName);
            out.write(csv_line(header) + "\r\n");
            for (const std::size_t offset : offsets) {
                table.row_at(offset, row);
                row[*owner_col] = owner;
                out.write(csv_line(row, table.portal_text()));
                out.write("\r\n");
            }
            out.commit();
            ++written;
        }
        print_line(console, "  Wrote inventory files for " + std::to_string(written) + " owners.");
    } catch (const std::exception& e) {
        const std::string text = _sanitize_error(e.what());
        root().error("Failed to split inventory by owner: " + text);
        print_line(console, "  Warning: Could not split inventory by owner: " + text);
    }
}

namespace {

// "Inventory.csv" from the temporary inventory: one row per ID, its Result corrected from the
// registry, sorted by Result. False when the temporary inventory lacks the ID or Result column:
// then it is copied as it is and removed, and the finalisation ends there.
bool write_finished_inventory(const StatePtr& state, const fs::path& temp_path, const fs::path& final_path,
                              InventoryFinish finish) {
    InventoryText table(temp_path);
    const auto& header = table.header();

    std::vector<std::string> missing;
    for (const char* name : {"ID", "Result"})
        if (!column(header, name)) missing.push_back(pyfmt::py_repr(name));
    if (!missing.empty()) {
        std::string set_text = "{";
        for (std::size_t i = 0; i < missing.size(); ++i) set_text += (i ? ", " : "") + missing[i];
        set_text += "}";
        root().error("Inventory CSV missing required columns: " + set_text);
        _print(*state, "Inventory CSV missing columns: " + set_text + ". Saving raw inventory.");
        copy_atomically(temp_path, final_path);
        std::error_code ec;
        if (!fs::remove(temp_path, ec) || ec)
            root().debug("Could not remove temp inventory CSV after fallback copy: " + ec.message());
        return false;
    }
    const std::size_t id_col = *column(header, "ID");
    const std::size_t result_col = *column(header, "Result");

    // One row per ID at the place of its first row, holding its last row: the offsets of
    // those rows in the file, in the order of their places.
    const std::vector<std::size_t> offsets = last_row_of_each_id(table, id_col);
    release_free_memory();  // its sorted ids

    const auto registry = state->item_registry;
    IdSet non_exportable;
    if (registry)
        for (const auto& record : registry->by_skip_category(SkipCategory::NON_EXPORTABLE))
            non_exportable.insert(record->item_id());
    IdSet upgraded;
    {
        std::lock_guard lock(state->threadLock);
        for (const auto* list :
             {&state->exported_after_gpkg, &state->exported_after_shp, &state->exported_after_csv})
            for (const auto& item : *list)
                if (!item.id.empty()) upgraded.insert(item.id);
    }

    // Each row's Result corrected from the registry, kept as the row's offset and the index
    // of its Result among the few distinct ones. Rows that carry no outcome go; a provisional
    // "timeout" waits for the backstop below.
    struct Kept {
        std::size_t offset;
        std::uint32_t result;
    };
    constexpr auto kDropped = std::numeric_limits<std::uint32_t>::max();
    std::vector<Kept> kept;
    kept.reserve(offsets.size());
    std::vector<std::string> results;
    std::unordered_map<std::string, std::uint32_t> result_index;
    const auto intern = [&](std::string text) {
        auto [it, fresh] = result_index.emplace(std::move(text), static_cast<std::uint32_t>(results.size()));
        if (fresh) results.push_back(it->first);
        return it->second;
    };
    // Rows whose Result the backstop rules give anew: a provisional "timeout", and after a stop a
    // failure or stop text that a late success or skip overtook (the worker ended after the
    // inventory writer was closed, so its own row never came). Place in `kept`, item id.
    std::vector<std::pair<std::size_t, std::string>> redo;
    const auto overtaken = [&](const std::string& id, const std::string& result) {
        return finish == InventoryFinish::AfterStop && registry &&
               (starts_with(result, "Backup error") || result == kNotReachedResult || result == kUnderWayResult) &&
               (registry->is_success(id) || registry->is_skipped(id));
    };
    std::vector<std::string> row;
    for (const std::size_t offset : offsets) {
        table.row_at(offset, row);
        const std::string& id = row[id_col];
        std::string& result = row[result_col];
        const std::string low = lower_ascii(result);
        if ((low.find("timeout") != std::string::npos || low.find("orphan") != std::string::npos) && registry &&
            registry->is_success(id))
            result = _qualified_success_result(*state, registry.get(), id);
        if (starts_with(result, "Success") && non_exportable.contains(id)) result = "Non-exportable item type";
        if (upgraded.contains(id) &&
            (starts_with(result, "GPKG Only") || starts_with(result, "SHP Only") ||
             starts_with(result, "CSV Only")))
            result = "Success (upgraded to File Geodatabase after fallback)";
        result = with_token_withheld(*state, registry.get(), id, std::move(result));
        const std::string trimmed = trim(result);
        if (trimmed.empty()) continue;
        if (lower_ascii(trimmed) == "timeout") {
            redo.emplace_back(kept.size(), id);
            kept.push_back({offset, kDropped});
        } else {
            if (overtaken(id, result)) redo.emplace_back(kept.size(), id);
            kept.push_back({offset, intern(std::move(result))});
        }
    }

    // Such a row takes what the backstop rules give the item; a "timeout" that they give nothing
    // goes, any other row stays as it was. So no item loses its row.
    if (!redo.empty()) {
        const Outcomes outcomes(*state);
        IdList wanted;
        for (const auto& [place, id] : redo) wanted.add(id);
        wanted.seal();
        std::unordered_map<std::string, PortalItem> items_by_id;  // the first item of each id
        {
            std::lock_guard lock(state->threadLock);
            for (const auto& item : state->items)
                if (wanted.contains(item.id)) items_by_id.emplace(item.id, item);
        }
        for (const auto& [place, id] : redo) {
            const auto it = items_by_id.find(id);
            const PortalItem item = it != items_by_id.end() ? it->second : PortalItem::from_json({{"id", id}});
            const std::string replaced = backstop_result(*state, outcomes, item, id, finish);
            if (!replaced.empty()) kept[place].result = intern(replaced);
        }
        std::erase_if(kept, [&](const Kept& k) { return k.result == kDropped; });
    }

    // Sorted by Result, rows of equal Results in their order.
    std::vector<std::uint32_t> rank(results.size());
    {
        std::vector<std::uint32_t> by_text(results.size());
        for (std::uint32_t i = 0; i < by_text.size(); ++i) by_text[i] = i;
        std::sort(by_text.begin(), by_text.end(), [&](auto a, auto b) { return results[a] < results[b]; });
        for (std::uint32_t r = 0; r < by_text.size(); ++r) rank[by_text[r]] = r;
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const Kept& a, const Kept& b) { return rank[a.result] < rank[b.result]; });
    {
        AtomicTextWriter out(final_path);
        out.write(csv_line(header) + "\r\n");
        for (const Kept& k : kept) {
            table.row_at(k.offset, row);
            row[result_col] = results[k.result];
            out.write(csv_line(row, table.portal_text()));
            out.write("\r\n");
        }
        out.commit();
    }
    return true;
}

}  // namespace

void _finalize_inventory(const StatePtr& state, const BackupConfig& config, InventoryFinish finish) {
    const std::string dir = state->dirName;
    if (dir.empty()) return;
    const fs::path temp_path = fs::path(dir) / std::string(kInventoryTempName);
    const fs::path final_path = fs::path(dir) / kFinalName;
    std::error_code ec;
    if (!fs::exists(temp_path, ec)) {
        // A run stopped before its export began has no inventory to finish.
        if (finish == InventoryFinish::EndOfRun)
            root().warning("temp_do_not_open.csv not found, skipping inventory finalization");
        return;
    }
    try {
        _print(*state, "Finalizing inventory...");
        // Each step of the end takes tables as large as the run and frees them; what one freed
        // goes back before the next, so that the end of a large run is not its highest point.
        release_free_memory();
        _write_missing_inventory_records(*state, config, temp_path, finish);
        release_free_memory();  // the list of every id it read, before the finished inventory's tables
        if (!write_finished_inventory(state, temp_path, final_path, finish)) return;

        // A stopped run asks the portal nothing more: its clean-up has the time that is left.
        if (config.get_dependencies && finish == InventoryFinish::EndOfRun) {
            try {
                const RunServices svc = run_services();
                try {
                    // Read in place: the lookup takes threadLock to read the graph and the ids and
                    // lets it go before it asks the portal.
                    auto index = svc.resolve_external_items(state, state->dependency_edges, state->all_item_ids);
                    std::lock_guard lock(state->threadLock);
                    state->external_item_index = std::move(index);
                } catch (const std::exception& e) {
                    root().debug(std::string("External item resolution skipped: ") + _sanitize_error(e.what()));
                }
                if (const auto report = svc.write_dependency_report(state, dir); report && !report->empty())
                    _print(*state, "Dependency report written: " + fs::path(*report).filename().string());
            } catch (const std::exception& e) {
                root().warning(std::string("Dependency report generation failed: ") + _sanitize_error(e.what()));
            }
        }

        if (!fs::remove(temp_path, ec) || ec) {
            root().warning("Could not delete temp inventory file: " + (ec ? ec.message() : std::string("not removed")));
            _print(*state,
                   "Temp item inventory could not be deleted. File 'temp_do_not_open.csv' left in backup folder. You "
                   "may delete this file.");
        }
        if (!config.sort_option.empty() && lower_ascii(config.sort_option).find("owner") != std::string::npos)
            _split_inventory_by_owner(final_path, dir, state.get());
        root().info("Inventory finalization complete");
    } catch (const std::exception& e) {
        if (is_disk_full(e)) throw;
        const std::string text = "Inventory finalization failed: " + _sanitize_error(e.what());
        root().error(text);
        _print(*state, text);
        try {
            if (fs::exists(temp_path) && !fs::exists(final_path)) copy_atomically(temp_path, final_path);
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, "Could not rescue temp inventory CSV");
        }
    }
}

}  // namespace vellumir::conductor
