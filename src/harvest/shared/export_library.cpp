/*
 * Holds the fixed settings the export routes work from: the fallback-format records and the table
 * of time limits. A route's limit is found by its name in that table, and the row's cancel list
 * and factor become the wrapper's settings. A route therefore needs a row here before it can run
 * under a limit.
 */
#include "harvest/shared/export_library.hpp"

#include "companions/run/state.hpp"

#include <stdexcept>

namespace vellumir::harvest {

// Values are matched by position, and each attribute name must stay paired with the member pointer
// after it.
const FallbackFormat FMT_SHP = {"Shapefile", "shapefile",  "SHP ONLY", "zip", true, "shp_count", &BackupState::shp_count,
                                "shp_only",  &ItemState::shp_only, "SHP Only", "shp_success", 40};
const FallbackFormat FMT_CSV = {"CSV",      "CSV",         "CSV ONLY", "zip", true, "csv_count", &BackupState::csv_count,
                                "csv_only", &ItemState::csv_only, "CSV Only", "csv_success", 20};
const FallbackFormat FMT_GPKG = {"GeoPackage", "GeoPackage", "GPKG ONLY", "gpkg", false, "gpkg_count",
                                 &BackupState::gpkg_count, "gpkg_only", &ItemState::gpkg_only, "GPKG Only",
                                 "gpkg_success", 40};

const std::vector<RouteTimeLimit>& route_time_limits() {
    // Never destroyed: route workers outlive the run that started them.
    static const auto* table = new std::vector<RouteTimeLimit>{
        {"export_tiles", {}, 1.0},
        {"export_fs", {"create_replica"}, 0.75},
        {"create_replica", {"export_fs"}, 1.0},
        {"get_tracking_services", {}, 1.0},
        {"export_degraded_supplement", {}, 1.0},
        {"try_shp_or_csv", {"create_replica"}, 1.0},
        {"download_static", {}, 1.0},
        {"download_json_with_resources", {}, 1.0},
    };
    return *table;
}

// With a run limit of 60 minutes, "export_fs" gets 45 through its factor 0.75.
TimeLimit route_time_limit(std::string_view operation) {
    for (const auto& r : route_time_limits())
        if (r.operation == operation) return timeout(r.cancels, r.factor);
    throw std::out_of_range("no time limit is bound for route " + std::string(operation));
}

}  // namespace vellumir::harvest
