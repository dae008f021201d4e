// Location-tracking services exported to GeoPackage, else Shapefile, into their own folder.

#include "harvest/fallback/tracking_export.hpp"
#include "harvest/fallback/test_fallback_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellumir::harvest::testing {
namespace {

using Payload = FallbackExports::Payload;
using Submission = FallbackExports::Submission;
using json = nlohmann::json;

// One row scripts what the fake portal does with each format and lists what the route must then
// show. An Outcome left as {} is a job that succeeds, as the first row shows. An empty `file` or
// `console` skips that check, so the last row checks neither.
struct TrackingCase {
    const char* name;
    FallbackExports::Outcome gpkg;
    FallbackExports::Outcome shp;
    RouteAnswer answer;
    const char* file;  // below the backup folder, "" for none
    // Expected flag on the item's registry record. It is true only where the shapefile was kept:
    // the row whose shapefile is declined expects false, although that format was tried.
    bool shp_only;
    const char* trace;
    const char* console;
};

TEST(TrackingExport, GeoPackageFirstThenShapefile) {
    const TrackingCase cases[] = {
        {"GeoPackage saved", {}, {}, std::string("Success"), "Location Tracking/Trackers_lt1.gpkg", false,
         "outcome=success",
         "[OK] Trackers (Location Tracking Service) exported as GeoPackage (location tracking services cannot export "
         "to FGDB)"},
        {"GeoPackage refused", {.submission = Submission::Unsupported}, {}, std::string("Success"),
         "Location Tracking/Trackers_lt1.zip", true, "outcome=success",
         "[!] Trackers (Location Tracking Service) exported as shapefile"},
        {"GeoPackage never finishes", {.statuses = {{{"status", "processing"}}}}, {}, std::string("Success"),
         "Location Tracking/Trackers_lt1.zip", true, "outcome=success", "exported as shapefile"},
        {"GeoPackage download cut short", {.payload = Payload::Dropped}, {}, std::string("Success"),
         "Location Tracking/Trackers_lt1.zip", true, "outcome=success", "exported as shapefile"},
        {"the recorder declines the shapefile", {.submission = Submission::Unsupported},
         {.payload = Payload::CorruptZip}, std::nullopt, "", false, "outcome=success_gate_declined", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so each row starts with its own clock, log and run. The row
        // whose job stays "processing" reaches its time limit on the fake clock instead of in real
        // minutes.
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        FallbackRun f;
        const auto item = f.add("lt1", "Trackers", one_layer_service(2));
        // Both formats are scripted before the route is called, even where the second should not
        // be used; the count of exports at the end shows whether it was.
        f.fallback.script("lt1", "GeoPackage", c.gpkg);
        f.fallback.script("lt1", "Shapefile", c.shp);
        EXPECT_EQ(get_tracking_services_route(f.run.state, f.config, item, ""), c.answer);
        if (*c.file) {
            EXPECT_TRUE(std::filesystem::exists(f.backup() / c.file));
        }
        EXPECT_EQ(f.run.state->item_registry->get("lt1")->shp_only.load(), c.shp_only);
        // A shapefile saves the item alone: no GeoPackage, whole or cut short, stays beside it.
        if (c.shp_only) {
            EXPECT_FALSE(std::filesystem::exists(f.backup() / "Location Tracking/Trackers_lt1.gpkg"));
        }
        EXPECT_EQ(last_trace(*logs, "lt1", "EXIT_GET_TRACKING"), c.trace);
        if (*c.console) {
            EXPECT_TRUE(console_has(f.run, c.console)) << ::testing::PrintToString(f.run.console());
        }
        // A job that never ended, or whose download broke off, leaves its temporary item to the
        // run's end-of-run clean-up.
        const std::string name = c.name;
        // Chosen by the row's name, so renaming a row in the table means changing it here and in
        // the export count below.
        const bool left_on_portal = name == "GeoPackage never finishes" || name == "GeoPackage download cut short";
        // The helper polls in real time for up to ten seconds while an item remains, so the two
        // rows that expect one left wait that long.
        EXPECT_EQ(f.temp_items_after_cleanup().size(), left_on_portal ? 1u : 0u);
        const auto made = f.fallback.exports();
        // One export when GeoPackage is saved, otherwise two: the refused or failed GeoPackage
        // request counts as well as the Shapefile one.
        EXPECT_EQ(made.size(), std::string(c.name) == "GeoPackage saved" ? 1u : 2u);
    }
}

// The single scripted status keeps being answered, so only the time limit can end the job. The
// Shapefile export then succeeds, which is why the answer is still "Success" and the timeout has
// to be looked for in the log.
TEST(TrackingExport, AStalledGeoPackageJobEndsAfterExactly2400Seconds) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FallbackRun f;
    const auto item = f.add("lt1", "Trackers", one_layer_service(2));
    f.fallback.script("lt1", "GeoPackage", {.statuses = {{{"status", "processing"}}}});
    EXPECT_EQ(get_tracking_services_route(f.run.state, f.config, item, ""), RouteAnswer("Success"));
    EXPECT_TRUE(logs->any_contains("Trackers (Location Tracking Service) GeoPackage export did not succeed; trying next "
                                   "format. TimeoutError: GeoPackage export timed out after 40 minutes for Trackers"));
    // fbexp1 is the first temporary item made, here the GeoPackage one. 2400 s / 10 s = 240 reads,
    // so one read more or less, or a different interval, fails the test.
    EXPECT_EQ(f.fallback.status_reads("fbexp1"), 240) << "one read every 10 s for 2400 s";
}

// The two outcomes default to jobs that report "failed", so a row names them only when it needs
// another kind of failure, as the cut-short downloads do.
struct FailureCase {
    const char* name;
    bool portal_down;
    const char* answer;
    // Only the beginning of the trace and of the reason is compared, because the text after it,
    // such as the details of a connection error, is not fixed by the test.
    const char* trace_prefix;
    const char* reason_prefix;
    FallbackExports::Outcome gpkg = {.statuses = {{{"status", "failed"}}}};
    FallbackExports::Outcome shp = {.statuses = {{{"status", "failed"}}}};
};

TEST(TrackingExport, BothFormatsFailingIsAFinalFailure) {
    const FailureCase cases[] = {
        {"portal up", false, "Backup error", "outcome=failed:Exception: Exception: Shapefile export failed for Trackers",
         "Location Tracking Service could not be accessed: Exception: Exception: Shapefile export failed"},
        {"portal down", true, "Lost connection", "outcome=conn_failure",
         "Network connection lost during Location Tracking Service export"},
        // The last format's copy cut short goes too: no file stays under the item's name.
        {"both downloads cut short", false, "Backup error", "outcome=failed:Exception: HttpError: Connection error: ",
         "Location Tracking Service could not be accessed: Exception: HttpError: Connection error: ",
         {.payload = Payload::Dropped}, {.payload = Payload::Dropped}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        FallbackRun f;
        const auto item = f.add("lt1", "Trackers", one_layer_service(2));
        f.fallback.script("lt1", "GeoPackage", c.gpkg);
        f.fallback.script("lt1", "Shapefile", c.shp);
        // The pattern ends at the REST root, so only requests to that address are dropped. The
        // export jobs still answer "failed", and the unreachable root is what turns "Backup error"
        // into "Lost connection".
        if (c.portal_down) f.run->script(R"(/sharing/rest/?$)", std::vector<Fault>(3, Fault::drop()));
        EXPECT_EQ(get_tracking_services_route(f.run.state, f.config, item, ""), RouteAnswer(c.answer));
        EXPECT_TRUE(last_trace(*logs, "lt1", "EXIT_GET_TRACKING").starts_with(c.trace_prefix))
            << last_trace(*logs, "lt1", "EXIT_GET_TRACKING");
        // A lost connection counts as a failure too. The two checks on the warning and the console
        // line further down tell it apart, and they must be absent when the portal is up.
        EXPECT_TRUE(f.run.state->item_registry->is_failed("lt1"));
        EXPECT_TRUE(f.run.state->item_registry->get("lt1")->error_message().starts_with(c.reason_prefix))
            << f.run.state->item_registry->get("lt1")->error_message();
        EXPECT_EQ(f.run.state->item_registry->warning_ids("conn_failure_warning").count("lt1") == 1, c.portal_down);
        EXPECT_EQ(console_has(f.run, "[296] "), c.portal_down);
        // Both names are checked in every row, since a broken GeoPackage download could leave its
        // file behind even though the Shapefile attempt came last.
        for (const char* copy : {"Location Tracking/Trackers_lt1.gpkg", "Location Tracking/Trackers_lt1.zip"})
            EXPECT_FALSE(std::filesystem::exists(f.backup() / copy)) << copy << " stays for a failed item";
    }
}

// The export itself succeeds, so failing to remove the temporary item must not change the route's
// answer. The item has to carry a tag made of a fixed prefix and the run's clean-up stamp,
// 1800000000.
TEST(TrackingExport, ATemporaryItemThatWillNotGoIsTaggedOnTheSecondTry) {
    ScopedFakeClock clock;
    FallbackRun f;
    const auto item = f.add("lt1", "Trackers", one_layer_service(2));
    // Enough refusals to outlast the route's delete tries; if one got through, the item would be
    // gone and there would be no tag to find.
    f.run->script(R"(.*/items/fbexp1/delete)", std::vector<Fault>(20, Fault::status(500)));
    // A single fault, so the first tag update fails and the next one reaches the portal.
    f.run->script(R"(.*/items/fbexp1/update)", {Fault::status(500)});
    EXPECT_EQ(get_tracking_services_route(f.run.state, f.config, item, ""), RouteAnswer("Success"));
    const auto tags = f.run->with_org([](FakeOrg& org) {
        const auto* temp = org.find_item("fbexp1");
        // The tags are copied out while the organization is held. A missing item gives an empty
        // list, so the check below fails instead of reading through a null pointer.
        return temp ? temp->tags : std::vector<std::string>{};
    });
    EXPECT_NE(std::ranges::find(tags, "___tempexport___1800000000"), tags.end());
    const auto sleeps = clock->sleeps();
    EXPECT_NE(std::ranges::find(sleeps, 2.0), sleeps.end()) << "two seconds between the tag tries";
}

// The run is cancelled before the route is called. The recorded reason names Shapefile because it
// is the last format tried, and the empty export list shows that neither format sent a request to
// the portal.
TEST(TrackingExport, AStoppedRunStartsNoJob) {
    ScopedFakeClock clock;
    FallbackRun f;
    const auto item = f.add("lt1", "Trackers", one_layer_service(2));
    f.run.state->_cancelled = true;
    EXPECT_EQ(get_tracking_services_route(f.run.state, f.config, item, ""), RouteAnswer("Backup error"));
    EXPECT_TRUE(f.fallback.exports().empty());
    EXPECT_NE(f.run.state->item_registry->get("lt1")->error_message().find("Shapefile export cancelled for Trackers"),
              std::string::npos);
}

}  // namespace
}  // namespace vellumir::harvest::testing
