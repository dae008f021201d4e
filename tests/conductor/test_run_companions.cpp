// The orchestrator's small companions: destination probes, category text normalising and the
// export-method preferences file.
#include <gtest/gtest.h>

#include <filesystem>

#include "companions/files/destination_probes.hpp"
#include "companions/run/categories.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/run/state.hpp"
#include "support/test_env.hpp"

namespace vellumir {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(RunCompanions, NetworkPathsAndTheWriteProbe) {
    TempDir dir("vellumir-probe");
    // Both separator styles count as a network prefix, so the same share is recognised whichever
    // way it was typed.
    EXPECT_TRUE(is_network_path("//fileserver/backups"));
    EXPECT_TRUE(is_network_path("\\\\fileserver\\backups"));
    EXPECT_FALSE(is_network_path(dir.path().string()));
    // This folder does not exist, and a local path has to be told apart from a share before
    // anything is created there.
    EXPECT_FALSE(is_network_path((dir.path() / "not" / "yet").string()));

    const auto profile = measure_write_profile(dir.path().string());
    EXPECT_EQ(profile["files"], 5);
    // Comparing the two figures with each other, not with a fixed limit, keeps the check
    // independent of how fast the drive is.
    EXPECT_GE(profile["max_ms"].get<double>(), profile["avg_ms"].get<double>());
    EXPECT_TRUE(fs::is_empty(dir.path())) << "probe files stay behind";
    EXPECT_THROW(measure_write_profile((dir.path() / "missing").string()), std::system_error);
}

TEST(RunCompanions, CategoryTextTakesTheSchemaPathForm) {
    // Each segment is trimmed and empty ones are dropped, so "  Utilities / Water/ " gives two
    // clean segments. A root that is already there keeps its own case, but only as a whole
    // segment: "/CategoriesX" still gets the root in front.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/Categories/Utilities/Water", "/Categories/Utilities/Water"},
        {"Utilities/Water", "/Categories/Utilities/Water"},
        {"  Utilities / Water/ ", "/Categories/Utilities/Water"},
        {"categories\\Planning", "/categories/Planning"},
        {"//Categories//Planning//", "/Categories/Planning"},
        {"Storm, Drains", "/Categories/Storm, Drains"},
        {"/CategoriesX", "/Categories/CategoriesX"},
        {"   ", ""},
    };
    for (const auto& [input, want] : cases) EXPECT_EQ(normalize_category_input(input), want) << "'" << input << "'";
}

TEST(RunCompanions, PreferencesSurviveARoundTripAndADamagedFile) {
    TempDir dir("vellumir-prefs");
    const fs::path file = dir.path() / "nested" / "prefs.json";
    set_preferences_path(file);
    BackupState state;

    load_preferences(state);  // no file yet
    EXPECT_EQ(export_preferences(), nlohmann::json::object());

    write_file(dir.path() / "seed.json", R"({"https://org.example": {"Feature Service": "export_fs"}})");
    fs::create_directories(file.parent_path());
    fs::copy_file(dir.path() / "seed.json", file);
    load_preferences(state);
    EXPECT_EQ(export_preferences()["https://org.example"]["Feature Service"], "export_fs");
    // With the seeded copy gone, the comparison below can pass only if the save wrote the file
    // itself.
    fs::remove(file);
    save_preferences(state);
    EXPECT_EQ(nlohmann::json::parse(read_file(file)), export_preferences());
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    // The preferences are not empty at this point, so the empty object expected below shows that a
    // damaged file clears them instead of leaving the old ones in force.
    write_file(file, "{not json");
    EXPECT_NO_THROW(load_preferences(state));
    EXPECT_EQ(export_preferences(), nlohmann::json::object());
    // The path outlives this test, so it is reset before the temporary folder goes.
    set_preferences_path({});
}

}  // namespace
}  // namespace vellumir
