// The backup folder's type folders, checked before the export, and the stop for a backup folder
// path that is too long. The folders themselves are made by the routes when they save an item
// into one, so that a run stopped early leaves no folder for a type it never reached.

#include "discovery/filters_detail.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/item/item_types.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace vellumir::discovery::detail {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPathTooLong =
    "Your base path is too long even for Windows extended-length paths. Please choose a shorter location.";

[[noreturn]] void path_too_long(const StatePtr& state) {
    module_logger().error(kPathTooLong);
    print_console(state, std::string("\n") + kPathTooLong);
    try {
        // Normalised: the same folder, without the doubled separators a long setting may carry.
        if (!state->dirName.empty()) fs::remove_all(to_extended_path(fs::path(state->dirName).lexically_normal().string()));
    } catch (const std::exception&) {
        module_logger().log_exception(logging::DEBUG, "Could not rmtree state.dirName before raising path-too-long error");
    }
    throw ConfigurationError(kPathTooLong);
}

// One name from the portal as a single folder below `base`; refused when it would not stay there.
fs::path child_folder(const fs::path& base, const std::string& name) {
    const std::string part = safe_path_component(name);
    if (part.empty()) throw std::runtime_error("the name leaves no usable folder name");
    const auto normal = [](const fs::path& p) {
        auto n = p.lexically_normal();
        return n.has_filename() || !n.has_parent_path() ? n : n.parent_path();  // without a trailing "/"
    };
    fs::path joined = base / part;
    if (normal(joined).parent_path() != normal(base))
        throw std::runtime_error("the folder would lie outside the backup folder");
    return joined;
}

std::size_t char_count(const std::string& text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::vector<fs::path> _type_folders(const StatePtr& state, const BackupConfig& config, const Items& items) {
    const auto worthy = [](std::string_view type) {
        return ItemTypes::all_types.contains(type) || ItemTypes::download_with_static.contains(type) ||
               ItemTypes::download_SM_EXP.contains(type);
    };
    const std::string selection = lower(config.item_types);
    const std::string sort = lower(config.sort_option);
    std::vector<fs::path> folders;
    // Folder mode files items by portal folder at export time: no type folders to name.
    if (!config.folders.empty() || sort == "owner-folder-item type") return folders;
    const fs::path base(state->dirName);

    for (const auto& item : items) {
        try {
            const std::string& type = item.type;
            const auto is = [&](std::string_view name) { return same_item_type(type, name); };
            if (selection == "feature services only" && !is("Feature Service")) continue;
            if (config.get_sd != "yes" && is("Service Definition")) continue;
            if (is("Operation View") ||
                (selection == "all items except cached tile layers" && (is("Map Service") || is("Vector Tile Service"))))
                continue;
            if (std::find(state->exclude_types.begin(), state->exclude_types.end(), lower(type)) !=
                state->exclude_types.end())
                continue;
            if (!worthy(type)) continue;
            if (state->dirName.empty()) throw std::runtime_error("the run has no backup folder");
            // The folder the export fills: one per type, however the portal spells it.
            const std::string folder(type_folder_name(type));
            fs::path path =
                sort == "owner-item type" ? child_folder(child_folder(base, item.owner), folder) : child_folder(base, folder);
            if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(std::move(path));
        } catch (const std::exception&) {
            module_logger().log_exception(logging::DEBUG,
                                          "Per-item-type directory pre-creation failed; courier will create dirs on "
                                          "demand.");
        }
    }
    return folders;
}

void _create_directory_structure(const StatePtr& state, const BackupConfig& config, const Items& items) {
    for (const auto& path : _type_folders(state, config, items))
        if (char_count(path.string()) > kMaxBackupPathChars) path_too_long(state);
}

}  // namespace vellumir::discovery::detail
