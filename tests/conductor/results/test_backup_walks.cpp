// Walks over a finished backup folder: its size and the re-validation of its zip archives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/threads.hpp"
#include "companions/runtime/virtual_clock.hpp"
#include "conductor/results/results_fixture.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- size

TEST(BackupSize, ParallelWalkersMatchASerialWalkWithoutFollowingLinks) {
    vellumir::testing::TempDir dir("vellumir-size");
    std::uint64_t files = 0;
    write_file(dir / "top.txt", std::string(7, 't'));
    files += 7;
    // Folder d holds 100 + d bytes directly and 1000 * d bytes one level down, so each folder has
    // a different total and a skipped or doubled one shows in the sum. With top.txt the plain
    // files come to 192197 bytes.
    for (int d = 0; d < 20; ++d) {
        const std::string name = "sub" + std::to_string(d);
        write_file(dir / name / "a.bin", std::string(100 + d, 'a'));
        write_file(dir / name / "deep" / "b.bin", std::string(1000 * d, 'b'));
        files += 100 + d + 1000 * d;
    }
    // A link back to the root would loop forever if it were followed; a link to a file counts
    // at the file's size.
    fs::create_directory_symlink(dir.path(), dir / "sub3" / "deep" / "loop");
    fs::create_symlink(dir / "top.txt", dir / "sub4" / "top-link");
    struct stat root_stat {};
    ASSERT_EQ(::stat(dir.path().c_str(), &root_stat), 0);
    // The file link adds the 7 bytes of its target. The directory link adds the size stat reports
    // for the root itself, but nothing from inside it. Real subfolders add no size of their own.
    const std::uint64_t expected = files + 7 + static_cast<std::uint64_t>(root_stat.st_size);

    std::atomic<int> running{0}, most{0}, walks{0};
    std::atomic<bool> named{true};
    const auto spy = [&](const fs::path& p) {
        const int now = ++running;
        // Raises the recorded peak to now. A failed exchange reloads seen, so the loop ends as
        // soon as another walker has stored a value at least as high.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Runs on the walker's own thread, so this checks the name given to the threads that do
        // the walking.
        if (current_thread_name() != "sizewalk") named = false;
        // The first walks wait (bounded) for a second one to start, so walkers that run side by
        // side are seen doing so however slowly a loaded machine starts their threads.
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             walks.load() == 0 && most.load() < 2 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Keeps each walker counted as running for a while, so that starting more than the limit
        // would show in the peak.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto size = _subtree_size_bytes(p);
        ++walks;
        --running;
        return size;
    };
    EXPECT_EQ(_dir_size_bytes_with(dir.path(), 8, spy), expected);
    // One walk per direct subfolder: the nested deep folders and the loop link start none of their
    // own, and top.txt is counted without a walker.
    EXPECT_EQ(walks.load(), 20);
    EXPECT_LE(most.load(), 8);
    EXPECT_GE(most.load(), 2) << "the subtrees were walked side by side";
    EXPECT_TRUE(named.load());
    // The default entry and the serial walk must reach the same total as the call with the spy.
    EXPECT_EQ(_dir_size_bytes(dir.path()), expected);
    EXPECT_EQ(_subtree_size_bytes(dir.path()), expected);

    // A missing folder counts as zero instead of throwing.
    EXPECT_EQ(_dir_size_bytes(dir / "missing"), 0u);
    vellumir::testing::TempDir flat("vellumir-size");
    write_file(flat / "a", "12345");
    write_file(flat / "b", "678");
    // With only files at the top, 5 + 3 bytes are summed and the walker passed in must not be
    // called.
    EXPECT_EQ(_dir_size_bytes_with(flat.path(), 8, [](const fs::path&) -> std::uint64_t {
                  ADD_FAILURE() << "no walker for a folder without subfolders";
                  return 0;
              }),
              8u);
}

TEST(BackupSize, AWalkerThatFailsCountsNothing) {
    vellumir::testing::TempDir dir("vellumir-size");
    write_file(dir / "ok" / "f", std::string(10, 'x'));
    write_file(dir / "bad" / "f", std::string(99, 'x'));
    const auto failing = [](const fs::path& p) -> std::uint64_t {
        if (p.filename() == "bad") throw std::runtime_error("walker failed");
        return _subtree_size_bytes(p);
    };
    // The exception stays inside the call: the failed subtree adds 0 and the 10 bytes of the other
    // one still count. With a limit of one walker, this also needs the walk to carry on if the
    // failing folder comes first.
    EXPECT_EQ(_dir_size_bytes_with(dir.path(), 1, failing), 10u);
}

// On the run's virtual clock the walk's wait for its walkers is a wait on the clock: walkers that
// wait on it (here: five seconds each) get their turns and the time moves, two at a time for three
// subfolders. A join that held the clock as work would leave the walk standing still.
TEST(BackupSize, AWalkOnAVirtualClockWaitsOnItForItsWalkers) {
    vellumir::testing::TempDir dir("vellumir-size");
    write_file(dir / "a" / "f", std::string(10, 'a'));
    write_file(dir / "b" / "f", std::string(20, 'b'));
    write_file(dir / "c" / "f", std::string(30, 'c'));
    const auto clock = std::make_shared<VirtualClock>(0.0);
    // The clock is process-wide, so the previous one is kept and put back at the end. The checks
    // below are EXPECT rather than ASSERT, so a failure does not return before that happens.
    const auto previous = current_clock();
    set_clock(clock);
    struct Outcome {
        std::atomic<bool> ended{false};
        std::atomic<std::uint64_t> total{0};
        std::atomic<double> at{-1};
    };
    // Shared with the detached thread, which may still be running when the bounded wait below
    // gives up and the test returns.
    const auto outcome = std::make_shared<Outcome>();
    {
        // This membership lasts only for the block, so the test thread has left the virtual clock
        // before it starts its wait in real time.
        VirtualClock::Member member(clock);
        start_detached_thread("walk", [root = dir.path(), outcome] {
            outcome->total = _dir_size_bytes_with(root, 2, [](const fs::path& p) {
                sleep_for(5);
                return _subtree_size_bytes(p);
            });
            outcome->at = monotonic_now();
            // Set last, so once the test sees it the total and the time are already stored.
            outcome->ended = true;
        });
    }
    // Measured on the real clock, because a virtual clock that stands still could not end the
    // wait.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !outcome->ended && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(outcome->ended) << "the walk stood still: its wait for its walkers held the clock";
    EXPECT_EQ(outcome->total.load(), 60u);
    // Two walkers sleep from 0 to 5 and the third from 5 to 10. One at a time would end at 15, all
    // three together at 5.
    EXPECT_EQ(outcome->at.load(), 10.0);
    set_clock(previous);
}

// ---------------------------------------------------------------- zip re-validation

// The smallest well-formed archive: an end-of-central-directory record, optionally commented.
std::string empty_zip(const std::string& comment = "") {
    std::string z = std::string("PK\x05\x06", 4) + std::string(16, '\0');
    // The comment length takes two bytes, low byte first: "a comment" gives 9 and 0. A comment
    // must therefore stay below 65536 bytes. Without one the record is 22 bytes long.
    z.push_back(static_cast<char>(comment.size() & 0xFF));
    z.push_back(static_cast<char>(comment.size() >> 8));
    return z + comment;
}

// Adds a shortcut that registers an item, marks it a success and hands back its id, for use in the
// file name. The test writes the zip itself.
struct ZipFixture : ResultsFixture {
    // A success whose file is in the backup; the name carries the 32-character id.
    std::string item(const std::string& id, const std::string& title, const std::string& type) {
        add(id, title, type);
        succeed(id);
        return id;
    }
};

const std::string kJsonError = R"({"error": {"code": 400, "message": "Unable to export item.", "details": []}})";

TEST(ZipWalk, ReportsReclassifiesAndPrunesWhatFails) {
    ZipFixture f;
    vellumir::testing::ScopedLogCapture logs;
    const std::string good = f.item("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Roads", "Feature Service");
    const std::string json = f.item("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "Parcels", "Feature Service");
    const std::string csv = f.item("cccccccccccccccccccccccccccccccc", "Hydrants", "CSV Collection");
    // Set before the walk to show that reclassifying the item as skipped keeps a reason that is
    // already there.
    f.state->failure_reasons[csv] = "earlier reason";
    const std::string failed = "dddddddddddddddddddddddddddddddd";
    f.add(failed, "Broken", "PDF");
    f.fail(failed, "download failed");
    const std::string text = f.item("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "Notes", "Notebook");

    write_file(f.dir / "Feature Service" / "alice" / ("Roads_" + good + ".zip"), empty_zip("a comment"));
    write_file(f.dir / "Feature Service" / ("Parcels_" + json + ".zip"), kJsonError);
    // Neither this file nor the one in Definitions is a valid archive, yet both are absent from
    // the expected reports because of the folder they are in.
    write_file(f.dir / "SHP ONLY" / ("Parcels_" + json + ".zip"), "not tested");
    write_file(f.dir / "Definitions" / ("Roads_" + good + ".zip"), "ignored when bad");
    write_file(f.dir / "CSV Collection" / ("Hydrants_" + csv + ".zip"), "placeholder");
    write_file(f.dir / "PDF" / ("Broken_" + failed + ".zip"), "junk");
    write_file(f.dir / "Web Map" / ("Upper_" + good + ".ZIP"), "not a .zip name");
    write_file(f.dir / "Notebook" / ("Notes_" + text + ".zip"), "  Proxy error: upstream closed the connection  ");
    // The length is given because the text starts with zero bytes, which would otherwise end it at
    // once. Such binary content yields a report without a detail.
    write_file(f.dir / "stray_name.zip", std::string("\0\0binary", 8));
    // The letters are not hexadecimal digits, so no id is found and the label is the whole name
    // without its extension.
    write_file(f.dir / ("x" + std::string(40, 'y') + ".zip"), "not an id");

    _validate_zip_files(f.state);

    // Ten files are written and nine end in lower-case .zip. The ones in SHP ONLY and Definitions
    // are in that count although they are not reported.
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[phase] validate zip files: done -- 9 zips checked in 0s"));
    EXPECT_FALSE(f.state->zip_validation_incomplete.load());
    std::vector<std::pair<std::string, std::optional<std::string>>> reported;
    for (const auto& z : f.state->bad_zips) reported.emplace_back(z.label, z.detail);
    const std::string json_detail = "code 400; Unable to export item.";
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"x" + std::string(40, 'y'), std::string("not an id")},
        {"stray_name", std::nullopt},
        {"Parcels (Feature Service)", json_detail},
        {"Notes (Notebook)", std::string("Proxy error: upstream closed the connection")},
    };
    // Takes its argument by value and returns a sorted copy, since the order in which a directory
    // is listed is not defined.
    auto sorted = [](auto v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(reported), sorted(expected));

    const auto reg = f.state->item_registry;
    EXPECT_TRUE(reg->is_failed(json));
    // The registry gets a fixed message, while the detail from the server goes into the failure
    // reasons.
    EXPECT_EQ(reg->get(json)->error_message(), "Invalid zip file (post-validation)");
    EXPECT_EQ(f.state->failure_reasons[json], "Invalid zip file - " + json_detail);
    EXPECT_EQ(f.state->failure_reasons[text], "Invalid zip file - Proxy error: upstream closed the connection");
    // Still a success, although a bad file with this id lies in Definitions and another ends in
    // .ZIP.
    EXPECT_TRUE(reg->is_success(good));
    EXPECT_EQ(reg->get(csv)->skip_category(), SkipCategory::NON_EXPORTABLE);
    EXPECT_EQ(reg->get(csv)->error_message(), "CSV Collection - non-downloadable content");
    EXPECT_EQ(f.state->failure_reasons[csv], "earlier reason");
    EXPECT_FALSE(fs::exists(f.dir / "CSV Collection" / ("Hydrants_" + csv + ".zip")));
    // The item had already failed before the walk, so its leftover file is deleted and does not
    // appear among the reports.
    EXPECT_FALSE(fs::exists(f.dir / "PDF" / ("Broken_" + failed + ".zip")));
    EXPECT_TRUE(fs::exists(f.dir / "Feature Service" / ("Parcels_" + json + ".zip"))) << "reported, not removed";
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Hydrants (CSV Collection) - CSV Collection not downloadable (known "
                                               "ArcGIS limitation); reclassified as skipped"));
    const std::string console = f.printed();
    EXPECT_TRUE(has_text(console, "The following zip files failed the validity check.\n"));
    EXPECT_TRUE(has_text(console, "  Parcels (Feature Service)\n    Server response: " + json_detail + "\n"));
    EXPECT_TRUE(has_text(console, "  stray_name\n"));
}

TEST(ZipWalk, AReasonKeepsTheFirstHundredCharactersOfTheDetail) {
    ZipFixture f;
    const std::string id = f.item("ffffffffffffffffffffffffffffffff", "Notes", "Notebook");
    std::string body;
    for (int i = 0; i < 150; ++i) body += "\xc3\xa9";  // two bytes each: the cut counts characters
    write_file(f.dir / "Notebook" / ("Notes_" + id + ".zip"), body);
    _validate_zip_files(f.state);
    ASSERT_EQ(f.state->bad_zips.size(), 1u);
    EXPECT_EQ(f.state->bad_zips[0].detail, body);
    // 150 characters make 300 bytes, and the reason keeps the first 200 bytes, which is 100
    // characters. The detail in the report above stays uncut.
    EXPECT_EQ(f.state->failure_reasons[id], "Invalid zip file - " + body.substr(0, 200));
}

TEST(ZipWalk, SpecialFoldersCountOnlyBelowTheBackupFolder) {
    vellumir::testing::TempDir save("vellumir-zips");
    ZipFixture f;
    // Both special names stand above the backup folder. A check on the whole path would pass over
    // the bad zip, so only the part below the backup folder may decide.
    const fs::path backup = save / "Definitions" / "SHP ONLY" / "Backup_2025";
    f.state->dirName = backup.string();
    const std::string id = f.item("abcdefabcdefabcdefabcdefabcdef12", "Roads", "Feature Service");
    write_file(backup / "Feature Service" / ("Roads_" + id + ".zip"), "bad");
    _validate_zip_files(f.state);
    ASSERT_EQ(f.state->bad_zips.size(), 1u);
    EXPECT_EQ(f.state->bad_zips[0].label, "Roads (Feature Service)");
    EXPECT_TRUE(f.state->item_registry->is_failed(id));
}

TEST(ZipWalk, NothingToReportAndADeadlineAlreadyPast) {
    {
        // Each block has its own fixture and log capture, so records and flags from one case
        // cannot satisfy the next.
        ZipFixture f;
        vellumir::testing::ScopedLogCapture logs;
        write_file(f.dir / "a" / "ok.zip", empty_zip());
        _validate_zip_files(f.state);
        EXPECT_TRUE(f.state->bad_zips.empty());
        EXPECT_TRUE(logs->has_exact(logging::INFO, "[phase] validate zip files: done -- 1 zips checked in 0s"));
        EXPECT_EQ(f.printed(), "");
    }
    {
        ZipFixture f;
        vellumir::testing::ScopedLogCapture logs;
        write_file(f.dir / "a" / "bad.zip", "bad");
        // The deadline is a point on the monotonic clock, here one second ago, so the walk stops
        // before the first zip. The bad archive stays unreported, and the incomplete flag tells
        // this apart from a walk that found nothing wrong.
        _validate_zip_files(f.state, monotonic_now() - 1);
        EXPECT_TRUE(f.state->zip_validation_incomplete.load());
        EXPECT_TRUE(logs->has_exact(logging::ERROR,
                                    "[phase] validate zip files: deadline reached after 0 zips (0s) -- stopped early, "
                                    "remaining zips NOT verified (backup integrity not fully checked)"));
        EXPECT_TRUE(f.state->bad_zips.empty());
    }
    {
        ZipFixture f;
        vellumir::testing::ScopedLogCapture logs;
        f.state->dirName = (f.dir / "missing").string();
        _validate_zip_files(f.state);
        // A missing backup folder ends the walk without even the closing log line, unlike an
        // existing empty one, which logs 0 zips.
        EXPECT_TRUE(logs->records().empty());
    }
}

TEST(ZipWalk, ThePhaseStepAnnouncesItselfAndWalks) {
    ZipFixture f;
    vellumir::testing::ScopedLogCapture logs;
    // The step prints its announcement to the console, while the result of the walk goes to the
    // log, so the two are checked separately.
    _rb_validate_zips(f.state);
    EXPECT_EQ(f.printed(), "Finishing: Validating zip files...\n");
    EXPECT_TRUE(logs->has("[phase] validate zip files: done -- 0 zips checked in 0s"));
}

}  // namespace
}  // namespace vellumir::conductor::testing
