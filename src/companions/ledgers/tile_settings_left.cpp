/*
 * Works out from the run's table of recorded tile settings which ones still need putting back and
 * with what value. Both helpers read a single entry; the listing applies them to each entry under
 * the ledger lock and adds titles afterwards.
 */
#include "companions/ledgers/tile_settings_left.hpp"

#include <mutex>

#include "companions/net/session.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"

namespace vellumir {

namespace {

// The limit the tile route raises a service to; a recorded limit equal to it needs no restore.
constexpr double kRaisedTileLimit = 500000;

}  // namespace

std::vector<std::string> tile_settings_to_restore(const nlohmann::json& entry) {
    std::vector<std::string> out;
    if (!entry.is_object()) return out;
    const auto allowed = entry.find("exportTilesAllowed");
    if (allowed != entry.end() && allowed->is_boolean() && !allowed->get<bool>()) out.emplace_back("exportTilesAllowed");
    const auto limit = entry.find("maxExportTilesCount");
    // A recorded 100000 is listed, while 500000 or null is not.
    if (limit != entry.end() && !limit->is_null() && !(limit->is_number() && limit->get<double>() == kRaisedTileLimit))
        out.emplace_back("maxExportTilesCount");
    return out;
}

std::string tile_setting_restore_value(const nlohmann::json& entry, const std::string& setting) {
    // A fixed text is enough, as this setting is listed only when false was recorded.
    if (setting == "exportTilesAllowed") return "false";
    const auto value = entry.is_object() ? entry.value(setting, nlohmann::json()) : nlohmann::json();
    // A string goes out without JSON quotes; a number such as 100000 becomes "100000".
    return value.is_string() ? value.get<std::string>() : json_dumps(value);
}

std::vector<TileSettingsLeft> tile_settings_left(BackupState& state) {
    std::vector<TileSettingsLeft> out;
    {
        std::lock_guard lock(state.capability_ledger_lock);
        const auto& table = state.reset_tile_settings_dict;
        if (!table.is_object()) return out;
        for (auto it = table.begin(); it != table.end(); ++it) {
            TileSettingsLeft left{it.key(), "", {}};
            for (const auto& name : tile_settings_to_restore(it.value()))
                left.settings.emplace_back(name, tile_setting_restore_value(it.value(), name));
            if (!left.settings.empty()) out.push_back(std::move(left));
        }
    }
    // Titles are looked up after the ledger lock is released, so it is not held during registry
    // calls.
    if (const auto registry = state.item_registry)
        for (auto& left : out)
            if (const auto record = registry->get(left.id)) left.title = record->item().title;
    return out;
}

}  // namespace vellumir
