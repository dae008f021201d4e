#pragma once
// The item JSON route's reading of an exported item's maps and layers: which maps an app,
// dashboard or story shows, which layers a web map or scene draws. Internal to the route.

#include "harvest/routes.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace vellumir::harvest::item_json {

// Null, false, zero and empty containers and texts count as empty.
bool json_empty(const nlohmann::ordered_json& value);

// Records the maps and layers `item` depends on in the run's three dependency maps and as edges
// of its dependency graph, when the run collects dependencies. Web Experiences and StoryMaps are
// read from `app_json`; every other type from the saved JSON file (`json_path`, else
// "<item_title>_<id>.json" in `subdir`). Each group of rules keeps its own failures (debug line).
void extract_dependencies(const StatePtr& state, const PortalItem& item, const std::string& item_title,
                          const nlohmann::ordered_json& app_json, const std::string& subdir,
                          const std::optional<std::string>& json_path);

}  // namespace vellumir::harvest::item_json
