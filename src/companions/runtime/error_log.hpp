#pragma once
// The error log: one redacted, time-stamped entry per run-level failure, in "error_log.txt"
// under the configured save path (the system's temporary folder until one is set). It lives
// outside the backup folder so that it survives the removal of a failed run's folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace vellumir {

inline constexpr std::string_view kErrorLogName = "error_log.txt";

void set_error_log_save_path(const std::string& path) noexcept;
// The file that write_error_log appends to now.
std::filesystem::path error_log_path();

// Appends "<YYYY-MM-DD HH:MM:SS> [<org_name>] <message>" (redacted, one line). Never throws:
// it is called from failure handlers that have no guard of their own. When the save path
// cannot be written, the entry goes to the temporary folder instead.
void write_error_log(std::string_view message, std::string_view org_name = {}) noexcept;

}  // namespace vellumir
