#pragma once
// The tile export settings a run raised on the portal and has not yet put back. The tile route
// records each raised setting in the run's tile settings table with the value to put back; the
// restores clear what they put back. The results report and the console summary name what is
// still raised when the run ends.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vellumir {

class BackupState;

// The settings of one table entry that still need putting back, in the order they are restored:
// "exportTilesAllowed" (recorded as false) and "maxExportTilesCount" (recorded, and not the
// raised limit itself).
std::vector<std::string> tile_settings_to_restore(const nlohmann::json& entry);

// The value a setting of an entry is put back to, as the restore sends it in its form.
std::string tile_setting_restore_value(const nlohmann::json& entry, const std::string& setting);

struct TileSettingsLeft {
    std::string id;
    std::string title;  // from the item registry; empty when it does not know the id
    // Each setting still raised with the value it is to be put back to, as the portal takes it.
    std::vector<std::pair<std::string, std::string>> settings;
};

// The services with a setting still raised, by id.
std::vector<TileSettingsLeft> tile_settings_left(BackupState& state);

}  // namespace vellumir
