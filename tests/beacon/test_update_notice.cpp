// Version comparison, the notice text and its box, and the log's rendering of feed values.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "beacon/update_notice.hpp"
#include "beacon/update_notice_detail.hpp"

namespace vellumir::beacon {
namespace {

using ojson = nlohmann::ordered_json;

TEST(ParseVersion, ValuesOfVersionTexts) {
    struct Case {
        std::optional<std::string> text;
        std::vector<long long> value;
    };
    const std::vector<Case> cases = {
        {"5.2", {5, 2, 0}},
        {"5.2.0", {5, 2, 0}},
        {"5.10", {5, 10, 0}},
        {"5.2.0.1", {5, 2, 0, 1}},
        {"  5.2\t", {5, 2, 0}},
        {"5", {5, 0, 0}},
        {"5.x.3", {5, 0, 3}},    // a word counts as 0
        {"5.2b", {5, 0, 0}},     // so does a number with letters after it
        {"5..1", {5, 0, 1}},     // and an empty segment
        {"+5. 7 .-1", {5, 7, -1}},
        {"- 5.1", {0, 1, 0}},    // no blank between sign and digits
        {"0x10.1", {0, 1, 0}},   // decimal only
        {"", {0, 0, 0}},
        {"   ", {0, 0, 0}},
        {std::nullopt, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        // The placeholder keeps a missing text apart from an empty one when a case fails, since
        // both are expected to give {0, 0, 0}.
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(detail::parse_version(c.text), c.value);
    }
}

// Versions compare number by number from the left, not as text: 5.9 is below 5.10 because 9 < 10,
// though the text "5.10" sorts first. When one list is the start of the other, the longer is
// higher, so {5, 2, 0} is below {5, 2, 0, 1}.
TEST(ParseVersion, Ordering) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    const std::vector<Case> newer = {
        {"5.9", "5.10"},
        {"5.2", "5.2.0.1"},
        {"5.1.9", "5.2"},
        {"", "0.0.1"},
        {"5.beta", "5.1"},
        {"9", "99999999999999999999999"},  // longer than any machine number, still newer
    };
    for (const auto& c : newer) {
        SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
        EXPECT_LT(detail::parse_version(c.lower), detail::parse_version(c.higher));
        // The swapped comparison must be false too, or a pair could count as newer in both
        // directions.
        EXPECT_FALSE(detail::parse_version(c.higher) < detail::parse_version(c.lower));
    }
    // These texts differ but give equal lists: " 5.02 " loses its blanks and leading zero and is
    // filled up to {5, 2, 0}, the same as "5.2". Neither side then counts as an update of the
    // other.
    const std::vector<Case> same = {{"5.2", "5.2.0"}, {"5.2", " 5.02 "}, {"", "0"}, {"5.x", "5.0.0"}};
    for (const auto& c : same) {
        SCOPED_TRACE(std::string(c.lower) + " == " + c.higher);
        EXPECT_EQ(detail::parse_version(c.lower), detail::parse_version(c.higher));
    }
}

// The feed settings are shared by the whole process, and the notice takes its download address
// from them. The fixture sets a fixed site so that the expected texts can spell out the link, then
// puts the old settings back.
class FormatNotice : public ::testing::Test {
protected:
    void SetUp() override {
        // The settings have to be saved before the site is replaced; otherwise TearDown would
        // restore the test address.
        saved_ = update_feed_settings();
        auto s = saved_;
        s.download_site = "http://dl.test";
        set_update_feed_settings(s);
    }
    // Runs even when a test stops at a failed ASSERT, so the test address does not reach later
    // tests in the same process.
    void TearDown() override { set_update_feed_settings(saved_); }

    // Makes the record of a completed check. The version and both messages are JSON values, not
    // strings, so a case can pass null, a number or an array where text is expected.
    static UpdateInfo info(bool update, ojson version, ojson message, ojson message_all) {
        UpdateInfo i;
        i.checked = true;
        i.update_available = update;
        i.current_version = std::move(version);
        i.message = std::move(message);
        i.message_all = std::move(message_all);
        i.last_check = 1.0;
        return i;
    }

    UpdateFeedSettings saved_;
    // A default-constructed JSON value is null; the cases pass it for a field that has no value.
    const ojson none;
};

// The plain notice has up to three parts separated by an empty line: the update lines, the message
// for an update, and the message for everyone. A part that is null or empty is left out together
// with its separator, so an update alone ends right after the download line.
TEST_F(FormatNotice, Texts) {
    struct Case {
        const char* name;
        UpdateInfo info;
        bool boxed;
        // std::nullopt means there is nothing to show. The boxed cases expect it as well, so an
        // empty frame is never drawn.
        std::optional<std::string> notice;
    };
    // A box is as wide as its longest line plus two blanks on each side: "Second line here" has 16
    // characters, so the rule has 20 signs. The line with the check mark has 7 characters in 11
    // bytes and gets a rule of 11; counting bytes would make it 15 and put the right edge out of
    // line.
    const std::vector<Case> cases = {
        {"update with both messages, plain",
         info(true, "5.10", "New: faster exports", "Maintenance on Sunday"), false,
         "UPDATE AVAILABLE: Version 5.10 is now available.\nDownload at: http://dl.test/downloads\n\n"
         "New: faster exports\n\nMaintenance on Sunday"},
        {"update with both messages, boxed: empty lines become blank lines of full width",
         info(true, "5.10", "New: faster exports", "Maintenance on Sunday"), true,
         "====================================================\n"
         "  UPDATE AVAILABLE: Version 5.10 is now available.  \n"
         "  Download at: http://dl.test/downloads             \n"
         "                                                    \n"
         "  New: faster exports                               \n"
         "                                                    \n"
         "  Maintenance on Sunday                             \n"
         "===================================================="},
        {"update alone, boxed", info(true, "0.0.1", none, ""), true,
         "=====================================================\n"
         "  UPDATE AVAILABLE: Version 0.0.1 is now available.  \n"
         "  Download at: http://dl.test/downloads              \n"
         "====================================================="},
        {"update without a version", info(true, none, none, none), false,
         "UPDATE AVAILABLE: Version unknown is now available.\nDownload at: http://dl.test/downloads"},
        {"message_new is shown only with an update", info(false, "5.2", "New: faster exports", none), true,
         std::nullopt},
        {"no update, two-line message_all, boxed", info(false, "5.2", "ignored", "Line one\nSecond line here"), true,
         "====================\n"
         "  Line one          \n"
         "  Second line here  \n"
         "===================="},
        {"the box is measured in characters, not bytes", info(false, "5.2", none, "Gr\u00f6\u00dfe \u2713\nab"), true,
         "===========\n"
         "  Gr\u00f6\u00dfe \u2713  \n"
         "  ab       \n"
         "==========="},
        {"empty texts count as nothing", info(false, "5.2", "", ""), true, std::nullopt},
        {"a non-text message_new is never looked at without an update", info(false, "5.2", 7, none), true,
         std::nullopt},
        {"a failure record", UpdateInfo{true, false, none, none, none, 5.0, "Timeout: timed out"}, true,
         std::nullopt},
        {"the initial cache", UpdateInfo{}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(format_update_notice(c.info, c.boxed), c.notice);
    }
}

// The message has three lines, the middle one empty, and two rules enclose them, which gives the
// five lines counted at the end. The longest has 26 characters, so each line must be 30 wide, the
// empty one included.
TEST_F(FormatNotice, BoxedLinesAllHaveTheRuleWidth) {
    const auto notice = format_update_notice(info(false, "5.2", none, "short\n\na much longer line of text"), true);
    // The test must stop here if there is no notice, because the lines below dereference it.
    ASSERT_TRUE(notice.has_value());
    EXPECT_NE(notice->back(), '\n');
    std::size_t lines = 0;
    // The last line has no newline after it, so its end is taken as the text's size; start then
    // becomes size + 1 and the loop ends. With <=, a stray newline at the end would show up as an
    // extra line of width 0 and fail.
    for (std::size_t start = 0; start <= notice->size(); ++lines) {
        auto nl = notice->find('\n', start);
        if (nl == std::string::npos) nl = notice->size();
        EXPECT_EQ(nl - start, std::string("a much longer line of text").size() + 4);
        start = nl + 1;
    }
    EXPECT_EQ(lines, 5u);
}

// Only a message that would be shown is checked for being text. The 42 is meant for everyone and
// raises without an update; the array raises because an update is present. The number 7 in the
// Texts cases passes because its message is not due.
TEST_F(FormatNotice, AMessageToShowThatIsNotTextRaises) {
    EXPECT_THROW(format_update_notice(info(false, "5.2", none, 42)), std::invalid_argument);
    EXPECT_THROW(format_update_notice(info(true, "5.3", ojson::array({"a"}), none), false), std::invalid_argument);
}

// The value must be an ordered_json, since the plain json type would sort the keys and lose the
// feed's order. Text is put in single quotes, but in double quotes when it contains a single
// quote, as "it's" does. 1.0 keeps its decimal, so it stays distinct from the integer 1.
TEST(RenderValue, RendersAFeedAnswerAsATableInTheFeedsOrder) {
    const ojson v = ojson::parse(R"({"z": null, "b": true, "c": 1.0, "d": [1, "it's", {}], "a": {"x": -2}, "e": ""})");
    EXPECT_EQ(detail::render_value(v), "{'z': None, 'b': True, 'c': 1.0, 'd': [1, \"it's\", {}], 'a': {'x': -2}, 'e': ''}");
}

// The first three characters here take 5 bytes, as each accented letter has two; a cut after 3
// bytes would lose the last letter. A limit beyond the end returns the whole text.
TEST(RenderValue, FirstCharsCountsCharactersNotBytes) {
    EXPECT_EQ(detail::first_chars("\u00e9t\u00e9 2024", 3), "\u00e9t\u00e9");
    EXPECT_EQ(detail::first_chars("short", 200), "short");
    EXPECT_EQ(detail::first_chars("", 5), "");
}

}  // namespace
}  // namespace vellumir::beacon
