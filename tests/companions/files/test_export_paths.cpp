// Folder names made from portal values, and the export folder of an item.
#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/run/state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vellumir {
namespace {

namespace fs = std::filesystem;

// Forbidden and control characters each become one underscore, trailing dots and blanks are
// dropped, and the result is at most 255 bytes. Trimming also applies after the cut: 254 letters
// plus " b" are cut to 255 bytes, which leaves a blank at the end, so 254 remain.
TEST(ExportPaths, SafePathComponentKeepsNamesInsideTheirFolder) {
    std::string accents;
    // With two bytes a character, byte 255 would fall inside the 128th, so 127 whole characters,
    // 254 bytes, are kept.
    for (int i = 0; i < 150; ++i) accents += "é";  // 300 bytes
    const std::pair<std::string, std::string> cases[] = {
        {"Feature Service", "Feature Service"},
        {"Café 🌍", "Café 🌍"},
        {"CITY\\planner", "CITY_planner"},
        {"a/b", "a_b"},
        {"..", "_"},
        {".", "_"},
        {"notes. . ", "notes"},
        {"<t>:\"q\"|?*", "_t___q____"},
        {std::string("tab\tnew\nline\x7f", 13), "tab_new_line_"},
        {accents, accents.substr(0, 254)},
        {std::string(300, 'a'), std::string(255, 'a')},
        {std::string(254, 'a') + " b", std::string(254, 'a')},
        {"...", ""},
        {"", ""},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(safe_path_component(name), expected) << name;
}

// Empty parts are skipped and a type override replaces the item's own type. The filing path is
// split at "/" and each piece made safe by itself, so "alice/Projects" stays two folders while
// "../.." becomes "_/_".
TEST(ExportPaths, ExportFolderIsTheBackupFolderThenFilingThenTypeThenSubfolder) {
    BackupState state;
    state.dirName = "/backups/run_1";
    const BackupConfig config;
    PortalItem item;
    item.type = "Web Map";
    struct Case {
        std::string folder_for_path, type_override, subfolder, expected;
    };
    const Case cases[] = {
        {"", "", "", "/backups/run_1/Web Map"},
        {"alice", "", "Descriptions", "/backups/run_1/alice/Web Map/Descriptions"},
        {"alice/Projects", "Feature Service", "Definitions", "/backups/run_1/alice/Projects/Feature Service/Definitions"},
        {"", "HFLV Defs", "", "/backups/run_1/HFLV Defs"},
        {"../..", "", "", "/backups/run_1/_/_/Web Map"},
        {"CITY\\planner", "", "", "/backups/run_1/CITY_planner/Web Map"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_export_path(state, config, item, c.folder_for_path, c.type_override, c.subfolder), c.expected)
            << c.folder_for_path;

    // The type is one component, unlike the filing path: its slashes become underscores instead of
    // making folders.
    item.type = "../../etc";
    EXPECT_EQ(build_export_path(state, config, item), "/backups/run_1/.._.._etc");
    // Without a backup folder there is nothing to build on, so the call raises instead of
    // returning a path.
    state.dirName.clear();
    EXPECT_THROW(build_export_path(state, config, item), std::runtime_error);
    EXPECT_EQ(from_extended_path("/backups/run_1/x"), "/backups/run_1/x");
}

}  // namespace
}  // namespace vellumir
