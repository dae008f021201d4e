#pragma once
// The one rule an item id from the portal must keep before the run uses it in a URL or a file
// name, and the form in which an id is shown. Ids are written by the portal (or whoever stands
// in for it): one that is a path, holds a NUL or runs to hundreds of characters must neither
// decide where the backup writes nor reach a log line raw.

#include "companions/item/portal_item.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumir {

// ASCII letters and digits only, 1 to 64 of them (the platform's own ids are 32 hex digits).
inline constexpr std::size_t kMaxItemIdChars = 64;
bool is_safe_item_id(std::string_view id);

// A job or item id as an export answer names it, before it goes into an address: letters,
// digits, '_' and '-' only. A plain scan: a recursive matcher would overflow the stack on a
// hostile megabyte-long id.
bool is_plain_answer_id(std::string_view id);

// An id shown where a person reads it (logs, the console, the inventory, the report): printable
// ASCII stays, a backslash doubles, every other byte becomes \xNN. Two different ids never look
// alike, and an id that breaks the rule still breaks it once escaped.
std::string escaped_item_id(std::string_view id);

// An item as the portal's JSON describes it, where items enter the run (searches, listings,
// group content, the refresh of an item). An id that breaks the rule is kept in its escaped form
// only (the portal's text stays in `raw`); the item pipeline then fails the item as "Unsafe item
// id" without asking or writing anything for it.
// A member of the record that holds the marker of an item page's parse (a part nested past the
// answer bound) is replaced by the marker as a whole; the item is then refused (see below).
PortalItem item_from_portal(nlohmann::json record);

// Whether the item's record had a member nested past the answer bound on the page it came from:
// the item pipeline fails such an item as "Item record nested too deep" without asking or
// writing anything for it.
bool is_nested_too_deep(const PortalItem& item);

}  // namespace vellumir
