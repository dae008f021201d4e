// The first export pass over a generated mix of items with instant routes: the engine's own cost
// per item (process CPU over the loop) and its resident peak growth, with the run's real log
// pipeline and inventory file and the replaceable clock faked so that no pause is waited out.
//
//   bench_export_loop [items=10000] [work_dir=/tmp] [threads=8]

#include "proc_memory.hpp"
#include "quiet_details.hpp"

#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "conductor/log_pipeline.hpp"
#include "courier/courier.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace vellumir;

namespace {

// Linux charges the time of every thread in the process to RUSAGE_SELF, so the export's worker
// threads are counted too. On several cores the difference of two readings can therefore exceed
// the wall time.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// Every route records its success and answers at once; detail files write nothing (and keep no
// call log).
harvest::Routes instant_routes() {
    // One lambda serves every route. It ignores its config, folder and int arguments, so what
    // remains to be measured is the loop around the routes.
    harvest::Routes r;
    auto turn = [](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item, const std::string&,
                   int) -> harvest::RouteAnswer {
        harvest::_mark_item_success(state, item);
        return std::string("Success");
    };
    r.create_replica = harvest::replica_entry(turn);
    r.export_fs = turn;
    r.download_static = turn;
    r.download_json_with_resources = turn;
    // This entry is called without the trailing int, so a wrapper supplies a 1, which the lambda
    // ignores.
    r.export_tiles = [turn](const harvest::StatePtr& state, const harvest::ConfigPtr& config, const PortalItem& item,
                            const std::string& folder) { return turn(state, config, item, folder, 1); };
    bench::quiet_detail_files(r);
    return r;
}

// Exports by each route, a reference-only type, a developer credential and an unlisted type.
PortalItem mixed_item(int n) {
    // The type follows n modulo the nine entries: n = 4 gives "Feature Service" and n = 9 starts
    // again at "Web Map". The mix is thus the same in each run and nearly even for any count.
    static const char* const types[] = {"Web Map", "PDF", "CSV", "Vector Tile Service", "Feature Service",
                                        "Web Mapping Application", "WMS", "Application", "Desktop Add In"};
    const char* type = types[n % std::size(types)];
    // 32 hex digits and the terminating null.
    char id[33];
    // Zero-padded hex of n + 1, so ids are distinct and none is all zeros: n = 15 ends in "10".
    std::snprintf(id, sizeof id, "%032x", n + 1);
    nlohmann::json raw = {{"id", id},
                          {"title", "Item " + std::to_string(n)},
                          {"type", type},
                          {"owner", "owner" + std::to_string(n % 40)},
                          {"url", std::string(type) == "Feature Service"
                                      ? "https://gis.example.test/server/rest/services/S" + std::to_string(n) + "/FeatureServer"
                                      : ""},
                          {"tags", {"bench"}},
                          {"typeKeywords", {"Data"}},
                          {"size", 1000 + n}};
    return PortalItem::from_json(raw);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    // The process id keeps parallel runs apart, and the cleanup at the end removes this directory
    // only, not the work directory around it.
    const fs::path dir = work / ("bench-export-loop-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    ScopedFakeClock clock;
    // Fixed answers keep the machine's real memory load from influencing the run.
    set_memory_hooks({.pressure_ok = [] { return true; }, .critical = [] { return false; }, .chunk_kb = {}});
    harvest::ScopedRoutes routes(instant_routes());

    auto state = std::make_shared<BackupState>();
    state->dirName = dir.string();
    state->item_registry = std::make_shared<ItemRegistry>();
    // The semaphore and the config's thread_count take the same number; change them together.
    state->semaphore = std::make_shared<BoundedSemaphore>(threads);
    state->_stdout_callback = [](const std::string&) {};  // the terminal is not the engine's cost
    auto config = std::make_shared<BackupConfig>();
    config->thread_count = threads;
    auto logging_setup = conductor::_setup_logging(dir.string(), *state);
    auto [csv_writer, csv_file] = setup_inventory_csv(*state, dir);

    // The peak mark is reset once, before the items are built, so the later VmHWM reading covers
    // both the building and the loop.
    bench::reset_peak();
    const long rss_before = bench::status_kb("VmRSS");
    for (int n = 0; n < count; ++n) {
        auto item = mixed_item(n);
        // Registration has to come before the move, which leaves the item's contents unspecified.
        state->item_registry->register_item(item);
        state->items.push_back(std::move(item));
    }
    state->item_count = count;
    const long rss_items = bench::status_kb("VmRSS");

    const double cpu_start = cpu_seconds();
    // This reads the steady clock directly, not the replaceable one, so the wall time is real
    // although the pauses are faked.
    const auto wall_start = std::chrono::steady_clock::now();
    courier::run_export_loop(state, config, csv_writer, csv_file);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    // Both times are taken before the inventory closes and logging shuts down, so work left to
    // those two steps is not in the figures.
    const double cpu = cpu_seconds() - cpu_start;
    const long peak = bench::status_kb("VmHWM");

    // The inventory is closed and the log pipeline stopped before the file sizes are read below;
    // buffered output could otherwise be missing from them.
    csv_file->close();
    conductor::_shutdown_logging(logging_setup.listener, logging_setup.file_handler, logging_setup.logger, std::nullopt,
                                 logging_setup.queue_handler);
    const auto processed = state->item_registry->processed_ids().size();
    std::size_t rows = 0;
    {
        // The inner scope releases the lock as soon as the size is copied.
        std::lock_guard lock(state->threadLock);
        rows = state->ids_inventoried.size();
    }
    std::printf("items: %d (outcomes %zu, inventory rows %zu), threads: %d\n", count, processed, rows, threads);
    // For example, 2.5 s of CPU over 10,000 items prints as 0.250 ms per item.
    std::printf("engine CPU: %.3f s, %.3f ms per item (limit 1 ms); wall %.2f s\n", cpu, 1000.0 * cpu / count, wall);
    std::printf("resident peak growth: %.1f MB over the loop (limit 150 MB at 50,000 items); the item list and "
                "registry took %.1f MB before it\n",
                static_cast<double>(peak - rss_items) / 1024.0, static_cast<double>(rss_items - rss_before) / 1024.0);
    std::printf("Full_Log.log: %.1f MB, inventory: %.1f MB\n",
                static_cast<double>(fs::file_size(dir / conductor::kLogFileName)) / 1e6,
                static_cast<double>(fs::file_size(dir / std::string(kInventoryTempName))) / 1e6);
    fs::remove_all(dir);
    // Success means that the registry counts as many processed items as were generated; the
    // printed limits do not affect the exit status.
    return processed == static_cast<std::size_t>(count) ? 0 : 1;
}
