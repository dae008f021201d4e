// Passes 7, 8 and 9 run on their own over the fake portal with their routes scripted per item:
// the hanging exports' replica attempt and the connection flag, the permission retries' routes,
// outcomes, rows and token renewals.

#include "courier/courier_fixture.hpp"
#include "retry/passes/passes_h2_fixture.hpp"

namespace vellumir::testing {
namespace {

// Puts an item into a given status before a pass runs, marked final, so the tests can check which
// statuses make a pass leave an item alone. It dereferences item_registry, so it can't be used
// once a test has reset the registry.
void set_status(PoolPassRun& r, const std::string& id, ItemStatus status) {
    r.run.state->item_registry->update_status(id, status, {.is_final = true});
}

// Checks that a pass works through its items one at a time. A sample taken on a route must show
// exactly one permit in use, while a console line may show zero or one, because some lines are
// printed after the permit is given back. Both loops succeed on empty input, so the callers
// compare the route calls separately.
void expect_sequential_permits(const PoolPassRun& r) {
    for (const auto& s : r.samples()) EXPECT_EQ(s.in_use, 1) << s.route << " " << s.item_id << ": one permit per item";
    for (const auto& l : r.console()) EXPECT_LE(l.held, 1) << l.text;
}

// ---- Pass 7 ----

TEST(Pass7HangingExports, OneReplicaAttemptPerHangingExport) {
    // One row per hanging export: the scripted replica answer and what must be left behind
    // afterwards. The h_ rows are attempted and the p_ rows are passed over, so a Success answer
    // scripted for a p_ row would show up as an extra call if the pass touched it.
    struct Case {
        const char* id;
        Answer answer;
        bool attempted;
        std::vector<std::string> rows;
        bool timed_out;
        ItemStatus status;
    };
    // Outcomes differ by answer. A plain error text is stored as a row and the item stays PENDING.
    // A text containing "TimeOut", in that mixed case, stores no row and sets the timed-out flag
    // instead. No answer and a raised error leave neither row nor flag.
    const std::vector<Case> cases = {
        {"h_ok", Answer::of("Success"), true, {"Success"}, false, ItemStatus::SUCCESS},
        {"h_text", Answer::of("Backup error - replica failed"), true, {"Backup error - replica failed"}, false,
         ItemStatus::PENDING},
        {"h_slow", Answer::of("job TimeOut reached"), true, {}, true, ItemStatus::PENDING},
        {"h_none", Answer::queued(), true, {}, false, ItemStatus::PENDING},
        {"h_err", Answer::raise("replica broke token=SECRET7"), true, {}, false, ItemStatus::PENDING},
        {"p_done", Answer::of("Success"), false, {}, false, ItemStatus::SUCCESS},
        {"p_failed", Answer::of("Success"), false, {}, false, ItemStatus::FAILED},
        {"p_replica", Answer::of("Success"), false, {}, false, ItemStatus::PENDING},
    };
    // The cases table drives both the setup and the expectations, so list order, scripted answers
    // and expected calls can't drift apart when a row is added.
    PoolPassRun r;
    std::vector<PortalItem> hanging;
    for (const auto& c : cases) {
        hanging.push_back(r.item(c.id));
        r.routes.set(c.id, c.answer);
    }
    set_status(r, "p_done", ItemStatus::SUCCESS);
    set_status(r, "p_failed", ItemStatus::FAILED);
    // hanging.back() is p_replica because that row is last in the table. Being on
    // run_through_export as well is what keeps it from being attempted, so a new row has to go
    // above it or the exclusion moves to the wrong item.
    r.queue(&BackupState::run_through_export, {hanging.back()});
    r.queue(&BackupState::export_f_in_process, hanging);
    // Starts the flag at true so that finding it false at the end proves the pass cleared it,
    // rather than that nobody wrote it.
    r.run.state->conn_problem = true;

    // False means the pass ran to its end without being stopped; the reconciliation count of zero
    // at the end of the test goes with it.
    EXPECT_FALSE(r.context()._pass_7_hanging_exports());

    EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 7: Hanging exports"));
    EXPECT_TRUE(r.log->has_exact(logging::INFO, "RTR HNG CALLED"));
    EXPECT_EQ(r.token_sources(), std::vector<std::string>{"Create token called from source 'Pass 7 hanging exports'"});
    std::vector<std::string> expected_calls;
    for (const auto& c : cases) {
        // Calls are recorded as route, id and a number joined by colons. Collecting them in table
        // order lets one comparison check which items were tried, how often and in what order.
        if (c.attempted) expected_calls.push_back("create_replica:" + std::string(c.id) + ":3");
        EXPECT_EQ(r.log->has_exact(logging::INFO, "CREATE_REPLICA CALLED A4 for: T-" + std::string(c.id)), c.attempted) << c.id;
        EXPECT_EQ(r.run.results_for(c.id), c.rows) << c.id;
        EXPECT_EQ(r.flag(c.id, "timed_out_during_export"), c.timed_out) << c.id;
        EXPECT_EQ(r.status(c.id), c.status) << c.id;
    }
    EXPECT_EQ(PoolPassRun::calls("create_replica"), expected_calls) << "one at a time, in list order";
    // The raised text carries a token value, and the logged line must show the placeholder in its
    // place while keeping the rest of the message.
    EXPECT_TRUE(r.log->has_exact(logging::ERROR, "Pass 7 create_replica failed for T-h_err: replica broke token=<redacted>"));
    EXPECT_EQ(r.console_with("[OK] T-h_ok").size(), 1u) << "the success recorder's console line";
    // The success recorder took h_ok off the list; the pass itself changed nothing.
    EXPECT_EQ(r.ids(&BackupState::export_f_in_process),
              (std::vector<std::string>{"h_text", "h_slow", "h_none", "h_err", "p_done", "p_failed", "p_replica"}));
    EXPECT_FALSE(r.run.state->conn_problem.load()) << "the portal answers";
    expect_sequential_permits(r);
    EXPECT_EQ(reconciliations(r), 0u);
}

// Covers what the pass does around its items: the connection check sets conn_problem from whether
// the portal answers, and the return value reports a stop. The two are independent, so an
// unreachable portal doesn't count as a stop, and a stopped pass still runs the check.
TEST(Pass7HangingExports, ConnectionFlagAndStops) {
    struct Case {
        const char* name;
        bool portal_drops;
        bool host_cancels;
        bool registry;
        bool conn_problem;
        bool answer;
        std::size_t attempts;
    };
    // With two items queued, attempts is 2 when the pass runs through and 0 when it is stopped
    // first. The last row shows that a missing registry doesn't keep the items from being
    // attempted.
    const std::vector<Case> cases = {
        {"reachable", false, false, true, false, false, 2},
        {"portal unreachable after the walk", true, false, true, true, false, 2},
        {"stop before the first item", false, true, true, false, true, 0},
        {"stop before the first item, unreachable", true, true, true, true, true, 0},
        {"no registry", false, false, false, false, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPassRun r;
        r.queue(&BackupState::export_f_in_process, {r.item("a"), r.item("b")});
        r.routes.set("a", Answer::of("Backup error - a"));
        r.routes.set("b", Answer::of("Backup error - b"));
        // The reset comes after the items are queued and before the pass runs, so only the pass
        // has to cope with the missing registry.
        if (!c.registry) r.run.state->item_registry.reset();
        // Presets the flag to the opposite of the expected value, so every row fails unless the
        // pass really writes it. For the reachable row it starts true and must end false.
        r.run.state->conn_problem = !c.conn_problem;
        if (c.host_cancels) r.host_cancels();
        if (c.portal_drops)
            r.run.portal().script(".*/sharing/rest", {Fault::drop(), Fault::drop(), Fault::drop(), Fault::drop(), Fault::drop()});
        // Forgets requests made during setup, so a request to the sharing/rest root found
        // afterwards must come from the pass.
        r.run.portal().clear_requests();
        EXPECT_EQ(r.context()._pass_7_hanging_exports(), c.answer);
        EXPECT_EQ(r.run.state->conn_problem.load(), c.conn_problem);
        EXPECT_FALSE(r.run.portal().requests("/sharing/rest$").empty()) << "the connection check ran";
        // calls is static, so these counts hold only if a new PoolPassRun starts with an empty
        // record; otherwise the two attempts of the first row would leak into the rows expecting
        // zero.
        EXPECT_EQ(PoolPassRun::calls("create_replica").size(), c.attempts);
        // A stopped pass reconciles exactly once, and a completed one not at all.
        EXPECT_EQ(reconciliations(r), c.answer ? 1u : 0u);
        EXPECT_FALSE(r.log->has("Cancellation detected after Pass 7"));
        // Removes drops the connection check may not have used up, before r is torn down and the
        // next row begins.
        r.run.portal().clear_scripts();
    }
}

// ---- Pass 8 ----

TEST(Pass8PermissionErrors, InjectedListGetsOneStaticDownloadEach) {
    // One row per item on permissions_errors. The s_ items get a download and end as SUCCESS or
    // FAILED; the k_ items are skipped and keep the status they had, even though a Success answer
    // is waiting for them.
    struct Case {
        const char* id;
        Answer answer;
        bool attempted;
        std::vector<std::string> rows;
        ItemStatus status;
    };
    // Shared by every attempted item that fails: no answer, a time-out and an error text all end
    // in this one row, and the route's own text is not stored.
    const std::string failed_row = "Backup error - permissions issue on final attempt";
    const std::vector<Case> cases = {
        {"s_ok", Answer::of("Success"), true, {"Success"}, ItemStatus::SUCCESS},
        {"s_part", Answer::of("Success (exported without resources)"), true, {"Success (exported without resources)"},
         ItemStatus::SUCCESS},
        {"s_none", Answer::queued(), true, {failed_row}, ItemStatus::FAILED},
        {"s_slow", Answer::of("timeout"), true, {failed_row}, ItemStatus::FAILED},
        {"s_text", Answer::of("Backup error - refused"), true, {failed_row}, ItemStatus::FAILED},
        {"k_failed", Answer::of("Success"), false, {}, ItemStatus::FAILED},
        {"k_conn", Answer::of("Success"), false, {}, ItemStatus::PENDING},
        {"k_skipped", Answer::of("Success"), false, {}, ItemStatus::SKIPPED},
        {"k_done", Answer::of("Success"), false, {}, ItemStatus::SUCCESS},
    };
    PoolPassRun r;
    std::vector<PortalItem> listed;
    for (const auto& c : cases) {
        listed.push_back(r.item(c.id, "PDF", false));
        r.routes.set(c.id, c.answer);
    }
    set_status(r, "k_failed", ItemStatus::FAILED);
    set_status(r, "k_skipped", ItemStatus::SKIPPED);
    set_status(r, "k_done", ItemStatus::SUCCESS);
    // k_conn stays PENDING, so its status alone wouldn't exclude it; the connection warning is
    // what makes the pass skip it.
    set_warning(*r.run.state, "k_conn", "conn_failure_warning");
    r.queue(&BackupState::permissions_errors, listed);
    // s_ok is listed twice with s_none between them, and s_part not at all. Removing one entry for
    // s_ok's success turns s_ok, s_none, s_ok into s_none, s_ok, which tells a single removal from
    // removing all duplicates.
    r.queue(&BackupState::retry_items, {listed[0], listed[2], listed[0]});

    EXPECT_FALSE(r.context()._pass_8_permission_errors());

    EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 8: Permission errors"));
    EXPECT_TRUE(r.log->has_exact(logging::INFO, "RETRY_PASS_8: permissions_errors has 9 items"));
    // The entry line is written for all nine items, including the four that are then skipped, so
    // it can't be read as a sign that an item was attempted.
    EXPECT_EQ(r.log->find("| RETRY_PASS_8_ENTRY").size(), 9u);
    EXPECT_EQ(r.token_sources(), std::vector<std::string>{"Create token called from source 'permissions error retries'"});
    std::vector<std::string> expected_calls;
    for (const auto& c : cases) {
        const std::string id = c.id;
        if (c.attempted) expected_calls.push_back("download_static:" + id + ":3");
        EXPECT_EQ(r.run.results_for(id), c.rows) << id;
        EXPECT_EQ(r.status(id), c.status) << id;
        EXPECT_FALSE(r.flag(id, "timed_out_during_export")) << id << ": this pass never flags a time-out";
        EXPECT_EQ(r.log->has("Retrying static item export for T-" + id + " (PDF) since we previously received multiple "
                             "permissions errors."),
                  c.attempted)
            << id;
        if (c.attempted && c.status == ItemStatus::FAILED) {
            EXPECT_EQ(r.run.reason(id), "Server returned permissions error after all retries") << id;
            const auto line = r.console_with("] T-" + id + " (PDF) could not be accessed. [1178] (item ");
            // ASSERT rather than EXPECT, because the next check indexes line[0] and would read
            // past the end of an empty result.
            ASSERT_EQ(line.size(), 1u) << id;
            EXPECT_EQ(line[0].held, 1) << "printed inside the item's permit";
            EXPECT_EQ(r.log->find("T-" + id + " (PDF) could not be accessed. [1178] (item ", logging::ERROR).size(), 1u);
        }
        if (c.attempted && c.status == ItemStatus::SUCCESS) {
            auto line = r.console_with("] T-" + id + " (PDF) exported (");
            // The search text also matches the success recorder's line, since "[OK]" ends in the
            // same bracket. Dropping those lines leaves the one the pass prints itself.
            std::erase_if(line, [](const ConsoleLine& l) { return l.text.find("[OK]") != std::string::npos; });
            ASSERT_EQ(line.size(), 1u) << id << ": the pass's own line beside the success recorder's";
            EXPECT_EQ(line[0].held, 1);
            EXPECT_EQ(r.log->find("T-" + id + " (PDF) exported (", logging::INFO).size(), 1u);
        }
    }
    EXPECT_EQ(PoolPassRun::calls("download_static"), expected_calls);
    EXPECT_EQ(r.ids(&BackupState::retry_items), (std::vector<std::string>{"s_none", "s_ok"})) << "one entry removed per success";
    EXPECT_EQ(r.log->find("state.retry_items.remove failed; item may have been removed by another thread.", logging::DEBUG).size(),
              1u)
        << "s_part was not on retry_items";
    {
        // items_by_type is shared state, so it is read under threadLock; the inner block releases
        // the lock before the checks below. Just the two successes appear, in list order.
        std::lock_guard lock(r.run.state->threadLock);
        EXPECT_EQ(r.run.state->items_by_type["PDF"], (std::vector<RecordText>{"s_ok", "s_part"}));
    }
    EXPECT_EQ(r.ids(&BackupState::permissions_errors).size(), 9u) << "the list is left as it was";
    expect_sequential_permits(r);
}

// ---- Pass 9 ----

TEST(Pass9PermissionFreshToken, EachItemOnTheRouteOfItsType) {
    // One row per item on permission_retry_items. The calls column shows the routing: a Feature
    // Service tries create_replica and goes on to export_fs if no answer came, a Web Map goes to
    // download_json_with_resources and a PDF to download_static.
    struct Case {
        const char* id;
        const char* type;
        std::vector<Answer> answers;  // in call order, across the item's routes
        bool self_recording;          // the route records its success itself
        std::vector<std::string> calls;
        std::vector<std::string> rows;
        ItemStatus status;
        std::string reason;
    };
    const std::string unresolved = "Permission retry with fresh token did not resolve the item";
    const std::string failed_row = "Backup error - permission retry failed";
    const std::string failed_reason = "Server permissions error persisted after fresh token retry";
    // A Feature Service that isn't resolved stays PENDING with a reason, while the other types end
    // FAILED. f_err shows that a raised replica error skips export_fs. p_gone shows that a failure
    // row already recorded by the route is kept, with its text as the reason, and no generic row
    // is added.
    const std::vector<Case> cases = {
        {"f_rep", "Feature Service", {Answer::of("Success")}, false, {"create_replica:f_rep:6"}, {"Success"},
         ItemStatus::SUCCESS, ""},
        {"f_exp", "Feature Service", {Answer::queued(), Answer::of("Success")}, true,
         {"create_replica:f_exp:6", "export_fs:f_exp:6"}, {"Success"}, ItemStatus::SUCCESS, ""},
        {"f_none", "Feature Service", {Answer::queued(), Answer::queued()}, false,
         {"create_replica:f_none:6", "export_fs:f_none:6"}, {}, ItemStatus::PENDING, unresolved},
        {"f_slow", "Feature Service", {Answer::queued(), Answer::of("timeout")}, false,
         {"create_replica:f_slow:6", "export_fs:f_slow:6"}, {"timeout"}, ItemStatus::PENDING, unresolved},
        {"f_err", "Feature Service", {Answer::raise("denied token=SECRET9")}, false, {"create_replica:f_err:6"}, {},
         ItemStatus::PENDING, unresolved},
        {"m_ok", "Web Map", {Answer::of("Success")}, true, {"download_json_with_resources:m_ok:6"}, {"Success"},
         ItemStatus::SUCCESS, ""},
        {"m_none", "Web Map", {Answer::queued()}, false, {"download_json_with_resources:m_none:6"}, {failed_row},
         ItemStatus::FAILED, failed_reason},
        {"p_err", "PDF", {Answer::raise("static broke")}, false, {"download_static:p_err:6"}, {failed_row},
         ItemStatus::FAILED, failed_reason},
        {"p_gone", "PDF", {Answer::of("Backup error - file missing")}, true, {"download_static:p_gone:6"},
         {"Backup error - file missing"}, ItemStatus::FAILED, "Backup error - file missing"},
        {"p_done", "PDF", {Answer::of("Success")}, false, {}, {}, ItemStatus::SUCCESS, ""},
    };
    PoolPassRun r;
    std::vector<PortalItem> listed;
    for (const auto& c : cases) {
        listed.push_back(r.item(c.id, c.type, std::string(c.type) == "Feature Service"));
        // Answers are queued per item, not per route, so for f_exp the first, empty one goes to
        // create_replica and the Success to export_fs.
        for (const auto& a : c.answers) r.routes.set(c.id, a);
        if (c.self_recording) r.self_recording(c.id);
    }
    set_status(r, "p_done", ItemStatus::SUCCESS);
    r.queue(&BackupState::permission_retry_items, listed);
    // Read after the setup, so the difference checked below counts just the token requests made by
    // the pass.
    const auto tokens_before = r.token_requests();

    EXPECT_FALSE(r.context()._pass_9_permission_fresh_token());

    EXPECT_EQ(r.token_requests(), tokens_before + 2) << "the forced token and the new connection's sign-in";
    EXPECT_EQ(r.token_sources(),
              std::vector<std::string>{"Create token called from source 'permission retry (forced)' (forced)"});
    EXPECT_EQ(r.run.state->current_phase.get(), std::optional<std::string>("Retry Pass 9: Permission retry (fresh token)"));
    EXPECT_TRUE(r.log->has_exact(logging::INFO, "RETRY_PASS_9: permission_retry_items has 10 items"));
    EXPECT_EQ(r.log->find("| RETRY_PASS_9_ENTRY").size(), 10u);
    std::vector<std::string> expected_calls;
    for (const auto& c : cases) {
        const std::string id = c.id;
        expected_calls.insert(expected_calls.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(r.run.results_for(id), c.rows) << id;
        EXPECT_EQ(r.status(id), c.status) << id;
        EXPECT_EQ(r.run.reason(id), c.reason) << id;
        EXPECT_FALSE(r.flag(id, "timed_out_during_export")) << id << ": this pass never flags a time-out";
        // p_done is SUCCESS too, but from before the pass. Requiring at least one call keeps it
        // from being expected to print a success line.
        const bool succeeded_here = c.status == ItemStatus::SUCCESS && !c.calls.empty();
        const auto line = r.console_with("] T-" + id + " (" + c.type + ") exported on permission retry (");
        EXPECT_EQ(line.size(), succeeded_here ? 1u : 0u) << id;
        if (!line.empty()) {
            EXPECT_EQ(line[0].held, 0) << "the outcome is decided after the permit";
        }
        EXPECT_EQ(r.log->has_exact(logging::INFO, "Permission retry with fresh token: T-" + id + " (" + c.type + ")"),
                  !c.calls.empty())
            << id;
    }
    // Compares the calls of all routes in one sequence, so it also proves that an item's second
    // route runs before the next item starts.
    EXPECT_EQ(PoolPassRun::calls(), expected_calls);
    EXPECT_TRUE(r.log->has_exact(logging::ERROR, "Permission retry failed for T-f_err: denied token=<redacted>"));
    EXPECT_TRUE(r.log->has_exact(logging::ERROR, "Permission retry failed for T-p_err: static broke"));
    EXPECT_EQ(r.ids(&BackupState::permission_retry_items).size(), 10u) << "the list is left as it was";
    expect_sequential_permits(r);
}

// Pins down when each pass renews its token. Pass 8 renews before looking at its list or at a
// stop, so even an empty, cancelled run makes one request. Pass 9 asks for nothing when its list
// is empty, but with an item listed it forces a token and signs in again before it notices the
// stop.
TEST(PermissionPasses, TokenRenewalsForEmptyListsAndStops) {
    struct Case {
        const char* name;
        bool pass_9;
        bool listed;
        bool cancelled;
        std::vector<std::string> sources;
        std::size_t new_tokens;  // the connection renewal signs in once; a forced token is one more
    };
    const std::string forced = "Create token called from source 'permission retry (forced)' (forced)";
    const std::string plain = "Create token called from source 'permissions error retries'";
    const std::vector<Case> cases = {
        {"pass 8, empty", false, false, false, {plain}, 1},
        {"pass 8, empty, cancelled", false, false, true, {plain}, 1},
        {"pass 8, cancelled before its item", false, true, true, {plain}, 1},
        {"pass 9, empty", true, false, false, {}, 0},
        {"pass 9, empty, cancelled", true, false, true, {}, 0},
        {"pass 9, cancelled before its item", true, true, true, {forced}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PoolPassRun r;
        // Picks the list that belongs to the pass under test; the same member pointer type lets
        // one queue call serve both.
        const auto list = c.pass_9 ? &BackupState::permission_retry_items : &BackupState::permissions_errors;
        if (c.listed) r.queue(list, {r.item("x", "PDF", false)});
        r.run.state->_cancelled = c.cancelled;
        const auto tokens_before = r.token_requests();
        auto ctx = r.context();
        // The return value follows the cancellation alone: a cancelled pass returns true even with
        // an empty list, and an uncancelled one returns false.
        EXPECT_EQ(c.pass_9 ? ctx._pass_9_permission_fresh_token() : ctx._pass_8_permission_errors(), c.cancelled);
        EXPECT_EQ(r.token_sources(), c.sources);
        EXPECT_EQ(r.token_requests() - tokens_before, c.new_tokens);
        // No route runs in any row, since the list is either empty or the stop comes before its
        // item. That is why x has no scripted answer.
        EXPECT_TRUE(PoolPassRun::calls().empty());
        EXPECT_EQ(reconciliations(r), c.cancelled ? 1u : 0u);
        EXPECT_TRUE(r.log->has_exact(logging::INFO, std::string(c.pass_9 ? "RETRY_PASS_9: permission_retry_items has "
                                                                          : "RETRY_PASS_8: permissions_errors has ") +
                                                        (c.listed ? "1" : "0") + " items"));
        // The entry line is written even for the cancelled rows with an item, so it comes before
        // the point where the stop takes effect.
        EXPECT_EQ(r.log->find(c.pass_9 ? "| RETRY_PASS_9_ENTRY" : "| RETRY_PASS_8_ENTRY").size(), c.listed ? 1u : 0u);
    }
}

}  // namespace
}  // namespace vellumir::testing
