#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "support/heap_counts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

PortalItem item(const std::string& id, const std::string& type = "Feature Service") {
    PortalItem i;
    i.id = id;
    i.title = "Title " + id;
    i.type = type;
    return i;
}

// One step of a status history: the status and whether a failure is final.
struct Step {
    ItemStatus status;
    bool is_final = false;
    bool force = false;
};

TEST(ItemRegistryTransitions, FollowTheOutcomeRules) {
    using S = ItemStatus;
    struct Case {
        const char* label;
        std::vector<Step> history;
        Step next;
        bool written;
        S status_after;
        bool processed_after;
    };
    const std::vector<Case> cases = {
        {"pending starts", {}, {S::IN_PROGRESS}, true, S::IN_PROGRESS, false},
        {"in progress succeeds", {{S::IN_PROGRESS}}, {S::SUCCESS}, true, S::SUCCESS, true},
        {"success is not failed", {{S::SUCCESS}}, {S::FAILED, true}, false, S::SUCCESS, true},
        {"success is not skipped", {{S::SUCCESS}}, {S::SKIPPED}, false, S::SUCCESS, true},
        {"success is not restarted", {{S::SUCCESS}}, {S::IN_PROGRESS}, false, S::SUCCESS, true},
        {"forced demotion of a success", {{S::SUCCESS}}, {S::FAILED, true, true}, true, S::FAILED, true},
        {"intermediate failure is not processed", {{S::IN_PROGRESS}}, {S::FAILED}, true, S::FAILED, false},
        {"intermediate failure is retried", {{S::FAILED}}, {S::IN_PROGRESS}, true, S::IN_PROGRESS, false},
        {"intermediate failure then success", {{S::FAILED}}, {S::SUCCESS}, true, S::SUCCESS, true},
        {"final failure is processed", {{S::IN_PROGRESS}}, {S::FAILED, true}, true, S::FAILED, true},
        {"final failure may become success", {{S::FAILED, true}}, {S::SUCCESS}, true, S::SUCCESS, true},
        {"final failure may become skip", {{S::FAILED, true}}, {S::SKIPPED}, true, S::SKIPPED, true},
        {"final failure is not restarted", {{S::FAILED, true}}, {S::IN_PROGRESS}, false, S::FAILED, true},
        {"late intermediate failure keeps it final", {{S::FAILED, true}}, {S::FAILED}, true, S::FAILED, true},
        {"skip may be upgraded to success", {{S::SKIPPED}}, {S::SUCCESS}, true, S::SUCCESS, true},
        {"skip is not failed", {{S::SKIPPED}}, {S::FAILED, true}, false, S::SKIPPED, true},
    };
    for (const auto& c : cases) {
        ItemRegistry reg;
        reg.register_item(item("x"));
        for (const auto& h : c.history)
            ASSERT_TRUE(reg.update_status("x", h.status, {.is_final = h.is_final, .force = h.force})) << c.label;
        EXPECT_EQ(reg.update_status("x", c.next.status, {.is_final = c.next.is_final, .force = c.next.force}),
                  c.written)
            << c.label;
        EXPECT_EQ(reg.get("x")->status(), c.status_after) << c.label;
        EXPECT_EQ(reg.is_processed("x"), c.processed_after) << c.label;
    }
}

TEST(ItemRegistryTransitions, CategoriesAndMessagesFollowTheStatus) {
    ItemRegistry reg;
    reg.register_item(item("a"), ContentCategory::FEATURE_SERVICE);
    reg.update_status("a", ItemStatus::FAILED, {.error_message = "first"});
    EXPECT_EQ(reg.get("a")->error_category(), ErrorCategory::UNKNOWN);
    reg.update_status("a", ItemStatus::FAILED,
                      {.error_category = ErrorCategory::BAD_REQUEST, .error_message = "gone", .is_final = true});
    EXPECT_EQ(reg.get("a")->error_category(), ErrorCategory::BAD_REQUEST);
    EXPECT_EQ(reg.get("a")->error_message(), "gone");
    reg.update_status("a", ItemStatus::SKIPPED, {.error_message = "skip"});
    EXPECT_EQ(reg.get("a")->skip_category(), SkipCategory::SKIPPED_OTHER);
    EXPECT_FALSE(reg.get("a")->error_category().has_value());
    EXPECT_EQ(reg.get("a")->content_category(), ContentCategory::FEATURE_SERVICE);

    // Re-registering refreshes the item but keeps the outcome and the flags.
    reg.get("a")->set_flag("gpkg_only", true);
    auto updated = item("a");
    updated.title = "Renamed";
    reg.register_item(updated);
    EXPECT_EQ(reg.get("a")->status(), ItemStatus::SKIPPED);
    EXPECT_EQ(reg.get("a")->item().title, "Renamed");
    EXPECT_TRUE(reg.get("a")->gpkg_only.load());

    // An unknown id is registered by its first status.
    EXPECT_TRUE(reg.update_status("new", ItemStatus::SUCCESS));
    EXPECT_TRUE(reg.is_success("new"));
    EXPECT_EQ(reg.get("missing"), nullptr);
}

// The message a status carries: an outcome replaces it (an outcome without one empties it), a
// step in between keeps it unless it brings its own, and a record that never had one reads empty.
TEST(ItemRegistryTransitions, TheMessageFollowsTheOutcome) {
    struct Step {
        ItemStatus status;
        std::string message;
        std::string after;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"never given", {{ItemStatus::IN_PROGRESS, "", ""}, {ItemStatus::SUCCESS, "", ""}}},
        {"kept through a step in between",
         {{ItemStatus::FAILED, "first", "first"}, {ItemStatus::IN_PROGRESS, "", "first"}, {ItemStatus::PENDING, "", "first"}}},
        {"a step in between brings its own", {{ItemStatus::FAILED, "first", "first"}, {ItemStatus::IN_PROGRESS, "again", "again"}}},
        {"a success empties it", {{ItemStatus::FAILED, "first", "first"}, {ItemStatus::SUCCESS, "", ""}}},
        {"a success may carry one", {{ItemStatus::SUCCESS, "degraded", "degraded"}}},
        {"a failure without one empties it", {{ItemStatus::FAILED, "first", "first"}, {ItemStatus::FAILED, "", ""}}},
        {"a skip without one empties it", {{ItemStatus::FAILED, "first", "first"}, {ItemStatus::SKIPPED, "", ""}}},
    };
    for (const auto& c : cases) {
        ItemRegistry reg;
        reg.register_item(item("m"));
        EXPECT_EQ(reg.get("m")->error_message(), "") << c.label;
        for (const auto& s : c.steps) {
            ASSERT_TRUE(reg.update_status("m", s.status, {.error_message = s.message})) << c.label;
            EXPECT_EQ(reg.get("m")->error_message(), s.after) << c.label << " after " << name(s.status);
        }
    }
    // The verification text and the future read empty until set, and an empty text sets nothing.
    ItemRegistry reg;
    auto rec = reg.register_item(item("n"));
    EXPECT_EQ(rec->not_verified_reason(), "");
    EXPECT_FALSE(rec->future().has_value());
    rec->clear_future();
    rec->set_not_verified_reason("");
    EXPECT_EQ(rec->not_verified_reason(), "");
    rec->set_not_verified_reason("no archive");
    rec->set_not_verified_reason("");
    EXPECT_EQ(rec->not_verified_reason(), "") << "an empty text clears one already set";
}

// Items that discovery itself sets aside never reach the pipeline and are not part of item_count;
// every other skip is an outcome the pipeline recorded.
TEST(ItemRegistrySets, PipelineCountLeavesOutDiscoverySkips) {
    ItemRegistry reg;
    for (const char* id : {"relic", "unauth", "typed", "done"}) reg.register_item(item(id));
    reg.update_status("relic", ItemStatus::SKIPPED, {.skip_category = SkipCategory::OFFLINE_RELIC});
    reg.update_status("unauth", ItemStatus::SKIPPED, {.skip_category = SkipCategory::NOT_AUTHORITATIVE});
    reg.update_status("typed", ItemStatus::SKIPPED, {.skip_category = SkipCategory::EXCLUDED_TYPE});
    reg.update_status("done", ItemStatus::SUCCESS);

    EXPECT_EQ(reg.pipeline_processed_count(), 2u);
    EXPECT_EQ(reg.processed_ids().size(), 4u);  // still settled: the pipeline passes them over
    EXPECT_EQ(reg.skipped_count(), 3u);
}

TEST(ItemRegistrySets, StatusBucketsAreDisjointAndCoverEveryId) {
    ItemRegistry reg;
    for (const char* id : {"s1", "s2", "f1", "f2", "k1", "p1", "i1"}) reg.register_item(item(id));
    reg.update_status("s1", ItemStatus::SUCCESS);
    reg.update_status("s2", ItemStatus::SUCCESS);
    reg.update_status("f1", ItemStatus::FAILED, {.is_final = true});
    reg.update_status("f2", ItemStatus::FAILED);  // intermediate: still in progress
    reg.update_status("k1", ItemStatus::SKIPPED, {.skip_category = SkipCategory::EXCLUDED_TYPE});
    reg.update_status("i1", ItemStatus::IN_PROGRESS);

    const std::vector<ItemRegistry::IdSet> buckets = {reg.success_ids(), reg.failed_ids(), reg.skipped_ids(),
                                                      reg.pending_ids(), reg.in_progress_ids()};
    ItemRegistry::IdSet united;
    std::size_t total = 0;
    for (const auto& b : buckets) {
        united.insert(b.begin(), b.end());
        total += b.size();
    }
    EXPECT_EQ(total, united.size()) << "an id sits in two buckets";
    EXPECT_EQ(united, reg.all_ids());

    const auto walk = [](const auto& ids) { return std::vector<std::string>(ids.begin(), ids.end()); };
    EXPECT_EQ(walk(reg.success_list()), walk(reg.success_ids()));
    EXPECT_EQ(walk(reg.failed_list()), walk(reg.failed_ids()));
    EXPECT_EQ(walk(reg.skipped_list()), walk(reg.skipped_ids()));
    EXPECT_EQ(walk(reg.all_list()), walk(reg.all_ids()));
    EXPECT_EQ(walk(reg.success_list()), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(reg.failed_ids(), ItemRegistry::IdSet{"f1"});
    EXPECT_EQ(reg.in_progress_ids(), (ItemRegistry::IdSet{"f2", "i1"}));
    EXPECT_EQ(reg.pending_ids(), ItemRegistry::IdSet{"p1"});
    EXPECT_EQ(reg.processed_ids(), (ItemRegistry::IdSet{"s1", "s2", "f1", "k1"}));
    EXPECT_EQ(reg.pipeline_processed_count(), 4u);
    EXPECT_EQ(reg.failed_count(), 1u);
    EXPECT_TRUE(reg.is_failed("f1"));
    EXPECT_FALSE(reg.is_failed("f2"));
    ASSERT_EQ(reg.failed_items_with_obj().size(), 1u);
    EXPECT_EQ(reg.failed_items_with_obj()[0].id, "f1");
    EXPECT_EQ(reg.skip_category_count(SkipCategory::EXCLUDED_TYPE), 1u);
    EXPECT_EQ(reg.skip_category_count(SkipCategory::EXCLUDED_ID), 0u);
    ASSERT_EQ(reg.items_in_skip_category(SkipCategory::EXCLUDED_TYPE).size(), 1u);
    EXPECT_EQ(reg.by_skip_category(SkipCategory::EXCLUDED_TYPE)[0]->item_id(), "k1");
}

// The sorted list answers as the set of the same ids: the same walk, and the same answer for ids
// in it and beside them (prefixes, case, empty ids, bytes past ASCII).
TEST(ItemRegistrySets, ASortedListOfIdsAnswersAsTheirSet) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"a"},
        {"b", "a", "c", "a", "b"},
        {"", "x", ""},
        {"abc", "a", "ab"},
        {"Z", "a", "\xc3\xa9", "z"},
        {"f0f0", "f0f", "f0f0f", "0", "~"},
    };
    const std::vector<std::string> asked = {"", "0", "a", "aa", "ab", "abc", "abcd", "b", "c", "f0", "f0f",
                                            "f0f0", "f0f0f", "x", "Z", "z", "~", "\xc3\xa9", "\xc3"};
    for (const auto& ids : cases) {
        ItemRegistry::IdSet set;
        std::vector<RecordText> texts;
        for (const auto& id : ids) {
            set.insert(RecordText(id));
            texts.emplace_back(id);
        }
        const SortedIds list(std::move(texts));
        const std::string name = fmt::format("{}", fmt::join(ids, ","));
        EXPECT_EQ(std::vector<std::string>(list.begin(), list.end()), std::vector<std::string>(set.begin(), set.end()))
            << name;
        EXPECT_EQ(list.size(), set.size()) << name;
        EXPECT_EQ(list.empty(), set.empty()) << name;
        for (const auto& id : asked) EXPECT_EQ(list.contains(id), set.contains(id)) << name << " asked " << id;
        const SortedIds from_set = set;
        EXPECT_EQ(std::vector<std::string>(from_set.begin(), from_set.end()),
                  std::vector<std::string>(set.begin(), set.end()))
            << name;
    }
}

TEST(ItemRegistryWarnings, OnlyDegradationFlagsMakeASuccessDegraded) {
    ItemRegistry reg;
    for (const char* id : {"plain", "gpkg", "slow", "unverified", "failed"}) {
        reg.register_item(item(id));
        reg.update_status(id, ItemStatus::SUCCESS);
    }
    reg.update_status("failed", ItemStatus::FAILED, {.is_final = true, .force = true});
    BackupState state;
    state.item_registry = std::shared_ptr<ItemRegistry>(&reg, [](ItemRegistry*) {});
    set_warning(state, "gpkg", "gpkg_only");
    set_warning(state, "slow", "timed_out_during_export");     // a warning on a full success
    set_warning(state, "unverified", "export_not_verified");   // likewise
    set_warning(state, "failed", "csv_only");                  // flags on a failure count nowhere
    set_warning(state, "not-registered", "shp_only");          // ignored

    EXPECT_EQ(reg.degraded_success_ids(), ItemRegistry::IdSet{"gpkg"});
    EXPECT_EQ(reg.degraded_success_count(), 1u);
    EXPECT_EQ(reg.fully_successful_count(), 3u);
    EXPECT_EQ(reg.success_count(), 4u);
    EXPECT_EQ(reg.unverified_success_ids(), ItemRegistry::IdSet{"unverified"});
    EXPECT_EQ(reg.warning_ids("csv_only"), ItemRegistry::IdSet{"failed"});
    EXPECT_EQ(reg.items_with_warning("timed_out_during_export").size(), 1u);

    EXPECT_THROW(set_warning(state, "gpkg", "gpkg_onyl"), std::invalid_argument);
    EXPECT_THROW(reg.warning_ids("nope"), std::invalid_argument);
    for (const auto& f : DEGRADATION_FLAGS) EXPECT_TRUE(is_warning_flag(f)) << f;

    BackupState bare;
    bare.item_registry.reset();
    EXPECT_FALSE(is_success(bare, "gpkg"));
    EXPECT_FALSE(is_processed(bare, "gpkg"));
    set_warning(bare, "gpkg", "gpkg_only");  // no registry: nothing to do
}

TEST(ItemRegistryRecords, FutureAndVerificationFieldsAreKeptOnTheRecord) {
    ItemRegistry reg;
    auto rec = reg.register_item(item("a"));
    std::promise<void> p;
    rec->set_future(p.get_future().share());
    ASSERT_TRUE(reg.get("a")->future().has_value());
    reg.get("a")->clear_future();
    EXPECT_FALSE(rec->future().has_value());
    rec->set_download_path("/backup/a.zip");
    rec->set_not_verified_reason("archive could not be read");
    EXPECT_EQ(reg.get("a")->download_path(), "/backup/a.zip");
    EXPECT_EQ(reg.get("a")->not_verified_reason(), "archive could not be read");
}

// The id a record is filed under is the item's own, whether or not its portal record carries it,
// and stays readable (and findable: the registry's key views it) after a refresh replaced the
// record and no other holder of the first record is left. Where the first record carries the id,
// the id views it instead of holding a copy of its own: a run registers every item it discovers,
// and a copy of each id was 64 bytes an item.
TEST(ItemRegistryRecords, TheIdOutlivesTheRecordItWasReadFrom) {
    using nlohmann::json;
    struct Case {
        const char* label;
        json first;  // the first record; null: an item built by hand, with no record
        json refreshed;
        bool views_record;  // the first record carries the id, so the record holds it once
    };
    const std::vector<Case> cases = {
        {"record carries the id", {{"id", "a1"}, {"title", "A"}}, {{"id", "a1"}, {"title", "B"}}, true},
        {"built by hand, then a record", nullptr, {{"id", "a1"}, {"title", "B"}}, false},
        {"record names another id", {{"id", "old"}, {"title", "A"}}, {{"id", "a1"}, {"title", "B"}}, false},
        {"record without an id", {{"title", "A"}}, {{"title", "B"}}, false},
    };
    for (const auto& c : cases) {
        ItemRegistry reg;
        {
            PortalItem first = c.first.is_null() ? item("a1") : PortalItem::from_json(c.first);
            first.id = "a1";
            const auto rec = reg.register_item(first);
            EXPECT_EQ(rec->item_id(), "a1") << c.label;
            EXPECT_EQ(rec->item_id().data() == first.raw.text("id").data(), c.views_record) << c.label;
            PortalItem refreshed = PortalItem::from_json(c.refreshed);
            refreshed.id = "a1";
            EXPECT_EQ(reg.register_item(refreshed), rec) << c.label;
        }
        const auto rec = reg.get("a1");
        ASSERT_NE(rec, nullptr) << c.label;
        EXPECT_EQ(rec->item_id(), "a1") << c.label;
        EXPECT_EQ(rec->item().id, "a1") << c.label;
        EXPECT_EQ(rec->item().title, "B") << c.label;
        EXPECT_EQ(reg.all_ids(), ItemRegistry::IdSet{"a1"}) << c.label;
        EXPECT_TRUE(reg.update_status("a1", ItemStatus::SUCCESS)) << c.label;
        EXPECT_EQ(reg.success_ids(), ItemRegistry::IdSet{"a1"}) << c.label;
        EXPECT_EQ(reg.records().size(), 1u) << c.label;
    }
}

// What the registry holds for each discovered item beside the item's own record, which the run's
// item list already holds: a record of the item's outcome and its place in the registry's index.
// A lock and an id of its own in every record, room for texts few items have, and a tree node an
// item for the index, were most of a large run's registry.
TEST(ItemRegistryMemory, ADiscoveredItemCostsTheRegistryLittleBesideItsRecord) {
    constexpr int kItems = 2000;
    std::vector<PortalItem> items;
    items.reserve(kItems);
    for (int n = 0; n < kItems; ++n)
        items.push_back(PortalItem::from_json({{"id", fmt::format("{:032x}", n)},
                                               {"title", "Parcels"},
                                               {"type", "Feature Service"},
                                               {"owner", "gis_admin"},
                                               {"tags", {"water", "parcels"}},
                                               {"typeKeywords", {"Data", "Hosted Service"}}}));
    const long long before = vellumir::testing::live_bytes;
    {
        ItemRegistry registry;
        for (const auto& item : items) registry.register_item(item);
        const long long per_item = (vellumir::testing::live_bytes - before) / kItems;
        EXPECT_LT(per_item, 160) << "bytes the registry holds per item: " << per_item;
        // Every id is still found after the index grew past its first sizes, and an id never
        // registered is not.
        for (const auto& item : items) {
            const auto rec = registry.get(item.id);
            ASSERT_NE(rec, nullptr) << item.id;
            EXPECT_EQ(rec->item_id(), item.id);
        }
        EXPECT_EQ(registry.get(fmt::format("{:032x}", kItems)), nullptr);
        EXPECT_EQ(registry.all_ids().size(), static_cast<std::size_t>(kItems));
        EXPECT_EQ(registry.get(items[7].id)->item_id(), items[7].id);
        EXPECT_TRUE(registry.get(items[7].id)->item().raw.shares_with(items[7].raw));
    }
    EXPECT_EQ(vellumir::testing::live_bytes, before);
}

TEST(ItemRegistryThreads, RacingAttemptsNeverUndoASuccess) {
    auto reg = std::make_shared<ItemRegistry>();
    constexpr int kItems = 50;
    for (int i = 0; i < kItems; ++i) reg->register_item(item(std::to_string(i)));

    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([reg, t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int round = 0; round < 20; ++round)
                for (int i = 0; i < kItems; ++i) {
                    const std::string id = std::to_string(i);
                    switch ((t + round + i) % 4) {
                        case 0: reg->update_status(id, ItemStatus::SUCCESS); break;
                        case 1: reg->update_status(id, ItemStatus::FAILED, {.is_final = true}); break;
                        case 2: reg->update_status(id, ItemStatus::IN_PROGRESS); break;
                        default:
                            (void)reg->pipeline_processed_count();
                            reg->get(id)->set_flag("conn_failure_warning", true);
                    }
                }
        });
    go = true;
    for (auto& t : threads) t.join();
    // Every item saw a success at some point, and nothing may have replaced it.
    EXPECT_EQ(reg->success_count(), static_cast<std::size_t>(kItems));
    EXPECT_EQ(reg->failed_count(), 0u);
    EXPECT_EQ(reg->pipeline_processed_count(), static_cast<std::size_t>(kItems));
}

}  // namespace
}  // namespace vellumir
