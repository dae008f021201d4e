// The retry phase's driver, its cancellation test and the finalisation.

#include "retry/passes_detail.hpp"

#include "companions/run/disk_guard.hpp"
#include "companions/run/state.hpp"

namespace vellumir::retry {

// The last initialiser reads the member state because state_in has been moved from by then, so the
// class must declare state before _cancel. A null state leaves _cancel empty.
RetryContext::RetryContext(StatePtr state_in, ConfigPtr config_in, std::shared_ptr<CsvWriter> writer,
                           std::shared_ptr<InventoryFile> file)
    : state(std::move(state_in)),
      config(std::move(config_in)),
      csv_writer(std::move(writer)),
      csv_file(std::move(file)),
      _cancel(state ? state->cancel_check : std::function<bool()>{}) {}

// Needs non-null state and config. The stop flag is read first, then the disk test, and the
// callback is asked last; an empty callback counts as not cancelled.
bool RetryContext::_cancelled() const {
    if (state->_cancelled.load()) return true;
    if (disk_should_stop(*state, *config)) return true;
    if (_cancel) return _cancel();
    return false;
}

// STAND-IN until the driver lands.
void RetryContext::_finalize() {}
void RetryContext::_safe_finalize(const std::optional<std::string>&) {}

void run_retry_passes(const StatePtr&, const ConfigPtr&, const std::shared_ptr<CsvWriter>&,
                      const std::shared_ptr<InventoryFile>&) {}

void register_retry_hooks() {}

}  // namespace vellumir::retry
