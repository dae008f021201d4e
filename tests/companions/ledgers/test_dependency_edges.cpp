// The run's dependency graph: edges kept in recorded order, each target once per call, every id
// held once; and the graph fed by many export workers at once.

#include "companions/ledgers/dependency_edges.hpp"
#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vellumir {
namespace {

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
using Call = std::pair<std::string, std::vector<std::string>>;

// The pairs hold string_views, which own no text, so use the result only while the graph that owns
// the ids is alive.
Pairs pairs(const DependencyEdges& graph) { return Pairs(graph.begin(), graph.end()); }

TEST(DependencyEdges, RecordedOrderAndOneEdgePerTargetAndCall) {
    struct Case {
        const char* name;
        std::vector<Call> calls;
        Pairs edges;
        // Distinct ids the graph ends up holding. In the empty-ids case only a and s1 count: m is
        // named as a source twice but never gets an edge, so it must not be held either.
        std::size_t ids;
    };
    const std::vector<Case> cases = {
        {"targets in the order given", {{"m", {"s2", "s1", "s3"}}}, {{"m", "s2"}, {"m", "s1"}, {"m", "s3"}}, 4},
        {"a target named twice in one call", {{"m", {"s1", "s2", "s1", "s2"}}}, {{"m", "s1"}, {"m", "s2"}}, 3},
        {"a second call records its edges again",
         {{"m", {"s1", "s2"}}, {"a", {"m"}}, {"m", {"s2", "s1"}}},
         {{"m", "s1"}, {"m", "s2"}, {"a", "m"}, {"m", "s2"}, {"m", "s1"}},
         4},
        {"an item that uses itself", {{"r0", {"r0", "b1"}}}, {{"r0", "r0"}, {"r0", "b1"}}, 2},
        {"empty ids make no edge and leave no id",
         {{"", {"s1"}}, {"m", {}}, {"m", {"", ""}}, {"a", {"", "s1", ""}}},
         {{"a", "s1"}},
         2},
        {"ids that begin alike stay apart", {{"ab", {"a", "abc"}}, {"a", {"ab"}}}, {{"ab", "a"}, {"ab", "abc"}, {"a", "ab"}}, 3},
    };
    for (const auto& c : cases) {
        DependencyEdges graph;
        // Each Call is one add(), because repeated targets are dropped within a call and not
        // across calls. Joining both calls of m into one would lose the last two edges of the
        // third case.
        for (const auto& [source, targets] : c.calls) graph.add(source, targets);
        EXPECT_EQ(pairs(graph), c.edges) << c.name;
        EXPECT_EQ(graph.size(), c.edges.size()) << c.name;
        EXPECT_EQ(graph.id_count(), c.ids) << c.name;
        for (const auto& [source, target] : c.edges)
            for (const auto id : {source, target}) {
                const auto found = graph.find(id);
                ASSERT_TRUE(found.has_value()) << c.name << ": " << id;
                EXPECT_EQ(graph.id(*found), id) << c.name;
            }
    }
}

TEST(DependencyEdges, ManyIdsAreEachHeldOnceAndFound) {
    // Enough ids to grow the index several times; each one named by several edges.
    constexpr int kIds = 5000;
    const auto id = [](int n) { return "item-" + std::to_string(n); };
    DependencyEdges graph;
    // The two targets never coincide: n + 1 = 7n (mod 5000) would need 6n = 1 (mod 5000), and 6n
    // is always even. So every call leaves two edges, 10,000 in all; n = 0 also makes an edge from
    // item-0 to itself.
    for (int n = 0; n < kIds; ++n) graph.add(id(n), {id((n + 1) % kIds), id((n * 7) % kIds)});
    EXPECT_EQ(graph.id_count(), static_cast<std::size_t>(kIds));
    EXPECT_EQ(graph.size(), 2u * kIds);
    for (int n = 0; n < kIds; ++n) {
        const auto found = graph.find(id(n));
        ASSERT_TRUE(found.has_value()) << id(n);
        EXPECT_EQ(graph.id(*found), id(n));
    }
    // Near misses of held ids: one past the last number, the bare prefix, the empty id, and item-0
    // with one digit more.
    for (const char* unknown : {"item-5000", "item-", "", "item-00"}) EXPECT_FALSE(graph.find(unknown)) << unknown;
    EXPECT_THROW(graph.id(static_cast<DependencyEdges::Id>(kIds)), std::out_of_range);

    // A copy stands on its own.
    const DependencyEdges copy = graph;
    // item-1 is already held, so this adds exactly one edge, at the end. Dropping that last pair
    // from the grown graph must give back what the copy holds.
    graph.add("late", {"item-1"});
    EXPECT_EQ(copy.size(), 2u * kIds);
    EXPECT_FALSE(copy.find("late"));
    auto before = pairs(graph);
    before.pop_back();
    EXPECT_EQ(pairs(copy), before);
}

TEST(DependencyEdges, ConcurrentCallsEachLandWholeAndInOrder) {
    constexpr int kWorkers = 8, kCalls = 200;
    auto state = std::make_shared<BackupState>();
    const auto source = [](int worker, int call) { return "w" + std::to_string(worker) + "-" + std::to_string(call % 5); };
    const auto targets = [](int worker, int call) {
        // The repeated s target and the empty one must both fall away, so each call leaves two
        // edges, such as w3-2 to s1 and w3-2 to t3 for worker 3's call 7.
        return std::vector<std::string>{"s" + std::to_string(call % 3), "t" + std::to_string(worker),
                                        "s" + std::to_string(call % 3), ""};
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            // The workers take no lock themselves; keeping a call's edges together is left to
            // add_dependency_edges.
            for (int c = 0; c < kCalls; ++c) add_dependency_edges(state, source(w, c), targets(w, c));
        });
    for (auto& t : workers) t.join();

    std::lock_guard lock(state->threadLock);
    const auto recorded = pairs(state->dependency_edges);
    // An assertion that stops the test, since the loop below reads entries i and i + 1 in pairs. 2
    // * 8 * 200 is 3200 edges.
    ASSERT_EQ(recorded.size(), 2u * kWorkers * kCalls);
    // Each call's two edges lie side by side, and each worker's calls follow in its order.
    std::vector<int> next(kWorkers, 0);
    for (std::size_t i = 0; i < recorded.size(); i += 2) {
        // The worker number is the single character after the w, which holds only while kWorkers
        // is at most 10.
        const int w = recorded[i].first[1] - '0';
        const int c = next[w]++;
        // These are named strings because the expected pairs below only view them; temporaries
        // would be gone before the comparison.
        const std::string from = source(w, c), first = "s" + std::to_string(c % 3), second = "t" + std::to_string(w);
        EXPECT_EQ(recorded[i], (std::pair<std::string_view, std::string_view>{from, first})) << i;
        EXPECT_EQ(recorded[i + 1], (std::pair<std::string_view, std::string_view>{from, second})) << i;
    }
    for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(next[w], kCalls);
}

}  // namespace
}  // namespace vellumir
