/*
 * Chooses the run's back-end by comparing its storage type, case included, with three fixed names,
 * and builds it from the matching settings alone. Any other value, the empty one included, ends in
 * a thrown SettingError, so a caller never has to handle a null pointer.
 */
#include "companions/run/storage.hpp"

#include "companions/files/azure_backend.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"

namespace vellumir {

S3Settings s3_settings_from(const BackupConfig& config) {
    S3Settings settings;
    settings.bucket = config.s3_bucket;
    // An empty region falls back to us-east-1; the other fields pass through unchanged, empty or
    // not.
    settings.region = config.s3_region.empty() ? std::string("us-east-1") : config.s3_region;
    settings.endpoint = config.s3_endpoint;
    settings.access_key = config.s3_access_key;
    settings.secret_key = config.s3_secret_key;
    return settings;
}

std::shared_ptr<StorageBackend> make_storage_backend(const BackupConfig& config) {
    if (config.storage_type == "local") return std::make_shared<LocalFolderBackend>(config.save_path);
    if (config.storage_type == "s3") return std::make_shared<S3Backend>(s3_settings_from(config));
    if (config.storage_type == "azure")
        return std::make_shared<AzureBackend>(azure_settings_from(config.azure_connection_string, config.azure_container));
    throw SettingError::invalid("storage_type", "expected \"local\", \"s3\" or \"azure\", got '" + config.storage_type + "'");
}

}  // namespace vellumir
