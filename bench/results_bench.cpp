// The end of a large run: the results summary (console summary and every report section) and
// the inventory finalisation for 25,000 and 50,000 items, each with a temporary inventory that
// holds 10% more rows than items (duplicates and provisional "timeout" rows). Reports the time of
// each size, their ratio, and the peak memory growth per item beyond the run state and registry
// (the process's resident high-water mark, reset through /proc/self/clear_refs once the state is
// built).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "conductor/results/results.hpp"
#include "proc_memory.hpp"

namespace {

using namespace vellumir;
namespace fs = std::filesystem;

using vellumir::bench::reset_peak;
using vellumir::bench::status_kb;

std::string id_for(int i) { return fmt::format("{:032x}", 0xabc0000000ULL + static_cast<unsigned long long>(i)); }

const char* const kTypes[] = {"Feature Service", "Web Map", "Web Mapping Application", "PDF", "Form", "CSV",
                              "Vector Tile Service", "Notebook"};

// A run state as the export and retry phases leave it: outcomes of every kind in the registry,
// and the temporary inventory with a row for most items.
std::shared_ptr<BackupState> make_state(int n, const fs::path& dir) {
    auto state = std::make_shared<BackupState>();
    state->dirName = dir.string();
    state->_stdout_callback = [](const std::string&) {};
    auto& reg = *state->item_registry;
    auto file = std::make_shared<InventoryFile>(dir / "temp_do_not_open.csv");
    CsvWriter writer(file);
    writer.writerow(INVENTORY_COLUMNS);
    for (int i = 0; i < n; ++i) {
        const std::string id = id_for(i);
        const char* type = kTypes[i % 8];
        auto item = PortalItem::from_json({{"id", id},
                                           {"title", fmt::format("Item number {} of the large organization", i)},
                                           {"type", type},
                                           {"owner", fmt::format("owner{}", i % 50)},
                                           {"tags", {"tag-a", "tag-b"}}});
        reg.register_item(item);
        state->items.push_back(item);
        state->add_item_by_type(type, id);
        if (i % 8 == 0) state->fs_items.push_back(item.id);
        if (i % 8 == 1) state->webmap_items.push_back(id);
        std::string result = "Success";
        switch (i % 20) {
            case 0: reg.update_status(id, ItemStatus::FAILED, {.error_message = "export failed", .is_final = true});
                    state->failure_reasons[id] = "Export job failed on the server";
                    result = "Backup error - export failed";
                    break;
            case 1: reg.update_status(id, ItemStatus::SKIPPED, {.skip_category = SkipCategory::EMPTY_ITEM});
                    result = "Empty item (0kb)";
                    break;
            case 2: reg.update_status(id, ItemStatus::SUCCESS);
                    reg.get(id)->set_flag("gpkg_only", true);
                    result = "GPKG Only";
                    break;
            case 3: reg.update_status(id, ItemStatus::SUCCESS);
                    reg.get(id)->set_flag("export_not_verified", true);
                    break;
            default: reg.update_status(id, ItemStatus::SUCCESS);
        }
        if (i % 10 == 5) write_to_inv(*state, item, id, "timeout", writer, *file);  // the 10% extra rows
        write_to_inv(*state, item, id, result, writer, *file);
    }
    file->close();
    state->item_count.store(n);
    return state;
}

struct Measure {
    double seconds = 0;
    double peak_bytes_per_item = 0;
};

Measure measure(int n) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("vellumir-results-bench-{}", n);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto state = make_state(n, dir);
    auto config = std::make_shared<BackupConfig>();
    config->org_name = "Bench Org";
    reset_peak();
    const long base_kb = status_kb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    conductor::_build_results_summary(state, config, conductor::wall_clock_now());
    conductor::_finalize_inventory(state, *config);
    const auto t1 = std::chrono::steady_clock::now();
    const long peak_kb = status_kb("VmHWM");
    Measure m;
    m.seconds = std::chrono::duration<double>(t1 - t0).count();
    m.peak_bytes_per_item = static_cast<double>(peak_kb - base_kb) * 1024.0 / n;
    std::size_t chunks = state->results_log.size();
    std::printf("%d items: %.3f s, %zu report chunks, peak memory growth %.0f bytes per item\n", n, m.seconds, chunks,
                m.peak_bytes_per_item);
    fs::remove_all(dir);
    return m;
}

}  // namespace

int main() {
    measure(5000);  // warm-up
    const Measure small = measure(25000);
    const Measure large = measure(50000);
    std::printf("50,000 / 25,000 time ratio: %.2f\n", large.seconds / small.seconds);
    const bool ok = large.seconds <= 2.0 && large.seconds / small.seconds <= 2.2 && large.peak_bytes_per_item <= 2048;
    std::printf("%s\n", ok ? "within limits (2 s, 2.2x, 2 KiB per item)" : "OUTSIDE LIMITS (2 s, 2.2x, 2 KiB per item)");
    return ok ? 0 : 1;
}
