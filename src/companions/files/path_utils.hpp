#pragma once
// Fitting export paths to the platform's length limits and creating export folders. Names from
// the portal can be arbitrarily long; a path the file system refuses would fail the write late,
// so names are shortened up front and a folder that is already too long fails clearly.
// Where an item's files go in the run's backup folder is the run's (companions/run/state.hpp).

#include "companions/item/portal_item.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vellumir {

// Linux limits: one path component (NAME_MAX) and a whole path (PATH_MAX less its terminator).
inline constexpr std::size_t kMaxComponentBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4095;

// (directory, file name, adjusted): the file name shortened when `directory`/`file_name` would
// break a limit. The stem is cut on a UTF-8 character boundary; the extension is kept, and so is
// the item's id when the name contains it. `adjusted` is true when the name changed. Throws
// std::system_error (ENAMETOOLONG) when the directory itself leaves no room for a name.
std::tuple<std::string, std::string, bool> ensure_path_fits(const std::string& directory, const std::string& file_name,
                                                            const PortalItem& item);

// One folder or file name made from a name the portal supplied, safe to join below a folder:
// ordinary names come back unchanged; the characters / \ < > : " | ? * and control characters
// become "_"; trailing dots and blanks go; "." and ".." become "_"; the result is at most
// kMaxComponentBytes bytes, cut on a UTF-8 character boundary. May be empty (an empty name).
std::string safe_path_component(const std::string& name);


// Creates `path` and its missing parents and returns the folder path to write into. An existing
// folder is no error when `exist_ok`; an existing non-folder at `path` always is
// (std::filesystem::filesystem_error).
std::string safe_makedirs(const std::string& path, bool exist_ok = true);

// A path on a mapped network drive in its UNC form, and whether it was replaced. Drive letters
// do not exist here, so a path comes back unchanged.
std::pair<std::string, bool> resolve_mapped_drive(const std::string& path);
// The extended-length form of a path; paths are not length-limited here, so it is the path itself.
std::string to_extended_path(const std::string& path);
// The display form of a path, without any extended-length prefix: the path itself here.
std::string from_extended_path(const std::string& path);

// A title made usable as one file or folder name: every entry of `replace_list` becomes "_",
// then the result passes safe_path_component.
std::string sanitize_title(const std::string& title, const std::vector<std::string>& replace_list);

// The title of a temporary export item made from `item_title` (already a safe file name): the
// title, "_TEMP_FOR_BACKUP_" and the run's clean-up stamp, so that the run's clean-ups find it.
std::string build_temp_export_name(const std::string& item_title, const std::string& cleanup_time);

}  // namespace vellumir
