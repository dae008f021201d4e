// The item JSON route's resources on several workers at once, against the fake portal in a child
// process (its memory is charged to no figure): every item has one JSON resource, fetched one by
// one as the resource listing names it. Prints the process's peak memory growth above its
// baseline for each round:
//   - `threads` items whose resource is `big_mb` MiB of JSON (kept byte for byte);
//   - `threads` items whose resource is JSON at the re-indent size (re-indented, each counted at
//     reindent_cost of its size, all of them together under kReindentBudgetBytes);
//   - one item alone of each of four dense shapes at the re-indent size: the cost per byte that a
//     re-indent is counted at must cover each.
// Limit: the first two rounds under 1 GB, the shapes under their counted cost.
//
// Memory an earlier round freed may stay with the process and hide the next round's growth: for
// figures of their own, run each round alone (its number, from 0, as `round`).
//
//   bench_resource_memory [threads=4] [big_mb=96] [work_dir=/tmp] [round=all]

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "harvest/item_json/item_json_route.hpp"
#include "child_portal.hpp"
#include "proc_memory.hpp"
#include "support/fake_portal.hpp"
#include "support/item_json_fakes.hpp"
#include "support/test_env.hpp"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace vellumir;

namespace {

std::string item_id(int round, int n) {
    char id[33];
    std::snprintf(id, sizeof id, "re%02d%028d", round, n);
    return id;
}

// JSON text of at most `bytes` bytes (a few less), one of the shapes that cost the most per byte as a tree.
std::string dense_json(const std::string& shape, std::size_t bytes) {
    std::string unit = shape == "numbers" ? "0," : shape == "empty arrays" ? "[]," : shape == "small objects" ? R"({"a":1},)" : "";
    if (shape == "members") {
        std::string text = "{";
        for (std::size_t i = 0;; ++i) {
            const std::string member = "\"" + std::to_string(i) + "\":0,";
            if (text.size() + member.size() > bytes) break;
            text += member;
        }
        text.back() = '}';
        return text;
    }
    std::string text = "[";
    text.reserve(bytes + unit.size());
    while (text.size() + unit.size() <= bytes) text += unit;  // at most `bytes`: re-indented
    text.back() = ']';
    return text;
}

struct Round {
    const char* name;
    const char* shape;
    std::size_t bytes;
    int items;  // one resource each
    double limit_mb;
};

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const std::size_t big = static_cast<std::size_t>(argc > 2 ? std::atof(argv[2]) : 96.0) << 20;
    const fs::path work = fs::path(argc > 3 ? argv[3] : "/tmp") / ("vellumir-resource-bench-" + std::to_string(::getpid()));
    fs::create_directories(work);

    const std::size_t at_bound = harvest::kResourceReindentBytes;
    const double counted_mb = static_cast<double>(harvest::reindent_cost(at_bound)) / (1 << 20);
    std::vector<Round> rounds = {
        {"big JSON, kept as it came", "numbers", big, threads, 1024},
        {"JSON at the re-indent size", "small objects", at_bound, threads, 1024},
    };
    for (const char* shape : {"numbers", "empty arrays", "small objects", "members"})
        rounds.push_back({shape, shape, at_bound, 1, counted_mb});

    // Before any thread of ours exists: the child must not inherit a half-held lock.
    auto portal = bench::start_child_portal(
        [&rounds] {
            auto org = testing::FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json");
            for (std::size_t r = 0; r < rounds.size(); ++r) {
                const std::string body = dense_json(rounds[r].shape, rounds[r].bytes);
                for (int n = 0; n < rounds[r].items; ++n) {
                    testing::FakeItem item{.id = item_id(static_cast<int>(r), n),
                                           .title = "Story " + std::to_string(n), .type = "Web Map",
                                           .owner = "demo_admin", .access = "org"};
                    item.data_bytes = R"({"operationalLayers": []})";
                    item.extra["size"] = 2048;
                    item.resources = {{"config/story.json", body}};
                    item.resources_export = "404";
                    org.items.push_back(std::move(item));
                }
            }
            return org;
        },
        [](testing::FakePortal& p) {
            testing::install_item_json_routes(p);
            return std::shared_ptr<void>();
        },
        "demo_admin");

    set_clock(std::make_shared<bench::BenchClock>(1.0));
    auto config = std::make_shared<BackupConfig>();
    int failures = 0;
    const long only = argc > 4 && std::string(argv[4]) != "all" ? std::atol(argv[4]) : -1;
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        if (only >= 0 && static_cast<std::size_t>(only) != r) continue;
        const auto& round = rounds[r];
        const fs::path folder = work / std::to_string(r);
        fs::create_directories(folder);
        auto state = std::make_shared<BackupState>();
        state->session = std::make_shared<HttpSession>(threads * 2);
        state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
        state->portal_url = portal.base_url;
        state->is_agol = false;
        state->username = "demo_admin";
        state->dirName = folder.string();
        state->timeout_limit = 100LL * 24 * 3600;
        state->global_token.set(portal.token);
        PortalClientOptions options;
        options.session = state->session;
        state->gis.set(PortalClient::from_token(state->portal_url, portal.token, options));
        std::vector<PortalItem> items;
        for (int n = 0; n < round.items; ++n) {
            auto item = state->gis.get()->get_item(item_id(static_cast<int>(r), n));
            if (!item) return 1;
            state->item_registry->register_item(*item);
            items.push_back(std::move(*item));
        }

        ::malloc_trim(0);  // what an earlier round freed is not counted as this one's baseline
        const long baseline = bench::status_kb("VmRSS");
        bench::reset_peak();
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> workers;
        std::atomic<int> not_done{0};
        for (const auto& item : items)
            workers.emplace_back([&, item] {
                const auto answer = harvest::download_json_with_resources_route(state, config, item, "", 2);
                if (answer != std::optional<std::string>("Success")) ++not_done;
            });
        for (auto& w : workers) w.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double growth_mb = static_cast<double>(bench::status_kb("VmHWM") - baseline) / 1024.0;
        const bool ok = not_done == 0 && growth_mb < round.limit_mb;
        failures += ok ? 0 : 1;
        std::printf("%-28s %2zu item(s) at once: peak growth %7.1f MB above a baseline of %6.1f MB (limit %.0f MB), "
                    "%.1f s, %d not \"Success\"%s\n",
                    round.name, items.size(), growth_mb, static_cast<double>(baseline) / 1024.0, round.limit_mb, seconds,
                    not_done.load(), ok ? "" : "  <-- over");
        std::fflush(stdout);
        fs::remove_all(folder);
    }
    set_clock(nullptr);
    portal.stop();
    fs::remove_all(work);
    return failures == 0 ? 0 : 1;
}
