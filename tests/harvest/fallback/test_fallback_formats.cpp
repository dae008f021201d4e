// One export in one lower-fidelity format, against the fake portal over HTTPS with the fake clock.

#include "harvest/outcomes/outcomes.hpp"
#include "harvest/verification/verification.hpp"
#include "harvest/fallback/test_fallback_fixture.hpp"
#include "support/held_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

namespace vellumir::harvest::testing {
namespace {

using Payload = FallbackExports::Payload;
using Outcome = FallbackExports::Outcome;
using json = nlohmann::json;

// Drives _attempt_format_export for one hosted service, "Roads" with id fs1, through its course:
// submit, poll the job, download, check the copy, record the success, remove the temporary item.
// Each test first scripts how the fake portal answers the submission, the polls and the download,
// then makes the attempt and lets raised() turn its ending into text. A hook on the portal's reads
// lets some tests change things between two steps. What counts afterwards is the state left
// behind: the file, the list entry and flag, the trace, the inventory, the console and the
// temporary item.
struct SuccessCase {
    const FallbackFormat* fmt;
    Payload payload;
    bool timed_out_before;
    const char* file;      // below the backup folder
    const char* row;
    const char* trace;
};

// A success has to show in every place that records it, so each row checks the file, the format's
// list and flag, the registry, the trace, the inventory and the console. An earlier timeout of the
// File Geodatabase export adds a suffix to the inventory text and a hint on the console.
TEST(FallbackFormatExport, ASoundCopyIsADegradedSuccessInItsFormatFolder) {
    // The zipped GeoPackage row still expects a .gpkg name and the payload's own bytes, so the
    // copy is kept as it arrived and not unpacked.
    const SuccessCase cases[] = {
        {&FMT_GPKG, Payload::Sound, false, "GPKG ONLY/Roads_fs1.gpkg", "GPKG Only", "outcome=gpkg_success"},
        {&FMT_GPKG, Payload::ZippedGpkg, true, "GPKG ONLY/Roads_fs1.gpkg", "GPKG Only (FGDB export timed out)",
         "outcome=gpkg_success"},
        {&FMT_SHP, Payload::Sound, true, "SHP ONLY/Roads_fs1.zip", "SHP Only (FGDB export timed out)",
         "outcome=shp_success"},
        {&FMT_CSV, Payload::Sound, false, "CSV ONLY/Roads_fs1.zip", "CSV Only", "outcome=csv_success"},
        // A name the server suggests is never used.
        {&FMT_GPKG, Payload::HostileName, false, "GPKG ONLY/Roads_fs1.gpkg", "GPKG Only", "outcome=gpkg_success"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fmt->fmt_id) + " " + c.row);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        FallbackRun f;
        const auto item = f.roads();
        // Set before the attempt, which reads it when it words the inventory row and the console
        // hint.
        if (c.timed_out_before) f.run.state->item_registry->get("fs1")->timed_out_during_export = true;
        f.fallback.script("fs1", std::string(c.fmt->fmt_id), {.payload = c.payload});
        auto ctx = f.context(item);
        FallbackAnswer answer;
        // Only CSV gets the extra check for data rows. Both branches are wrapped so that the
        // conditional has one type, an empty ExtraValidate meaning no extra check.
        const ExtraValidate check = c.fmt == &FMT_CSV ? ExtraValidate(_csv_zip_has_data) : ExtraValidate();
        EXPECT_EQ(raised([&] { answer = _attempt_format_export(ctx, *c.fmt, "Roads", "", check); }), "<none>");
        // Fatal, because the next line reads the value; an empty answer is what a declined success
        // gives.
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(*answer);
        const auto copy = f.backup() / c.file;
        ASSERT_TRUE(std::filesystem::exists(copy));
        const auto made = f.fallback.exports();
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(f.read_file(copy), made[0].bytes) << "the copy is the payload, byte for byte";
        // count_list is a pointer to a member of BackupState, so each format names the list it is
        // entered in.
        EXPECT_TRUE(f.listed(c.fmt->count_list, "fs1"));
        // flag is a pointer to a member of the registry entry. It is applied to the raw pointer
        // because smart pointers have no ->* operator.
        EXPECT_TRUE((f.run.state->item_registry->get("fs1").get()->*c.fmt->flag).load());
        EXPECT_TRUE(f.run.state->item_registry->is_success("fs1"));
        EXPECT_EQ(last_trace(*logs, "fs1", "EXIT_TRY_SHP_CSV"), c.trace);
        EXPECT_NE(f.inventory().find(c.row), std::string::npos) << f.inventory();
        EXPECT_TRUE(console_has(f.run, "- File Geodatabase export failed. Backed up as " + std::string(c.fmt->label) +
                                           " instead. This copy has no attachments or relationship classes."));
        EXPECT_EQ(console_has(f.run, "The FGDB export timed out - consider increasing the timeout value."),
                  c.timed_out_before);
        EXPECT_TRUE(f.temp_items_after_cleanup().empty()) << "the temporary item is deleted";
        EXPECT_FALSE(std::filesystem::exists(f.backup() / "evil.gpkg"));
        // The parent is looked at too, in case a suggested name led out of the backup folder.
        EXPECT_FALSE(std::filesystem::exists(f.backup().parent_path() / "evil.gpkg"));
    }
}

struct WaitCase {
    const char* name;
    const FallbackFormat* fmt;
    // Given out one per poll. The last one repeats for as long as the job is polled, which is how
    // a single entry can feed 30 or 120 reads.
    std::vector<json> statuses;
    const char* error;       // "<none>" for a success
    const char* api_status;  // the live status left behind; "<none>" once the success cleared it
    int status_reads;        // -1: not checked
};

// A job ends by a completed or failed status in any letter case, by an error answer, by 30 polls
// in a row without a status, or by the time budget. The CSV budget of 20 minutes is 1200 seconds,
// at ten seconds a poll 120 reads. Null, empty and "null" statuses are passed over, so the row
// with three of them and then "completed" takes 4 reads.
TEST(FallbackFormatExport, TheJobIsFollowedUntilItEndsOrItsBudgetRunsOut) {
    // An answer that is an object but has no status key.
    const json absent = json::object();
    const WaitCase cases[] = {
        {"thirty status-less polls, then the download", &FMT_GPKG, {absent}, "<none>", "<none>", 30},
        {"null and empty statuses count as none", &FMT_GPKG,
         {{{"status", nullptr}}, {{"status", ""}}, {{"status", "null"}}, {{"status", "completed"}}}, "<none>", "<none>",
         4},
        // Servers write the status words in letter cases of their own.
        {"Completed in capitals", &FMT_GPKG, {{{"status", "processing"}}, {{"status", "Completed"}}}, "<none>", "<none>",
         2},
        {"COMPLETED", &FMT_GPKG, {{{"status", "COMPLETED"}}}, "<none>", "<none>", 1},
        {"the CSV budget is twenty minutes", &FMT_CSV, {{{"status", "processing"}}},
         "CSV export timed out after 20 minutes for Roads", "CSV: Processing", 120},
        {"a failed job", &FMT_SHP, {{{"status", "processing"}}, {{"status", "failed"}}},
         "Shapefile export failed for Roads", "Shapefile: Failed", 2},
        {"a FAILED job", &FMT_SHP, {{{"status", "processing"}}, {{"status", "FAILED"}}},
         "Shapefile export failed for Roads", "Shapefile: Failed", 2},
        {"an error answer ends the wait", &FMT_SHP, {{{"_http", 500}, {"error", "boom"}}},
         "Shapefile export status of fbexp1 failed: HTTP 500", "Shapefile: Pending", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        FallbackRun f;
        const auto item = f.roads();
        f.fallback.script("fs1", std::string(c.fmt->fmt_id), {.statuses = c.statuses});
        auto ctx = f.context(item);
        EXPECT_EQ(raised([&] { _attempt_format_export(ctx, *c.fmt, "Roads", ""); }), c.error);
        // A success clears the live status, while a failure leaves the last text. The error answer
        // came before any status was read, so that row still shows Pending.
        EXPECT_EQ(f.api_status("fs1"), c.api_status);
        if (c.status_reads >= 0) {
            // Each row has a run of its own, so its first temporary item is fbexp1 again.
            EXPECT_EQ(f.fallback.status_reads("fbexp1"), c.status_reads);
        }
    }
}

TEST(FallbackFormatExport, TheThirtiethStatusLessPollIsFollowedByTheDownloadAtOnce) {
    ScopedFakeClock clock;
    FallbackRun f;
    const auto item = f.roads();
    // Written on the portal's threads, read here once the export is over.
    std::mutex mutex;
    std::vector<double> status_times;
    // Stays negative if no download happens, which the comparison at the end would then catch.
    double data_time = -1;
    f.fallback.on_read([&](const std::string& what, const std::string&) {
        std::lock_guard lock(mutex);
        if (what == "status")
            status_times.push_back(clock->total_slept());
        else
            data_time = clock->total_slept();
    });
    f.fallback.script("fs1", "GeoPackage", {.statuses = {nlohmann::json::object()}});
    auto ctx = f.context(item);
    EXPECT_EQ(raised([&] { _attempt_format_export(ctx, FMT_GPKG, "Roads", ""); }), "<none>");
    std::lock_guard lock(mutex);
    // Fatal, because front() and back() need at least one entry.
    ASSERT_EQ(status_times.size(), 30u);
    // Thirty polls have 29 gaps between them, 290 seconds in all.
    EXPECT_DOUBLE_EQ(status_times.back() - status_times.front(), 29 * 10.0) << "ten seconds between polls";
    EXPECT_DOUBLE_EQ(data_time, status_times.back()) << "no sleep before the download";
}

TEST(FallbackFormatExport, StatusLessPollsCountAgainFromZeroAfterAStatus) {
    ScopedFakeClock clock;
    FallbackRun f;
    const auto item = f.roads();
    // Written on the portal's threads, read here once the export is over.
    std::mutex mutex;
    std::vector<std::string> seen;
    f.fallback.on_read([&](const std::string& what, const std::string&) {
        if (what != "status") return;
        // Read before the local mutex is taken: api_status() locks the run's state, and the two
        // locks are never held together this way.
        const auto status = f.api_status("fs1");
        std::lock_guard lock(mutex);
        seen.push_back(status);
    });
    const json absent = json::object();
    // Two empty answers bring the count to 2, "processing" sets it back to zero, and the next
    // empty answer is number 1 again. The fifth read therefore finds (1/30) and not (3/30).
    f.fallback.script("fs1", "GeoPackage", {.statuses = {absent, absent, {{"status", "processing"}}, absent,
                                                         {{"status", "completed"}}}});
    auto ctx = f.context(item);
    EXPECT_EQ(raised([&] { _attempt_format_export(ctx, FMT_GPKG, "Roads", ""); }), "<none>");
    // What each read found: the text the previous poll left.
    const std::vector<std::string> expected = {"GeoPackage: Pending", "GeoPackage: Waiting for server status (1/30)",
                                               "GeoPackage: Waiting for server status (2/30)", "GeoPackage: Processing",
                                               "GeoPackage: Waiting for server status (1/30)"};
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, expected);
}

struct BadCopyCase {
    const FallbackFormat* fmt;
    Payload payload;
    // Left empty in the rows that are about the payload alone.
    std::vector<json> statuses;
    const char* error;
};

// A copy that fails its check must leave nothing behind: no file, no temporary item, no list entry
// and no inventory row.
TEST(FallbackFormatExport, UnusableCopiesAreDeletedAndTheTemporaryItemRemoved) {
    const json absent = json::object();
    // The same HTML payload gets two messages. After a job that reported its status the download
    // is blamed; after 30 polls without a status the text says that the server most likely never
    // made the export. The CSV with only a header is a readable file and falls to the check for
    // data rows.
    const BadCopyCase cases[] = {
        {&FMT_GPKG, Payload::Empty, {}, "GeoPackage export for Roads: download produced missing, empty, or invalid file"},
        {&FMT_GPKG, Payload::Html, {}, "GeoPackage export for Roads: download produced missing, empty, or invalid file"},
        {&FMT_GPKG, Payload::SqliteNoContents, {},
         "GeoPackage export for Roads: download produced missing, empty, or invalid file"},
        {&FMT_GPKG, Payload::DamagedZip, {}, "GeoPackage export for Roads: download produced missing, empty, or invalid file"},
        {&FMT_SHP, Payload::Html, {}, "Shapefile export for Roads: download produced missing, empty, or invalid file"},
        {&FMT_GPKG, Payload::Html, {absent},
         "GeoPackage export for Roads: the export job reported no status for 30 polls and the downloaded payload was "
         "not a usable GeoPackage file; the server most likely never produced this export"},
        {&FMT_CSV, Payload::CsvHeaderOnly, {}, "CSV export contained no data rows for Roads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ScopedFakeClock clock;
        FallbackRun f;
        const auto item = f.roads();
        f.fallback.script("fs1", std::string(c.fmt->fmt_id), {.statuses = c.statuses, .payload = c.payload});
        auto ctx = f.context(item);
        // The data-row check is passed for each format, but only the CSV row expects its message,
        // so in the others the file check has to report first.
        EXPECT_EQ(raised([&] { _attempt_format_export(ctx, *c.fmt, "Roads", "", _csv_zip_has_data); }), c.error);
        EXPECT_FALSE(std::filesystem::exists(f.backup() / c.fmt->folder_name / ("Roads_fs1." + std::string(c.fmt->file_ext))));
        EXPECT_TRUE(f.temp_items_after_cleanup().empty());
        EXPECT_FALSE(f.listed(c.fmt->count_list, "fs1"));
        EXPECT_FALSE(f.run.state->item_registry->is_processed("fs1")) << "the step records no failure itself";
        EXPECT_EQ(f.inventory().find("fs1"), std::string::npos);
    }
}

TEST(FallbackFormatExport, AnEmptyCsvExportIsAnnouncedOnTheConsole) {
    ScopedFakeClock clock;
    FallbackRun f;
    const auto item = f.roads();
    f.fallback.script("fs1", "CSV", {.payload = Payload::CsvHeaderOnly});
    auto ctx = f.context(item);
    // The error text is covered by the table above; only the console line matters here, so the
    // result is dropped.
    raised([&] { _attempt_format_export(ctx, FMT_CSV, "Roads", "", _csv_zip_has_data); });
    EXPECT_TRUE(console_has(f.run, "[!] Roads (Feature Service) CSV export was empty (no data rows). (1 of 0) "));
}

struct SubmitCase {
    FallbackExports::Submission submission;
    const char* error;
};

// The portal may refuse the export or accept it with an unusable item id: none, the source's own,
// or one with dots in it. The temporary item is deleted after an export, so taking the source's id
// for it would put fs1 itself up for deletion.
TEST(FallbackFormatExport, ARefusedOrUnsafeSubmissionStartsNothing) {
    const SubmitCase cases[] = {
        {FallbackExports::Submission::Unsupported, "GeoPackage export of fs1 failed: error 400"},
        {FallbackExports::Submission::NoExportItemId, "GeoPackage export failed to start for Roads"},
        {FallbackExports::Submission::NamesSource, "GeoPackage export failed to start for Roads"},
        {FallbackExports::Submission::DotDot, "GeoPackage export failed to start for Roads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ScopedFakeClock clock;
        FallbackRun f;
        const auto item = f.roads();
        f.fallback.script("fs1", "GeoPackage", {.submission = c.submission});
        auto ctx = f.context(item);
        // Forgets the set-up traffic, so that the count below holds only what the attempt sent.
        f.run->clear_requests();
        EXPECT_EQ(raised([&] { _attempt_format_export(ctx, FMT_GPKG, "Roads", ""); }), c.error);
        // Only the submission went out: no status read, no delete, no update of any item.
        const auto sent = f.run->requests();
        // Fatal, because the next line reads the first entry.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_NE(sent[0].path.find("/export"), std::string::npos);
        EXPECT_TRUE(f.run->with_org([](FakeOrg& org) { return org.find_item("fs1") != nullptr; }));
    }
}

TEST(FallbackFormatExport, AStoppedRunSubmitsNothing) {
    // The two stop signals are tried in turn, false setting _cancelled and true disk_stop. Both
    // must end the attempt with the same text before anything is submitted.
    for (const bool disk : {false, true}) {
        ScopedFakeClock clock;
        FallbackRun f;
        const auto item = f.roads();
        (disk ? f.run.state->disk_stop : f.run.state->_cancelled) = true;
        auto ctx = f.context(item);
        EXPECT_EQ(raised([&] { _attempt_format_export(ctx, FMT_SHP, "Roads", ""); }),
                  "Shapefile export cancelled for Roads");
        EXPECT_TRUE(f.fallback.exports().empty());
    }
}

TEST(FallbackFormatExport, AnUnsafeSourceIdIsRefusedBeforeAnyFileName) {
    ScopedFakeClock clock;
    FallbackRun f;
    auto item = f.roads();
    // The id is part of the file name, as in Roads_fs1.gpkg, so a separator in it would point the
    // path at another folder. It is changed on the local copy only; the portal still knows the
    // item as fs1.
    item.id = "../fs1";
    auto ctx = f.context(item);
    EXPECT_NE(raised([&] { _attempt_format_export(ctx, FMT_GPKG, "Roads", ""); }), "<none>");
    // Even the format's folder must be missing, so the id has to be checked before any folder is
    // made.
    EXPECT_FALSE(std::filesystem::exists(f.backup() / "GPKG ONLY"));
    EXPECT_TRUE(f.fallback.exports().empty());
}

struct AbandonCase {
    const char* name;
    const char* when;  // "status" or "data": the read before which another path succeeds
    int at_read;       // the how-manyth read of that kind
    bool copy_written;
};

// Another path may back the item up while this export runs, so the attempt has to look again at
// each stage. Whichever stage notices it, the early-return signal is raised and no second copy,
// list entry or row remains.
TEST(FallbackFormatExport, AnotherPathsSuccessEndsTheExportWithoutARow) {
    // The script answers "processing" and then "completed". A success at status read 1 comes while
    // the job still runs, at read 2 just as it ends, and at data read 1 when the download is
    // already being served, so only the final claim can notice it.
    const AbandonCase cases[] = {
        {"at a poll", "status", 1, false},
        {"before the download", "status", 2, false},
        {"at the claim", "data", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        FallbackRun f;
        const auto item = f.roads();
        f.fallback.script("fs1", "GeoPackage", {.statuses = {{{"status", "processing"}}, {{"status", "completed"}}}});
        int reads = 0;
        f.fallback.on_read([&](const std::string& what, const std::string&) {
            // The counter moves only on reads of the wanted kind, since && stops at the first
            // false half. The success is therefore marked once, at the chosen read.
            if (what == c.when && ++reads == c.at_read) _mark_item_success(f.run.state, item, {.download_path = ""});
        });
        auto ctx = f.context(item);
        EXPECT_EQ(raised([&] { _attempt_format_export(ctx, FMT_GPKG, "Roads", ""); }), "<early return>");
        EXPECT_TRUE(f.temp_items_after_cleanup().empty()) << "the temporary item is deleted";
        EXPECT_FALSE(std::filesystem::exists(f.backup() / "GPKG ONLY/Roads_fs1.gpkg"));
        EXPECT_FALSE(f.listed(&BackupState::gpkg_count, "fs1"));
        EXPECT_EQ(f.inventory().find("GPKG Only"), std::string::npos);
    }
}

// A damaged zip gets through the check after the download but not through the validation when the
// success is recorded. The list entry and flag must then be taken back, or the item would count as
// backed up in this format.
TEST(FallbackFormatExport, ADeclinedSuccessGateWithdrawsTheListEntryAndFlag) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    const auto item = f.roads();
    f.fallback.script("fs1", "Shapefile", {.payload = Payload::CorruptZip});
    auto ctx = f.context(item);
    // Starts as true, so that the empty answer expected below can only come from the call.
    FallbackAnswer answer = true;
    // A declined success is reported by the empty answer and not by an exception.
    EXPECT_EQ(raised([&] { answer = _attempt_format_export(ctx, FMT_SHP, "Roads", ""); }), "<none>");
    EXPECT_FALSE(answer.has_value());
    EXPECT_FALSE(f.listed(&BackupState::shp_count, "fs1"));
    EXPECT_FALSE(f.run.state->item_registry->get("fs1")->shp_only.load());
    EXPECT_EQ(last_trace(*logs, "fs1", "EXIT_TRY_SHP_CSV"), "outcome=shp_success_gate_declined");
    EXPECT_TRUE(console_has(f.run, "[!] Roads (Feature Service) shapefile file failed validation after export; the item "
                                   "was not recorded as backed up. "));
    EXPECT_EQ(f.inventory().find("SHP Only"), std::string::npos);
}

struct CleanupCase {
    const char* name;
    // With 20 failures the delete has to be given up before they run out; otherwise the item would
    // be gone and the second row would find no tag.
    int delete_failures;  // scripted failures of the delete call
    int update_failures;
    bool tagged;
};

// The clean-up tries to delete the temporary item and, when that fails, tags it so that it can be
// found later. Neither failure may change the answer, because the copy is already in the backup.
TEST(FallbackFormatExport, ATemporaryItemThatWillNotGoIsTaggedForTheRunsCleanUp) {
    const CleanupCase cases[] = {
        {"delete works", 0, 0, false},
        {"delete fails, tag works", 20, 0, true},
        {"both fail: still a success", 20, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The clean-up's time limit is waited on this thread: held, so that only the clean-up's
        // own waits (its retries of a failing delete) bring it nearer, however slowly a loaded
        // machine answers a delete that works.
        ScopedHeldWaiterClock clock;
        FallbackRun f;
        const auto item = f.roads();
        // With a count of zero nothing is scripted, so the fake's own delete answers.
        if (c.delete_failures)
            f.run->script(R"(.*/items/fbexp1/delete)", std::vector<Fault>(c.delete_failures, Fault::status(500)));
        if (c.update_failures)
            f.run->script(R"(.*/items/fbexp1/update)", std::vector<Fault>(c.update_failures, Fault::status(500)));
        auto ctx = f.context(item);
        FallbackAnswer answer;
        EXPECT_EQ(raised([&] { answer = _attempt_format_export(ctx, FMT_GPKG, "Roads", ""); }), "<none>");
        EXPECT_EQ(answer, FallbackAnswer(true));
        // The tags are copied out while the fake organization is at hand. A deleted item gives an
        // empty list, so "deleted" and "still there but untagged" both count as not tagged.
        const auto tags = f.run->with_org([](FakeOrg& org) {
            const auto* temp = org.find_item("fbexp1");
            return temp ? temp->tags : std::vector<std::string>{};
        });
        EXPECT_EQ(std::ranges::find(tags, "___tempexport___1800000000") != tags.end(), c.tagged);
    }
}

// The title is what shows that a temporary item belongs to this run. Once it no longer matches,
// the clean-up must leave the item alone, even though the id is the one the export was given.
TEST(FallbackFormatExport, AnExportItemOfAnotherTitleIsNeverDeletedOrTagged) {
    ScopedFakeClock clock;
    FallbackRun f;
    const auto item = f.roads();
    // The temporary item is renamed on the portal while the job runs.
    f.fallback.on_read([&](const std::string& what, const std::string& id) {
        if (what == "status")
            f.run->with_org([&](FakeOrg& org) {
                // The item is looked up on each status read and may be missing, hence the null
                // test.
                if (auto* temp = org.find_item(id)) temp->title = "Someone else's export";
            });
    });
    // The HTML payload makes the format fail, so the clean-up is reached by way of an error.
    f.fallback.script("fs1", "GeoPackage", {.payload = Payload::Html});
    auto ctx = f.context(item);
    EXPECT_NE(raised([&] { _attempt_format_export(ctx, FMT_GPKG, "Roads", ""); }), "<none>");
    EXPECT_TRUE(f.run->requests(".*/items/fbexp1/delete").empty());
    EXPECT_TRUE(f.run->requests(".*/items/fbexp1/update").empty());
    // No delete and no update were sent, and the item is still on the portal.
    EXPECT_TRUE(f.run->with_org([](FakeOrg& org) { return org.find_item("fbexp1") != nullptr; }));
}

TEST(FallbackFormatExport, ADroppedDownloadFailsTheFormat) {
    ScopedFakeClock clock;
    FallbackRun f;
    const auto item = f.roads();
    f.fallback.script("fs1", "Shapefile", {.payload = Payload::Dropped});
    auto ctx = f.context(item);
    // Only the fact of an error is checked, not its wording.
    EXPECT_NE(raised([&] { _attempt_format_export(ctx, FMT_SHP, "Roads", ""); }), "<none>");
    EXPECT_FALSE(f.listed(&BackupState::shp_count, "fs1"));
    // A broken download must not leave the item marked as backed up, nor entered in the Shapefile
    // list.
    EXPECT_FALSE(f.run.state->item_registry->is_success("fs1"));
}

}  // namespace
}  // namespace vellumir::harvest::testing
