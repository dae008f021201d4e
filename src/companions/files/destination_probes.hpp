#pragma once
// Probes of the backup destination: what kind of file system it is and how fast it takes writes.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vellumir {

// True for a path on a network file system (NFS, SMB/CIFS and the like) or written as a UNC path.
bool is_network_path(const std::string& path);
// Writes, syncs and removes a few small files under `path` and answers the timings
// ({"files", "avg_ms", "max_ms", "total_ms"}); an unwritable folder raises.
nlohmann::json measure_write_profile(const std::string& path);

// The end-of-run judgement of the backup's speed: (slow, rate in MB/s of 1,000,000 bytes). A run
// is slow when it wrote under kSlowBackupMBps over its export window; a window shorter than
// kMinJudgedWindowSeconds (or a size of nothing) is too short to judge and never slow.
inline constexpr double kSlowBackupMBps = 5.0;
inline constexpr double kMinJudgedWindowSeconds = 60.0;
std::pair<bool, double> assess_throughput(std::uint64_t bytes, double seconds);

// A report advisory: (title, body).
using Advisory = std::optional<std::pair<std::string, std::string>>;
// A slow backup to a local disk: `status` is the write probe's answer (null when it has not
// measured), `base` the destination folder, `rate` what assess_throughput measured.
Advisory slow_backup_advisory(const nlohmann::json& status, const std::string& base, double rate);
// A slow backup to a network share.
Advisory slow_network_destination_advisory(const std::string& base, double rate);

}  // namespace vellumir
