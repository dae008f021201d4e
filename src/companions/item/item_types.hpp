#pragma once
// The item-type lists that route items to their export route and decide which type folders a
// backup gets. Membership is exact and case-sensitive, as the portal spells its type names.

#include <string>
#include <string_view>
#include <vector>

namespace vellumir {

struct ItemTypeList {
    std::vector<std::string> names;
    bool contains(std::string_view type) const;
};

struct ItemTypes {
    static const ItemTypeList& download_with_static;  // content is one file, saved as it is
    static const ItemTypeList& download_SM_EXP;       // defined by JSON data with resources
    static const ItemTypeList& export_TILES;          // tile services exported as a tile package
    static const ItemTypeList& reftypes;              // references to outside content: description only
    static const ItemTypeList& all_types;             // services with a type folder of their own
};

}  // namespace vellumir
