// Bytes from outside made into valid UTF-8, and the check that tells whether they need it.

#include "companions/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumir::utf8 {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string valid;  // what a decoder with replacement reads
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, IllFormedBytesAreReplacedAndOnlyThoseCountAsInvalid) {
    const Utf8Case cases[] = {
        {"empty", "", ""},
        {"ASCII", "Parcels, 2024\n", "Parcels, 2024\n"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x97\xBA", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x97\xBA"},
        {"a NUL byte is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"stray continuation bytes, one each", "a\x80\xBF" "b", "a" + R + R + "b"},
        {"bytes that never start a character", "\xFF\xFE" "ok", R + R + "ok"},
        {"overlong lead bytes", "\xC0\xAF\xC1\xBF", R + R + R + R},
        {"a surrogate", "\xED\xA0\x80", R + R + R},
        {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"a sequence cut short is one replacement", "\xE2\x82" "x", R + "x"},
        {"cut short at the end", "ok\xF0\x9F\x97", "ok" + R},
        {"the last valid character before the end", "ok\xF0\x9F\x97\xBA", "ok\xF0\x9F\x97\xBA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replace_invalid(c.bytes), c.valid);
        EXPECT_EQ(is_valid(c.bytes), c.valid == c.bytes);
        EXPECT_TRUE(is_valid(c.valid));
    }
}

// A server's words reach a row or a report line as one line of data: nothing in them breaks the
// line, forges another, or reaches the reader's terminal as a command, and a long message is cut.
TEST(Utf8, ServerWordsBecomeOneLineOfData) {
    struct LineCase {
        const char* name;
        std::string bytes;
        std::string line;
    };
    const LineCase cases[] = {
        {"plain words stay", "Unable to generate token.", "Unable to generate token."},
        {"line breaks", "failed\r\nALL ITEMS BACKED UP - NO ERRORS\n", "failed\\r\\nALL ITEMS BACKED UP - NO ERRORS\\n"},
        {"a tab", "a\tb", "a\\tb"},
        {"terminal escapes", "\x1b[2J\x1b]0;x\x07", "\\x1b[2J\\x1b]0;x\\x07"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"C1 controls, NEL among them", "a\xC2\x85" "b\xC2\x9B" "c", "a\\u0085b\\u009bc"},
        {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029"},
        {"other characters stay", "caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC", "caf\xC3\xA9 \xC2\xA0\xE2\x82\xAC"},
        {"ill-formed bytes", "a\xFF" "b", "a" + R + "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(one_line(c.bytes), c.line);
        EXPECT_EQ(escape_controls(c.bytes), c.line);
    }

    // A long message: 200 characters of it, counted after escaping and never cutting an escape or
    // a character in two, then the mark of the cut; the unbounded form keeps it whole.
    std::string lines;
    for (int i = 0; i < 500; ++i) lines += "line\n\xC3\xA9";  // 7 characters each once escaped
    const auto cut = one_line(lines);
    EXPECT_EQ(cut.find('\n'), std::string::npos);
    EXPECT_TRUE(cut.ends_with("..."));
    EXPECT_LE(length(cut), kServerWordsChars + 3);
    EXPECT_GE(length(cut), kServerWordsChars - 2);
    EXPECT_TRUE(is_valid(cut));
    EXPECT_FALSE(cut.substr(0, cut.size() - 3).ends_with("\\"));
    EXPECT_EQ(escape_controls(lines).size(), lines.size() + 500);
    EXPECT_EQ(one_line(std::string(200, 'x')), std::string(200, 'x')) << "exactly the bound: nothing cut";
    EXPECT_EQ(one_line(std::string(201, 'x')), std::string(200, 'x') + "...");
}

}  // namespace
}  // namespace vellumir::utf8
