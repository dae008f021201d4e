// The registry invariant check and the reconciliation log.

#include "retry/retry.hpp"

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "support/heap_counts.hpp"
// The heap is counted by this program's own operator new, except under the thread checker: there
// it would stand between the test servers' library and the allocator, where the checker's
// suppressions of that library (tests/tsan.supp) no longer see its calls.
#if !defined(__SANITIZE_THREAD__)
#include "support/live_blocks.hpp"
#endif
#include "support/log_capture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace vellumir::testing {
namespace {

using IdSet = RegistryQueries::IdSet;

// Answers a test sets, consistent or not.
struct FakeQueries : RegistryQueries {
    // Nothing ties these sets together: a test may put an id in two buckets, leave it out of every
    // bucket, or put it in a bucket without adding it to all. Each of those is a fault the check
    // has to report.
    IdSet success, failed, skipped, pending, in_progress, all;
    // Set by hand and not derived from the sets, so a test that adds to success, failed or skipped
    // must also adjust it when the processed count should agree with them.
    std::size_t processed = 0;
    // Makes pipeline_processed_count throw, and no other query, to stand for a registry that fails
    // while it is being asked.
    bool raise = false;

    IdSet success_ids() const override { return success; }
    IdSet failed_ids() const override { return failed; }
    IdSet skipped_ids() const override { return skipped; }
    IdSet pending_ids() const override { return pending; }
    IdSet in_progress_ids() const override { return in_progress; }
    IdSet all_ids() const override { return all; }
    // These counts follow the set sizes, so they cannot disagree with the ids above; only the
    // processed count can.
    std::size_t success_count() const override { return success.size(); }
    std::size_t failed_count() const override { return failed.size(); }
    std::size_t skipped_count() const override { return skipped.size(); }
    std::size_t pipeline_processed_count() const override {
        if (raise) throw std::runtime_error("registry gone");
        return processed;
    }
};

// A consistent registry of three finished items.
FakeQueries consistent() {
    // Three buckets of one id each, no overlap, all as their union and processed = 1 + 1 + 1. With
    // an item count of 3 nothing is reported, so a test that changes one thing in its own copy
    // sees only what that change causes.
    FakeQueries q;
    q.success = {"a"};
    q.failed = {"b"};
    q.skipped = {"c"};
    q.all = {"a", "b", "c"};
    q.processed = 3;
    return q;
}

// The rule above and below the heading. The closing line of the block is 60 dashes instead.
const std::string kRule(60, '=');

TEST(RegistryInvariants, ConsistentRegistryGivesFiveLines) {
    ScopedLogCapture log;
    const auto q = consistent();
    retry::_validate_registry_invariants(&q, 3);
    const auto records = log->records();
    // An assertion and not an expectation, because the lines below index into the records and
    // would read past the end of a shorter list.
    ASSERT_EQ(records.size(), 5u) << log->all();
    EXPECT_EQ(records[0].message, kRule);
    EXPECT_EQ(records[1].message, "REGISTRY INVARIANT CHECK");
    EXPECT_EQ(records[2].message, kRule);
    EXPECT_EQ(records[3].message, "[INVARIANTS OK] processed=3, success=1, failed=1, skipped=1");
    EXPECT_EQ(records[4].message, std::string(60, '-'));
    for (const auto& r : records) EXPECT_EQ(r.level, logging::INFO);

    // A run without items is consistent too: 0 processed equals an item count of 0, and the OK
    // line is still written, with zeros.
    ScopedLogCapture empty_log;
    const FakeQueries empty;
    retry::_validate_registry_invariants(&empty, 0);
    EXPECT_TRUE(empty_log->has_exact(logging::INFO, "[INVARIANTS OK] processed=0, success=0, failed=0, skipped=0"));

    // This entry point takes the registry from the run state. Without one it must return silently,
    // not even writing the heading.
    ScopedLogCapture none;
    BackupState state;
    state.item_registry.reset();
    retry::_validate_registry_invariants_module(state);
    EXPECT_TRUE(none->records().empty()) << "no registry: nothing logged";
}

TEST(RegistryInvariants, FailureTable) {
    struct Case {
        const char* name;
        std::function<void(FakeQueries&)> change;
        // Compared with the processed count. No change in the table touches processed, so it stays
        // 3, and an item count other than 3 is what brings out the "items lost or duplicated"
        // line.
        std::int64_t item_count;
        std::vector<std::string> errors;  // every ERROR line, in order
    };
    // The first row puts "a" in FAILED beside SUCCESS. The buckets then hold four entries against
    // three processed, yet only the overlap is reported: the processed count is held against the
    // item count, not against the sum of the buckets.
    const std::vector<Case> cases = {
        {"double-counted", [](FakeQueries& q) { q.failed.insert("a"); }, 3,
         {"[INVARIANT FAIL] 1 id(s) in both SUCCESS and FAILED (double-counted; sample=['a'])"}},
        {"more processed than discovered", [](FakeQueries&) {}, 2,
         {"[INVARIANT FAIL] pipeline_processed_count=3 != item_count=2 (items lost or duplicated)"}},
        {"five stuck pending ids", [](FakeQueries& q) {
             // Given out of order, and more than the message shows: the sample is the three lowest
             // ids, p1 to p3, while the count stays 5.
             q.pending = {"p5", "p3", "p4", "p1", "p2"};
             // The stuck ids are registered as well; otherwise a second error would report them as
             // in a bucket but not registered.
             q.all.insert(q.pending.begin(), q.pending.end());
         }, 3,
         {"[INVARIANT FAIL] PENDING_count=5 (items stuck in PENDING; sample=['p1', 'p2', 'p3'])"}},
        {"every check in order", [](FakeQueries& q) {
             // "a" is already in SUCCESS, which gives the SUCCESS and IN_PROGRESS overlap. "i1" is
             // in PENDING too and is never registered, so it appears in four of the seven expected
             // lines.
             q.in_progress = {"i1", "a"};
             q.pending = {"i1"};
             // In a bucket but not in all; together with "i1" it makes the two unregistered ids of
             // the last line.
             q.skipped.insert("ghost");
             // The opposite case: registered, but in no bucket.
             q.all.insert("loose");
         }, 4,
         {"[INVARIANT FAIL] pipeline_processed_count=3 != item_count=4 (items lost or duplicated)",
          "[INVARIANT FAIL] PENDING_count=1 (items stuck in PENDING; sample=['i1'])",
          "[INVARIANT FAIL] IN_PROGRESS_count=2 (items stuck in IN_PROGRESS; sample=['a', 'i1'])",
          "[INVARIANT FAIL] 1 id(s) in both SUCCESS and IN_PROGRESS (double-counted; sample=['a'])",
          "[INVARIANT FAIL] 1 id(s) in both PENDING and IN_PROGRESS (double-counted; sample=['i1'])",
          "[INVARIANT FAIL] 1 registered id(s) in no status bucket (sample=['loose'])",
          "[INVARIANT FAIL] 2 id(s) in a status bucket but not registered (sample=['ghost', 'i1'])"}},
    };
    for (const auto& c : cases) {
        ScopedLogCapture log;
        auto q = consistent();
        c.change(q);
        retry::_validate_registry_invariants(&q, c.item_count);
        // The whole list is compared, so an extra, missing or reordered error fails the row.
        EXPECT_EQ(log->at(logging::ERROR), c.errors) << c.name;
        // A single error is enough to withhold the OK line, while the heading is still written at
        // INFO.
        EXPECT_FALSE(log->has("[INVARIANTS OK]")) << c.name;
        EXPECT_TRUE(log->has_exact(logging::INFO, "REGISTRY INVARIANT CHECK")) << c.name;
    }

    ScopedLogCapture log;
    auto q = consistent();
    // The check must not let the exception out: it is a diagnostic, and the run goes on with one
    // WARNING that carries the exception's text.
    q.raise = true;
    retry::_validate_registry_invariants(&q, 3);
    const auto records = log->records();
    ASSERT_EQ(records.size(), 1u) << "no header lines when the first query raises";
    EXPECT_EQ(records[0].level, logging::WARNING);
    EXPECT_EQ(records[0].message, "Registry invariant harness raised, ignored: registry gone");
}

// An id in any two of the five buckets is reported, naming the buckets in their fixed order.
TEST(RegistryInvariants, EveryPairOfBucketsIsChecked) {
    // In the same order as the pointers in bucket below; an index has to mean the same bucket in
    // both arrays, or the expected messages name the wrong pair.
    const char* names[] = {"SUCCESS", "FAILED", "SKIPPED", "PENDING", "IN_PROGRESS"};
    // The pointer array is local, but the set it points to belongs to q, so the returned reference
    // stays good for as long as q does.
    const auto bucket = [](FakeQueries& q, std::size_t i) -> IdSet& {
        IdSet* sets[] = {&q.success, &q.failed, &q.skipped, &q.pending, &q.in_progress};
        return *sets[i];
    };
    for (std::size_t first = 0; first < 5; ++first) {
        // Starting after first visits each pair once, 4 + 3 + 2 + 1 = 10 in all, and always names
        // the earlier bucket first, as the message does.
        for (std::size_t second = first + 1; second < 5; ++second) {
            SCOPED_TRACE(std::string(names[first]) + " and " + names[second]);
            ScopedLogCapture log;
            auto q = consistent();
            bucket(q, first).insert("x");
            bucket(q, second).insert("x");
            // Registered, so that the check for unregistered ids stays quiet.
            q.all.insert("x");
            // Keep the count checks quiet: only the double count is to be reported.
            q.processed = q.success.size() + q.failed.size() + q.skipped.size();
            std::vector<std::string> expected;
            // The stuck-item lines come before the overlap line. Both sets start empty, so they
            // hold "x" only when the pair includes them: SUCCESS and FAILED expects one line,
            // PENDING and IN_PROGRESS expects three.
            if (!q.pending.empty()) expected.push_back("[INVARIANT FAIL] PENDING_count=1 (items stuck in PENDING; sample=['x'])");
            if (!q.in_progress.empty())
                expected.push_back("[INVARIANT FAIL] IN_PROGRESS_count=1 (items stuck in IN_PROGRESS; sample=['x'])");
            expected.push_back("[INVARIANT FAIL] 1 id(s) in both " + std::string(names[first]) + " and " + names[second] +
                               " (double-counted; sample=['x'])");
            // The item count is the processed count itself. For SUCCESS and FAILED that is 2 + 2 +
            // 1 = 5 on both sides.
            retry::_validate_registry_invariants(&q, static_cast<std::int64_t>(q.processed));
            EXPECT_EQ(log->at(logging::ERROR), expected);
            EXPECT_FALSE(log->has("[INVARIANTS OK]"));
        }
    }
}

// The default type reappears in the expected ITEM_TRACE lines, so changing it here breaks them.
PortalItem item(const std::string& id, const std::string& title, const std::string& type = "Web Map") {
    PortalItem p;
    p.id = id;
    p.title = title;
    p.type = type;
    return p;
}

// One item in eight fails: the buckets of a large run are of more than one size.
bool i_th_is_failed(const PortalItem& p) { return std::stoul(p.id.str().substr(24), nullptr, 16) % 8 == 3; }

TEST(LogReconciliation, EveryItemAccountedFor) {
    ScopedLogCapture log;
    BackupState state;
    state.item_registry = std::make_shared<ItemRegistry>();
    state.items = {item("a", "A"), item("b", "B")};
    state.item_count = 2;
    for (const auto& p : state.items) {
        state.item_registry->register_item(p);
        state.item_registry->update_status(p.id, ItemStatus::SUCCESS);
    }
    // Queued for retry but neither in the run's list nor registered: it shows in the queue line as
    // retry_items=1 and leaves the total and the unaccounted items alone.
    state.retry_items = {item("r", "R")};
    retry::_log_reconciliation(state);
    const auto records = log->records();
    ASSERT_EQ(records.size(), 3u) << log->all();
    EXPECT_EQ(records[0].message,
              "RECONCILIATION: total=2, processed=2, success=2, degraded=0, failed=0, skipped=0, reference=0, sd=0, "
              "non_exportable=0, empty_svc=0, ba_configs=0, timed_out=0, too_many_tiles=0, conn_failure=0, "
              "type_excluded=0, no_file=0, empty_forms=0, offline_relics=0");
    EXPECT_EQ(records[1].message,
              "RECONCILIATION queues: right_back_through=0, last_try=0, send_to_item_export=0, send_to_replica=0, "
              "retry_items=1");
    EXPECT_EQ(records[2].message, "RECONCILIATION: All items accounted for in processed_items");
}

// Each record counts once by its status, its degradation, its skip category and its warnings;
// an intermediate failure is not processed, and neither are the items discovery skipped on its
// own (a relic, a non-authoritative copy), which are not part of the run's total either.
TEST(LogReconciliation, FiguresFollowEachRecordsStatusAndFlags) {
    ScopedLogCapture log;
    BackupState state;
    state.item_registry = std::make_shared<ItemRegistry>();
    state.items = {item("s1", "S1"), item("s2", "S2"), item("f1", "F1"), item("f2", "F2"),
                   item("k1", "K1"), item("k2", "K2"), item("n1", "N1"), item("c1", "C1")};
    // Eight items are listed but the total is 6: k2 and n1 are the two that discovery skipped on
    // its own.
    state.item_count = 6;
    auto& reg = *state.item_registry;
    for (const auto& p : state.items) reg.register_item(p);
    reg.update_status("s1", ItemStatus::SUCCESS);
    reg.update_status("s2", ItemStatus::SUCCESS);
    // The flag moves s2 from one figure to another, it does not add to both: two SUCCESS records
    // give success=1, degraded=1.
    reg.get("s2")->set_flag("exported_with_exceptions", true);
    reg.update_status("f1", ItemStatus::FAILED, {.is_final = true});
    // Without is_final this is the intermediate failure: it is missing from failed=1 and from
    // processed, and is traced as unaccounted.
    reg.update_status("f2", ItemStatus::FAILED);
    // A skip that does count as processed, which makes processed=4: s1, s2, f1 and k1.
    reg.update_status("k1", ItemStatus::SKIPPED, {.skip_category = SkipCategory::REFERENCED_SERVICE});
    reg.update_status("k2", ItemStatus::SKIPPED, {.skip_category = SkipCategory::OFFLINE_RELIC});
    // Like k2, it adds to skipped=3 but not to processed, and neither of the two is traced as
    // unaccounted. Its category has no figure of its own in the line.
    reg.update_status("n1", ItemStatus::SKIPPED, {.skip_category = SkipCategory::NOT_AUTHORITATIVE});
    // A warning is counted whatever the item's status: c1 gives conn_failure=1 although it never
    // got a status and is unaccounted.
    set_warning(state, "c1", "conn_failure_warning");
    retry::_log_reconciliation(state);
    const auto info = log->at(logging::INFO);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info[0],
              "RECONCILIATION: total=6, processed=4, success=1, degraded=1, failed=1, skipped=3, reference=1, sd=0, "
              "non_exportable=0, empty_svc=0, ba_configs=0, timed_out=0, too_many_tiles=0, conn_failure=1, "
              "type_excluded=0, no_file=0, empty_forms=0, offline_relics=1");
    EXPECT_TRUE(log->has_exact(logging::WARNING, "RECONCILIATION: 2 item(s) NOT in processed_items"));
    EXPECT_EQ(log->find("ITEM_TRACE: ").size(), 2u);
    EXPECT_TRUE(log->has("ITEM_TRACE: c1 | C1 |") && log->has("ITEM_TRACE: f2 | F2 |"));
}

TEST(LogReconciliation, UnaccountedItemsAreTracedOnceInIdOrder) {
    ScopedLogCapture log;
    BackupState state;
    state.item_registry = std::make_shared<ItemRegistry>();
    // Out of id order, with "b" twice under different titles, so that both the sorting and the
    // removal of duplicates show in the trace.
    state.items = {item("zz", "Last"), item("b", "First B"), item("done", "Done"), item("b", "Second B"), item("a1", "A")};
    state.item_count = 7;  // the first line's total is the run's count, not the list's length
    for (const auto& p : state.items) state.item_registry->register_item(p);
    state.item_registry->update_status("done", ItemStatus::SKIPPED, {.skip_category = SkipCategory::SD_FILE});
    set_warning(state, "zz", "timed_out_during_export");
    // Something left in this queue brings its own warning, but "old" is not in the run's list and
    // so is not traced.
    state.last_try = {item("old", "Old")};
    retry::_log_reconciliation(state);
    const auto info = log->at(logging::INFO);
    ASSERT_FALSE(info.empty());
    EXPECT_TRUE(info[0].starts_with("RECONCILIATION: total=7, processed=1, success=0, degraded=0, failed=0, skipped=1, "
                                    "reference=0, sd=1, non_exportable=0, empty_svc=0, ba_configs=0, timed_out=1,"))
        << info[0];
    EXPECT_TRUE(log->has_exact(logging::WARNING,
                               "RECONCILIATION: last_try has 1 item(s) - this queue is deprecated and should always be "
                               "empty. Items may not have been retried properly."));
    // Five entries are four distinct ids, and "done" is processed, which leaves a1, b and zz.
    EXPECT_TRUE(log->has_exact(logging::WARNING, "RECONCILIATION: 3 item(s) NOT in processed_items"));
    EXPECT_EQ(log->find("ITEM_TRACE: "),
              (std::vector<std::string>{
                  "ITEM_TRACE: a1 | A | Web Map | UNACCOUNTED | not in processed_items after all passes",
                  "ITEM_TRACE: b | First B | Web Map | UNACCOUNTED | not in processed_items after all passes",
                  "ITEM_TRACE: zz | Last | Web Map | UNACCOUNTED | not in processed_items after all passes"}));
    EXPECT_FALSE(log->has("All items accounted for"));

    // Without a registry every figure is 0 and every distinct item is unaccounted.
    ScopedLogCapture bare;
    // The statuses went with the registry, so "done" is unaccounted now as well: 4 in place of 3.
    state.item_registry.reset();
    state.last_try.clear();
    retry::_log_reconciliation(state);
    EXPECT_TRUE(bare->has_exact(logging::WARNING, "RECONCILIATION: 4 item(s) NOT in processed_items"));
    EXPECT_TRUE(bare->at(logging::INFO)[0].starts_with("RECONCILIATION: total=7, processed=0, success=0,"));
    EXPECT_EQ(bare->find("ITEM_TRACE: ").size(), 4u);
    EXPECT_FALSE(bare->has("last_try has"));
}

// The end-of-run checks of a large run read lists as long as the run: as sorted views of the
// registry's own ids they hold 16 bytes an id. Sets took 48 bytes an id and more (the successes
// and every registered id, each nearly all of them), the reconciliation a hash set of every id
// beside a copy of every record's pointer.
TEST(EndOfRunChecksMemory, EachCheckHoldsAtMostTwoViewsOfEachId) {
#if defined(__SANITIZE_THREAD__)
    // Without the counting operator new the byte figures would say nothing about the checks, so
    // the limit below would prove nothing.
    GTEST_SKIP() << "the heap is not counted under the thread checker";
#endif
    ScopedLogCapture log;
    BackupState state;
    state.item_registry = std::make_shared<ItemRegistry>();
    // Large enough that fixed costs, such as the few log lines, hardly weigh per item: the limit
    // of 40 bytes allows about 320,000 in all.
    constexpr int kItems = 8000;
    // The id is the number as 32 hex digits, and i_th_is_failed reads the last eight back. Item 11
    // ends in 0000000b, and 11 % 8 = 3, so it fails.
    for (int i = 0; i < kItems; ++i) state.items.push_back(item(fmt::format("{:032x}", i), "Item"));
    state.item_count = kItems;
    for (const auto& p : state.items) {
        state.item_registry->register_item(p);
        // One in eight gives 1000 failures and 7000 successes. The failures are final, since
        // others would not count as processed and the checks would report them.
        state.item_registry->update_status(p.id, i_th_is_failed(p) ? ItemStatus::FAILED : ItemStatus::SUCCESS,
                                           {.is_final = true});
    }
    const struct {
        const char* name;
        std::function<void()> check;
    } checks[] = {
        {"the invariant check", [&] { retry::_validate_registry_invariants(state.item_registry.get(), kItems); }},
        {"the reconciliation", [&] { retry::_log_reconciliation(state); }},
    };
    for (const auto& c : checks) {
        const long long before = live_bytes;
        // The peak is brought down to the present level before each check, so that neither
        // building the run nor the check before it is measured.
        peak_bytes = before;
        c.check();
        // Two views of 16 bytes make 32 an item and leave a little room; a third full view would
        // make 48 and fail. The division drops the remainder, so anything below 41 bytes passes.
        EXPECT_LE((peak_bytes - before) / kItems, 40) << c.name << ": bytes held at its highest point, per item";
    }
    // Shows that the measured checks went through the whole run and did not stop early, which
    // would also have kept the peak low.
    EXPECT_TRUE(log->has("[INVARIANTS OK] processed=8000, success=7000, failed=1000, skipped=0")) << log->all();
    EXPECT_TRUE(log->has_exact(logging::INFO, "RECONCILIATION: All items accounted for in processed_items"));
}

}  // namespace
}  // namespace vellumir::testing
