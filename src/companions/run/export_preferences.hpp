#pragma once
// Small companions of the run orchestrator: the memory manager's start-up steps, the short
// date-time text, the destination probes, path forms, the category schema, the export-method
// preferences, the Portal-diagnostics switch and its probes, and the lock that guards our own
// use of the process environment.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {

class BackupState;
struct BackupConfig;

// Every setenv/getenv of ours happens under this lock: the environment is shared by every run
// in the process and is not safe to change while another thread reads it.
std::mutex& environment_mutex();
// getenv under the lock; none when unset.
std::optional<std::string> get_environment(const char* name);

// ---- Console ----
// Writes `text` and a line end to the run's standard output: the host's hook on the state when
// it has one, else the process's standard output, flushed at once. Callers redact first.
void print_line(const BackupState* state, std::string_view text);

// ---- Memory manager ----
// Sets aside a small reserve that is given back when memory runs out, so that the run can still
// log and clean up.
void allocate_padding();
// Logs the process's resident memory at INFO: "Memory status (<label>): ...".
void log_memory_status(std::string_view label);

// ---- Localization ----
// "2025-03-05 14:07:09" in local time.
std::string format_datetime_short(std::chrono::system_clock::time_point value);

// ---- Destination probes ----
// True for a path on a network file system (NFS, SMB/CIFS and the like) or written as a UNC path.
bool is_network_path(const std::string& path);
// Writes, syncs and removes a few small files under `path` and answers the timings
// ({"files", "avg_ms", "max_ms", "total_ms"}); an unwritable folder raises.
nlohmann::json measure_write_profile(const std::string& path);

// ---- Path utilities ----
// A path on a mapped network drive in its UNC form, and whether it was replaced. Drive letters
// do not exist here, so a path comes back unchanged.
std::pair<std::string, bool> resolve_mapped_drive(const std::string& path);
// The extended-length form of a path; paths are not length-limited here, so it is the path itself.
std::string to_extended_path(const std::string& path);

// ---- Categories ----
// The organization's category paths ("/Categories/Utilities/Water"), in schema order; none when
// the schema cannot be had (no portal client, or the portal has none).
std::optional<std::vector<std::string>> fetch_category_schema(const BackupState& state);
// A user's category text in the schema's path form: trimmed, "\" as "/", no doubled or trailing
// "/", and under "/Categories" when the user left the root out.
std::string normalize_category_input(std::string_view text);

// ---- Export-method preferences ----
// Remembered per portal between runs, in a JSON file (see preferences_path).
void load_preferences(BackupState& state);
void save_preferences(BackupState& state);
std::filesystem::path preferences_path();
void set_preferences_path(std::filesystem::path path);  // tests; empty restores the default
// The remembered table (an object), as the routing of items reads it.
nlohmann::json export_preferences();

// ---- Feature switches ----
// Runs the Portal diagnostic probes after discovery; on when VELLUMIR_PORTAL_DIAGNOSTIC is "1".
extern std::atomic<bool> PORTAL_DIAGNOSTIC;

// ---- Portal diagnostics ----
// Times a few read calls against the signed-in portal and prints and logs each answer.
void run_portal_diagnostics(BackupState& state, const BackupConfig& config);

}  // namespace vellumir
