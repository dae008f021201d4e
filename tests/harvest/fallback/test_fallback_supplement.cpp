// Supplemental full copies of degraded items: the pass, one item's supplement, the commit gate.

#include "harvest/outcomes/outcomes.hpp"
#include "harvest/fallback/supplement.hpp"
#include "harvest/fallback/test_fallback_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace vellumir::harvest::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Tests the extra full copies made for items whose archive left data out. The helper struct
// registers an item as a success, flags it with warnings and appends it to the run's items, which
// is where the pass finds its work. Tests then run the whole pass or a single item's export and
// look at the files, the supplement_files map and the messages. A lock and an open flag in the
// shared state form the gate that decides whether a finished copy may still be kept.
struct SupplementRun : FallbackRun {
    // A hosted service recorded as a success whose archive left data out.
    PortalItem degraded(const std::string& id, const std::string& title, std::vector<const char*> flags) {
        auto item = add(id, title, one_layer_service(3));
        // Success is recorded first and the warnings are added to it, giving an item that is saved
        // but incomplete. With an empty flag list the item stays sound and the pass has to leave
        // it out.
        _mark_item_success(run.state, item);
        for (const char* flag : flags) set_warning(*run.state, id, flag);
        std::lock_guard lock(run.state->threadLock);
        run.state->items.push_back(item);
        return item;
    }
    // Pairs such as "bb2:GeoPackage", in the order the exports were recorded, show both the order
    // of items and the change of format within one item.
    std::vector<std::string> sources() {
        std::vector<std::string> out;
        for (const auto& e : fallback.exports()) out.push_back(e.source_id + ":" + e.format);
        return out;
    }
    fs::path supplements() const { return fs::path(run.state->dirName) / "Feature Service" / "Supplements"; }
};

TEST(SupplementPass, TakesDegradedItemsInRunOrderOnceEach) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    SupplementRun f;
    // The ids are added against alphabetical order, so a pass that sorted them would fail. The
    // second item carries two flags and must still be copied once.
    f.degraded("bb2", "Second", {"exported_with_excluded_layers"});
    f.degraded("aa1", "First", {"exported_with_excluded_layers", "exported_with_exceptions"});
    f.degraded("cc3", "Sound", {});
    f.fallback.script("bb2", "GeoPackage", {.submission = FallbackExports::Submission::Unsupported});
    run_degraded_supplement_pass(f.run.state, f.config);
    EXPECT_EQ(f.sources(), (std::vector<std::string>{"bb2:GeoPackage", "bb2:Shapefile", "aa1:GeoPackage"}));
    EXPECT_TRUE(fs::exists(f.supplements() / "SUPPLEMENT_First_aa1.gpkg"));
    EXPECT_TRUE(fs::exists(f.supplements() / "SUPPLEMENT_Second_bb2.zip"));
    // The entry names the format that was really saved: GeoPackage was refused for this item, so
    // its copy is a Shapefile.
    EXPECT_EQ(f.run.state->supplement_files.at("bb2").format, "Shapefile");
    EXPECT_EQ(f.run.state->supplement_files.at("aa1").filename, "SUPPLEMENT_First_aa1.gpkg");
    EXPECT_TRUE(console_has(f.run, "Grabbing a full GeoPackage/Shapefile copy for 2 item(s) that exported with a layer "
                                   "or features excluded..."));
    EXPECT_TRUE(console_has(f.run, "Supplemental full copies: 2 saved."));
    // The copies change nothing about the items' outcomes.
    for (const char* id : {"aa1", "bb2"}) {
        const auto record = f.run.state->item_registry->get(id);
        EXPECT_TRUE(f.run.state->item_registry->is_success(id));
        // One copy is a Shapefile and the other a GeoPackage, yet neither flag may be set: the
        // item's main backup is still its archive.
        EXPECT_FALSE(record->shp_only.load());
        EXPECT_FALSE(record->gpkg_only.load());
    }
    EXPECT_EQ(f.inventory().find("aa1"), std::string::npos);
    EXPECT_FALSE(logs->any_contains("superseded"));
    EXPECT_TRUE(f.temp_items_after_cleanup().empty());
    // Nothing of the private download folders is left.
    for (const auto& entry : fs::directory_iterator(fs::path(f.run.state->dirName).parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".vellumir_supplement_")) << entry.path();
}

TEST(SupplementPass, StopsStartingItemsOnceItsBudgetIsSpent) {
    // Each supplement's time limit is waited out on this clock while its export runs for real: a
    // wider real step per fake sleep keeps a loaded machine's slow export inside its limit.
    ScopedFakeClock clock(0.01);
    ScopedLogCapture logs;
    SupplementRun f;
    // This value serves as the budget of the whole pass. The first export ends at 350 s, below
    // 600, so the second may start; it ends at 700 s, and the third is skipped.
    f.run.state->timeout_limit = 600;
    for (const char* id : {"aa1", "bb2", "cc3"}) f.degraded(id, std::string("Item ") + id, {"exported_with_exceptions"});
    // Each export takes 350 s: the clock moves on at its job's first status read.
    std::set<std::string> started;
    f.fallback.on_read([&](const std::string& what, const std::string& id) {
        // insert reports true just for a new id, so a job moves the clock once however often its
        // status is polled. Without the set, repeated polls would add 350 s each time.
        if (what == "status" && started.insert(id).second) clock->advance(350);
    });
    run_degraded_supplement_pass(f.run.state, f.config);
    EXPECT_EQ(f.sources(), (std::vector<std::string>{"aa1:GeoPackage", "bb2:GeoPackage"}));
    EXPECT_TRUE(logs->any_contains(
        "Degraded supplement pass exceeded its 600s budget; skipping the supplemental copy for 1 remaining item(s)."));
    EXPECT_TRUE(console_has(f.run, "[!] Supplement budget reached; skipped 1 item(s) - their partial File Geodatabase "
                                   "is still the backup."));
    // The second copy finished after the budget had run out and still counts as saved, because the
    // limit governs starting items. The skipped one is counted among those not saved.
    EXPECT_TRUE(console_has(f.run, "Supplemental full copies: 2 saved, 1 could NOT be saved (only the partial File "
                                   "Geodatabase remains for those)."));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Supplemental full copies: 2 saved, 1 could NOT be saved (only the "
                                               "partial File Geodatabase remains for those)"));
}

TEST(SupplementPass, ACancelledOrLowDiskRunEndsWithoutASummary) {
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "low disk" : "cancelled");
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        SupplementRun f;
        f.degraded("aa1", "First", {"exported_with_exceptions"});
        (disk ? f.run.state->disk_stop : f.run.state->_cancelled) = true;
        run_degraded_supplement_pass(f.run.state, f.config);
        EXPECT_TRUE(f.fallback.exports().empty());
        EXPECT_FALSE(console_has(f.run, "Supplemental full copies"));
        EXPECT_EQ(logs->any_contains("Low-disk stop during the supplement pass"), disk);
        // The gate is closed either way.
        const auto gate = f.run.state->_supplement_commit_lock.get();
        // Must be an ASSERT, since the next line dereferences the pointer. The flag is then read
        // under the same lock that guards it.
        ASSERT_TRUE(gate);
        std::lock_guard lock(*gate);
        EXPECT_FALSE(f.run.state->_supplement_commit_open);
    }
}

TEST(SupplementPass, ACopyFinishingAfterTheGateClosedIsDiscarded) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    SupplementRun f;
    const auto item = f.degraded("aa1", "First", {"exported_with_exceptions"});
    // No pass runs here, so the test puts up the lock and the closed flag by hand. It imitates a
    // worker that is still exporting when the pass has already ended.
    f.run.state->_supplement_commit_lock.set(std::make_shared<std::mutex>());
    f.run.state->_supplement_commit_open = false;
    // The export itself completes; the refusal comes at commit, which is why neither a file nor a
    // map entry may remain.
    EXPECT_EQ(export_degraded_supplement(f.run.state, f.config, item), std::nullopt);
    EXPECT_FALSE(fs::exists(f.supplements() / "SUPPLEMENT_First_aa1.gpkg"));
    EXPECT_EQ(f.run.state->supplement_files.count("aa1"), 0u);
    EXPECT_TRUE(logs->any_contains(
        "First: supplemental GeoPackage finished after the supplement pass closed; discarded the late artifact."));
}

TEST(SupplementPass, AMoveAcrossVolumesLeavesNoPendingFile) {
    ScopedFakeClock clock;
    SupplementRun f;
    const auto item = f.degraded("aa1", "First", {"exported_with_excluded_layers"});
    int renames = 0;
    set_supplement_rename([&](const fs::path& from, const fs::path& to) {
        ++renames;
        // EXDEV is the error for a rename between file systems, which cannot work by renaming. The
        // code must answer it by copying the data.
        throw fs::filesystem_error("rename", from, to, std::error_code(EXDEV, std::generic_category()));
    });
    const auto saved = export_degraded_supplement(f.run.state, f.config, item);
    // The hook outlives this test unless it is reset, and the ASSERT below may return early, so
    // the reset comes first.
    set_supplement_rename(nullptr);
    ASSERT_TRUE(saved);
    EXPECT_EQ(renames, 1);
    const auto target = f.supplements() / "SUPPLEMENT_First_aa1.gpkg";
    ASSERT_TRUE(fs::exists(target));
    // Comparing the bytes rules out a truncated copy, which an existence check would miss.
    EXPECT_EQ(f.read_file(target), f.fallback.exports().at(0).bytes);
    for (const auto& entry : fs::directory_iterator(f.supplements()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".pending")) << entry.path();
}

TEST(SupplementPass, AnotherFailedMoveFailsTheFormat) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    SupplementRun f;
    const auto item = f.degraded("aa1", "First", {"exported_with_excluded_layers"});
    set_supplement_rename([](const fs::path& from, const fs::path& to) {
        // EACCES is no cross-volume error, so copying is not the answer: the format counts as
        // failed and the next is tried. The hook fails that one as well, leaving no copy.
        throw fs::filesystem_error("rename", from, to, std::error_code(EACCES, std::generic_category()));
    });
    const auto saved = export_degraded_supplement(f.run.state, f.config, item);
    set_supplement_rename(nullptr);
    EXPECT_FALSE(saved);
    EXPECT_EQ(f.sources(), (std::vector<std::string>{"aa1:GeoPackage", "aa1:Shapefile"}));
    EXPECT_TRUE(console_has(f.run, "First: could NOT save a supplemental copy (GeoPackage and Shapefile both failed)."));
    EXPECT_EQ(f.run.state->supplement_files.count("aa1"), 0u);
}

// The features value maps a layer id to its list of corrupt feature ids, and a null value means
// that no entry is stored at all.
struct DescribeCase {
    std::vector<int> layers;
    json features;
    const char* text;
};

TEST(SupplementPass, DescribesWhatTheArchiveIsMissing) {
    const DescribeCase cases[] = {
        {{4}, {{"0", {7}}}, "whole layer(s) 4 and 1 corrupt feature(s)"},
        {{2, 5}, json(), "whole layer(s) 2, 5"},
        {{}, {{"0", {1, 2, 3, 4, 5}}, {"3", {6, 7, 8, 9, 10, 11, 12}}}, "12 corrupt feature(s)"},
        {{}, json::array({1, 2}), "some data"},
        {{}, json(), "some data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        BackupState st;
        if (!c.layers.empty()) st.excluded_layers["x1"] = c.layers;
        // Null is kept out of the map but the array is stored, so the last two cases reach the
        // same text by different ways: malformed data and no data.
        if (!c.features.is_null()) st.corrupt_features["x1"] = c.features;
        EXPECT_EQ(_describe_degradation(st, "x1"), c.text);
    }
}

}  // namespace
}  // namespace vellumir::harvest::testing
