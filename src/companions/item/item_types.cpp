/*
 * Holds the lists of item type names and the lookups over them. Each list is built once by make
 * and read through ItemTypeList::find, which ignores ASCII case and returns the list's own
 * spelling. type_folder_name searches the lists in turn, so a type written in different cases ends
 * up under one name.
 */
#include "companions/item/item_types.hpp"

#include <algorithm>
#include <initializer_list>

namespace vellumir {

namespace {

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Built on first use and never destroyed: abandoned workers may route items during exit.
const ItemTypeList& make(std::initializer_list<const char*> names) {
    // Never freed, so the returned reference and the pointers find gives out stay valid until the
    // process ends.
    auto* list = new ItemTypeList();
    for (const char* n : names) list->names.emplace_back(n);
    return *list;
}

}  // namespace

// The sizes are compared first because std::equal takes no end for b and would read past a shorter
// one.
bool same_item_type(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// A linear search over whole names; the result points at the list's entry, not at the caller's
// text, and is null when nothing matches.
const std::string* ItemTypeList::find(std::string_view type) const {
    const auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return same_item_type(n, type); });
    return it == names.end() ? nullptr : &*it;
}

bool ItemTypeList::contains(std::string_view type) const { return find(type) != nullptr; }

// The letter case written here is what type_folder_name returns, so changing it changes the names
// built from it.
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
    // Desktop documents, packages, add-ins and installers of the public item-type list: one file each.
    "Basemap Package", "ArcGIS Pro Configuration", "Image Collection", "Code Sample", "Desktop Application",
    "Desktop Application Template", "Explorer Layer", "Map Document", "Map Template", "Globe Document",
    "Scene Document", "Published Map", "Layout", "Workflow Manager Package", "Esri Classification Schema",
    "Statistical Data Collection", "Task File", "Operations Dashboard Add In", "CityEngine Web Scene",
    "AppBuilder Widget Package", "Survey123 Add In", "Native Application Installer", "Style",
});

// "StoryMap" and "Story Map" are separate entries because the comparison ignores case but not
// spaces.
const ItemTypeList& ItemTypes::download_SM_EXP = make({
    "Web Map", "Web Scene", "Web Mapping Application", "Dashboard", "StoryMap", "Story Map", "Web Experience",
    "Web Experience Template", "Hub Site Application", "Hub Page", "Site Application", "Site Page",
    "Hub Initiative", "Solution", "Workforce Project", "QuickCapture Project", "Feature Collection",
    "Insights Workbook", "Insights Page", "Mission", "Data Pipeline", "Web AppBuilder Widget",
});

// Both names are also in all_types.
const ItemTypeList& ItemTypes::export_TILES = make({"Map Service", "Vector Tile Service"});

// Names match only as a whole: "KML" here does not cover "KML Collection", which is an entry of
// download_with_static.
const ItemTypeList& ItemTypes::reftypes = make({
    "WMS", "WFS", "WMTS", "KML", "OGCFeatureServer", "Image Service", "Scene Service", "Stream Service",
    "Geoprocessing Service", "Geocoding Service", "Network Analysis Service", "Geometry Service", "Globe Service",
    "Elevation Layer", "Document Link", "Media Layer", "Group Layer", "Relational Database Connection",
    "Big Data File Share",
});

// Despite its name this is not the union of the other lists: it holds the two export_TILES names
// and "Feature Service".
const ItemTypeList& ItemTypes::all_types = make({"Feature Service", "Map Service", "Vector Tile Service"});

// "web map" gives "Web Map". A type in none of the lists comes back as it was passed, so that view
// lives only as long as the caller's text, and its characters have not been checked for use in a
// path.
std::string_view type_folder_name(std::string_view type) {
    for (const auto* list : {&ItemTypes::all_types, &ItemTypes::download_with_static, &ItemTypes::download_SM_EXP,
                             &ItemTypes::export_TILES, &ItemTypes::reftypes})
        if (const auto* name = list->find(type)) return *name;
    return type;
}

}  // namespace vellumir
