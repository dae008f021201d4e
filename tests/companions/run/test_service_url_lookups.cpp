/*
 * Checks two lookups that use the index of service URLs against simpler ways of getting the same
 * answer. ServiceUrlMatcher, built once from an index, must return for a text the ids that a
 * search for each key in turn returns, in the same order. Reading a web scene's layers through the
 * run's state must give what the overload with an explicit index gives, also after the state's
 * index is replaced. Both tables pin some results by hand, so that the reference side is tested
 * too.
 */
#include "companions/run/item_utils.hpp"
#include "companions/run/state.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {
namespace {

using UrlIndex = std::map<std::string, RecordText>;

// The ids of the index's URL keys found in a text, the slow way a notebook's cells were read:
// every key searched for in the text. The matcher must give exactly this.
std::vector<std::string> urls_in_text_reference(const UrlIndex& index, const std::string& text) {
    // Ids come out in key order, not in order of appearance. A key found several times gives its
    // id once, but two keys with the same id give it twice.
    std::vector<std::string> out;
    for (const auto& [url, id] : index)
        if (text.find(url) != std::string::npos) out.emplace_back(id);
    return out;
}

struct UrlTextCase {
    const char* name;
    UrlIndex index;
    std::vector<std::string> texts;
    // What the first text must come to, so that the reference itself is pinned down.
    std::vector<std::string> first_expected;
};

const std::string kLookupBase = "https://services.example.com/org/arcgis/rest/services";

std::vector<UrlTextCase> url_text_table() {
    const std::string roads = kLookupBase + "/roads/featureserver";
    const std::string roads2 = kLookupBase + "/roads/featureserver2";
    const std::string base = kLookupBase + "/base/mapserver";
    std::vector<UrlTextCase> table;
    // The second text is roads2 without its final 2, which is exactly roads, so it must give
    // s-roads and not s-roads2.
    table.push_back({"a key inside code, one that only shares a prefix, and one absent",
                     {{roads, "s-roads"}, {roads2, "s-roads2"}, {base, "s-base"}},
                     {"fl = featurelayer(\"" + roads + "/0\")", "x = '" + roads2.substr(0, roads2.size() - 1) + "'",
                      "nothing here", ""},
                     {"s-roads"}});
    // The first text holds all three keys from the same starting point, and a matcher that stops
    // at the shortest or the longest would lose some. In the last text a second URL begins right
    // after /roads, so matching has to start again in the middle.
    table.push_back({"keys that are prefixes of each other, all found in one place",
                     {{roads, "s-roads"}, {roads2, "s-roads2"}, {kLookupBase + "/roads", "s-folder"}},
                     {roads2 + "/3", roads + "x", kLookupBase + "/road", kLookupBase + "/roads" + roads},
                     {"s-folder", "s-roads", "s-roads2"}});
    // The first text names base twice and roads once. It also contains the key b, in the word
    // base, but not ab. In key order b comes before the URLs, which gives s-b and then s-shared
    // once for each of the two URLs.
    table.push_back({"keys found twice, at the text's end, and ids shared by two keys",
                     {{roads, "s-shared"}, {base, "s-shared"}, {"b", "s-b"}, {"ab", "s-ab"}},
                     {base + " " + base + " " + roads, "ab", "b", "a", "xab"},
                     {"s-b", "s-shared", "s-shared"}});
    // Searching for an empty string succeeds even in an empty text, so s-empty is expected
    // everywhere. The single byte ff is just the start of a key and must not match it.
    table.push_back({"the empty key is in every text, and bytes past ASCII",
                     {{"", "s-empty"}, {"caf\xc3\xa9", "s-cafe"}, {"\xff\xfe", "s-high"}},
                     {"", "un caf\xc3\xa9 noir", "\xff\xfe\xff", "\xff"},
                     {"s-empty"}});
    table.push_back({"an empty index", {}, {"anything", ""}, {}});
    // In zzz the key zz occurs at two overlapping places and still gives one id.
    table.push_back({"a key longer than the text, and a text of one key's first bytes",
                     {{roads, "s-roads"}, {"zz", "s-zz"}},
                     {"https", "z", "zzz", "https://services.example.com"},
                     {}});

    // A generated index: services under folders whose names are prefixes of each other, texts
    // naming some of them inside code, below them and by prefixes only.
    UrlTextCase big{"a generated index", {}, {}, {}};
    const char* kinds[] = {"featureserver", "mapserver", "vectortileserver"};
    std::vector<std::string> keys;
    for (std::size_t s = 0; s < 90; ++s) {
        const std::string key = kLookupBase + "/folder" + std::to_string(s % 7) + "/svc" + std::to_string(s / 3) + "/" +
                                kinds[s % 3];
        keys.push_back(key);
        // Ids repeat after 40 keys, so keys 0, 40 and 80 share s0. The keys themselves are
        // distinct, because s / 3 and the kind together determine s.
        big.index.emplace(key, "s" + std::to_string(s % 40));
    }
    big.index.emplace(kLookupBase + "/folder1", "s-folder1");
    for (std::size_t t = 0; t < 60; ++t) {
        std::string text = "gis = GIS()\n";
        for (std::size_t r = 0; r < t % 6; ++r) {
            // Picks keys in a fixed pattern, so each run sees the same texts. For t = 1 and r = 0
            // this is key 17, folder3/svc5/vectortileserver, written with /0/query behind it.
            // Texts with t divisible by 6 name no key.
            const std::string& key = keys[(t * 17 + r * 11) % keys.size()];
            switch ((t + r) % 4) {
            case 0: text += "layer = '" + key + "'\n"; break;
            case 1: text += key + "/" + std::to_string(r) + "/query?where=1=1 "; break;
            case 2: text += key.substr(0, key.size() - 2) + "\n"; break;  // a prefix only
            default: text += key; break;
            }
        }
        big.texts.push_back(std::move(text));
    }
    table.push_back(std::move(big));
    return table;
}

TEST(ServiceUrlLookups, ANotebookTextFindsTheKeysThatSearchingForEveryKeyFinds) {
    for (const auto& c : url_text_table()) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.texts.empty());
        EXPECT_EQ(urls_in_text_reference(c.index, c.texts.front()), c.first_expected);
        // One matcher serves all texts of a case, so nothing from one text may carry over into the
        // next.
        const ServiceUrlMatcher matcher(c.index);
        std::size_t found = 0;
        for (const auto& text : c.texts) {
            SCOPED_TRACE(text);
            const auto expected = urls_in_text_reference(c.index, text);
            found += expected.size();
            const auto ids = matcher.ids_in(text);
            EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.end()), expected);
        }
        // Guards against a case in which both sides agree just because nothing was found.
        if (!c.index.empty()) {
            EXPECT_GT(found, 0u);
        }
    }
}

PortalItem lookup_scene(const std::string& id) {
    PortalItem scene;
    scene.id = id;
    scene.type = "Web Scene";
    return scene;
}

// A web scene's layers read through the run's own index must be what reading them against a
// copy of that index gives, also when the run's index is replaced between two scenes.
struct SceneLookupCase {
    const char* name;
    std::vector<UrlIndex> indexes;  // the run's index in turn, each asked for every scene
    bool reset_on_replace;          // the replacer resets the sorted ids, as discovery does
    std::vector<std::string> scenes;
    std::vector<std::string> first_expected;  // the first scene against the first index
};

std::vector<SceneLookupCase> scene_lookup_table() {
    // Ids of 32 characters are kept in the expected results although no index contains them. A
    // shorter itemId such as svc-roads counts only while the index in use has it as an id.
    const std::string id_a(32, 'a'), id_b(32, 'b');
    const std::string roads = kLookupBase + "/roads/featureserver";
    const std::string parcels = kLookupBase + "/parcels/featureserver";
    // With both services indexed, this scene gives svc-roads, then svc-parcels through its URL
    // with /0, then id_a. The base map's roads URL repeats an id already found, and short and
    // svc-gone are dropped as unknown.
    const std::string scene_one = R"({"operationalLayers": [{"itemId": "svc-roads"}, {"itemId": "short"},
        {"url": ")" + parcels + R"(/0"}, {"itemId": ")" + id_a + R"("}],
        "baseMap": {"baseMapLayers": [{"url": ")" + roads + R"("}]}, "ground": {"layers": [{"itemId": "svc-gone"}]}})";
    const std::string scene_two = R"({"operationalLayers": [{"itemId": "svc-parcels"},
        {"layers": [{"itemId": "svc-roads"}, {"url": ")" + roads + R"(/2"}]}, {"itemId": ")" + id_b + R"("}]})";
    std::vector<SceneLookupCase> table;
    table.push_back({"one index for every scene",
                     {{{roads, "svc-roads"}, {parcels, "svc-parcels"}}},
                     true,
                     {scene_one, scene_two},
                     {"svc-roads", "svc-parcels", id_a}});
    // The second index also maps x to svc-gone, so the ground layer dropped on the first turn
    // becomes known on the second.
    table.push_back({"an index replaced by a larger one, the ids reset",
                     {{{roads, "svc-roads"}}, {{roads, "svc-roads"}, {parcels, "svc-parcels"}, {"x", "svc-gone"}}},
                     true,
                     {scene_one, scene_two},
                     {"svc-roads", id_a}});
    // The ids sorted for the first index stay in the state here. They include svc-parcels, which
    // the second index no longer has as an id, so using them for the second scene would give a
    // wrong answer. The index shrinks from two entries to one.
    table.push_back({"an index replaced by one of another size, the ids not reset",
                     {{{roads, "svc-roads"}, {parcels, "svc-parcels"}}, {{parcels, "svc-roads"}}},
                     false,
                     {scene_one, scene_two},
                     {"svc-roads", "svc-parcels", id_a}});
    table.push_back({"an empty index, then one", {{}, {{roads, "svc-roads"}}}, true, {scene_one, scene_two}, {id_a}});
    return table;
}

TEST(ServiceUrlLookups, ASceneReadThroughTheRunsIndexGetsWhatACopyOfTheIndexGives) {
    for (const auto& c : scene_lookup_table()) {
        SCOPED_TRACE(c.name);
        // One state lives through all turns of a case, so whatever it keeps from an earlier index
        // is present when the next one arrives.
        auto state = std::make_shared<BackupState>();
        for (std::size_t turn = 0; turn < c.indexes.size(); ++turn) {
            SCOPED_TRACE("index " + std::to_string(turn));
            {
                // The index and its sorted ids change under one hold of the lock, so that no
                // reader holding it sees one without the other. The block ends before the lookups
                // start.
                auto lock = state->lock();
                state->service_url_index = c.indexes[turn];
                if (c.reset_on_replace) state->service_url_ids = {};
            }
            for (std::size_t at = 0; at < c.scenes.size(); ++at) {
                const auto scene = lookup_scene("scene" + std::to_string(at));
                // ordered_json keeps members in the order of the text, so the base map of the
                // first scene is stored before its ground.
                const auto data = nlohmann::ordered_json::parse(c.scenes[at]);
                const auto expected = get_layer_item_ids_ws(scene, data, c.indexes[turn]);
                if (turn == 0 && at == 0) {
                    EXPECT_EQ(expected, c.first_expected);
                }
                EXPECT_EQ(get_layer_item_ids_ws(state, scene, data), expected) << "scene " << at;
            }
        }
    }
}

TEST(ServiceUrlLookups, ASceneThatIsNoObjectIsRefusedThroughTheRunsIndex) {
    auto state = std::make_shared<BackupState>();
    // An array parses as valid JSON but has no layer members to read, and the call must throw
    // instead of returning an empty list.
    EXPECT_THROW(get_layer_item_ids_ws(state, lookup_scene("scene"), nlohmann::ordered_json::array()),
                 std::runtime_error);
}

}  // namespace
}  // namespace vellumir
