// The corrupt-feature isolation of a feature service, and the exports without attachments.

#include "retry/retry.hpp"

#include "companions/item/item_types.hpp"
#include "companions/net/session.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/never_destroyed.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/job_status.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "harvest/shared/trace.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vellumir::retry {

namespace {

using nlohmann::json;

using logging::root;

std::string now_text() { return local_time_text("%H:%M:%S"); }

// A JSON string yields its bare characters, without quotes or escapes, so patterns and phrases
// match the portal's own wording. Any other value is serialised, so null becomes the text null
// rather than an empty string.
std::string answer_text_form(const json& value) { return value.is_string() ? value.get<std::string>() : json_dumps(value); }

// "[3, 5]".
std::string layer_list(const std::set<std::int64_t>& layers) {
    std::string out = "[";
    for (auto id : layers) out += (out.size() > 1 ? ", " : "") + std::to_string(id);
    return out + "]";
}

// The ids come out in ascending order because the set is sorted, so {12, 7} gives "7,12". An empty
// set gives an empty text, which would make an invalid NOT IN (), so callers check for ids first.
std::string id_list(const std::set<std::int64_t>& ids) {
    std::string out;
    for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
}

// Captures what stands between the first quote of an embedded "details" list and the quote that
// closes the list. The lazy group stops only at a quote followed by a bracket, so "details": ["a",
// "b"] gives a", "b as one piece. The dot does not match a newline, so a list whose text spans
// lines is not captured.
const RE2& nested_detail_pattern() {
    static NeverDestroyed<RE2> re(R"re("details"\s*:\s*\[\s*"(.+?)"\s*\])re");
    return *re;
}

// True while the last known job status says the server was still working. _find_bad_features uses
// it to tell an export that ran out of time from one that failed on its data.
bool still_exporting(const std::string& status) {
    return is_status_word(status, "InProgress") || is_status_word(status, "ExportingData") ||
           is_status_word(status, "ExportAttachments");
}

// No failed layers gives nullopt rather than an empty list, so the export options carry an
// exclusion only when there is something to exclude. Layer ids are passed as text.
std::optional<std::vector<std::string>> exclusion(const std::set<std::int64_t>& failed_layers) {
    if (failed_layers.empty()) return std::nullopt;
    std::vector<std::string> out;
    for (auto id : failed_layers) out.push_back(std::to_string(id));
    return out;
}

// The working data of one isolation run.
class Isolation {
public:
    Isolation(StatePtr state, ConfigPtr config, PortalItem item, std::string folder)
        : state_(std::move(state)), config_(std::move(config)), item_(std::move(item)), folder_(std::move(folder)) {}

    // Repeats a trial export, each time leaving out what earlier answers blamed, until one
    // succeeds; only then does final_export make the real one. judge turns each answer into the
    // next step, and analyse feeds bad_, cursor_ and failed_layers_, from which the next pass
    // builds its options. If the portal names one corrupt feature per answer, three of them cost
    // four passes: three that fail and one that succeeds. Running out of passes ends in
    // failure_end, even if the last one still found something new.
    void run() {
        root().info("FBF called for " + item_.title);
        while (attempts_ < kMaxScanAttempts) {
            ++attempts_;
            harvest::ReplicaOptions scan;
            scan.layer_queries = scan_queries();
            scan.exclude_layers = exclusion(failed_layers_);
            // A scan only has to show whether the export goes through. Its result covers just the
            // rows from the cursors onward, so it is no usable backup and is not downloaded.
            scan.download_result = false;
            const auto answer = harvest::create_replica(state_, config_, item_, folder_, 75, scan);
            switch (judge(answer)) {
                case Next::Scan:
                    // Goes on with the while loop, not the switch, so the attempt limit is tested
                    // again before another export starts.
                    continue;
                case Next::Final:
                    return final_export();
                case Next::Blob:
                    // analyse has already queued the item for the retry without attachments, so
                    // neither success nor failure is recorded here.
                    return;
                case Next::Fail:
                    return failure_end();
            }
        }
        failure_end();
    }

private:
    // What run does after an answer: Scan tries again with the enlarged exclusions, Final makes
    // the real export, Blob leaves the item to the no-attachments retry, and Fail gives up on
    // isolation.
    enum class Next { Scan, Final, Blob, Fail };

    // The id field is looked up for each layer, since its name need not be the same in every layer
    // of a service.
    std::string oid(std::int64_t layer) const { return _get_object_id_field(*state_, item_.url, layer); }

    // Builds the filters of the next scan. With feature 7 of layer 2 known as corrupt and an id
    // field named OBJECTID, layer 2 gets "OBJECTID >= 8 AND OBJECTID NOT IN (7)". Layers without a
    // known bad feature get no filter and are scanned whole.
    std::optional<json> scan_queries() const {
        json queries = json::object();
        for (const auto& [layer, ids] : bad_) {
            std::vector<std::string> parts;
            if (auto c = cursor_.find(layer); c != cursor_.end()) parts.push_back(oid(layer) + " >= " + std::to_string(c->second));
            if (!ids.empty()) parts.push_back(oid(layer) + " NOT IN (" + id_list(ids) + ")");
            if (parts.empty()) continue;
            std::string where;
            for (const auto& p : parts) where += (where.empty() ? "" : " AND ") + p;
            queries[std::to_string(layer)] = json{{"where", where}};
        }
        // The first pass has nothing to filter, and neither has one that follows only whole-layer
        // failures; both then send no queries at all.
        if (queries.empty()) return std::nullopt;
        return queries;
    }

    // A job status takes precedence over the text and is worth analysing only if it is a table
    // with an "error" entry. Without one, only the exact word "success", in any case, counts as a
    // clean scan. Any other shape of answer ends the isolation, because it names nothing that
    // could be excluded.
    Next judge(const harvest::ReplicaAnswer& answer) {
        const auto& title = item_.title;
        if (answer.job_status) {
            const auto& table = *answer.job_status;
            if (!table.is_object()) {
                root().warning(title + " export returned unexpected type: " + std::string(table.type_name()));
                return Next::Fail;
            }
            if (!table.contains("error")) {
                root().warning(title + " export returned dict without 'error' key");
                return Next::Fail;
            }
            return analyse(table.at("error"));
        }
        if (!answer.text) {
            root().warning(title + " export returned None - unexpected failure.");
            return Next::Fail;
        }
        if (ascii::lower(*answer.text) == "success") return Next::Final;
        root().warning(title + " export returned unexpected string: " + harvest::_sanitize_error(*answer.text));
        return Next::Fail;
    }

    // Draws the next step from one replica error. The order matters: a missing attachment blob is
    // no fault of a feature or layer and is handled first, then newly failed layers, then single
    // features. Scan is returned only when this answer added something to the exclusions, since
    // the same request would otherwise be repeated.
    Next analyse(const json& error) {
        const auto& title = item_.title;
        if (!error.is_object()) throw std::runtime_error("the replica error of " + title + " is not a table");
        json details = error.value("details", json::array());
        // Tested before the message is added to the details, so only the details themselves can
        // send the item down the attachment route.
        if (_is_blob_error(details)) {
            root().warning(title + " attachment error - API response: " + harvest::_sanitize_error(answer_text_form(details)) +
                           ". Sending to no-attachments retry.");
            print_line(state_.get(), "[" + now_text() + "] [!] " + title +
                                         ": server attachment error. Will retry without attachments.");
            // The list belongs to the shared run state, so it is changed only under the lock,
            // which is released on return.
            std::lock_guard lock(state_->threadLock);
            state_->blob_error_items.push_back(item_);
            return Next::Blob;
        }
        // The second detail may be a text that itself holds a serialised error. Its inner list is
        // added as a further detail, so the parsers also see it as an element of its own.
        if (details.is_array() && details.size() >= 2 && details[1].is_string() &&
            details[1].get_ref<const std::string&>().find("\"details\": [") != std::string::npos) {
            re2::StringPiece inner;
            if (RE2::PartialMatch(details[1].get_ref<const std::string&>(), nested_detail_pattern(), &inner))
                details.push_back(std::string(inner.data(), inner.size()));
        }
        const std::string message = answer_text_form(error.value("message", json("")));
        // The message can name the layer or feature when the details do not, so it is searched
        // with them. Details that are not a list are first turned into text and wrapped in one.
        if (!message.empty()) {
            if (details.is_array())
                details.push_back(message);
            else
                details = json::array({answer_text_form(details), message});
        }
        const BadFeatures found = _parse_error_for_bad_features(details);
        const auto failed = _parse_error_for_failed_layer(details);

        // Only layers not yet excluded count as news. If the answer blames a layer already left
        // out and names no feature, the code falls through to Fail instead of asking for the same
        // exclusion again.
        std::set<std::int64_t> new_failed;
        for (auto id : failed)
            if (!failed_layers_.contains(id)) new_failed.insert(id);
        if (!new_failed.empty()) {
            failed_layers_.insert(new_failed.begin(), new_failed.end());
            const auto layers = layer_list(new_failed);
            root().warning(title + ": layer(s) " + layers +
                           " failed to export (whole-layer failure, no recoverable features). Excluding and "
                           "re-exporting the rest.");
            print_line(state_.get(), "[" + now_text() + "] [!] " + title + ": layer(s) " + layers +
                                         " could not be exported; excluding them and re-exporting the remaining layers.");
            return Next::Scan;  // the features of this answer are named again if they still fail
        }
        if (!found.empty()) {
            bool progress = false;
            for (const auto& [layer, ids] : found) {
                for (auto id : ids) {
                    // A feature already recorded is no progress. If the answer names only such
                    // features, the next scan would carry the same filters, so the result is Fail.
                    if (!add_bad_feature(bad_, layer, id)) continue;
                    progress = true;
                    auto& c = cursor_[layer];
                    // The cursor only moves forward. If one answer names features 4 and 9 of a
                    // layer, it ends at 10; a lower id named later is still added to bad_ but does
                    // not pull the cursor back.
                    c = std::max(c, id + 1);
                    const std::string head = "Feature service '" + title + "' feature ID " + std::to_string(id) +
                                             " (layer " + std::to_string(layer) + ") is corrupt. ";
                    root().info(head + "Continuing scan from ID " + std::to_string(id + 1) + ".");
                    print_line(state_.get(), head + "Scanning forward from ID " + std::to_string(id + 1) + "...");
                }
            }
            return progress ? Next::Scan : Next::Fail;
        }
        root().warning("Could not parse feature IDs from error for " + title);
        root().warning("Error details that could not be parsed: " + harvest::_sanitize_error(answer_text_form(details)));
        return Next::Fail;
    }

    // Makes the export that is kept, then records what had to be left out. Nothing is marked until
    // the export has succeeded, so a failure here leaves no exclusion entries or warnings for the
    // item.
    void final_export() {
        const auto& title = item_.title;
        const std::size_t total = bad_feature_total(bad_);
        harvest::ReplicaOptions options;
        if (total > 0) {
            root().info("Forward scan complete for " + title + ". Found " + std::to_string(total) +
                        " corrupt feature(s). Doing final export...");
            json queries = json::object();
            // The cursor is deliberately absent: it only shortens the scans. With 7 as the only
            // bad id the filter is "NOT IN (7)", so rows 1 to 6 are exported too; a ">= 8" would
            // drop them from the backup.
            for (const auto& [layer, ids] : bad_)
                if (!ids.empty()) queries[std::to_string(layer)] = json{{"where", oid(layer) + " NOT IN (" + id_list(ids) + ")"}};
            options.layer_queries = queries;
        } else {
            root().info(title + " scan clean; doing full export.");
        }
        // Layers that failed during the scans would fail again here, so they stay excluded even
        // when no single feature is corrupt.
        options.exclude_layers = exclusion(failed_layers_);
        const auto answer = harvest::create_replica(state_, config_, item_, folder_, 76, options);
        if (!answer.text || !ascii::lower(*answer.text).starts_with("success")) {
            root().error(title + " final export failed.");
            return failure_end();
        }
        // Collects one phrase for each kind of loss. It stays empty when the export is complete,
        // and that decides below between a plain and a degraded success.
        std::vector<std::string> parts;
        if (total > 0) {
            root().info(title + " exported with " + std::to_string(total) + " feature(s) excluded: " + bad_features_text(bad_));
            print_line(state_.get(), "[" + now_text() + "] [!] " + title + " exported with " + std::to_string(total) +
                                         " corrupt feature(s) excluded.");
            nlohmann::ordered_json entry = nlohmann::ordered_json::object();
            for (const auto& [layer, ids] : bad_) entry[std::to_string(layer)] = std::vector<std::int64_t>(ids.begin(), ids.end());
            {
                // The lock covers just the write to the shared map; the entry was built
                // beforehand, and the warning is set after the block has released it.
                std::lock_guard lock(state_->threadLock);
                state_->corrupt_features[item_.id] = entry;
            }
            set_warning(*state_, item_.id, "exported_with_exceptions");
            parts.push_back(std::to_string(total) + " feature(s)");
        }
        if (!failed_layers_.empty()) {
            const auto layers = layer_list(failed_layers_);
            root().warning(title + " exported with layer(s) " + layers +
                           " excluded (they failed to export); those layers are NOT in this File Geodatabase.");
            print_line(state_.get(), "[" + now_text() + "] [!] " + title + " exported WITHOUT layer(s) " + layers +
                                         " - those layers failed and were dropped from the backup.");
            {
                std::lock_guard lock(state_->threadLock);
                state_->excluded_layers[item_.id] = std::vector<int>(failed_layers_.begin(), failed_layers_.end());
            }
            set_warning(*state_, item_.id, "exported_with_excluded_layers");
            parts.push_back("layer(s) " + layers);
        }
        // Nothing was excluded, so the item counts as an ordinary success without the degraded
        // flag.
        if (parts.empty()) {
            harvest::_mark_item_success(state_, item_);
            return;
        }
        // Three features and layer 5 give "3 feature(s) and layer(s) [5]", which the console
        // message completes with "excluded".
        std::string joined;
        for (const auto& p : parts) joined += (joined.empty() ? "" : " and ") + p;
        harvest::_mark_item_success(
            state_, item_, {.console_message = title + " (Feature Service) backed up with " + joined + " excluded", .degraded = true});
    }

    // Only reports; it changes no state and does not mark the item, so the item stays open for the
    // fallback formats. The count covers scan passes, not a final export that failed after them.
    void failure_end() const {
        const auto& title = item_.title;
        const std::size_t total = bad_feature_total(bad_);
        root().error(title + " failed to export after " + std::to_string(attempts_) + " attempt(s) (" +
                     std::to_string(total) +
                     " corrupt feature(s) found). Will fall through to the GeoPackage/Shapefile/CSV fallback.");
        print_line(state_.get(), "[!] " + title + " - export failed after scanning for corrupt features (" +
                                     std::to_string(attempts_) + " pass" + (attempts_ == 1 ? "" : "es") + ", " +
                                     std::to_string(total) + " corrupt feature" + (total == 1 ? "" : "s") +
                                     " found). Falling back to GeoPackage/Shapefile/CSV.");
    }

    StatePtr state_;
    ConfigPtr config_;
    PortalItem item_;
    std::string folder_;
    // Corrupt features found so far, by layer. It only grows, and every id in it is left out of
    // the final export.
    BadFeatures bad_;
    // For each layer with a known bad feature, the id the next scan starts from: one past the
    // highest bad id found there. Used by the scans alone.
    std::map<std::int64_t, std::int64_t> cursor_;
    // Layers that failed as a whole. They are excluded from every later scan and from the final
    // export, and are never tried again within this run.
    std::set<std::int64_t> failed_layers_;
    int attempts_ = 0;
};

}  // namespace

// Accepts a single text or a list and ignores case. In a list only the elements that are texts
// themselves are tested, not nested tables or lists; any other value, null included, is no blob
// error.
bool _is_blob_error(const json& error_details) {
    // Must stay in lower case, because the text is lowered before the search.
    static constexpr std::string_view phrase = "the specified blob does not exist";
    auto names_blob = [](const json& v) { return v.is_string() && ascii::lower(v.get<std::string>()).find(phrase) != std::string::npos; };
    if (error_details.is_string()) return names_blob(error_details);
    if (error_details.is_array()) return std::any_of(error_details.begin(), error_details.end(), names_blob);
    return false;
}

// Decides whether isolation is worth starting, then runs it under one export permit. The calling
// thread must not hold a permit already.
void _find_bad_features(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                        const std::string& folder_for_path) {
    std::string status;
    {
        // The status is copied under the lock, so the checks below can work on it without holding
        // the lock. An item with no recorded status keeps an empty text and is not skipped.
        std::lock_guard lock(state->threadLock);
        if (auto it = state->last_replica_status.find(item.id); it != state->last_replica_status.end()) status = it->second;
    }
    // Both signs are needed: a status of "still exporting" without the timeout warning does not
    // rule out corrupt data, so isolation goes ahead.
    if (state->item_registry && still_exporting(status) &&
        state->item_registry->warning_ids("timed_out_during_export").contains(item.id)) {
        root().info(item.title + ": replica timed out while still exporting (last status '" + status +
                    "'); skipping find_bad_features (a second full replica would just time out again) and routing to "
                    "the SHP/CSV/GeoPackage fallback. Increase the per-item timeout if the full FGDB with attachments "
                    "is needed.");
        return;
    }
    if (!state->semaphore) throw std::logic_error("the run has no export semaphore");
    // Waiting for a second permit while holding one can deadlock: once all permits are held by
    // threads waiting like this, none is ever released. The check turns that into an immediate
    // error.
    if (SemaphorePermit::held_by_this_thread(*state->semaphore) > 0)
        throw std::logic_error("find_bad_features called while holding an export permit for " + item.title);
    // Held until the function returns, so all scans and the final export of this item together
    // take up one export slot.
    SemaphorePermit permit(*state->semaphore);
    Isolation(state, config, item, folder_for_path).run();
}

// Returns true only if the export without attachments succeeded and the item was marked. On false
// nothing has been marked or written to the inventory, so the caller can still try another way.
bool _retry_without_attachments(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                const std::string& folder_for_path, const std::shared_ptr<CsvWriter>& csv_writer,
                                const std::shared_ptr<InventoryFile>& csv_file) {
    root().info("Retrying " + item.title + " without attachments due to blob error");
    harvest::ReplicaOptions options;
    options.return_attachments = false;
    const auto answer = harvest::create_replica(state, config, item, folder_for_path, 77, options);
    if (!answer.text || ascii::lower(*answer.text) != "success") return false;
    root().info(item.title + " exported successfully without attachments");
    print_line(state.get(), "[" + now_text() + "] [!] " + item.title + " exported without attachments (server-side error).");
    set_warning(*state, item.id, "exported_without_attachments");
    harvest::_mark_item_success(state, item,
                                {.console_message = item.title + " (Feature Service) backed up without attachments",
                                 .degraded = true});
    const std::string result = "Success (exported without attachments - server-side error)";
    // The inventory row needs the writer; the file is handed over only when there is one. Without
    // a writer the item still counts as backed up, but no row is written here.
    if (csv_writer && csv_file)
        write_to_inv(*state, item, item.id, result, *csv_writer, *csv_file);
    else if (csv_writer)
        write_to_inv(*state, item, item.id, result, *csv_writer);
    return true;
}

// Returns false both when the item does not qualify and when the retry failed; either way the item
// is still open for the next fallback. It qualifies if it is a feature service, has an
// out-of-memory error on record and is not yet processed.
bool _oom_no_attachment_fallback(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                 const std::shared_ptr<CsvWriter>& csv_writer,
                                 const std::shared_ptr<InventoryFile>& csv_file) {
    if (!same_item_type(item.type, "Feature Service")) return false;
    {
        // The block ends the lock before is_processed and the export, so a long export never holds
        // up other threads that need the shared state.
        std::lock_guard lock(state->threadLock);
        if (!state->oom_error_items.contains(item.id)) return false;
    }
    if (is_processed(*state, item.id)) return false;
    const std::string folder = get_folder_for_path(*state, *config, item);
    root().info(item.title +
                ": prior out-of-memory error; trying a no-attachments FGDB before the GeoPackage/Shapefile/CSV fallback.");
    return _retry_without_attachments(state, config, item, folder, csv_writer, csv_file);
}

}  // namespace vellumir::retry
