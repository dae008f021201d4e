// The size of a backup folder. On a network share every listing is a round trip, so the top
// level's subfolders are walked on parallel walkers; each sums a disjoint subtree into a slot of
// its own, so the total does not depend on the order they finish in.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "companions/run/state.hpp"
#include "companions/runtime/threads.hpp"
#include "conductor/results/results.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;

namespace {

// The per-entry rule: a folder in its own right (links not followed) is remembered for walking;
// anything else counts at the size a status query following links reports. An entry that
// cannot be examined counts nothing.
void take_entry(const fs::directory_entry& entry, std::uint64_t& total, std::vector<fs::path>& folders) {
    std::error_code ec;
    const auto own = entry.symlink_status(ec);
    if (ec) return;
    if (fs::is_directory(own)) {
        folders.push_back(entry.path());
        return;
    }
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_size > 0) total += static_cast<std::uint64_t>(st.st_size);
}

// Lists one folder by the rule; a listing that fails keeps what it counted so far.
void list_folder(const fs::path& dir, std::uint64_t& total, std::vector<fs::path>& folders) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        take_entry(*it, total, folders);
    }
}

}  // namespace

std::uint64_t _subtree_size_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    std::vector<fs::path> stack{root};  // explicit stack: any depth is safe
    while (!stack.empty()) {
        const fs::path dir = std::move(stack.back());
        stack.pop_back();
        list_folder(dir, total, stack);
    }
    return total;
}

std::uint64_t _dir_size_bytes_with(const fs::path& root, int max_workers,
                                   const std::function<std::uint64_t(const fs::path&)>& subtree) {
    std::uint64_t top = 0;
    std::vector<fs::path> subdirs;
    list_folder(root, top, subdirs);
    if (subdirs.empty()) return top;

    const int walkers = std::min<int>(std::max(max_workers, 1), static_cast<int>(subdirs.size()));
    BoundedSemaphore permits(walkers);
    std::vector<std::uint64_t> slots(subdirs.size(), 0);
    std::vector<std::thread> threads;
    threads.reserve(subdirs.size());
    // Every walker is joined below, so they may use this frame's slots, paths and permits.
    try {
        for (std::size_t i = 0; i < subdirs.size(); ++i) {
            permits.acquire();
            threads.push_back(start_named_thread("sizewalk", [&, i] {
                try {
                    slots[i] = subtree(subdirs[i]);
                } catch (const std::exception&) {
                    slots[i] = 0;
                }
                permits.release();
            }));
        }
    } catch (const std::exception&) {
        // No thread could be started: the walkers already running still use this frame.
        for (auto& t : threads) join_thread(t);
        throw;
    }
    for (auto& t : threads) join_thread(t);
    std::uint64_t total = top;
    for (auto s : slots) total += s;
    return total;
}

std::uint64_t _dir_size_bytes(const fs::path& root, int max_workers) {
    return _dir_size_bytes_with(root, max_workers, [](const fs::path& p) { return _subtree_size_bytes(p); });
}

}  // namespace vellumir::conductor
