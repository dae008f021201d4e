// The replica route's entry, its checks before planning and its planning, against the fake
// portal over HTTPS: each exit with its answer, queue or record and "outcome=" trace, the
// item lookup, the query-all table rule and the service-description fallback.

#include "harvest/replica/replica_route.hpp"

#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "harvest/routes.hpp"
#include "harvest/harvest_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <filesystem>

#include <gtest/gtest.h>

namespace vellumir::harvest {
namespace {

using testing::FakeLayer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeService;
using testing::HarvestRun;
using testing::ScopedLogCapture;

// A service ready for planning: one layer, Query only, Sync off.
FakeService plain_service(std::int64_t rows = 5) {
    // Five rows by default, so the empty-service rule does not end the route unless a test passes
    // 0.
    FakeService s = testing::one_layer_service(rows);
    // Replaces the whole extra object. Tests that need more root properties, such as fullExtent,
    // add them to the returned service afterwards.
    s.extra = {{"capabilities", "Query"}, {"syncEnabled", false}};
    return s;
}

// What the definitions entry answers; scripted per test.
struct DefinitionsScript {
    // Left unset, the entry answers nullopt, which is neither a written nor a refused definition.
    std::optional<bool> answer;
    bool transient = false;
    // Keeps counting over the life of the fixture; a test that runs several turns on one fixture
    // resets it before each.
    int calls = 0;
};

// Holds one run against the fake portal with its own config, backup folder and scripted routes. A
// test adds a service item, builds a context for it and then either drives the entry and pre-steps
// through run_steps or calls a single planning function.
class ReplicaPreSteps {
public:
    explicit ReplicaPreSteps(bool is_agol = true)
        : run(testing::auth_org(), is_agol),
          script(std::make_shared<DefinitionsScript>()),
          routes_(scripted_routes(script)) {
        config = std::make_shared<BackupConfig>();
        // The backup folder sits inside the temporary directory and is created here, so steps that
        // write files find it in place.
        run.state->dirName = (dir_.path() / "backup").string();
        std::filesystem::create_directories(run.state->dirName);
    }

    // Static because it runs in the initializer list, before the object is complete. The
    // definitions lambda holds its own shared_ptr, so the script outlives each call, and a test
    // can still change the answer after the routes are installed.
    static Routes scripted_routes(const std::shared_ptr<DefinitionsScript>& script) {
        Routes r;
        r._get_definitions = [script](const StatePtr&, const BackupConfig&, const PortalItem&, const std::string&,
                                      const std::string&, const std::string&, const std::vector<std::string>&,
                                      const std::string&, std::vector<bool>* transient_out) {
            ++script->calls;
            // The out vector is optional for the caller. When it is given, each call appends one
            // flag, whatever the answer is.
            if (transient_out) transient_out->push_back(script->transient);
            return script->answer;
        };
        // Does nothing, so the pre-steps can ask for a thumbnail without a request or a file.
        r._download_thumbnail = [](const StatePtr&, const BackupConfig&, const PortalItem&, const std::string&) {};
        return r;
    }

    // Puts the item into the fake portal and gives the same keywords to the stored item and to the
    // returned copy, so a rule sees the same keywords whether it reads the item or looks it up
    // again.
    PortalItem add(const std::string& id, FakeService service, std::vector<std::string> keywords,
                   const std::string& host = testing::kServicesHost) {
        PortalItem p = run.add_service_item(id, "Svc_" + id, std::move(service), host);
        // Relies on add_service_item having just appended the item, so back() is the right one.
        // The keywords are copied here and moved only on the next line; swapping the two would
        // store an empty list in the portal.
        run->with_org([&](testing::FakeOrg& org) { org.items.back().typeKeywords = keywords; });
        p.typeKeywords = std::move(keywords);
        return p;
    }

    // Leaves item_id unset. Tests that go through _enter_replica do not set it, while those that
    // call the planning functions directly fill it in where it is needed.
    ReplicaContext context(const PortalItem& item, int turn = 1) {
        ReplicaContext ctx;
        ctx.state = run.state;
        ctx.config = config;
        ctx.item = item;
        ctx.folder_for_path = "";
        ctx.turn = turn;
        return ctx;
    }

    // Runs entry and pre-steps; the route's answer when a step ended it.
    struct Ending {
        // Stays false when the pre-steps return a plan; then prepared is set and answer keeps its
        // default.
        bool ended = false;
        RouteAnswer answer;
        std::optional<ReplicaPrepared> prepared;
    };
    // Folds the three ways out into one value: a refused entry, an EarlyReturn from a step, or a
    // finished plan. Another exception type is not caught and fails the test.
    Ending run_steps(ReplicaContext& ctx) {
        Ending e;
        // A refused entry counts as ended with no answer, and the pre-steps do not run.
        if (!_enter_replica(ctx)) return {true, std::nullopt, std::nullopt};
        try {
            e.prepared = _replica_pre_steps(ctx);
        } catch (const EarlyReturn& r) {
            e.ended = true;
            // For an item handed to another queue this equals a default RouteAnswer, which is why
            // the table's queued cases leave their answer out.
            e.answer = r.result.value();
        }
        return e;
    }

    // Takes the state lock itself. The tests call it before they take the lock for their own
    // checks; keep that order.
    bool queued_for_item_export(const std::string& id) {
        auto lock = run.state->lock();
        return contains_item(run.state->send_to_item_export, id);
    }

    // Declaration order matters. The script must exist before routes_, whose lambda captures it,
    // and dir_ before the constructor body builds the backup folder in it. On teardown routes_
    // goes first, then the folder, then the run.
    HarvestRun run;
    std::shared_ptr<BackupConfig> config;
    std::shared_ptr<DefinitionsScript> script;

private:
    testing::TempDir dir_{"vellumir-replica"};
    ScopedRoutes routes_;
};

// Takes the first trace line of the item that carries the event and returns what follows its last
// " | ". A line ending in "| ENTER_REPLICA | turn=4" thus gives "turn=4". A detail that itself
// held " | " would come back cut short.
std::string trace_of(const testing::LogCapture& logs, const std::string& id, const std::string& event) {
    for (const auto& m : logs.find("ITEM_TRACE: " + id + " | "))
        if (m.find("| " + event + " |") != std::string::npos) return m.substr(m.rfind(" | ") + 3);
    // A text no trace detail uses here, so a test can assert that an event was not logged.
    return "<none>";
}

// ---- Each exit before planning ----

struct ExitCase {
    const char* name;
    std::vector<std::string> keywords;
    // Written to the service's one layer, so it drives the layer check for multipatch, apart from
    // the keyword check.
    std::string geometry = "esriGeometryPoint";
    std::int64_t rows = 5;
    int turn = 1;
    bool get_empty = false;
    bool hflv_data = false;
    // What the scripted definitions entry answers; unset in cases where the outcome does not
    // depend on it.
    std::optional<bool> definition;
    bool transient = false;
    bool is_agol = true;
    // Expected.
    bool ends = true;
    // The default stands for an item that was queued elsewhere and so has no final answer yet.
    RouteAnswer answer;
    // Must be set in each case that ends, because it is compared with a std::string there. Cases
    // that go on leave it null and are checked for having no exit trace.
    const char* outcome = nullptr;  // the EXIT_REPLICA detail
    bool to_item_export = false;
    bool to_tracking = false;
    bool in_view_items = false;
    // Unset means the record must still be PENDING, as it is for queued items and for those that
    // go on to planning.
    std::optional<ItemStatus> status;
};

// Runs each case on a service with one layer and compares the answer, the three lists, the
// in-flight entries, the trace and the registry record. Neighbouring cases differ in one input to
// pin down a rule: a refused view definition is retried on turn 1, is still retried on turn 3 if
// the failure was transient, and becomes FAILED on turn 3 if it was not.
TEST(ReplicaPreStepExits, EachRuleWithItsAnswerQueueRecordAndTrace) {
    const std::string kHosted = "Hosted Service";
    // Designated initializers must keep the field order of ExitCase, so a new field has to be
    // placed with that in mind.
    const ExitCase cases[] = {
        {.name = "multipatch layer", .keywords = {kHosted}, .geometry = "esriGeometryMultiPatch",
         .outcome = "outcome=multipatch_to_item_export", .to_item_export = true},
        {.name = "multipatch keyword", .keywords = {kHosted, "Multipatch"},
         .outcome = "outcome=multipatch_to_item_export", .to_item_export = true},
        // A view's layers are never read for multipatch; the view rule handles it.
        {.name = "multipatch view skips the layer check", .keywords = {kHosted, "View Service"},
         .geometry = "esriGeometryMultiPatch", .definition = true,
         .answer = "Hosted Feature Layer View (JSON config backed up)", .outcome = "outcome=hflv_json_config",
         .in_view_items = true, .status = ItemStatus::SUCCESS},
        {.name = "portal registered service", .keywords = {}, .is_agol = false,
         .answer = "Layer Copy or Registered Service (excluded)",
         .outcome = "outcome=referenced_service (Layer Copy or Registered Service (excluded))",
         .status = ItemStatus::SKIPPED},
        {.name = "view, turn 1, no definition", .keywords = {kHosted, "View Service"}, .definition = false,
         .outcome = "outcome=hflv_definition_retry", .to_item_export = true},
        {.name = "view, turn 3, transient", .keywords = {kHosted, "View Service"}, .turn = 3, .definition = false,
         .transient = true, .outcome = "outcome=hflv_definition_retry", .to_item_export = true},
        {.name = "view, turn 3, final", .keywords = {kHosted, "View Service"}, .turn = 3, .definition = false,
         .answer = "Hosted Feature Layer View - definition unavailable", .outcome = "outcome=hflv_definition_unavailable",
         .in_view_items = true, .status = ItemStatus::FAILED},
        {.name = "tracking view, turn 3, final", .keywords = {kHosted, "View Service", "Location Tracking Service"},
         .turn = 3, .definition = false, .answer = "Location Tracking View - definition unavailable",
         .outcome = "outcome=ltv_definition_unavailable", .in_view_items = true, .status = ItemStatus::FAILED},
        {.name = "tracking view written", .keywords = {kHosted, "View Service", "Location Tracking Service"},
         .definition = true, .answer = "Hosted Feature Layer View (JSON config backed up)",
         .outcome = "outcome=location_tracking_view_json", .in_view_items = true, .status = ItemStatus::SUCCESS},
        {.name = "tracking service", .keywords = {kHosted, "Location Tracking Service"},
         .outcome = "outcome=location_tracking_deferred", .to_tracking = true},
        {.name = "tracking view with view data", .keywords = {kHosted, "View Service", "Location Tracking Service"},
         .hflv_data = true, .outcome = "outcome=location_tracking_deferred", .to_tracking = true},
        {.name = "confirmed empty", .keywords = {kHosted}, .rows = 0, .answer = "Empty feature service (excluded)",
         .outcome = "outcome=empty_service_excluded", .status = ItemStatus::SKIPPED},
        {.name = "empty but get_empty", .keywords = {kHosted}, .rows = 0, .get_empty = true, .ends = false},
        {.name = "view with view data goes on uncounted", .keywords = {kHosted, "View Service"}, .rows = 0,
         .hflv_data = true, .ends = false},
        {.name = "corrupt scan runs no rule", .keywords = {kHosted, "View Service"}, .rows = 0, .turn = 75,
         .ends = false},
        {.name = "plain service", .keywords = {kHosted}, .ends = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps queues, records and script answers apart and lets
        // all cases use the id "it1".
        ReplicaPreSteps f(c.is_agol);
        FakeService svc = plain_service(c.rows);
        svc.layers[0].extra["geometryType"] = c.geometry;
        const PortalItem item = f.add("it1", std::move(svc), c.keywords);
        f.config->get_empty = c.get_empty;
        f.run.state->backup_hflv_data = c.hflv_data;
        f.script->answer = c.definition;
        f.script->transient = c.transient;
        // Starts before run_steps, because the exit trace is written while the steps run.
        ScopedLogCapture logs;
        auto ctx = f.context(item, c.turn);

        const auto e = f.run_steps(ctx);

        EXPECT_EQ(e.ended, c.ends);
        if (c.ends) {
            EXPECT_EQ(e.answer, c.answer);
            EXPECT_EQ(trace_of(*logs, "it1", "EXIT_REPLICA"), c.outcome);
        } else {
            // An ASSERT, since the next line dereferences the plan. When it fails, the remaining
            // cases of the table do not run.
            ASSERT_TRUE(e.prepared.has_value());
            // The service's single layer has id 0 and there are no tables, so the plan holds just
            // that id, also for the view and empty cases that go on.
            EXPECT_EQ(e.prepared->plan.replica_layers, (std::vector<std::int64_t>{0}));
            EXPECT_EQ(trace_of(*logs, "it1", "EXIT_REPLICA"), "<none>");
        }
        // Checked before the lock below is taken, because the helper locks the state too.
        EXPECT_EQ(f.queued_for_item_export("it1"), c.to_item_export);
        // Held to the end of the iteration and released before f is destroyed, as it is declared
        // later.
        auto lock = f.run.state->lock();
        EXPECT_EQ(contains_item(f.run.state->tracking_services, "it1"), c.to_tracking);
        EXPECT_EQ(contains_item(f.run.state->view_items, "it1"), c.in_view_items);
        // Every ending clears the in-flight entries; a route that goes on keeps them.
        EXPECT_EQ(contains_item(f.run.state->replica_in_process, "it1"), !c.ends);
        // The entry sets one status for the item; an ending has to erase the key, not just change
        // its value.
        EXPECT_EQ(f.run.state->api_status.count("it1"), c.ends ? 0u : 1u);
        const auto rec = f.run.state->item_registry->get("it1");
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->status(), c.status.value_or(ItemStatus::PENDING));
    }
}

TEST(ReplicaPreStepExits, CorruptScanWritesNoDetailFilesAndStillStoresTheSize) {
    ReplicaPreSteps f;
    PortalItem item = f.add("it1", plain_service(), {"Hosted Service"});
    // Set on the local copy alone; context() passes it on, so ctx.item_size can be compared with a
    // value the portal does not hold.
    item.size = 4321;
    for (int turn : {1, 75}) {
        // Both turns share one fixture, so without this the count from turn 1 would still be there
        // on turn 75.
        f.script->calls = 0;
        auto ctx = f.context(item, turn);
        const auto e = f.run_steps(ctx);
        ASSERT_FALSE(e.ended) << turn;
        EXPECT_EQ(ctx.item_size, 4321) << turn;
        // Turn 1 asks for the definition once and goes on although the script gives no answer;
        // turn 75 does not ask at all.
        EXPECT_EQ(f.script->calls, turn == 75 ? 0 : 1) << turn;
    }
}

// ---- Entry ----

TEST(ReplicaEntry, CancelledRunTouchesNothingAndLaterTurnsSayTheyRetry) {
    // Turn 1 and a later turn go through the same entry; the retry message on the console is the
    // one expected difference besides the turn number in the trace.
    for (int turn : {1, 4}) {
        ReplicaPreSteps f;
        const PortalItem item = f.add("it1", plain_service(), {"Hosted Service"});
        ScopedLogCapture logs;
        auto ctx = f.context(item, turn);
        ASSERT_TRUE(_enter_replica(ctx));
        EXPECT_EQ(trace_of(*logs, "it1", "ENTER_REPLICA"), "turn=" + std::to_string(turn));
        const auto console = f.run.console();
        // Matches from the closing bracket on, so whatever stands before it in the console line
        // does not matter.
        const bool says_retry = std::ranges::any_of(console, [](const std::string& l) {
            return l.find("] [INFO] Retrying export for Svc_it1 (Feature Service) ") != std::string::npos;
        });
        EXPECT_EQ(says_retry, turn != 1);
        // Guards the back() call below, which is undefined on an empty container.
        ASSERT_FALSE(console.empty());
        EXPECT_NE(console.back().find("] Svc_it1 (FGDB export) status: Pending"), std::string::npos);
        auto lock = f.run.state->lock();
        EXPECT_EQ(f.run.state->api_status["it1"], "Pending");
        EXPECT_EQ(f.run.state->last_replica_status["it1"], "Pending");
        EXPECT_TRUE(contains_item(f.run.state->run_through_export, "it1"));
    }

    ReplicaPreSteps f;
    const PortalItem item = f.add("it1", plain_service(), {"Hosted Service"});
    // Set before the entry runs. The checks below then show that it left neither an in-flight
    // entry nor a status behind, so there is nothing to clean up.
    f.run.state->_cancelled = true;
    ScopedLogCapture logs;
    auto ctx = f.context(item);
    EXPECT_FALSE(_enter_replica(ctx));
    EXPECT_TRUE(logs->has("FGDB export: skipping Svc_it1 - cancelled"));
    EXPECT_EQ(trace_of(*logs, "it1", "ENTER_REPLICA"), "<none>");
    auto lock = f.run.state->lock();
    EXPECT_TRUE(f.run.state->replica_in_process.empty());
    EXPECT_TRUE(f.run.state->api_status.empty());
}

// ---- Layer exclusion ----

TEST(ReplicaLayerExclusion, KeepsTheRestOrEndsWhenNothingIsLeft) {
    // Calls the exclusion step directly on a hand-made state and plan, with no portal involved.
    struct Case {
        const char* name;
        // Layer ids as text, while the plan holds them as numbers; the step has to match "7" with
        // 7.
        std::vector<std::string> exclude;
        std::vector<std::int64_t> kept;
        bool goes_on;
        // Null when no requested layer is in the plan; then no exclusion message may appear. When
        // all are excluded, the message lists ids in the plan's order, so {"7", "0"} is logged as
        // ['0', '7'].
        const char* line;
    };
    const Case cases[] = {
        {"one of two", {"7"}, {0}, true, "Roads: excluding layer(s) ['7'] from replica; 1 of 2 layers remain."},
        {"none present", {"9"}, {0, 7}, true, nullptr},
        {"every layer", {"7", "0"}, {}, false, "Roads: all 2 layer(s) failed to export (excluded ['0', '7']); nothing left to back up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = std::make_shared<BackupState>();
        ReplicaContext ctx;
        ctx.state = state;
        ctx.item.id = ctx.item_id = "it1";
        ctx.exclude_layers = c.exclude;
        // Both layers carry a query, so dropping layer 7 must also drop its query and leave the
        // other one alone.
        ctx.layer_queries = nlohmann::ordered_json{{"0", {{"where", "1=1"}}}, {"7", {{"where", "OBJECTID NOT IN (3)"}}}};
        // Registered up front so that the last case can show the in-flight entry being removed.
        state->replica_in_process.push_back(ctx.item);
        ReplicaPlan plan;
        plan.replica_layers = {0, 7};
        // Layer 7 is also in the query-all list, the third place an excluded id must vanish from.
        plan.query_all_table_ids = {7};
        ScopedLogCapture logs;
        EXPECT_EQ(_apply_layer_exclusion(ctx, plan, "Roads"), c.goes_on);
        EXPECT_EQ(plan.replica_layers, c.kept);
        if (c.line) {
            EXPECT_TRUE(logs->has(c.line)) << logs->all();
        }
        else {
            EXPECT_FALSE(logs->has("excluding layer(s)"));
        }
        if (c.goes_on) {
            // Excluding "7" leaves {0}, so the query and the query-all entry for 7 must be gone;
            // excluding "9" leaves {0, 7}, so both must remain.
            const bool seven_kept = std::ranges::find(c.kept, 7) != c.kept.end();
            EXPECT_EQ(ctx.layer_queries->contains("7"), seven_kept);
            EXPECT_EQ(plan.query_all_table_ids.empty(), !seven_kept);
        } else {
            // With nothing left the step returns false, and it also records a reason for the item
            // and takes it out of the in-flight list.
            EXPECT_EQ(state->server_errors["it1"], "All layers failed to export; nothing left to back up.");
            EXPECT_TRUE(state->replica_in_process.empty());
        }
    }
}

// ---- Planning ----

class ReplicaPlanning : public ::testing::Test {
protected:
    // Sets both waits before the description reads to zero so the fallback cases do not sleep. The
    // setting lives outside the fixture, so the destructor has to put the defaults back for later
    // tests.
    ReplicaPlanning() { set_replica_waits({.service_def_after_first = 0, .service_def_after_second = 0}); }
    ~ReplicaPlanning() override { set_replica_waits({}); }
    // Shared by all cases of one test, which is why the table loops below give each service its
    // own id.
    ReplicaPreSteps f;
};

// Without relationships the table counts as standalone.
FakeLayer related_table(std::int64_t id, std::string name, nlohmann::json relationships = nlohmann::json::array()) {
    FakeLayer t{.id = id, .name = std::move(name)};
    t.extra["relationships"] = std::move(relationships);
    return t;
}

// One relationship as seen from the layer or table that carries it: the id at the other end and
// the carrier's own role.
nlohmann::json rel(std::int64_t related, const char* role) {
    return {{"relatedTableId", related}, {"role", role}};
}

TEST_F(ReplicaPlanning, QueryAllTablesAreStandaloneOrOrigins) {
    struct Case {
        const char* name;
        nlohmann::json layer_relationships;
        std::vector<FakeLayer> tables;
        // Expected in ascending order, whatever order the service lists its tables in: 5 and 4
        // come back as {4, 5}.
        std::vector<std::int64_t> query_all;
        // Tables are replicated along with layers. The items table is left out by its exact name,
        // so the lower-case "gdb_serviceitems" with id 4 stays while id 5 goes.
        std::vector<std::int64_t> layers;
    };
    const Case cases[] = {
        {"layers only", nlohmann::json::array(), {}, {}, {0}},
        {"standalone table", nlohmann::json::array(), {related_table(3, "Notes")}, {3}, {0, 3}},
        {"destination of a layer", nlohmann::json::array({rel(3, "esriRelRoleOrigin")}),
         {related_table(3, "Inspections", nlohmann::json::array({rel(0, "esriRelRoleDestination")}))}, {}, {0, 3}},
        {"origin though named", nlohmann::json::array({rel(3, "esriRelRoleDestination")}),
         {related_table(3, "Owners", nlohmann::json::array({rel(0, "esriRelRoleOrigin")}))}, {3}, {0, 3}},
        // The service's own items table is never replicated but may need the full query.
        {"service items table", nlohmann::json::array(), {related_table(5, "GDB_ServiceItems"), related_table(4, "gdb_serviceitems")},
         {4, 5}, {0, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService svc = plain_service();
        svc.layers[0].extra["relationships"] = c.layer_relationships;
        svc.tables = c.tables;
        // The position in the table makes the id: q0, q1 and so on.
        const std::string id = "q" + std::to_string(&c - cases);
        const PortalItem item = f.add(id, std::move(svc), {"Hosted Service"});
        auto ctx = f.context(item);
        ctx.item_id = id;
        // Drops the requests of earlier cases, so the count at the end belongs to this plan alone.
        f.run->clear_requests();
        const auto plan = _get_flc_and_layers(ctx, item.url);
        EXPECT_EQ(plan.query_all_table_ids, c.query_all);
        EXPECT_EQ(plan.replica_layers, c.layers);
        EXPECT_EQ(plan.capabilities_initial, "Query");
        EXPECT_EQ(plan.sync_enabled, false);
        EXPECT_FALSE(plan.env.has_value());  // online, first turn
        // Two root reads; layer and table reads only when there is a table.
        const auto reads = f.run->requests("/FeatureServer");
        // The extra 1 is the single layer. One standalone table gives 2 + 1 + 1 = 4 reads, the two
        // tables of the last case give 5.
        EXPECT_EQ(reads.size(), c.tables.empty() ? 2u : 2u + 1u + c.tables.size());
    }
}

TEST_F(ReplicaPlanning, ExtentOnPortalOrLateTurnsAndErrorEnvelopeSkipsTheTableRule) {
    {
        FakeService svc = plain_service();
        // ymax is left out on purpose; the plan must keep the key with a null value instead of
        // dropping the whole extent.
        svc.extra["fullExtent"] = {{"xmin", 1}, {"ymin", 2}, {"xmax", 3}};
        const PortalItem item = f.add("e1", std::move(svc), {"Hosted Service"});
        auto ctx = f.context(item, 75);
        ctx.item_id = "e1";
        const auto plan = _get_flc_and_layers(ctx, item.url);
        ASSERT_TRUE(plan.env.has_value());
        EXPECT_EQ(*plan.env, (nlohmann::json{{"xmin", 1}, {"ymin", 2}, {"xmax", 3}, {"ymax", nullptr}}));
    }
    {
        const PortalItem item = f.add("e2", plain_service(), {"Hosted Service"});
        // Overrides the service's normal root answer, so the only reading of the root is an error
        // envelope.
        f.run->add_route("GET", ".*/Svc_e2/FeatureServer", [](const FakeRequest&) {
            return FakeResponse::error(500, "Internal error");
        });
        auto ctx = f.context(item);
        ctx.item_id = "e2";
        ScopedLogCapture logs;
        f.run->clear_requests();
        const auto info = _get_replica_info(ctx);
        // The URL is still filled in, so the caller can go on to other sources; layers and
        // capabilities stay unset.
        EXPECT_EQ(info.svc_url, item.url);
        EXPECT_FALSE(info.replica_layers.has_value());
        EXPECT_FALSE(info.caps.has_value());
        // One request means the table rule did not add its own root read after the error.
        EXPECT_EQ(f.run->requests("/FeatureServer").size(), 1u);
        EXPECT_TRUE(logs->has("Embedded error reading replica service info for " + item.url + " (code 500)."));
    }
}

TEST_F(ReplicaPlanning, ServiceDescriptionFillsWhatTheRootLacksOrTheItemGoesToItemExport) {
    struct Case {
        const char* name;
        // Each root lacks exactly one thing: layers, the Sync flag or the capabilities.
        nlohmann::json root;        // the root answer (both readings)
        nlohmann::json definition;  // the item URL's description; null: an error envelope each time
        const char* outcome;        // none: the plan comes back
        std::vector<std::int64_t> layers;
        std::optional<std::string> caps;
        std::optional<bool> sync;
    };
    const nlohmann::json no_layers = {{"layers", nlohmann::json::array()}, {"capabilities", "Query"}, {"syncEnabled", true}};
    const nlohmann::json no_sync = {{"layers", {{{"id", 0}}}}, {"capabilities", "Query"}};
    const nlohmann::json no_caps = {{"layers", {{{"id", 0}}}}, {"syncEnabled", true}};
    // Entries that must be skipped are mixed in: a layer without an id and the items table. From
    // layers 2 and tables 8 and 9 the plan gets {2, 9}. It has no Sync flag, so when the root
    // lacks one too the result is false.
    const nlohmann::json def = {{"layers", {{{"id", 2}}, {{"name", "no id"}}}},
                                {"tables", {{{"id", 8}, {"name", "GDB_ServiceItems"}}, {{"id", 9}, {"name", "T"}}}},
                                {"capabilities", "Query,Extract"}};
    // In the first case the root already has capabilities and Sync, so "Query" and true are kept
    // and just the layers are filled in.
    const Case cases[] = {
        {"layers from the description", no_layers, def, nullptr, {2, 9}, "Query", true},
        // Only the Sync flag was missing; the description's capabilities replace the root's.
        {"sync from the description", no_sync, def, nullptr, {0}, "Query,Extract", false},
        {"no layers, no description", no_layers, nullptr, "outcome=flc_failed_no_layers", {}, {}, {}},
        {"no caps, no description", no_caps, nullptr, "outcome=flc_failed_caps_check", {}, {}, {}},
        {"description without capabilities", no_caps, {{"layers", {{{"id", 0}}}}}, "outcome=capabilities_missing", {},
         {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "d" + std::to_string(&c - cases);
        const PortalItem item = f.add(id, plain_service(), {"Hosted Service"});
        const std::string root_path = ".*/Svc_" + id + "/FeatureServer";
        // The counter sits behind a shared_ptr so that copies of the handler share it; requests 1
        // to 4 get the root and the fifth is the first to get the description.
        f.run->add_route("GET", root_path, [root = c.root, defn = c.definition, n = std::make_shared<int>(0)](
                                               const FakeRequest&) {
            // Two readings, each with the table rule's own root read; then the description reads.
            if ((*n)++ < 4) return FakeResponse::json(root);
            return defn.is_null() ? FakeResponse::error(400, "gone") : FakeResponse::json(defn);
        });
        auto ctx = f.context(item);
        ctx.item_id = id;
        // The entry is not run here, so the in-flight entry is added by hand for the failing cases
        // to remove.
        f.run.state->replica_in_process.push_back(item);
        ScopedLogCapture logs;
        try {
            const auto plan = _get_flc_and_layers(ctx, item.url);
            // Reaching this point in a case that names an outcome is a failure: the plan should
            // have ended in an EarlyReturn.
            EXPECT_EQ(c.outcome, nullptr);
            EXPECT_EQ(plan.replica_layers, c.layers);
            EXPECT_EQ(plan.capabilities_initial, c.caps);
            EXPECT_EQ(plan.sync_enabled, c.sync);
        } catch (const EarlyReturn& r) {
            // Stops before the null outcome would be compared with a string, which happens if a
            // case expected to plan ends early.
            ASSERT_NE(c.outcome, nullptr);
            EXPECT_TRUE(r.result.is_queued());
            EXPECT_EQ(trace_of(*logs, id, "EXIT_REPLICA"), c.outcome);
            EXPECT_TRUE(f.queued_for_item_export(id));
            auto lock = f.run.state->lock();
            EXPECT_FALSE(contains_item(f.run.state->replica_in_process, id));
        }
    }
}

TEST_F(ReplicaPlanning, ItemLookupForAServiceUrlRenewsTheTokenOnceOn498) {
    const PortalItem stored = f.add("u1", plain_service(), {"Hosted Service"});
    PortalItem item = stored;
    // With no URL on the item the function has to look the item up by its id.
    item.url.clear();
    // Two faults use up the first attempt and its one retry, so the first call gives nullopt after
    // exactly two lookups. Both are then spent, and the second call succeeds with a single
    // request.
    f.run->script("/sharing/rest/content/items/u1", {testing::Fault::status(498), testing::Fault::status(498)});
    auto ctx = f.context(item);
    ctx.item_id = "u1";
    f.run->clear_requests();
    EXPECT_EQ(_get_service_url(ctx), std::nullopt);
    EXPECT_EQ(f.run->requests("/sharing/rest/content/items/u1").size(), 2u);

    f.run->clear_requests();
    EXPECT_EQ(_get_service_url(ctx), stored.url);
    EXPECT_EQ(f.run->requests("/sharing/rest/content/items/u1").size(), 1u);

    // A URL on the item itself needs no lookup.
    auto with_url = f.context(stored);
    f.run->clear_requests();
    EXPECT_EQ(_get_service_url(with_url), stored.url);
    // Checks the path without an id, so a lookup of whichever item would show up.
    EXPECT_TRUE(f.run->requests("/sharing/rest/content/items/").empty());
}

}  // namespace
}  // namespace vellumir::harvest
