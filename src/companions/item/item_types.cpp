#include "companions/item/item_types.hpp"

#include <algorithm>

namespace vellumir {

namespace {

// Built on first use and never destroyed: abandoned workers may route items during exit.
const ItemTypeList& make(std::initializer_list<const char*> names) {
    auto* list = new ItemTypeList();
    for (const char* n : names) list->names.emplace_back(n);
    return *list;
}

}  // namespace

bool ItemTypeList::contains(std::string_view type) const {
    return std::find(names.begin(), names.end(), type) != names.end();
}

const ItemTypeList& ItemTypes::download_with_static = make({
    "File Geodatabase", "Shapefile", "CSV", "CSV Collection", "Microsoft Excel", "Microsoft Word",
    "Microsoft PowerPoint", "Visio Document", "PDF", "Image", "GeoJson", "GeoPackage", "KML Collection",
    "Tile Package", "Compact Tile Package", "Vector Tile Package", "Scene Package", "Layer Package", "Map Package",
    "Mobile Map Package", "Project Package", "Project Template", "Geoprocessing Package", "Locator Package",
    "Service Definition", "SQLite Geodatabase", "Notebook", "Code Attachment", "CAD Drawing", "Desktop Style",
    "Layer", "Layer File", "Pro Map", "Pro Report", "Report Template", "Deep Learning Package",
    "Raster function template", "iWork Keynote", "iWork Pages", "iWork Numbers", "Form",
    // One file each as members upload them, in the platform's public item-type list.
    "Mobile Scene Package", "Mobile Basemap Package", "3D Tiles Package", "Rule Package", "Toolbox Package",
    "Esri Classifier Definition", "ArcGIS Pro Add In", "Desktop Add In", "Explorer Add In", "Explorer Map",
    "ArcPad Package", "Windows Mobile Package", "Geoprocessing Sample",
});

const ItemTypeList& ItemTypes::download_SM_EXP = make({
    "Web Map", "Web Scene", "Web Mapping Application", "Dashboard", "StoryMap", "Story Map", "Web Experience",
    "Web Experience Template", "Hub Site Application", "Hub Page", "Site Application", "Site Page",
    "Hub Initiative", "Solution", "Workforce Project", "QuickCapture Project", "Feature Collection",
    "Insights Workbook", "Insights Page", "Mission", "Data Pipeline", "Web AppBuilder Widget",
});

const ItemTypeList& ItemTypes::export_TILES = make({"Map Service", "Vector Tile Service"});

const ItemTypeList& ItemTypes::reftypes = make({
    "WMS", "WFS", "WMTS", "KML", "OGCFeatureServer", "Image Service", "Scene Service", "Stream Service",
    "Geoprocessing Service", "Geocoding Service", "Network Analysis Service", "Geometry Service", "Globe Service",
    "Elevation Layer", "Document Link", "Media Layer", "Group Layer", "Relational Database Connection",
    "Big Data File Share",
});

const ItemTypeList& ItemTypes::all_types = make({"Feature Service", "Map Service", "Vector Tile Service"});

}  // namespace vellumir
