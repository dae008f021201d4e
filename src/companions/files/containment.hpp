#pragma once
// The check every writer of a backup file makes before it creates a folder or opens a file: the
// final path, normalised, lies inside the run's backup folder. Names from the portal pass the
// path utilities first; this is the last line should one of them ever let a path through.
// The check against the run's own backup folder, require_inside_backup, is the run's
// (companions/run/state.hpp).

#include <stdexcept>
#include <string>

namespace vellumir {

// Whether `path` lies inside `folder` (or is `folder`) once both are made absolute and
// normalised, the symbolic links of their existing parts resolved. Never throws.
bool path_is_inside(const std::string& folder, const std::string& path);

// Refused: a path a backup file or folder would be written at that is not inside the backup folder.
class UnsafePathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vellumir
