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
#include "proc_memory.hpp"
#include "support/fake_capabilities.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
#include "support/replica_fakes.hpp"
#include "support/test_env.hpp"

#include <signal.h>
#include <sys/wait.h>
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

// Waits pass at once, as on the tests' fake clock, but without its record of every sleep (which
// would grow with the run and be counted as the route's memory).
class BenchClock : public Clock {
public:
    double monotonic() override {
        std::lock_guard lock(mutex_);
        return offset_;
    }
    double time() override {
        std::lock_guard lock(mutex_);
        return 1'800'000'000.0 + offset_;
    }
    void sleep(double seconds) override {
        {
            std::lock_guard lock(mutex_);
            if (seconds > 0) offset_ += seconds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the other threads move on
    }

private:
    std::mutex mutex_;
    double offset_ = 0.0;
};

std::string service_id(int n) {
    char id[33];
    std::snprintf(id, sizeof id, "be%030d", n);
    return id;
}

bool write_all(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct Portal {
    pid_t pid = -1;
    std::string base_url;
    std::string token;
};

// The sample organization with `services` small hosted feature services added, served over HTTPS
// by a child process until it is stopped. The parent learns the address and an administrator's token.
Portal start_portal(int services) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) {
        ::close(pipe_fds[1]);
        Portal portal;
        portal.pid = pid;
        std::uint32_t sizes[2];
        if (!read_all(pipe_fds[0], sizes, sizeof sizes)) std::exit(1);
        portal.base_url.resize(sizes[0]);
        portal.token.resize(sizes[1]);
        if (!read_all(pipe_fds[0], portal.base_url.data(), sizes[0]) || !read_all(pipe_fds[0], portal.token.data(), sizes[1]))
            std::exit(1);
        ::close(pipe_fds[0]);
        return portal;
    }
    ::close(pipe_fds[0]);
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
    // Blocked before the server's threads exist, so that only the wait below takes the stop signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    {
        testing::FakePortal portal(std::move(org), {.https = true});
        testing::FakeServices service_fakes{portal};
        testing::FakeCapabilities capabilities{portal};
        testing::FakeReplicas replicas{portal};
        const std::string base = portal.base_url();
        const std::string token = portal.issue_token("demo_admin");
        const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(base.size()), static_cast<std::uint32_t>(token.size())};
        if (!write_all(pipe_fds[1], sizes, sizeof sizes) || !write_all(pipe_fds[1], base.data(), base.size()) ||
            !write_all(pipe_fds[1], token.data(), token.size()))
            std::_Exit(1);
        ::close(pipe_fds[1]);
        // The request log would grow with every answer: the server forgets it as it goes.
        const timespec slice{0, 200'000'000};
        while (sigtimedwait(&stop, nullptr, &slice) < 0) portal.clear_requests();
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const int services = argc > 1 ? std::max(kMeasureFrom + 1, std::stoi(argv[1])) : 5000;
    const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 8;
    const fs::path work = fs::path(argc > 3 ? argv[3] : "/tmp") / ("vellumir-replica-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "backup");

    // Before any thread of ours exists: the child must not inherit a half-held lock.
    const Portal portal = start_portal(services);

    set_clock(std::make_shared<BenchClock>());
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
    ::kill(portal.pid, SIGTERM);
    ::waitpid(portal.pid, nullptr, 0);
    fs::remove_all(work);
    return failures.load() == 0 ? 0 : 1;
}
