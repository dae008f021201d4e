#include "companions/item/item_id_index.hpp"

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

}  // namespace
}  // namespace vellumir
