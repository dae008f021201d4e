#pragma once
// The export route of items the portal defines by a JSON document (web maps, apps, dashboards,
// StoryMaps, Web Experiences...): the item's resources as one zip, its JSON as one file, and the
// outcome recorded by the route itself. The route table binds it under the run's time limit.

#include "harvest/item_json/resource_files.hpp"
#include "harvest/routes.hpp"

#include <string>

namespace vellumir::harvest {

// The route body, without the time limit: nothing when the item was queued on `retry_items`, or
// when the run was cancelled or the route's time limit passed before it was done (its streams and
// waits end then, keeping nothing), otherwise the item's final result text.
RouteAnswer download_json_with_resources_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                               const std::string& folder_for_path, int turn);

}  // namespace vellumir::harvest
