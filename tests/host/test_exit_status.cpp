// The exit status of a run that returned, from what the run left on its state: a scheduler must
// tell a backup that never reached its destination from a delivered one and from a failed run.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companions/item/portal_item.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "host/exit_status.hpp"

namespace vellumir::testing {
namespace {

TEST(FinishedRunStatus, AnUndeliveredBackupHasAStatusOfItsOwn) {
    struct Case {
        const char* name;
        int saved = 0, failed = 0, degraded = 0, unverified = 0;
        std::vector<std::string> failed_uploads;
        bool disk_stop = false;
        int signal = 0;
        const char* phase = "Complete";
        int status;
    };
    const std::string refused = "Upload failed: AccessDenied (403)";
    const std::string partial = "Failed to upload 3 of 40 files after retries";
    const Case cases[] = {
        {.name = "every item saved and delivered", .saved = 2, .status = 0},
        {.name = "items not saved", .saved = 1, .failed = 1, .status = 2},
        {.name = "items saved in part", .saved = 1, .degraded = 1, .status = 3},
        // Saved whole but never checked against the portal: not a complete backup either.
        {.name = "contents not verified", .saved = 1, .unverified = 1, .status = 3},
        // A scheduler that sees 3 keeps the night's backup: items missing from it must win.
        {.name = "items not saved beside items saved in part", .saved = 1, .failed = 1, .degraded = 1, .status = 2},
        {.name = "items not saved beside contents not verified", .failed = 1, .unverified = 2, .status = 2},
        {.name = "upload refused", .saved = 2, .failed_uploads = {refused}, .status = 4},
        {.name = "upload partly done", .saved = 2, .failed_uploads = {partial}, .status = 4},
        // None of the backup is where it was to be, whatever its items.
        {.name = "upload refused after failed items", .saved = 1, .failed = 1, .failed_uploads = {refused}, .status = 4},
        {.name = "upload partly done after items saved in part",
         .saved = 1, .degraded = 1, .failed_uploads = {partial, refused}, .status = 4},
        {.name = "a low-disk stop stays a failure", .saved = 1, .failed_uploads = {refused}, .disk_stop = true, .status = 1},
        {.name = "a stop by SIGTERM", .saved = 1, .failed = 1, .signal = SIGTERM, .phase = "Cancelling", .status = 143},
        {.name = "a signal the run finished despite", .saved = 1, .failed_uploads = {partial}, .signal = SIGHUP, .status = 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupState state;
        state.item_registry = std::make_shared<ItemRegistry>();
        int n = 0;
        const auto add = [&](ItemStatus status, const char* flag) {
            const std::string id = "item" + std::to_string(n++);
            auto record = state.item_registry->register_item(PortalItem{id, "Item " + id, "Feature Service"});
            if (flag != nullptr) record->set_flag(flag, true);
            StatusUpdate update;
            update.is_final = status == ItemStatus::FAILED;
            state.item_registry->update_status(id, status, update);
        };
        for (int i = 0; i < c.saved; ++i) add(ItemStatus::SUCCESS, nullptr);
        for (int i = 0; i < c.degraded; ++i) add(ItemStatus::SUCCESS, "gpkg_only");
        for (int i = 0; i < c.unverified; ++i) add(ItemStatus::SUCCESS, "export_not_verified");
        for (int i = 0; i < c.failed; ++i) add(ItemStatus::FAILED, nullptr);
        state.failed_uploads = c.failed_uploads;
        state.disk_stop.store(c.disk_stop);
        state.current_phase.set(std::optional<std::string>(c.phase));
        EXPECT_EQ(host::finished_run_status(state, c.signal), c.status);
    }
}

}  // namespace
}  // namespace vellumir::testing
