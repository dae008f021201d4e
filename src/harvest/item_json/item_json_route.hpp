#pragma once
// The export route of items the portal defines by a JSON document (web maps, apps, dashboards,
// StoryMaps, Web Experiences...): the item's resources as one zip, its JSON as one file, and the
// outcome recorded by the route itself. The route table binds it under the run's time limit.

#include "harvest/routes.hpp"

#include <cstdint>
#include <string>

namespace vellumir::harvest {

// A resource that is JSON is written again indented by two spaces only up to this size; above it
// it is kept byte for byte. The JSON files among an app's or story's resources stay far below it
// (tens to hundreds of kilobytes, the largest seen a few megabytes), and re-indenting one at the
// bound holds up to about 28 times its size for a moment (the body, its ordered tree, the new
// text; measured on the densest shapes of JSON, bench_resource_memory).
inline constexpr std::uint64_t kResourceReindentBytes = 4ULL << 20;
// What re-indenting is counted as holding per byte of the resource, and what all re-indents of
// the process may hold at once, whatever the number of workers (two resources at the bound):
// 256 MiB.
inline constexpr std::uint64_t kReindentCostPerByte = 32;
inline constexpr std::uint64_t kReindentBudgetBytes = 2 * kResourceReindentBytes * kReindentCostPerByte;

// The route body, without the time limit: nothing when the item was queued on `retry_items`
// (or the run was already cancelled), otherwise the item's final result text.
RouteAnswer download_json_with_resources_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                               const std::string& folder_for_path, int turn);

}  // namespace vellumir::harvest
