#pragma once
// Clean-up of a finished backup folder.

#include <cstddef>
#include <string>

namespace vellumir {

// Removes every folder below `root` that holds nothing, deepest first, so that a folder left
// holding only empty folders goes too; `root` itself stays. Symbolic links are never followed
// (a link is content, so its folder is not empty). Answers the number of folders removed; a
// folder that cannot be listed or removed is left as it is.
std::size_t remove_empty_folders(const std::string& root);

}  // namespace vellumir
