#include "companions/item/item_id_index.hpp"
#include "support/heap_counts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir {
namespace {

std::vector<std::string> listed(const ItemIdIndex& index) {
    return {index.begin(), index.end()};
}

PortalItem discovered(const std::string& id) {
    return PortalItem::from_json(nlohmann::json{{"id", id}, {"title", "T " + id}, {"type", "Web Map"}});
}

// Texts given in any order, repeated or empty, read back sorted and once each; lookups match whole
// ids only.
TEST(ItemIdIndex, HoldsEachIdOnceInIdOrder) {
    const ItemIdIndex index{"c3", "a1", "", "b2", "a1", "B2"};
    EXPECT_EQ(listed(index), (std::vector<std::string>{"B2", "a1", "b2", "c3"}));
    EXPECT_EQ(index.size(), 4u);
    EXPECT_FALSE(index.empty());
    struct Case {
        std::string_view id;
        bool held;
    };
    for (const Case c : {Case{"a1", true}, {"B2", true}, {"c3", true}, {"a", false}, {"a1 ", false}, {"A1", false},
                         {"c4", false}, {"", false}})
        EXPECT_EQ(index.contains(c.id), c.held) << "'" << c.id << "'";

    const ItemIdIndex none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), 0u);
    EXPECT_FALSE(none.contains(""));
    EXPECT_FALSE(none.contains("a1"));
}

// Built from the discovered items, the index holds their ids in their own records: no id gets a
// block of its own. An id set in code and an item without an id are taken as they are.
TEST(ItemIdIndex, SharesTheItemsRecords) {
    std::vector<PortalItem> items = {discovered("f6"), discovered("0a"), PortalItem{}, discovered("f6")};
    items[2].title = "no id";
    PortalItem assigned;
    assigned.id = "77";
    items.push_back(assigned);

    const ItemIdIndex index(items);
    EXPECT_EQ(listed(index), (std::vector<std::string>{"0a", "77", "f6"}));
    // Bytes at an item's own id: the id is a view of that item's block, not a copy.
    std::vector<const char*> item_bytes;
    for (const auto& item : items) item_bytes.push_back(item.id.data());
    for (const auto& id : index)
        EXPECT_NE(std::find(item_bytes.begin(), item_bytes.end(), id.data()), item_bytes.end()) << id;
    EXPECT_TRUE(index.contains("77"));
    EXPECT_FALSE(index.contains("no id"));
}

// The ids a run inventories, in any order and more of them than are held apart before a merge:
// each id once, found by its whole text, as the view it was given (no copy), and gone once
// erased, wherever in the set it sat.
TEST(GrowingIdSet, HoldsEachIdOnceAcrossMergesAndFindsTheViewItWasGiven) {
    constexpr int kIds = 5000;  // several merges of the latest ids into the sorted list
    std::vector<PortalItem> items;
    for (int n = 0; n < kIds; ++n) items.push_back(discovered("id" + std::to_string((n * 7919) % kIds)));
    GrowingIdSet set;
    const long long before = testing::live_bytes;
    for (const auto& item : items) EXPECT_TRUE(set.insert(item.id)) << item.id;
    // A set of texts took a node of 48 bytes or more an id.
    EXPECT_LT((testing::live_bytes - before) / kIds, 36) << "bytes held per id";
    for (int n = 0; n < kIds; n += 13) EXPECT_FALSE(set.insert(RecordText(items[n].id.view()))) << "a second time";
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kIds));
    for (const auto& item : items) {
        const RecordText* held = set.find(item.id);
        ASSERT_NE(held, nullptr) << item.id;
        EXPECT_EQ(held->data(), item.id.data()) << "the item's own record, not a copy";
    }
    for (const std::string_view absent : {"id", "id5000", "id1 ", "ID1", ""}) EXPECT_FALSE(set.contains(absent)) << absent;

    // The first id inserted now lies in the sorted list, the last one among the latest.
    for (const std::string_view id : {items.front().id.view(), items.back().id.view(), std::string_view("id4999")}) {
        EXPECT_EQ(set.erase(id), 1u) << id;
        EXPECT_FALSE(set.contains(id)) << id;
        EXPECT_EQ(set.erase(id), 0u) << id;
    }
    EXPECT_EQ(set.size(), static_cast<std::size_t>(kIds - 3));
    EXPECT_TRUE(set.insert(RecordText("id0")));
    EXPECT_EQ(set.count("id0"), 1u);

    const GrowingIdSet listed_ids{"b", "a", "b"};
    EXPECT_EQ(listed_ids.size(), 2u);
    EXPECT_TRUE(GrowingIdSet().empty());
}

}  // namespace
}  // namespace vellumir
