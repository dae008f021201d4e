#pragma once
// Internals of the update notice that tests reach directly.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "beacon/update_notice.hpp"

namespace vellumir::beacon::detail {

// A version text as whole numbers, at least three of them: "5.2" -> (5, 2, 0); a segment that
// is not a decimal whole number counts as 0. Compare two values with `<`.
std::vector<long long> parse_version(std::optional<std::string_view> text);

// The process-wide cache as it stands, and its reset to the content before any check.
UpdateInfo cached_update_info();
void reset_update_cache();

// A feed value rendered the way the feed's own tooling prints it: {'k': 'v', 'n': None}.
std::string render_value(const nlohmann::ordered_json& value);

// The first `count` characters (not bytes) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace vellumir::beacon::detail
