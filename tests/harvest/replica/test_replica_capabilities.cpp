// The replica route's temporary capabilities for one stage, against the fake portal's admin
// endpoints: the change and its marker, the server-error retry, the immediate restore of a stage
// that could not be applied, the permission reading, and a record of another attempt left alone.

#include "harvest/replica/replica_route.hpp"

#include "companions/runtime/clock.hpp"
#include "export/export_fixture.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace vellumir::harvest {
namespace {

using export_::testing::ExportRun;
using testing::FakeCapabilities;
using testing::Fault;

// Runs _ensure_capabilities and _reset_capabilities against a scripted service and compares the
// returned text, the change marker, the service's capability string and the ledger record. A
// change leaves a record tied to the owner token in the ReplicaContext, and that token decides
// whether a later call may act on it. The tests therefore change the service first, then swap the
// token or edit the service, and look at what the next call leaves behind. Cases build a fresh
// ExportRun, so no service or ledger state carries over.
constexpr const char* kName = "Hosted/Parcels";
constexpr const char* kItem = "item-parcels";

struct StageCase {
    const char* name;
    std::string capabilities;               // the service before
    std::vector<std::string> additional;    // the stage's names the service lacks
    // Answers for successive update calls. Once the list is used up the update applies normally,
    // which is how a single Error500 ends in "changed".
    std::vector<FakeCapabilities::UpdateScript> updates;
    std::vector<Fault> update_faults;
    // Set on the run state before the call, so the stage sees a cancelled run from its start.
    bool cancelled = false;
    // Expected.
    std::string reset;
    // True expects "changed_item-parcels" in internal_sync_changed, false expects an empty string.
    bool marker = false;
    bool permission = false;
    // Order counts, as this is compared as one string: asking for Sync then Extract on "Query"
    // must give "Query,Extract,Sync".
    std::string after;     // the service's capabilities afterwards
    bool record_left = false;
};

TEST(ReplicaCapabilities, StageAnswersMarkerRestoreAndPermission) {
    using U = FakeCapabilities::Update;
    // A row without .reset leaves that text unchecked. "500 twice" ends with the service back at
    // "Query" and no record, so a failed change leaves nothing to restore later.
    const StageCase cases[] = {
        {.name = "changed", .capabilities = "Query", .additional = {"Extract"}, .reset = "changed", .marker = true,
         .after = "Query,Extract", .record_left = true},
        {.name = "already available", .capabilities = "Query,Extract", .additional = {"Extract"},
         .reset = "already available", .after = "Query,Extract"},
        {.name = "500 then changed", .capabilities = "Query", .additional = {"Sync", "Extract"},
         .updates = {{.kind = U::Error500}}, .reset = "changed", .marker = true, .after = "Query,Extract,Sync",
         .record_left = true},
        // The cancelled run skips the pause, not the retry.
        {.name = "500 twice", .capabilities = "Query", .additional = {"Extract"},
         .updates = {{.kind = U::Error500}, {.kind = U::Error500}}, .cancelled = true, .after = "Query"},
        {.name = "permission refusal", .capabilities = "Query", .additional = {"Extract"},
         .update_faults = {Fault::envelope(403, "You do not have permissions to access this resource or perform this operation.")},
         .permission = true, .after = "Query"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRun run;
        ScopedFakeClock clock;
        run.add_service(kName, c.capabilities);
        run.caps.script_updates(kName, c.updates);
        if (!c.update_faults.empty()) run.online->script(run.update_path(kName), c.update_faults);
        run.state->_cancelled = c.cancelled;
        ReplicaContext ctx;
        ctx.state = run.state;
        ctx.item.id = ctx.item_id = kItem;
        ctx.item.title = "Parcels";
        ctx.owner_token = new_replica_owner_token(kItem);
        // Read after the setup, so the difference taken below covers just the call under test.
        const double start = clock->monotonic();

        const auto stage = _ensure_capabilities(ctx, run.service_url(kName), c.capabilities, false, c.additional);

        if (!c.reset.empty()) {

            EXPECT_EQ(stage.reset, c.reset);

        }
        // Wrapping one side in std::string compares the text; two const char* would compare
        // addresses.
        if (c.name == std::string("500 twice")) {
            EXPECT_NE(stage.reset.find("500"), std::string::npos) << stage.reset;
        }
        // The context must carry the same text as the returned stage, since code that holds just
        // the context reads it from there.
        EXPECT_EQ(ctx.reset, stage.reset);
        EXPECT_EQ(stage.internal_sync_changed, c.marker ? std::string("changed_") + kItem : "");
        EXPECT_EQ(stage.permission_failure, c.permission) << stage.reset;
        EXPECT_EQ(run.caps.definition(kName)["capabilities"], c.after);
        // A record remains where this call made a change that still stands. "already available"
        // leaves none although Extract is there, because the call changed nothing.
        EXPECT_EQ(run.ledger_entry(kItem).has_value(), c.record_left);
        // Measured on the fake clock: the retry after a 500 has to wait at least 2 seconds, and a
        // cancelled run has to stay below that.
        const bool paused = clock->monotonic() - start >= 2.0;
        if (c.name == std::string("500 then changed")) {
            EXPECT_TRUE(paused);
        }
        if (c.cancelled) {
            EXPECT_FALSE(paused);
        }
    }
}

TEST(ReplicaCapabilities, AnotherAttemptsRecordIsRefusedAndLeftAlone) {
    ExportRun run;
    ScopedFakeClock clock;
    run.add_service(kName, "Query");
    ReplicaContext first;
    first.state = run.state;
    first.item.id = first.item_id = kItem;
    first.item.title = "Parcels";
    first.owner_token = new_replica_owner_token(kItem);
    // An ASSERT, because without the first attempt's record the second call would have nothing to
    // be refused by.
    ASSERT_EQ(_ensure_capabilities(first, run.service_url(kName), "Query", false, {"Extract"}).reset, "changed");

    // The copy keeps the run state and item id, so both attempts meet at one ledger entry and the
    // new owner token is what tells them apart.
    ReplicaContext second = first;
    second.owner_token = new_replica_owner_token(kItem);
    testing::ScopedLogCapture logs;
    // Sync is missing, so the second attempt would change the service: the ledger refuses it.
    const auto stage = _ensure_capabilities(second, run.service_url(kName), "Query", false, {"Sync"});

    // The refusal comes back as a reset text, not as an exception, and must not be taken for a
    // missing permission.
    EXPECT_EQ(stage.reset, "req exception");
    EXPECT_FALSE(stage.permission_failure);
    EXPECT_TRUE(logs->has("Could not apply replica capabilities ['Sync'] for Parcels: ")) << logs->all();
    // The first attempt's change and record stand.
    EXPECT_EQ(run.caps.definition(kName)["capabilities"], "Query,Extract");
    EXPECT_TRUE(run.ledger_entry(kItem).has_value());
}

// Makes a new owner token on each call, so two contexts built for the same run count as two
// attempts.
ReplicaContext parcels_context(const ExportRun& run) {
    ReplicaContext ctx;
    ctx.state = run.state;
    ctx.item.id = ctx.item_id = kItem;
    ctx.item.title = "Parcels";
    ctx.owner_token = new_replica_owner_token(kItem);
    return ctx;
}

TEST(ReplicaCapabilityRestore, OwnChangeRestoredConflictKeptOthersUntouched) {
    struct Case {
        const char* name;
        bool change_first;      // this call changed the service first
        // A null pointer means no outside change; otherwise this is the full capability string the
        // administrator leaves.
        const char* admin;      // an administrator's change made meanwhile, or none
        bool other_attempt;     // the record belongs to another attempt
        // Expected.
        bool marker_kept;
        const char* after;
        bool record_left;
        bool conflict_line;
    };
    // In the administrator row the service goes from "Query,Extract" to "Query,Extract,Update". It
    // no longer matches what the call wrote, so nothing is undone, and both marker and record
    // stay.
    const Case cases[] = {
        {"nothing recorded", false, nullptr, false, false, "Query", false, false},
        {"own change restored", true, nullptr, false, false, "Query", false, false},
        {"administrator changed it", true, "Query,Extract,Update", false, true, "Query,Extract,Update", true, true},
        {"another attempt's change", true, nullptr, true, false, "Query,Extract", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRun run;
        ScopedFakeClock clock;
        run.add_service(kName, "Query");
        auto ctx = parcels_context(run);
        if (c.change_first) {
            ASSERT_EQ(_ensure_capabilities(ctx, run.service_url(kName), "Query", false, {"Extract"}).reset, "changed");
        }
        if (c.admin) run.caps.admin_change(kName, c.admin);
        // Swapped after the change was recorded, so the ledger entry still names the old token.
        if (c.other_attempt) ctx.owner_token = new_replica_owner_token(kItem);
        testing::ScopedLogCapture logs;
        // Drops the update sent during setup; otherwise the check for no updates would fail in the
        // row of another attempt.
        run.online->clear_requests();

        // The marker is passed in even when nothing was recorded. An empty answer means this
        // context has nothing left to restore, not that the service is back at "Query": in the
        // last row it keeps Extract.
        const auto marker = _reset_capabilities(ctx, std::string("changed_") + kItem, run.service_url(kName));

        EXPECT_EQ(marker, c.marker_kept ? std::string("changed_") + kItem : "");
        EXPECT_EQ(run.caps.definition(kName)["capabilities"], c.after);
        EXPECT_EQ(run.ledger_entry(kItem).has_value(), c.record_left);
        EXPECT_EQ(logs->has(": exact capability restoration was skipped"), c.conflict_line);
        if (!c.change_first || c.other_attempt) {
            EXPECT_TRUE(run.updates(kName).empty());
        }
    }
}

}  // namespace
}  // namespace vellumir::harvest
