#pragma once
// The export-method preferences: which feature-service route worked for an item, remembered per
// portal between runs in a JSON file (see preferences_path).

#include <nlohmann/json.hpp>

#include <filesystem>

namespace vellumir {

class BackupState;

void load_preferences(BackupState& state);
void save_preferences(BackupState& state);
std::filesystem::path preferences_path();
void set_preferences_path(std::filesystem::path path);  // tests; empty restores the default
// The remembered table (an object), as the routing of items reads it.
nlohmann::json export_preferences();

}  // namespace vellumir
