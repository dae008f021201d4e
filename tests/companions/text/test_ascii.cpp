#include "companions/text/ascii.hpp"

#include <gtest/gtest.h>

namespace vellumir {
namespace {

// Protocol words compare without letter case; a name's other letters (a Turkish dotted I, an
// accented capital, UTF-8's bytes) are no protocol's letters and stay as they are.
TEST(AsciiLower, TurnsOnlyTheProtocolsLettersToLowerCase) {
    const struct {
        std::string_view text, lower;
    } cases[] = {
        {"HTTPS://Portal.Example", "https://portal.example"},
        {"Retry-After", "retry-after"},
        {"\xC3\x89t\xC3\xA9 \xC4\xB0", "\xC3\x89t\xC3\xA9 \xC4\xB0"},  // É, é, İ: their bytes untouched
        {"@[`{AZaz09", "@[`{azaz09"},                               // the neighbours of A-Z and a-z
        {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::lower(c.text), c.lower) << c.text;
}

// A setting's or a header's value without the blanks around it; the blanks inside, and the other
// control and space characters at the ends (a form feed, a no-break space), are the value's own.
TEST(AsciiTrim, RemovesSpacesTabsAndLineEndsAtTheEndsOnly) {
    const struct {
        std::string_view text, trimmed;
    } cases[] = {
        {" \t\r\nhttps://a.example/ x \r\n", "https://a.example/ x"},
        {"\fvalue\v", "\fvalue\v"},
        {"\xC2\xA0value\xC2\xA0", "\xC2\xA0value\xC2\xA0"},
        {" \t\r\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii::trim(c.text), c.trimmed) << c.text;
}

TEST(AsciiIsHex, TakesTheSixteenDigitsInEitherCaseAndNoNeighbour) {
    std::string hex;
    for (int c = 0; c < 256; ++c)
        if (ascii::is_hex(static_cast<char>(c))) hex += static_cast<char>(c);
    EXPECT_EQ(hex, "0123456789ABCDEFabcdef");
}

}  // namespace
}  // namespace vellumir
