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

}  // namespace
}  // namespace vellumir
