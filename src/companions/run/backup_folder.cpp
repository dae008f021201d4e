// The run's backup folder: where an item's files go in it, and the check that keeps every write
// inside it. The path rules themselves are the files room's; these pass the run's settings down.

#include "companions/files/containment.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/item/item_types.hpp"
#include "companions/run/config.hpp"
#include "companions/run/state.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vellumir {

namespace fs = std::filesystem;

namespace {
// A name that leaves no safe component still needs a folder of its own: "" would make
// "<owner>/<folder>" absolute, or file the item beside the type folders.
std::string folder_part(const std::string& name) {
    const std::string part = safe_path_component(name);
    return part.empty() ? "_" : part;
}
}  // namespace

void require_inside_backup(const BackupState& state, const std::string& path) {
    if (state.dirName.empty()) return;
    if (!path_is_inside(state.dirName, path)) throw UnsafePathError("Refused to write outside the backup folder: " + path);
}

std::string build_export_path(const BackupState& state, const BackupConfig&, const PortalItem& item,
                              std::string_view folder_for_path, std::string_view type_override,
                              std::string_view subfolder) {
    if (state.dirName.empty()) throw std::runtime_error("The run has no backup folder yet");
    fs::path path(state.dirName);
    const auto add = [&](std::string_view name) {
        if (const auto part = safe_path_component(std::string(name)); !part.empty()) path /= part;
    };
    for (std::size_t start = 0; start <= folder_for_path.size();) {
        const auto slash = folder_for_path.find('/', start);
        const auto end = slash == std::string_view::npos ? folder_for_path.size() : slash;
        add(folder_for_path.substr(start, end - start));
        start = end + 1;
    }
    // One folder per type, however the portal spells the type.
    add(type_override.empty() ? type_folder_name(item.type) : type_override);
    add(subfolder);
    return path.string();
}

std::string get_folder_for_path(const BackupState& state, const BackupConfig& config, const PortalItem& item) {
    std::string sort = config.sort_option;
    std::transform(sort.begin(), sort.end(), sort.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!config.folders.empty() || sort == "owner-folder-item type") {
        const auto it = state.item_folder_dict.find(item.id);
        const std::string folder = it == state.item_folder_dict.end() ? "Root" : it->second;
        return folder_part(item.owner) + "/" + folder_part(folder);
    }
    if (sort == "owner-item type") return folder_part(item.owner);
    if (sort == "group-item type") {
        const auto it = state.item_group_dict.find(item.id);
        return it == state.item_group_dict.end() ? std::string() : folder_part(it->second);
    }
    return {};
}

}  // namespace vellumir
