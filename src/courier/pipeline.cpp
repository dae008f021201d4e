// The per-item pipeline: the driver, set-up, the exclusion rules, the full-scan refresh, the
// protect option and the handler of errors that escape a stage.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "companions/run/categories.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/connection_check.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/disk_guard.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/threads.hpp"
#include "companions/text/pyfmt.hpp"
#include "courier/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/item/item_id.hpp"

namespace vellumir::courier {

using logging::root;
using namespace detail;
using harvest::_sanitize_error;

namespace {

// The pauses and limits here are in seconds. One item's refresh can take about 250 s at worst: a
// first attempt that fails just short of 120 s, the 10 s pause, then a second attempt of up to 120
// s.
constexpr double kPauseBeforeWork = 2.0;
constexpr double kExclusionWait = 1.0;
constexpr double kRefreshWait = 120.0;
constexpr double kRefreshRetryPause = 10.0;
// Serves both as the stored failure reason and as the result text of the inventory row, so the two
// stay the same; kNestedTooDeep is used the same way.
constexpr const char* kUnsafeItemId = "Unsafe item id";
constexpr const char* kNestedTooDeep = "Item record nested too deep";

// Takes threadLock itself, so callers must have released that lock first, as the ones here have.
void queue_right_back_through(const StatePtr& state, const PortalItem& item) {
    std::lock_guard lock(state->threadLock);
    state->right_back_through.push_back(item);
}

// A connection failure or time-out of the HTTP client: worth another attempt later.
bool is_transient(const std::exception& e) {
    if (const auto* http = dynamic_cast<const HttpError*>(&e)) {
        // Of the HTTP failures, just these three kinds count as passing trouble. Any other kind
        // gives false, which in _process_item_setup means a final failure instead of another try.
        const auto k = http->kind();
        return k == HttpFailureKind::Connection || k == HttpFailureKind::ConnectTimeout || k == HttpFailureKind::ReadTimeout;
    }
    if (const auto* portal = dynamic_cast<const PortalError*>(&e)) {
        // A portal error counts only when it came from the transport and carries the kind of that
        // failure. The test for a missing kind must come first, because the next line dereferences
        // it.
        if (portal->kind() != PortalError::Kind::Transport || !portal->transport_kind()) return false;
        const auto k = *portal->transport_kind();
        return k == HttpFailureKind::Connection || k == HttpFailureKind::ConnectTimeout || k == HttpFailureKind::ReadTimeout;
    }
    return false;
}

std::string lower(std::string_view text) { return pyfmt::py_lower(text); }

// Cuts white space from both ends and keeps it inside: for " a b " b is 1 and e is 3, so substr(1,
// 3) gives "a b". A text of white space alone returns early as "", before e is looked up.
std::string trim(const std::string& text) {
    const auto b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    const auto e = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(b, e - b + 1);
}

// ---- Set-up ----

// Records an item the portal no longer describes as a nonexistent skip, with its row.
void record_nonexistent(const StatePtr& state, const PortalItem& item, const std::string& reason, const std::string& what,
                        const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file) {
    // `what` brings its own leading space, and so does position(), so the parts are joined without
    // separators.
    const std::string line = item.id + what + position(*state);
    print_line(state.get(), stamp() + " [SKIP] " + line);
    root().info(line);
    harvest::_mark_item_skipped(state, item, reason, {.skip_category = SkipCategory::NONEXISTENT, .add_to_skipped_list = false});
    // Unlike the two recorders below, this one lets a failed write through; the caller has to run
    // it inside a try.
    write_row(state, item, reason, csv_writer, csv_file);
}

// An item whose id (`shown`: its own, or the id the portal answered on its refresh) breaks
// the id rule ends here as a final failure with its row; nothing is asked or written for it.
// Ids from the portal arrive escaped already (PortalItem::from_json).
void record_unsafe_id(const StatePtr& state, const PortalItem& item, const std::string& shown,
                      const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file) {
    const std::string line = "Item id '" + shown + "' is not a plain portal id; nothing was saved for it." + position(*state);
    print_line(state.get(), stamp() + " [FAIL] " + line);
    root().warning(line);
    // Marked final and not queued: the id would break the same rule on another attempt.
    harvest::_mark_item_failed(state, item, kUnsafeItemId, {.is_final = true});
    // The failure is already marked, so a row that cannot be written is just logged. If the
    // exception escaped, process_item would hand it to _process_item_error, which would queue a
    // finally failed item for another try.
    try {
        write_row(state, item, kUnsafeItemId, csv_writer, csv_file);
    } catch (const std::exception& e) {
        root().warning("Could not write the inventory row of item " + shown + ": " + _sanitize_error(e));
    }
    trace(item, "UNSAFE_ITEM_ID", "final failure");
}

// An item whose record came with a member nested past the answer bound ends here as a final
// failure with its row; nothing is asked or written for it (its record is not the portal's whole).
void record_nested_too_deep(const StatePtr& state, const PortalItem& item, const CsvWriterPtr& csv_writer,
                            const CsvFilePtr& csv_file) {
    const std::string line = "Item " + item.id + " (" + item.title + "): its record is nested deeper than " +
                             std::to_string(kMaxAnswerNesting) + " levels; nothing was saved for it." + position(*state);
    print_line(state.get(), stamp() + " [FAIL] " + line);
    root().warning(line);
    // Final for the same reason as an unsafe id: the item is not put in right_back_through, and
    // the write below is guarded so that its failure cannot put it there either.
    harvest::_mark_item_failed(state, item, kNestedTooDeep, {.is_final = true});
    try {
        write_row(state, item, kNestedTooDeep, csv_writer, csv_file);
    } catch (const std::exception& e) {
        root().warning("Could not write the inventory row of item " + item.id + ": " + _sanitize_error(e));
    }
    trace(item, "NESTED_TOO_DEEP", "final failure");
}

// ---- Exclusions ----

// The six steps every exclusion rule ends with.
bool record_exclusion(const StatePtr& state, const PortalItem& item, const std::string& reason, SkipCategory category,
                      const std::string& log_line, const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file) {
    // The result is a constant true, so that a rule can record the exclusion and tell process_item
    // to stop in one return statement. A throwing write_row reaches the rule that called.
    print_line(state.get(), stamp() + " [SKIP] " + log_line);
    root().info(log_line);
    harvest::_mark_item_skipped(state, item, reason, {.skip_category = category, .add_to_skipped_list = false});
    write_row(state, item, reason, csv_writer, csv_file);
    return true;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// The item's raw property record's content status; "" when it has none.
std::string content_status(const PortalItem& item) {
    // The first of the two spellings with a usable value wins; null and "" count as absent. With
    // contentStatus "" and content_status "deprecated" the loop passes the first and returns
    // "deprecated". A value that is not text is turned into text, not rejected.
    if (!item.raw.is_object()) return {};
    for (const char* key : {"contentStatus", "content_status"}) {
        const auto it = item.raw.find(key);
        if (it != item.raw.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()))
            return it->is_string() ? it->get<std::string>() : pyfmt::py_str_value(*it);
    }
    return {};
}

// No record, no member or a null member means no categories. A member of the wrong shape throws
// instead, and the category rule catches that, logs a warning and leaves the item in the run.
std::vector<std::string> item_categories(const PortalItem& item) {
    std::vector<std::string> out;
    const auto it = item.raw.is_object() ? item.raw.find("categories") : item.raw.end();
    if (it == item.raw.end() || it->is_null()) return out;
    if (!it->is_array()) throw std::runtime_error("the item's categories are not a list");
    for (const auto& c : *it) {
        if (!c.is_string()) throw std::runtime_error("a category of the item is not text");
        out.push_back(c.get<std::string>());
    }
    return out;
}

// A type or id rule matched: the 1 s wait, and whether another attempt resolved the item meanwhile.
bool resolved_while_waiting(const StatePtr& state, const PortalItem& item) {
    // Cancellation skips the wait but not the check after it. True means the item already has its
    // outcome, so the caller must not record an exclusion on top of it.
    if (!state->_cancelled.load()) sleep_for(kExclusionWait);
    return is_processed(*state, item.id);
}

// ---- Refresh ----

// What one refresh attempt's thread leaves behind; written by that thread only, read by the stage
// after `done` is set.
struct RefreshCells {
    std::optional<PortalItem> result;
    std::exception_ptr error;
    // Set last with release order and read with acquire order, which is what makes `result` and
    // `error` visible to the waiting thread. Neither may be read before this is seen as true.
    std::atomic<bool> done{false};
};

// Starts one attempt and returns at once. The thread is detached and may outlive the stage after a
// time-out, so it holds state, id and cells by value; capturing references to the stage's locals
// would leave them dangling. Each attempt gets cells of its own, so a late answer cannot mix with
// a newer one.
std::shared_ptr<RefreshCells> start_refresh(const StatePtr& state, const std::string& item_id) {
    auto cells = std::make_shared<RefreshCells>();
    start_detached_thread("item-refresh", [state, item_id, cells] {
        state->register_log_thread();
        try {
            auto gis = state->gis.get();
            if (!gis) throw std::runtime_error("the run has no portal client");
            // An empty result without an error is an answer too: the stage reads it as an item
            // that is gone from the portal.
            cells->result = call_past_refusals([&] { return gis->get_item_strict(item_id); },
                                                [&state] { return state->is_cancelled(); }, kRequestRefusalTries);
        } catch (...) {
            // Catches whatever is thrown, the missing client included, because an exception that
            // leaves a thread's function ends the whole program. The stage sees it through
            // `error`.
            cells->error = std::current_exception();
        }
        cells->done.store(true, std::memory_order_release);
    });
    return cells;
}

// False means the time ran out, not that the request was stopped: the thread may still be running
// and writing, so the cells must then be left alone.
bool await_refresh(const std::shared_ptr<RefreshCells>& cells) {
    return wait_until([&] { return cells->done.load(std::memory_order_acquire); }, kRefreshWait);
}

// ---- Protect ----

bool is_offline_area_name(const std::string& name) {
    // rfind with position 0 tests for a prefix. Length and prefix must both fit: "tile_" has 5
    // characters, so 36 must follow to make 41; "replica_" needs 44 more to make 52 and "vtile_"
    // 37 more to make 43.
    return (name.size() == 41 && name.rfind("tile_", 0) == 0) || (name.size() == 52 && name.rfind("replica_", 0) == 0) ||
           (name.size() == 43 && name.rfind("vtile_", 0) == 0);
}

}  // namespace

logging::Logger& logger() { return logging::get_logger("vellumir.courier"); }

namespace detail {

// Tells a member that is absent or null from a record that was not loaded. {"id": "x"} gives true
// for "title", while an empty or non-object record gives false for any key, so an item without its
// raw record is not taken for a nonexistent one.
bool field_is_none(const PortalItem& item, const char* key) {
    if (!item.raw.is_object() || item.raw.empty()) return false;
    const auto it = item.raw.find(key);
    return it == item.raw.end() || it->is_null();
}

void trace(const PortalItem& item, std::string_view event, std::string_view detail_text) {
    harvest::_trace(logger(), item, event, detail_text);
}

void write_row(const StatePtr& state, const PortalItem& item, const std::string& result, const CsvWriterPtr& csv_writer,
               const CsvFilePtr& csv_file) {
    write_to_inv(*state, item, item.id, result, *csv_writer, *csv_file);
    // Flushed after each row, so that rows already written do not sit in the buffer if the run
    // ends abruptly.
    csv_file->flush();
}

std::string stamp() { return "[" + local_time_text("%H:%M:%S") + "]"; }

// The text starts with a space and can be appended straight to a message: item_no 3 and item_count
// 10 give " (item 3 of 10)".
std::string position(const BackupState& state) {
    return fmt::format(" (item {} of {})", state.item_no.load(), state.item_count.load());
}

std::string first_chars(const std::string& text, std::size_t n) { return pyfmt::utf8_decode_ignore(text, n); }

bool _disk_should_stop(const StatePtr& state, const ConfigPtr& config) { return disk_should_stop(*state, *config); }

// A list that was passed in wins even when it is empty; only a null pointer falls back to the
// state's list. That one is copied under the lock, so the caller can walk it later without holding
// the lock and without seeing changes made meanwhile.
GroupItems _effective_group_exclusions(const StatePtr& state, const GroupItems& group_items_to_exclude) {
    if (group_items_to_exclude) return group_items_to_exclude;
    std::lock_guard lock(state->threadLock);
    return std::make_shared<const std::vector<PortalItem>>(state->group_items_to_exclude);
}

ContentCategory _get_content_category(const PortalItem& item) {
    // The order decides: named types come first, then the type sets, and last the loose search for
    // "Tracking" anywhere in the name. That search is case-sensitive, and a type found by an
    // earlier test does not reach it.
    const std::string& type = item.type;
    if (same_item_type(type, "Feature Service")) return ContentCategory::FEATURE_SERVICE;
    if (same_item_type(type, "Web Map")) return ContentCategory::WEBMAP;
    if (same_item_type(type, "Form")) return ContentCategory::FORM;
    if (ItemTypes::download_SM_EXP.contains(type)) return ContentCategory::WEBAPP;
    if (ItemTypes::export_TILES.contains(type)) return ContentCategory::TILES;
    if (ItemTypes::download_with_static.contains(type)) return ContentCategory::STATIC;
    if (type.find("Tracking") != std::string::npos) return ContentCategory::TRACKING_SERVICE;
    return ContentCategory::OTHER;
}

// Returns the item when the pipeline should go on. An empty result means the item is finished or
// queued here, with its outcome already recorded, and process_item must simply stop.
std::optional<PortalItem> _process_item_setup(const StatePtr& state, const ConfigPtr& /*config*/, const PortalItem& item,
                                              const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file) {
    {
        // The lock covers this check alone. queue_right_back_through takes the same lock further
        // down, so it has to be released by then.
        std::lock_guard lock(state->threadLock);
        if (is_processed(*state, item.id)) {
            trace(item, "SKIP_ALREADY_PROCESSED");
            return std::nullopt;
        }
    }
    // The registry is optional. Registering comes before the status update, which refers to the
    // item by its id.
    if (auto registry = state->item_registry) {
        registry->register_item(item, _get_content_category(item));
        registry->update_status(item.id, ItemStatus::IN_PROGRESS);
    }
    // The status is for display, so a failure here is logged at debug level and the item goes on.
    try {
        const std::string shown_title = item.title.empty() ? item.id : item.title;
        const std::string shown_type = item.type.empty() ? "Unknown" : item.type;
        state->update_scheduled_status(std::nullopt, shown_title, shown_type);
    } catch (const std::exception& e) {
        root().debug("Failed to update scheduled status: " + _sanitize_error(e));
    }
    try {
        // Title and type must both be missing here; an item that lacks just one of them goes on to
        // the typeKeywords test. Both tests run before the id rule, so a vanished item is recorded
        // as nonexistent and not as an unsafe id.
        if (field_is_none(item, "title") && field_is_none(item, "type")) {
            record_nonexistent(state, item, "Item not found (no title or type properties)",
                               " has no title or type properties. This item likely no longer exists in your portal but is "
                               "still being indexed. Check item in portal.",
                               csv_writer, csv_file);
            return std::nullopt;
        }
        if (field_is_none(item, "typeKeywords")) {
            record_nonexistent(state, item, "Item not found (no typeKeywords property)",
                               " has no typeKeyword properties. This item likely no longer exists in your portal but is "
                               "still being indexed. Check item in portal.",
                               csv_writer, csv_file);
            return std::nullopt;
        }
    } catch (const std::exception& e) {
        const std::string id = item.id.empty() ? "unknown" : item.id;
        // Network trouble says nothing about whether the item exists, so the item is queued
        // without a failure mark or a row. Other errors are taken as an inaccessible item and end
        // it for good.
        if (is_transient(e)) {
            root().warning(id + " item property access failed with transient error: " + _sanitize_error(e) +
                           ". Routing to retry." + position(*state));
            print_line(state.get(), stamp() + " [RETRY] " + id + " could not be read (network error). Will retry later." +
                                        position(*state));
            queue_right_back_through(state, item);
            return std::nullopt;
        }
        const std::string reason = "Item not found (inaccessible item object)";
        print_line(state.get(), stamp() + " [SKIP] " + id +
                                    " could not be read. This item likely no longer exists in your portal but is still "
                                    "being indexed. Check item in portal." +
                                    position(*state));
        root().info(id + " could not be read (inaccessible item object)." + position(*state));
        harvest::_mark_item_failed(state, item, reason, {.is_final = true});
        // The item is already marked as a final failure; a failed write must not escape and send
        // it round again through _process_item_error.
        try {
            write_row(state, item, reason, csv_writer, csv_file);
        } catch (const std::exception& w) {
            root().warning("Failed to write nonexistent item " + id + " to inventory: " + _sanitize_error(w));
        }
        return std::nullopt;
    }
    // Checked before the later stages use the id for requests, paths or file names.
    // _process_item_full_scan_refresh repeats the check on the id the portal answers with.
    if (!is_safe_item_id(item.id)) {
        record_unsafe_id(state, item, item.id, csv_writer, csv_file);
        return std::nullopt;
    }
    if (is_nested_too_deep(item)) {
        record_nested_too_deep(state, item, csv_writer, csv_file);
        return std::nullopt;
    }
    const std::string processing = "Processing " + item.title + " (" + item.type + ")";
    if (state->verbose) print_line(state.get(), stamp() + " " + processing);
    root().info(processing);
    return item;
}

namespace {

// Sorts an escaped error into disk full, lost connection or failure of the item itself. The three
// branches differ in what they log and store, but each queues the item in right_back_through
// exactly once.
void handle_item_error(const StatePtr& state, const PortalItem& item, int turn, const std::exception& rre,
                       const std::exception_ptr& error) {
    const auto* os_error = dynamic_cast<const std::system_error*>(&rre);
    // The category is compared as well as the number, because another error category may use the
    // same value for something else. The test comes first so that a full disk is flagged for the
    // whole run and is not treated as a fault of this item.
    if (os_error && os_error->code().value() == ENOSPC &&
        (os_error->code().category() == std::generic_category() || os_error->code().category() == std::system_category())) {
        root().critical("Disk full while exporting " + item.title + " (" + item.id + ").");
        harvest::_flag_disk_full(state, "export of " + item.title);
        harvest::_store_failure_reason(state, item.id, "Disk full during export");
        queue_right_back_through(state, item);
        trace(item, "DISK_FULL_STOP", "run-level disk stop flagged");
        return;
    }
    const std::string summary = demangled_type_name(rre) + ": " + _sanitize_error(rre);
    const std::string traceback_line =
        "traceback on courier for item " + item.id + ": " + _sanitize_error(logging::format_exception(error));
    root().error(traceback_line);
    if (state->verbose) print_line(state.get(), traceback_line);
    // Starts as true, so a connection check that itself throws counts as connected, and the error
    // is then handled as the item's own failure with a stored reason.
    bool connected = true;
    try {
        connected = check_connection(state->session.get(), state->portal_url);
    } catch (const std::exception& e) {
        root().debug("Connection check failed: " + _sanitize_error(e));
    }
    // No failure reason is stored in this branch: the cause is the connection, not the item.
    if (!connected) {
        root().warning(fmt::format("{} ({}) lost connection. Queuing for retry. (turn={})", item.title, item.type, turn));
        queue_right_back_through(state, item);
        trace(item, "CONN_LOSS_RETRY", "queued to right_back_through");
        return;
    }
    root().error("Exception on export of " + item.title + " (" + item.type + "): " + _sanitize_error(rre));
    print_line(state.get(), stamp() + " [!] " + item.title + " (" + item.type + ") failed with exception: " +
                                demangled_type_name(rre) + ". Will retry.");
    harvest::_store_failure_reason(state, item.id, summary);
    queue_right_back_through(state, item);
    trace(item, "QUEUED_RIGHT_BACK_THROUGH", summary);
}

}  // namespace

void _process_item_error(const StatePtr& state, const PortalItem& item, int turn, const std::exception_ptr& error) {
    try {
        // Rethrown to get at the typed exception, while the pointer is still passed on for the
        // traceback text. Something that is not a std::exception would pass through this function
        // uncaught.
        std::rethrow_exception(error);
    } catch (const std::exception& rre) {
        handle_item_error(state, item, turn, rre, error);
    }
}

// True means the item is done, either excluded here or resolved by another attempt during the
// wait; false lets it go on. The first matching rule decides the recorded reason. The type and id
// rules wait and check again before recording, the other three record at once.
bool _process_item_exclusions(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                              const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file, const GroupItems& /*groups*/) {
    // Rule 1: type.
    if (!state->exclude_types.empty()) {
        const std::string type = lower(item.type);
        // The configured entries are trimmed and lowercased, the item's type is just lowercased:
        // the entry " web map " matches the type "Web Map". The whole name must be equal, a part
        // of it is not enough.
        const bool match = std::any_of(state->exclude_types.begin(), state->exclude_types.end(),
                                       [&](const std::string& t) { return lower(trim(t)) == type; });
        if (match) {
            if (resolved_while_waiting(state, item)) return true;
            return record_exclusion(state, item, "Excluded (" + item.type + ")", SkipCategory::EXCLUDED_TYPE,
                                    item.title + " skipped. " + item.type + "s were requested to be excluded." +
                                        position(*state),
                                    csv_writer, csv_file);
        }
    }
    // Rule 2: id.
    if (!config->exclude_ids.empty() &&
        std::find(config->exclude_ids.begin(), config->exclude_ids.end(), item.id) != config->exclude_ids.end()) {
        if (resolved_while_waiting(state, item)) return true;
        return record_exclusion(state, item, "Excluded (ID)", SkipCategory::EXCLUDED_ID,
                                item.title + " (" + item.type + ") skipped. Item ID was requested to be excluded." +
                                    position(*state),
                                csv_writer, csv_file);
    }
    const std::string id_or_mark = item.id.empty() ? "?" : item.id;
    // Rule 3: tag.
    if (config->exclude_tags && !config->exclude_tags->empty()) {
        // An error while checking is logged and the next rule runs, so a doubtful item stays in
        // the run instead of being dropped.
        try {
            std::vector<std::string> excluded;
            for (const auto& t : *config->exclude_tags) excluded.push_back(lower(t));
            // Matching ignores case, but the item's own spelling is collected. Tags "Draft",
            // "Water", "OLD" with "old" and "draft" excluded give "Excluded (tag: Draft, OLD)", in
            // the order of the item's tags.
            std::vector<std::string> matched;
            for (const auto& tag : item.tags)
                if (std::find(excluded.begin(), excluded.end(), lower(tag)) != excluded.end()) matched.emplace_back(tag);
            if (!matched.empty())
                return record_exclusion(state, item, "Excluded (tag: " + joined(matched) + ")", SkipCategory::EXCLUDED_TAG,
                                        item.title + " (" + item.type + ") skipped. Matched excluded tag: " + joined(matched) +
                                            "." + position(*state),
                                        csv_writer, csv_file);
        } catch (const std::exception& e) {
            root().warning("Failed to check tag exclusion for " + id_or_mark + ": " + _sanitize_error(e));
        }
    }
    // Rule 4: deprecated.
    if (config->skip_deprecated) {
        try {
            // An item without a content status yields "", which does not equal "deprecated", so it
            // is kept.
            if (lower(content_status(item)) == "deprecated")
                return record_exclusion(state, item, "Excluded (deprecated)", SkipCategory::DEPRECATED,
                                        item.title + " (" + item.type + ") skipped. Item is flagged as deprecated." +
                                            position(*state),
                                        csv_writer, csv_file);
        } catch (const std::exception& e) {
            root().warning("Failed to check deprecated status for " + id_or_mark + ": " + _sanitize_error(e));
        }
    }
    // Rule 5: category.
    if (config->exclude_categories && !config->exclude_categories->empty()) {
        try {
            // Configured and item categories go through the same normalizing and lowercasing, so
            // two spellings of one category meet. Empty configured entries are left out and cannot
            // match anything. As with tags, the item's own spelling goes into the reason.
            std::vector<std::string> excluded;
            for (const auto& c : *config->exclude_categories)
                if (!c.empty()) excluded.push_back(lower(normalize_category_input(c)));
            std::vector<std::string> matched;
            for (const auto& c : item_categories(item))
                if (std::find(excluded.begin(), excluded.end(), lower(normalize_category_input(c))) != excluded.end())
                    matched.push_back(c);
            if (!matched.empty())
                return record_exclusion(state, item, "Excluded (category: " + joined(matched) + ")",
                                        SkipCategory::EXCLUDED_CATEGORY,
                                        item.title + " (" + item.type + ") skipped. Matched excluded category: " +
                                            joined(matched) + "." + position(*state),
                                        csv_writer, csv_file);
        } catch (const std::exception& e) {
            root().warning("Failed to check category exclusion for " + id_or_mark + ": " + _sanitize_error(e));
            return false;
        }
    }
    return false;
}

std::optional<PortalItem> _process_item_full_scan_refresh(const StatePtr& state, const ConfigPtr& config,
                                                          const PortalItem& item, const CsvWriterPtr& csv_writer,
                                                          const CsvFilePtr& csv_file) {
    // Only a full scan with incremental_days equal to 0 fetches the item anew; otherwise the item
    // is handed back as it came.
    if (!state->full_scan || config->incremental_days != 0) return item;
    const std::string title_or_unknown = item.title.empty() ? "Unknown" : item.title;
    const std::string name = field_is_none(item, "title") ? item.id : item.title;

    auto cells = start_refresh(state, item.id);
    // A time-out goes straight to the retry queue, while an error gets a second attempt below:
    // another wait of up to 120 s would keep this item's semaphore permit busy for longer. The
    // abandoned thread keeps its cells alive through its shared pointer, and nobody reads them
    // again.
    if (!await_refresh(cells)) {
        root().warning("Item refresh for " + item.id + " (" + title_or_unknown + ") timed out after 120s (likely stale HTTP "
                       "connection). Routing to retry.");
        print_line(state.get(), stamp() + " [!] " + name + " refresh timed out. Will retry.");
        queue_right_back_through(state, item);
        harvest::_store_failure_reason(state, item.id, "Item refresh timed out (stale connection)");
        trace(item, "QUEUED_RIGHT_BACK_THROUGH", "refresh timeout");
        return std::nullopt;
    }
    if (cells->error) {
        // The second attempt gets new cells, so the first error is not seen again. Cancellation
        // drops the pause, not the attempt.
        if (!state->_cancelled.load()) sleep_for(kRefreshRetryPause);
        cells = start_refresh(state, item.id);
        const bool ended = await_refresh(cells);
        // `ended` has to be tested first: without it the thread may still be writing `error`. The
        // next line picks its text in the same order for the same reason.
        if (!ended || cells->error) {
            const std::string error_text = ended ? _sanitize_error(describe_error(cells->error)) : "timed out";
            root().warning("Could not refresh item " + item.id + " (" + title_or_unknown + "): " + error_text);
            print_line(state.get(), stamp() + " [!] " + name + " could not be refreshed. Will retry.");
            queue_right_back_through(state, item);
            harvest::_store_failure_reason(state, item.id, "Item refresh failed: " + error_text);
            trace(item, "QUEUED_RIGHT_BACK_THROUGH", "refresh failed: " + error_text);
            return std::nullopt;
        }
    }
    // Reached only after an attempt ended without error, so the cells are complete and an empty
    // result means that the portal has no such item.
    if (cells->result) {
        // The answer's id decides the item's file names from here on: it keeps the same rule.
        if (!is_safe_item_id(cells->result->id)) {
            // Recorded under the original item, so the ledgers keep the id they already know,
            // while the message shows the id that was answered.
            record_unsafe_id(state, item, cells->result->id, csv_writer, csv_file);
            return std::nullopt;
        }
        return cells->result;
    }

    const std::string id = item.id.empty() ? "unknown" : item.id;
    const std::string shown = field_is_none(item, "title") ? id : item.title.str();
    const std::string reason = "Item not found (deleted between discovery and refresh)";
    root().info("Item refresh returned None for " + id + " (" + shown +
                "); item appears to have been deleted from the portal between discovery and processing.");
    print_line(state.get(), stamp() + " [SKIP] " + shown + " no longer exists in portal (deleted since discovery)." +
                                position(*state));
    // Skipped instead of queued: the portal answered clearly, so another attempt has nothing to
    // wait for. A row that cannot be written is just logged below, which keeps the item out of the
    // error handler.
    harvest::_mark_item_skipped(state, item, reason, {.skip_category = SkipCategory::NONEXISTENT, .add_to_skipped_list = false});
    try {
        write_row(state, item, reason, csv_writer, csv_file);
    } catch (const std::exception& e) {
        root().warning("Could not write nonexistent-item inventory row for " + shown + ": " + _sanitize_error(e));
    }
    trace(item, "REFRESH_RETURNED_NONE", "marked nonexistent");
    return std::nullopt;
}

// Runs on the refreshed item, since its title and type may have changed since discovery. The first
// matching test decides: an item of an excluded group whose title also carries the temp marker is
// recorded under the group filter.
bool _process_item_post_refresh_exclusions(const StatePtr& state, const ConfigPtr& /*config*/, const PortalItem& item,
                                           const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file,
                                           const GroupItems& group_items_to_exclude, const std::string& /*folder*/) {
    std::string reason;
    std::string message;
    // Stays unset for a temp backup artifact, which is skipped without a category.
    std::optional<SkipCategory> category;
    bool temp_artifact = false;
    const bool in_excluded_group =
        group_items_to_exclude && !group_items_to_exclude->empty() &&
        std::any_of(group_items_to_exclude->begin(), group_items_to_exclude->end(),
                    [&](const PortalItem& g) { return g.id == item.id; });
    if (in_excluded_group) {
        reason = "Excluded (group filter)";
        category = SkipCategory::EXCLUDED_GROUP;
        message = item.title + " (" + item.type + ") skipped because it belongs to a group you requested to exclude." +
                  position(*state);
    } else if (item.title.find("_TEMP_FOR_BACKUP_") != std::string::npos) {
        reason = "Excluded (temp backup artifact)";
        temp_artifact = true;
        message = item.title + " (" + item.type + ") skipped because it's just a temp export from another backup run." +
                  position(*state);
    } else if (lower(state->get_sd) != "yes" && same_item_type(item.type, "Service Definition")) {
        // Service definitions are kept only when get_sd is "yes" in any letter case; any other
        // value, an empty one included, excludes them.
        reason = "Excluded (service definition)";
        category = SkipCategory::SD_FILE;
        message = fmt::format("{} (Service Definition) skipped because you opted to exclude Service Definition items. ({} of {})",
                              item.title, state->item_no.load(), state->item_count.load());
    } else {
        return false;
    }
    print_line(state.get(), stamp() + " [SKIP] " + message);
    root().info(message);
    {
        // Both collections are shared by the item threads. The inner block releases the lock
        // before the item is marked and its row is written.
        std::lock_guard lock(state->threadLock);
        state->ids_inventoried.insert(item.id);
        if (temp_artifact) append_if_absent(state->temp_backup_artifacts, item);
    }
    harvest::_mark_item_skipped(state, item, reason, {.skip_category = category, .add_to_skipped_list = false});
    write_row(state, item, reason, csv_writer, csv_file);
    return true;
}

void _process_item_protect(const StatePtr& state, const PortalItem& item) {
    // The setting must be exactly one of these two words, case included; any other value leaves
    // the portal untouched.
    if (state->protect_items != "Protect" && state->protect_items != "Unprotect") return;
    try {
        // Throws when the record has no true or false value here, instead of assuming one. The
        // catch below then logs it and the item's protection stays as it is.
        auto read_protected = [&] {
            const auto it = item.raw.is_object() ? item.raw.find("protected") : item.raw.end();
            if (it == item.raw.end() || !it->is_boolean()) throw std::runtime_error("the item has no 'protected' field");
            return it->get<bool>();
        };
        auto set_protection = [&](bool enable) {
            auto gis = state->gis.get();
            if (!gis) throw std::runtime_error("the run has no portal client");
            call_past_refusals([&] { return gis->set_item_protection(item.owner, item.id, enable); },
                               [&state] { return state->is_cancelled(); }, kRequestRefusalTries);
        };
        // A Map Area counts as offline by its type alone. The three package types count only when
        // their file name also has the form tested by is_offline_area_name, so ordinary packages
        // can still be protected.
        bool offline = same_item_type(item.type, "Map Area");
        if (same_item_type(item.type, "Tile Package") || same_item_type(item.type, "Vector Tile Package") ||
            same_item_type(item.type, "SQLite Geodatabase")) {
            const auto it = item.raw.is_object() ? item.raw.find("name") : item.raw.end();
            const std::string name = (it != item.raw.end() && it->is_string()) ? it->get<std::string>() : "";
            if (!name.empty() && is_offline_area_name(name)) offline = true;
        }
        if (state->protect_items == "Protect") {
            // An offline item stops at the first test, so its 'protected' field is not even read.
            // A request goes out only if the state would change.
            if (!offline && !read_protected()) set_protection(true);
        } else if (state->protect_items == "Unprotect") {
            // Offline items are not exempt here: protection is taken off them like off any other
            // item.
            if (read_protected()) set_protection(false);
        }
    } catch (const std::exception& e) {
        // Protection is an extra, so its failure goes to the debug log and the export continues.
        root().debug("Could not protect/unprotect " + (field_is_none(item, "title") ? std::string("?") : item.title.str()) + ": " +
                     _sanitize_error(e));
    }
}

}  // namespace detail

// Takes the item by value because the stages replace it on the way. Set-up, exclusions and refresh
// can each end the item early and have by then recorded or queued it; what the type routing
// returns is recorded at the end.
void process_item(const StatePtr& state, const ConfigPtr& config, PortalItem item, int turn, const CsvWriterPtr& csv_writer,
                  const CsvFilePtr& csv_file, const GroupItems& group_items_to_exclude) {
    state->register_log_thread();
    // Reads `item` by reference at the time of the call and falls back to the id when the title is
    // missing.
    auto title = [&] { return field_is_none(item, "title") ? item.id : item.title; };
    if (state->_cancelled.load()) {
        logger().debug("process_item: skipping " + title() + " - cancelled before start");
        return;
    }
    const auto cancel_check = state->cancel_check;
    if (cancel_check && cancel_check()) {
        logger().debug("process_item: skipping " + title() + " - cancel_check before start");
        return;
    }
    // The pause comes before the permit is taken, so that a pausing item does not hold up one that
    // is ready to work.
    if (!state->_cancelled.load()) sleep_for(kPauseBeforeWork);
    // Thrown outside the try below, so it leaves process_item and is not treated as a failure of
    // the item.
    if (!state->semaphore) throw std::logic_error("the run has no semaphore");
    // Held until the function returns, so it also covers the waits and the refresh inside the
    // stages.
    SemaphorePermit permit(*state->semaphore);
    // Waiting for the permit can take long, so both cancel tests are repeated before any work or
    // ledger entry is made.
    if (state->_cancelled.load()) {
        logger().debug("process_item: skipping " + title() + " - cancelled after semaphore wait");
        return;
    }
    if (cancel_check && cancel_check()) {
        logger().debug("process_item: skipping " + title() + " - cancel_check after semaphore wait");
        return;
    }

    // Unset or empty means there is nothing left to record here. The catch block sets it to ""
    // because the error handler has already queued the item.
    std::optional<std::string> result;
    try {
        auto set_up = _process_item_setup(state, config, item, csv_writer, csv_file);
        if (!set_up) return;
        item = std::move(*set_up);
        if (_process_item_exclusions(state, config, item, csv_writer, csv_file, group_items_to_exclude)) return;
        std::string folder_for_path = get_folder_for_path(*state, *config, item);
        auto refreshed = _process_item_full_scan_refresh(state, config, item, csv_writer, csv_file);
        if (!refreshed) return;
        // Has to run while `item` still holds the record from before the refresh; the next line
        // overwrites it.
        refreshed->share_texts_with(item);
        item = std::move(*refreshed);
        if (_process_item_post_refresh_exclusions(state, config, item, csv_writer, csv_file, group_items_to_exclude,
                                                  folder_for_path))
            return;
        // Worked out again because the refreshed record has replaced the one the first folder was
        // based on.
        folder_for_path = get_folder_for_path(*state, *config, item);
        _process_item_protect(state, item);
        result = _process_item_type_routing(state, config, item, turn, csv_writer, csv_file, folder_for_path);
    } catch (const std::exception&) {
        // `item` is the version that the last completed stage left, so after a successful refresh
        // it is the fresh record that gets queued.
        _process_item_error(state, item, turn, std::current_exception());
        result = std::string();
    }

    if (!result || result->empty()) return;
    // A result with "timeout" anywhere in it, in any letter case, gets a warning but no row, and
    // its id stays out of ids_inventoried. "Export Timeout" would end here, "timed out" would not.
    if (pyfmt::py_lower(*result).find("timeout") != std::string::npos) {
        set_warning(*state, item.id, "timed_out_during_export");
        trace(item, "POST_ROUTING_TIMEOUT", "result=" + first_chars(*result, 80));
        return;
    }
    // The row comes first, so if writing it throws, the id is not added to ids_inventoried below.
    write_row(state, item, *result, csv_writer, csv_file);
    std::lock_guard lock(state->threadLock);
    state->ids_inventoried.insert(item.id);
    trace(item, "POST_ROUTING_RESOLVED", "result=" + first_chars(*result, 80));
}

}  // namespace vellumir::courier
