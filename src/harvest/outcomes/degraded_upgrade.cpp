// A full export that succeeds after a fallback format already recorded the item replaces that
// fallback record.

#include "harvest/shared/export_library.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/run/console.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;

// Undoes an item's fallback record in two stages: the count list, registry flag and upgrade list
// change together under one hold of threadLock, then the console line, the file deletion and the
// clearing of the two cross-route queues follow. One table of three formats serves both stages,
// tying a label to its format descriptor and to the run's list of upgraded items. The directory
// walk runs outside that hold, and it looks for files of all three formats, not just the recorded
// one.
struct UpgradeFormat {
    std::string_view label;
    const FallbackFormat* format;
    std::vector<PortalItem> BackupState::*upgraded;
};

// In priority order: an item in several count lists is upgraded from the first only.
const std::array<UpgradeFormat, 3>& upgrade_order() {
    static const std::array<UpgradeFormat, 3> order = {{
        {"GPKG", &FMT_GPKG, &BackupState::exported_after_gpkg},
        {"SHP", &FMT_SHP, &BackupState::exported_after_shp},
        {"CSV", &FMT_CSV, &BackupState::exported_after_csv},
    }};
    return order;
}

// Files directly inside a folder named `folder` at any depth below `root` (directly inside it
// included) whose names end in `suffix`. Directory links are not followed, so nothing outside
// the backup folder is ever found.
std::vector<fs::path> find_fallback_files(const fs::path& root, std::string_view folder, const std::string& suffix) {
    std::vector<fs::path> out;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied), end; it != end; ++it) {
        // This test follows links, so a link to a folder is passed over too, while a link to a
        // file can still match by name.
        if (it->is_directory()) continue;
        const auto& p = it->path();
        const auto name = p.filename().string();
        // The size test must come first, because the subtraction would wrap around for a name
        // shorter than the suffix. For "Roads_ab12.csv" and "_ab12.csv" the comparison starts at
        // 14 - 9 = 5.
        if (p.parent_path().filename() == folder && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(p);
    }
    return out;
}

}  // namespace

bool _upgrade_from_degraded_if_needed(const std::shared_ptr<BackupState>& state, const PortalItem& item,
                                      std::string_view item_type) {
    auto& st = *state;
    const auto& id = item.id;
    // Doubles as the answer: it stays empty when no count list held the item. The label it views
    // lives in the static table, so it remains valid after the lock is released.
    std::optional<std::string_view> prior;
    if (!id.empty()) {
        std::lock_guard lock(st.threadLock);
        for (const auto& f : upgrade_order()) {
            auto& counted = st.*(f.format->count_list);
            if (!contains_item(counted, id)) continue;
            prior = f.label;
            remove_item(counted, id);
            // Both the registry and the item's record may be absent; the move between the lists
            // goes ahead regardless.
            if (st.item_registry)
                if (auto rec = st.item_registry->get(id)) ((*rec).*(f.format->flag)).store(false);
            (st.*(f.upgraded)).push_back(item);
            break;
        }
    }
    if (!prior) return false;

    print_line(&st, sanitize_for_log(fmt::format("[!] {} ({}) exported to FGDB after {}; degraded artifact replaced.",
                                                 item.title, item_type, *prior)));
    _delete_degraded_artifacts(state, item);
    for (auto* queue : {&st.send_to_item_export, &st.send_to_replica}) {
        std::lock_guard lock(st.threadLock);
        remove_item(*queue, id);
    }
    return true;
}

void _delete_degraded_artifacts(const std::shared_ptr<BackupState>& state, const PortalItem& item) {
    const auto& root = state->dirName;
    if (root.empty()) return;
    for (const auto& f : upgrade_order()) {
        // The leading underscore keeps an id from matching the tail of a longer one: "_ab12.csv"
        // does not fit "Roads_xab12.csv".
        const auto suffix = "_" + item.id + "." + std::string(f.format->file_ext);
        std::vector<fs::path> found;
        // A walk that fails costs only this format's files; the loop goes on with the next one.
        try {
            found = find_fallback_files(root, f.format->folder_name, suffix);
        } catch (const std::exception&) {
            const auto pattern = (fs::path(root) / "**" / std::string(f.format->folder_name) / ("*" + suffix)).string();
            logging::root().log_exception(logging::DEBUG, "Glob for degraded artifact failed: " + pattern);
            continue;
        }
        // The paths were collected beforehand, so the tree is not changed while it is being
        // walked.
        for (const auto& p : found) {
            std::error_code ec;
            // With an error code, remove answers false and sets no error for a missing file, which
            // is why the warning below tells the two cases apart.
            if (fs::remove(p, ec) && !ec) {
                logger().info("Removed degraded artifact replaced by FGDB: " + p.string());
            } else {
                logger().warning("Could not remove degraded artifact " + p.string() + ": " +
                                 (ec ? ec.message() : std::string("the file was already gone")));
            }
        }
    }
}

}  // namespace vellumir::harvest
