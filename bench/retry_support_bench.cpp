// Retry support on large inputs: the two replica error parsers on 1 MiB and 4 MiB adversarial
// texts (runs of "layer N" with no feature named, and runs of clause boundaries), and the
// reconciliation log for 100,000 and 200,000 unaccounted items. Reports each time and the ratio
// of the larger size to the smaller; linear work keeps the ratios near 4 and 2.

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "retry/retry.hpp"

namespace {

using namespace vellumir;
using Clock = std::chrono::steady_clock;

double seconds(const std::function<void()>& work, int repeats = 5) {
    double best = 1e9;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

std::string layer_run(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) text += "layer " + std::to_string(i) + " ";
    return text;
}

std::string clause_run(std::size_t bytes) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i)
        text += (i % 2 ? "Exporting attachments for table " : "Exporting data for layer ") + std::to_string(i) + " failed. ";
    return text;
}

std::shared_ptr<BackupState> unaccounted_state(int n) {
    auto state = std::make_shared<BackupState>();
    state->item_count = n;
    for (int i = 0; i < n; ++i) {
        auto item = PortalItem::from_json({{"id", fmt::format("{:032x}", 0xbee0000000ULL + static_cast<unsigned long long>(i))},
                                           {"title", fmt::format("Item {}", i)},
                                           {"type", "Web Map"}});
        state->item_registry->register_item(item);
        state->items.push_back(item);
    }
    return state;
}

}  // namespace

int main() {
    logging::root().set_level(logging::CRITICAL);  // time the work, not the log writing
    constexpr std::size_t kMiB = 1 << 20;
    for (const auto& [name, make] : {std::pair{"layer run", &layer_run}, std::pair{"clause run", &clause_run}}) {
        const auto small = nlohmann::json::array({make(kMiB)});
        const auto large = nlohmann::json::array({make(4 * kMiB)});
        auto parse = [](const nlohmann::json& details) {
            return [&details] {
                retry::_parse_error_for_bad_features(details);
                retry::_parse_error_for_failed_layer(details);
            };
        };
        const double t1 = seconds(parse(small));
        const double t4 = seconds(parse(large));
        std::printf("parsers, %-10s 1 MiB %7.1f ms   4 MiB %7.1f ms   ratio %.2f (limit 4.5; 1 MiB limit 50 ms)\n", name,
                    t1 * 1e3, t4 * 1e3, t4 / t1);
    }
    auto s100 = unaccounted_state(100'000);
    auto s200 = unaccounted_state(200'000);
    const double r100 = seconds([&] { retry::_log_reconciliation(*s100); });
    const double r200 = seconds([&] { retry::_log_reconciliation(*s200); });
    std::printf("reconciliation 100,000 unaccounted %7.1f ms   200,000 %7.1f ms   ratio %.2f (limit 2.2)\n", r100 * 1e3,
                r200 * 1e3, r200 / r100);
    return 0;
}
