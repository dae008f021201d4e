#pragma once
// The letter case of protocol words (schemes, hosts, header names, the keywords of a portal's
// answer): A to Z only, whatever the locale, as the protocols define it.

#include <string>
#include <string_view>

namespace vellumir::ascii {

// The text with A-Z as a-z; every other byte as it is.
std::string lower(std::string_view text);

}  // namespace vellumir::ascii
