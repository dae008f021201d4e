// Small hosted feature services through `create_replica`, then the same services through Item
// Export (`export_fs`), on several threads over HTTPS, against the fake portal (replica jobs,
// export items, File Geodatabase results, capability changes, detail files) in a child process,
// so that the server's memory is charged to neither figure; waits pass at once. The items are
// read and registered first, as discovery does. Every other service lacks Extract, so half the
// replica exports also go through the temporary capability change and its restore. Prints, per
// route, the peak memory growth from the 500th finished item to the last, and the wall time per
// item.
//
//   bench_replica_route [services=5000] [threads=8] [work_dir=/tmp] [route=both|create_replica|export_fs]

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "harvest/replica/replica_route.hpp"
#include "harvest/routes.hpp"
#include "child_portal.hpp"
#include "proc_memory.hpp"
#include "support/fake_capabilities.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
#include "support/item_export_fakes.hpp"
#include "support/replica_fakes.hpp"
#include "support/test_env.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vellumir;

namespace {

constexpr int kMeasureFrom = 500;

std::string service_id(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "be%030d", n);
    return id;
}

// The sample organization with `services` small hosted feature services added. Every other
// service lacks Extract.
testing::FakeOrg bench_org(int services) {
    auto org = testing::FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json");
    for (int n = 0; n < services; ++n) {
        testing::FakeItem item{.id = service_id(n), .title = "Bench " + std::to_string(n), .type = "Feature Service",
                               .owner = "demo_admin",
                               .url = "{portal}/server/rest/services/Hosted/Bench_" + std::to_string(n) + "/FeatureServer",
                               .access = "org", .typeKeywords = {"Feature Service", "Hosted Service"}};
        testing::FakeService service;
        service.layers.push_back({.id = 0, .name = "Points", .count = 20, .attachment_count = 2});
        service.tables.push_back({.id = 1, .name = "Visits", .count = 5});
        service.extra = {{"capabilities", n % 2 == 0 ? "Query,Extract" : "Query"}, {"syncEnabled", false}};
        item.service = std::move(service);
        org.items.push_back(std::move(item));
    }
    return org;
}

// What the two routes read beside the portal's own API.
struct RouteFakes {
    explicit RouteFakes(testing::FakePortal& portal)
        : services{portal}, capabilities{portal}, replicas{portal}, exports{portal} {}
    testing::FakeServices services;
    testing::FakeCapabilities capabilities;
    testing::FakeReplicas replicas;
    testing::FakeItemExports exports;
};

using Route = std::optional<std::string> (*)(const harvest::StatePtr&, const harvest::ConfigPtr&, const PortalItem&,
                                             const std::string&, int);

struct RouteRun {
    int failures = 0;
    long growth_kb = 0;
    double wall_s = 0;
    double measured_wall_s = 0;
};

// Every item through `route` on `threads` threads; the peak is measured from item kMeasureFrom on.
RouteRun run_route(Route route, const harvest::StatePtr& state, const harvest::ConfigPtr& config,
                   const std::vector<PortalItem>& items, int threads) {
    const int services = static_cast<int>(items.size());
    std::atomic<int> next{0}, done{0}, failures{0};
    std::atomic<long> rss_at_start{-1};
    std::chrono::steady_clock::time_point measured_from;
    std::mutex report_mutex;
    auto worker = [&] {
        for (int n = next++; n < services; n = next++) {
            const PortalItem& item = items[static_cast<std::size_t>(n)];
            std::optional<std::string> answer;
            try {
                answer = route(state, config, item, "", 1);
            } catch (const std::exception& e) {
                answer = std::string("error: ") + e.what();
            }
            if (answer != std::optional<std::string>("Success")) {
                ++failures;
                std::lock_guard lock(report_mutex);
                std::cerr << item.id << ": " << answer.value_or("(no answer)") << "\n";
            }
            if (++done == kMeasureFrom) {
                bench::reset_peak();
                measured_from = std::chrono::steady_clock::now();
                rss_at_start = bench::status_kb("VmRSS");
            }
        }
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    const auto t1 = std::chrono::steady_clock::now();
    return {.failures = failures.load(),
            .growth_kb = bench::status_kb("VmHWM") - rss_at_start.load(),
            .wall_s = std::chrono::duration<double>(t1 - t0).count(),
            .measured_wall_s = std::chrono::duration<double>(t1 - measured_from).count()};
}

}  // namespace

int main(int argc, char** argv) {
    const int services = argc > 1 ? std::max(kMeasureFrom + 1, std::stoi(argv[1])) : 5000;
    const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 8;
    const fs::path work = fs::path(argc > 3 ? argv[3] : "/tmp") / ("vellumir-replica-bench-" + std::to_string(::getpid()));
    const std::string which = argc > 4 ? argv[4] : "both";
    if (which != "both" && which != "create_replica" && which != "export_fs") {
        std::cerr << "route must be both, create_replica or export_fs\n";
        return 2;
    }
    fs::create_directories(work);

    // Before any thread of ours exists: the child must not inherit a half-held lock.
    auto portal = bench::start_child_portal(
        [services] { return bench_org(services); },
        [](testing::FakePortal& p) { return std::shared_ptr<void>(std::make_shared<RouteFakes>(p)); }, "demo_admin");

    set_clock(std::make_shared<bench::BenchClock>());
    harvest::set_replica_waits({.poll_fast = 1, .poll_normal = 1});
    // A fresh run state per route: the second route must not find the first's recorded outcomes.
    const auto make_state = [&](const fs::path& folder) {
        auto state = std::make_shared<BackupState>();
        state->session = std::make_shared<HttpSession>(threads * 2);
        state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
        state->portal_url = portal.base_url;
        state->is_agol = false;
        state->username = "demo_admin";
        state->dirName = folder.string();
        state->item_count = services;
        // The bench clock is shared by all threads and skips every long pause at once, so under
        // load it runs ahead of a slow worker: a route's time limit would fire on work that is
        // only waiting for the processor. The bench measures throughput and memory, not limits.
        state->timeout_limit = 100LL * 24 * 3600;
        state->_capability_mutations_closed.store(false);
        state->global_token.set(portal.token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(state->portal_url, portal.token, options));
        return state;
    };
    auto config = std::make_shared<BackupConfig>();
    config->get_empty = true;

    // As discovery does before the exports start: every item read (and, per route, registered).
    std::vector<PortalItem> items;
    items.reserve(static_cast<std::size_t>(services));
    {
        const auto reader = make_state(work);
        for (int n = 0; n < services; ++n) {
            auto item = reader->gis.get()->get_item(service_id(n));
            if (!item) {
                std::cerr << service_id(n) << ": not found\n";
                return 1;
            }
            items.push_back(std::move(*item));
        }
    }

    struct Named {
        const char* name;
        Route route;
    };
    std::vector<Named> runs;
    if (which == "both" || which == "create_replica") runs.push_back({"create_replica", &harvest::create_replica});
    if (which == "both" || which == "export_fs") runs.push_back({"export_fs", &harvest::export_fs});
    int failures = 0;
    for (const auto& [name, route] : runs) {
        // Each route writes into a folder of its own, so the second never finds the first's archives.
        const fs::path folder = work / name;
        fs::create_directories(folder);
        const auto state = make_state(folder);
        for (const auto& item : items) state->item_registry->register_item(item);
        const RouteRun run = run_route(route, state, config, items, threads);
        failures += run.failures;
        std::printf("%s: %d services on %d threads: %.2f ms wall per item (%.1f s in all), %d not answered \"Success\"\n",
                    name, services, threads, run.wall_s * 1000 / services, run.wall_s, run.failures);
        std::printf("%s: peak memory growth from item %d to %d: %ld KiB (%.2f MB) over %.1f s\n", name, kMeasureFrom,
                    services, run.growth_kb, static_cast<double>(run.growth_kb) / 1024.0, run.measured_wall_s);
        std::fflush(stdout);
    }

    harvest::set_replica_waits({});
    set_clock(nullptr);
    portal.stop();
    fs::remove_all(work);
    return failures == 0 ? 0 : 1;
}
