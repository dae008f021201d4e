// One whole backup run against a portal that refuses every request twice before it answers it:
// first with HTTP 429 asking for 25 s, then with HTTP 503 asking, as an HTTP date, for 25 s more.
// A refusal that says when to come back costs nothing: the run saves every item in full and ends
// with status 0, and no request came back sooner than the portal asked.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "companions/ledgers/temp_items_left.hpp"
#include "companions/ledgers/tile_settings_left.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "e2e/backup_reading.hpp"
#include "e2e/e2e_world.hpp"
#include "host/exit_status.hpp"
#include "support/item_export_fakes.hpp"
#include "support/refusals.hpp"

namespace vellumir::testing::e2e {
namespace {

constexpr double kAsked = 25;

// The first two arrivals of each request (its method, host, path and parameters but the token,
// which a renewal changes) are refused; the times of all three are kept.
class RefuseEachTwice {
public:
    std::optional<Fault> gate(const FakeRequest& req) {
        std::string key = req.method + " " + req.host + req.rest_path;
        for (const auto& [name, value] : req.params)
            if (name != "token") key += "&" + name + "=" + value;
        const double now = wall_now();
        std::lock_guard lock(mutex_);
        auto& times = arrivals_[key];
        times.push_back(now);
        if (times.size() == 1) return Fault::status(429).retry_after(std::to_string(static_cast<int>(kAsked)));
        if (times.size() == 2) return Fault::status(503).retry_after(http_date(now + kAsked));
        return std::nullopt;
    }

    std::map<std::string, std::vector<double>> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<double>> arrivals_;
};

// The machine's memory and disk as the run reads them: plenty, whatever the machine has now.
class PlentyOfRoom {
public:
    PlentyOfRoom() {
        set_memory_readings_for_testing([] { return MemoryReading{.total_kb = 1u << 24, .available_kb = 1u << 23}; });
        set_free_space_probe([](const std::string&) { return std::uint64_t{500} << 30; });
    }
    ~PlentyOfRoom() {
        set_memory_readings_for_testing(nullptr);
        set_free_space_probe(nullptr);
    }
    PlentyOfRoom(const PlentyOfRoom&) = delete;
    PlentyOfRoom& operator=(const PlentyOfRoom&) = delete;
};

TEST(RefusedTwice, EveryRequestRefusedTwiceWithRetryAfterStillSavesEveryItemInFull) {
    World world(small_sample_org(), "");
    PlentyOfRoom room;
    const auto temporary_before = temporary_items(world.portal());
    const auto capabilities_before = world.fakes().capabilities.snapshot();
    auto refusing = std::make_shared<RefuseEachTwice>();
    world.portal().set_gate([refusing](const FakeRequest& req) { return refusing->gate(req); });

    world.run();
    world.wait_for_cleanups(60);
    world.portal().set_gate(nullptr);
    const auto& state = world.state();
    const std::string console = world.console();
    ASSERT_FALSE(world.raised()) << console;
    const auto dir = world.backup_dir();
    ASSERT_FALSE(dir.empty()) << console;

    // Every item saved whole: its row says "Success" and nothing less, and the run's status is 0.
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& [id, result] : inventory(dir / "Inventory.csv")) rows[id].push_back(result);
    for (const auto& id : kItemIds()) {
        EXPECT_EQ(rows[id], std::vector<std::string>{"Success"}) << id;
        const auto record = state->item_registry->get(id);
        ASSERT_TRUE(record) << id;
        EXPECT_EQ(record->status(), ItemStatus::SUCCESS) << id;
    }
    EXPECT_EQ(host::finished_run_status(*state, 0), 0) << console;
    // What the run made or changed on the portal is undone as well: no temporary item stays, and
    // every service's definition is as it was; the run's ledgers of what it left agree.
    EXPECT_EQ(temporary_items(world.portal()), temporary_before);
    EXPECT_TRUE(world.fakes().capabilities.snapshot() == capabilities_before);
    EXPECT_TRUE(temp_items_left(*state).empty()) << console;
    EXPECT_TRUE(temp_items_unconfirmed(*state).empty()) << console;
    EXPECT_TRUE(tile_settings_left(*state).empty()) << console;

    // Every request was refused twice and asked again, each time no sooner than the portal asked
    // (the clock's time is whole at the server: a second's slack for the date's rounding).
    const auto arrivals = refusing->arrivals();
    ASSERT_FALSE(arrivals.empty());
    for (const auto& [request, times] : arrivals) {
        SCOPED_TRACE(request);
        for (std::size_t n = 1; n < times.size() && n < 3; ++n) EXPECT_GE(times[n] - times[n - 1], kAsked - 1);
    }
}

}  // namespace
}  // namespace vellumir::testing::e2e
