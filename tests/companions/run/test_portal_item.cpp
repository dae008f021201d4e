/*
 * Checks the JSON record that a PortalItem carries in raw. Copies of an item share one record
 * until edit() is called on one of them, which gives that copy a record of its own. The tests
 * build an item with sample(), copy it, edit some copies and compare them with the untouched
 * original. Others read records of different shapes back member by member and whole, and the last
 * two take the sharing into ItemRegistry and onto six threads at once.
 */
#include "companions/run/item_registry.hpp"
#include "companions/run/portal_item.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

using nlohmann::json;

// The number 7 sits among the tags so that two views of the record differ: the parsed tags keep
// the two strings, while raw still holds all three entries.
PortalItem sample() {
    return PortalItem::from_json(json{{"id", "a1"},
                                      {"title", "Parcels"},
                                      {"type", "Feature Service"},
                                      {"tags", {"water", 7, "parks"}},
                                      {"size", 2048},
                                      {"categories", {"/Categories/Water"}}});
}

TEST(ItemJson, CopiesShareOneRecordUntilOneIsEdited) {
    const PortalItem original = sample();
    PortalItem copy = original;
    PortalItem second = original;
    EXPECT_TRUE(copy.raw.shares_with(original.raw));

    // The original and second still share this record, so edit() has to separate copy from them
    // before the write. The erase on second then separates it too, leaving three records with
    // different contents.
    copy.raw.edit()["categories"] = json::array({"/Categories/Parks"});
    second.raw.edit().erase("size");

    // Each edit lands on its own copy only; the original record is as the portal answered it.
    EXPECT_FALSE(copy.raw.shares_with(original.raw));
    EXPECT_FALSE(second.raw.shares_with(original.raw));
    EXPECT_EQ(original.raw["categories"], json({"/Categories/Water"}));
    // The default 0 differs from the stored 2048, so a size lost through the erase on second would
    // show here.
    EXPECT_EQ(original.raw.value("size", 0), 2048);
    EXPECT_EQ(copy.raw["categories"], json({"/Categories/Parks"}));
    EXPECT_EQ(copy.raw.value("size", 0), 2048);
    EXPECT_FALSE(second.raw.contains("size"));
    EXPECT_EQ(second.raw["categories"], json({"/Categories/Water"}));

    // A second edit of a copy keeps its first one.
    copy.raw.edit()["title"] = "Renamed";
    EXPECT_EQ(copy.raw["title"], "Renamed");
    EXPECT_EQ(copy.raw["categories"], json({"/Categories/Parks"}));
    EXPECT_EQ(original.raw["title"], "Parcels");
}

TEST(ItemJson, ReadsNeverAddMembersAndAnEmptyRecordIsAnObject) {
    struct Case {
        const char* name;
        ItemJson raw;
        // What size() must report: members for an object, elements for an array, 1 for a plain
        // string. A null member counts too, so the object with id and owner has size 2.
        std::size_t size;
    };
    const Case cases[] = {{"default", ItemJson(), 0},
                          {"object", ItemJson(json{{"id", "x"}, {"owner", nullptr}}), 2},
                          {"array", ItemJson(json::array({1, 2})), 2},
                          {"text", ItemJson(json("just text")), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing key reads as null even on an array or a text, where the string subscript of a
        // const nlohmann::json would throw a type_error.
        EXPECT_TRUE(c.raw["missing"].is_null());
        // value() is asked of objects alone, because nlohmann's own value() throws on any other
        // type.
        if (c.raw.is_object()) {
            EXPECT_EQ(c.raw.value("missing", std::string("fallback")), "fallback");
        }
        // Checked after the reads above, so a subscript that inserted its key would show as a size
        // one too large.
        EXPECT_EQ(c.raw.size(), c.size);
        EXPECT_FALSE(c.raw.contains("missing"));
        EXPECT_EQ(c.raw.find("missing"), c.raw.end());
    }
    const ItemJson empty;
    EXPECT_TRUE(empty.is_object());
    EXPECT_EQ(empty.dump(), "{}");
    EXPECT_EQ(static_cast<const json&>(empty), json::object());

    ItemJson grown;
    grown.edit()["id"] = "new";
    EXPECT_EQ(grown.dump(), R"({"id":"new"})");
    EXPECT_EQ(empty.dump(), "{}") << "the shared empty record stays empty";
}

TEST(ItemJson, BuildingAnItemKeepsEveryFieldOfTheRecord) {
    const PortalItem item = sample();
    EXPECT_EQ(item.id, "a1");
    EXPECT_EQ(item.tags, (std::vector<std::string>{"water", "parks"}));
    EXPECT_EQ(item.size, 2048);
    EXPECT_EQ(item.raw["tags"], json({"water", 7, "parks"}));
    EXPECT_EQ(item.raw.value("type", ""), "Feature Service");
    EXPECT_EQ(item.raw.dump(), sample().raw.dump());
}

// The record is kept packed and decoded on each read: every kind of value reads back as the
// portal sent it, member by member and whole, and the packed form is no larger than the JSON text.
TEST(ItemJson, EveryValueReadsBackAsThePortalSentIt) {
    // Values that a careless encoding would change: 9007199254740993 is 2^53 + 1, which a double
    // rounds to 9007199254740992, and 18446744073709551615 does not fit a signed 64-bit integer.
    // The lone byte e9 is not valid UTF-8.
    const json full = {{"id", "0123456789abcdef0123456789abcdef"},
                       {"title", "Parcels \u00e9t\u00e9 \"quoted\""},
                       {"empty", ""},
                       {"invalid_utf8", std::string("caf\xe9")},
                       {"size", 9007199254740993LL},
                       {"negative", -42},
                       {"unsigned", 18446744073709551615ULL},
                       {"ratio", 0.1},
                       {"protected", true},
                       {"thumbnail", nullptr},
                       {"tags", {"water", 7, nullptr}},
                       {"extent", {{-123.1, 45.2}, {-122.4, 45.9}}},
                       {"properties", {{"nested", {{"deep", {1, 2, 3}}}}, {"flag", false}}},
                       {"", "empty key"}};
    const ItemJson raw(full);
    EXPECT_EQ(raw.get(), full);
    EXPECT_EQ(raw.size(), full.size());
    // The replace handler is needed because the default one throws on the invalid byte. Comparing
    // text also catches a number that changed its type, since nlohmann treats 7 and 7.0 as equal
    // but prints them differently.
    EXPECT_EQ(raw.dump(-1, ' ', false, json::error_handler_t::replace),
              full.dump(-1, ' ', false, json::error_handler_t::replace));
    for (const auto& [key, value] : full.items()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(raw.contains(key));
        EXPECT_EQ(raw[key], value);
        EXPECT_EQ(*raw.find(key), value);
        EXPECT_EQ(raw.at(key), value);
    }
    EXPECT_EQ(raw["invalid_utf8"].get<std::string>(), std::string("caf\xe9"));
    EXPECT_EQ(raw.value("size", std::int64_t{0}), 9007199254740993LL);
    EXPECT_THROW((void)raw.at("missing"), json::out_of_range);
    EXPECT_LE(raw.packed_size(), full.dump(-1, ' ', false, json::error_handler_t::replace).size());
}

TEST(ItemJson, TheRegistryKeepsTheItemsOwnRecord) {
    ItemRegistry registry;
    const PortalItem item = sample();
    registry.register_item(item);
    EXPECT_TRUE(registry.get("a1")->item().raw.shares_with(item.raw));
    // A refresh takes the newer record; the earlier holder's copy is untouched.
    PortalItem refreshed = item;
    // This edit separates refreshed from the record the registry shares with item, so the registry
    // sees the new title through the second register_item call.
    refreshed.raw.edit()["title"] = "Parcels 2";
    registry.register_item(refreshed);
    EXPECT_EQ(registry.get("a1")->item().raw["title"], "Parcels 2");
    EXPECT_EQ(item.raw["title"], "Parcels");
}

TEST(ItemJsonThreads, EditingOneCopyWhileOthersReadTheSharedRecord) {
    const PortalItem original = sample();
    std::vector<std::thread> threads;
    // One slot for each thread, so the counters need neither a lock nor atomics; they are read
    // after the joins.
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&original, &mismatches, t] {
            for (int round = 0; round < 200; ++round) {
                PortalItem mine = original;  // copied on this thread, shared with every other
                if (t % 2 == 0) mine.raw.edit()["round"] = round;
                if (mine.raw.value("title", "") != "Parcels") ++mismatches[static_cast<std::size_t>(t)];
                // The default -1 lies outside the rounds 0 to 199, so a lost edit counts as a
                // mismatch.
                if (t % 2 == 0 && mine.raw.value("round", -1) != round) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
    EXPECT_FALSE(original.raw.contains("round"));
}

}  // namespace
}  // namespace vellumir
