// discover_items with a deep scan of a generated organization (40 owners, records shaped like
// the portal's search results) against the in-process fake portal: wall time, time per item,
// and memory: the growth of the resident high-water mark while discovery runs against the growth
// still held when it returns (the published list and the item registry).

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "discovery/discover.hpp"

#include "deep_scan_org.hpp"
#include "proc_memory.hpp"

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string>

namespace {

using namespace vellumir;

using Org = vellumir::bench::DeepScanOrg;
using vellumir::bench::reset_peak;
using vellumir::bench::status_kb;

void BM_DeepScanDiscovery(benchmark::State& st) {
    const std::int64_t items = st.range(0);
    double seconds = 0, peak_kb = 0, held_kb = 0;
    std::size_t found = 0;
    for (auto _ : st) {
        st.PauseTiming();
        auto org = std::make_unique<Org>(items);
        BackupConfig config;
        config.full_scan = true;
        malloc_trim(0);
        reset_peak();
        const long base = status_kb("VmRSS");
        st.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        discovery::discover_items(org->state, config);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

        st.PauseTiming();
        peak_kb = static_cast<double>(status_kb("VmHWM") - base);
        malloc_trim(0);  // what is still held, not what the allocator kept after it was freed
        held_kb = static_cast<double>(status_kb("VmRSS") - base);
        found = org->state->items.size();
        org.reset();
        st.ResumeTiming();
    }
    st.counters["items_found"] = static_cast<double>(found);
    st.counters["us_per_item"] = seconds * 1e6 / static_cast<double>(items);
    st.counters["peak_growth_MB"] = peak_kb / 1024.0;
    st.counters["held_growth_MB"] = held_kb / 1024.0;
    st.counters["peak_over_held"] = held_kb > 0 ? peak_kb / held_kb : 0.0;
    st.counters["peak_KB_per_item"] = peak_kb / static_cast<double>(items);
}

BENCHMARK(BM_DeepScanDiscovery)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
