// Which list an item type is in and which folder it is filed under, whatever the letter case the
// portal spells it in.
#include "companions/item/item_types.hpp"
#include "companions/run/config.hpp"
#include "companions/run/state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumir {
namespace {

// The list a type routes by, tested in the routing's own order.
std::string routing_list_of(const std::string& type) {
    if (ItemTypes::download_with_static.contains(type)) return "static";
    if (ItemTypes::download_SM_EXP.contains(type)) return "json";
    if (ItemTypes::export_TILES.contains(type)) return "tiles";
    if (ItemTypes::reftypes.contains(type)) return "reference";
    return "";
}

std::string type_folder_of(const std::string& type) {
    BackupState state;
    state.dirName = "/backups/run_1";
    PortalItem item;
    item.type = type;
    return build_export_path(state, BackupConfig{}, item);
}

TEST(ItemTypeSpellings, EachSpellingTakesItsTypesListAndFolder) {
    struct Case {
        const char* type;
        const char* list;    // "" when no list holds it
        const char* folder;  // below the backup folder
    };
    const Case cases[] = {
        {"Microsoft PowerPoint", "static", "Microsoft PowerPoint"},
        // The client libraries' spelling of the same type.
        {"Microsoft Powerpoint", "static", "Microsoft PowerPoint"},
        {"MICROSOFT POWERPOINT", "static", "Microsoft PowerPoint"},
        {"geojson", "static", "GeoJson"},
        {"raster function Template", "static", "Raster function template"},
        {"web map", "json", "Web Map"},
        {"STORYMAP", "json", "StoryMap"},
        {"vector tile service", "tiles", "Vector Tile Service"},
        {"wms", "reference", "WMS"},
        {"feature service", "", "Feature Service"},
        // Near misses stay other types, under their own name.
        {"Microsoft PowerPoints", "", "Microsoft PowerPoints"},
        {"Microsoft  PowerPoint", "", "Microsoft  PowerPoint"},
        {"Web_Map", "", "Web_Map"},
        {"Operation View", "", "Operation View"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(routing_list_of(c.type), c.list);
        EXPECT_EQ(type_folder_of(c.type), std::string("/backups/run_1") + (*c.folder ? "/" : "") + c.folder);
    }
}

// Files members upload from the desktop apps and the apps' builders: each is one file the item's
// data answers, saved as it is in its type's folder.
TEST(ItemTypeSpellings, EveryDocumentedOneFileTypeIsAStaticFile) {
    const char* types[] = {
        "Basemap Package", "ArcGIS Pro Configuration", "Image Collection", "Code Sample", "Desktop Application",
        "Desktop Application Template", "Explorer Layer", "Map Document", "Map Template", "Globe Document",
        "Scene Document", "Published Map", "Layout", "Workflow Manager Package", "Esri Classification Schema",
        "Statistical Data Collection", "Task File", "Operations Dashboard Add In", "CityEngine Web Scene",
        "AppBuilder Widget Package", "Survey123 Add In", "Native Application Installer", "Style",
        "Microsoft Powerpoint",
    };
    for (const std::string type : types) {
        SCOPED_TRACE(type);
        EXPECT_EQ(routing_list_of(type), "static");
        std::string upper = type;
        for (auto& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
        EXPECT_EQ(routing_list_of(upper), "static");
        EXPECT_EQ(type_folder_of(upper), type_folder_of(type));
    }
    // One spelling per type: no list holds two names that differ only in letter case, so every
    // spelling has one folder.
    for (const auto* list : {&ItemTypes::download_with_static, &ItemTypes::download_SM_EXP, &ItemTypes::export_TILES,
                             &ItemTypes::reftypes, &ItemTypes::all_types})
        for (const auto& name : list->names) {
            SCOPED_TRACE(name);
            EXPECT_EQ(type_folder_of(name), "/backups/run_1/" + name);
        }
}

}  // namespace
}  // namespace vellumir
