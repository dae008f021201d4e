// The run's backup folder: "<prefix>_YYYY-MM-DD_HH-MM-SS" under the save path, made only after
// the save path has passed its length, existence and write checks.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "companions/runtime/clock.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/console.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;

namespace {

// Compared with a count of characters, not bytes.
constexpr std::size_t kMaxPathChars = 32000;

// Local time to the second, such as "2025-03-05_14-07-09". Two calls within one second give the
// same text, which is why the folder creation below has to deal with clashes.
std::string folder_stamp(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return buf;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" takes two bytes and
// counts as one.
std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Unique per run, not only per process: two runs of one process may probe at the same moment.
std::string probe_name() {
    static std::atomic<unsigned long> counter{0};
    return fmt::format(".write_test_{}_{}.tmp", ::getpid(), counter.fetch_add(1));
}

// Creates, fills, closes and removes a small file, which tests real access where mode bits alone
// could mislead. Returns quietly on success and throws OsError at the first step that fails.
void write_probe(const std::string& save_path) {
    const fs::path probe = fs::path(save_path) / probe_name();
    std::error_code ec;
    {
        // Cleared so that an old error from an earlier call is not reported as the cause.
        errno = 0;
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        if (out) out << "test";
        // Closed explicitly because buffered bytes may reach the file system only now, and a
        // failure in the destructor would go unseen.
        if (out) out.close();
        if (!out) ec = std::error_code(errno ? errno : EIO, std::generic_category());
    }
    // Removal is part of the test: a probe that cannot be deleted also counts as a failure.
    if (!ec) fs::remove(probe, ec);
    if (!ec) return;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted || ec == std::errc::read_only_file_system)
        throw OsError("Cannot write to directory: " + save_path +
                      "\nCheck the folder's owner and mode (ls -ld): the user the backup runs as needs write permission "
                      "there.");
    throw OsError("Cannot write to directory: " + save_path + "\nError: " + ec.message());
}

}  // namespace

// Returns the path of a folder this call has created itself, and throws if a check or the creation
// fails. A resolved mapped drive is written back to the configuration, so later readers of
// save_path see the same location.
std::string _create_backup_directory(BackupConfig& config) {
    auto [resolved, changed] = resolve_mapped_drive(config.save_path);
    if (changed) {
        logging::root().info("Resolved mapped drive to UNC: " + config.save_path + " -> " + resolved);
        print_line(nullptr, "Resolved mapped drive to UNC path: " + resolved);
        config.save_path = resolved;
    }
    const std::string save_path = config.save_path;
    // The prefix names one folder; it may not lead anywhere else.
    const std::string& prefix = config.filename_prefix;
    if (!BackupConfig::usable_filename_prefix(prefix))
        throw ConfigurationError("The file name prefix may not contain path separators: " + prefix);
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string path = (fs::path(save_path) / (config.filename_prefix + "_" + folder_stamp(now))).lexically_normal().string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    if (char_count(path) > kMaxPathChars)
        throw OsError(
            "The chosen directory path is too long even for Windows extended-length paths. Please choose a shorter "
            "location.");

    std::error_code ec;
    // With an error code, exists returns false instead of throwing, so a path that cannot be
    // examined ends here as well as one that is missing.
    if (!fs::exists(save_path, ec)) {
        bool parent_ok = false;
        try {
            const fs::path parent = fs::path(save_path).parent_path();
            // A bare relative name such as "backup" has an empty parent and gets the second
            // message. This exists overload may throw, which is treated as an unreachable parent.
            parent_ok = !parent.empty() && fs::exists(parent);
        } catch (const std::exception&) {
            parent_ok = false;
        }
        const std::string detail =
            parent_ok ? "Parent directory exists; only the leaf folder is missing."
                      : "Parent directory is also unreachable (drive/server/share may be offline, the share may not "
                        "exist, or you may lack traverse permission).";
        throw OsError("The chosen directory cannot be accessed: " + save_path + "\n" + detail +
                      "\nCheck the path, choose a different location, or check the owner and mode of the folders on "
                      "the way to it (ls -ld).");
    }
    // Comes before the run's folder is made, so an unwritable save path leaves no empty folder
    // behind.
    write_probe(save_path);

    // Two runs started in the same second must not share a folder: the later one takes the
    // next second's name.
    for (;;) {
        // Creation itself is the test: it returns false if the folder is already there, so of two
        // runs only one can get true for a name. Other errors throw and leave the loop.
        if (fs::create_directory(to_extended_path(path))) break;
        // If the name for 14:07:09 is taken, wait until the clock shows at least 14:07:10 and
        // build a new name.
        const std::time_t wait_until = now + 1;
        while (std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) < wait_until) sleep_for(0.05);
        // Read again because the wait may have ended later than the second it aimed for.
        now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        path = (fs::path(save_path) / (config.filename_prefix + "_" + folder_stamp(now))).lexically_normal().string();
    }
    return path;
}

}  // namespace vellumir::conductor
