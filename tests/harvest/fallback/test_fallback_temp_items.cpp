// The temporary items the export routes have the portal make, when the run stops while the
// portal is still making one: the run's last clean-up must delete it or name it.

#include "companions/files/path_utils.hpp"
#include "companions/ledgers/temp_items_left.hpp"
#include "export/finalize.hpp"
#include "harvest/fallback/supplement.hpp"
#include "harvest/fallback/test_fallback_fixture.hpp"
#include "harvest/fallback/tracking_export.hpp"
#include "harvest/verification/verification.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

namespace vellumir::harvest::testing {
namespace {

const char* const kAdminExportPath = "/sharing/rest/content/users/admin/export";

struct RouteCase {
    const char* route;
    std::function<void(FallbackRun&, const PortalItem&)> call;
};

const RouteCase kRoutes[] = {
    {"Item Export",
     [](FallbackRun& f, const PortalItem& item) {
         auto ctx = f.ItemExportRun::context(item);
         try {
             _submit_export_request(ctx, build_temp_export_name("Roads", f.run.state->cleanup_time));
         } catch (...) {
         }
     }},
    {"GeoPackage fallback",
     [](FallbackRun& f, const PortalItem& item) {
         auto ctx = f.context(item);
         raised([&] { _attempt_format_export(ctx, FMT_GPKG, "Roads", ""); });
     }},
    {"CSV fallback",
     [](FallbackRun& f, const PortalItem& item) {
         auto ctx = f.context(item);
         raised([&] { _attempt_format_export(ctx, FMT_CSV, "Roads", "", ExtraValidate(_csv_zip_has_data)); });
     }},
    {"location tracking",
     [](FallbackRun& f, const PortalItem& item) { get_tracking_services_route(f.run.state, f.config, item, ""); }},
    {"supplement", [](FallbackRun& f, const PortalItem& item) { export_degraded_supplement(f.run.state, f.config, item); }},
};

std::set<std::string> listed_ids(const BackupState& state) {
    std::set<std::string> out;
    for (const auto& item : temp_items_left(state)) out.insert(item.id);
    return out;
}

// A stop comes after the export request reached the portal and before the portal answered (it
// makes the item as it answers). The last clean-up (list closed, end-of-run deletion, secondary
// clean-up) then runs as a stopped run's does: whatever temporary item is on the portal
// afterwards is one the list names, with its title, and with deletions working none is left.
TEST(TemporaryItemsOfEveryRoute, AStopWhileThePortalMakesOneLeavesNoneUnnamed) {
    for (const auto& c : kRoutes) {
        for (const bool deletes_refused : {false, true}) {
            SCOPED_TRACE(std::string(c.route) + (deletes_refused ? ", deletes refused" : ""));
            FallbackRun f;
            // This run began a minute ago, so the end-of-run deletion takes the items it made.
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            f.run.state->cleanup_time = std::to_string(now - 60);
            const auto item = f.roads();
            f.run->script(kAdminExportPath, {Fault::delay(std::chrono::milliseconds(500))});
            if (deletes_refused)
                f.run->script(R"(.*/items/[^/]+/delete)", std::vector<Fault>(6, Fault::envelope(500, "Unable to delete")));
            std::thread route([&] { c.call(f, item); });
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (f.run->requests(kAdminExportPath).empty() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_EQ(f.run->requests(kAdminExportPath).size(), 1u);

            f.run.state->_cancelled = true;
            EXPECT_TRUE(close_temp_item_creation(*f.run.state, 30));
            export_::final_cleanup(f.run.state);
            export_::cleanup_agol(f.run.state);
            route.join();

            const auto on_portal = f.temp_items();
            EXPECT_EQ(std::set<std::string>(on_portal.begin(), on_portal.end()), listed_ids(*f.run.state));
            EXPECT_EQ(on_portal.size(), deletes_refused ? 1u : 0u);
            for (const auto& left : temp_items_left(*f.run.state))
                EXPECT_NE(left.title.find("_TEMP_FOR_BACKUP_" + f.run.state->cleanup_time), std::string::npos)
                    << left.title;
            // No route asks the portal for another temporary item once the list is closed.
            EXPECT_EQ(f.run->requests(kAdminExportPath).size(), 1u);
        }
    }
}

}  // namespace
}  // namespace vellumir::harvest::testing
