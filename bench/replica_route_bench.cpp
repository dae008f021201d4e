// Small hosted feature services through `create_replica` on several threads over HTTPS, against
// the fake portal (replica jobs, File Geodatabase results, capability changes, detail files) in
// a child process, so that the server's memory is charged to neither figure; waits pass at once.
// The items are read and registered first, as discovery does. Every other service lacks Extract,
// so half the items also go through the temporary capability change and its restore. Prints the
// peak memory growth from the 500th finished item to the last, and the wall time per item.
//
//   bench_replica_route [services=5000] [threads=8] [work_dir=/tmp]

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "harvest/replica_route.hpp"
#include "harvest/routes.hpp"
#include "child_portal.hpp"
#include "proc_memory.hpp"
#include "support/fake_capabilities.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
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

// What the replica route reads beside the portal's own API.
struct ReplicaFakes {
    explicit ReplicaFakes(testing::FakePortal& portal) : services{portal}, capabilities{portal}, replicas{portal} {}
    testing::FakeServices services;
    testing::FakeCapabilities capabilities;
    testing::FakeReplicas replicas;
};

}  // namespace

int main(int argc, char** argv) {
    const int services = argc > 1 ? std::max(kMeasureFrom + 1, std::stoi(argv[1])) : 5000;
    const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 8;
    const fs::path work = fs::path(argc > 3 ? argv[3] : "/tmp") / ("vellumir-replica-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "backup");

    // Before any thread of ours exists: the child must not inherit a half-held lock.
    auto portal = bench::start_child_portal(
        [services] { return bench_org(services); },
        [](testing::FakePortal& p) { return std::shared_ptr<void>(std::make_shared<ReplicaFakes>(p)); }, "demo_admin");

    set_clock(std::make_shared<bench::BenchClock>());
    harvest::set_replica_waits({.poll_fast = 1, .poll_normal = 1});
    auto state = std::make_shared<BackupState>();
    state->session = std::make_shared<HttpSession>(threads * 2);
    state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
    state->portal_url = portal.base_url;
    state->is_agol = false;
    state->dirName = (work / "backup").string();
    state->item_count = services;
    state->_capability_mutations_closed.store(false);
    state->global_token.set(portal.token);
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(state->portal_url, portal.token, options));
    auto config = std::make_shared<BackupConfig>();
    config->get_empty = true;

    // As discovery does before the exports start: every item read and registered.
    std::vector<PortalItem> items;
    items.reserve(static_cast<std::size_t>(services));
    for (int n = 0; n < services; ++n) {
        auto item = state->gis.get()->get_item(service_id(n));
        if (!item) {
            std::cerr << service_id(n) << ": not found\n";
            return 1;
        }
        state->item_registry->register_item(*item);
        items.push_back(std::move(*item));
    }

    std::atomic<int> next{0}, done{0}, failures{0};
    std::atomic<long> rss_at_start{-1};
    std::chrono::steady_clock::time_point measured_from;
    std::mutex report_mutex;
    auto worker = [&] {
        for (int n = next++; n < services; n = next++) {
            const std::string& id = items[static_cast<std::size_t>(n)].id;
            std::optional<std::string> answer;
            try {
                answer = harvest::create_replica(state, config, items[static_cast<std::size_t>(n)], "", 1);
            } catch (const std::exception& e) {
                answer = std::string("error: ") + e.what();
            }
            if (answer != std::optional<std::string>("Success")) {
                ++failures;
                std::lock_guard lock(report_mutex);
                std::cerr << id << ": " << answer.value_or("(no answer)") << "\n";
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

    const long growth = bench::status_kb("VmHWM") - rss_at_start.load();
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    const double measured_wall = std::chrono::duration<double>(t1 - measured_from).count();
    std::printf("%d services on %d threads: %.2f ms wall per item (%.1f s in all), %d not answered \"Success\"\n", services,
                threads, wall * 1000 / services, wall, failures.load());
    std::printf("peak memory growth from item %d to %d: %ld KiB (%.2f MB) over %.1f s\n", kMeasureFrom, services, growth,
                static_cast<double>(growth) / 1024.0, measured_wall);

    harvest::set_replica_waits({});
    set_clock(nullptr);
    portal.stop();
    fs::remove_all(work);
    return failures.load() == 0 ? 0 : 1;
}
