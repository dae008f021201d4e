// Bytes from outside made into valid UTF-8, and the check that tells whether they need it.

#include "companions/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumir::utf8 {
namespace {

struct Case {
    const char* name;
    std::string bytes;
    std::string valid;  // what a decoder with replacement reads
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, IllFormedBytesAreReplacedAndOnlyThoseCountAsInvalid) {
    const Case cases[] = {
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

}  // namespace
}  // namespace vellumir::utf8
