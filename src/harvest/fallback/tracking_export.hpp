#pragma once
// Location-tracking services saved through Export Item (GeoPackage, else Shapefile) into a
// "Location Tracking" folder, and the one-format export the degraded supplements reuse.

#include "harvest/routes.hpp"

#include <string>

namespace vellumir::harvest {

// One export in one format into `output_path`/`output_filename`: submitted, followed for up to
// 40 minutes, downloaded, checked, the temporary item removed (or tagged). Answers the file's
// path; raises an error naming what failed (the copy is then deleted).
std::string _lts_export_format(const StatePtr& state, const PortalItem& item, const std::string& item_title,
                               const std::string& item_id, const std::string& output_path,
                               const std::string& output_filename, const std::string& fmt_id,
                               const std::string& file_ext, bool is_zip);

// The route (the route table's default entry): "Success", "Lost connection", "Backup error",
// or nothing when the success recorder declined the copy.
RouteAnswer get_tracking_services_route(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                        const std::string& folder_for_path);

}  // namespace vellumir::harvest
