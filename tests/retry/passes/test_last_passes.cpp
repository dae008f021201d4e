// Passes 11 and 12 with the export routes scripted per item: the final Item Export attempt with
// the corrupt-feature isolation and its qualified Result rows, and the last-resort fallback
// pass with its skip set, its out-of-memory path and the drain of downloads in flight.

#include "retry/passes/passes_h3_fixture.hpp"

#include "companions/run/item_state.hpp"

namespace vellumir::testing {
namespace {

using harvest::ReplicaAnswer;
using nlohmann::json;

// Bundles what each test needs to run pass 11 or 12 once. A test discovers items, scripts the
// replies per item in `routes`, calls `pass11()` or `pass12()`, then compares the recorded calls,
// result rows, flags and log lines.
struct PassesRun {
    explicit PassesRun(int permits = 1) : run(permits) {}

    // A hosted feature service (its layers readable for the isolation), discovered.
    PortalItem service(const std::string& id, const std::string& title = "") {
        // With no title given, the item is called "S-" plus its id, so `service("a1")` becomes
        // "S-a1". Tests that match a log line by title pass one explicitly.
        auto item = run.add_service_item(id, title.empty() ? "S-" + id : title, one_layer_service(50));
        run.discovered(item);
        return item;
    }
    // Registers an item of any type without a feature service behind it. The type string is kept
    // exactly as given, which the trailing-blank case of pass 11 depends on.
    PortalItem other(const std::string& id, const std::string& type) {
        auto item = run.item(id, type);
        run.discovered(item);
        return item;
    }
    bool pass11() { return run.context()->_pass_11_final_export_attempt(); }
    bool pass12() { return run.context()->_pass_12_shp_csv_fallback(); }
    // Runs the callback with `threadLock` held, the same lock the other accesses to the shared
    // lists and sets in these tests take.
    void lock(const std::function<void(BackupState&)>& fn) {
        std::lock_guard lock(run.state->threadLock);
        fn(*run.state);
    }

    // Declaration order matters: members are built top to bottom and destroyed bottom to top, so
    // the fake clock and the log capture are in place before the run exists and outlast both it
    // and its routes.
    ScopedFakeClock clock;
    ScopedLogCapture log;
    LatePassRun run;
    PassRoutes routes;
};

// ---- Pass 11 ----

struct Pass11Case {
    // The cases fill these fields by position, so a new field belongs at the end with a default,
    // or every row has to change.
    const char* name;
    std::vector<RouteReply> export_fs;  // empty: not expected to be called
    // Answers are used up in order, one per call, and line up with `replica_turns`. Answers
    // {layers_fail, "success", "Success"} with turns {75, 75, 76} mean that the first 75 fails,
    // the second succeeds, and 76 then delivers the export.
    std::vector<ReplicaAnswer> replica;  // the isolation's exports (75, 76) and the attachment-free one (77)
    std::vector<int> replica_turns;
    // The Result rows expected for the item, in order. An empty list means the pass must write
    // none, which is how an item stays open for pass 12.
    std::vector<std::string> rows;
    bool success;
    // Runs after the routes are scripted and just before the pass, to put the state into the
    // condition the case is about.
    std::function<void(PassesRun&, const PortalItem&)> setup = nullptr;
    bool timed_out = false;
};

TEST(Pass11FinalExport, CaseTable) {
    // The isolation takes the numbers from these messages: layers 2 and 5 turn up again in the row
    // as "layer(s) 2, 5 excluded".
    const auto layers_fail = failed_job(json::array({"Exporting data for layer 2 failed.", "Exporting data for layer 5 failed."}));
    // Three features over two layers, two in layer 0 and one in layer 1. The row gives only the
    // total, "3 corrupt feature(s) excluded", without naming a layer for them.
    const auto three_features = failed_job(json::array({"layer 0 feature 12", "layer 0 feature 40", "layer 1 feature 7"}));
    const auto blob = failed_job(json::array({"The specified blob does not exist."}));
    // Builds a setup step that raises one warning flag beforehand. The inner lambda keeps only the
    // pointer, which is fine for the string literals passed here because they live for the whole
    // program.
    const auto flag = [](const char* name) {
        return [name](PassesRun& t, const PortalItem& item) { set_warning(*t.run.state, item.id, name); };
    };
    // The first reply decides the path. A success or a definite failure ends the item with its own
    // row, while a time-out or a queued reply leads on to the isolation. A time-out also leaves
    // its row behind, so that case ends with two rows, "Timeout" and then "Success".
    const std::vector<Pass11Case> cases = {
        {"Item Export succeeds: its row, no isolation", {RouteReply::success()}, {}, {}, {"Success"}, true},
        {"Item Export fails for good: its row, no isolation",
         {RouteReply::failure("Backup error: export job failed")}, {}, {}, {"Backup error: export job failed"}, false},
        {"a time-out: flagged, its row, then the isolation", {RouteReply::of("Timeout")}, {"success", "Success"}, {75, 76},
         {"Timeout", "Success"}, true, nullptr, true},
        {"nothing settled: a clean isolation writes a plain Success", {RouteReply::queued()}, {"success", "Success"},
         {75, 76}, {"Success"}, true},
        {"corrupt features and failing layers both named",
         {RouteReply::queued()}, {layers_fail, three_features, "success", "Success"}, {75, 75, 75, 76},
         {"Success (3 corrupt feature(s) excluded; layer(s) 2, 5 excluded)"}, true},
        {"failing layers only", {RouteReply::queued()}, {layers_fail, "success", "Success"}, {75, 75, 76},
         {"Success (layer(s) 2, 5 excluded)"}, true},
        {"the exceptions flag without a feature table", {RouteReply::queued()}, {"success", "Success"}, {75, 76},
         {"Success (0 corrupt feature(s) excluded)"}, true, flag("exported_with_exceptions")},
        {"the layers flag without a layer list", {RouteReply::queued()}, {"success", "Success"}, {75, 76},
         {"Success (whole layer(s) excluded)"}, true, flag("exported_with_excluded_layers")},
        {"the isolation fails: nothing written, left for pass 12", {RouteReply::queued()}, {"Backup error"}, {75}, {}, false},
        {"already isolated by the early retries: no isolation", {RouteReply::queued()}, {}, {}, {}, false,
         [](PassesRun& t, const PortalItem& item) { t.lock([&](BackupState& s) { s.early_pass_11_fbf_done.insert(item.id); }); }},
        {"Item Export already tried: straight to the isolation", {}, {"success", "Success"}, {75, 76}, {"Success"}, true,
         [](PassesRun& t, const PortalItem& item) { t.lock([&](BackupState& s) { s.export_fs_tried.insert(item.id); }); }},
        {"a missing attachment blob: the export without attachments", {RouteReply::queued()}, {blob, "Success"}, {75, 77},
         {"Success (exported without attachments - server-side error)"}, true},
        {"a re-read copy on the blob list still gets the export without attachments", {RouteReply::queued()},
         {"Backup error", "Success"}, {75, 77}, {"Success (exported without attachments - server-side error)"}, true,
         [](PassesRun& t, const PortalItem& item) {
             // The listed copy has the same id but a different title, so the export without
             // attachments is reached only if the list is searched by id. The first answer is a
             // plain "Backup error" with no word of a blob, which leaves the list as the only
             // thing pointing there.
             PortalItem copy = item;
             copy.title = item.title + " (read again)";
             t.lock([&](BackupState& s) { s.blob_error_items.push_back(copy); });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh run for each case, so that no flag, row, log line or scripted reply carries over
        // into the next.
        PassesRun t;
        const auto item = t.service("p1", "Parcels");
        // The route is scripted only where a call is expected. The check on turns below then also
        // proves that an item already tried gets no second Item Export.
        if (!c.export_fs.empty()) t.routes.export_fs(item.id, c.export_fs);
        t.routes.replica(item.id, c.replica);
        if (c.setup) c.setup(t, item);

        // False means the pass was not cancelled. It says nothing about the item, since the cases
        // that end unresolved return it too.
        EXPECT_FALSE(t.pass11());

        // At most one Item Export per item, made as turn 5. A queued reply is not followed by
        // another try in this pass.
        EXPECT_EQ(t.routes.turns("export_fs", item.id), c.export_fs.empty() ? std::vector<int>{} : std::vector<int>{5});
        EXPECT_EQ(t.routes.turns("create_replica", item.id), c.replica_turns);
        EXPECT_EQ(t.run.results_for(item.id), c.rows);
        // Checked apart from the rows because the two can differ: a failure for good writes a row
        // without recording a success, and a failed isolation gives neither.
        EXPECT_EQ(t.run.success(item.id), c.success);
        EXPECT_EQ(t.run.flag(item.id, "timed_out_during_export"), c.timed_out);
        // The run has a single permit. Each request must see exactly one taken: zero would mean
        // that a request went out without holding any.
        for (const auto& call : t.routes.calls()) {
            EXPECT_EQ(call.permits_taken, 1) << call.route << " " << call.turn << ": one permit, held by the caller or the isolation";
        }
        if (!c.replica_turns.empty()) {
            EXPECT_TRUE(t.log->has_exact(logging::INFO, "Pass 11: Parcels not resolved after export_fs. Running find_bad_features."));
        }
    }
}

// Five items are discovered and only one may be submitted. The others drop out because of their
// type, a download in progress or a recorded success.
TEST(Pass11FinalExport, WhichItemsAreSubmitted) {
    PassesRun t(4);
    const auto fs = t.service("a1");
    const auto map_service = t.other("m1", "Map Service");
    // The type ends in a blank. It must not pass for a "Feature Service", so this fails if someone
    // starts trimming types before comparing them.
    const auto trailing = t.other("t1", "Feature Service ");
    const auto downloading = t.service("d1");
    const auto done = t.service("s1");
    t.lock([&](BackupState& s) { s.active_downloads.push_back(downloading); });
    harvest::_mark_item_success(t.run.state, done);
    t.routes.export_fs(fs.id, {RouteReply::success()});

    EXPECT_FALSE(t.pass11());

    EXPECT_EQ(t.routes.calls("export_fs").size(), 1u);
    EXPECT_EQ(t.routes.turns("export_fs", fs.id), std::vector<int>{5});
    EXPECT_TRUE(t.routes.calls("", map_service.id).empty());
    EXPECT_TRUE(t.routes.calls("", trailing.id).empty());
    EXPECT_TRUE(t.routes.calls("", downloading.id).empty()) << "downloading when the pass began";
    EXPECT_TRUE(t.routes.calls("", done.id).empty());
    // Of the five items only s1 has an outcome, hence processed=1. The one downloading and the two
    // of other types still count towards item_count without counting as processed.
    EXPECT_TRUE(t.log->has_exact(logging::INFO, "RETRY_PASS_11: processed=1, item_count=5, export_fs_tried=0"));
    EXPECT_TRUE(t.log->has_exact(logging::INFO, "RTR EFS CALLED"));
    EXPECT_EQ(t.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 11: Final export attempt"));
}

TEST(Pass11FinalExport, GateAndCancellation) {
    {
        // The gate shuts only when both conditions hold: the item counter is past the end and
        // every item has an outcome. Here one item is discovered, it is done, and the counter
        // stands at 2.
        PassesRun t;
        const auto item = t.service("a1");
        harvest::_mark_item_success(t.run.state, item);
        t.run.state->item_no = 2;  // past the last item, and everything processed: no pool
        EXPECT_FALSE(t.pass11());
        EXPECT_TRUE(t.routes.calls().empty());
        EXPECT_TRUE(t.log->has_exact(logging::INFO, "RTR EFS CALLED"));
    }
    {
        PassesRun t;
        const auto item = t.service("a1");
        t.run.state->item_registry.reset();
        // The counter is well past the single item, so this half of the gate is met. Without a
        // registry the other half cannot be, and the export still goes out.
        t.run.state->item_no = 6;  // no registry: nothing counts as processed, so the pool still runs
        t.routes.export_fs(item.id, {RouteReply::of("Backup error")});
        EXPECT_FALSE(t.pass11());
        EXPECT_EQ(t.routes.turns("export_fs", item.id), std::vector<int>{5});
    }
    {
        PassesRun t;
        t.service("a1");
        t.run.state->_cancelled = true;
        // True reports the cancel to the caller. The reconciliation line is still logged, although
        // no request was made.
        EXPECT_TRUE(t.pass11());
        EXPECT_TRUE(t.routes.calls().empty()) << "nothing submitted after a cancel";
        EXPECT_TRUE(t.log->has("RECONCILIATION: total=", logging::INFO));
    }
}

TEST(Pass11FinalExport, AFailingRowWriteIsLoggedRedactedAndTheWorkerGoesOn) {
    PassesRun t;
    const auto item = t.service("a1", "Roads");
    t.routes.export_fs(item.id, {RouteReply::of("timeout")});
    t.routes.replica(item.id, {"success", "Success"});
    // Closing the file makes the inventory writes fail while the exports themselves go on working,
    // which separates the row from the recorded outcome.
    t.run.csv_file->close();  // every row write now fails

    EXPECT_FALSE(t.pass11());

    // Two warnings because two rows are tried: the one for the time-out and the one for the
    // isolation's success.
    EXPECT_EQ(t.log->find("Could not write inventory for Roads: ", logging::WARNING).size(), 2u) << t.log->all();
    EXPECT_TRUE(t.run.success(item.id)) << "the isolation still ran after the failed row";
}

// ---- Pass 12 ----

TEST(Pass12Fallback, SkipSetAndFinalAttempts) {
    // One item for each way through the pass. With a single permit the attempts come out in the
    // order of discovery, which the comparison of `attempted` relies on.
    PassesRun t;
    const auto plain = t.service("a1", "Plain");
    const auto web_map = t.other("w1", "Web Map");
    const auto downloading = t.service("d1");
    const auto failed = t.service("f1");
    const auto tiles = t.other("t1", "Map Service");
    const auto done = t.service("s1");
    const auto early = t.service("e1");
    const auto oom = t.service("o1", "Heavy");
    const auto oom_fails = t.service("o2", "Heavier");
    const auto raises = t.service("r1", "Broken");
    const auto times_out = t.service("x1", "Slow");
    t.lock([&](BackupState& s) {
        s.active_downloads.push_back(downloading);
        s.early_pass_12_done.insert(early.id);
        // Both out-of-memory items first get the export without attachments. For o1 it works and
        // ends the matter; for o2 it is scripted to fail, so the item goes on to the fallback.
        s.oom_error_items.insert(oom.id);
        s.oom_error_items.insert(oom_fails.id);
        // Only Plain has a stored status. The log must show it for Plain and "n/a" for Broken,
        // which has none.
        s.last_replica_status[plain.id] = "ExportingData";
    });
    // These three outcomes, a final failure, a tile-limit skip and a success, are the processed=3
    // in the log line checked at the end. The early attempt e1 is skipped too, but it has no
    // outcome and is not counted.
    harvest::_mark_item_failed(t.run.state, failed, "gone", {.is_final = true});
    harvest::_mark_item_skipped(t.run.state, tiles, "too many tiles", {.skip_category = SkipCategory::TOO_MANY_TILES});
    harvest::_mark_item_success(t.run.state, done);
    t.routes.fallback(plain.id, {RouteReply::of("GPKG Only")});
    t.routes.fallback(web_map.id, {RouteReply::success()});
    t.routes.fallback(oom_fails.id, {RouteReply::of("SHP Only")});
    t.routes.replica(oom_fails.id, {"Backup error"});
    // The error carries a token so that the test can look for it in the whole log afterwards. An
    // error from one item must not stop the sweep either: x1 comes after it and is still
    // attempted.
    t.routes.fallback(raises.id, {RouteReply::error("token=abc123 refused")});
    t.routes.fallback(times_out.id, {RouteReply::of("timeout")});
    // Seeded so that the time-out has something to overwrite. If the pass stored a reason for
    // time-outs, this text would be lost.
    t.run.state->failure_reasons[times_out.id] = "earlier reason";

    EXPECT_FALSE(t.pass12());

    std::vector<std::string> attempted;
    for (const auto& c : t.routes.calls("try_shp_or_csv")) attempted.push_back(c.item_id);
    const std::vector<std::string> expected{plain.id, web_map.id, oom_fails.id, raises.id, times_out.id, downloading.id};
    EXPECT_EQ(attempted, expected) << "failures, tile-limit skips, outcomes and early attempts are left out; the active "
                                      "download comes last, from the drain";
    // o1 has only this one request and does not appear among the fallback attempts, since its
    // success ends the item.
    EXPECT_EQ(t.routes.turns("create_replica", oom.id), std::vector<int>{77}) << "the out-of-memory path comes first";
    EXPECT_EQ(t.run.results_for(oom.id), std::vector<std::string>{"Success (exported without attachments - server-side error)"});
    EXPECT_EQ(t.routes.turns("create_replica", oom_fails.id), std::vector<int>{77});
    // One row only: the failed export without attachments writes nothing, so the fallback's "SHP
    // Only" stands alone.
    EXPECT_EQ(t.run.results_for(oom_fails.id), std::vector<std::string>{"SHP Only"}) << "then the fallback";
    for (const auto& c : t.routes.calls()) EXPECT_EQ(c.permits_taken, 1) << c.route << " " << c.item_id;

    EXPECT_TRUE(t.log->has_exact(logging::INFO, "Pass 12 fallback (SHP/CSV/GeoPackage) for Plain (a1): unresolved after "
                                                "passes 1-11; last replica status=ExportingData"));
    EXPECT_TRUE(t.log->has_exact(logging::INFO, "Pass 12 fallback (SHP/CSV/GeoPackage) for Broken (r1): unresolved after "
                                                "passes 1-11; last replica status=n/a"));
    // Items that are not hosted feature services get a different wording, naming the type and
    // leaving out both the file formats and the replica status.
    EXPECT_TRUE(t.log->has_exact(logging::INFO, "Pass 12 final attempt for T-w1 (Web Map, w1): unresolved after passes 1-11."));
    EXPECT_EQ(t.log->find("Pass 12 fallback failed for Broken: ", logging::ERROR).size(), 1u) << t.log->all();
    EXPECT_FALSE(t.log->any_contains("abc123")) << "the error text is redacted";
    EXPECT_EQ(t.run.reason(raises.id), "The final GeoPackage/Shapefile/CSV attempt could not be completed");
    // The reason is stored but no outcome is recorded, so a raised error leaves the item
    // unresolved at the end of the pass.
    EXPECT_FALSE(t.run.processed(raises.id)) << "left for the finalisation";
    EXPECT_TRUE(t.run.flag(times_out.id, "timed_out_during_export"));
    EXPECT_EQ(t.run.reason(times_out.id), "earlier reason") << "a time-out stores no reason of its own";
    EXPECT_TRUE(t.log->has_exact(logging::INFO, "RETRY_PASS_12: processed=3, item_count=11"));
    EXPECT_EQ(t.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 12: SHP/CSV fallback"));
}

// The sweep has nothing to do here, since each item is listed as downloading, done or attempted
// early. The attempts seen therefore all come from the drain.
TEST(Pass12Fallback, DrainTakesEachEntryOffAndAttemptsWhatIsStillUnresolved) {
    PassesRun t;
    const auto unresolved = t.service("u1", "Stuck");
    const auto twice_ok = t.service("k1", "Twice");
    const auto finished = t.service("s1");
    const auto early = t.other("e1", "Web Map");
    harvest::_mark_item_success(t.run.state, finished);
    t.lock([&](BackupState& s) {
        s.early_pass_12_done.insert(early.id);
        // Six entries for four items. u1 stays unresolved after its queued reply and is tried at
        // both entries; k1 succeeds at the first and is passed over at the second; s1 and e1 are
        // removed without an attempt.
        s.active_downloads = {unresolved, twice_ok, finished, early, unresolved, twice_ok};
    });
    t.routes.fallback(unresolved.id, {RouteReply::queued()});
    t.routes.fallback(twice_ok.id, {RouteReply::success()});

    EXPECT_FALSE(t.pass12());

    EXPECT_EQ(t.routes.calls("try_shp_or_csv", unresolved.id).size(), 2u) << "each occurrence while still unresolved";
    EXPECT_EQ(t.routes.calls("try_shp_or_csv", twice_ok.id).size(), 1u) << "the second occurrence finds it done";
    EXPECT_TRUE(t.routes.calls("", finished.id).empty());
    EXPECT_TRUE(t.routes.calls("", early.id).empty());
    EXPECT_TRUE(t.run.locked(&BackupState::active_downloads).empty()) << "every drained entry is removed";
    EXPECT_EQ(t.log->find("Pass 12 fallback (SHP/CSV/GeoPackage) for Stuck (u1) from active-download drain; last replica "
                          "status=n/a",
                          logging::INFO)
                  .size(),
              2u);
    EXPECT_TRUE(t.log->find("unresolved after passes 1-11", logging::INFO).empty()) << "the sweep skipped them all";
}

// Covers one and two raised errors in a row. A single one is made good by the second call, two are
// logged at debug level, and in both cases the drain follows.
TEST(Pass12Fallback, ActiveDownloadWaitIsCalledAgainAfterARaise) {
    for (const int failures : {1, 2}) {
        SCOPED_TRACE(failures);
        PassesRun t;
        const auto item = t.service("u1", "Stuck");
        t.lock([&](BackupState& s) { s.active_downloads = {item}; });
        t.routes.fallback(item.id, {RouteReply::success()});
        // The wait asks the host's hook; the pass's own test does not (it read the hook before).
        auto ctx = t.run.context();
        // Shared ownership lets the hook stored in the state and this test use the same counter,
        // and the atomic allows the hook to be called from more than one thread.
        auto calls = std::make_shared<std::atomic<int>>(0);
        t.run.state->cancel_check = [calls, failures] {
            // The count goes up before the comparison. With failures=1 the first call gives 1 <= 1
            // and throws, and the second gives 2 <= 1 and returns false; with failures=2 the
            // second throws as well.
            if (++*calls <= failures) throw std::runtime_error("hook failed");
            return false;
        };

        EXPECT_FALSE(ctx->_pass_12_shp_csv_fallback());

        // A lower bound only, because the hook may be asked again once the wait is over.
        EXPECT_GE(calls->load(), failures);
        EXPECT_EQ(t.log->find("No active futures detected (futures-based check)", logging::INFO).size(), 2u)
            << "called a second time after the first raised";
        EXPECT_EQ(t.log->has("_check_for_active_dl failed twice in a row; continuing with whatever "
                             "state.active_downloads contains.",
                             logging::DEBUG),
                  failures == 2);
        EXPECT_EQ(t.routes.calls("try_shp_or_csv", item.id).size(), 1u) << "the drain goes on either way";
        EXPECT_TRUE(t.run.success(item.id));
    }
}

TEST(Pass12Fallback, GateAndCancellation) {
    {
        PassesRun t;
        const auto item = t.service("a1");
        harvest::_mark_item_success(t.run.state, item);
        // One discovered item that is done, and a counter past it, shut the gate just as in pass
        // 11.
        t.run.state->item_no = 2;
        // Created but never discovered, so it does not add to the item count. Discovering it would
        // leave an unprocessed item and open the gate.
        const auto other = t.run.item("z9", "Web Map");  // in flight, but the gate is shut
        t.lock([&](BackupState& s) { s.active_downloads = {other}; });
        EXPECT_FALSE(t.pass12());
        EXPECT_TRUE(t.routes.calls().empty());
        EXPECT_EQ(t.run.locked(&BackupState::active_downloads).size(), 1u) << "no drain";
        EXPECT_FALSE(t.log->has("active_downloads")) << "no wait";
    }
    {
        PassesRun t;
        const auto a = t.service("a1");
        const auto d = t.service("d1");
        t.lock([&](BackupState& s) { s.active_downloads = {d}; });
        t.run.state->_cancelled = true;
        // Unlike pass 11, this pass returns false even when cancelled, so a caller cannot learn of
        // the cancel from its result.
        EXPECT_FALSE(t.pass12()) << "pass 12 answers nothing";
        EXPECT_TRUE(t.routes.calls().empty());
        EXPECT_EQ(t.run.locked(&BackupState::active_downloads).size(), 1u) << "a cancel before the drain removes nothing";
        (void)a;
    }
}

// ---- Passes 6, 11 and 12 ----

TEST(LastPasses, AFailedTokenRenewalEndsThePassBeforeAnyItem) {
    using Pass = bool (retry::RetryContext::*)();
    // Member function pointers let the three passes share one body. All of them must check the
    // token before they touch an item.
    const std::vector<std::pair<const char*, Pass>> passes = {
        {"pass 6", &retry::RetryContext::_pass_6_temp_fgdb_downloads},
        {"pass 11", &retry::RetryContext::_pass_11_final_export_attempt},
        {"pass 12", &retry::RetryContext::_pass_12_shp_csv_fallback},
    };
    for (const auto& [name, pass] : passes) {
        SCOPED_TRACE(name);
        PassesRun t;
        const auto item = t.service("a1");
        // Pass 6 takes its work from this list, so without the entry it would have nothing to do.
        // Passes 11 and 12 find the item through its discovery.
        t.lock([&](BackupState& s) { s.export_f_in_process.push_back(item); });
        // Expiring the tokens forces a renewal, and the wrong password makes that renewal fail.
        // Either change alone would leave the pass with a usable login.
        t.run.state->password = Secret("no longer the password");
        t.run->expire_all_tokens();
        // Drops the requests made during setup, so that the search check below sees only what the
        // pass itself sent.
        t.run->clear_requests();
        auto ctx = t.run.context();
        // The error must leave the pass rather than be caught as one item's failure, or the
        // remaining items would be tried without a valid token.
        EXPECT_THROW(((*ctx).*pass)(), std::exception);
        EXPECT_TRUE(t.routes.calls().empty());
        EXPECT_TRUE(t.run->requests("/sharing/rest/search").empty());
        EXPECT_FALSE(t.run.processed(item.id));
    }
}

}  // namespace
}  // namespace vellumir::testing
