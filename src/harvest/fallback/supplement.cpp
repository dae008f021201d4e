// The degraded supplement pass: for each item whose File Geodatabase left layers or features out,
// one full copy in another format, downloaded into a private temporary folder and moved into
// the item's "Supplements" folder under the pass's commit gate.

#include "harvest/fallback/supplement.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/ledgers/disk_guard.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/fallback/tracking_export.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <unistd.h>

namespace vellumir::harvest {

namespace fs = std::filesystem;

namespace {

// The name goes into messages and the export request, the extension ends the file name, and
// `is_zip` is handed on to the export call.
struct SupplementFormat {
    const char* name;
    const char* ext;
    bool is_zip;
};
// Tried in this order by export_degraded_supplement. The first format that gets saved ends the
// loop, so Shapefile is requested only after the GeoPackage attempt has thrown.
constexpr SupplementFormat kSupplementFormats[] = {{"GeoPackage", "gpkg", false}, {"Shapefile", "zip", true}};

// Reached by supplements that outlive the pass: built on first use, never destroyed.
struct RenameHolder {
    std::mutex mutex;
    SupplementRename rename;
};
RenameHolder& rename_holder() {
    static auto* h = new RenameHolder();
    return *h;
}

// Copies the installed hook under the holder's mutex and calls the copy after releasing it, so a
// slow move blocks nobody and a hook may itself call set_supplement_rename. With no hook
// installed, fs::rename does the move.
void atomic_replace(const fs::path& from, const fs::path& to) {
    SupplementRename custom;
    {
        auto& h = rename_holder();
        std::lock_guard lock(h.mutex);
        custom = h.rename;
    }
    if (custom)
        custom(from, to);
    else
        fs::rename(from, to);
}

// A fresh private folder "<parent>/<prefix>XXXXXX".
fs::path make_temp_dir(const fs::path& parent, const std::string& prefix) {
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, which is why the pattern must be a
    // writable string and why it is the finished path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    return pattern;
}

// Prefers the folder that holds the backup folder: "/data/run1" gives "/data", which is often on
// the same volume, so the later move can be a plain rename. An empty `dirName`, a bare name such
// as "run1" (no parent part) or a parent that is not a directory falls back to the system's
// temporary folder.
fs::path temp_parent(const BackupState& st) {
    std::error_code ec;
    if (!st.dirName.empty()) {
        const fs::path parent = fs::path(st.dirName).parent_path();
        if (!parent.empty() && fs::is_directory(parent, ec)) return parent;
    }
    return fs::temp_directory_path();
}

bool is_cross_device(const std::error_code& ec) { return ec.value() == EXDEV && ec.category() == std::generic_category(); }

// Moves `file` onto `target`; across volumes through a pending file beside the target, which
// never outlives the move.
void move_into_place(const fs::path& file, const fs::path& target) {
    try {
        atomic_replace(file, target);
        return;
    } catch (const fs::filesystem_error& e) {
        // Only a move between volumes goes on to the copy below. Every other rename failure, such
        // as a missing permission, is rethrown to the caller.
        if (!is_cross_device(e.code())) throw;
    }
    // The pending file sits in the target's own folder so that the last rename stays on one
    // volume. The target name therefore never shows a half-written copy.
    std::string pattern = (target.parent_path() / ".supplement-XXXXXX.pending").string();
    // mkstemps needs the length of the fixed ending after the X characters, here 8 for ".pending".
    // It also creates the file, so the copy below has to be allowed to overwrite it.
    const int fd = ::mkstemps(pattern.data(), static_cast<int>(std::string(".pending").size()));
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemps " + pattern);
    ::close(fd);
    const fs::path pending = pattern;
    // Deletes a partial copy when a later step throws. After a successful rename the pending path
    // no longer exists and the removal does nothing.
    struct RemovePending {
        const fs::path& path;
        ~RemovePending() {
            std::error_code ec;
            fs::remove(path, ec);
        }
    } remove_pending{pending};
    fs::copy_file(file, pending, fs::copy_options::overwrite_existing);
    // copy_file does not promise to carry over the modification time, so it is set by hand, before
    // the rename, to match what a plain move would have kept. The source file stays where it is;
    // the caller's temporary folder cleanup removes it.
    fs::last_write_time(pending, fs::last_write_time(file));
    fs::rename(pending, target);
}

std::string n_items(std::size_t n) { return std::to_string(n); }

}  // namespace

void set_supplement_rename(SupplementRename rename) {
    auto& h = rename_holder();
    std::lock_guard lock(h.mutex);
    h.rename = std::move(rename);
}

// Words the loss for messages, taking `threadLock` itself. Excluded layers 2 and 5 plus three bad
// features give "whole layer(s) 2, 5 and 3 corrupt feature(s)"; with nothing recorded the answer
// is "some data".
std::string _describe_degradation(BackupState& state, const std::string& item_id) {
    std::vector<std::string> parts;
    std::lock_guard lock(state.threadLock);
    if (const auto it = state.excluded_layers.find(item_id); it != state.excluded_layers.end() && !it->second.empty()) {
        std::string layers;
        for (const int layer : it->second) layers += (layers.empty() ? "" : ", ") + std::to_string(layer);
        parts.push_back("whole layer(s) " + layers);
    }
    if (const auto it = state.corrupt_features.find(item_id); it != state.corrupt_features.end() && it->second.is_object()) {
        std::size_t count = 0;
        // Adds up the ids over all layers: {"0": [4, 9], "3": [7]} counts 3. A value that is
        // neither an array nor an object adds 0, because size() would report 1 for a lone number
        // or string.
        for (const auto& [layer, ids] : it->second.items()) count += ids.is_array() || ids.is_object() ? ids.size() : 0;
        if (count > 0) parts.push_back(std::to_string(count) + " corrupt feature(s)");
    }
    if (parts.empty()) return "some data";
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " and ") + p;
    return out;
}

// Returns the format name and the file name of the saved copy, or nothing. `passed` supplies only
// the id and the title; the path and the export work from the item read again from the portal.
// Failing to read it or to build its folder ends the call before any format is tried.
std::optional<std::pair<std::string, std::string>> export_degraded_supplement(const StatePtr& state,
                                                                              const ConfigPtr& config,
                                                                              const PortalItem& passed,
                                                                              const std::string& folder_for_path) {
    auto& st = *state;
    const std::string item_id = passed.id;
    const std::string title = sanitize_title(passed.title, st.replace_list);
    const std::string missing = _describe_degradation(st, item_id);

    std::optional<PortalItem> item;
    try {
        auto gis = st.gis.get();
        if (!gis) throw std::runtime_error("the run has no portal connection");
        item = call_past_refusals([&] { return gis->get_item(item_id); }, [&st] { return st.is_cancelled(); });
    } catch (const std::exception& e) {
        logger().warning(title + ": could not refresh item for supplemental export: " + _sanitize_error(e));
        return std::nullopt;
    }
    if (!item) {
        logger().warning(title + ": item not retrievable for supplemental export.");
        return std::nullopt;
    }
    std::string target_dir;
    try {
        target_dir = build_export_path(st, *config, *item, folder_for_path, {}, "Supplements");
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "Supplement: could not build export path for " + item_id);
        return std::nullopt;
    }

    std::optional<std::pair<std::string, std::string>> saved;
    for (const auto& fmt : kSupplementFormats) {
        // Leaves the function rather than the loop, so a cancelled run does not report that every
        // format failed.
        if (st._cancelled.load()) return std::nullopt;
        const std::string file_name = "SUPPLEMENT_" + title + "_" + item_id + "." + fmt.ext;
        fs::path temp_dir;
        try {
            // Fitting may change both folder and name, so the fitted pair is used from here on:
            // for the download, the move and the recorded file name.
            auto [fitted_dir, fitted_name, adjusted] = ensure_path_fits(target_dir, file_name, *item);
            (void)adjusted;
            safe_makedirs(fitted_dir, true);
            temp_dir = make_temp_dir(temp_parent(st), ".vellumir_supplement_");
            // Clears the private folder on every way out of this attempt: success, late discard or
            // exception. It is declared before the gate lock, so the lock is released first and
            // the deletion does not hold up the pass.
            struct RemoveTemp {
                const fs::path& path;
                ~RemoveTemp() {
                    std::error_code ec;
                    fs::remove_all(path, ec);
                }
            } remove_temp{temp_dir};
            const std::string downloaded = _lts_export_format(state, *item, title, item_id, temp_dir.string(),
                                                              fitted_name, fmt.name, fmt.ext, fmt.is_zip);
            // The gate is taken only after the long download and is held through the move. Closing
            // the pass thus waits for a move in progress, and a copy that arrives after the
            // closing is dropped. Without a gate the move goes ahead unchecked. The local shared
            // pointer keeps the mutex alive until the lock is gone.
            const auto gate = st._supplement_commit_lock.get();
            std::unique_lock<std::mutex> lock;
            if (gate) lock = std::unique_lock<std::mutex>(*gate);
            if (gate && !st._supplement_commit_open) {
                logger().warning(title + ": supplemental " + fmt.name +
                                 " finished after the supplement pass closed; discarded the late artifact.");
                // Gives up altogether instead of trying the next format, which would finish even
                // later.
                return std::nullopt;
            }
            require_inside_backup(st, (fs::path(fitted_dir) / fitted_name).string());
            move_into_place(downloaded, fs::path(fitted_dir) / fitted_name);
            saved.emplace(fmt.name, fitted_name);
            break;
        } catch (const std::exception& e) {
            logger().warning(title + ": supplemental " + fmt.name + " export failed: " + _sanitize_error(e));
        }
    }
    // Reached without a copy only when both formats threw; cancellation and a closed gate have
    // already returned above.
    if (!saved) {
        logger().warning(title +
                         ": supplemental full export failed in every format (GeoPackage, Shapefile); the partial File "
                         "Geodatabase (missing " +
                         missing + ") remains the only backup for this item.");
        print_line(&st, "[" + local_time_text("%H:%M:%S") + "] [!] " + title +
                            ": could NOT save a supplemental copy (GeoPackage and Shapefile both failed). The File "
                            "Geodatabase is missing " +
                            missing + " and is the only backup for this item.");
        return std::nullopt;
    }
    const auto& [format, file] = *saved;
    {
        // This entry is what the pass counts as saved. A second save for the same id replaces the
        // first.
        std::lock_guard lock(st.threadLock);
        st.supplement_files[item_id] = SupplementFile{format, file};
    }
    logger().info(title + ": saved a full " + format + " supplement (" + file + "); the File Geodatabase is missing " +
                  missing + ".");
    print_line(&st, "[" + local_time_text("%H:%M:%S") + "] [i] " + title + ": File Geodatabase is missing " + missing +
                        ". Saved a full " + format + " copy in another format as Supplements/" + file +
                        " (supplemental data copy, not restore-standard).");
    return saved;
}

// Picks the run's items that carry either degradation flag, opens the commit gate, exports them
// one after another under the route limit, closes the gate and then reports the count. With no
// registry or no matching item it returns before the gate is touched.
void run_degraded_supplement_pass(const StatePtr& state, const ConfigPtr& config) {
    auto& st = *state;
    if (!st.item_registry) return;
    // A set, so an item that carries both flags is taken up once.
    std::set<std::string> degraded;
    try {
        for (const char* flag : {"exported_with_excluded_layers", "exported_with_exceptions"})
            for (const auto& id : st.item_registry->warning_ids(flag)) degraded.insert(std::string(id));
    } catch (const std::exception&) {
        logger().log_exception(logging::DEBUG, "Supplement pass: could not read degraded ids");
        return;
    }
    if (degraded.empty()) return;
    std::vector<PortalItem> selected;
    {
        // The items are copied out so that `threadLock` is not held during the exports, which take
        // the same lock themselves.
        std::lock_guard lock(st.threadLock);
        for (const auto& item : st.items)
            if (!item.id.empty() && degraded.contains(item.id)) selected.push_back(item);
    }
    if (selected.empty()) return;
    print_line(&st, "Grabbing a full GeoPackage/Shapefile copy for " + n_items(selected.size()) +
                        " item(s) that exported with a layer or features excluded...");
    logger().info("Degraded supplement pass: " + n_items(selected.size()) + " item(s).");

    const double start = monotonic_now();
    // An unset, zero or negative limit gives 7200 seconds; a limit of 3600 is used as it stands.
    const std::int64_t budget = st.timeout_limit.value_or(0) > 0 ? *st.timeout_limit : 7200;
    // Shared ownership lets a supplement still running after this function returns lock the mutex
    // without it having been destroyed.
    auto gate = std::make_shared<std::mutex>();
    {
        std::lock_guard lock(*gate);
        // The flag is set before the gate is published, so a supplement that picks up this gate
        // during the pass does not find it still marked closed.
        st._supplement_commit_open = true;
    }
    st._supplement_commit_lock.set(gate);
    // Covers the early returns for cancellation and low disk, as well as exceptions. On the normal
    // path the gate is already closed further down, and closing it again changes nothing.
    struct CloseGate {
        BackupState& st;
        std::mutex& gate;
        ~CloseGate() {
            std::lock_guard lock(gate);
            st._supplement_commit_open = false;
        }
    } close_gate{st, *gate};

    for (std::size_t i = 0; i < selected.size(); ++i) {
        const PortalItem& item = selected[i];
        if (st._cancelled.load()) return;
        if (disk_should_stop(st, *config)) {
            logger().warning("Low-disk stop during the supplement pass; skipping the remaining supplemental copies.");
            return;
        }
        // Tested between items only, so a running export is not cut short here, and the first item
        // is always exempt from it. With 5 items and the budget passed at index 2, 3 are reported
        // as skipped. The loop is left with break, so the closing summary still appears.
        if (i > 0 && monotonic_now() - start > static_cast<double>(budget)) {
            const std::size_t remaining = selected.size() - i;
            logger().warning("Degraded supplement pass exceeded its " + std::to_string(budget) +
                             "s budget; skipping the supplemental copy for " + n_items(remaining) +
                             " remaining item(s).");
            print_line(&st, "[!] Supplement budget reached; skipped " + n_items(remaining) +
                                " item(s) - their partial File Geodatabase is still the backup.");
            break;
        }
        std::string folder;
        try {
            folder = get_folder_for_path(st, *config, item);
        } catch (const std::exception&) {
            // A folder that cannot be worked out does not cost the item its copy; the export goes
            // on with an empty folder name.
            folder.clear();
        }
        try {
            // Everything is captured by value because the work may outlive this loop and its local
            // list. The export's result is dropped here; success is read later from
            // `supplement_files`.
            run_under_route_limit("export_degraded_supplement", state, item, [state, config, item, folder] {
                export_degraded_supplement(state, config, item, folder);
                return RouteAnswer();
            });
        } catch (const std::exception&) {
            // One item's failure is logged and the loop moves on to the next.
            logger().log_exception(logging::DEBUG, "Supplement export raised for " + (item.id.empty() ? "?" : item.id));
        }
    }
    {
        // Closed before counting. Taking the mutex waits for a move already under way, and later
        // arrivals see the flag and discard their copy.
        std::lock_guard lock(*gate);
        st._supplement_commit_open = false;
    }
    std::size_t saved = 0;
    {
        std::lock_guard lock(st.threadLock);
        // Counts by recorded entry, so items skipped for the budget fall under the unsaved ones: 5
        // selected with 3 recorded reads "3 saved, 2 could NOT be saved".
        for (const auto& item : selected) saved += st.supplement_files.contains(item.id) ? 1 : 0;
    }
    std::string text = "Supplemental full copies: " + n_items(saved) + " saved";
    if (selected.size() > saved)
        text += ", " + n_items(selected.size() - saved) +
                " could NOT be saved (only the partial File Geodatabase remains for those)";
    print_line(&st, text + ".");
    logger().info(text);
}

}  // namespace vellumir::harvest
