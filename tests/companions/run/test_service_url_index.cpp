/*
 * Compares ServiceUrlIndex with a std::map built from the same items, which serves as the
 * reference for size, order, iteration and find(). Each table row supplies items and extra probes,
 * and the main test asks both structures the same questions. A second test builds the index from
 * literal keys, and a third measures the heap it takes for each service. The items are declared
 * before the index in these tests and so outlive it.
 */
#include "companions/run/item_utils.hpp"
#include "companions/run/service_url_index.hpp"
#include "support/heap_counts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vellumir {
namespace {

// An empty url is left out of the JSON altogether, so such an item is built from a record that has
// no url member.
PortalItem url_index_item(const std::string& id, const std::string& url) {
    nlohmann::json j{{"id", id}, {"title", "T " + id}, {"type", "Feature Service"}, {"owner", "o"}};
    if (!url.empty()) j["url"] = url;
    return PortalItem::from_json(j);
}

// The index as it was: a tree of lowered copies of each URL, the first item of a key kept.
std::map<std::string, RecordText> url_tree_of(const std::vector<PortalItem>& items) {
    // Items without a URL are skipped here, so the later size comparison also shows that the index
    // leaves them out. Since emplace does not overwrite, a later item with the same key changes
    // nothing.
    std::map<std::string, RecordText> tree;
    for (const auto& item : items)
        if (!item.url.empty()) tree.emplace(service_url_key(item.url), item.id);
    return tree;
}

struct UrlIndexCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> items;  // (id, url)
    std::vector<std::string> probes;                         // asked beside every key and its variants
};

const std::string kIndexHost = "https://Services.Example.com/Org/ArcGIS/rest/services";

std::vector<UrlIndexCase> url_index_table() {
    std::vector<UrlIndexCase> table;
    table.push_back({"one service under four spellings: the first item of the key wins",
                     {{"a", kIndexHost + "/Roads/FeatureServer"},
                      {"b", kIndexHost + "/roads/featureserver"},
                      {"c", kIndexHost + "/Roads/FeatureServer/"},
                      {"d", kIndexHost + "/Roads/FeatureServer?token=x"}},
                     {}});
    // The same service as in the row above, but now the spelling with a query comes first, so its
    // id d is the one to keep.
    table.push_back({"the first item a URL whose key is a text of its own",
                     {{"d", kIndexHost + "/Roads/FeatureServer?token=x"},
                      {"a", kIndexHost + "/Roads/FeatureServer"},
                      {"c", kIndexHost + "/ROADS/FeatureServer//"}},
                     {}});
    // Sorting the URLs as written gives @, B, _, a, while sorting the lowered keys gives @, _, a,
    // b, so an index ordered by the original text would fail here. The last probe is split into
    // two literals because a hex escape would otherwise take the b as another digit.
    table.push_back({"letters that sort apart once lowered, and bytes past ASCII",
                     {{"up", "https://h/B"},
                      {"low", "https://h/a"},
                      {"under", "https://h/_"},
                      {"at", "https://h/@"},
                      {"umlaut", "https://h/\xc3\x84RGER/MapServer"},
                      {"acute", "HTTPS://H/\xc3\x89T\xc3\x89/FeatureServer//"}},
                     {"https://h/b", "https://h/B", "https://h/\xc3\xa4rger/mapserver", "https://h/\xc3\xa9t\xc3\xa9/featureserver",
                      "https://h/\xff" "b"}});
    // The character - sorts before /, so the Roads-x key falls between the Roads folder and the
    // services below it. A search that treats a folder and its contents as neighbours would go
    // wrong here.
    table.push_back({"empty keys, an item without a URL, keys that are prefixes of each other",
                     {{"query", "?only=query"},
                      {"slash", "/"},
                      {"none", ""},
                      {"folder", kIndexHost + "/Roads"},
                      {"svc", kIndexHost + "/Roads/FeatureServer"},
                      {"svc2", kIndexHost + "/Roads/FeatureServer2"},
                      {"dash", kIndexHost + "/Roads-x/FeatureServer"}},
                     {"", kIndexHost, "https://services.example.com/org/arcgis/rest/services/roads/featureserver/0"}});
    UrlIndexCase generated{"a generated organization", {}, {"https://", "zzz"}};
    const char* kinds[] = {"FeatureServer", "MapServer", "VectorTileServer", "featureserver/"};
    for (int n = 0; n < 300; ++n) {
        std::string url = kIndexHost + "/Folder" + std::to_string(n % 7) + "/Svc" + std::to_string(n / 4) + "/" + kinds[n % 4];
        if (n % 11 == 0) url += "?f=json";
        // Replaces the URL built above, including any query, to make keys that can collide. Item
        // 26 becomes folder5/svc3/FeatureServer, the same key as item 12 with Folder5/Svc3, so
        // item 12 must win.
        if (n % 13 == 0) url = kIndexHost + "/folder" + std::to_string(n % 7) + "/svc" + std::to_string(n / 8) + "/" + kinds[0];
        generated.items.emplace_back(fmt::format("{:032x}", n), url);
    }
    table.push_back(std::move(generated));
    table.push_back({"no item with a URL", {{"none", ""}}, {"", "x"}});
    return table;
}

// Changes ASCII letters alone and leaves other bytes as they are, so the result does not depend on
// the locale.
std::string url_index_upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

TEST(ServiceUrlIndex, AnswersAsTheTreeOfLoweredCopiesDid) {
    for (const auto& c : url_index_table()) {
        SCOPED_TRACE(c.name);
        std::vector<PortalItem> items;
        for (const auto& [id, url] : c.items) items.push_back(url_index_item(id, url));
        const auto tree = url_tree_of(items);
        const ServiceUrlIndex index(items);

        // Has to hold before the loop below, which uses the tree's positions as places in the
        // index. Place 0 is the smallest key in byte order.
        ASSERT_EQ(index.size(), tree.size());
        std::size_t at = 0;
        for (const auto& [key, id] : tree) {
            EXPECT_EQ(index.key(at), key) << "place " << at;
            EXPECT_EQ(index.id(at), id) << key;
            ++at;
        }
        std::vector<std::pair<std::string, std::string>> walked;
        for (const auto& [key, id] : index) walked.emplace_back(key, id.str());
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& [key, id] : tree) expected.emplace_back(key, id.str());
        EXPECT_EQ(walked, expected);

        // Besides exact keys, asks for near misses on both sides: longer, shorter, cut in half and
        // in capitals. The items' original URLs go in unchanged as well; find() must not lower
        // them, because the tree does not.
        std::vector<std::string> asked = c.probes;
        for (const auto& [key, id] : tree)
            for (const auto& variant : {key, key + "/", key + "/0", key.substr(0, key.size() / 2), url_index_upper(key),
                                        key.empty() ? key : key.substr(0, key.size() - 1)})
                asked.push_back(variant);
        for (const auto& [id, url] : c.items) asked.push_back(url);
        for (const auto& key : asked) {
            const auto it = tree.find(key);
            const RecordText* found = index.find(key);
            if (it == tree.end()) {
                EXPECT_EQ(found, nullptr) << "'" << key << "' found " << (found ? found->str() : "");
            } else {
                ASSERT_NE(found, nullptr) << "'" << key << "'";
                EXPECT_EQ(*found, it->second) << "'" << key << "'";
            }
        }
    }
}

// Keys given as they are (as a test or a copy gives them) are compared as they are: one with
// capitals is not the lowered URL's.
TEST(ServiceUrlIndex, KeysGivenAsTheyAreAreComparedAsTheyAre) {
    // The repeated key keeps its first id, so three entries give a size of 2. Capital R sorts
    // before a, which puts the Roads key at place 0.
    const ServiceUrlIndex index{{"https://h/Roads", "given"}, {"https://h/a", "first"}, {"https://h/a", "second"}};
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index.key(0), "https://h/Roads");
    ASSERT_NE(index.find("https://h/Roads"), nullptr);
    EXPECT_EQ(*index.find("https://h/Roads"), "given");
    EXPECT_EQ(index.find("https://h/roads"), nullptr);
    ASSERT_NE(index.find("https://h/a"), nullptr);
    EXPECT_EQ(*index.find("https://h/a"), "first");
}

// What the index holds for each service beside the item's own record: two views, where a tree
// node and a lowered copy of the URL each were most of it.
TEST(ServiceUrlIndexMemory, AServiceCostsTheIndexTwoViewsOfItsRecord) {
    constexpr int kServices = 2000;
    std::vector<PortalItem> items;
    items.reserve(kServices);
    for (int n = 0; n < kServices; ++n)
        items.push_back(url_index_item(fmt::format("{:032x}", n),
                                       fmt::format("https://services9.example.com/AbCdEf0123456789/ArcGIS/rest/services/"
                                                   "Parcels_{}/FeatureServer",
                                                   n)));
    // Taken after the items are built, so the difference measured below is the index's own memory.
    const long long before = vellumir::testing::live_bytes;
    {
        const auto index = build_service_url_index(items);
        // Two views of a pointer and a length take 32 bytes on a 64-bit build. The division rounds
        // down, so the limit of 40 means that the whole index stays below 80,000 bytes for 2000
        // services.
        const long long per_service = (vellumir::testing::live_bytes - before) / kServices;
        EXPECT_LT(per_service, 40) << "bytes the index holds per service: " << per_service;
        EXPECT_EQ(index.size(), static_cast<std::size_t>(kServices));
    }
    // The inner scope has destroyed the index by now, so its memory must be back to the baseline
    // while the items are still alive.
    EXPECT_EQ(vellumir::testing::live_bytes, before);
}

}  // namespace
}  // namespace vellumir
