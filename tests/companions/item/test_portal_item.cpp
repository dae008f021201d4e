#include "companions/run/item_registry.hpp"
#include "companions/item/portal_item.hpp"
#include "support/live_blocks.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

using vellumir::testing::live_blocks;

using nlohmann::json;

// A record as the deep scan keeps it: the common keys, the content status, typical values (each
// under 128 bytes packed).
json scanned_record() {
    return {{"tags", {"water", "parcels"}},
            {"id", "0123456789abcdef0123456789abcdef"},
            {"title", "Parcels 2024"},
            {"type", "Feature Service"},
            {"name", "Parcels_2024"},
            {"owner", "gis_admin"},
            {"typeKeywords", {"Data", "Feature Access", "Hosted Service", "Service"}},
            {"description", "<p>Parcel boundaries of the county, updated nightly.</p>"},
            {"modified", 1700000000000LL},
            {"url", "https://services.example.com/x1/rest/services/Parcels_2024/FeatureServer"},
            {"size", 2048000},
            {"thumbnail", "thumbnail/thumbnail.png"},
            {"protected", false},
            {"created", 1690000000000LL},
            {"access", "org"},
            {"categories", json::array()},
            {"content_status", ""}};
}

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

    copy.raw.edit()["categories"] = json::array({"/Categories/Parks"});
    second.raw.edit().erase("size");

    // Each edit lands on its own copy only; the original record is as the portal answered it.
    EXPECT_FALSE(copy.raw.shares_with(original.raw));
    EXPECT_FALSE(second.raw.shares_with(original.raw));
    EXPECT_EQ(original.raw["categories"], json({"/Categories/Water"}));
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
        std::size_t size;
    };
    const Case cases[] = {{"default", ItemJson(), 0},
                          {"object", ItemJson(json{{"id", "x"}, {"owner", nullptr}}), 2},
                          {"array", ItemJson(json::array({1, 2})), 2},
                          {"text", ItemJson(json("just text")), 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.raw["missing"].is_null());
        if (c.raw.is_object()) {
            EXPECT_EQ(c.raw.value("missing", std::string("fallback")), "fallback");
        }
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

// The record is kept packed and decoded on each read: every kind of value, and every kind of key
// (common or not), reads back as the portal sent it, member by member and whole, and the packed
// form is no larger than the JSON text.
TEST(ItemJson, EveryValueReadsBackAsThePortalSentIt) {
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
    struct Case {
        const char* name;
        json record;
    };
    const Case cases[] = {
        {"every kind of value", full},
        {"as the deep scan keeps it", scanned_record()},
        {"only keys outside the common ones", {{"ownerFolder", "f1"}, {"snippet", "s"}, {"numViews", 12}}},
        {"prefixes and extensions of common keys",
         {{"tag", 1}, {"tagsX", 2}, {"i", 3}, {"ids", 4}, {"content", 5}, {"content_statusX", 6}, {"Title", 7}}},
        {"common keys beside their prefixes", {{"tag", "short"}, {"tags", {"long"}}, {"i", 0}, {"id", "x"}}},
        {"only the empty key", {{"", nullptr}}},
        {"a long key", {{std::string(300, 'k'), "v"}, {"id", "x"}}},
        {"an empty object", json::object()},
        {"an array", json::array({1, "two", json::object({{"id", 3}})})},
        {"a string", "just text"},
        {"a number", 42},
        {"null", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json& record = c.record;
        const ItemJson raw(record);
        EXPECT_EQ(raw.get(), record);
        EXPECT_EQ(raw.type(), record.type());
        EXPECT_EQ(raw.size(), record.size());
        EXPECT_EQ(raw.dump(-1, ' ', false, json::error_handler_t::replace),
                  record.dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_LE(raw.packed_size(), record.dump(-1, ' ', false, json::error_handler_t::replace).size());
        if (!record.is_object()) continue;
        for (const auto& [key, value] : record.items()) {
            SCOPED_TRACE(key);
            EXPECT_TRUE(raw.contains(key));
            EXPECT_EQ(raw[key], value);
            EXPECT_EQ(*raw.find(key), value);
            EXPECT_EQ(raw.at(key), value);
        }
        // Keys the record lacks, common or not, are missing.
        for (const char* key : {"id", "tags", "content_status", "tag", "", "missing"}) {
            if (record.contains(key)) continue;
            SCOPED_TRACE(key);
            EXPECT_FALSE(raw.contains(key));
            EXPECT_EQ(raw.find(key), raw.end());
            EXPECT_TRUE(raw[key].is_null());
        }
    }
    const ItemJson raw(full);
    EXPECT_EQ(raw["invalid_utf8"].get<std::string>(), std::string("caf\xe9"));
    EXPECT_EQ(raw.value("size", std::int64_t{0}), 9007199254740993LL);
    EXPECT_THROW((void)raw.at("missing"), json::out_of_range);
}

// A discovered record holds little beyond its values: its keys are no longer written out in every
// record, and it is one heap block, shared by its copies and freed with the last of them.
TEST(ItemJson, ADiscoveredRecordHoldsItsValuesInOneBlock) {
    const json record = scanned_record();
    std::size_t values = 0;
    for (const auto& member : record) values += json::to_msgpack(member).size();

    // Blocks held after each step, checked at the end: a failed check allocates its message.
    const long before = live_blocks;
    ItemJson raw(record);
    const long built = live_blocks - before;
    ItemJson copy = raw;
    const long copied = live_blocks - before;
    long edited_blocks = 0;
    bool renamed = false;
    {
        ItemJson edited = raw;
        edited.edit()["title"] = "Renamed";
        edited_blocks = live_blocks - before;
        renamed = edited["title"] == "Renamed";
    }
    const long edit_gone = live_blocks - before;
    raw = ItemJson();
    const bool kept = copy.get() == record;
    copy = std::move(raw);
    const long all_gone = live_blocks - before;

    // A key code and a one-byte length per member.
    EXPECT_LE(ItemJson(record).packed_size(), values + 2 * record.size());
    EXPECT_EQ(built, 1);
    EXPECT_EQ(copied, 1) << "a copy shares the record";
    EXPECT_EQ(edited_blocks, 2) << "an edit gives the copy a record of its own";
    EXPECT_TRUE(renamed);
    EXPECT_EQ(edit_gone, 1) << "the edited record is freed with its copy";
    EXPECT_TRUE(kept);
    EXPECT_EQ(all_gone, 0) << "the record is freed with its last copy";
}

// An item's texts are read out of its record in place: building an item adds no heap block to
// its record's, a copy adds none, and the texts stay readable after every other holder of the
// record is gone or has edited its own copy.
TEST(PortalItemTexts, AreViewsOfTheRecordSharedByEveryCopy) {
    json record = scanned_record();
    record["tags"] = {"water", "parcels"};
    const long before = live_blocks;
    auto item = std::make_unique<PortalItem>(PortalItem::from_json(record));
    const long built = live_blocks - before;
    auto copy = std::make_unique<PortalItem>(*item);
    const long copied = live_blocks - before;
    copy->raw.edit()["title"] = "Renamed";
    item.reset();
    const std::string id(copy->id), title(copy->title), url(copy->url);
    const std::vector<std::string> tags = copy->tags, keywords = copy->typeKeywords;

    EXPECT_EQ(built, 2) << "the record and the item itself";
    EXPECT_EQ(copied, 3) << "a copy of the item shares the record and its texts";
    EXPECT_EQ(id, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(title, "Parcels 2024") << "an edit of the record leaves the texts read from it";
    EXPECT_EQ(url, "https://services.example.com/x1/rest/services/Parcels_2024/FeatureServer");
    EXPECT_EQ(tags, (std::vector<std::string>{"water", "parcels"}));
    EXPECT_EQ(keywords, (std::vector<std::string>{"Data", "Feature Access", "Hosted Service", "Service"}));
    EXPECT_EQ(copy->owner, "gis_admin");
    EXPECT_EQ(copy->type, "Feature Service");
}

// An item read again from the portal (the full scan's refresh) takes over the earlier read's texts
// where they did not change, so that what a list keeps of the item (its id, its title) keeps no
// second record alive; a text that changed, and the record itself, are the fresh read's.
TEST(PortalItemTexts, AFreshReadSharesTheTextsThatDidNotChange) {
    struct Case {
        const char* label;
        json changes;  // members of the fresh record that differ from the earlier one
        std::vector<const char*> changed;
    };
    const std::vector<Case> cases = {
        {"nothing changed", json::object(), {}},
        {"renamed", {{"title", "Parcels 2025"}}, {"title"}},
        {"retagged and moved", {{"tags", {"water"}}, {"url", "https://services.example.com/x2"}}, {"tags", "url"}},
        {"new keywords", {{"typeKeywords", {"Data"}}}, {"typeKeywords"}},
    };
    const PortalItem earlier = PortalItem::from_json(scanned_record());
    for (const auto& c : cases) {
        json fresh_record = scanned_record();
        fresh_record["orgId"] = "o1";  // the item's own page says more than a search does
        fresh_record.update(c.changes);
        PortalItem fresh = PortalItem::from_json(fresh_record);
        fresh.share_texts_with(earlier);

        const auto changed = [&](const char* name) {
            return std::find_if(c.changed.begin(), c.changed.end(), [&](const char* n) { return std::string(n) == name; }) !=
                   c.changed.end();
        };
        const auto views_earlier = [](const auto& text, const auto& earlier_text) {
            return !text.empty() && &*text.begin() == &*earlier_text.begin();
        };
        EXPECT_TRUE(views_earlier(fresh.id, earlier.id)) << c.label;
        EXPECT_TRUE(views_earlier(fresh.owner, earlier.owner)) << c.label;
        EXPECT_TRUE(views_earlier(fresh.type, earlier.type)) << c.label;
        EXPECT_EQ(views_earlier(fresh.title, earlier.title), !changed("title")) << c.label;
        EXPECT_EQ(views_earlier(fresh.url, earlier.url), !changed("url")) << c.label;
        EXPECT_EQ(fresh.tags.vec() == earlier.tags.vec(), !changed("tags")) << c.label;
        EXPECT_EQ(fresh.typeKeywords.vec() == earlier.typeKeywords.vec(), !changed("typeKeywords")) << c.label;
        EXPECT_EQ(fresh.title, fresh_record["title"].get<std::string>()) << c.label;
        EXPECT_EQ(fresh.tags.vec(), fresh_record["tags"].get<std::vector<std::string>>()) << c.label;
        EXPECT_EQ(fresh.raw["orgId"], "o1") << c.label << ": the record is the fresh one";

        // Only the texts are kept: the fresh record goes with the fresh item.
        const long before = live_blocks;
        RecordText kept_id, kept_owner;
        {
            PortalItem again = PortalItem::from_json(fresh_record);
            again.share_texts_with(earlier);
            kept_id = again.id;
            kept_owner = again.owner;
        }
        EXPECT_EQ(live_blocks, before) << c.label;
        EXPECT_EQ(kept_id, "0123456789abcdef0123456789abcdef") << c.label;
    }
}

// Texts and lists of texts as the portal may send them: every length of MessagePack string, long
// lists, values of other kinds, and members that are missing.
TEST(PortalItemTexts, ReadEveryFormOfTextAndLeaveOutOtherValues) {
    const std::string s31(31, 'a'), s32(32, 'b'), s255(255, 'c'), s256(256, 'd'), s70k(70000, 'e');
    std::vector<std::string> many;
    for (int i = 0; i < 70; ++i) many.push_back("kw" + std::to_string(i));
    struct Case {
        const char* name;
        json id;
        json tags;
        std::string want_id;
        std::vector<std::string> want_tags;
    };
    const Case cases[] = {
        {"short", "a1", {"x"}, "a1", {"x"}},
        {"a 31-byte text", s31, {s31}, s31, {s31}},
        {"a 32-byte text", s32, {s32, s255}, s32, {s32, s255}},
        {"a 256-byte text", s256, {s256}, s256, {s256}},
        {"a 70,000-byte text", s70k, {s70k, "y"}, s70k, {s70k, "y"}},
        {"a list of 70", "a1", many, "a1", many},
        {"empty", "", json::array(), "", {}},
        {"other kinds", 42, {"water", 7, nullptr, {{"k", "v"}}, "parks"}, "", {"water", "parks"}},
        {"null", nullptr, nullptr, "", {}},
        {"a text where a list belongs", {"a", "b"}, "water", "", {}},
        {"non-ASCII", "\u00e9t\u00e9", {"caf\u00e9"}, "\u00e9t\u00e9", {"caf\u00e9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PortalItem item = PortalItem::from_json(json{{"id", c.id}, {"tags", c.tags}, {"title", "T"}});
        EXPECT_EQ(item.id, c.want_id);
        EXPECT_EQ(item.id.size(), c.want_id.size());
        EXPECT_EQ(item.tags, c.want_tags);
        EXPECT_EQ(item.tags.size(), c.want_tags.size());
        EXPECT_EQ(item.title, "T");
        EXPECT_EQ(item.raw["id"], c.id) << "the record keeps what the portal sent";
    }
    const PortalItem missing = PortalItem::from_json(json::object());
    EXPECT_TRUE(missing.id.empty());
    EXPECT_TRUE(missing.typeKeywords.empty());
    EXPECT_EQ(missing.typeKeywords.begin(), missing.typeKeywords.end());
}

// Texts set in code read and compare as strings do, and a list grows as a vector would.
TEST(PortalItemTexts, AssignedTextsBehaveAsStrings) {
    PortalItem item;
    item.id = std::string("b2");
    item.title = "Roads";
    item.tags = {"a", "b"};
    item.tags.push_back("c");
    PortalItem other = item;
    other.title = "Rivers";

    EXPECT_EQ(item.title, "Roads") << "assigning to a copy leaves the first";
    EXPECT_EQ(other.title, std::string("Rivers"));
    EXPECT_LT(other.title, item.title);
    EXPECT_EQ(item.id + "/" + item.title, "b2/Roads");
    EXPECT_EQ("[" + item.id + "]", "[b2]");
    EXPECT_EQ(fmt::format("{} ({})", item.title, item.id), "Roads (b2)");
    EXPECT_EQ(json(item.tags), json({"a", "b", "c"}));
    EXPECT_EQ(json({{"id", item.id}}).dump(), R"({"id":"b2"})");
    EXPECT_EQ(item.tags, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(item.tags[2], "c");
    EXPECT_EQ(item.title.find("ad"), 2U);
    EXPECT_EQ(item.title.substr(1, 2), "oa");
    const std::string_view view = item.title;
    EXPECT_EQ(view, "Roads");
    item.title.clear();
    EXPECT_TRUE(item.title.empty());
    EXPECT_EQ(item.title, "");
}

TEST(ItemJson, TheRegistryKeepsTheItemsOwnRecord) {
    ItemRegistry registry;
    const PortalItem item = sample();
    registry.register_item(item);
    EXPECT_TRUE(registry.get("a1")->item().raw.shares_with(item.raw));
    // A refresh takes the newer record; the earlier holder's copy is untouched.
    PortalItem refreshed = item;
    refreshed.raw.edit()["title"] = "Parcels 2";
    registry.register_item(refreshed);
    EXPECT_EQ(registry.get("a1")->item().raw["title"], "Parcels 2");
    EXPECT_EQ(item.raw["title"], "Parcels");
}

TEST(ItemJsonThreads, EditingOneCopyWhileOthersReadTheSharedRecord) {
    const PortalItem original = sample();
    std::vector<std::thread> threads;
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&original, &mismatches, t] {
            for (int round = 0; round < 200; ++round) {
                PortalItem mine = original;  // copied on this thread, shared with every other
                if (t % 2 == 0) mine.raw.edit()["round"] = round;
                if (mine.raw.value("title", "") != "Parcels") ++mismatches[static_cast<std::size_t>(t)];
                if (t % 2 == 0 && mine.raw.value("round", -1) != round) ++mismatches[static_cast<std::size_t>(t)];
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(6, 0));
    EXPECT_FALSE(original.raw.contains("round"));
}

}  // namespace
}  // namespace vellumir
