// Passes 3, 4, 5 and 10 run on their own over the fake portal with their routes scripted per
// item: what each exports with which attempt number, the rows and flags it leaves, its console
// and log lines, its answer when the run stops, and the permits its steps hold.

#include "courier/courier_fixture.hpp"
#include "retry/passes/passes_h2_fixture.hpp"

namespace vellumir::testing {
namespace {

std::vector<std::string> results(const PoolPassRun& r, const std::string& id) { return r.run.results_for(id); }

// Changes the registry status only, so an item marked here is expected to end the pass with no
// result row and no route call. The cases with processed_before set rely on this to show that a
// pass leaves settled items alone.
void mark_done(PoolPassRun& r, const std::string& id) {
    r.run.state->item_registry->update_status(id, ItemStatus::SUCCESS);
}

// Every permit in use at a route call is one a step took for that call: never more than the
// steps that can run at once, and never two on one thread.
void expect_one_permit_per_step(const PoolPassRun& r, int max_steps) {
    // The lower bound catches a route called outside any permit, the upper bound a pass that runs
    // more steps at once than it may. Callers pass the number of steps their run allows, 1 for
    // pass 3 and 2 for the runs built with two workers.
    for (const auto& s : r.samples()) {
        EXPECT_GE(s.in_use, 1) << s.route << " " << s.item_id << " ran without a permit";
        EXPECT_LE(s.in_use, max_steps) << s.route << " " << s.item_id;
    }
    // Zero is allowed here, unlike at a route call, because some lines are printed before a permit
    // is taken. Two would mean that a step took a second permit while still holding its first.
    for (const auto& l : r.console()) EXPECT_LE(l.held, 1) << l.text;
}

// ---- Pass 3 ----

struct TrackingCase {
    const char* id;
    Answer answer;
    // True marks the item SUCCESS before the pass starts, which must keep it from being announced,
    // exported or given a row.
    bool processed_before;
    // The complete list of results expected for the item, so an empty list asserts that no row was
    // written and a duplicated row fails the comparison.
    std::vector<std::string> rows;
    bool timed_out;
};

// One run covers every kind of answer, so the cases also show that a raised error does not end the
// pass: "boom" fails, the answer is still false, and the items before it keep their own rows.
TEST(Pass3TrackingServices, EachUnresolvedServiceOnceWithItsRowAndFlag) {
    PoolPassRun r;
    // A queued answer leaves neither row nor flag. The timeout text leaves both in this pass,
    // whereas passes 4 and 5 set the flag and write no row. A raised error becomes a "Backup error
    // - " row with its token value redacted.
    const std::vector<TrackingCase> cases = {
        {"ok", Answer::of("Success"), false, {"Success"}, false},
        {"declined", Answer::queued(), false, {}, false},
        {"noaccess", Answer::of("Backup error"), false, {"Backup error"}, false},
        {"lost", Answer::of("Lost connection"), false, {"Lost connection"}, false},
        {"slow", Answer::of("Export TimeOut after 7200s"), false, {"Export TimeOut after 7200s"}, true},
        {"boom", Answer::raise("route broke token=SECRET9"), false, {"Backup error - route broke token=<redacted>"}, false},
        {"done", Answer::of("Success"), true, {}, false},
    };
    std::vector<PortalItem> queue;
    for (const auto& c : cases) {
        queue.push_back(r.item(c.id));
        r.tracking_answer(c.id, c.answer);
        if (c.processed_before) mark_done(r, c.id);
    }
    // "ok" three times: exported once, where it first stood, as its last copy says.
    auto renamed = queue[0];
    // Only the last copy gets the new title. The queue then holds "ok" at positions 0, 7 and 8,
    // with the old title in the first two, so finding the new title at position 0 shows that the
    // place comes from the first copy and the content from the last.
    renamed.title = "Latest title";
    queue.push_back(queue[0]);
    queue.push_back(renamed);
    r.queue(&BackupState::tracking_services, queue);

    EXPECT_FALSE(r.context()._pass_3_tracking_services());

    // The seven cases plus the two extra copies of "ok" make 9, so this line is logged with the
    // count before duplicates are dropped. Pass 5 logs its count after that step.
    EXPECT_TRUE(r.log->has_exact(logging::INFO, "RETRY_PASS_3: tracking_services has 9 items"));
    EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 3: Tracking services"));
    // Duplicates are removed from the shared queue itself, not just from a working copy, and
    // "done" stays in it although it is not exported.
    EXPECT_EQ(r.ids(&BackupState::tracking_services),
              (std::vector<std::string>{"ok", "declined", "noaccess", "lost", "slow", "boom", "done"}));
    // The calls are compared unsorted because this pass exports one item at a time in queue order.
    // The tests of the pooled passes sort their calls first.
    EXPECT_EQ(PoolPassRun::calls("get_tracking_services"),
              (std::vector<std::string>{"get_tracking_services:ok", "get_tracking_services:declined",
                                        "get_tracking_services:noaccess", "get_tracking_services:lost",
                                        "get_tracking_services:slow", "get_tracking_services:boom"}));
    EXPECT_EQ(r.tracking_titles().front(), "Latest title");
    for (const auto& c : cases) {
        EXPECT_EQ(results(r, c.id), c.rows) << c.id;
        EXPECT_EQ(r.flag(c.id, "timed_out_during_export"), c.timed_out) << c.id;
        const std::string title = std::string(c.id) == "ok" ? "Latest title" : "T-" + std::string(c.id);
        // The opening bracket after the title ends the match, so a title that merely begins with
        // another one cannot be counted for it. A processed item must not be announced at all.
        EXPECT_EQ(r.console_with("Exporting tracking service " + title + " (").size(), c.processed_before ? 0u : 1u)
            << c.id;
    }
    EXPECT_TRUE(r.log->has_exact(logging::INFO, "Exporting tracking service Latest title (Feature Service)"));
    const auto failure = r.console_with("[!] T-boom (Feature Service) failed during tracking service export. (item ");
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_EQ(failure[0].held, 1) << "printed inside the item's permit";
    EXPECT_EQ(r.status("boom"), ItemStatus::FAILED);
    EXPECT_TRUE(r.log->has("Create token called from source 'Tracking services retry'"));
    for (const auto& s : r.samples()) EXPECT_EQ(s.in_use, 1) << "one item at a time, one permit each";
    // With a maximum of 1 the route samples are held to the same bound as in the loop above. What
    // this adds is that no console line was printed with two permits held.
    expect_one_permit_per_step(r, 1);
    EXPECT_EQ(r.console_with("Exporting tracking service").front().held, 0) << "announced before the permit";
    EXPECT_EQ(reconciliations(r), 0u);
}

// Each stop must give the same three signs together: the answer true, one cancellation line and
// one reconciliation. A run that ends normally must show none of them, even when its queue was
// empty.
TEST(Pass3TrackingServices, EmptyQueueAndStops) {
    struct Case {
        const char* name;
        int queued;
        bool host_cancels;
        const char* stop_after;  // the run stops once this item's export answered
        bool answer;
        std::vector<std::string> exported;
    };
    // In the last case all three items count in the queue line, but the stop comes once t0 has
    // answered, so t0 keeps its export and t1 and t2 are never called.
    const std::vector<Case> cases = {
        {"empty, running", 0, false, "", false, {}},
        {"empty, cancelled", 0, true, "", true, {}},
        {"stop before the second of three", 3, false, "t0", true, {"get_tracking_services:t0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPassRun r;
        std::vector<PortalItem> items;
        for (int i = 0; i < c.queued; ++i) items.push_back(r.item("t" + std::to_string(i)));
        r.queue(&BackupState::tracking_services, items);
        if (c.host_cancels) r.host_cancels();
        r.stop_after(c.stop_after);
        // Clears whatever the set-up sent, so that the check for an empty queue below sees only
        // requests made by the pass.
        r.run.portal().clear_requests();
        EXPECT_EQ(r.context()._pass_3_tracking_services(), c.answer);
        EXPECT_TRUE(r.log->has_exact(logging::INFO, "RETRY_PASS_3: tracking_services has " + std::to_string(c.queued) + " items"));
        EXPECT_EQ(PoolPassRun::calls("get_tracking_services"), c.exported);
        EXPECT_EQ(r.log->has_exact(logging::INFO, "Cancellation detected after Pass 3. Skipping remaining passes."), c.answer);
        EXPECT_EQ(reconciliations(r), c.answer ? 1u : 0u);
        // Only the empty cases can demand silence towards the portal, since a pass with items to
        // export does renew its token.
        if (c.queued == 0) {
            EXPECT_TRUE(r.token_sources().empty()) << "no renewal for an empty queue";
            EXPECT_TRUE(r.run.portal().requests().empty()) << "the portal is not even asked";
        }
    }
}

// ---- Passes 4 and 10 ----

struct ExportCase {
    const char* id;
    // False makes the item a referenced service. The pass then saves its metadata and records it
    // as skipped instead of calling the export route.
    bool hosted;
    Answer answer;
    bool processed_before;
    std::vector<std::string> rows;
    // Whether the export route must be called. It is kept apart from rows because h_slow and
    // h_queued are exported and still leave no row, while ref gets a row without an export.
    bool exported;
    bool timed_out;
};

// The answers given to ref and ref_done must not be used. If the pass did export one of them, the
// extra call and a "Success" row would both break the expectations.
std::vector<ExportCase> export_cases() {
    return {
        {"h_ok", true, Answer::of("Success"), false, {"Success"}, true, false},
        {"h_part", true, Answer::of("Success (exported without attachments)"), false,
         {"Success (exported without attachments)"}, true, false},
        {"h_slow", true, Answer::of("Item Export TimeOut"), false, {}, true, true},
        {"h_queued", true, Answer::queued(), false, {}, true, false},
        {"h_err", true, Answer::raise("export broke"), false, {"Backup error - export broke"}, true, false},
        {"h_done", true, Answer::of("Success"), true, {}, false, false},
        {"ref", false, Answer::of("Success"), false, {"Non-hosted service (metadata saved)"}, false, false},
        {"ref_done", false, Answer::of("Success"), true, {}, false, false},
    };
}

// Two workers make the order of the route calls uncertain, so calls and safe titles are sorted
// before they are compared, while rows and flags are looked up by item.
TEST(Pass4ExportFeatureServices, HostedExportedOnceReferencedRecordedAsSkipped) {
    PoolPassRun r(4, 2);
    const auto cases = export_cases();
    std::vector<PortalItem> queue;
    for (const auto& c : cases) {
        queue.push_back(r.item(c.id, "Feature Service", c.hosted));
        r.routes.set(c.id, c.answer);
        if (c.processed_before) mark_done(r, c.id);
    }
    // A referenced service whose description and thumbnail both fail is still recorded.
    queue.push_back(r.item("ref_bad", "Feature Service", false));
    r.fail_details("ref_bad");
    r.queue(&BackupState::send_to_item_export, queue);
    // These two items are also in the export queue, so the warning about last_try is the only
    // effect expected from listing them here. With an empty last_try no such warning may appear.
    r.queue(&BackupState::last_try, {queue[0], queue[1]});
    // Makes the dash a character to be replaced in file names, which is how the title T-ref turns
    // into the safe title T_ref checked below.
    r.run.state->replace_list = {"-"};

    EXPECT_FALSE(r.context()._pass_4_export_feature_services());

    EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 4: Export Feature Services"));
    EXPECT_TRUE(r.log->has_exact(logging::INFO, "RETRY_PASS_4: send_to_item_export has 9 items"));
    // Eight cases and ref_bad give nine entry traces, so processed and referenced items are traced
    // as well, not only the five that are exported.
    EXPECT_EQ(r.log->find("| RETRY_PASS_4_ENTRY").size(), 9u);
    std::vector<std::string> expected_calls;
    for (const auto& c : cases) {
        // The final number is the attempt passed to the route, 3 for this pass, so h_ok is
        // expected as "export_fs:h_ok:3".
        if (c.exported) expected_calls.push_back("export_fs:" + std::string(c.id) + ":3");
        EXPECT_EQ(results(r, c.id), c.rows) << c.id;
        EXPECT_EQ(r.flag(c.id, "timed_out_during_export"), c.timed_out) << c.id;
    }
    std::sort(expected_calls.begin(), expected_calls.end());
    EXPECT_EQ(PoolPassRun::sorted_calls("export_fs"), expected_calls);

    // The referenced services: side files, the "[REF]" line, the skip record and the row.
    for (const std::string id : {"ref", "ref_bad"}) {
        // The text after the id keeps the two items apart: "T-ref (" does not occur in a line
        // about T-ref_bad, so each search must find exactly one line.
        const auto ref = r.console_with("] [REF] T-" + id + " (Feature Service) - non-hosted service (metadata saved). (item ");
        ASSERT_EQ(ref.size(), 1u) << id;
        EXPECT_EQ(ref[0].held, 1) << "printed inside the step's permit";
        EXPECT_EQ(r.log->find("T-" + id + " (Feature Service) - non-hosted service, metadata saved. (item ", logging::INFO).size(), 1u);
        const auto record = r.run.state->item_registry->get(id);
        EXPECT_EQ(record->status(), ItemStatus::SKIPPED) << id;
        EXPECT_EQ(record->skip_category(), SkipCategory::REFERENCED_SERVICE) << id;
        EXPECT_EQ(r.run.reason(id), "Non-hosted service (metadata saved)");
        EXPECT_EQ(results(r, id), std::vector<std::string>{"Non-hosted service (metadata saved)"});
    }
    // ref_done is absent, so an item already processed does not get its side files fetched again.
    // ref_bad is listed here and among the thumbnails, which shows that a failed description does
    // not prevent the thumbnail attempt.
    EXPECT_EQ(PoolPassRun::sorted_calls("_get_item_description"),
              (std::vector<std::string>{"_get_item_description:ref", "_get_item_description:ref_bad"}));
    auto safe_titles = r.safe_titles();
    std::sort(safe_titles.begin(), safe_titles.end());
    EXPECT_EQ(safe_titles, (std::vector<std::string>{"T_ref", "T_ref_bad"})) << "the description file takes the safe title";
    EXPECT_EQ(PoolPassRun::sorted_calls("_download_thumbnail"),
              (std::vector<std::string>{"_download_thumbnail:ref", "_download_thumbnail:ref_bad"}));
    EXPECT_TRUE(r.log->has_exact(logging::WARNING, "Could not save description for T-ref_bad: description refused token=<redacted>"));
    EXPECT_TRUE(r.log->has_exact(logging::DEBUG,
                                 "Thumbnail download failed for non-hosted service ref_bad in retry pass; metadata still saved."));
    // The colon matters: without it the text would also match the warning for T-ref_bad and the
    // check would fail.
    EXPECT_FALSE(r.log->has("Could not save description for T-ref:"));
    for (int held : r.description_held()) EXPECT_EQ(held, 1) << "side files saved inside the step's one permit";

    const auto failure = r.console_with("] [!] T-h_err (Feature Service) failed during export retry. (item ");
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_EQ(failure[0].held, 1);
    EXPECT_EQ(r.status("h_err"), ItemStatus::FAILED);

    // The second renewal is made on behalf of pass 5, which is expected to make none of its own.
    // Moving or dropping it here would leave pass 5 without a fresh token.
    EXPECT_EQ(r.token_sources(), (std::vector<std::string>{"Create token called from source 'Pass 4 export_fs'",
                                                           "Create token called from source 'Pass 5 replica cross-over'"}));
    EXPECT_TRUE(r.log->has_exact(logging::WARNING,
                                 "PASS_REMOVED: last_try has 2 item(s). These should have been routed elsewhere."));
    EXPECT_EQ(r.ids(&BackupState::send_to_item_export).size(), 9u) << "the pass removes nothing from its queue";
    expect_one_permit_per_step(r, 2);
    EXPECT_EQ(reconciliations(r), 0u);
}

TEST(Pass4ExportFeatureServices, EmptyQueueStillRenewsTwiceAndAStopEndsSubmission) {
    {
        SCOPED_TRACE("empty queue");
        PoolPassRun r;
        EXPECT_FALSE(r.context()._pass_4_export_feature_services());
        EXPECT_TRUE(r.log->has_exact(logging::INFO, "RETRY_PASS_4: send_to_item_export has 0 items"));
        EXPECT_EQ(r.token_sources().size(), 2u);
        EXPECT_TRUE(PoolPassRun::calls().empty());
        EXPECT_FALSE(r.log->has("PASS_REMOVED"));
    }
    {
        SCOPED_TRACE("stop while submitting");
        // One worker and a stop raised once "a" is submitted: "a" must still finish and get its
        // row, while "b" and "c" must never reach the route.
        PoolPassRun r(4, 1);
        std::vector<PortalItem> items = {r.item("a"), r.item("b"), r.item("c")};
        r.queue(&BackupState::send_to_item_export, items);
        r.stop_once_submitted("a");
        EXPECT_TRUE(r.context()._pass_4_export_feature_services());
        EXPECT_EQ(PoolPassRun::calls("export_fs"), std::vector<std::string>{"export_fs:a:3"}) << "the submitted one ran to its end";
        EXPECT_EQ(results(r, "a"), std::vector<std::string>{"Success"});
        EXPECT_EQ(reconciliations(r), 1u);
        EXPECT_EQ(r.token_sources().size(), 2u) << "both renewals before the stop test";
    }
}

// The final sweep exports only hosted services that are not yet in export_fs_tried, and removes
// duplicates from both the export and the replica queue. Items it passes over must remain queued.
TEST(Pass10FinalExportSweep, SkipsWhatItemExportTriedAndDedupesFirst) {
    PoolPassRun r(4, 2);
    auto tried = r.item("tried");
    auto fresh = r.item("fresh");
    auto boom = r.item("boom");
    auto ref = r.item("ref", "Feature Service", false);
    r.routes.set("boom", Answer::raise("sweep broke"));
    // Scripted so that a mistaken export would show up as a "Success" row, which the test expects
    // not to find.
    r.routes.set("tried", Answer::of("Success"));
    {
        // The tried set is shared run state guarded by threadLock, so the test takes the lock as
        // well before it changes the set.
        std::lock_guard lock(r.run.state->threadLock);
        r.run.state->export_fs_tried.insert({"tried", "ref"});
    }
    r.queue(&BackupState::send_to_item_export, {tried, fresh, fresh, ref, boom});
    // This sweep must not export from the replica queue. The doubled item is there only to show
    // that the queue is reduced to one copy.
    r.queue(&BackupState::send_to_replica, {tried, tried});

    EXPECT_FALSE(r.context()._pass_10_final_export_sweep());

    EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 10: Final export sweep"));
    EXPECT_EQ(PoolPassRun::sorted_calls("export_fs"), (std::vector<std::string>{"export_fs:boom:3", "export_fs:fresh:3"}));
    EXPECT_TRUE(results(r, "tried").empty()) << "left to the final attempt";
    EXPECT_EQ(results(r, "fresh"), std::vector<std::string>{"Success"});
    EXPECT_EQ(results(r, "ref"), std::vector<std::string>{"Non-hosted service (metadata saved)"})
        << "the tried set filters hosted services only";
    EXPECT_EQ(results(r, "boom"), std::vector<std::string>{"Backup error - sweep broke"});
    EXPECT_EQ(r.console_with("] [!] T-boom (Feature Service) failed during the final export sweep. (item ").size(), 1u);
    // Five entries become four: the second "fresh" goes, the first occurrences keep their order,
    // and "tried" stays although the sweep did not export it.
    EXPECT_EQ(r.ids(&BackupState::send_to_item_export), (std::vector<std::string>{"tried", "fresh", "ref", "boom"}));
    EXPECT_EQ(r.ids(&BackupState::send_to_replica), std::vector<std::string>{"tried"});
    EXPECT_EQ(r.token_sources(), std::vector<std::string>{"Create token called from source 'Pass 10 final export sweep'"});
    EXPECT_FALSE(r.log->has("RETRY_PASS_10")) << "no queue line and no entry traces";
    expect_one_permit_per_step(r, 2);
}

TEST(Pass10FinalExportSweep, EmptyQueueAndStop) {
    struct Case {
        const char* name;
        bool queued;
        bool cancelled;
    };
    // The token is renewed once in each of these cases, even when the run is already cancelled, so
    // the renewal comes before the stop is acted on. With "x" queued and the run cancelled, no
    // export may follow.
    for (const Case& c : {Case{"empty", false, false}, Case{"empty, cancelled", false, true}, Case{"cancelled", true, true}}) {
        SCOPED_TRACE(c.name);
        PoolPassRun r;
        if (c.queued) r.queue(&BackupState::send_to_item_export, {r.item("x")});
        r.run.state->_cancelled = c.cancelled;
        EXPECT_EQ(r.context()._pass_10_final_export_sweep(), c.cancelled);
        EXPECT_TRUE(PoolPassRun::calls("export_fs").empty());
        EXPECT_EQ(reconciliations(r), c.cancelled ? 1u : 0u);
        EXPECT_EQ(r.token_sources().size(), 1u);
    }
}

// ---- Pass 5 ----

TEST(Pass5ReplicaCrossover, EachQueuedServiceOnceThroughTheReplicaRoute) {
    struct Case {
        const char* id;
        Answer answer;
        bool processed_before;
        std::vector<std::string> rows;
        bool exported;
        bool timed_out;
        ItemStatus status;
    };
    const std::vector<Case> cases = {
        {"r_ok", Answer::of("Success"), false, {"Success"}, true, false, ItemStatus::SUCCESS},
        {"r_part", Answer::of("Success (layer(s) 2 excluded)"), false, {"Success (layer(s) 2 excluded)"}, true, false,
         ItemStatus::PENDING},
        {"r_fail", Answer::of("Backup error - replica failed"), false, {"Backup error - replica failed"}, true, false,
         ItemStatus::PENDING},
        {"r_slow", Answer::of("TIMEOUT"), false, {}, true, true, ItemStatus::PENDING},
        {"r_none", Answer::queued(), false, {}, true, false, ItemStatus::PENDING},
        {"r_err", Answer::raise("replica broke"), false, {"Backup error - replica broke"}, true, false, ItemStatus::FAILED},
        {"r_done", Answer::of("Success"), true, {}, false, false, ItemStatus::SUCCESS},
    };
    PoolPassRun r(4, 2);
    std::vector<PortalItem> queue;
    for (const auto& c : cases) {
        queue.push_back(r.item(c.id));
        r.routes.set(c.id, c.answer);
        if (c.processed_before) mark_done(r, c.id);
    }
    // Brings the queue to eight entries with r_ok at both ends. One copy must go before the count
    // is logged, which is why the log line says 7.
    queue.push_back(queue[0]);
    r.queue(&BackupState::send_to_replica, queue);

    EXPECT_FALSE(r.context()._pass_5_replica_crossover());

    EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 5: Feature Service fallback"));
    EXPECT_TRUE(r.log->has_exact(logging::INFO, "RETRY_PASS_5: send_to_replica has 7 items")) << "counted after de-duplication";
    EXPECT_EQ(r.log->find("| RETRY_PASS_5_ENTRY").size(), 7u) << "processed items are traced too";
    std::vector<std::string> expected_calls;
    for (const auto& c : cases) {
        // The replica route is called with attempt number 4, one above the 3 used by the export
        // passes, so r_ok is expected as "create_replica:r_ok:4".
        if (c.exported) expected_calls.push_back("create_replica:" + std::string(c.id) + ":4");
        EXPECT_EQ(results(r, c.id), c.rows) << c.id;
        EXPECT_EQ(r.flag(c.id, "timed_out_during_export"), c.timed_out) << c.id;
        EXPECT_EQ(r.status(c.id), c.status) << c.id;
    }
    std::sort(expected_calls.begin(), expected_calls.end());
    EXPECT_EQ(PoolPassRun::sorted_calls("create_replica"), expected_calls);
    const auto failure = r.console_with("] [!] T-r_err (Feature Service) failed during export retry. (item ");
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_EQ(failure[0].held, 1);
    EXPECT_EQ(r.ids(&BackupState::send_to_replica).size(), 7u) << "items stay queued";
    EXPECT_TRUE(r.token_sources().empty()) << "pass 4 renewed for this pass";
    expect_one_permit_per_step(r, 2);
}

TEST(Pass5ReplicaCrossover, EmptyQueueAndStops) {
    struct Case {
        const char* name;
        int queued;
        bool host_cancels;
        // Raises the stop while the pass is still handing out steps, whereas stop_after raises it
        // once the named item's export has answered. Together they cover a stop during submission
        // and one after it.
        const char* stop_once_submitted;
        const char* stop_after;
        bool answer;
        std::size_t exported;
    };
    // In the last case both items are exported and the pass must still answer true, so the stop
    // has to be noticed after the steps are done and not only between submissions.
    const std::vector<Case> cases = {
        {"empty", 0, false, "", "", false, 0},
        {"empty, cancelled", 0, true, "", "", true, 0},
        {"stop while submitting", 3, false, "s0", "", true, 1},
        {"stop after the last submission", 2, false, "", "s1", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPassRun r(4, 1);
        std::vector<PortalItem> items;
        for (int i = 0; i < c.queued; ++i) items.push_back(r.item("s" + std::to_string(i)));
        r.queue(&BackupState::send_to_replica, items);
        if (c.host_cancels) r.host_cancels();
        if (*c.stop_once_submitted) r.stop_once_submitted(c.stop_once_submitted);
        r.stop_after(c.stop_after);
        EXPECT_EQ(r.context()._pass_5_replica_crossover(), c.answer);
        EXPECT_EQ(PoolPassRun::calls("create_replica").size(), c.exported);
        EXPECT_EQ(reconciliations(r), c.answer ? 1u : 0u);
        EXPECT_FALSE(r.log->has("Cancellation detected after Pass 5")) << "this pass logs no cancellation line";
    }
}

// ---- An item resolved while its step waits ----

TEST(PoolPasses, AnItemResolvedWhileItsStepWaitsIsLeftAlone) {
    struct Case {
        const char* name;
        // The pointers to a queue and to a pass method let one test body drive three passes. Each
        // pass must be paired with the queue it reads, or it would find nothing to do.
        std::vector<PortalItem> BackupState::*queue;
        bool (retry::RetryContext::*pass)();
        std::string call;
    };
    const std::vector<Case> cases = {
        {"pass 4", &BackupState::send_to_item_export, &retry::RetryContext::_pass_4_export_feature_services,
         "export_fs:a:3"},
        {"pass 5", &BackupState::send_to_replica, &retry::RetryContext::_pass_5_replica_crossover, "create_replica:a:4"},
        {"pass 10", &BackupState::send_to_item_export, &retry::RetryContext::_pass_10_final_export_sweep,
         "export_fs:a:3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPassRun r(4, 1);
        r.queue(c.queue, {r.item("a"), r.item("b")});
        auto registry = r.run.state->item_registry;
        // One worker: b's step is queued behind a's; a's export records b once b was submitted.
        r.on_route("a", [registry] {
            // Runs inside a's export and waits until b has a future, which shows that b was
            // submitted. The wait is limited to 1000 rounds of about 1 ms, so a pass that never
            // submits b fails the check below instead of hanging.
            for (int i = 0; i < 1000 && !registry->get("b")->future(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(registry->get("b")->future().has_value()) << "b was submitted before it was resolved";
            // Set while a still occupies the only worker, so b's step cannot have started and must
            // find the new status when its turn comes.
            registry->update_status("b", ItemStatus::SUCCESS);
        });
        auto ctx = r.context();
        // The brackets around ctx.*c.pass are required, because a call binds more tightly than the
        // member pointer operator.
        EXPECT_FALSE((ctx.*c.pass)());
        // Called without a route name, so the comparison covers calls to every recorded route: b
        // must not reach a different one either.
        EXPECT_EQ(PoolPassRun::calls(), std::vector<std::string>{c.call}) << "b's step found it resolved inside its permit";
        EXPECT_TRUE(results(r, "b").empty());
    }
}

// ---- A failing inventory write ----

TEST(PassesWithAGuardedInventoryWrite, AFailedWriteIsOneRedactedWarning) {
    struct Case {
        const char* name;
        std::vector<PortalItem> BackupState::*queue;
        bool (retry::RetryContext::*pass)();
    };
    const std::vector<Case> cases = {
        {"pass 3", &BackupState::tracking_services, &retry::RetryContext::_pass_3_tracking_services},
        {"pass 4", &BackupState::send_to_item_export, &retry::RetryContext::_pass_4_export_feature_services},
        {"pass 5", &BackupState::send_to_replica, &retry::RetryContext::_pass_5_replica_crossover},
        {"pass 10", &BackupState::send_to_item_export, &retry::RetryContext::_pass_10_final_export_sweep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPassRun r;
        r.queue(c.queue, {r.item("w")});
        // Closed after the run is set up and before the pass starts, so the first write to be
        // refused is the row for "w".
        r.run.csv_file->close();
        auto ctx = r.context();
        EXPECT_FALSE((ctx.*c.pass)());
        const auto warnings = r.log->find("Could not write inventory for T-w: ", logging::WARNING);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("is closed"), std::string::npos) << warnings[0];
        // The expected status differs by pass, not because of the failed write: with these
        // scripted routes pass 5 marks a plain success itself, while after the other three the
        // item is still PENDING.
        EXPECT_EQ(r.status("w"), c.queue == &BackupState::send_to_replica ? ItemStatus::SUCCESS : ItemStatus::PENDING)
            << "the outcome stands; only the row is missing";
    }
}

}  // namespace
}  // namespace vellumir::testing
