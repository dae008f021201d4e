// Fitting names to the file system's length limits, and creating export folders.
#include "companions/files/containment.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/run/state.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vellumir {
namespace {

namespace fs = std::filesystem;

// Repeats whole pieces, so for a multi-byte character the count is in characters, not bytes.
std::string repeat(const std::string& part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// 16 components of 250 bytes: 4000 bytes, each component within its limit.
const std::string kDeepDir = repeat("/" + std::string(249, 'd'), 16);

// The name may use the smaller of 255 bytes and what the folder leaves of the path limit. Under
// kDeepDir that is 94: 4000 bytes of folder, one separator and 94 for the name make 4095. Only the
// name is ever shortened; a folder that is too long by itself is an error.
TEST(PathUtils, EnsurePathFitsShortensTheNameOrRefusesTheFolder) {
    struct Case {
        const char* label;
        std::string directory;
        std::string file_name;
        std::string expected_name;  // empty: ENAMETOOLONG expected
        bool adjusted;
    };
    // Shortening cuts the front of the name and keeps its tail, from the item's id on if the name
    // contains it. "abc123_data.json" has 16 bytes, so 239 of the leading letters fit into 255;
    // with only ".zip" to keep, 251 do. In the last case two more folders of 50 bytes bring the
    // path to 4100, over the limit before any name is added.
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
    // The id has to be set, since it is looked up in the file name to find the tail worth keeping.
    PortalItem item;
    item.id = "abc123";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.expected_name.empty()) {
            // The error is caught by hand because its code matters as well as its type: another
            // system error must not pass for a name that is too long.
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
        // The 1 is the separator between folder and name.
        EXPECT_LE(dir.size() + 1 + name.size(), kMaxPathBytes);
    }
}

// exist_ok excuses only an existing folder. A file at the path, or in place of a parent, raises
// either way. On success the path comes back unchanged.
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
        // Each case gets a folder of its own, so what one case creates cannot exist already for
        // the next.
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

// The limit counts bytes but cuts between characters. 254 letters and a three-byte sign make 257
// bytes, and a cut at 255 would leave one byte of the sign, so the whole sign goes. 85 such signs
// are exactly 255 bytes and stay.
TEST(SafePathComponent, PortalNamesBecomeOneSafeComponent) {
    struct Case {
        std::string name;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    const std::vector<Case> cases = {
        {"Feature Service", "Feature Service"},
        {"alice_gis", "alice_gis"},
        {"a/b\\c<d>e:f\"g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
        {std::string("tab\there\x01\x7F"), "tab_here__"},
        {"name. . ", "name"},
        {".", "_"},
        {"..", "_"},
        {"...", ""},
        {"", ""},
        {repeat("a", 254) + euro, repeat("a", 254)},  // cut before the character that does not fit
        {repeat(euro, 85), repeat(euro, 85)},         // exactly 255 bytes
    };
    for (const auto& c : cases) EXPECT_EQ(safe_path_component(c.name), c.expected) << c.name;
}

TEST(PathUtils, SanitizeTitleReplacesListedTextThenMakesOneComponent) {
    // The listed texts go first, giving "Q1__2_report/final"; the slash is not in the list and is
    // replaced by the step that makes one component.
    EXPECT_EQ(sanitize_title("Q1 #2 report/final", {"#", " "}), "Q1__2_report_final");
    // The slash becomes an underscore, giving ".._..", and then the trailing dots are dropped.
    EXPECT_EQ(sanitize_title("../..", {}), ".._");  // one component, never a way up
}

// Every writer asks this before it creates a folder or opens a file: a path that leaves the
// backup folder once normalised, or through a symbolic link, is refused.
TEST(PathUtils, WritesOutsideTheBackupFolderAreRefused) {
    const testing::TempDir tmp;
    const fs::path backup = tmp.path() / "backup";
    fs::create_directories(backup / "Web Map");
    fs::create_directories(tmp.path() / "elsewhere");
    // The link lies inside the backup folder but leads out of it, so a check of the path's text
    // alone would accept what is below it.
    fs::create_symlink(tmp.path() / "elsewhere", backup / "link");
    struct Case {
        const char* name;
        fs::path path;
        bool inside;
    };
    // Paths are judged by whole components, so "backup2" is not inside "backup" although its text
    // starts the same. Missing folders are allowed, since the check comes before they are created,
    // and their ".." steps still count: from "x", the first leads back to the backup folder and
    // the second already leaves it.
    for (const auto& c : {Case{"plain file", backup / "Web Map" / "a_1.json", true},
                          Case{"missing folders", backup / "x" / "y" / "z.zip", true},
                          Case{"the folder itself", backup, true},
                          Case{"steps that stay inside", backup / "Web Map" / ".." / "b.json", true},
                          Case{"steps out", backup / "Web Map" / ".." / ".." / "owned", false},
                          Case{"steps out below a missing folder", backup / "x" / ".." / ".." / ".." / "owned", false},
                          Case{"absolute elsewhere", fs::path("/tmp/owned"), false},
                          Case{"a sibling sharing the prefix", tmp.path() / "backup2" / "f", false},
                          Case{"through a link", backup / "link" / "f", false},
                          Case{"empty", fs::path(), false}}) {
        EXPECT_EQ(path_is_inside(backup.string(), c.path.string()), c.inside) << c.name;
    }
    BackupState state;
    // The trailing slash checks that the way the backup folder is written does not change the
    // answer.
    state.dirName = backup.string() + "/";
    EXPECT_NO_THROW(require_inside_backup(state, (backup / "T" / "a.csv").string()));
    // From "T" the two steps up end beside the backup folder, not in it.
    EXPECT_THROW(require_inside_backup(state, (backup / "T" / ".." / ".." / "a.csv").string()), UnsafePathError);
}

// The sort option is matched without regard to case and decides whether owner, folder or group
// name the path. Each name is made into one safe component before they are joined with "/", so the
// slashes in an owner's name add no folders.
TEST(PathUtils, FolderForPathFollowsTheSortOption) {
    BackupState state;
    state.item_group_dict["g1"] = "Field Crew";
    state.item_folder_dict["f1"] = "Archive";
    PortalItem item;
    struct Case {
        std::string sort;
        std::vector<std::string> folders;
        std::string id;
        std::string expected;
        // The default comes last so that most rows can leave it out; it contains slashes and ".."
        // on purpose, to show up as "alice_.._x".
        std::string owner = "alice/../x";
    };
    // An item in no known group gets an empty path, which adds no folder. In the last row a choice
    // of folders is set, so even "item type" files by owner and folder, and an item found in no
    // folder goes to "Root".
    const std::vector<Case> cases = {
        {"item type", {}, "g1", ""},
        // A name with nothing safe left keeps a folder of its own, never an absolute path.
        {"owner-folder-item type", {}, "f1", "_/Archive", "..."},
        {"owner-item type", {}, "f1", "_", ""},
        {"Owner-Item Type", {}, "g1", "alice_.._x"},
        {"group-item type", {}, "g1", "Field Crew"},
        {"group-item type", {}, "none", ""},
        {"owner-folder-item type", {}, "f1", "alice_.._x/Archive"},
        {"item type", {"Archive"}, "other", "alice_.._x/Root"},
    };
    for (const auto& c : cases) {
        // The configuration is new for each case, so a folder choice cannot carry over. The item
        // is reused, which is why both its id and owner are set every time.
        BackupConfig config;
        config.sort_option = c.sort;
        config.folders = c.folders;
        item.id = c.id;
        item.owner = c.owner;
        EXPECT_EQ(get_folder_for_path(state, config, item), c.expected) << c.sort << " " << c.id;
    }
}

}  // namespace
}  // namespace vellumir
