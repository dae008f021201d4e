// The success, failure and skip recorders: the one place where an item's outcome is written.

#include "harvest/shared/detail.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/text/redact.hpp"
#include "download/body_stream.hpp"
#include "download/download.hpp"

#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <stdexcept>

namespace vellumir::harvest {
namespace {

constexpr std::string_view kZipRetryFailure = "Exported zip failed validation after retry (invalid or corrupt archive)";

bool is_gated_archive(const std::string& path) {
    const auto lower = detail::ascii_lower(path);
    for (std::string_view ext : {".zip", ".tpk", ".vtpk"})
        if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
    return false;
}

// Removes the first entry with the id; the caller holds threadLock.
void remove_once(std::vector<PortalItem>& list, const std::string& id) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->id == id) {
            list.erase(it);
            return;
        }
}

// A final outcome clears the item from every in-flight list and live-status table; the caller
// holds threadLock.
void clear_in_flight(BackupState& st, const std::string& id) {
    for (auto* list : {&st.replica_in_process, &st.export_f_in_process, &st.active_downloads, &st.run_through_try_shp_csv,
                       &st.in_dl_func})
        remove_once(*list, id);
    st.api_status.erase(id);
    st.last_replica_status.erase(id);
}

std::string title_or_id(const PortalItem& item) { return item.title.empty() ? item.id : item.title; }
std::string type_or_unknown(const PortalItem& item) { return item.type.empty() ? "Unknown" : item.type; }

void push_current_item(BackupState& st, const PortalItem& item) {
    st.update_scheduled_status(std::nullopt, title_or_id(item), type_or_unknown(item));
}

// What the archive check found.
enum class ArchiveCheck { Valid, Invalid, Unjudged };

// Another attempt writes a fresh copy of the archive for as long as its download runs, and records
// that copy's outcome itself: a check that waited this long for it has nothing left to decide.
constexpr double kArchiveLockWaitSeconds = 300.0;

// Validates (and, when it stays invalid, deletes) the archive under the download engine's lock of
// its path, so that a file another attempt is still writing is neither judged nor removed. The
// wait for the lock ends as a stream's does, on the run's cancellation and at the time limit of
// the route it runs for, and at kArchiveLockWaitSeconds: a cancelled run or an attempt its route
// gave up on does not wait on behind a download. The archive is then left unjudged.
ArchiveCheck archive_is_valid_or_removed(const BackupState& state, const std::string& download_path) {
    const auto path = to_extended_path(download_path);
    auto target = download::download_target_lock(download_path, kArchiveLockWaitSeconds,
                                                  [&state] { return download::stream_must_stop(state); });
    if (!target.acquired()) return ArchiveCheck::Unjudged;
    if (download::validate_zip_file(path)) return ArchiveCheck::Valid;
    sleep_for(2.0);
    if (download::validate_zip_file(path)) return ArchiveCheck::Valid;
    try {
        std::filesystem::remove(path);
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "Could not remove invalid zip " + download_path);
    }
    return ArchiveCheck::Invalid;
}

// The archive check of a success: true when the success may be recorded.
bool archive_gate_passes(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                         const std::string& download_path) {
    const auto check = archive_is_valid_or_removed(*state, download_path);
    if (check == ArchiveCheck::Valid) return true;
    if (check == ArchiveCheck::Unjudged) {
        logger().info(fmt::format("Zip check for {} ended while another attempt held {}; the success is not recorded.",
                                  item.id, download_path));
        return false;
    }
    bool failed_before;
    {
        std::lock_guard lock(state->threadLock);
        failed_before = !state->zip_revalidation_failed.insert(item.id).second;
        if (!failed_before && !contains_item(state->right_back_through, item.id)) state->right_back_through.push_back(item);
    }
    if (failed_before) {
        logger().error(fmt::format("Exported zip failed validation again for {} after retry; failing terminally.", item.id));
        _mark_item_failed(state, item, kZipRetryFailure, {.is_final = true});
    } else {
        logger().warning(fmt::format("Exported zip failed validation for {}; deleted and re-queued for one retry.", item.id));
    }
    return false;
}

// The registry's status writes log their own failure and never stop a recorder.
void write_status(BackupState& st, const std::string& id, ItemStatus status, const StatusUpdate& update,
                  std::string_view what) {
    if (!st.item_registry) return;
    try {
        st.item_registry->update_status(id, status, update);
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, fmt::format("registry update_status {} failed for {}", what, id));
    }
}

const std::regex& backup_tag_pattern() {
    static const auto* re = new std::regex(R"(last_backup_\d{8}_\d{6}(?:_PARTIAL)?)");
    return *re;
}

}  // namespace

std::string backup_tag_now() {
    const auto now = static_cast<std::time_t>(wall_now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "last_backup_%Y%m%d_%H%M%S", &tm);
    return buf;
}

std::vector<std::string> replace_backup_tags(const std::vector<std::string>& tags, const std::string& new_tag) {
    std::vector<std::string> out;
    for (const auto& t : tags)
        if (!std::regex_search(t, backup_tag_pattern(), std::regex_constants::match_continuous)) out.push_back(t);
    out.push_back(new_tag);
    return out;
}

bool _mark_item_success(const std::shared_ptr<BackupState>& state, const PortalItem& item, const SuccessOptions& options) {
    auto& st = *state;
    const auto& path = options.download_path;
    if (!path.empty() && !options.zip_validated && is_gated_archive(path) && !is_success(st, item.id) &&
        !archive_gate_passes(state, item, path))
        return false;

    const bool earlier_success = is_success(st, item.id);
    int n;
    {
        std::lock_guard lock(st.threadLock);
        n = st.item_no.load();
        if (!is_processed(st, item.id) && options.increment_progress) st.increment_item_no();
        clear_in_flight(st, item.id);
        // Written inside the same hold as the count: a concurrent recorder for the same item
        // then sees the item processed and cannot count it a second time.
        write_status(st, item.id, ItemStatus::SUCCESS, {}, "SUCCESS");
    }
    if (!path.empty() && st.item_registry)
        if (auto rec = st.item_registry->get(item.id)) rec->set_download_path(path);

    _trace(logger(), item, "SUCCESS", path);

    if (!earlier_success) {
        try {
            std::string body = options.console_message;
            if (body.empty()) {
                if (item.title.empty()) throw std::invalid_argument("the item has no title");
                body = item.title + " (" + type_or_unknown(item) + ") exported";
            }
            print_line(&st, sanitize_for_log(fmt::format("{} {} ({} of {})", options.degraded ? "[!]" : "[OK]", body, n,
                                                         st.item_count.load())));
        } catch (const std::exception&) {
            logger().log_exception(logging::DEBUG, "success echo failed for " + item.id);
        }
    }

    // A service whose server refused a read without a token was not fully read: never a plain
    // success, even when a count check that passed cleared the verdict in between.
    if (auto withheld = _item_token_withheld(st, item)) _note_token_withheld(state, item.id, *withheld);

    push_current_item(st, item);
    _tag_item_inline(state, item);
    return true;
}

void _tag_item_inline(const std::shared_ptr<BackupState>& state, const PortalItem& item) {
    if (!state->tag_backup_items) return;
    try {
        std::string tag = backup_tag_now();
        if (state->item_registry && state->item_registry->degraded_success_ids().contains(item.id)) tag += "_PARTIAL";
        auto gis = state->gis.get();
        if (!gis) throw std::runtime_error("the run has no portal connection");
        // The tags as they are now: someone may have edited them since discovery.
        const auto stop = [&state] { return state->is_cancelled(); };
        auto current = call_past_refusals([&] { return gis->get_item(item.id); }, stop, kRequestRefusalTries);
        if (!current) throw std::runtime_error("the item's current tags could not be read");
        const auto& owner = current->owner.empty() ? item.owner : current->owner;
        const auto tags = replace_backup_tags(current->tags, tag);
        call_past_refusals([&] { return gis->update_item(owner, item.id, {{"tags", tags}}); }, stop, kRequestRefusalTries);
        std::lock_guard lock(state->threadLock);
        state->_inline_tagged_ids.insert(item.id);
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "Inline tag update failed for " + item.id);
    }
}

void _mark_item_failed(const std::shared_ptr<BackupState>& state, const PortalItem& item, std::string_view reason,
                       const FailureOptions& options) {
    auto& st = *state;
    if (options.is_final && same_item_type(item.type, "CSV Collection")) {
        print_line(&st, sanitize_for_log(fmt::format("[SKIP] {} (CSV Collection) - {}. (item {} of {}) ", item.title, reason,
                                                     st.item_no.load(), st.item_count.load())));
        logger().info(fmt::format("{} (CSV Collection) reclassified from failed to skipped - {}", item.title, reason));
        _mark_item_skipped(state, item,
                           reason.empty() ? std::string("CSV Collection export failed") : "CSV Collection - " + std::string(reason));
        return;
    }

    std::string why(reason);
    auto category = options.error_category.value_or(ErrorCategory::UNKNOWN);
    if (options.is_final && !st.is_cancelled() && _confirm_item_gone(state, item.id)) {
        why = ITEM_GONE_REASON;
        {
            std::lock_guard lock(st.threadLock);
            st.server_errors[item.id] = why;
        }
        category = ErrorCategory::BAD_REQUEST;
    } else if (options.is_final) {
        // The server got no token from the run: say so rather than whatever it answered without one.
        if (auto withheld = _item_token_withheld(st, item)) {
            why = *withheld;
            std::lock_guard lock(st.threadLock);
            st.server_errors[item.id] = why;
            st.token_withheld_items.try_emplace(item.id, why);
        }
    }
    _store_failure_reason(state, item.id, why);
    _trace(logger(), item, options.is_final ? "FINAL_FAILURE" : "INTERMEDIATE_FAILURE", why);

    const StatusUpdate update{.error_category = category, .error_message = why, .is_final = options.is_final};
    if (!options.is_final) {
        write_status(st, item.id, ItemStatus::FAILED, update, "FAILED");
        return;
    }
    std::lock_guard lock(st.threadLock);
    if (is_success(st, item.id)) return;
    if (!is_processed(st, item.id)) st.increment_item_no();
    clear_in_flight(st, item.id);
    write_status(st, item.id, ItemStatus::FAILED, update, "FAILED");
}

void _mark_item_skipped(const std::shared_ptr<BackupState>& state, const PortalItem& item, std::string_view reason,
                        const SkipOptions& options) {
    auto& st = *state;
    {
        std::lock_guard lock(st.threadLock);
        if (is_success(st, item.id)) return;
        if (!reason.empty()) st.failure_reasons[item.id] = std::string(reason);
        if (!is_processed(st, item.id) && options.increment_progress) st.increment_item_no();
        clear_in_flight(st, item.id);
        const auto category = options.skip_category.value_or(options.add_to_skipped_list ? SkipCategory::SKIPPED_OTHER
                                                                                          : SkipCategory::NON_EXPORTABLE);
        write_status(st, item.id, ItemStatus::SKIPPED, {.skip_category = category, .error_message = std::string(reason)},
                     "SKIPPED");
    }
    push_current_item(st, item);
}

void _list_exported_item(BackupState& st, std::vector<RecordText> BackupState::*list, const PortalItem& item) {
    std::shared_ptr<ItemState> record;
    if (st.item_registry) record = st.item_registry->get(item.id);
    // The registry's id views the discovered record, which the run holds to its end anyway; the
    // item's own id may view the record its export refreshed, which would then stay alive.
    RecordText listed = record ? record->item_id() : item.id;
    std::lock_guard lock(st.threadLock);
    (st.*list).push_back(std::move(listed));
}

std::string _make_error_result(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                               const std::string& result, const std::string& detail) {
    _store_failure_reason(state, item_id, detail.empty() ? result : detail);
    return result;
}

bool _abandon_if_already_succeeded(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                   std::string_view location_tag) {
    if (!is_success(*state, item.id)) return false;
    logger().info(fmt::format("{} ({}): another path already succeeded for this item; SHP/CSV abandoning at {}", item.title,
                              item.type, location_tag));
    return true;
}

}  // namespace vellumir::harvest
