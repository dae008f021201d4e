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

// The end-of-run judgement of the backup's speed: (slow, rate in MB/s of 1,000,000 bytes). Most of
// a small backup's export window is spent waiting on the portal, not writing, so a rate is judged
// only for a backup of at least kMinJudgedBytes over at least kMinJudgedWindowSeconds; it is slow
// under kSlowBackupMBps. `write_profile` is the write probe's answer for a destination that was
// probed (a local disk; null when the probe measured nothing): there the disk is blamed only when
// the probe also found small files slow to write (kSlowProbeFileMs or more per file on average).
// A destination without a probe (a network share) passes nullptr.
inline constexpr double kSlowBackupMBps = 5.0;
inline constexpr double kMinJudgedWindowSeconds = 60.0;
inline constexpr std::uint64_t kMinJudgedBytes = 1'000'000'000;
inline constexpr double kSlowProbeFileMs = 50.0;
std::pair<bool, double> assess_throughput(std::uint64_t bytes, double seconds, const nlohmann::json* write_profile);

// A report advisory: (title, body).
using Advisory = std::optional<std::pair<std::string, std::string>>;
// A slow backup to a local disk: `status` is the write probe's answer (null when it has not
// measured), `base` the destination folder, `rate` what assess_throughput measured.
Advisory slow_backup_advisory(const nlohmann::json& status, const std::string& base, double rate);
// A slow backup to a network share.
Advisory slow_network_destination_advisory(const std::string& base, double rate);

}  // namespace vellumir
