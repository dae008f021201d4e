// The replica route's last steps against the fake portal over HTTPS, on the fake clock: the
// archive's name and download with each answer of the download engine, then each outcome the
// downloaded archive leads to, with its record, queue, trace and answer.

#include "harvest/replica/replica_route.hpp"

#include "companions/ledgers/export_preferences.hpp"
#include "companions/runtime/clock.hpp"
#include "download/download.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/replica/replica_fixture.hpp"
#include "support/gdb_zip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using testing::FakeReplicas;
using testing::FgdbShape;
using testing::ReplicaRouteRun;
using testing::ScopedLogCapture;
using testing::last_trace;

// The route must store this wording unchanged as the failure reason. On a later attempt it also
// comes back in the answer behind "Backup error: ".
const char* const kEmptyReason =
    "Server returned FGDB with 0 rows despite reporting export success (service has features; server-side export bug)";

// ---- The download ----

struct ResultDownloadCase {
    // A row names just the fields that differ from a plain completed download, so these defaults
    // are themselves the expectations of the "completed" row.
    const char* name;
    // The turn decides what a failed download leads to: on turn 1 the item is queued for Item
    // Export, on turn 3 it is marked FAILED.
    int turn = 1;
    // One entry for each answer the fake gives to a result download, in order. Left empty, nothing
    // is scripted and the download is expected to complete.
    std::vector<FakeReplicas::Result> results;
    bool return_attachments = true;
    std::optional<nlohmann::ordered_json> layer_queries;
    std::optional<std::vector<std::string>> exclude_layers;
    bool success_before = false;   // another attempt recorded a full success first
    // Expected.
    bool returns = true;           // the step hands (answer, path) back
    // Compared only when the step leaves by EarlyReturn. It stays empty where the item is handed
    // on or another attempt has already finished it; the final failure alone carries text.
    RouteAnswer answer;            // otherwise the route's answer
    // The PARTIAL_ prefix is expected as soon as attachments are off or a layer query leaves rows
    // out. The name therefore tells whether the archive stands for the whole service.
    std::string file_name = "Parcels_rp1.zip";
    std::string outcome = "<none>";
    bool to_item_export = false;
    bool to_permission_retry = false;
    // Checked only when false, and then the expected file must be gone, so that a body that is no
    // zip is not left in the export folder as if it were a backup.
    bool file_left = true;
    // Unset means the step leaves the item's status alone, which the check reads as PENDING.
    std::optional<ItemStatus> status;
};

TEST(ReplicaDownload, NameAndEachAnswerOfTheDownload) {
    using R = FakeReplicas::Result;
    // The naming rows test what counts as leaving rows out: "OBJECTID not in (4)" does, even in
    // lower case, while a plain string, "1=1" and an empty exclusion list do not. The two failing
    // rows script the same ten bad answers and differ in the turn alone, so the different endings
    // come from the turn.
    const ResultDownloadCase cases[] = {
        {.name = "completed"},
        {.name = "without attachments", .return_attachments = false, .file_name = "PARTIAL_Parcels_rp1.zip"},
        {.name = "rows left out by a lower-case not in", .layer_queries = nlohmann::ordered_json{{"0", {{"where", "OBJECTID not in (4)"}}}},
         .file_name = "PARTIAL_Parcels_rp1.zip"},
        {.name = "queries that exclude nothing", .layer_queries = nlohmann::ordered_json{{"0", "x"}, {"1", {{"where", "1=1"}}}}},
        {.name = "an empty exclusion list", .exclude_layers = std::vector<std::string>{}},
        {.name = "superseded", .success_before = true, .returns = false, .outcome = "outcome=superseded_by_completed_export",
         .status = ItemStatus::SUCCESS},
        {.name = "failed on the first attempt", .results = {R::NotZip, R::NotZip, R::NotZip, R::NotZip, R::NotZip,
                                                             R::NotZip, R::NotZip, R::NotZip, R::NotZip, R::NotZip},
         .returns = false, .outcome = "outcome=download_failed_to_item_export", .to_item_export = true,
         .file_left = false},
        {.name = "failed on a later attempt", .turn = 3,
         .results = {R::NotZip, R::NotZip, R::NotZip, R::NotZip, R::NotZip, R::NotZip, R::NotZip, R::NotZip, R::NotZip,
                     R::NotZip},
         .returns = false, .answer = "Backup error", .outcome = "outcome=download_failed_final", .file_left = false,
         .status = ItemStatus::FAILED},
    };
    // Each row gets its own portal, state and fake clock, so scripted answers, queues and recorded
    // successes cannot leak into the next row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
        f.replicas.script_results(c.results);
        auto ctx = f.context(item, c.turn);
        ctx.return_attachments = c.return_attachments;
        ctx.layer_queries = c.layer_queries;
        ctx.exclude_layers = c.exclude_layers;
        // The success is recorded before the step starts, as a parallel attempt would do it. The
        // step must then stand down without an answer and leave the recorded SUCCESS in place.
        if (c.success_before) _mark_item_success(f.run.state, item, {.console_message = "elsewhere"});
        {
            // The inner scope gives the state lock back before the step runs, because the step
            // itself takes the item out of this list when it ends the route.
            auto lock = f.run.state->lock();
            f.run.state->replica_in_process.push_back(item);
        }
        // No job was submitted here. The step gets a finished job status made by hand, so the test
        // covers the download without the submission and polling before it.
        const std::string result_url = f.run.service_url("Parcels") + "/jobs/job9/result.zip";
        const nlohmann::ordered_json done = {{"status", "Completed"}, {"resultUrl", result_url}};
        ScopedLogCapture logs;

        // Stays empty when the step throws, so has_value() below tells a normal return from an
        // early exit.
        std::optional<ReplicaDownload> dl;
        RouteAnswer answer;
        try {
            // The step has two ways out: it returns the download for the next step to judge, or it
            // throws EarlyReturn carrying the answer of the whole route.
            dl = _download_and_validate(ctx, done, "Parcels", item.type);
        } catch (const EarlyReturn& e) {
            answer = e.result.value();
        }

        // The path is built from the item's export folder and the expected name, so a wrong prefix
        // or folder fails both the save_dir check and the check that the file is gone.
        const fs::path expected = f.export_folder(item) / c.file_name;
        EXPECT_EQ(dl.has_value(), c.returns);
        if (dl) {
            EXPECT_EQ(dl->dl_result, "completed");
            EXPECT_EQ(dl->save_dir, expected.string());
            EXPECT_TRUE(download::validate_zip_file(dl->save_dir));
            // The lock has to come back together with the archive, still held, so that the target
            // stays claimed while the caller goes on to look into the file.
            EXPECT_TRUE(dl->target_lock);
        } else {
            EXPECT_EQ(answer, c.answer);
            if (!c.file_left) {
                EXPECT_FALSE(fs::exists(expected));
            }
        }
        EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), c.outcome);
        EXPECT_EQ(f.queued_for_item_export("rp1"), c.to_item_export);
        EXPECT_EQ(f.status("rp1"), c.status.value_or(ItemStatus::PENDING));
        // Held to the end of the loop body, because both lists below are shared run state.
        auto lock = f.run.state->lock();
        // The download's own entry must be gone on each path, whether it completed, was superseded
        // or failed, whereas the in-process entry depends on how the step ended.
        EXPECT_FALSE(contains_item(f.run.state->active_downloads, "rp1"));
        // The route's in-flight entry goes only on the exits that end the route.
        EXPECT_EQ(contains_item(f.run.state->replica_in_process, "rp1"), c.returns);
    }
}

TEST(ReplicaDownload, TokenTravelsOnlyWhereTheTrustedHostRuleAllows) {
    // The same download runs once from the services host and once from a foreign one, with the
    // host as the sole difference.
    for (const std::string& host : {std::string(testing::kServicesHost), std::string(testing::kForeignHost)}) {
        SCOPED_TRACE(host);
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
        auto ctx = f.context(item);
        // The address already carries a query, so adding a token has to extend it. Replacing it
        // would lose v=2.
        const nlohmann::ordered_json done = {
            {"status", "Completed"}, {"resultUrl", f.run.service_url("Parcels", host) + "/jobs/j1/result.zip?v=2"}};
        // Drops the requests made while the item was set up, so that the reads checked below
        // belong to the download.
        f.run->clear_requests();
        // Whether the download succeeds does not matter here, since the test judges what was sent.
        // An early exit is therefore swallowed.
        try {
            (void)_download_and_validate(ctx, done, "Parcels", item.type);
        } catch (const EarlyReturn&) {
        }
        const auto reads = f.run->requests("result.zip");
        // Without this stop, a download that sent nothing would pass, because the loop below would
        // have nothing to check.
        ASSERT_FALSE(reads.empty());
        for (const auto& r : reads) {
            // Comparing two truth values covers both directions in one line: the foreign host must
            // get no token, and the services host must get one.
            EXPECT_EQ(r.token.empty(), host == testing::kForeignHost);
            EXPECT_EQ(r.param_or("v", ""), "2");  // the query already there is kept
        }
    }
}

TEST(ReplicaDownload, CutBodyIsResumedFromWhereItStopped) {
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    // Kept in a variable because the expected resume offset is worked out below from the archive
    // built for this same service.
    const testing::FakeService service = testing::replica_service("Query,Extract");
    const PortalItem item = f.add("rp1", "Parcels", service);
    // One cut answer is scripted, so the request that follows it gets the fake's normal answer.
    f.replicas.script_results({FakeReplicas::Result::Cut});
    auto ctx = f.context(item);
    const nlohmann::ordered_json done = {{"status", "Completed"},
                                         {"resultUrl", f.run.service_url("Parcels") + "/jobs/job9/result.zip"}};
    f.run->clear_requests();

    const auto dl = _download_and_validate(ctx, done, "Parcels", item.type);

    EXPECT_EQ(dl.dl_result, "completed");
    EXPECT_TRUE(download::validate_zip_file(dl.save_dir));
    // All 22 rows must be readable after the two pieces are joined. A piece written at the wrong
    // offset could still have the right length.
    EXPECT_EQ(download::check_fgdb_has_data(dl.save_dir), 12 + 6 + 4);
    // One whole read, cut half way; the rest is asked for from there and answered as a part.
    const std::string from_cut = "bytes=" + std::to_string(testing::fgdb_zip(service).size() / 2) + "-";
    int whole_reads = 0;
    bool resumed = false;
    for (const auto& r : f.run->requests("result.zip")) {
        // Other methods, such as a HEAD probe, transfer no body and would distort the count of
        // whole reads.
        if (r.method != "GET") continue;
        if (r.range.empty()) ++whole_reads;
        // Asking for the right range is not enough. The answer must be 206, since a 200 would
        // bring the whole body again.
        if (r.range == from_cut) resumed = r.status == 206;
    }
    // A second GET without a range would mean that the download started over instead of going on
    // from the cut.
    EXPECT_EQ(whole_reads, 1);
    EXPECT_TRUE(resumed) << "no 206 answer to " << from_cut;
}

// ---- What the archive is worth ----

struct ResultSuccessCase {
    // As in the download table, unset fields describe the ordinary case: a finished download on
    // turn 1, attachments wanted, nothing excluded and empty services kept.
    const char* name;
    // Changes the archive alone, not the live service, so a row can make the two disagree in their
    // rows, their attachments or the archive's version.
    FgdbShape shape;
    std::int64_t live_rows = 12;   // of the first layer; the fake service is read for the live checks
    bool shortfall = false;        // the archive holds half the rows
    int turn = 1;
    // Letter case does not matter, as "COMPLETED" also succeeds. Other words make the step return
    // nothing, with no exit trace and no change to the status.
    std::string dl_result = "completed";
    bool return_attachments = true;
    std::optional<std::vector<std::string>> exclude_layers;
    std::optional<nlohmann::ordered_json> layer_queries;
    // There are three states: true keeps a confirmed empty archive, false deletes it and marks the
    // item SKIPPED, and unset runs without a configuration, which must behave like true.
    std::optional<bool> get_empty = true;  // none: no configuration
    // Expected.
    RouteAnswer answer;
    std::string outcome = "<none>";
    std::optional<ItemStatus> status;
    bool to_item_export = false;
    std::string failure_reason;
    bool not_verified = false;
    bool mismatch = false;
    bool without_attachments = false;
    bool file_kept = true;
    bool confirmed_empty = false;
    std::string console;  // a piece of the last console line
    std::optional<std::size_t> count_queries;  // live count reads, where a row says
};

TEST(ReplicaSuccess, EachOutcomeOfTheDownloadedArchive) {
    // Stored as the failure reason on both turns, while the answer of the later turn is just the
    // short "Empty attachments".
    const std::string missing_attachments =
        "FGDB has attachment tables but they contain 0 rows. The service has attachment data that did not export. "
        "This can be caused by disabling editor tracking on a sync-enabled service.";
    // An archive with 0 rows is judged against the live service. Live rows make it a failed
    // export, sent on at turn 1 and FAILED later; no live rows make it a confirmed empty service.
    // With layers excluded, or with an archive that cannot be read, the step cannot decide, so it
    // accepts the archive and flags it as not verified.
    const ResultSuccessCase cases[] = {
        {.name = "rows and attachments", .answer = "Success", .outcome = "outcome=success",
         .status = ItemStatus::SUCCESS, .console = "[OK] "},
        {.name = "status in capitals", .dl_result = "COMPLETED", .answer = "Success", .outcome = "outcome=success",
         .status = ItemStatus::SUCCESS},
        {.name = "download cancelled", .dl_result = "Cancelled"},
        {.name = "download not completed", .dl_result = "failed"},
        {.name = "without attachments", .return_attachments = false, .answer = "Success", .outcome = "outcome=success",
         .status = ItemStatus::SUCCESS, .without_attachments = true, .console = "[!] "},
        {.name = "0 rows, live rows, first attempt", .shape = {.empty_rows = true}, .outcome = "outcome=empty_fgdb_to_item_export",
         .to_item_export = true, .failure_reason = kEmptyReason, .console = "export returned 0 rows. Will retry. (1 of 0)"},
        {.name = "0 rows, live rows, later attempt", .shape = {.empty_rows = true}, .turn = 2,
         .answer = std::string("Backup error: ") + kEmptyReason, .outcome = "outcome=empty_fgdb", .status = ItemStatus::FAILED,
         .failure_reason = kEmptyReason,
         .console = "exported but FGDB contains 0 rows - data may be incomplete."},
        // Attachments are not looked at in an archive without rows, even when their tables are empty too.
        {.name = "0 rows and empty attachment tables", .shape = {.empty_rows = true, .empty_attachments = true},
         .outcome = "outcome=empty_fgdb_to_item_export", .to_item_export = true, .failure_reason = kEmptyReason},
        {.name = "confirmed empty, kept", .shape = {.empty_rows = true}, .live_rows = 0,
         .answer = "Success (empty service - schema saved)", .outcome = "outcome=confirmed_empty_success",
         .status = ItemStatus::SUCCESS, .confirmed_empty = true},
        {.name = "confirmed empty, no configuration", .shape = {.empty_rows = true}, .live_rows = 0, .get_empty = std::nullopt,
         .answer = "Success (empty service - schema saved)", .outcome = "outcome=confirmed_empty_success",
         .status = ItemStatus::SUCCESS, .confirmed_empty = true},
        {.name = "confirmed empty, excluded", .shape = {.empty_rows = true}, .live_rows = 0, .get_empty = false,
         .answer = "Empty feature service (excluded)", .outcome = "outcome=confirmed_empty_excluded",
         .status = ItemStatus::SKIPPED, .failure_reason = "Empty feature service", .file_kept = false,
         .console = "skipped - service confirmed empty (0 features across all layers)."},
        {.name = "0 rows with excluded layers", .shape = {.empty_rows = true},
         .exclude_layers = std::vector<std::string>{"1"}, .answer = "Success", .outcome = "outcome=success",
         .status = ItemStatus::SUCCESS, .not_verified = true},
        {.name = "unreadable archive", .shape = {.version = 5}, .answer = "Success", .outcome = "outcome=success",
         .status = ItemStatus::SUCCESS, .not_verified = true},
        {.name = "lost attachments, first attempt", .shape = {.empty_attachments = true},
         .outcome = "outcome=empty_attachments_to_item_export", .to_item_export = true,
         .failure_reason = missing_attachments, .console = "export missing attachments. Will retry."},
        {.name = "lost attachments, later attempt", .shape = {.empty_attachments = true}, .turn = 4,
         .answer = "Empty attachments", .outcome = "outcome=empty_attachments", .status = ItemStatus::FAILED,
         .failure_reason = missing_attachments},
        {.name = "empty attachment tables not asked for", .shape = {.empty_attachments = true}, .return_attachments = false,
         .answer = "Success", .outcome = "outcome=success", .status = ItemStatus::SUCCESS, .without_attachments = true},
        {.name = "count mismatch", .shortfall = true, .answer = "Success", .outcome = "outcome=success",
         .status = ItemStatus::SUCCESS, .mismatch = true},
        // Rows left out after isolating corrupt features are no shortfall: the live service is not counted.
        {.name = "rows left out on purpose", .live_rows = 100, .shortfall = true,
         .layer_queries = nlohmann::ordered_json{{"0", {{"where", "OBJECTID NOT IN (3, 7)"}}}}, .answer = "Success",
         .outcome = "outcome=success", .status = ItemStatus::SUCCESS, .count_queries = 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplicaRouteRun f;
        ScopedFakeClock clock;
        // The preferences path is set for the whole process, so each row points it at its own
        // temporary folder before loading.
        testing::TempDir prefs("vellumir-prefs");
        set_preferences_path(prefs.path() / "prefs.json");
        load_preferences(*f.run.state);  // none remembered
        testing::FakeService svc = testing::replica_service("Query,Extract", c.live_rows);
        // The live_rows argument sets the first layer alone. For a service to be confirmed empty,
        // the other layer, the table and the attachments must be brought to 0 as well.
        if (c.live_rows == 0)
            for (auto* list : {&svc.layers, &svc.tables})
                for (auto& l : *list) l.count = 0, l.attachment_count = 0;
        // A copy, so that the archive can fall short while the live service keeps its full counts.
        testing::FakeService archived = svc;
        // Halving gives 6, 3 and 2 rows against 12, 6 and 4 live ones, that is 11 of 22. This is a
        // mismatch, yet the archive is not empty.
        if (c.shortfall)
            for (auto* list : {&archived.layers, &archived.tables})
                for (auto& l : *list) l.count /= 2;
        const PortalItem item = f.add("rp1", "Parcels", svc);
        if (c.get_empty) f.config->get_empty = *c.get_empty;
        auto ctx = f.context(item, c.turn);
        // A null configuration has to be accepted by the step, and the archive of an empty service
        // is then kept.
        if (!c.get_empty) ctx.config = nullptr;
        ctx.return_attachments = c.return_attachments;
        ctx.exclude_layers = c.exclude_layers;
        ctx.layer_queries = c.layer_queries;
        // The name stays the same even in rows that would be partial, because this step works on
        // the path it is given and does not build one.
        const fs::path archive = f.export_folder(item) / "Parcels_rp1.zip";
        fs::create_directories(archive.parent_path());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the step opens it.
        std::ofstream(archive, std::ios::binary) << testing::fgdb_zip(archived, c.shape);
        ScopedLogCapture logs;
        // From here on the portal's request list holds the step's own live checks, which the count
        // at the end of the row relies on.
        f.run->clear_requests();

        RouteAnswer answer;
        try {
            answer = _handle_success(ctx, c.dl_result, archive.string(), item.type, "Parcels",
                                     f.run.service_url("Parcels"), std::vector<std::int64_t>{0, 1, 2});
        } catch (const EarlyReturn& e) {
            answer = e.result.value();
        }
        // Reset before the checks, because a failing ASSERT leaves the function and the path would
        // go on pointing into a deleted folder.
        set_preferences_path({});

        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(last_trace(*logs, "rp1", "EXIT_REPLICA"), c.outcome);
        EXPECT_EQ(f.status("rp1"), c.status.value_or(ItemStatus::PENDING));
        EXPECT_EQ(f.queued_for_item_export("rp1"), c.to_item_export);
        // A failed or handed-on item keeps its file. The one row that expects it gone is the empty
        // service that the configuration excludes.
        EXPECT_EQ(fs::exists(archive), c.file_kept);
        const auto rec = f.run.state->item_registry->get("rp1");
        EXPECT_EQ(rec->export_not_verified.load(), c.not_verified);
        EXPECT_EQ(rec->export_count_mismatch.load(), c.mismatch);
        EXPECT_EQ(rec->exported_without_attachments.load(), c.without_attachments);
        if (c.count_queries) {
            const auto reads = f.run->requests("/FeatureServer/[0-9]+/query$");
            // The path pattern also matches reads of rows, so the count queries are picked out by
            // their returnCountOnly parameter.
            EXPECT_EQ(std::count_if(reads.begin(), reads.end(),
                                    [](const auto& r) { return r.param_or("returnCountOnly", "") == "true"; }),
                      static_cast<std::ptrdiff_t>(*c.count_queries));
            EXPECT_EQ(std::ranges::count(clock->sleeps(), 15.0), 0) << "no wait for a recount";
        }
        // Only a confirmed success is remembered as the route that worked.
        EXPECT_EQ(get_preferred_method(*f.run.state, "rp1"),
                  c.outcome == "outcome=success" ? std::optional<std::string>("create_replica") : std::nullopt);
        if (!c.console.empty()) {
            const auto lines = f.run.console();
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(c.console), std::string::npos) << lines.back();
        }
        auto lock = f.run.state->lock();
        EXPECT_EQ(f.run.state->confirmed_empty_services.contains("rp1"), c.confirmed_empty);
        const auto reason = f.run.state->failure_reasons.find("rp1");
        // Looked up with find, so that an absent reason reads as an empty string and the check
        // adds no entry to the map.
        EXPECT_EQ(reason == f.run.state->failure_reasons.end() ? std::string() : reason->second, c.failure_reason);
        // The list takes the item on a plain success. Confirmed empty services are recorded in
        // their own set and must stay out of it.
        EXPECT_EQ(contains_item(f.run.state->fs_items, "rp1"), c.outcome == "outcome=success");
    }
}

TEST(ReplicaSuccess, SuccessRemovesTheItemFromTheItemExportQueue) {
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    const PortalItem item = f.add("rp1", "Parcels", testing::replica_service("Query,Extract"));
    {
        // Puts the item in the queue as an earlier handover would have done. Without its removal,
        // Item Export would fetch an item that is already backed up.
        auto lock = f.run.state->lock();
        f.run.state->send_to_item_export.push_back(item);
    }
    auto ctx = f.context(item);
    const fs::path archive = f.export_folder(item) / "Parcels_rp1.zip";
    fs::create_directories(archive.parent_path());
    std::ofstream(archive, std::ios::binary) << testing::fgdb_zip(testing::replica_service("Query"));
    // The layer ids are left out here, so this call also runs the step with that argument's
    // default.
    EXPECT_EQ(_handle_success(ctx, "completed", archive.string(), item.type, "Parcels", f.run.service_url("Parcels")),
              "Success");
    EXPECT_FALSE(f.queued_for_item_export("rp1"));
}

// The refresh before the export read the item anew; the feature-service list, kept to the run's
// end, holds the discovered record so that the refreshed one goes with the export.
TEST(ReplicaSuccess, TheFeatureServiceListKeepsTheDiscoveredRecord) {
    ReplicaRouteRun f;
    ScopedFakeClock clock;
    // Two records of one item are needed: the discovered one, which the registry knows, and a
    // refreshed copy, which is the one handed to the route.
    const PortalItem refreshed = testing::refreshed_copy(
        testing::discovered_with_record(*f.run.state, f.add("rp1", "Parcels", testing::replica_service("Query,Extract"))));
    auto ctx = f.context(refreshed);
    const fs::path archive = f.export_folder(refreshed) / "Parcels_rp1.zip";
    fs::create_directories(archive.parent_path());
    std::ofstream(archive, std::ios::binary) << testing::fgdb_zip(testing::replica_service("Query"));
    ASSERT_EQ(_handle_success(ctx, "completed", archive.string(), refreshed.type, "Parcels", f.run.service_url("Parcels")),
              "Success");
    // A success must still enter the item in the list, but with the discovered record in place of
    // the refreshed one that the context carried.
    EXPECT_TRUE(testing::listed_with_discovered_record(*f.run.state, &BackupState::fs_items, refreshed));
}

}  // namespace
}  // namespace vellumir::harvest
