#pragma once
// Dates and other texts in the form the user reads them.

#include <chrono>
#include <string>
#include <string_view>

namespace vellumir {

// "2025-03-05 14:07:09" in local time.
std::string format_datetime_short(std::chrono::system_clock::time_point value);

// A word of the product's own labels in the product's spelling (American English:
// "Organization"). A word without a spelling of its own comes back as given.
std::string spell(std::string_view word);

// The plural label of an item-type name: the last word before a parenthesised suffix takes the
// plural ("Feature Service" -> "Feature Services", "Web Mapping Application (legacy)" ->
// "Web Mapping Applications (legacy)"): "es" after s, x, z, ch and sh, "ies" for a "y" after a
// consonant, "s" otherwise. An empty name stays empty.
std::string pluralize_type(std::string_view type_name);

}  // namespace vellumir
