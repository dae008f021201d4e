// Whether the backup's drive can take the archive of the backup folder.

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "companions/run/config.hpp"
#include "companions/run/state.hpp"

namespace vellumir {

namespace fs = std::filesystem;

namespace {

// The bytes of the regular files below `root`; links are not followed, as the archive skips them.
std::uint64_t folder_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(status)) {
            const auto size = it->file_size(ec);
            if (!ec) total += size;
            ec.clear();
        }
    }
    return total;
}

std::string gib(std::uint64_t bytes) { return fmt::format("{:.2f} GB", static_cast<double>(bytes) / (1ULL << 30)); }

}  // namespace

std::uint64_t disk_floor_bytes(const BackupConfig& /*config*/) { return DISK_STOP_FLOOR_BYTES; }

std::string zip_headroom_short(const std::string& folder_path, std::uint64_t floor_bytes) {
    const std::uint64_t size = folder_bytes(folder_path);
    // A deflated archive is rarely larger than its input; 1 % covers the headers and the
    // members that are stored or grow.
    const std::uint64_t needed = size + size / 100;
    const std::uint64_t free = free_disk_bytes(folder_path);
    const std::uint64_t usable = free > floor_bytes ? free - floor_bytes : 0;
    if (needed <= usable) return {};
    return fmt::format("the archive needs up to {} but only {} are free above the {} kept free on the drive",
                       gib(needed), gib(usable), gib(floor_bytes));
}

}  // namespace vellumir
