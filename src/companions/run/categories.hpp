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
// the schema cannot be had (no portal client, the portal has none, or it could not be read).
std::optional<std::vector<std::string>> fetch_category_schema(const BackupState& state);
// A user's category text in the schema's path form: trimmed, "\" as "/", no doubled or trailing
// "/", and under "/Categories" when the user left the root out.
std::string normalize_category_input(std::string_view text);

// The typed category entries matched against the schema: the schema's own spelling of each
// entry that names one of its paths (compared in the normalised form, ignoring letter case), in
// entry order, and the entries that name none. Without a schema every non-empty entry is taken
// as typed. Empty entries are dropped.
struct ResolvedCategories {
    std::vector<std::string> resolved;
    std::vector<std::string> unmatched;
};
ResolvedCategories resolve_categories(const std::vector<std::string>& entries,
                                      const std::optional<std::vector<std::string>>& schema);

}  // namespace vellumir
