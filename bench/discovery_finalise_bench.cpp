// A large organization's run without its exports: discovery by deep scan of a generated
// organization (200,000 items by default) against the in-process fake portal, every item's
// outcome recorded in the item registry and its row in the temporary inventory as the export
// phase would leave them, then the end of the run: the results summary, the finished inventory
// and "Results.txt". Prints the resident peak of the whole and its growth per item, and the
// end of the run's own peak growth beyond what discovery and the outcomes hold.
//
//   bench_discovery_finalise [items=200000]

#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/allocator.hpp"
#include "conductor/results/results.hpp"
#include "discovery/discover.hpp"

#include "deep_scan_org.hpp"
#include "proc_memory.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace vellumir;
using vellumir::bench::reset_peak;
using vellumir::bench::status_kb;

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What the export phase leaves: outcomes of several kinds in the registry and a row per item
// in the temporary inventory, a tenth of the items with an earlier provisional "timeout" row.
void record_outcomes(BackupState& state) {
    auto& reg = *state.item_registry;
    auto [writer, file] = setup_inventory_csv(state, state.dirName);
    std::vector<PortalItem> items;
    {
        std::lock_guard lock(state.threadLock);
        items = state.items;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        const PortalItem& item = items[i];
        const std::string& id = item.id;
        std::string result = "Success";
        switch (i % 20) {
            case 0:
                reg.update_status(id, ItemStatus::FAILED, {.error_message = "export failed", .is_final = true});
                {
                    std::lock_guard lock(state.threadLock);
                    state.failure_reasons[id] = "Export job failed on the server";
                }
                result = "Backup error - export failed";
                break;
            case 1:
                reg.update_status(id, ItemStatus::SKIPPED, {.skip_category = SkipCategory::EMPTY_ITEM});
                result = "Empty item (0kb)";
                break;
            case 2:
                reg.update_status(id, ItemStatus::SUCCESS);
                reg.get(id)->set_flag("gpkg_only", true);
                result = "GPKG Only";
                break;
            default:
                reg.update_status(id, ItemStatus::SUCCESS);
        }
        if (i % 10 == 5) write_to_inv(state, item, id, "timeout", *writer, *file);
        write_to_inv(state, item, id, result, *writer, *file);
    }
    file->close();
}

}  // namespace

int main(int argc, char** argv) {
    configure_allocator();  // as the program does first thing
    const std::int64_t n = argc > 1 ? std::atoll(argv[1]) : 200000;
    auto org = std::make_unique<vellumir::bench::DeepScanOrg>(n);
    auto config = std::make_shared<BackupConfig>();
    config->full_scan = true;
    config->org_name = "Bench Org";
    malloc_trim(0);
    reset_peak();
    const long base_kb = status_kb("VmRSS");

    auto t0 = std::chrono::steady_clock::now();
    discovery::discover_items(org->state, *config);
    const double discovery_s = since(t0);
    const long discovery_peak_kb = status_kb("VmHWM");
    const std::size_t found = org->state->items.size();

    t0 = std::chrono::steady_clock::now();
    record_outcomes(*org->state);
    const double outcomes_s = since(t0);

    malloc_trim(0);
    const long held_kb = status_kb("VmRSS");
    reset_peak();
    t0 = std::chrono::steady_clock::now();
    conductor::_build_results_summary(org->state, config, conductor::wall_clock_now());
    conductor::_finalize_inventory(org->state, *config);
    conductor::_write_results_txt(*org->state);
    const double finalise_s = since(t0);
    const long finalise_peak_kb = status_kb("VmHWM");
    const long peak_kb = std::max(discovery_peak_kb, finalise_peak_kb);

    const auto per_item = [n](long kb) { return static_cast<double>(kb) * 1024.0 / static_cast<double>(n); };
    std::printf("%lld items asked, %zu found; discovery %.1f s, outcomes %.1f s, end of run %.1f s\n",
                static_cast<long long>(n), found, discovery_s, outcomes_s, finalise_s);
    std::printf("resident: %.1f MB before discovery, peak %.1f MB (growth %.0f bytes per item)\n", base_kb / 1024.0,
                peak_kb / 1024.0, per_item(peak_kb - base_kb));
    std::printf("held after discovery and outcomes: %.1f MB (%.0f bytes per item)\n", (held_kb - base_kb) / 1024.0,
                per_item(held_kb - base_kb));
    std::printf("end of run: peak growth beyond that %.1f MB (%.0f bytes per item)\n",
                (finalise_peak_kb - held_kb) / 1024.0, per_item(finalise_peak_kb - held_kb));
    return found == static_cast<std::size_t>(n) ? 0 : 1;
}
