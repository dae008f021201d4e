#include "companions/text/localization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vellumir {
namespace {

TEST(Localization, PluralizesTheLastWordBeforeAParenthesisedSuffix) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Feature Service", "Feature Services"},
        {"Web Map", "Web Maps"},
        {"CSV", "CSVs"},
        {"Analysis", "Analysises"},          // s + es, as the rule says
        {"Vector Tile Box", "Vector Tile Boxes"},
        {"Blitz", "Blitzes"},
        {"Sketch", "Sketches"},
        {"Mesh", "Meshes"},
        {"Geometry", "Geometries"},          // consonant + y
        {"Survey", "Surveys"},               // vowel + y
        {"Api Key", "Api Keys"},
        {"Y", "Ys"},                         // no letter before the y
        {"Map Service (hosted)", "Map Services (hosted)"},
        {"Web Mapping Application (legacy)", "Web Mapping Applications (legacy)"},
        {"Directory(x)", "Directories(x)"},
        {"(Unknown)", "(Unknown)"},
        {"", ""},
    };
    for (const auto& [type_name, plural] : cases) EXPECT_EQ(pluralize_type(type_name), plural) << type_name;
}

TEST(Localization, SpellsLabelsTheProductsWay) {
    EXPECT_EQ(spell("Organization"), "Organization");
    EXPECT_EQ(spell("Organisation"), "Organization");
    EXPECT_EQ(spell("Portal"), "Portal");
}

}  // namespace
}  // namespace vellumir
