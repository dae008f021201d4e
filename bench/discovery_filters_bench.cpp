// The discovery filters that make no portal call, chained as discover_items runs them, over a
// generated list of 200,000 items: owner exclusion, tags, categories by member ids,
// authoritative-only, the final de-duplicating pass, categorisation, the summary, the
// incremental window (items judged by their modified time) and the auto-exclusion note.
// Reports the wall time and the growth of the resident high-water mark against the input list's
// own size; fails (exit 1) above 1 s or above half the list's size. The process CPU time is
// printed beside each wall time.

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/runtime/logging.hpp"
#include "discovery/filters_detail.hpp"

#include "proc_memory.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>

namespace {

using namespace vellumir;
namespace dd = vellumir::discovery::detail;

// 200,000 unless the first argument names another count (a smaller one suits an instruction
// count under callgrind).
std::int64_t kItems = 200000;

dd::Items generate(std::int64_t now_ms) {
    const char* types[] = {"Feature Service", "Web Map", "Dashboard", "PDF", "Service Definition", "Operation View"};
    dd::Items items;
    items.reserve(kItems);
    for (std::int64_t i = 0; i < kItems; ++i) {
        nlohmann::json j = {{"id", fmt::format("{:032x}", i)},
                            {"title", fmt::format("Generated item {}", i)},
                            {"type", types[i % 6]},
                            {"owner", fmt::format("user{:03d}", i % 200)},
                            {"tags", {"water", fmt::format("tag{}", i % 50)}},
                            {"categories", {"/Categories/Utilities/Water"}},
                            {"contentStatus", i % 100 == 0 ? "" : "org_authoritative"},
                            {"modified", now_ms - (i % 14) * 86400000LL}};
        items.push_back(PortalItem::from_json(j));
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    configure_allocator();  // as the program does first thing
    if (argc > 1) kItems = std::max<std::int64_t>(1000, std::atoll(argv[1]));
    logging::root().set_level(logging::WARNING);
    auto state = std::make_shared<BackupState>();
    state->item_registry = std::make_shared<ItemRegistry>();
    state->_stdout_callback = [](const std::string&) {};  // the console lines are not what is measured
    state->incremental_capable = true;
    BackupConfig config;
    config.owner_filter = "exclude:user007";
    config.tags = {"Water", "parks"};
    config.categories = {"/Categories/Utilities/Water"};
    config.incremental_days = 7;

    const auto now_ms = static_cast<std::int64_t>(std::time(nullptr)) * 1000;
    malloc_trim(0);
    const long before_list = bench::status_kb("VmRSS");
    dd::Items items = generate(now_ms);
    const long list_kb = bench::status_kb("VmRSS") - before_list;
    std::set<std::string> members;
    for (std::int64_t i = 0; i < kItems; i += 2) members.insert(fmt::format("{:032x}", i));

    malloc_trim(0);
    bench::reset_peak();
    const long base_kb = bench::status_kb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    // Each step's share is printed so a slow step is named, not guessed.
    // CPU time beside wall time: on a busy machine the wall time mostly measures the wait for a
    // processor, while the chain runs on one thread.
    const double cpu_start = bench::cpu_seconds();
    auto mark = start;
    double cpu_mark = cpu_start;
    auto step = [&mark, &cpu_mark](const char* name) {
        const auto now = std::chrono::steady_clock::now();
        const double cpu_now = bench::cpu_seconds();
        std::printf("  %-28s %.3f s (CPU %.3f s)\n", name, std::chrono::duration<double>(now - mark).count(),
                    cpu_now - cpu_mark);
        mark = now;
        cpu_mark = cpu_now;
    };
    items = dd::_apply_owner_filter(state, config, std::move(items));
    step("owner filter");
    items = dd::_include_by_tags(std::move(items), config.tags);
    step("tags");
    items = dd::_include_by_categories(std::move(items), config.categories, members);
    step("categories");
    items = dd::_filter_only_authoritative(std::move(items), state);
    step("authoritative only");
    items = dd::_filter_items(state, std::move(items), config);
    step("final pass");
    dd::_categorize_items(state, items, config);
    step("categorise");
    dd::_print_summary(state, items, config);
    step("summary");
    items = dd::_apply_incremental_filter(state, config, std::move(items));
    step("incremental window");
    dd::_report_auto_excluded(items, config, state);
    step("auto-exclusion note");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = bench::cpu_seconds() - cpu_start;
    const long peak_growth_kb = bench::status_kb("VmHWM") - base_kb;

    std::printf("items in: %lld, items out: %zu\n", static_cast<long long>(kItems), items.size());
    std::printf("chain time: %.3f s (CPU %.3f s)\n", seconds, cpu);
    std::printf("input list: %ld kB, peak growth during the chain: %ld kB (%.0f%% of the list)\n", list_kb,
                peak_growth_kb, list_kb > 0 ? 100.0 * static_cast<double>(peak_growth_kb) / static_cast<double>(list_kb) : 0.0);
    const bool ok = seconds < 1.0 && peak_growth_kb * 2 <= list_kb;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
