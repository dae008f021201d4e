#pragma once
// The letter case of protocol words (schemes, hosts, header names, the keywords of a portal's
// answer): A to Z only, whatever the locale, as the protocols define it. And the other ASCII
// character classes those words are read with.

#include <string>
#include <string_view>

namespace vellumir::ascii {

// The text with A-Z as a-z; every other byte as it is.
std::string lower(std::string_view text);

// The text without the spaces, tabs, CRs and LFs at its ends.
std::string trim(std::string_view text);

// Whether the byte is a hex digit: 0-9, a-f or A-F.
bool is_hex(char c);

}  // namespace vellumir::ascii
