// Category filter validation against the organization's category schema, before discovery.

#include <algorithm>
#include <cctype>
#include <map>

#include <fmt/format.h>

#include "companions/run/config.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/run/categories.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

using logging::root;

namespace {

// Text made only of whitespace gives an empty string, which the caller skips.
std::string strip_entry(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
    return out;
}

// Checks filter entries against the schema and returns the list to use in their place. What it
// changes or cannot find is reported as a warning; an entry of which nothing resolves is kept, not
// removed.
class FilterValidator {
public:
    FilterValidator(const StatePtr& state, const std::vector<std::string>& schema) : state_(state) {
        // Keys are lower-cased schema paths and values keep the schema's own spelling, so lookups
        // ignore case and still return the original form.
        for (const auto& path : schema) canonical_by_lc_[ascii::lower(path)] = path;  // later wins
    }

    // Tries each entry whole before splitting it, because a category name may itself contain
    // commas. Given "Laptops, Phones" that does not resolve whole: if both parts resolve, the
    // result holds two entries; if only Laptops does, it holds that one and Phones is reported as
    // dropped; if neither does, the entry stays as typed. Duplicates are not removed.
    std::vector<std::string> validate_list(const std::vector<std::string>& entries, const std::string& label) {
        std::vector<std::string> out;
        for (const auto& entry : entries) {
            if (entry.empty()) continue;
            if (resolve(entry)) {
                // An entry that resolves whole keeps the user's spelling, while parts from a split
                // are replaced by the schema's spelling.
                out.push_back(entry);
                continue;
            }
            if (entry.find(',') == std::string::npos) {
                emit("[" + label + "] '" + entry +
                     "' is not in your org's category schema. Check the path against Organization > Settings > Items > "
                     "Category schema.");
                // Kept in spite of the warning, so that a misspelt sole entry does not leave an
                // empty list, which would read as no filter.
                out.push_back(entry);
                continue;
            }
            std::vector<std::string> hits, misses;
            std::size_t start = 0;
            for (;;) {
                const auto comma = entry.find(',', start);
                const std::string part = strip_entry(entry.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                // Empty parts, as in "A,,B" or after a trailing comma, count neither as hits nor
                // as misses.
                if (!part.empty()) {
                    if (auto hit = resolve(part))
                        hits.push_back(*hit);
                    else
                        misses.push_back(part);
                }
                // Tested after the part is handled, so the text behind the last comma is included.
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (!hits.empty() && misses.empty()) {
                emit(fmt::format("[{}] '{}' is not a single category in your org's schema, but its comma-split parts all "
                                 "resolve. Treating as {} categories: {}. Use semicolons to separate next time (category "
                                 "names can contain commas, so commas are ambiguous).",
                                 label, entry, hits.size(), join(hits, "; ")));
                out.insert(out.end(), hits.begin(), hits.end());
            } else if (!hits.empty()) {
                std::vector<std::string> quoted;
                for (const auto& m : misses) quoted.push_back(pyfmt::py_repr(m));
                emit(fmt::format("[{}] '{}' is not in your org's category schema. Splitting on commas: {} part(s) resolved "
                                 "({}), {} dropped (not in schema: {}). Backup will filter on the resolved part(s) only. "
                                 "Use semicolons to separate, and double-check the dropped part(s) - they may be typos.",
                                 label, entry, hits.size(), join(hits, "; "), misses.size(), join(quoted, ", ")));
                out.insert(out.end(), hits.begin(), hits.end());
            } else {
                emit("[" + label + "] '" + entry +
                     "' is not in your org's category schema. Comma-split parts also do not resolve. Check the path "
                     "against Organization > Settings > Items > Category schema, and use semicolons if you meant to "
                     "list multiple.");
                // Also reached by an entry of commas alone, which yields no parts at all.
                out.push_back(entry);
            }
        }
        return out;
    }

private:
    // Only the user's text is normalized; schema paths are merely lower-cased. A match therefore
    // needs schema paths that already have the form normalize_category_input produces.
    std::optional<std::string> resolve(const std::string& text) const {
        const auto it = canonical_by_lc_.find(ascii::lower(normalize_category_input(text)));
        if (it == canonical_by_lc_.end()) return std::nullopt;
        return it->second;
    }

    // Sends a warning three ways: to the log, to the console and to the run's list of discovery
    // warnings, which is changed under the state's lock.
    void emit(const std::string& msg) {
        root().warning(msg);
        _print(*state_, msg);
        std::lock_guard lock(state_->threadLock);
        state_->discovery_warnings.push_back(msg);
    }

    StatePtr state_;
    std::map<std::string, std::string> canonical_by_lc_;
};

}  // namespace

// Replaces the configured filters with their checked form and must run before anything reads them.
// It costs no schema fetch when there are no filters to check.
void _warn_about_filter_inputs(const StatePtr& state, BackupConfig& config) {
    const bool has_exclusions = config.exclude_categories && !config.exclude_categories->empty();
    if (config.categories.empty() && !has_exclusions) return;
    std::optional<std::vector<std::string>> schema;
    try {
        schema = fetch_category_schema(*state);
    } catch (const std::exception& e) {
        // A failed fetch does not stop the run: the filters stay as configured, and the cause is
        // logged only at debug level after passing through _sanitize_error.
        root().debug(std::string("_warn_about_filter_inputs: schema fetch failed: ") + _sanitize_error(e.what()));
        return;
    }
    if (!schema) return;
    FilterValidator validator(state, *schema);
    if (!config.categories.empty()) config.categories = validator.validate_list(config.categories, "CATEGORY");
    // The result is built in a separate list and assigned afterwards, so the entries are not
    // changed while they are being read.
    if (has_exclusions) config.exclude_categories = validator.validate_list(*config.exclude_categories, "EXCLUDE CATEGORY");
}

}  // namespace vellumir::conductor
