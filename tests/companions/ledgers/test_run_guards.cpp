// The low-disk guard.
#include "companions/run/config.hpp"
#include "companions/ledgers/disk_guard.hpp"
#include "companions/run/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace vellumir {
namespace {

// A stop it answers, new or recorded earlier, also cancels the run: a low-disk stop ends the run
// through the cancellation, never through the retry passes and the delivery.
TEST(DiskGuard, StopsBelowTheFloorKeepsTheFirstReasonAndIgnoresAFailedProbe) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> free_bytes;  // none: the probe fails
        bool already_stopped;
        std::string earlier_reason;
        bool stop;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"plenty", DISK_STOP_FLOOR_BYTES, false, "", false, ""},
        {"below", DISK_STOP_FLOOR_BYTES - 1, false, "", true, "free space on the backup drive fell below 1.0 GB"},
        {"earlier_reason_stays", 0, false, "the disk filled during export of X", true, "the disk filled during export of X"},
        {"probe_fails", std::nullopt, false, "", false, ""},
        {"stopped_already", DISK_STOP_FLOOR_BYTES * 10, true, "", true, ""},
    };
    for (const auto& c : cases) {
        BackupState state;
        BackupConfig config;
        state.dirName = "/backup/run";
        state.disk_stop = c.already_stopped;
        state.disk_stop_reason.set(c.earlier_reason);
        std::string probed;
        set_free_space_probe([&](const std::string& path) -> std::uint64_t {
            probed = path;
            if (!c.free_bytes) throw std::filesystem::filesystem_error("no drive", std::make_error_code(std::errc::io_error));
            return *c.free_bytes;
        });
        EXPECT_EQ(disk_should_stop(state, config), c.stop) << c.name;
        EXPECT_EQ(state.disk_stop.load(), c.stop) << c.name;
        EXPECT_EQ(state._cancelled.load(), c.stop) << c.name;
        EXPECT_EQ(state.disk_stop_reason.get(), c.reason) << c.name;
        if (!c.already_stopped) {
            EXPECT_EQ(probed, "/backup/run") << c.name;
        }
    }
    set_free_space_probe(nullptr);
}

}  // namespace
}  // namespace vellumir
