#include "companions/files/storage_backend.hpp"

#include <filesystem>
#include <system_error>

#include "companions/files/azure_backend.hpp"
#include "companions/files/s3_backend.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"

namespace vellumir {

bool StorageBackend::upload_text_blob(const std::string& /*text*/, const std::string& /*backup_name*/,
                                      const std::string& /*blob_name*/) {
    return false;
}

std::string LocalFolderBackend::upload(const std::string& local_path, const std::string& /*backup_name*/,
                                       const UploadOptions& /*options*/) {
    // The backup was written in place; "uploading" only confirms that it is still there.
    last_upload_failures.clear();
    std::error_code ec;
    if (std::filesystem::exists(local_path, ec)) return "success";
    last_upload_failures.emplace_back(local_path, "not found");
    return "Local backup not found: " + local_path;
}

std::string LocalFolderBackend::get_backup_location(const std::string& backup_name) const {
    return (std::filesystem::path(save_path_) / backup_name).string();
}

void LocalFolderBackend::cleanup_local(const std::string& /*folder_path*/, const std::string& /*archive_path*/,
                                       bool /*delete_local*/) {
    // The local copy is the backup itself: never removed here.
}

std::shared_ptr<StorageBackend> make_storage_backend(const BackupConfig& config) {
    if (config.storage_type == "local") return std::make_shared<LocalFolderBackend>(config.save_path);
    if (config.storage_type == "s3") return std::make_shared<S3Backend>(s3_settings_from(config));
    if (config.storage_type == "azure")
        return std::make_shared<AzureBackend>(azure_settings_from(config.azure_connection_string, config.azure_container));
    throw ConfigurationError("storage_type must be 'local', 'azure' or 's3', not '" + config.storage_type + "'");
}

}  // namespace vellumir
