#pragma once
// Geodata written by GDAL for the sample organization: for each feature service, a File
// Geodatabase (zipped), a GeoPackage, a zipped shapefile set and a zipped CSV set holding exactly
// the rows its model declares; for each File Geodatabase item, a zipped geodatabase. The files are
// made once per build by vellumir-sample-geodata (ogr2ogr) into the build tree, each in a folder
// named by a hash of what it holds, so a fake serves one only for a model that matches it and
// falls back to its hand-made bytes otherwise (a test's changed counts, a build without GDAL).

#include "support/fake_org.hpp"
#include "support/fake_service.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {

// One table of a geodatabase as the sample declares it.
struct GeoTable {
    std::string name;          // as GDAL stores it: see geodata_table_name
    bool spatial = true;       // a feature class (points) or a plain table
    std::int64_t rows = 0;     // live rows
    std::int64_t deleted = 0;  // rows written and then deleted
    std::int64_t attachments = 0;  // rows of its "<name>__ATTACH" table; 0: no such table
};

// What one geodata set holds: the geodatabase folder's name (without ".gdb"), its tables, and the
// size its zipped geodatabase is brought to by a text member beside the folder (0: as written).
struct GeodataPlan {
    std::string gdb_name;
    std::vector<GeoTable> tables;
    std::int64_t fgdb_zip_size = 0;
};

// A layer name as a geodatabase table name: ASCII characters other than letters, digits and "_"
// become "_", a leading digit gets a "_" before it; other characters (non-ASCII letters) stay.
std::string geodata_table_name(const std::string& layer_name);

// The geodata of a feature service: its layers, then its tables. A layer whose definition holds
// attachments (hasAttachments, else a non-zero attachment count) gets an attachment table.
GeodataPlan service_geodata(const FakeService& service);
// The geodata of a File Geodatabase file item: one feature class named after the file, of one
// row per 4 KiB of the declared size (at least one), its archive of the declared size (a size
// below the archive GDAL writes leaves it as written).
GeodataPlan file_item_geodata(const FakeItem& item);
// Every plan of an organization that gets files: its services (Item Export, replicas, fallbacks)
// and its File Geodatabase items.
std::vector<GeodataPlan> organization_geodata(const FakeOrg& org);

// Small geodata sets the engine's own file checks are tested on, by name: written with the
// sample's (vellumir-sample-geodata) into the same folder.
const std::vector<std::pair<std::string, GeodataPlan>>& geodata_check_cases();
// The plan of a check case; throws for an unknown name.
const GeodataPlan& geodata_check_case(const std::string& name);

// The folder a plan's files live in, below `root`.
std::filesystem::path geodata_folder(const std::filesystem::path& root, const GeodataPlan& plan);
// Where this build keeps the sample's files.
std::filesystem::path sample_geodata_root();

enum class GeodataFile { Fgdb, GeoPackage, Shapefile, Csv };
// The bytes of a plan's file from this build's set; nothing when the build made none for it.
std::optional<std::string> sample_geodata(const GeodataPlan& plan, GeodataFile kind);

// Writes a plan's four files into geodata_folder(root, plan) with `ogr2ogr`; a folder that exists
// already is kept (another run made it). Throws when a GDAL command fails.
void write_geodata(const std::filesystem::path& root, const GeodataPlan& plan, const std::string& ogr2ogr = "ogr2ogr",
                   const std::string& ogrinfo = "ogrinfo");

}  // namespace vellumir::testing
