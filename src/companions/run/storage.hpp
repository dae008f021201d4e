#pragma once
// The run's backup destination: the storage back-end its configuration names, with the settings
// read from that configuration. The back-ends themselves take only their own settings.

#include <memory>

#include "companions/files/s3_backend.hpp"
#include "companions/files/storage_backend.hpp"
#include "companions/run/config.hpp"

namespace vellumir {

// The S3 settings of a run configuration.
S3Settings s3_settings_from(const BackupConfig& config);

// The backend a run's `storage_type` names; a ConfigurationError for a type this build cannot
// deliver to.
std::shared_ptr<StorageBackend> make_storage_backend(const BackupConfig& config);

}  // namespace vellumir
