#pragma once
// The item-type lists that route items to their export route and decide which type folders a
// backup gets. Type names compare without letter case: the portal and the client libraries do
// not spell every type alike ("Microsoft PowerPoint", "Microsoft Powerpoint"), and one type is
// one route and one folder however it is spelt.

#include <string>
#include <string_view>
#include <vector>

namespace vellumir {

struct ItemTypeList {
    std::vector<std::string> names;
    bool contains(std::string_view type) const;
    // The list's own spelling of `type`, or null when the list does not hold it.
    const std::string* find(std::string_view type) const;
};

struct ItemTypes {
    static const ItemTypeList& download_with_static;  // content is one file, saved as it is
    static const ItemTypeList& download_SM_EXP;       // defined by JSON data with resources
    static const ItemTypeList& export_TILES;          // tile services exported as a tile package
    static const ItemTypeList& reftypes;              // references to outside content: description only
    static const ItemTypeList& all_types;             // services with a type folder of their own
};

// Whether two type names name one type (ASCII letter case aside).
bool same_item_type(std::string_view a, std::string_view b);

// The name of a type's folder: the lists' spelling for a type they hold, else the type as given.
std::string_view type_folder_name(std::string_view type);

}  // namespace vellumir
