#pragma once
// The retry phase: after the first export loop, the queues it filled are drained in a fixed
// order of passes, each with its own route and attempt number, and every item still without an
// outcome gets its final one.

#include <memory>

namespace vellumir {
class BackupState;
struct BackupConfig;
class CsvWriter;
class InventoryFile;
}  // namespace vellumir

namespace vellumir::retry {

// Runs the retry passes and the finalisation once. The inventory pair is the one the export
// loop wrote to; the caller closes it. A cancellation interrupt or an error that left the
// sequence is raised again after the finalisation ran.
void run_retry_passes(const std::shared_ptr<BackupState>& state, const std::shared_ptr<const BackupConfig>& config,
                      const std::shared_ptr<CsvWriter>& csv_writer, const std::shared_ptr<InventoryFile>& csv_file);

// Gives the export loop's early retries the corrupt-feature isolation and the attachment-free
// retry (the courier's hooks); called when a run starts.
void register_retry_hooks();

}  // namespace vellumir::retry
