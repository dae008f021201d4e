#include "companions/files/cleanup.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace vellumir {

namespace fs = std::filesystem;

std::size_t remove_empty_folders(const std::string& root) {
    std::error_code ec;
    if (root.empty() || !fs::is_directory(fs::symlink_status(root, ec))) return 0;

    // Folders in the order they were reached from the top; walked backwards, every folder comes
    // after all of its subfolders, so emptiness propagates upwards in one pass.
    std::vector<fs::path> folders;
    std::vector<fs::path> pending{fs::path(root)};
    while (!pending.empty()) {
        fs::path dir = std::move(pending.back());
        pending.pop_back();
        fs::directory_iterator it(dir, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            if (fs::is_directory(it->symlink_status(ec))) {
                folders.push_back(it->path());
                pending.push_back(it->path());
            }
        }
    }
    std::size_t removed = 0;
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        if (!fs::is_empty(*it, ec) || ec) continue;
        // remove() deletes only an empty folder; something that appeared meanwhile keeps it.
        if (fs::remove(*it, ec) && !ec) ++removed;
    }
    return removed;
}

}  // namespace vellumir
