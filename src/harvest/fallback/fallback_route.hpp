#pragma once
// The final fallback route: a feature service saved in a lower-fidelity format through Export
// Item (GeoPackage, then Shapefile, then CSV), a view saved as its configuration, any other item
// sent once more through its own route. Every item leaves it with a final outcome. The values one
// call shares between its steps, the steps, and the portal exchanges of a one-format export.

#include "companions/net/session.hpp"
#include "companions/item/portal_item.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/routes.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vellumir::harvest {

// The route's answer: true once the item's final outcome and row are recorded by the route,
// nothing otherwise. Only the binding turns it into the route table's text answer.
using FallbackAnswer = std::optional<bool>;

// Ends one call of the route from a nested step with the value it carries. Not an ordinary
// error, so the steps' error guards let it pass.
struct FallbackReturn {
    FallbackAnswer value;
};

// A portal exchange of the route that answered an error status: the answer rides along so that
// the ladder can log it.
class FallbackHttpError : public std::runtime_error {
public:
    FallbackHttpError(const std::string& message, std::string url, HttpResponse response)
        : std::runtime_error(message), url_(std::move(url)), response_(std::move(response)) {}
    const std::string& url() const noexcept { return url_; }
    const HttpResponse& response() const noexcept { return response_; }

private:
    std::string url_;
    HttpResponse response_;
};

// A format's export job outlived its budget.
class FormatExportTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one call of the route shares between its steps.
struct FallbackContext {
    StatePtr state;
    ConfigPtr config;
    PortalItem item;  // replaced by the refresh steps
    std::shared_ptr<CsvWriter> csv_writer;
    std::shared_ptr<InventoryFile> csv_file;

    // Writes the item's inventory row when the call has a writer pair; writer errors pass.
    void write_inv(const std::string& result) const;
};

// A content check of a downloaded copy: (has data, detail).
using ExtraValidate = std::function<std::pair<bool, std::string>(const std::string& path)>;

// One export in one format, from the submission to the item's degraded success. True: recorded
// (row written); nothing: the success recorder declined the copy. Throws FallbackReturn carrying
// nothing when another path won meanwhile, FormatExportTimeout when the job outlived the format's
// budget, and an ordinary error for every other failure of this format.
FallbackAnswer _attempt_format_export(FallbackContext& ctx, const FallbackFormat& fmt, const std::string& item_title,
                                      const std::string& folder_for_path, const ExtraValidate& extra_validate = {});

// The ladder over the three formats and its end steps.
FallbackAnswer _handle_fs_shp_csv_fallback(FallbackContext& ctx);
FallbackAnswer _handle_final_failure(FallbackContext& ctx);
FallbackAnswer _handle_sd_excluded(FallbackContext& ctx);
// Other item types once more through their own route, and views saved as their configuration.
FallbackAnswer _handle_non_fs_retry(FallbackContext& ctx);
FallbackAnswer _handle_view_service(FallbackContext& ctx);
// Re-reads the item before a rung; gives up for good only after a real 403 and a forced renewal.
void _refresh_item_with_403_retry(FallbackContext& ctx, const std::string& context_label,
                                  const std::string& trace_outcome);
void _refresh_item_full_scan(FallbackContext& ctx);

// The route (the route table's default entry answers through it).
FallbackAnswer try_shp_or_csv_route(const StatePtr& state, const ConfigPtr& config, const PortalItem* item,
                                    const std::shared_ptr<CsvWriter>& csv_writer = nullptr,
                                    const std::shared_ptr<InventoryFile>& csv_file = nullptr);

// The copy's folder and file name fitted to the path limits; a shortened name is announced and
// noted in too_long / too_long_names (once per item).
std::pair<std::string, std::string> fit_copy_path(BackupState& state, const PortalItem& item, const std::string& folder,
                                                  const std::string& file_name);

// The kind of an error as the failure lines name it ("TimeoutError", "HttpError", "Exception", ...).
std::string error_kind(const std::exception& e);

// Ids the portal hands us go into file names and addresses: 1-64 ASCII letters and digits.
bool is_plain_item_id(const std::string& id);

// ---- One Export Item job in one format, shared by the format ladder, the tracking export and
// the supplements ----

struct FormatJob {
    std::string fmt_id;
    std::string title;       // the source item's title, for the texts
    std::string temp_title;  // the temporary item's title as submitted
    std::string owner;       // whose content the export was asked in
    std::string temp_id;
    std::string job_id;
    bool ended_without_status = false;
    int statusless = 0;      // consecutive polls without a status when the wait ended
};

// Submits the export of `item` in `fmt_id` under the temporary title made of `item_title`. A
// stopped run (cancelled or disk stop, or its last clean-up begun) raises "<fmt_id> export
// cancelled for <title>" first; a reply without a usable temporary id raises "<fmt_id> export
// failed to start for <title>". The temporary item the portal made is recorded with the run's.
FormatJob submit_format_export(const StatePtr& state, const PortalItem& item, const std::string& item_title,
                               const std::string& fmt_id);

struct WaitOptions {
    double cap_seconds = 2400;
    int cap_minutes = 40;  // as the time-out text names it
    // Before each poll, after the cancellation test; may end the export (by raising).
    std::function<void()> before_poll;
    // After each status read: the normalised status (none: none) and the status-less count.
    std::function<void(const std::optional<std::string>&, int)> on_status;
};

// Polls the job every 10 s until "completed", "failed" (raises "<fmt_id> export failed for
// <title>"; both in any letter case), 30 status-less polls in a row, the cap
// (FormatExportTimeout) or a cancellation.
void wait_for_format_job(const StatePtr& state, FormatJob& job, const WaitOptions& options);

// Downloads the temporary item's data into `path` (our name; the server's is ignored). Raises
// "<fmt_id> export item not found after polling for <title>" when the item is gone, the
// system's error for a failed write, FallbackHttpError for an error answer.
void download_format_copy(const StatePtr& state, const FormatJob& job, const std::string& path);

// Exists, is not empty, and is a zip archive (`is_zip`) or a GeoPackage ("gpkg").
bool copy_is_usable(const std::string& path, bool is_zip, const std::string& file_ext);

// The reason an unusable copy is refused.
std::string unusable_reason(const FormatJob& job);

// Deletes the temporary item when it is the one this job made; when it will not go, tags it for
// the run's clean-up (`tag_tries` times, 2 s apart), logging `tag_failure_text` when that fails.
void remove_temp_item(const StatePtr& state, const PortalItem& source, const FormatJob& job, int tag_tries,
                      const std::string& tag_failure_text);
// The abandonment's removal: the delete only, its failure logged as `failure_text`.
void abandon_temp_item(const StatePtr& state, const PortalItem& source, const FormatJob& job,
                       const std::string& failure_text);

// Deletes a file when it exists; a failure is logged at debug level as "<failure_text> <path>".
void remove_copy(const std::string& path, const std::string& failure_text);

}  // namespace vellumir::harvest
