#pragma once
// Probes of the backup destination: what kind of file system it is and how fast it takes writes.

#include <nlohmann/json.hpp>

#include <string>

namespace vellumir {

// True for a path on a network file system (NFS, SMB/CIFS and the like) or written as a UNC path.
bool is_network_path(const std::string& path);
// Writes, syncs and removes a few small files under `path` and answers the timings
// ({"files", "avg_ms", "max_ms", "total_ms"}); an unwritable folder raises.
nlohmann::json measure_write_profile(const std::string& path);

}  // namespace vellumir
