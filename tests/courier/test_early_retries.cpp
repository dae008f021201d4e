// The early-retry steps one by one: what each route answer leads to, escalation between the
// queues, and the corrupt-feature and fallback steps with the retry hooks.

#include "courier/courier_fixture.hpp"

#include "companions/run/item_registry.hpp"
#include "courier/detail.hpp"
#include "courier/retry_hooks.hpp"
#include "harvest/outcomes/outcomes.hpp"

namespace vellumir::testing {
namespace {

namespace d = courier::detail;

// Copies the run's pointers, not what they point to, so what a step changes in the state or writes
// to the inventory can be seen through the run afterwards. Members of LoopContext not set here
// keep their defaults.
d::LoopContext context(CourierRun& run) {
    d::LoopContext ctx;
    ctx.state = run.state;
    ctx.config = run.config;
    ctx.csv_writer = run.csv_writer;
    ctx.csv_file = run.csv_file;
    return ctx;
}

// Puts the test's retry hooks in force for a scope and the former ones back at its end. Hooks that
// capture locals by reference need those locals declared before this object, so that they outlive
// it.
class ScopedHooks {
public:
    explicit ScopedHooks(courier::RetryHooks hooks) : previous_(courier::retry_hooks()) { courier::set_retry_hooks(std::move(hooks)); }
    ~ScopedHooks() { courier::set_retry_hooks(previous_); }

private:
    courier::RetryHooks previous_;
};

// One line of an answer table: the scripted answer and what it must lead to. The rows are compared
// as a whole list, so an extra row fails the case just as an absent one does.
struct AnswerCase {
    const char* name;
    Answer answer;
    std::vector<std::string> rows;  // the rows written; "Backup error..." rows match by prefix
    bool timeout_flag;
    bool success;                   // the registry holds a success afterwards
};

TEST(EarlyStaticJsonRetry, AnswerTable) {
    // An empty answer leaves no row, just as a queued one does. The text "timeout" is an ordinary
    // result for this step: it is written as a row and leaves the time-out flag down, whereas the
    // replica step below raises the flag for such a text.
    const std::vector<AnswerCase> cases = {
        {"queued", Answer::queued(), {}, false, false},
        {"empty", Answer::of(""), {}, false, false},
        {"timeout_is_written", Answer::of("timeout"), {"timeout"}, false, false},
        {"result", Answer::of("Success"), {"Success"}, false, false},
        {"raises", Answer::raise("disk said no token=SECRETXYZ"), {"Backup error"}, false, false},
    };
    for (const auto& c : cases) {
        ScopedFakeClock clock;
        ScopedLogCapture log;
        CourierRun run;
        ScriptedRoutes routes;
        auto item = run.item("s1", "PDF");
        routes.set(item.id, c.answer);
        d::_early_retry_static_json(context(run), item);
        auto calls = ScriptedRoutes::calls("download_static");
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].turn, 2);
        EXPECT_EQ(run.results_for(item.id), c.rows) << c.name;
        EXPECT_FALSE(run.state->item_registry->get(item.id)->timed_out_during_export.load()) << c.name;
        // The inventory row holds the bare "Backup error" here; the exception's message goes to
        // the failure reason, with the token's value redacted. The captured log is searched too,
        // as the message could also reach it there.
        if (c.answer.kind == Answer::Kind::Throw) {
            EXPECT_EQ(run.reason(item.id), "Exception in early retry: disk said no token=<redacted>");
            EXPECT_EQ(run.console_with("] [!] T-s1 (PDF) failed during early retry.").size(), 1u);
            EXPECT_FALSE(log->any_contains("SECRETXYZ"));
        }
    }
    // An item that is already processed, or of a type with no such route, is left alone.
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    auto done = run.item("done", "PDF");
    // The success mark is what makes the step skip this PDF, a type it does export in the table
    // above.
    harvest::_mark_item_success(run.state, done);
    d::_early_retry_static_json(context(run), done);
    d::_early_retry_static_json(context(run), run.item("other", "WMS"));
    EXPECT_TRUE(ScriptedRoutes::calls().empty());
    EXPECT_TRUE(run.rows().empty());
}

TEST(EarlyFeatureServiceRetries, AnswerTable) {
    struct Case {
        const char* name;
        bool replica;
        Answer answer;
        std::vector<std::string> rows;
        bool timeout_flag;
        bool success;
    };
    // The two steps record answers differently. "Success" from the replica step is written and
    // also marked in the registry, while the export step just writes the row. "Job TIMEOUT" from
    // the replica step raises the flag and writes no row.
    const std::vector<Case> cases = {
        {"replica_success_recorded", true, Answer::of("Success"), {"Success"}, false, true},
        {"export_success_written", false, Answer::of("Success"), {"Success"}, false, false},
        {"replica_timeout", true, Answer::of("Job TIMEOUT"), {}, true, false},
        {"export_queued", false, Answer::queued(), {}, false, false},
        {"replica_text", true, Answer::of("Failed - empty service"), {"Failed - empty service"}, false, false},
        {"export_raises", false, Answer::raise("broken"), {"Backup error - broken"}, false, false},
    };
    for (const auto& c : cases) {
        ScopedFakeClock clock;
        CourierRun run;
        ScriptedRoutes routes;
        // The keyword makes this a hosted service. Without it the export step saves metadata and
        // calls no export route, as the next test shows.
        auto item = run.item("f1", "Feature Service", {{"typeKeywords", {"Hosted Service"}}});
        routes.set(item.id, c.answer);
        if (c.replica)
            d::_early_retry_replica(context(run), item);
        else
            d::_early_retry_export_fs(context(run), item);
        auto calls = ScriptedRoutes::calls(c.replica ? "create_replica" : "export_fs");
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].turn, c.replica ? 4 : 3) << c.name;
        EXPECT_EQ(run.results_for(item.id), c.rows) << c.name;
        EXPECT_EQ(run.state->item_registry->get(item.id)->timed_out_during_export.load(), c.timeout_flag) << c.name;
        EXPECT_EQ(is_success(*run.state, item.id), c.success) << c.name;
        // All 4 permits of the default run must be free again, also after the throwing case; a
        // permit kept back would lower the number of exports that can run at once.
        EXPECT_EQ(run.state->semaphore->available(), 4) << c.name;
        if (c.answer.kind == Answer::Kind::Throw) {
            EXPECT_EQ(run.console_with("] [!] T-f1 (Feature Service) failed during early export retry. (item ").size(), 1u);
        }
    }
}

TEST(EarlyFeatureServiceRetries, NonHostedServiceIsSavedAsMetadata) {
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    auto item = run.item("nh", "Feature Service");
    d::_early_retry_export_fs(context(run), item);
    // The service's data is not exported, yet the item is not dropped: its description and
    // thumbnail are fetched once each, and the row and the skip category record why.
    EXPECT_TRUE(ScriptedRoutes::calls("export_fs").empty());
    EXPECT_EQ(ScriptedRoutes::calls("_get_item_description").size(), 1u);
    EXPECT_EQ(ScriptedRoutes::calls("_download_thumbnail").size(), 1u);
    EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{"Non-hosted service (metadata saved)"});
    EXPECT_EQ(run.state->item_registry->get(item.id)->skip_category(), SkipCategory::REFERENCED_SERVICE);
    EXPECT_EQ(run.console_with("] [REF] T-nh (Feature Service) - non-hosted service (metadata saved). (item ").size(), 1u);
}

// Escalation takes both routes. With the export route marked as tried, the export retry alone
// leaves the bad-feature queue empty; after the replica retry the item is queued, and a second
// replica retry does not queue it again.
TEST(EarlyFeatureServiceRetries, BothRoutesTriedEscalatesOnce) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    auto item = run.item("esc", "Feature Service", {{"typeKeywords", {"Hosted Service"}}});
    routes.set(item.id, Answer::queued());
    // Just the title differs, so the two count as one item when compared by id and as two when
    // compared whole.
    auto other_object = item;  // another object for the same portal item
    other_object.title = "renamed";
    {
        std::lock_guard lock(run.state->threadLock);
        run.state->export_fs_tried.insert(item.id);
    }
    d::_early_retry_export_fs(context(run), item);
    EXPECT_TRUE(run.state->send_to_find_bad_features.empty()) << "only one route tried so far";
    {
        std::lock_guard lock(run.state->threadLock);
        run.state->run_through_export.push_back(other_object);
    }
    d::_early_retry_replica(context(run), item);
    d::_early_retry_replica(context(run), item);
    ASSERT_EQ(run.state->send_to_find_bad_features.size(), 1u);
    EXPECT_EQ(log->find("ESCALATE: T-esc routed to find_bad_features after exhausting cross-routing", logging::INFO).size(), 1u);
}

// The hook plays the isolation: it leaves its findings in the state and on the registry record and
// marks success, but returns nothing. The step then builds the row's text from what it finds
// there.
TEST(EarlyFindBadFeatures, SuccessRowsFromTheRecordAndEscalation) {
    struct Case {
        const char* name;
        nlohmann::json corrupt;           // corrupt_features entry; null: none
        std::optional<std::vector<int>> layers;
        bool with_exceptions, with_layers;
        const char* row;
    };
    // In "both", layer 0 has features 1 and 2 and layer 2 has feature 7, hence 3 corrupt features;
    // the excluded layers 0 and 2 come from the separate layer list. In "whole_layers" that list
    // exists but is empty, so the row has no numbers to name and uses the general wording.
    const std::vector<Case> cases = {
        {"both", {{"0", {1, 2}}, {"2", {7}}}, std::vector<int>{0, 2}, true, true,
         "Success (3 corrupt feature(s) excluded; layer(s) 0, 2 excluded)"},
        {"features_only", {{"1", {4}}}, std::nullopt, true, false, "Success (1 corrupt feature(s) excluded)"},
        {"whole_layers", nullptr, std::vector<int>{}, false, true, "Success (whole layer(s) excluded)"},
        {"plain", nullptr, std::nullopt, false, false, "Success"},
    };
    for (const auto& c : cases) {
        ScopedFakeClock clock;
        CourierRun run;
        ScriptedRoutes routes;
        auto item = run.item("fbf", "Feature Service", {{"typeKeywords", {"Hosted Service"}}});
        courier::RetryHooks hooks;
        hooks.find_bad_features = [&](const std::shared_ptr<BackupState>& state, const std::shared_ptr<const BackupConfig>&,
                                      const PortalItem& i, const std::string&) {
            EXPECT_EQ(state->semaphore->available(), 4) << "isolation is called without a permit held";
            {
                std::lock_guard lock(state->threadLock);
                if (!c.corrupt.is_null()) state->corrupt_features[i.id] = c.corrupt;
                if (c.layers) state->excluded_layers[i.id] = *c.layers;
                EXPECT_EQ(state->api_status[i.id], "Excluding bad features");
            }
            auto rec = state->item_registry->get(i.id);
            // These two flags are set before the success mark, so the record is complete by the
            // time the item counts as successful.
            rec->exported_with_exceptions = c.with_exceptions;
            rec->exported_with_excluded_layers = c.with_layers;
            harvest::_mark_item_success(state, i);
        };
        ScopedHooks scoped(hooks);
        d::_early_retry_find_bad_features(context(run), item);
        EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{c.row}) << c.name;
        std::lock_guard lock(run.state->threadLock);
        // A resolved item leaves nothing behind: no place in the fallback queue, no status text
        // and no entry among the replicas in process.
        EXPECT_TRUE(run.state->send_to_shp_csv.empty()) << c.name;
        EXPECT_FALSE(run.state->api_status.contains(item.id)) << c.name;
        EXPECT_FALSE(contains_item(run.state->replica_in_process, item.id)) << c.name;
    }
}

TEST(EarlyFindBadFeatures, UnresolvedServiceTriesWithoutAttachmentsThenEscalates) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    auto item = run.item("blob", "Feature Service", {{"typeKeywords", {"Hosted Service"}}});
    std::vector<int> permits_free;
    courier::RetryHooks hooks;
    hooks.find_bad_features = [](const std::shared_ptr<BackupState>& state, const std::shared_ptr<const BackupConfig>&,
                                 const PortalItem& i, const std::string&) {
        // The guard is released as the exception unwinds, so this hook no longer holds threadLock
        // when the step handles the failure.
        std::lock_guard lock(state->threadLock);
        state->blob_error_items.push_back(i);
        state->oom_error_items.insert(i.id);
        // The exception does not end the step: it is logged as a warning, and the marks left just
        // above still lead to the retries without attachments.
        throw std::runtime_error("scan failed");
    };
    hooks.retry_without_attachments = [&](const std::shared_ptr<BackupState>& state, const std::shared_ptr<const BackupConfig>&,
                                          const PortalItem&, const std::string&, const std::shared_ptr<CsvWriter>&,
                                          const std::shared_ptr<InventoryFile>&) {
        permits_free.push_back(state->semaphore->available());
        return false;
    };
    ScopedHooks scoped(hooks);
    d::_early_retry_find_bad_features(context(run), item);
    d::_early_retry_find_bad_features(context(run), item);
    // Both runs of the step retry once for the blob mark and once for the out-of-memory mark,
    // which makes 2 x 2 = 4 calls; each sees 4 - 1 = 3 free permits.
    EXPECT_EQ(permits_free, (std::vector<int>{3, 3, 3, 3})) << "blob and out-of-memory retries, each under one permit";
    EXPECT_TRUE(log->has("Early FBF: T-blob raised: scan failed", logging::WARNING));
    EXPECT_EQ(log->find("ESCALATE: T-blob routed to SHP/CSV after FBF").size(), 1u) << "queued once";
    std::lock_guard lock(run.state->threadLock);
    EXPECT_EQ(run.state->send_to_shp_csv.size(), 1u);
}

TEST(EarlyShpCsv, AnswerTable) {
    // The route writes the row of a text answer itself, so the single expected row shows that the
    // step adds none. A scripted exception leaves the route before its write, so there the row
    // comes from the step. A hang runs into the time limit and gives the flag without a row.
    const std::vector<AnswerCase> cases = {
        {"time_limit_flags", Answer::hang(), {}, true, false},
        {"result_written_by_the_route", Answer::of("Success (GeoPackage only)"), {"Success (GeoPackage only)"}, false, false},
        {"raises", Answer::raise("ladder broke"), {"Backup error - ladder broke"}, false, false},
        {"nothing", Answer::queued(), {}, false, false},
    };
    for (const auto& c : cases) {
        ScopedFakeClock clock;
        CourierRun run;
        // Declared after the run and so destroyed before it: the hanging route is let go while the
        // run still exists.
        ScriptedRoutes routes;
        // Decided by the fake clock: the hanging route meets a 60 s limit, which passes in some
        // sixty looks at that clock. A route that answers keeps the run's default of 7200 s,
        // thousands of looks, so a worker thread started late on a loaded machine is still waited
        // for instead of being taken for a time-out.
        if (c.answer.kind == Answer::Kind::Hang) run.state->timeout_limit = 60;
        auto item = run.item("shp", "Feature Service", {{"typeKeywords", {"Hosted Service"}}});
        routes.set(item.id, c.answer);
        d::_early_retry_shp_csv(context(run), item);
        EXPECT_EQ(run.results_for(item.id), c.rows) << c.name;
        EXPECT_EQ(run.state->item_registry->get(item.id)->timed_out_during_export.load(), c.timeout_flag) << c.name;
        // In the hanging case the route is still blocked at this point, yet the permit is back:
        // giving up on a route also frees its permit.
        EXPECT_EQ(run.state->semaphore->available(), 4) << c.name;
        std::lock_guard lock(run.state->threadLock);
        EXPECT_FALSE(run.state->api_status.contains(item.id)) << c.name;
    }
}

}  // namespace
}  // namespace vellumir::testing
