#pragma once
// The export-method preferences: which feature-service route worked for an item, remembered per
// portal between runs in a JSON file (see preferences_path).

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vellumir {

class BackupState;

void load_preferences(BackupState& state);
void save_preferences(BackupState& state);
std::filesystem::path preferences_path();
void set_preferences_path(std::filesystem::path path);  // tests; empty restores the default
// The remembered table (an object), as the routing of items reads it.
nlohmann::json export_preferences();
// The route remembered for the item ("export_fs", "create_replica"), or none.
std::optional<std::string> get_preferred_method(const BackupState& state, const std::string& item_id);
// Remembers `method` as the feature-service route that worked for the item, so that the next
// run's routing tries it first; saved with the other preferences at the end of the run.
void record_nonstandard_success(const BackupState& state, const std::string& item_id, const std::string& method,
                                bool is_agol);

}  // namespace vellumir
