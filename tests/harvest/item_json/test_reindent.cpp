// Re-indenting a JSON resource: what it writes (the JSON writer's indented form, or nothing for a
// resource that would grow too much), what it holds whatever the resource's shape, and the memory
// budget it takes its share from.

#include "companions/net/session.hpp"
#include "companions/text/answer_json.hpp"
#include "download/body_stream.hpp"
#include "harvest/item_json/resource_files.hpp"
#include "support/heap_counts.hpp"
#include "support/small_drive.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

class Reindenting : public ::testing::Test {
protected:
    struct Outcome {
        harvest::item_json::Reindented result;
        std::string written;  // what the target file holds
        long long peak = 0;   // heap this thread held at most above its start, in bytes
    };
    // Re-indents `text` from a file into a temporary file of the folder, watching this thread's heap.
    Outcome reindent(const std::string& text, const std::function<bool()>& stop = {}) {
        const fs::path source = dir.path() / "source.json";
        write_file(source, text);
        download::TempBody target(dir.path().string());
        const long long before = live_bytes;
        peak_bytes = live_bytes;
        const auto result = harvest::item_json::reindent_json(source.string(), text.size(), target.file(), stop);
        const long long peak = peak_bytes - before;
        return {result, read_file(target.path()), peak};
    }
    TempDir dir{"vellumir-reindent"};
};

// The indented form is the one the JSON writer gives the parsed value, byte for byte, escapes and
// number forms included.
TEST_F(Reindenting, WritesWhatTheJsonWriterWritesIndented) {
    const std::vector<std::string> documents = {
        R"({"b":1,"a":"é","c":[1,2.5,-0.0,1e5,true,false,null],"d":{},"e":[],"f":{"g":[[]]}})",
        "\xEF\xBB\xBF [ {\"k\" : \"\\u00e9\\ud83d\\ude00\\\"\\n\\/\"} , \"x\" ] \n",
        R"("just a string")", "42", "[[[[[1]]]]]", R"({"n": 123456789012345678901234567890, "m": 18446744073709551615})",
    };
    for (const auto& doc : documents) {
        SCOPED_TRACE(doc);
        const auto out = reindent(doc);
        EXPECT_EQ(out.result, harvest::item_json::Reindented::Written);
        EXPECT_EQ(out.written, json_dumps(parse_answer<ojson>(doc), 2));
    }
}

// The text of a JSON resource `bytes` long at most: `[` `depth - 1` times around one array of ones.
std::string nested_ones(std::size_t depth, std::size_t bytes) {
    std::string text(depth - 1, '[');
    text += '[';
    while (text.size() + 2 + depth < bytes) text += "1,";
    text += '1';
    text.append(depth, ']');
    return text;
}

// A 4 MiB resource nested 255 deep would be a gigabyte indented (two spaces a level on each of
// its two million lines): it is kept as it came, nothing written and little held. A flat one of
// the same size is written indented, holding no more than it was counted at.
TEST_F(Reindenting, ADeeplyNestedResourceIsKeptAndAFlatOneWrittenWithinItsCost) {
    const std::size_t size = harvest::kResourceReindentBytes;
    const std::string deep = nested_ones(255, size);
    // 64-byte strings: few values to write, each indented by two spaces on a line of its own.
    const std::string word = "\"" + std::string(62, 'w') + "\"";
    std::string flat = "[" + word;
    while (flat.size() + word.size() + 2 <= size) flat += "," + word;
    flat += "]";
    const std::size_t words = (flat.size() - 1) / (word.size() + 1);
    struct Case {
        const char* name;
        const std::string& text;
        harvest::item_json::Reindented result;
        std::size_t written;
    };
    const Case cases[] = {
        {"nested 255 deep", deep, harvest::item_json::Reindented::KeptAsItCame, 0},
        // "[", then per word a line break, two blanks and the word, "," between them; "\n]".
        {"flat", flat, harvest::item_json::Reindented::Written, 1 + words * (3 + word.size()) + (words - 1) + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = reindent(c.text);
        EXPECT_EQ(out.result, c.result);
        EXPECT_EQ(out.written.size(), c.written);
        EXPECT_LE(static_cast<std::uint64_t>(out.peak), harvest::reindent_cost(c.text.size())) << out.peak;
    }
}

// What a re-indent is counted at covers what it holds for every shape of JSON, the densest trees
// and the longest strings among them; and the count is no wild guess: the costliest shape, one
// string of four-byte characters written back as escapes, holds more than half of it.
TEST_F(Reindenting, ItsCostCoversWhatItHoldsWhateverTheShape) {
    const std::size_t size = 512 << 10;
    const auto fill = [&](std::string head, const std::string& unit, std::string tail) {
        while (head.size() + unit.size() + tail.size() <= size) head += unit;
        if (head.back() == ',') head.pop_back();
        return head + tail;
    };
    std::string members = "{";
    for (std::size_t i = 0; members.size() + 16 < size; ++i) members += "\"" + std::to_string(i) + "\":0,";
    members.back() = '}';
    struct Shape {
        const char* name;
        std::string text;
    };
    const Shape shapes[] = {
        {"numbers", fill("[", "0,", "]")},
        {"empty arrays", fill("[", "[],", "]")},
        {"small objects", fill("[", R"({"a":1},)", "]")},
        {"members", members},
        {"nested 200 deep", nested_ones(200, size)},
        {"one ASCII string", fill("[\"", "x", "\"]")},
        {"one string of four-byte characters", fill("[\"", "\xF0\x9F\x98\x80", "\"]")},
    };
    long long costliest = 0;
    for (const auto& s : shapes) {
        SCOPED_TRACE(s.name);
        const auto out = reindent(s.text);
        EXPECT_LE(static_cast<std::uint64_t>(out.peak), harvest::reindent_cost(s.text.size())) << out.peak;
        costliest = std::max(costliest, out.peak);
    }
    EXPECT_GT(static_cast<std::uint64_t>(costliest), harvest::reindent_cost(size) / 2) << costliest;
}

// A re-indent that fails, on a full drive or stopped while it writes, gives its share of the
// budget back.
TEST_F(Reindenting, AFailedReindentGivesItsShareBack) {
    const std::string text = nested_ones(2, 256 << 10);  // indented, about 1.4 MB
    const fs::path source = dir.path() / "source.json";
    write_file(source, text);
    const SmallDrive small(dir.path() / "small", "512k");
    for (const bool full_drive : {true, false}) {
        SCOPED_TRACE(full_drive ? "full drive" : "stopped");
        if (full_drive && !small.mounted()) continue;  // mounting a small drive needs root
        std::optional<download::TempBody> target;
        target.emplace(full_drive ? small.path().string() : dir.path().string());
        int asked = 0;
        const auto stop = [&] { return !full_drive && ++asked > 1; };
        EXPECT_ANY_THROW(harvest::item_json::reindent_json(source.string(), text.size(), target->file(), stop));
        EXPECT_EQ(harvest::item_json::reindent_budget().held(), 0u);
    }
}

}  // namespace
}  // namespace vellumir::testing
