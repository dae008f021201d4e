#pragma once
// The tile route: backs up a hosted tile layer or vector tile service as the tile package its
// exportTiles job produces, with the style file of a vector tile service, and puts back every
// tile export setting it changed on the service.
//
// The route is the `export_tiles` entry of the route table (routes.hpp), which runs it under the
// run's time limit. Requests built from the item's URL carry the token only where the trusted-host
// rule allows; the admin edits always carry the current token in the form, never the one the
// stored edit address was built with.

#include "harvest/routes.hpp"

#include <functional>
#include <string>

namespace vellumir::harvest {

// One call of the tile route, without a time limit: a final result text, or nothing when the item
// was queued for another attempt or left for the run's finalisation.
RouteAnswer export_tiles_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                               const std::string& folder_for_path);

// Saves the vector tile service's style document as "Styles/<id>.json" in the item's export
// folder. True when written; false for anything but an HTTP 200 JSON answer that is not an error
// envelope, and for every failure (logged, never raised).
bool _get_style_file(const StatePtr& state, const BackupConfig& config, const PortalItem& item,
                     const std::string& folder_for_path);

// The package download the route calls (the download engine's download_with_resume by default);
// tests replace it to raise what the engine lets through. Empty restores the default.
using TileDownloadFn = std::function<std::string(const StatePtr& state, const std::string& url,
                                                 const std::string& save_path, const PortalItem& item)>;
void set_tile_package_download(TileDownloadFn fn);

}  // namespace vellumir::harvest
