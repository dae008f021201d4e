// The static route's entry, its prologue (the item's size, the final disposition check), the
// two small steps before the download (another run's temporary export, the download folder)
// and the main sequence with its three error layers.

#include "harvest/static/static_route.hpp"

#include "companions/item/item_types.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/answer_json.hpp"
#include "harvest/details/details.hpp"

namespace vellumir::harvest {
namespace static_route {

// Control leaves through the EarlyReturn handler at the bottom or through an exception that no
// layer takes. There is no return after the try blocks because handle_fallthrough and
// outer_sdk_fallback are both noreturn; if either came back, the function would run off its end
// without a value.
RouteAnswer StaticRoute::run() {
    if (turn_ != 1) {
        logger().info("Retrying export for " + title_type());
        print("[" + local_time_text("%H:%M:%S") + "] [INFO] Retrying export for " + title_type() + " ");
    }
    logger().info("Export function called for " + title_type());
    trace("ENTER_DOWNLOAD_STATIC", fmt::format("type={} turn={}", item_.type, turn_));
    if (!state_->_cancelled.load()) sleep_for(4.0);
    {
        std::lock_guard lock(state_->threadLock);
        // The matching removal is in disposition_check, which the guard object below calls.
        state_->in_dl_func.push_back(item_);
    }
    determine_item_size();

    // The destructor runs on a normal result and on an exception alike, so the final check needs
    // no call at each exit. It is declared ahead of the try so that it outlives all the steps and
    // fires after the return value is built.
    struct Disposition {
        StaticRoute* route;
        ~Disposition() { route->disposition_check(); }
    } disposition{this};

    try {
        // Comes before the description, metadata and thumbnail steps, so an excluded temporary
        // export gets none of them.
        check_temp_artifact();
        const auto item_title = sanitize_title(item_.title, state_->replace_list);
        const auto base = portal_base_url();
        const auto url = item_url(base, item_.id, "/data");
        route_item_description(state_, *config_, item_, item_.id, item_title, folder_for_path_);
        _get_item_metadata(state_, *config_, item_, item_.id, item_title, folder_for_path_);
        _get_item_relationships(state_, *config_, item_, item_.id, item_title, folder_for_path_);
        route_thumbnail(state_, *config_, item_, folder_for_path_);

        // The error layers start here. A std::exception from the steps above is caught by none of
        // them and goes to the caller of run().
        try {
            const auto download_path = build_download_path(item_title);
            if (same_item_type(item_.type, "Notebook") || same_item_type(item_.type, "File Geodatabase") || same_item_type(item_.type, "GeoJson"))
                handle_direct_download(download_path, item_title, url);
            try {
                // Errors of the general download go to handle_inner_exception, while those of the
                // path building and the direct download skip that layer and reach
                // outer_sdk_fallback. An error thrown by the inner handler or by
                // handle_fallthrough lands there too.
                handle_general_items(download_path, item_title, base);
            } catch (const std::exception& e) {
                handle_inner_exception(e);
            }
            handle_fallthrough();
        } catch (const std::exception& e) {
            outer_sdk_fallback(e);
        }
    } catch (const EarlyReturn& done) {
        return done.value;
    }
}

// An integer size that json_integer accepts is used without a request, and an explicit null
// becomes nullopt, also without one. A missing or otherwise unusable size is asked from the
// portal, with 1 as the value when that brings nothing. So {"size": null} gives nullopt, while an
// item with no size and an answer of 2048 gives 2048.
void StaticRoute::determine_item_size() {
    item_size_ = 1;
    auto it = item_.raw.find("size");
    if (it != item_.raw.end() && it->is_number_integer()) {
        if (const auto size = json_integer(*it, 0)) {
            item_size_ = size;
            return;
        }
    }
    if (it != item_.raw.end() && it->is_null()) {
        item_size_ = std::nullopt;
        return;
    }
    try {
        HttpRequest req;
        req.url = item_url(portal_base_url(), item_.id, "", "f=pjson");
        req.connect_timeout = 10;
        req.read_timeout = 60;
        auto answer = state_->session->request(req).json();
        if (auto s = answer.find("size"); s != answer.end() && s->is_number()) item_size_ = json_integer(*s, 0).value_or(1);
    } catch (const std::exception&) {
        item_size_ = 1;
    }
}

// Called from a destructor, possibly while another exception is unwinding, so it must not throw.
// It only reports an unresolved item and does not change its outcome.
void StaticRoute::disposition_check() noexcept {
    try {
        {
            std::lock_guard lock(state_->threadLock);
            // Takes out one entry, which balances the one that run() added.
            remove_first(state_->in_dl_func, item_.id);
        }
        bool queued;
        {
            std::lock_guard lock(state_->threadLock);
            // Copied out under the lock, so the logging below does not hold up other threads.
            queued = state_->retry_items.contains(item_.id);
        }
        if (!is_processed(*state_, item_.id) && !queued) {
            exit_trace("unresolved_no_disposition");
            logger().warning("download_static exited without resolving " + title_type() + " " + item_.id +
                             ": not marked success/failed/skipped and not queued for retry. Orphan sweep at finalize "
                             "is the backstop.");
        }
    } catch (const std::exception& e) {
        logger().debug(fmt::format("download_static finally disposition-check failed for {}: {}",
                                   item_.id.empty() ? "?" : item_.id, _sanitize_error(e)));
    }
}

void StaticRoute::check_temp_artifact() {
    static const std::vector<std::string> kTypes = {"File Geodatabase", "CSV", "CSV Collection", "Shapefile",
                                                    "GeoPackage"};
    // Both tests must hold. A CSV titled Roads_TEMP_FOR_BACKUP_1 is excluded; the same title on a
    // type outside the list, or a CSV without the marker, continues along the route.
    if (std::find(kTypes.begin(), kTypes.end(), item_.type) == kTypes.end()) return;
    if (item_.title.find("_TEMP_FOR_BACKUP_") == std::string::npos) return;
    print("[SKIP] " + title_type() + " skipped because it's just a temp export from another backup run. (item " +
          progress() + ") ");
    logger().info(title_type() + " skipped because it's just a temp export from another backup run. (" + progress() +
                  ")");
    {
        std::lock_guard lock(state_->threadLock);
        // A second attempt on the same item does not list it twice.
        append_if_absent(state_->temp_backup_artifacts, item_);
    }
    _mark_item_skipped(state_, item_, "Temp export from another backup run", {.add_to_skipped_list = false});
    exit_trace("temp_artifact_excluded");
    end("Excluded (temp backup artifact)");
}

// Returns the folder only, created if needed. The name Roads_ab12.ipynb, for title Roads and id
// ab12, is a probe for the length check; no file of that name is created here.
std::string StaticRoute::build_download_path(const std::string& item_title) {
    auto directory = build_export_path(*state_, *config_, item_, folder_for_path_);
    const auto probe_name = item_title + "_" + item_.id + ".ipynb";
    auto [dir, fitted, adjusted] = ensure_path_fits(directory, probe_name, item_);
    if (adjusted) {
        print("[NOTE] Path adjusted for " + title_type() +
              " - using extended path or truncated filename to fit within limits.");
        logger().warning("Path adjusted for " + item_.title + ": " + probe_name + " -> " + fitted);
        // The adjustment may concern the folder alone, for example an extended path with the name
        // intact. Only a changed name is recorded, as the pair of wanted and fitted names.
        if (fitted != probe_name) {
            std::lock_guard lock(state_->threadLock);
            append_if_absent(state_->too_long, item_);
            state_->too_long_names[item_.id] = {probe_name, fitted};
        }
    }
    // Uses the folder that ensure_path_fits returned, since it can differ from the one passed in.
    return safe_makedirs(dir, true);
}

}  // namespace static_route

namespace {
using static_route::kExit;
using static_route::StaticRoute;
}  // namespace

RouteAnswer static_download_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                  const std::string& folder_for_path, int turn) {
    // Tested before a route object exists, so a call made after cancellation neither waits nor
    // enters in_dl_func.
    if (state->_cancelled.load()) {
        logger().info("download_static: skipping " + item.title + " - cancelled");
        _trace(logger(), item, kExit, "outcome=cancelled");
        return std::nullopt;
    }
    StaticRoute route(state, config, item, folder_for_path, turn);
    return route.run();
}

}  // namespace vellumir::harvest
