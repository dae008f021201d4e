#pragma once
// The entry point of a backup run.

#include <memory>

namespace vellumir {
class BackupState;
struct BackupConfig;
class StorageBackend;
}  // namespace vellumir

namespace vellumir::conductor {

// Runs one backup. Returns normally after a complete run, a cancellation, a discovery that found
// nothing, and an interactive run's disk-full stop; otherwise raises. An error the run has
// already logged and reported is marked (vellumir::is_failure_handled) before it leaves.
void run_backup(std::shared_ptr<BackupConfig> config, std::shared_ptr<BackupState> state,
                std::shared_ptr<StorageBackend> storage_backend);

}  // namespace vellumir::conductor
