#pragma once
// The organization's content categories: the schema read from the portal and the path form a
// user's category text is compared in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir {

class BackupState;

// The organization's category paths ("/Categories/Utilities/Water"), in schema order; none when
// the schema cannot be had (no portal client, or the portal has none).
std::optional<std::vector<std::string>> fetch_category_schema(const BackupState& state);
// A user's category text in the schema's path form: trimmed, "\" as "/", no doubled or trailing
// "/", and under "/Categories" when the user left the root out.
std::string normalize_category_input(std::string_view text);

}  // namespace vellumir
