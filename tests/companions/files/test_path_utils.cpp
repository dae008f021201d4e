// Fitting names to the file system's length limits, and creating export folders.
#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/run/state.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace vellumir {
namespace {

namespace fs = std::filesystem;

std::string repeat(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// 16 components of 250 bytes: 4000 bytes, each component within its limit.
const std::string kDeepDir = repeat("/" + std::string(249, 'd'), 16);

TEST(PathUtils, EnsurePathFitsShortensTheNameOrRefusesTheFolder) {
    struct Case {
        const char* label;
        std::string directory;
        std::string file_name;
        std::string expected_name;  // empty: ENAMETOOLONG expected
        bool adjusted;
    };
    const Case cases[] = {
        {"short name unchanged", "/tmp/export", "Parcels_abc123.json", "Parcels_abc123.json", false},
        {"name of exactly 255 bytes unchanged", "/tmp/export", std::string(250, 'n') + ".json",
         std::string(250, 'n') + ".json", false},
        {"long name keeps extension and id", "/tmp/export", std::string(300, 'a') + "_abc123_data.json",
         std::string(239, 'a') + "abc123_data.json", true},
        {"long name without the id", "/tmp/export", std::string(300, 'a') + ".zip", std::string(251, 'a') + ".zip", true},
        // 251 bytes would end inside the 126th two-byte character: it is dropped whole.
        {"multi-byte characters not split", "/tmp/export", repeat("\xC3\xA9", 200) + ".zip",
         repeat("\xC3\xA9", 125) + ".zip", true},
        {"whole path limit leaves 94 bytes for the name", kDeepDir, std::string(100, 'b') + ".pdf",
         std::string(90, 'b') + ".pdf", true},
        {"folder name too long", "/tmp/" + std::string(256, 'c'), "a.json", "", false},
        {"folder path too long", kDeepDir + repeat("/" + std::string(49, 'e'), 2), "a.json", "", false},
    };
    PortalItem item;
    item.id = "abc123";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.expected_name.empty()) {
            try {
                (void)ensure_path_fits(c.directory, c.file_name, item);
                ADD_FAILURE() << "no error";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), ENAMETOOLONG);
            }
            continue;
        }
        const auto [dir, name, adjusted] = ensure_path_fits(c.directory, c.file_name, item);
        EXPECT_EQ(dir, c.directory);
        EXPECT_EQ(name, c.expected_name);
        EXPECT_EQ(adjusted, c.adjusted);
        EXPECT_LE(name.size(), kMaxComponentBytes);
        EXPECT_LE(dir.size() + 1 + name.size(), kMaxPathBytes);
    }
}

TEST(PathUtils, SafeMakedirsCreatesFoldersAndRefusesFiles) {
    struct Case {
        const char* label;
        std::string path;  // under the test folder
        bool exist_ok;
        bool throws;
    };
    const Case cases[] = {
        {"new nested folders", "a/b/c", true, false},
        {"existing folder with exist_ok", "existing", true, false},
        {"existing folder without exist_ok", "existing", false, true},
        {"a file at the path", "file", true, true},
        {"a file as a parent", "file/sub", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const testing::TempDir tmp;
        fs::create_directory(tmp / "existing");
        testing::write_file(tmp / "file", "x");
        const std::string path = (tmp / c.path).string();
        if (c.throws) {
            EXPECT_THROW(safe_makedirs(path, c.exist_ok), fs::filesystem_error);
            continue;
        }
        EXPECT_EQ(safe_makedirs(path, c.exist_ok), path);
        EXPECT_TRUE(fs::is_directory(path));
    }
}

TEST(PathUtils, SafePathComponentKeepsOrdinaryNamesAndNeverLeavesItsFolder) {
    const std::string long_utf8 = repeat("\xc3\xa9", 200);  // 400 bytes of two-byte characters
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"Roads and Rails", "Roads and Rails"},
        {"Caf\xc3\xa9 \xe2\x80\x94 plan", "Caf\xc3\xa9 \xe2\x80\x94 plan"},
        {"a/b\\c<d>e:f\"g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {std::string("tab\there\x01\x7f"), "tab_here__"},
        {"trailing. . ", "trailing"},
        {".", "_"},
        {"..", "_"},
        {"", "_"},
        {"../../etc", ".._.._etc"},
        {long_utf8, repeat("\xc3\xa9", 127)},  // 254 bytes: a character is never split
    };
    for (const auto& c : cases) {
        const auto got = safe_path_component(c.in);
        EXPECT_EQ(got, c.out) << c.in;
        EXPECT_LE(got.size(), 255u);
        EXPECT_EQ(fs::path(got).filename().string(), got) << "one component only";
    }
    EXPECT_EQ(sanitize_title("Q1 #2 report/final", {"#", " "}), "Q1__2_report_final");
}

TEST(PathUtils, FolderForPathFollowsTheSortOption) {
    BackupState state;
    state.item_group_dict["g1"] = "Field Crew";
    state.item_folder_dict["f1"] = "Archive";
    PortalItem item;
    item.owner = "alice/../x";
    struct Case {
        std::string sort;
        std::vector<std::string> folders;
        std::string id;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"item type", {}, "g1", ""},
        {"Owner-Item Type", {}, "g1", "alice_.._x"},
        {"group-item type", {}, "g1", "Field Crew"},
        {"group-item type", {}, "none", ""},
        {"owner-folder-item type", {}, "f1", "alice_.._x/Archive"},
        {"item type", {"Archive"}, "other", "alice_.._x/Root"},
    };
    for (const auto& c : cases) {
        BackupConfig config;
        config.sort_option = c.sort;
        config.folders = c.folders;
        item.id = c.id;
        EXPECT_EQ(get_folder_for_path(state, config, item), c.expected) << c.sort << " " << c.id;
    }
}

}  // namespace
}  // namespace vellumir
