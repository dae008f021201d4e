// The retry phase over a large run: `run_retry_passes` after a first pass that left 10 % of the
// items unresolved, spread over the queues the passes read (items sent right back through,
// static retries, location-tracking services, Item Export and replica retries). Stand-in routes
// answer at once: most queued items succeed in their pass, one in ten of them is never exported
// by any route and travels through every later pass to the final sweep. The portal calls the
// passes make themselves (sign-in renewals, searches) go to the fake portal in a child process;
// the replaceable clock lets every pause pass at once. Reports the wall time for both sizes, its
// ratio, and the resident peak growth per item beyond the item list, registry and outcomes.
//
//   bench_retry_passes [items=100000] [work_dir=/tmp] [threads=8]   (runs items and twice the items)

#include "child_portal.hpp"
#include "proc_memory.hpp"
#include "quiet_details.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "conductor/log_pipeline.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/routes.hpp"
#include "retry/passes/passes.hpp"
#include "support/test_env.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace vellumir;

namespace {

// Ids of the queued items no route ever exports; read by the routes on many threads.
using StubbornIds = std::shared_ptr<const std::set<std::string>>;

// Every route answers at once: a success it records itself, or nothing (the item stays queued)
// for a stubborn item. Detail files write nothing.
harvest::Routes instant_routes(const StubbornIds& stubborn) {
    harvest::Routes r;
    auto answer = [stubborn](const harvest::StatePtr& state, const PortalItem& item) -> harvest::RouteAnswer {
        if (stubborn->contains(item.id)) return std::nullopt;
        harvest::_mark_item_success(state, item);
        return std::string("Success");
    };
    auto turn = [answer](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                         const std::string&, int) { return answer(state, item); };
    r.create_replica = harvest::replica_entry(turn);
    r.export_fs = turn;
    r.download_static = turn;
    r.download_json_with_resources = turn;
    r.export_tiles = [answer](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                              const std::string&) { return answer(state, item); };
    r.get_tracking_services = r.export_tiles;
    r.try_shp_or_csv = [](const harvest::StatePtr&, const harvest::ConfigPtr&, const PortalItem&,
                          const std::shared_ptr<CsvWriter>&, const std::shared_ptr<InventoryFile>&) {
        return harvest::RouteAnswer();
    };
    bench::quiet_detail_files(r);
    return r;
}

template <auto List>
void queue_on(BackupState& state, PortalItem item) {
    (state.*List).push_back(std::move(item));
}

// The queue an unresolved item waits on, and the kind of item each queue holds.
struct Queue {
    void (*push)(BackupState&, PortalItem);
    const char* type;
    const char* keywords;
};
const Queue kQueues[] = {
    {&queue_on<&BackupState::right_back_through>, "Web Map", "Data"},
    {&queue_on<&BackupState::retry_items>, "PDF", "Data"},
    {&queue_on<&BackupState::tracking_services>, "Feature Service", "Hosted Service,Location Tracking Service"},
    {&queue_on<&BackupState::send_to_item_export>, "Feature Service", "Hosted Service"},
    {&queue_on<&BackupState::send_to_replica>, "Feature Service", "Hosted Service"},
};

PortalItem make_item(int n, const char* type, const std::string& keywords) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", n + 1);
    nlohmann::json raw = {{"id", id},
                          {"title", "Item " + std::to_string(n)},
                          {"type", type},
                          {"owner", "owner" + std::to_string(n % 40)},
                          {"tags", {"bench"}},
                          {"size", 1000 + n}};
    if (std::string(type) == "Feature Service")
        raw["url"] = "https://gis.example.test/server/rest/services/S" + std::to_string(n) + "/FeatureServer";
    nlohmann::json kw = nlohmann::json::array();
    for (std::size_t start = 0; start <= keywords.size();) {
        const auto comma = std::min(keywords.find(',', start), keywords.size());
        kw.push_back(keywords.substr(start, comma - start));
        start = comma + 1;
    }
    raw["typeKeywords"] = kw;
    return PortalItem::from_json(raw);
}

struct Figures {
    double seconds = 0;
    long peak_growth_kb = 0;
    long items_kb = 0;
    std::size_t processed = 0, successes = 0;
};

Figures run_once(int count, const fs::path& work, int threads, const bench::ChildPortal& portal) {
    const fs::path dir = work / ("run-" + std::to_string(count));
    fs::create_directories(dir);
    auto state = std::make_shared<BackupState>();
    state->dirName = dir.string();
    state->item_registry = std::make_shared<ItemRegistry>();
    state->semaphore = std::make_shared<BoundedSemaphore>(threads);
    state->_stdout_callback = [](const std::string&) {};  // the terminal is not the engine's cost
    state->session = std::make_shared<HttpSession>(threads * 2);
    state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
    state->portal_url = portal.base_url;
    state->is_agol = false;
    state->username = "demo_admin";
    state->timeout_limit = 100LL * 24 * 3600;
    state->global_token.set(portal.token);
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(state->portal_url, portal.token, options));
    auto config = std::make_shared<BackupConfig>();
    config->thread_count = threads;
    auto logging_setup = conductor::_setup_logging(dir.string(), *state);
    auto [csv_writer, csv_file] = setup_inventory_csv(*state, dir);

    malloc_trim(0);
    const long rss_before = bench::status_kb("VmRSS");
    // The first pass's outcome: nine in ten items exported, the rest on the retry queues.
    auto stubborn = std::make_shared<std::set<std::string>>();
    int unresolved = 0;
    for (int n = 0; n < count; ++n) {
        const bool queued = n % 10 == 0;
        const Queue& q = kQueues[(n / 10) % std::size(kQueues)];
        auto item = queued ? make_item(n, q.type, q.keywords) : make_item(n, "PDF", "Data");
        state->item_registry->register_item(item);
        state->items.push_back(item);
        if (!queued) {
            harvest::_mark_item_success(state, item);
            continue;
        }
        if (unresolved++ % 10 == 0) stubborn->insert(item.id);
        q.push(*state, std::move(item));
    }
    state->item_count = count;
    harvest::ScopedRoutes routes(instant_routes(stubborn));
    malloc_trim(0);
    const long rss_items = bench::status_kb("VmRSS");

    bench::reset_peak();
    const auto start = std::chrono::steady_clock::now();
    retry::run_retry_passes(state, config, csv_writer, csv_file);
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.peak_growth_kb = bench::status_kb("VmHWM") - rss_items;
    f.items_kb = rss_items - rss_before;
    f.processed = state->item_registry->processed_ids().size();
    f.successes = state->item_registry->success_ids().size();

    csv_file->close();
    conductor::_shutdown_logging(logging_setup.listener, logging_setup.file_handler, logging_setup.logger, std::nullopt,
                                 logging_setup.queue_handler);
    std::printf("%d items (%d unresolved, %zu never exported): %.2f s; outcomes %zu (successes %zu)\n", count,
                unresolved, stubborn->size(), f.seconds, f.processed, f.successes);
    std::printf("  resident peak growth %ld KiB (%.0f bytes per item) beyond the %ld KiB of items, registry and outcomes\n",
                f.peak_growth_kb, 1024.0 * static_cast<double>(f.peak_growth_kb) / count, f.items_kb);
    std::fflush(stdout);
    fs::remove_all(dir);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 100000;
    const fs::path work = fs::path(argc > 2 ? argv[2] : "/tmp") / ("vellumir-bench-retry-" + std::to_string(::getpid()));
    const int threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
    fs::create_directories(work);

    // Before any thread of ours exists: the child must not inherit a half-held lock.
    auto portal = bench::start_child_portal(
        [] { return testing::FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json"); },
        [](testing::FakePortal&) { return std::shared_ptr<void>(); }, "demo_admin");
    set_clock(std::make_shared<bench::BenchClock>());
    set_memory_hooks({.pressure_ok = [] { return true; }, .critical = [] { return false; }, .chunk_kb = {}});

    const Figures small = run_once(count, work, threads, portal);
    const Figures large = run_once(2 * count, work, threads, portal);
    const double ratio = large.seconds / small.seconds;
    const double per_item = 1024.0 * static_cast<double>(large.peak_growth_kb) / (2.0 * count);
    const bool complete = small.processed == static_cast<std::size_t>(count) &&
                          large.processed == static_cast<std::size_t>(2 * count);
    const bool ok = complete && ratio <= 2.2 && per_item < 1024.0;
    std::printf("time ratio for twice the items: %.2f (target at most 2.2); peak growth %.0f bytes per item at %d items "
                "(target under 1024); every item has an outcome: %s\n%s\n",
                ratio, per_item, 2 * count, complete ? "yes" : "NO", ok ? "PASS" : "FAIL");

    set_memory_hooks({});
    set_clock(nullptr);
    portal.stop();
    fs::remove_all(work);
    return ok ? 0 : 1;
}
