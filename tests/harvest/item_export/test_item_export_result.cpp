// The Item Export route's download and validation through whole route calls against the fake
// portal over HTTPS, on the fake clock, and the cross-over with the replica route: starting one
// route for an item stops the other's job polling.

#include "harvest/item_export/test_item_export_fixture.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/runtime/timeout.hpp"
#include "download/download.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "support/replica_fakes.hpp"
#include "support/small_drive.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

namespace vellumir::harvest {
namespace {

using namespace testing;
using json = nlohmann::json;
using Result = FakeItemExports::Result;
namespace fs = std::filesystem;

// An empty answer is the default here, unlike in the step tests, since these rows call the whole
// route. It stands for an item that is handed on and not finished, which is also why the default
// status is PENDING.
struct DownloadCase {
    const char* name;
    std::vector<FakeResponse> probes;  // answers of the data address before the model's
    Result result = Result::Model;
    int turn = 1;
    // Expected.
    RouteAnswer answer;
    // Compared as a prefix of the stored reason.
    std::string reason = "<none>";
    bool to_replica = false;
    // Whether the item must end up in permission_retry_items, which is a separate list from the
    // replica queue.
    bool permission_retry = false;
    ItemStatus status = ItemStatus::PENDING;
};

TEST(ItemExportDownload, EachExit) {
    // The turn decides what a bad download means. On turn 1 a 404 or 204 hands the item to the
    // replica route, while on turn 2 a 500 is final and marks it FAILED. A single 498 is asked
    // again and the download succeeds; a second one in a row ends the route with that status.
    const DownloadCase cases[] = {
        {.name = "not found on turn 1", .probes = {raw_response(404, "<html>no</html>", "text/html")},
         .reason = "FGDB download returned HTTP 404", .to_replica = true},
        {.name = "no content on turn 1", .probes = {raw_response(204, "")},
         .reason = "FGDB download returned HTTP 204", .to_replica = true},
        {.name = "server error on turn 2", .probes = {raw_response(500, "<html>down</html>", "text/html")}, .turn = 2,
         .answer = "Backup error", .reason = "FGDB export failed - server returned status 500",
         .status = ItemStatus::FAILED},
        {.name = "expired twice on turn 2", .probes = {raw_response(498, "{}"), raw_response(498, "{}")}, .turn = 2,
         .answer = "Backup error", .reason = "FGDB export failed - server returned status 498",
         .status = ItemStatus::FAILED},
        {.name = "expired once", .probes = {raw_response(498, "{}")}, .answer = "Success", .status = ItemStatus::SUCCESS},
        {.name = "permission error instead of data", .result = Result::PermissionError, .permission_retry = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemExportRun r;
        ScopedFakeClock clock;
        const auto item = r.add("dl1", "Parcels", replica_service("Query"));
        r.exports.script_downloads(c.probes);
        r.exports.script_results({c.result});
        ScopedLogCapture logs;

        // One call runs the submission, the polling, the download and the validation, so the
        // checks below see the state the complete route leaves behind.
        EXPECT_EQ(r.call(item, c.turn), c.answer);
        EXPECT_EQ(r.failure_reason("dl1").rfind(c.reason, 0), 0u) << r.failure_reason("dl1");
        EXPECT_EQ(r.queued_for_replica("dl1"), c.to_replica);
        EXPECT_EQ(r.status("dl1"), c.status);
        EXPECT_TRUE(r.temp_items_after_cleanup().empty());
        EXPECT_FALSE(r.in_process("dl1"));
        // Taken after the helper checks and held to the end of the iteration. It is destroyed
        // before the run it locks, because locals go in reverse order.
        auto lock = r.run.state->lock();
        EXPECT_EQ(contains_item(r.run.state->permission_retry_items, "dl1"), c.permission_retry);
        // Holds for each row: a download that failed must not leave the item listed as active.
        EXPECT_FALSE(contains_item(r.run.state->active_downloads, "dl1"));
    }
}

TEST(ItemExportDownload, BodyCutShortResumesFromWhereItStopped) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("dl2", "Parcels", replica_service("Query"));
    // A whole download is cut after 600 bytes, so the file is completed only if the route asks for
    // the rest.
    r.exports.cut_whole_downloads(600);

    EXPECT_EQ(r.call(item), RouteAnswer("Success"));

    const fs::path archive = r.export_folder() / "Parcels_dl2.zip";
    ASSERT_TRUE(download::validate_zip_file(archive.string()));
    // Counting the 22 rows goes further than the zip check: it shows that the joined pieces hold
    // the model's data.
    EXPECT_EQ(download::check_fgdb_has_data(archive.string()), 12 + 6 + 4);
    // The archive's rest was asked for from the first byte not yet on disk.
    std::vector<std::string> ranges;
    // The portal serves other data addresses too; only requests for the temporary export item,
    // whose ids start with tmpexp, belong to this download.
    for (const auto& req : r.run->requests("/data"))
        if (req.path.find("/items/tmpexp") != std::string::npos) ranges.push_back(req.range);
    // HTTP byte ranges count from zero. With 600 bytes on disk, numbers 0 to 599 are there and the
    // next one is 600.
    EXPECT_TRUE(std::ranges::find(ranges, "bytes=600-") != ranges.end()) << ::testing::PrintToString(ranges);
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
}

TEST(ItemExportDownload, AnotherAttemptsSuccessSupersedesTheDownload) {
    ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("dl3", "Parcels", replica_service("Query"));
    // The replica route finishes the item while the export job is still being followed.
    auto state = r.run.state;
    // The success is recorded from inside a status read, so it falls after the submission and
    // before the download. The registry check keeps a further status read from marking the item
    // twice.
    r.exports.on_status_read([state, item](const std::string&) {
        if (!state->item_registry->is_success(item.id))
            _mark_item_success(state, item, {.console_message = "elsewhere"});
    });
    ScopedLogCapture logs;

    // The route gives no answer of its own, as the item was already finished elsewhere; its
    // SUCCESS status must survive this call.
    EXPECT_EQ(r.call(item), std::nullopt);

    // The download step's own exit (the driver's closing trace follows it).
    EXPECT_TRUE(logs->has("dl3 | Parcels | Feature Service | EXIT_EXPORT_FS | outcome=superseded_by_completed_export"));
    EXPECT_EQ(r.status("dl3"), ItemStatus::SUCCESS);
    EXPECT_FALSE(fs::exists(r.export_folder() / "Parcels_dl3.zip")) << "the other attempt's file is not written";
    EXPECT_FALSE(r.in_process("dl3"));
    EXPECT_FALSE(r.queued_for_replica("dl3"));
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
}

// Any operating-system error of the download other than a file lock is an ordinary error of the
// step: its reason is stored and the replica route takes the item.
TEST(ItemExportDownload, AFullDriveIsAnOrdinaryErrorWithItsReasonStored) {
    ItemExportRun r;
    ScopedFakeClock clock;
    TempDir dir("vellumir-item-export-drive");
    // Declared after the temporary directory that contains it, so it is destroyed first and the
    // directory is removed afterwards.
    const SmallDrive small(dir / "small-drive", "64k");
    if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    r.run.state->dirName = small.path().string();
    // Created before the drive is filled, since there may be no room for it later and the route
    // would then fail at another step.
    fs::create_directories(small.path() / "Feature Service");
    {
        std::ofstream filler(small.path() / "filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Each block is flushed, so a full drive shows up in the stream state at once and ends the
        // loop. At 4096 bytes a block, 64k is full after 16 blocks at the latest. The block scope
        // closes the file before the export starts.
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    const auto item = r.add("dl4", "Parcels", replica_service("Query"));
    ScopedLogCapture logs;

    EXPECT_EQ(r.call(item), std::nullopt);

    // The text in the brackets comes from the exception and depends on the system, so only the
    // fixed start is compared.
    EXPECT_EQ(r.failure_reason("dl4").rfind("export_fs raised an exception (", 0), 0u) << r.failure_reason("dl4");
    EXPECT_TRUE(r.queued_for_replica("dl4"));
    EXPECT_FALSE(r.in_process("dl4"));
    EXPECT_TRUE(logs->has("Export exception for Parcels (Feature Service) dl4: ", logging::ERROR));
}

TEST(ItemExportValidate, ArchiveAgainstTheLiveService) {
    struct Case {
        const char* name;
        Result result;
        FakeService service;
        int turn = 1;
        // False sends the row down the step-by-step path below; the other rows call the whole
        // route.
        std::optional<bool> get_empty = true;
        // Expected.
        RouteAnswer answer;
        std::string reason = "<none>";
        bool to_replica = false;
        ItemStatus status = ItemStatus::SUCCESS;
        // The archive was accepted although its contents could not be confirmed: the item counts
        // as a success but carries this mark.
        bool not_verified = false;
        bool archive_kept = true;
    };
    // The three variants differ in what the live service says: two attachments, attachments that
    // exist but answer with an error on both scripted reads, and no rows at all. An empty archive
    // is judged against this answer.
    FakeService with_attachments = one_layer_service(5);
    with_attachments.layers[0].attachment_count = 2;
    FakeService attachments_unreadable = one_layer_service(5);
    attachments_unreadable.layers[0].attachment_count = 2;
    attachments_unreadable.layers[0].attachment_answers = {json{{"error", {{"code", 500}}}}, json{{"error", {{"code", 500}}}}};
    FakeService empty = one_layer_service(0);
    const std::string zero_rows =
        "Server returned FGDB with 0 rows despite reporting export success (service has features; server-side export bug)";
    // Zero rows are a fault only if the live service has features. Then turn 1 hands the item to
    // the replica route and turn 2 fails it; with an empty service the same archive is a success
    // or is excluded, depending on get_empty. Empty attachment tables work alike, but if the live
    // attachments cannot be read the archive is kept and marked as not verified.
    const Case cases[] = {
        {.name = "rows", .result = Result::Model, .service = one_layer_service(5), .answer = "Success"},
        {.name = "zero rows, live features, turn 1", .result = Result::ZeroRows, .service = one_layer_service(5),
         .reason = zero_rows, .to_replica = true, .status = ItemStatus::PENDING},
        {.name = "zero rows, live features, turn 2", .result = Result::ZeroRows, .service = one_layer_service(5),
         .turn = 2, .answer = "Backup error: " + zero_rows, .reason = zero_rows, .status = ItemStatus::FAILED},
        {.name = "confirmed empty, kept", .result = Result::ZeroRows, .service = empty,
         .answer = "Success (empty service - schema saved)"},
        {.name = "confirmed empty, excluded", .result = Result::ZeroRows, .service = empty, .get_empty = false,
         .answer = "Empty feature service (excluded)", .reason = "Empty feature service", .status = ItemStatus::SKIPPED, .archive_kept = false},
        {.name = "uncountable archive", .result = Result::Unreadable, .service = one_layer_service(5),
         .answer = "Success", .not_verified = true},
        {.name = "empty attachments, live attachments, turn 1", .result = Result::EmptyAttachments,
         .service = with_attachments, .reason = "FGDB has attachment tables but they contain 0 rows.",
         .to_replica = true, .status = ItemStatus::PENDING},
        {.name = "empty attachments, live attachments, turn 3", .result = Result::EmptyAttachments,
         .service = with_attachments, .turn = 3, .answer = "Empty attachments",
         .reason = "FGDB has attachment tables but they contain 0 rows.", .status = ItemStatus::FAILED},
        {.name = "empty attachments, unreadable attachments", .result = Result::EmptyAttachments,
         .service = attachments_unreadable, .answer = "Success", .not_verified = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ItemExportRun r;
        ScopedFakeClock clock;
        const auto item = r.add("va1", "Parcels", c.service);
        r.exports.script_results({c.result});
        r.config->get_empty = c.get_empty.value_or(true);
        // The pre-checks would exclude a confirmed-empty service first: here the archive decides.
        if (!c.get_empty.value_or(true)) {
            auto ctx = r.context(item, c.turn);
            ctx.item_title = "Parcels";
            // The setting stays on during submission, polling and download, and is turned off just
            // before validation, the only step that should act on it here.
            r.config->get_empty = true;
            const auto job = _submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
            _poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url);
            const auto dl = _download_result(ctx, job.export_id, job.portal_base_url, r.export_folder().string());
            r.config->get_empty = false;
            RouteAnswer answer;
            // Validation can end in two ways, by returning an answer or by throwing EarlyReturn,
            // and both count as the route's answer.
            try {
                answer = _validate_and_finalize(ctx, dl.dl_result, dl.save_path, job.export_id, "");
            } catch (const EarlyReturn& e) {
                answer = e.result.value();
            }
            EXPECT_EQ(answer, c.answer);
        } else {
            EXPECT_EQ(r.call(item, c.turn), c.answer);
        }
        EXPECT_EQ(r.failure_reason("va1").rfind(c.reason, 0), 0u) << r.failure_reason("va1");
        EXPECT_EQ(r.queued_for_replica("va1"), c.to_replica);
        EXPECT_EQ(r.status("va1"), c.status);
        EXPECT_EQ(r.run.state->item_registry->get("va1")->export_not_verified.load(), c.not_verified);
        // The excluded empty service is the one row whose archive must be gone; a hand-over or a
        // failure leaves the file in place.
        EXPECT_EQ(fs::exists(r.export_folder() / "Parcels_va1.zip"), c.archive_kept);
        EXPECT_TRUE(r.temp_items_after_cleanup().empty());
    }
}

// As for replicas: the list of exported feature services keeps the discovered record, not the
// one the refresh before the export read.
TEST(ItemExportValidate, TheFeatureServiceListKeepsTheDiscoveredRecord) {
    ItemExportRun r;
    ScopedFakeClock clock;
    // The route is given the refreshed copy, while the state holds the record from discovery. The
    // two must differ for the check below to tell which one was listed.
    const PortalItem refreshed = refreshed_copy(discovered_with_record(*r.run.state, r.add("va1", "Parcels", one_layer_service(5))));
    r.exports.script_results({Result::Model});
    ASSERT_EQ(r.call(refreshed, 1), "Success");
    EXPECT_TRUE(testing::listed_with_discovered_record(*r.run.state, &BackupState::fs_items, refreshed));
}

TEST(ItemExportValidate, DownloadThatDidNotCompleteRecordsNothing) {
    ItemExportRun r;
    const auto item = r.add("va2", "Parcels", replica_service("Query"));
    auto ctx = r.context(item);
    // "Completed" with a capital is among the words that record nothing: the download result is
    // matched as spelled, unlike the portal's status words. The path does not exist, so the step
    // must return before it touches the file.
    for (const char* word : {"cancelled", "CANCELLED", "Completed", "failed"}) {
        SCOPED_TRACE(word);
        EXPECT_EQ(_validate_and_finalize(ctx, word, "/nowhere.zip", "", ""), std::nullopt);
        EXPECT_EQ(r.status("va2"), ItemStatus::PENDING);
    }
}

// ---- The cross-over between the two routes ----

// A latch with a bounded wait, so that a failing test cannot hang.
struct Latch {
    // The flag is changed and read under the mutex. Because it stays set, a wait that starts after
    // open() returns at once, and so do later status reads that pass through the same callback.
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
    void open() {
        {
            std::lock_guard lock(mutex);
            opened = true;
        }
        // Notified after the lock is released, so a woken thread does not have to wait for the
        // mutex.
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wake-ups and an early open(). The five seconds are real
        // time, not the fake clock's; on expiry the result is false.
        return cv.wait_for(lock, std::chrono::seconds(5), [this] { return opened; });
    }
};

TEST(ItemExportCrossover, StartingTheReplicaRouteStopsTheExportPolling) {
    ItemExportRun r;
    FakeReplicas replicas(r.run.portal());
    ScopedFakeClock clock;
    const auto item = r.add("cx1", "Parcels", replica_service("Query,Extract"));
    // The job never completes, so only the cancellation can end this poll as the test expects.
    r.exports.script_jobs({{{"status", "processing"}}});
    auto polling = std::make_shared<Latch>();
    auto release = std::make_shared<Latch>();
    // Holds the first status answer back until the test releases it. The export is then certain to
    // be in the middle of its polling when the replica route starts.
    r.exports.on_status_read([polling, release](const std::string&) {
        polling->open();
        release->wait();
    });
    ScopedLogCapture logs;

    // Runs on its own thread, because the status callback blocks it. If a check below ends the
    // test early, the future's destructor waits for the thread, so the run and the item it refers
    // to are still alive.
    auto exported = std::async(std::launch::async, [&] { return export_fs(r.run.state, r.config, item, "", 1); });
    ASSERT_TRUE(polling->wait());
    // The replica route's binding stops the item's Item Export worker as it starts.
    auto replica = std::async(std::launch::async, [&] { return create_replica(r.run.state, r.config, item, "", 2); });
    const auto* key = "cx1";
    // Waits up to about a second (500 times 2 ms) until the cancellation has been requested.
    // Releasing the status answer earlier could let the poll read again before the replica route
    // had stopped it.
    for (int i = 0; i < 500; ++i) {
        bool stopped = false;
        // The keys are a snapshot, so a task may be gone by the time its entry is looked up; hence
        // the check for an empty entry.
        for (const auto& k : get_running_tasks().snapshot_keys())
            if (auto e = get_running_tasks().entry(k); e && e->operation() == "export_fs" && e->item_id() == key)
                stopped = e->cancel_requested();
        if (stopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    release->open();
    // Both results are fetched only to join the threads and pass on an exception; the answers are
    // not part of this test.
    exported.get();
    replica.get();
    // The log line may still be missing when the calls have returned, so it gets another second at
    // most.
    for (int i = 0; i < 500 && !logs->has("cancel_event set - cross-over"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(logs->has("Export cancelled for item cx1 (cancel_event set - cross-over to FGDB export)"));
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
}

TEST(ItemExportCrossover, StartingItemExportStopsTheReplicaPolling) {
    ItemExportRun r;
    FakeReplicas replicas(r.run.portal());
    ScopedFakeClock clock;
    const auto item = r.add("cx2", "Parcels", replica_service("Query,Extract"));
    r.run.state->_capability_mutations_closed.store(false);  // as in a run's export phase
    // This status does not finish the replica job, so it keeps being polled until Item Export
    // stops it.
    replicas.script_jobs({{{"status", "ExportingData"}}});
    auto polling = std::make_shared<Latch>();
    auto release = std::make_shared<Latch>();
    replicas.on_status_read([polling, release](const std::string&) {
        polling->open();
        release->wait();
    });
    ScopedLogCapture logs;

    auto replica = std::async(std::launch::async, [&] { return create_replica(r.run.state, r.config, item, "", 1); });
    ASSERT_TRUE(polling->wait());
    // Item Export's binding stops the item's replica worker as it starts.
    auto exported = std::async(std::launch::async, [&] { return export_fs(r.run.state, r.config, item, "", 2); });
    // The same bounded wait as in the opposite direction, this time for the create_replica task of
    // this item.
    for (int i = 0; i < 500; ++i) {
        bool stopped = false;
        for (const auto& k : get_running_tasks().snapshot_keys())
            if (auto e = get_running_tasks().entry(k); e && e->operation() == "create_replica" && e->item_id() == "cx2")
                stopped = e->cancel_requested();
        if (stopped) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    release->open();
    // Stopping the replica job must not harm the route that replaced it: the export runs to the
    // end and its archive is the one checked below.
    EXPECT_EQ(exported.get(), RouteAnswer("Success"));
    replica.get();
    EXPECT_TRUE(logs->has("Export cancelled for item cx2 (cancel_event set)"));
    // The replica route's last exit trace has to name the cancellation, which shows that it did
    // not end by a timeout or a failure of its own.
    EXPECT_EQ(last_trace(*logs, "cx2", "EXIT_REPLICA"), "outcome=cancel_event");
    EXPECT_EQ(r.status("cx2"), ItemStatus::SUCCESS);
    EXPECT_TRUE(download::validate_zip_file((r.export_folder() / "Parcels_cx2.zip").string()));
    EXPECT_TRUE(r.temp_items_after_cleanup().empty());
}

}  // namespace
}  // namespace vellumir::harvest
