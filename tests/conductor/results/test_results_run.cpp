// A whole run through its results: the sample organization's items discovered and given one
// scripted outcome each by stand-ins of discovery and the export loop, then phase 6 builds the
// console summary, "Results.txt" and "Inventory.csv".

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>

#include "companions/runtime/errors.hpp"
#include "companions/ledgers/inventory.hpp"
#include "conductor/results/results_fixture.hpp"
#include "conductor/run_fixture.hpp"
#include "support/small_drive.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;

// The sample ids differ only in their last two characters, so the script below can name an item by
// its ending: "0b" picks the item whose id ends in 0b.
std::string id_of(const char* suffix) { return std::string("5e1d00000000000000000000000000") + suffix; }

std::vector<PortalItem> sample_items() {
    const auto org = nlohmann::json::parse(read_file(vellumir::testing::source_dir() / "examples" / "sample-org.json"));
    std::vector<PortalItem> items;
    // The sample's first thirteen items: the hand-written goldens cover them, and the sample
    // grows as more kinds are backed up.
    for (const auto& j : org.at("items")) {
        // The check comes before the push, so the list stops at exactly thirteen entries, matching
        // the suffixes 01 to 0d in hexadecimal. A shorter sample would make the lookup in
        // export_sample throw.
        if (items.size() == 13) break;
        items.push_back(PortalItem::from_json(j));
    }
    return items;
}

// Discovery's part: the items, registered, with the lists the summary counts by kind.
void discover_sample(const StatePtr& st) {
    // The lock is held for the whole fill, so the item list, the registry and the per-kind lists
    // become visible together to code that takes the same lock.
    std::lock_guard lock(st->threadLock);
    st->items = sample_items();
    for (const auto& item : st->items) {
        st->item_registry->register_item(item);
        if (item.type == "Feature Service") st->fs_items.push_back(item.id);
        if (item.type == "Web Map") st->webmap_items.push_back(item.id);
        if (item.type == "Web Mapping Application") st->webapp_items.push_back(item.id);
        // Forms are kept as whole items, while the three lists above hold only ids.
        if (item.type == "Form") st->form_items.push_back(item);
    }
    st->item_count.store(static_cast<int>(st->items.size()));
}

// The export loop's part: one outcome per item, each degradation flag once, two failures (one
// only in the registry's eyes at the end), skips, an item left open, and the temporary rows a
// real run leaves (a duplicate, provisional "timeout" and orphan rows, a row without an id).
void export_sample(const StatePtr& st, CsvWriter& writer, InventoryFile& file) {
    const auto reg = st->item_registry;
    // An unknown suffix throws instead of returning an empty item, so a changed sample stops the
    // script rather than yielding a row that belongs to nothing.
    const auto item = [&](const char* suffix) -> PortalItem {
        for (const auto& i : st->items)
            if (i.id == id_of(suffix)) return i;
        throw std::logic_error("no sample item " + std::string(suffix));
    };
    // Writes an inventory row and leaves the registry status to the script. Together with succeed,
    // which touches only the registry, this lets the two sources disagree on purpose: 0c succeeds
    // without any row, and 01 succeeds with nothing but a "timeout" row.
    const auto row = [&](const char* suffix, const std::string& result) {
        write_to_inv(*st, item(suffix), id_of(suffix), result, writer, file);
    };
    // Sets the status first and then raises each named flag on the registry's entry. An empty
    // list, as for 02, is a plain success.
    const auto succeed = [&](const char* suffix, std::initializer_list<const char*> flags) {
        reg->update_status(id_of(suffix), ItemStatus::SUCCESS);
        for (const char* f : flags) reg->get(id_of(suffix))->set_flag(f, true);
    };
    for (const auto& i : st->items) st->add_item_by_type(i.type, i.id);

    succeed("01", {"gpkg_only", "timed_out_during_export"});
    row("01", "timeout");
    // Item 02 gets two rows, "timeout" and then "Success", so the finished inventory has to settle
    // a duplicate id.
    row("02", "timeout");
    succeed("02", {});
    row("02", "Success");
    succeed("03", {"exported_without_resources"});
    row("03", "Success (exported without resources)");
    // Skipped with a category but no row, unlike 0a further down, which has both.
    reg->update_status(id_of("04"), ItemStatus::SKIPPED, {.skip_category = SkipCategory::EMPTY_ITEM});
    succeed("05", {"csv_only"});
    row("05", "CSV Only");
    succeed("06", {"export_not_verified"});
    row("06", "Success (contents not verified)");
    reg->update_status(id_of("07"), ItemStatus::FAILED, {.error_message = "tile export failed", .is_final = true});
    {
        // The block limits the lock to these three shared maps and releases it before the next row
        // is written.
        std::lock_guard lock(st->threadLock);
        // This text is longer than the registry's error message for the same item, so the goldens
        // show which of the two each output uses.
        st->failure_reasons[id_of("07")] = "Tile export job failed: job 42 ended with status esriJobFailed";
        st->corrupt_features[id_of("08")] = {{"0", {11, 12, 13}}};
        st->excluded_layers[id_of("08")] = {2};
        st->count_mismatch_detail[id_of("0b")] = {100, 150};
    }
    row("07", "Backup error - tile export failed");
    succeed("08", {"exported_with_exceptions", "exported_with_excluded_layers"});
    // The row calls the item an orphan although the registry holds a success with two flags, so
    // row and registry contradict each other here.
    row("08", "Orphan - finalised without an outcome");
    // By the end of the script this is the only one of the thirteen items with neither a success,
    // a skip nor a failure.
    reg->update_status(id_of("09"), ItemStatus::IN_PROGRESS);  // never resolved
    reg->update_status(id_of("0a"), ItemStatus::SKIPPED, {.skip_category = SkipCategory::REFERENCED_SERVICE});
    row("0a", "Reference item");
    succeed("0b", {"export_count_mismatch"});
    row("0b", "timeout");
    succeed("0c", {"exported_without_attachments"});
    succeed("0d", {"shp_only"});
    row("0d", "SHP Only");
    // Written straight through the writer because no sample item stands behind it. The id is three
    // spaces rather than empty, so a check for an empty string alone would not catch it.
    writer.writerow({"   ", "Ghost", "PDF", "nobody", "Success", "0", "", ""});
    // Pushes the rows out to the file before the results are built from the run.
    file.flush();
}

// The summary as printed, with the run's own times and size replaced by placeholders.
std::string console_summary(const std::string& console) {
    const std::string start_marker = "\n" + std::string(60, '=') + "\nBACKUP SUMMARY\n";
    const auto begin = console.find(start_marker);
    // With no summary, the whole console text is returned, so the failed golden comparison shows
    // what was printed instead.
    if (begin == std::string::npos) return "(no summary)\n" + console;
    const std::string footer = "Support: support@vellumir.example\n" + std::string(60, '=') + "\n\n";
    const auto end = console.find(footer, begin);
    // The length runs from the start marker through the end of the footer: with begin 200, end 900
    // and a footer of 100 characters, 800 characters are kept. Without a footer, everything from
    // the marker on is kept.
    std::string text = console.substr(begin, end == std::string::npos ? std::string::npos : end + footer.size() - begin);
    // Each pattern stops at the line break, so only the value is replaced and the layout of the
    // lines stays under comparison.
    text = std::regex_replace(text, std::regex("Start:    [^\n]*"), "Start:    <start>");
    text = std::regex_replace(text, std::regex("Finish:   [^\n]*"), "Finish:   <finish>");
    text = std::regex_replace(text, std::regex("Duration: [^\n]*"), "Duration: <duration>");
    text = std::regex_replace(text, std::regex("Size:     [^\n]*"), "Size:     <size>");
    return text;
}

// Only discovery and the export loop are swapped for the scripted versions here; the results step
// stays as recording_services supplies it, and its files are then compared with the goldens.
TEST_F(RunFixture, SampleOrganizationRunEndsWithItsInventoryConsoleSummaryAndReport) {
    RunServices svc = recording_services();
    svc.discover_items = [](const StatePtr& st, const ConfigPtr&) { discover_sample(st); };
    svc.run_export_loop = [](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>& w,
                             const std::shared_ptr<InventoryFile>& f) { export_sample(st, *w, *f); };
    ScopedRunServices scoped(svc);
    run_backup_for_test();

    const fs::path dir = backup_dir();
    EXPECT_CONDUCTOR_GOLDEN(read_file(dir / "Inventory.csv"), "run_inventory.csv");
    EXPECT_FALSE(fs::exists(dir / "temp_do_not_open.csv"));
    // Walks subfolders too, so a temporary file left anywhere in the backup fails the test.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    const std::string out = console();
    EXPECT_CONDUCTOR_GOLDEN(console_summary(out), "run_console_summary.txt");
    EXPECT_TRUE(has_text(out, "[!] Crew Meeting Notes (Microsoft Word) could not be matched to a backup outcome. "
                              "Marking as failed.\n"));
    std::string results = read_file(dir / "Results.txt");
    // The captured label is kept and the value with its padding is dropped, so "Duration:    12s"
    // becomes "Duration: <varies>" whatever the width of the column.
    results = std::regex_replace(results, std::regex("(Start Time|Finish Time|Duration|Total Size|Version): +[^\n]*"),
                                 "$1: <varies>");
    EXPECT_CONDUCTOR_GOLDEN(results, "run_results.txt");
    EXPECT_FALSE(has_text(capture_->text(), "BACKUP SUMMARY")) << "the console summary is never logged";
}

// ---------------------------------------------------------------- phase 6's end steps

struct EndStepsCase {
    const char* name;
    bool revalidate_zips;
    bool tagging_fails;
    std::vector<std::string> events;  // the end steps after final_cleanup
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const EndStepsCase& c, std::ostream* os) { *os << c.name; }

class EndSteps : public RunFixture, public ::testing::WithParamInterface<EndStepsCase> {};

TEST_P(EndSteps, TagSweepThenTheOptionalZipWalkThenTheResults) {
    const auto& c = GetParam();
    config_->revalidate_zips = c.revalidate_zips;
    RunServices svc = recording_services();
    // A local copy lets the lambdas capture the recorder by value, without capturing the fixture.
    auto ev = events_;
    svc.tag_backed_up_items = [ev, fails = c.tagging_fails](const StatePtr&) {
        // Recorded before the throw, so a failed sweep still counts as a step that ran.
        ev->add("tag_backed_up_items");
        // The message carries a token in its query string, so the checks at the end can prove that
        // the log keeps the address but masks the token.
        if (fails) throw std::runtime_error("HTTP 502 from https://portal.example/sharing/rest?token=SECRET-TOKEN-42");
    };
    svc.validate_zips = [ev](const StatePtr&) { ev->add("validate_zips"); };
    svc.build_results = [ev](const StatePtr&, const ConfigPtr&, StartTime) { ev->add("build_results"); };
    ScopedRunServices scoped(svc);
    run_backup_for_test();

    // The end steps, in the order they ran after phase 6's clean-up.
    const auto all = events_->events();
    const auto from = std::find(all.begin(), all.end(), "final_cleanup");
    // Must be fatal: without "final_cleanup" the loop below would start one past the end of the
    // list.
    ASSERT_NE(from, all.end());
    std::vector<std::string> steps;
    // Other recorded events are ignored, so the comparison covers just the order of these three
    // steps.
    for (auto it = from + 1; it != all.end(); ++it)
        if (*it == "tag_backed_up_items" || *it == "validate_zips" || *it == "build_results") steps.push_back(*it);
    EXPECT_EQ(steps, c.events);
    const auto failed = capture_->find("Item tagging failed: ", logging::ERROR);
    if (c.tagging_fails) {
        ASSERT_EQ(failed.size(), 1u) << capture_->text();
        EXPECT_FALSE(has_text(capture_->text(), "SECRET-TOKEN-42"));
        EXPECT_TRUE(has_text(capture_->text(), "HTTP 502 from https://portal.example/sharing/rest?token=<redacted>"));
    } else {
        EXPECT_TRUE(failed.empty());
    }
}

// The third case turns on both switches, which shows that the zip walk and the results still
// follow a tagging step that threw. The names become part of the test names, so they must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Phase6, EndSteps,
    ::testing::Values(EndStepsCase{"NoZipWalkByDefault", false, false, {"tag_backed_up_items", "build_results"}},
                      EndStepsCase{"ZipWalkWhenAsked", true, false, {"tag_backed_up_items", "validate_zips", "build_results"}},
                      EndStepsCase{"FailedTaggingIsLoggedAndTheRunGoesOn", true, true,
                                   {"tag_backed_up_items", "validate_zips", "build_results"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunFixture, ACancellationDuringTheTagSweepIsNotTakenForATaggingFailure) {
    RunServices svc = recording_services();
    auto ev = events_;
    svc.tag_backed_up_items = [ev](const StatePtr&) {
        ev->add("tag_backed_up_items");
        throw CancelledInterrupt();
    };
    svc.build_results = [ev](const StatePtr&, const ConfigPtr&, StartTime) { ev->add("build_results"); };
    ScopedRunServices scoped(svc);
    // The test accepts both endings, the cancellation leaving the run or being handled inside it;
    // what counts are the recorded events and the log.
    try {
        run_backup_for_test();
    } catch (const CancelledInterrupt&) {
    }
    const auto all = events_->events();
    EXPECT_NE(std::find(all.begin(), all.end(), "tag_backed_up_items"), all.end());
    // Unlike an ordinary tagging error, which the run survives, a cancellation must keep the
    // results from being built.
    EXPECT_EQ(std::find(all.begin(), all.end(), "build_results"), all.end());
    EXPECT_FALSE(has_text(capture_->text(), "Item tagging failed"));
}

// ---------------------------------------------------------------- a full disk for real

// A small memory file system mounted for the test; needs the right to mount (root).
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& where) : drive_(where, "256k"), where_(where) {}
    bool mounted() const { return drive_.mounted(); }

    // Fills what is left of the disk.
    void fill() {
        std::FILE* f = std::fopen((where_ / "filler").c_str(), "wb");
        const std::string block(4096, 'f');
        // Flushing after every block makes a lack of space show up at once instead of staying
        // hidden in the stdio buffer. The loop ends at the first short write or failed flush,
        // after at most 64 blocks of 4096 bytes on a 256k disk. If the file could not be opened,
        // nothing is written.
        while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        if (f) std::fclose(f);
    }

private:
    vellumir::testing::SmallDrive drive_;
    fs::path where_;
};

TEST_F(RunFixture, AFullDiskDuringTheResultsKeepsTheOldFilesAndReachesTheDiskFullHandler) {
    SmallDisk disk(save_.path() / "small");
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
    // Set before the run starts, so the backup folder is created on the small disk.
    config_->save_path = (save_.path() / "small").string();
    RunServices svc = recording_services();
    svc.discover_items = [](const StatePtr& st, const ConfigPtr&) { discover_sample(st); };
    svc.run_export_loop = [&disk](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>& w,
                                  const std::shared_ptr<InventoryFile>& f) {
        // The order matters: the rows and the two old files need free space, so the disk is filled
        // last and the first writes to run short are those that follow the export loop.
        export_sample(st, *w, *f);
        // What an earlier attempt left: the files must survive the failed rewrite.
        write_file(fs::path(st->dirName) / "Inventory.csv", "old inventory\n");
        write_file(fs::path(st->dirName) / "Results.txt", "old report\n");
        disk.fill();
    };
    ScopedRunServices scoped(svc);
    run_backup_for_test();  // interactive: the disk-full handler returns

    const fs::path dir = backup_dir();
    EXPECT_TRUE(has_text(capture_->text(), "CRITICAL - DISK FULL -- attempting emergency cleanup."));
    EXPECT_TRUE(state_->disk_stop.load());
    // The old contents must be intact, not merely present, and the checks below make sure that no
    // half-written temporary file stays beside them.
    EXPECT_EQ(read_file(dir / "Inventory.csv"), "old inventory\n");
    EXPECT_EQ(read_file(dir / "Results.txt"), "old report\n");
    EXPECT_FALSE(fs::exists(dir / "Inventory.csv.tmp"));
    EXPECT_FALSE(fs::exists(dir / "Results.txt.tmp"));
}

}  // namespace
}  // namespace vellumir::conductor::testing
