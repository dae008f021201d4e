#include "companions/files/storage_backend.hpp"

#include <filesystem>
#include <system_error>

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

}  // namespace vellumir
