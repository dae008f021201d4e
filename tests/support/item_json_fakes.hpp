#pragma once
// The portal's item-resource endpoints for items defined by JSON: the bulk resource export (a
// zip of the item's resources, or one of the answers a portal gives for an item without any),
// the resource listing and the single resource. Faults per call come from FakePortal::script.

#include "support/fake_portal.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace vellumir::testing {

// Registers the endpoints on `portal`; they read each item's `resources` and
// `resources_export` (see FakeItem).
void install_item_json_routes(FakePortal& portal);

// A zip (deflate) holding the named entries, as the bulk export answers.
std::string make_resources_zip(const std::vector<std::pair<std::string, std::string>>& entries);

// The temporary files of bodies under way (".vellumir-<hex>.part") anywhere below `folder`.
std::vector<std::filesystem::path> part_files(const std::filesystem::path& folder);
// Waits (at most a minute) until one of them below `folder` holds at least `bytes` bytes.
bool wait_for_part_file(const std::filesystem::path& folder, std::uintmax_t bytes);

}  // namespace vellumir::testing
