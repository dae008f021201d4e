// Pass 6: the temporary File Geodatabase items that this run's Item Exports left on the portal.
// An export whose worker was abandoned may still have finished on the portal; its temporary item
// is found by its exact title, downloaded under a private name, checked, and moved onto the
// service's archive name under the download path lock.

#include "retry/passes/passes_detail.hpp"

#include "auth/auth.hpp"
#include "auth/token.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/text/redact.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/timeout.hpp"
#include "download/download.hpp"
#include "harvest/feature_export/feature_export_shared.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/verification/verification.hpp"
#include "companions/item/item_id.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

namespace vellumir::retry {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTempItemType = "File Geodatabase";
// The search asks for at most five records, and each must still pass is_our_temp_item, so a loose
// title match is never enough.
constexpr int kSearchResults = 5;
constexpr double kLockWaitSeconds = 30.0;

// Allocated once and never freed, so a thread still running at program exit finds a live object.
// The limit starts at 120 seconds.
std::atomic<double>& search_limit_seconds() {
    static auto* seconds = new std::atomic<double>(120.0);
    return *seconds;
}

using logging::root;

// Ids go into file names and URLs only when they cannot carry a separator, a dot or an escape.
bool plain_id(const std::string& id) {
    if (id.empty()) return false;
    // The ranges are spelled out so that the locale plays no part: "ab12" passes, while "ab-12"
    // and "ab.12" are refused.
    for (unsigned char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// The title as a single-quoted search value: a quote or backslash in it cannot end the value.
std::string quoted_value(const std::string& text) {
    std::string out = "'";
    // For example, O'Neil becomes 'O\'Neil', with the backslash added before the inner quote.
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// The first eight hex digits of a random version-4 identifier: all eight are random bits.
std::string random_hex8() {
    // Each thread has its own engine, so concurrent calls need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    char text[9];
    // The mask keeps the low 32 bits and the format pads with zeros: the value 0x2a gives
    // "0000002a". Eight digits and the terminator fill the nine-byte buffer exactly.
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(engine() & 0xFFFFFFFFu));
    return text;
}

bool is_permission_error(const std::system_error& e) {
    // Compared as portable conditions, not raw numbers, so each platform's own error codes are
    // mapped before the test.
    return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

// Removes a file of ours; a missing one is fine, any other failure is noted at DEBUG with the
// path in place of "{}".
void remove_file(const std::string& path, const char* debug_format) {
    // An empty path means there is nothing to delete, which lets callers pass candidate_ without
    // checking it first.
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        logger().debug(fmt::format(fmt::runtime(debug_format), path) + ": " + sanitize_for_log(ec.message()));
}

std::string portal_base(const BackupState& state) {
    return state.is_agol ? auth::online_endpoints().portal_base_url : state.portal_url;
}

// The item is ours to publish: this service's temporary title, a File Geodatabase, made in the
// signed-in user's or the service owner's content.
bool is_our_temp_item(const PortalItem& found, const std::string& searched_title, const std::string& signed_in,
                      const std::string& service_owner) {
    if (found.title != searched_title || found.type != kTempItemType) return false;
    // The emptiness tests matter: without them an item with no owner would match an unknown user
    // or service owner, because two empty names compare equal.
    return (!signed_in.empty() && found.owner == signed_in) || (!service_owner.empty() && found.owner == service_owner);
}

// The portal search for the temporary item, on a bounded worker that owns what it uses. Empty
// when nothing answered within the limit (the worker is left to finish alone) or the search failed.
std::vector<PortalItem> search_temp_items(const StatePtr& state, const std::string& searched_title) {
    auto gis = state->gis.get();
    if (!gis) return {};
    const std::string query = "title:" + quoted_value(searched_title);
    try {
        // The worker captures its values by copy, since after the limit this function returns and
        // its locals are gone while the worker may still be searching.
        auto answer = run_bounded(
            "Pass 6 temp FGDB search",
            [gis, query]() -> std::vector<PortalItem> {
                std::vector<PortalItem> found;
                const auto page = gis->search(query, 1, kSearchResults);
                // A page without a "results" array yields an empty list, which the caller treats
                // like a search that found nothing.
                if (auto it = page.find("results"); it != page.end() && it->is_array())
                    for (const auto& record : *it)
                        if (record.is_object()) found.push_back(item_from_portal(record));
                return found;
            },
            search_limit_seconds().load(), 0.0, "abandon", [state] { state->register_log_thread(); });
        if (!answer) return {};
        return std::move(*answer);
    } catch (const std::exception& e) {
        logger().debug("Pass 6 search failed: " + harvest::_sanitize_error(e));
        return {};
    }
}

// One attempt for one item. candidate_ names the private download for as long as this object must
// clean it up; it is emptied after each removal and after the rename, so an empty value means
// nothing is left to delete.
class TempFgdbAttempt {
public:
    TempFgdbAttempt(const RetryContext& ctx, const PortalItem& item) : ctx_(ctx), state_(ctx.state), item_(item) {}

    // A standard exception ends this item only. The candidate is removed if it still exists, and
    // the pass goes on with its next item.
    void run() {
        try {
            attempt();
        } catch (const std::exception& e) {
            root().error("Exception on download retry: " + harvest::_sanitize_error(e));
            remove_file(candidate_, "Could not remove failed Pass 6 candidate {}");
        }
    }

private:
    // The order is search, download, zip test, row count, then publishing under the lock. Each
    // early return before publishing records no outcome for the item, which therefore stays open
    // for later passes.
    void attempt() {
        auto& st = *state_;
        const std::string& title = item_.title;
        const std::string folder = get_folder_for_path(st, *ctx_.config, item_);
        const std::string safe_title = sanitize_title(title, st.replace_list);
        // Tested before anything else uses the id, because it becomes part of both the candidate
        // and the archive file name.
        if (!plain_id(item_.id)) {
            root().warning("Pass 6: the id of " + title + " is not plain letters and digits; deferring to later retry passes.");
            return;
        }
        if (st.verbose) print_line(&st, "\n-----Retrying download of export FGDB for " + title + "-----\n");

        // Rebuilt from the sanitised title and cleanup_time; since the match is exact, a change in
        // either one means the temporary item is not found.
        const std::string searched_title = build_temp_export_name(safe_title, st.cleanup_time);
        const auto answers = search_temp_items(state_, searched_title);
        if (answers.empty()) return;
        const PortalItem* found = nullptr;
        for (const auto& candidate : answers)
            if (is_our_temp_item(candidate, searched_title, st.username, item_.owner)) {
                found = &candidate;
                break;
            }
        if (!found) {
            root().info("Pass 6: no temporary File Geodatabase titled exactly " + searched_title +
                        " among the search results for " + title + "; leaving it to later retry passes.");
            return;
        }
        // This is a different id from the service's own and comes from the search answer; it is
        // tested here because it goes into the download URL.
        if (!plain_id(found->id)) {
            root().warning("Pass 6: the temporary item found for " + title +
                           " has an id that is not plain letters and digits; deferring to later retry passes.");
            return;
        }
        if (st.verbose) print_line(&st, "\nFound FGDB " + found->title + ". Attempting to download...");
        root().info("Found FGDB " + found->title + ". Attempting to download.");

        const std::string final_name = safe_title + "_" + item_.id + ".zip";
        std::string downloaded;
        try {
            const std::string export_dir = build_export_path(st, *ctx_.config, item_, folder, "Feature Service");
            safe_makedirs(export_dir, true);
            // Part of the id plus random digits, for example ._p6_1a2b3c4d_0000002a.zip, so two
            // attempts on the same service do not write into one file. The member is set before
            // the download starts, so run() can clean up if the download throws.
            candidate_ = (fs::path(export_dir) / ("._p6_" + item_.id.substr(0, 8) + "_" + random_hex8() + ".zip")).string();
            const std::string url = portal_base(st) + "/sharing/rest/content/items/" + found->id + "/data";
            const std::string status = download::download_with_resume(state_, url, candidate_, item_);
            // A completed status alone is not enough; the file must also be there.
            if (status == download::kCompleted && fs::is_regular_file(candidate_)) {
                downloaded = candidate_;
            } else {
                // A failed, refused, cancelled or superseded download leaves no partial file behind.
                remove_file(candidate_, "Could not remove unfinished Pass 6 candidate {}");
                candidate_.clear();
                return;
            }
            // The path may be shortened, so from here on final_path_ is the archive's name and
            // final_name serves only for messages.
            final_path_ = harvest::fit_archive_path(st, item_, export_dir, final_name, "shortened filename").path;
        } catch (const std::system_error& e) {
            // Only a permission error is read as a file in use by another download. Other system
            // errors go up to run(), which logs them and removes the candidate.
            if (!is_permission_error(e)) throw;
            const std::string line = "FGDB download already in process for '" + final_name + "'. Moving on...";
            if (st.verbose) print_line(&st, line);
            root().info(line);
            remove_file(candidate_, "Could not remove locked Pass 6 candidate {}");
            candidate_.clear();
            return;
        }

        if (!download::is_zip_archive(downloaded)) {
            root().warning("Pass 6: Downloaded file for " + title +
                           " is not a valid zip. Removing and deferring to later retry passes.");
            remove_file(downloaded, "Could not remove invalid zip {} before Pass 7 retry");
            candidate_.clear();
            return;
        }

        // Three cases follow: no value means the count failed, 0 rejects the file, and a positive
        // number goes on to the parity check. The reasons explain a missing count.
        std::optional<std::int64_t> rows;
        std::vector<std::string> reasons;
        try {
            rows = download::check_fgdb_has_data(downloaded, &reasons);
        } catch (const std::exception&) {
            rows.reset();
            logger().log_exception(logging::DEBUG, "Pass 6: row count failed for " + title);
        }
        // Only a counted zero rejects the archive. An unknown count is still published, and
        // verify() then decides whether to mark it as not verified.
        if (rows && *rows == 0) {
            root().warning("Pass 6: re-downloaded FGDB for " + title +
                           " has 0 rows. Removing and deferring to later retry passes.");
            remove_file(downloaded, "Pass 6: could not remove 0-row FGDB {}");
            candidate_.clear();
            return;
        }

        // The item's own position, read before its success is counted.
        const std::string position = "(" + std::to_string(st.item_no.load()) + " of " + std::to_string(st.item_count.load()) + ")";
        {
            // Waits up to 30 seconds and is held over the success check, the rename and the
            // marking, so another holder of this lock cannot publish in between.
            auto lock = download::download_target_lock(final_path_, kLockWaitSeconds);
            if (!lock.acquired()) {
                root().warning("Pass 6: download target for " + title + " is busy; deferring to later retry passes.");
                remove_file(downloaded, "Could not remove deferred Pass 6 candidate {}");
                candidate_.clear();
                return;
            }
            // Another route may have succeeded during the download or the wait for the lock; its
            // archive must not be replaced, so this copy is dropped.
            if (is_success(st, item_.id)) {
                remove_file(downloaded, "Could not remove superseded Pass 6 candidate {}");
                candidate_.clear();
                return;
            }
            fs::rename(downloaded, final_path_);  // one atomic replace of any earlier file
            // Cleared straight after the rename, so that an exception while marking cannot lead
            // run() to a file that has moved.
            candidate_.clear();
            harvest::_mark_item_success(state_, item_, {.download_path = final_path_});
        }
        // Marking can be declined, so the state is read back before anything is printed, listed or
        // written as a success.
        if (!is_success(st, item_.id)) {
            root().warning("Pass 6: success gate declined " + title + "; deferring to later retry passes.");
            return;
        }

        {
            std::lock_guard lock(st.threadLock);
            print_line(&st, "[" + local_time_text("%H:%M:%S") + "] " + title + " (" + item_.type + ") exported " + position);
        }
        root().info(title + " (Feature Service) exported " + position);
        harvest::_list_exported_item(st, &BackupState::fs_items, item_);
        // Runs after the success is recorded and does not withdraw it; it can only add a
        // not-verified mark or run the parity check.
        verify(rows, reasons);

        try {
            if (ctx_.csv_writer && ctx_.csv_file)
                write_to_inv(st, item_, item_.id, "Success", *ctx_.csv_writer, *ctx_.csv_file);
            else if (ctx_.csv_writer)
                write_to_inv(st, item_, item_.id, "Success", *ctx_.csv_writer);
        } catch (const std::exception& e) {
            root().warning("Pass 6: inventory write failed for " + title + ": " + harvest::_sanitize_error(e));
        }
    }

    // A known count goes to the parity check and ends there: with 120 rows, 120 is compared
    // against the service. Without a count, the first reason decides between asking the live
    // service and marking the item at once.
    void verify(const std::optional<std::int64_t>& rows, const std::vector<std::string>& reasons) {
        const std::string& title = item_.title;
        if (rows) {
            try {
                harvest::_check_export_count_parity(state_, item_, item_.id, item_.url, *rows);
            } catch (const std::exception&) {
                logger().log_exception(logging::DEBUG, "Pass 6: parity check failed for " + title);
            }
            return;
        }
        if (!reasons.empty() && reasons.front() == download::FGDB_NO_FEATURE_TABLES) {
            // Unset means the service could not be read and true means it has features; both lead
            // to a not-verified mark. False adds none, since an empty service agrees with an
            // archive without feature tables.
            std::optional<bool> live;
            try {
                live = harvest::_service_has_features_with_retry(state_, item_.url);
            } catch (const std::exception&) {
                live.reset();
                logger().log_exception(logging::DEBUG, "Pass 6: live empty-check failed for " + title);
            }
            if (!live)
                harvest::_set_not_verified(state_, item_.id,
                                           "the backup captured no feature tables and the live service could not be "
                                           "read to confirm it is empty");
            else if (*live)
                harvest::_set_not_verified(state_, item_.id,
                                           "the backup captured no feature tables but the live service reports features");
            return;
        }
        harvest::_set_not_verified(state_, item_.id,
                                   "the File Geodatabase could not be read to count its records (" +
                                       (reasons.empty() ? std::string("unknown reason") : reasons.front()) + ")");
    }

    // Held by reference, so an attempt must not outlive the pass that creates it; the state handle
    // and the item are its own copies.
    const RetryContext& ctx_;
    StatePtr state_;
    PortalItem item_;
    std::string candidate_;
    std::string final_path_;
};

}  // namespace

// Takes effect with the next search, as each search reads the limit when it starts.
void set_temp_fgdb_search_limit(double seconds) { search_limit_seconds().store(seconds); }
double temp_fgdb_search_limit() { return search_limit_seconds().load(); }

// Returns true only for a cancelled run, after logging the reconciliation; items that could not be
// recovered do not change the result.
bool RetryContext::_pass_6_temp_fgdb_downloads() {
    auto& st = *state;
    set_phase(st, "Retry Pass 6: Temp FGDB downloads");
    auth::reinstantiate_gis(state);
    auth::create_token(state, "Pass 6 temp FGDB");

    const ItemRegistry::IdSet failed = st.item_registry ? st.item_registry->failed_ids() : ItemRegistry::IdSet{};
    std::vector<PortalItem> work;
    {
        std::lock_guard lock(st.threadLock);
        // Failed items leave the shared list itself, not just this pass's copy. With five entries
        // and two failed, three remain for this pass and for later readers such as Pass 7.
        std::erase_if(st.export_f_in_process, [&](const PortalItem& i) { return failed.contains(i.id); });
        // Copied under the same lock as the erase, so the long downloads below run without holding
        // it.
        work = st.export_f_in_process;
    }
    root().info("RTR TEMP CALLED");

    for (const auto& item : work) {
        if (_cancelled()) break;
        // The outcome is asked for again at each turn, because an item may be resolved while
        // earlier downloads are running.
        if (failed.contains(item.id) || is_processed(st, item.id)) continue;
        TempFgdbAttempt(*this, item).run();
    }
    if (_cancelled()) {
        _log_reconciliation(st);
        return true;
    }
    return false;
}

}  // namespace vellumir::retry
