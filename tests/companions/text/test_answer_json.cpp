// Answers from outside read through the one bounded parse: nesting past the bound is refused
// before a tree exists (or, on an item page, marked so that the one record is refused alone),
// what is accepted is the tree nlohmann's own parse makes, and a record just under the bound
// goes through every later walk on a worker thread. Whole numbers read from answers: in range or
// unknown.

#include "companions/text/answer_json.hpp"
#include "companions/net/session.hpp"
#include "companions/item/item_id.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vellumir {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// `depth` containers around the value 1, as text: arrays, objects, or the two in turn.
enum class Shape { Arrays, Objects, Mixed };
std::string nested(std::size_t depth, Shape shape, const std::string& inner = "1") {
    std::string open, close;
    open.reserve(depth * 6);
    for (std::size_t i = 0; i < depth; ++i) {
        const bool array = shape == Shape::Arrays || (shape == Shape::Mixed && i % 2 == 0);
        open += array ? "[" : R"({"a":)";
        close += array ? "]" : "}";
    }
    return open + inner + std::string(close.rbegin(), close.rend());
}

// Containers around the deepest value of a tree, counted with an explicit stack.
std::size_t depth_of(const json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [v, d] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) {
            deepest = std::max(deepest, d);
            continue;
        }
        if (v->empty()) deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) pending.emplace_back(&child, d + 1);
    }
    return deepest;
}

TEST(AnswerNesting, AcceptedUpToTheBoundAndRefusedPastItWithItsReason) {
    struct Case {
        std::size_t depth;
        bool accepted;
    };
    const Case cases[] = {{1, true}, {kMaxAnswerNesting, true}, {kMaxAnswerNesting + 1, false}, {100000, false}};
    for (const Shape shape : {Shape::Arrays, Shape::Objects, Shape::Mixed}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "depth " << c.depth << ", shape " << static_cast<int>(shape));
            const std::string body = nested(c.depth, shape);
            if (c.accepted) {
                EXPECT_EQ(depth_of(parse_answer(body)), c.depth);
                EXPECT_EQ(parse_answer<ordered_json>(body), ordered_json::parse(body));
                EXPECT_FALSE(parse_answer_or_discarded(body).is_discarded());
                continue;
            }
            try {
                parse_answer(body);
                ADD_FAILURE() << "accepted";
            } catch (const AnswerNestedTooDeep& e) {
                EXPECT_EQ(std::string(e.what()),
                          "the answer is nested deeper than " + std::to_string(kMaxAnswerNesting) +
                              " levels; it is refused unread");
            }
            // A caller that treats an unreadable answer as such catches it as one.
            EXPECT_THROW(parse_answer<ordered_json>(body), nlohmann::json::parse_error);
            EXPECT_THROW(HttpResponse{.body = body}.json(), AnswerNestedTooDeep);
            EXPECT_TRUE(parse_answer_or_discarded(body).is_discarded());
            EXPECT_TRUE(parse_answer_or_discarded<ordered_json>(body).is_discarded());
        }
    }
}

TEST(AnswerNesting, OnlyContainersCountAndTextThatIsNotJsonStaysAParseError) {
    // Brackets inside texts, escaped quotes included, open nothing.
    const std::string brackets(100000, '[');
    const std::string in_text = R"({"a": "\"[[", "b": [")" + brackets + R"("]})";
    EXPECT_EQ(parse_answer(in_text)["b"][0], brackets);

    const std::vector<std::string> bad_texts = {"", "{", R"({"a": 1} trailing)", "[1, 2", nested(10, Shape::Arrays) + "]",
                                                "<html>"};
    for (const auto& bad : bad_texts) {
        SCOPED_TRACE(bad);
        try {
            parse_answer(bad);
            ADD_FAILURE() << "accepted";
        } catch (const AnswerNestedTooDeep&) {
            ADD_FAILURE() << "taken for nesting";
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_EQ(e.what(), [&] {
                try {
                    [[maybe_unused]] const auto unread = json::parse(bad);
                } catch (const nlohmann::json::parse_error& own) {
                    return std::string(own.what());
                }
                return std::string();
            }());
        }
        EXPECT_TRUE(parse_answer_or_discarded(bad).is_discarded());
    }
}

// The tree is the one nlohmann's own parse makes: every kind of value, member order, repeated
// keys (the last one wins), escapes, and numbers at the ends of their kinds.
TEST(AnswerNesting, TheTreeIsTheOneTheLibraryMakes) {
    const std::string body = R"({"z": 1, "a": [true, false, null, -0.5, 1e300, 18446744073709551615, -9223372036854775808],
        "m": {"k": "v\u00e9\n", "k": "again", "e": {}, "l": []}, "s": "\ud83d\ude00", "n": [[[], {}], [{"x": [1]}]]})";
    EXPECT_EQ(parse_answer(body), json::parse(body));
    const auto ordered = parse_answer<ordered_json>(body);
    EXPECT_EQ(ordered, ordered_json::parse(body));
    EXPECT_EQ(ordered.dump(), ordered_json::parse(body).dump());  // the order of members too
    EXPECT_EQ(parse_item_page(body), json::parse(body));
    EXPECT_EQ(parse_answer(R"("text")"), json("text"));
    EXPECT_EQ(parse_answer("42"), json(42));
}

// Objects read with member order kept: members stay in the order they arrived, and a key that
// comes again overwrites the earlier value in the earlier place, whatever the values are and
// however wide or deep the object; each object's keys are its own.
TEST(AnswerOrderedObjects, KeepOrderAndTheLastRepeatedKeyWinsInTheFirstPlace) {
    std::string wide = "{";
    for (int i = 2999; i >= 0; --i) wide += R"("k)" + std::to_string(i) + R"(": )" + std::to_string(i) + ", ";
    wide += R"("k2999": "last", "k0": [0]})";
    struct Case {
        const char* name;
        std::string body;
        std::string expected;  // the ordered tree written back, one line
    };
    const Case cases[] = {
        {"order as it came", R"({"z": 1, "a": 2, "m": 3})", R"({"z":1,"a":2,"m":3})"},
        {"repeated scalar", R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
        {"repeated, container over scalar", R"({"a": 1, "b": 2, "a": {"x": [1]}})", R"({"a":{"x":[1]},"b":2})"},
        {"repeated, scalar over container", R"({"a": {"x": 1}, "b": 2, "a": null})", R"({"a":null,"b":2})"},
        {"three times", R"({"a": 1, "a": 2, "b": 0, "a": 3})", R"({"a":3,"b":0})"},
        {"same key in nested objects is not repeated",
         R"({"a": {"a": 1, "b": {"a": 2}}, "b": [{"a": 3}, {"a": 4, "a": 5}]})",
         R"({"a":{"a":1,"b":{"a":2}},"b":[{"a":3},{"a":5}]})"},
        {"after a nested object closes", R"({"a": {"b": 1, "c": 2}, "b": 3, "a": {"d": 4}, "c": 5})",
         R"({"a":{"d":4},"b":3,"c":5})"},
        {"empty key", R"({"": 1, "x": 2, "": 3})", R"({"":3,"x":2})"},
        {"empty objects", R"({"e": {}, "f": [{}], "e": {}})", R"({"e":{},"f":[{}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_answer<ordered_json>(c.body).dump(), c.expected);
        EXPECT_EQ(parse_item_page<ordered_json>(c.body).dump(), c.expected);
        EXPECT_EQ(parse_answer_or_discarded<ordered_json>(c.body).dump(), c.expected);
    }
    // A wide object: 3,000 members in descending order, two of them repeated at the end.
    const auto parsed = parse_answer<ordered_json>(wide);
    ASSERT_EQ(parsed.size(), 3000u);
    EXPECT_EQ(parsed.begin().key(), "k2999");
    EXPECT_EQ(parsed.begin().value(), "last");
    EXPECT_EQ(std::prev(parsed.end()).key(), "k0");
    EXPECT_EQ(std::prev(parsed.end()).value(), ordered_json::array({0}));
    EXPECT_EQ(parsed.dump(), ordered_json::parse(wide).dump());
    // A repeated key inside an object the item page marks away leaves the rest as it is.
    const auto page = parse_item_page<ordered_json>(R"({"a": 1, "deep": )" + nested(kMaxAnswerNesting, Shape::Objects) +
                                                    R"(, "a": 2, "b": 3})");
    EXPECT_TRUE(holds_nesting_marker(page["deep"]));
    EXPECT_EQ(page["a"], 2);
    EXPECT_EQ(page.begin().key(), "a");
    EXPECT_EQ(page.size(), 3u);
}

// `extent` nested so that the record holds `depth` containers around its deepest value.
std::string record_text(const std::string& id, std::size_t depth) {
    return R"({"id": ")" + id + R"(", "title": "Record )" + id + R"(", "type": "Web Map", "size": 2048, "extent": )" +
           nested(depth - 1, Shape::Arrays) + "}";
}

// One hostile record on a page of item records is refused alone; the page and the other records
// are read as they are.
TEST(AnswerNesting, ARecordPastTheBoundOnAnItemPageIsRefusedAlone) {
    for (const std::size_t deep : {kMaxAnswerNesting, std::size_t{100000}}) {
        SCOPED_TRACE(deep);
        // On the page, a record starts two levels down (the page, its results).
        const std::string fine = record_text("a0000000000000000000000000000001", kMaxAnswerNesting - 2);
        const std::string hostile = record_text("a0000000000000000000000000000002", deep);
        const std::string page = R"({"total": 3, "nextStart": -1, "results": [)" + fine + ", " + hostile + R"(, {"id": "a3",
            "title": "Plain", "tags": ["x"]}]})";
        EXPECT_THROW(parse_answer(page), AnswerNestedTooDeep);

        const json read = parse_item_page(page);
        ASSERT_EQ(read["results"].size(), 3u);
        EXPECT_EQ(read["total"], 3);
        EXPECT_EQ(read["results"][0], json::parse(fine));
        EXPECT_EQ(read["results"][2]["tags"], json::array({"x"}));

        std::vector<PortalItem> items;
        for (const auto& r : read["results"]) items.push_back(item_from_portal(r));
        EXPECT_FALSE(is_nested_too_deep(items[0]));
        EXPECT_TRUE(is_nested_too_deep(items[1]));
        EXPECT_FALSE(is_nested_too_deep(items[2]));
        // The refused record still names itself for its row.
        EXPECT_EQ(items[1].id, "a0000000000000000000000000000002");
        EXPECT_EQ(items[1].title, "Record a0000000000000000000000000000002");
        EXPECT_EQ(items[1].size, 2048);
        EXPECT_EQ(items[0].raw.get(), json::parse(fine));
    }
    EXPECT_THROW(parse_item_page(R"({"results": [)"), nlohmann::json::parse_error);
}

// A record at the bound passes every walk a run makes of it (copies, packing, decoding, the
// conversions between the two JSON kinds, comparisons, the text form) on a worker thread.
TEST(AnswerNesting, ARecordAtTheBoundIsHandledOnAWorkerThread) {
    const std::string text = record_text("a0000000000000000000000000000001", kMaxAnswerNesting);
    const json expected_extent = json::parse(text)["extent"];
    bool done = false;
    std::thread worker([&] {
        const PortalItem item = item_from_portal(HttpResponse{.body = text}.json());
        PortalItem copy = item;
        copy.raw.edit()["title"] = "Edited";
        const ordered_json ordered(copy.raw.get());
        const json back(ordered);
        EXPECT_FALSE(is_nested_too_deep(item));
        EXPECT_EQ(item.raw["extent"], expected_extent);
        EXPECT_EQ(back["extent"], expected_extent);
        EXPECT_EQ(parse_answer(json_dumps(ordered)), back);
        EXPECT_EQ(PortalItem::from_record(copy.raw).title, "Edited");
        done = true;
    });
    worker.join();
    EXPECT_TRUE(done);
}

TEST(JsonInteger, FiniteValuesInRangeAndNothingElse) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        const char* text;
        std::optional<std::int64_t> any;       // the whole 64-bit range
        std::optional<std::int64_t> at_least0;  // from 0
        std::optional<int> as_int;
    };
    const Case cases[] = {
        {"4096", 4096, 4096, 4096},
        {"0", 0, 0, 0},
        {"-1", -1, std::nullopt, -1},
        {"1e300", std::nullopt, std::nullopt, std::nullopt},
        {"-1e300", std::nullopt, std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, std::nullopt, std::nullopt},
        {"9223372036854775807", kMax, kMax, std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
        {"-9223372036854775808", kMin, std::nullopt, std::nullopt},
        {"9223372036854775808.0", std::nullopt, std::nullopt, std::nullopt},  // 2^63: one past the top
        {"-9223372036854775808.0", kMin, std::nullopt, std::nullopt},
        {"9.5", 9, 9, 9},
        {"-9.5", -9, std::nullopt, -9},
        {"2147483648", 2147483648LL, 2147483648LL, std::nullopt},
        {"1696464000000.0", 1696464000000LL, 1696464000000LL, std::nullopt},
        {R"("4096")", std::nullopt, std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt, std::nullopt},
        {"[1]", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = ordered_json::parse(c.text);
        EXPECT_EQ(json_integer(value), c.any);
        EXPECT_EQ(json_integer(value, 0), c.at_least0);
        EXPECT_EQ(json_integer<int>(value), c.as_int);
        EXPECT_EQ(json_integer_member(json{{"n", json::parse(c.text)}}, "n"), c.any);
    }
    for (const double d : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_EQ(json_integer(json(d)), std::nullopt);
    EXPECT_EQ(json_integer_member(json{{"n", 1}}, "m"), std::nullopt);
    EXPECT_EQ(json_integer_member(json::array({1}), "n"), std::nullopt);
}

}  // namespace
}  // namespace vellumir
