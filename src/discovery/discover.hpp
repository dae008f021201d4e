#pragma once
// The discovery phase of a run: finds the items the run backs up and leaves them, their counts
// and their maps on the run state for the export loop and the reports.

#include "companions/run/config.hpp"
#include "companions/run/state.hpp"

#include <memory>

namespace vellumir::discovery {

// Runs once per run on the run's own thread, after sign-in. Returns nothing: the published
// list is state->items, every item pre-registered in the item registry. Raises NoItemsWarning
// when nothing is left to back up, ConfigurationError when a search cannot produce a
// trustworthy list (the backup folder is then already removed), and the cancellation interrupt.
// The configuration is written back where validation rewrites a filter.
void discover_items(const std::shared_ptr<BackupState>& state, BackupConfig& config);

}  // namespace vellumir::discovery
