// The replacement of a fallback-format record by a later full export, and the run-level stop
// when a worker meets a full disk.

#include "harvest/outcomes/outcomes.hpp"

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <thread>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using testing::ScopedLogCapture;
using testing::TempDir;

PortalItem make_item(std::string id, std::string title = "Parcels") {
    PortalItem item;
    item.id = std::move(id);
    item.title = std::move(title);
    item.type = "Feature Service";
    return item;
}

// Only `item` goes into the registry; `other` is a bystander whose entries and files must survive.
// The console callback set in the constructor captures `this`, so a run has to stay where it was
// built: a copy would still write into the first one's `console`.
struct UpgradeRun {
    TempDir dir;
    std::shared_ptr<BackupState> state = std::make_shared<BackupState>();
    std::vector<std::string> console;
    PortalItem item = make_item("a1b2");
    PortalItem other = make_item("zz99", "Other");

    UpgradeRun() {
        state->dirName = dir.path().string();
        state->_stdout_callback = [this](const std::string& line) { console.push_back(line); };
        state->item_registry->register_item(item);
    }
    // Creates the parent folders first, since several tests use nested paths, and returns the full
    // path as a string so that a test can compare it with a log line.
    std::string touch(const std::string& relative) {
        const auto p = dir.path() / relative;
        fs::create_directories(p.parent_path());
        testing::write_file(p, "x");
        return p.string();
    }
};

TEST(DegradedUpgrade, HighestPriorityFormatIsUndoneAndEveryFallbackFileGoes) {
    UpgradeRun run;
    ScopedLogCapture logs;
    auto& st = *run.state;
    // The item appears twice, on both sides of another item. A leftover size of 1 with id zz99
    // therefore shows that every duplicate goes and the neighbour stays.
    st.gpkg_count = {run.item, run.other, run.item};
    st.shp_count = {run.item};
    auto rec = st.item_registry->get("a1b2");
    rec->gpkg_only = true;
    rec->shp_only = true;
    PortalItem no_id;
    // An entry with an empty id sits in the queue to show that the cleanup drops entries by
    // matching the item's id, not by treating blank ids as matches.
    st.send_to_item_export = {run.other, run.item, no_id};
    st.send_to_replica = {run.item};

    // The four files that must go cover two folder depths and three formats. SHP and CSV files are
    // expected to go in this first call even though only the GPKG record is undone, because the
    // full export replaces them all.
    const auto deep_gpkg = run.touch("Feature Service/owner/GPKG ONLY/Parcels_a1b2.gpkg");
    const auto top_gpkg = run.touch("GPKG ONLY/Parcels_a1b2.gpkg");
    const auto shp = run.touch("SHP ONLY/Parcels_a1b2.zip");
    const auto csv = run.touch("x/CSV ONLY/Parcels_a1b2.zip");
    const auto stray = run.touch("Parcels_a1b2.gpkg");                 // not in a fallback folder
    const auto wrong_ext = run.touch("GPKG ONLY/Parcels_a1b2.zip");    // not a GeoPackage name
    const auto other_item = run.touch("GPKG ONLY/Other_zz99.gpkg");

    EXPECT_TRUE(_upgrade_from_degraded_if_needed(run.state, run.item, "Feature Service"));

    EXPECT_EQ(st.gpkg_count.size(), 1u);
    EXPECT_EQ(st.gpkg_count[0].id, "zz99");
    EXPECT_EQ(st.shp_count.size(), 1u) << "only the first format in priority order is undone";
    EXPECT_FALSE(rec->gpkg_only);
    EXPECT_TRUE(rec->shp_only);
    // The item was listed twice in `gpkg_count` but is recorded only once as exported after GPKG.
    ASSERT_EQ(st.exported_after_gpkg.size(), 1u);
    EXPECT_TRUE(st.exported_after_shp.empty());
    EXPECT_EQ(run.console, std::vector<std::string>{
                               "[!] Parcels (Feature Service) exported to FGDB after GPKG; degraded artifact replaced.\n"});
    for (const auto& gone : {deep_gpkg, top_gpkg, shp, csv}) EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto& kept : {stray, wrong_ext, other_item}) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Removed degraded artifact replaced by FGDB: " + deep_gpkg));
    // Both queues lose the item, so it isn't exported again after the full export succeeded. The
    // remaining entries keep their order: zz99 first, then the one without an id.
    ASSERT_EQ(st.send_to_item_export.size(), 2u);
    EXPECT_EQ(st.send_to_item_export[0].id, "zz99");
    EXPECT_EQ(st.send_to_item_export[1].id, "");
    EXPECT_TRUE(st.send_to_replica.empty());

    // The shapefile record is undone by the next full export; after that nothing is left to undo.
    run.console.clear();
    // With the item gone from `gpkg_count`, the search now reaches `shp_count`. Each call undoes
    // one format, so an item recorded under two formats needs two calls, and the third returns
    // false. Comparing the whole console afterwards also proves that the third call printed
    // nothing.
    EXPECT_TRUE(_upgrade_from_degraded_if_needed(run.state, run.item, "Feature Service"));
    EXPECT_FALSE(rec->shp_only);
    EXPECT_EQ(st.exported_after_shp.size(), 1u);
    EXPECT_FALSE(_upgrade_from_degraded_if_needed(run.state, run.item, "Feature Service"));
    EXPECT_EQ(run.console, std::vector<std::string>{
                               "[!] Parcels (Feature Service) exported to FGDB after SHP; degraded artifact replaced.\n"});
}

TEST(DegradedUpgrade, NothingHappensForAnItemNoFallbackRecorded) {
    UpgradeRun run;
    auto& st = *run.state;
    // This blank id is put in `csv_count` and also passed as the item below. The call must still
    // return false, so a blank id never counts as recorded, even when an equal one is in the list.
    PortalItem empty_id = make_item("");
    st.csv_count = {empty_id, run.other};
    st.send_to_replica = {run.item};
    const auto file = run.touch("CSV ONLY/Parcels_a1b2.zip");
    EXPECT_FALSE(_upgrade_from_degraded_if_needed(run.state, run.item, "Feature Service"));
    EXPECT_FALSE(_upgrade_from_degraded_if_needed(run.state, empty_id, "Feature Service"));
    // The file has a matching name in a fallback folder, yet it stays: deletion and queue cleanup
    // depend on a record in one of the count lists, not on what is on disk.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(st.send_to_replica.size(), 1u);
    EXPECT_EQ(st.csv_count.size(), 2u);
    EXPECT_TRUE(run.console.empty());
}

TEST(DegradedUpgrade, WithoutRegistryOrBackupFolderTheListsStillChange) {
    UpgradeRun run;
    auto& st = *run.state;
    // Both optional parts are taken away after the constructor has used them. Moving the item
    // between the lists and printing the message must not depend on either.
    st.item_registry = nullptr;
    st.dirName.clear();
    st.csv_count = {run.item};
    const auto file = run.touch("CSV ONLY/Parcels_a1b2.zip");
    // The item's own type is "Feature Service", so the "Feature Layer" in the expected message
    // shows that the text comes from this argument.
    EXPECT_TRUE(_upgrade_from_degraded_if_needed(run.state, run.item, "Feature Layer"));
    EXPECT_EQ(st.exported_after_csv.size(), 1u);
    EXPECT_TRUE(st.csv_count.empty());
    EXPECT_TRUE(fs::exists(file)) << "no backup folder: no file is searched";
    EXPECT_EQ(run.console[0], "[!] Parcels (Feature Layer) exported to FGDB after CSV; degraded artifact replaced.\n");
}

// ---- disk full ----------------------------------------------------------------------------------

struct ProbeGuard {
    // The probe is set through a free function, so it outlives the call that set it. The lambdas
    // passed here capture locals by reference; declare the guard after those locals, so that it is
    // destroyed first and the probe is gone before they are.
    explicit ProbeGuard(FreeSpaceProbe p) { set_free_space_probe(std::move(p)); }
    // Runs on an early return from a failed ASSERT too, so no later test measures with this one's
    // probe.
    ~ProbeGuard() { set_free_space_probe(nullptr); }
};

// The unsigned 64-bit literal matters: 100 * GiB is 107,374,182,400, which doesn't fit in 32 bits.
constexpr std::uint64_t GiB = 1ULL << 30;

// One row of the table: the failure to report, the free space the probe then answers with, and the
// expected result. An empty `warning` means that the warning line isn't checked, not that none may
// appear.
struct DiskCase {
    const char* name;
    std::function<void(const std::shared_ptr<BackupState>&)> call;
    std::optional<std::uint64_t> free_bytes;  // nothing: the measurement fails
    bool stops;
    std::string warning;  // the WARNING line, when one is expected
};
// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the object's raw bytes.
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskFull : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskFull, OnlyALocalDiskFullStopsTheRun) {
    const auto& c = GetParam();
    ScopedLogCapture logs;
    std::vector<std::string> probed;
    ProbeGuard probe([&](const std::string& path) -> std::uint64_t {
        probed.push_back(path);
        // An empty optional makes the probe throw, which is how a case simulates a drive that
        // can't be measured.
        if (!c.free_bytes) throw fs::filesystem_error("statvfs", path, std::make_error_code(std::errc::io_error));
        return *c.free_bytes;
    });
    auto state = std::make_shared<BackupState>();
    state->dirName = "/backups/run1";
    c.call(state);
    // The stop flag, the cancel flag, the reason and the CRITICAL line are checked against the
    // same `stops` value, so they must all appear together or not at all.
    EXPECT_EQ(state->disk_stop.load(), c.stops);
    EXPECT_EQ(state->_cancelled.load(), c.stops);
    EXPECT_EQ(state->disk_stop_reason.get(), c.stops ? "the disk filled during an item export download" : "");
    EXPECT_EQ(logs->has("Disk full during an item export download. Stopping the backup.", logging::CRITICAL), c.stops);
    if (!c.warning.empty()) {
        EXPECT_TRUE(logs->has_exact(logging::WARNING, c.warning)) << logs->all();
    }
    // Passes when the probe was never called; it only fixes which folder is measured if a
    // measurement takes place.
    for (const auto& p : probed) EXPECT_EQ(p, "/backups/run1");
}

// Has static storage, so the captureless lambdas below can use it when they run later, inside the
// tests.
const std::string kWhere = "an item export download";

// An out-of-space error code stops the run even with 100 GiB free, while the mere phrase, in any
// letter case, stops it only below twice the floor: one byte less stops, exactly twice continues.
// A failed measurement counts as full, but only once the phrase has matched. The last case shows
// this, since a permission error with a failing probe doesn't stop the run.
INSTANTIATE_TEST_SUITE_P(
    Harvest, DiskFull,
    ::testing::Values(
        DiskCase{"OsErrorWithoutThePhrase",
                 [](const auto& s) { _flag_disk_full_if_enospc(s, std::system_error(ENOSPC, std::generic_category(), "write"), kWhere); },
                 100 * GiB, true, ""},
        DiskCase{"FilesystemErrorNoSpace",
                 [](const auto& s) {
                     // The 100 GiB free would let the run continue if only the text counted, so
                     // the stop here has to come from the error code.
                     _flag_disk_full_if_enospc(s, fs::filesystem_error("copy", std::make_error_code(std::errc::no_space_on_device)), kWhere);
                 },
                 100 * GiB, true, ""},
        DiskCase{"ServerTextWithRoomLeft",
                 [](const auto& s) { _flag_disk_full_if_enospc(s, std::runtime_error("Export failed: No space left on device"), kWhere); },
                 50 * GiB, false,
                 "'No space left' text during an item export download, but the local backup drive has 50.0 GB free; "
                 "treating it as a server-side error and continuing."},
        DiskCase{"TextBelowTwiceTheFloor",
                 [](const auto& s) { _flag_disk_full_if_enospc(s, std::string_view("no space left"), kWhere); },
                 2 * DISK_STOP_FLOOR_BYTES - 1, true, ""},
        DiskCase{"TextAtExactlyTwiceTheFloor",
                 [](const auto& s) { _flag_disk_full_if_enospc(s, std::string_view("NO SPACE LEFT"), kWhere); },
                 2 * DISK_STOP_FLOOR_BYTES, false,
                 "'No space left' text during an item export download, but the local backup drive has 2.0 GB free; "
                 "treating it as a server-side error and continuing."},
        DiskCase{"FailingMeasurementCountsAsFull",
                 [](const auto& s) { _flag_disk_full_if_enospc(s, std::string_view("No space left"), kWhere); },
                 std::nullopt, true, ""},
        DiskCase{"OtherOsErrorWithoutThePhrase",
                 [](const auto& s) { _flag_disk_full_if_enospc(s, std::system_error(EACCES, std::generic_category(), "open"), kWhere); },
                 std::nullopt, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `dirName` is left as constructed here, and the probe must then receive "." rather than an empty
// path. The 100 GiB it reports keeps the run going.
TEST(DiskFullStop, CurrentFolderMeasuredWithoutABackupFolder) {
    std::string probed;
    ProbeGuard probe([&](const std::string& path) -> std::uint64_t {
        probed = path;
        return 100 * GiB;
    });
    auto state = std::make_shared<BackupState>();
    _flag_disk_full_if_enospc(state, std::string_view("no space left"), kWhere);
    EXPECT_EQ(probed, ".");
    EXPECT_FALSE(state->disk_stop);
}

TEST(DiskFullStop, FirstReasonStaysWhateverTheOrder) {
    ScopedLogCapture logs;
    auto state = std::make_shared<BackupState>();
    _flag_disk_full(state, "a static item download");
    _flag_disk_full(state, "a resources download");
    EXPECT_EQ(state->disk_stop_reason.get(), "the disk filled during a static item download");
    // Both calls log their own CRITICAL line; only the stored reason is limited to the first.
    EXPECT_EQ(logs->find("Disk full during", logging::CRITICAL).size(), 2u);

    auto earlier = std::make_shared<BackupState>();
    // A reason is already present but neither flag is raised by this test. Keeping the old reason
    // must not make the function skip the flags.
    earlier->disk_stop_reason.set("free space fell below the floor");
    _flag_disk_full(earlier, "a resources download");
    EXPECT_EQ(earlier->disk_stop_reason.get(), "free space fell below the floor");
    EXPECT_TRUE(earlier->disk_stop);
    EXPECT_TRUE(earlier->_cancelled);
}

TEST(DiskFullStop, RacingWorkersKeepOneOfTheirReasons) {
    auto state = std::make_shared<BackupState>();
    std::vector<std::thread> workers;
    // Each worker holds its own shared pointer to the state and a distinct reason. Which one wins
    // isn't fixed, so the check after the joins accepts any text that starts with the common
    // prefix.
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([state, i] { _flag_disk_full(state, "download " + std::to_string(i)); });
    for (auto& w : workers) w.join();
    const auto reason = state->disk_stop_reason.get();
    EXPECT_EQ(reason.rfind("the disk filled during download ", 0), 0u) << reason;
    EXPECT_TRUE(state->disk_stop);
}

}  // namespace
}  // namespace vellumir::harvest
