/*
 * Reads the portal's category tree as a flat list of paths and matches typed category text against
 * it. fetch_category_schema supplies the list or none, and resolve_categories takes that result as
 * it is. Both sides of the match go through normalize_category_input and are lower-cased, so
 * spelling differences vanish from the key while the schema's own path is what comes out.
 */
#include "companions/run/categories.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <map>

#include "companions/net/retry_after.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/state.hpp"
#include "companions/text/ascii.hpp"

namespace vellumir {

namespace {
// Walks depth first, so a parent's path precedes those of its children: "/Categories", then
// "/Categories/Water". A node without a text title is skipped together with everything beneath it.
void flatten_schema(const nlohmann::json& nodes, const std::string& prefix, std::vector<std::string>& out) {
    if (!nodes.is_array()) return;
    for (const auto& node : nodes) {
        if (!node.is_object() || !node.contains("title") || !node["title"].is_string()) continue;
        const std::string path = prefix + "/" + node["title"].get<std::string>();
        out.push_back(path);
        if (node.contains("categories")) flatten_schema(node["categories"], path, out);
    }
}
}  // namespace

std::optional<std::vector<std::string>> fetch_category_schema(const BackupState& state) {
    auto gis = state.gis.get();
    if (!gis) return std::nullopt;
    nlohmann::json answer;
    try {
        answer = call_past_refusals([&] { return gis->rest_get("portals/self/categorySchema"); },
                                    [&state] { return state.is_cancelled(); }, kRequestRefusalTries);
    } catch (const std::exception&) {
        // Callers then search the entries as typed; the portal's refusal is theirs to report.
        return std::nullopt;
    }
    // None and an empty list mean different things to resolve_categories: with none it takes
    // entries as typed, with an empty list it reports each non-blank entry as unmatched.
    if (!answer.is_object() || !answer.contains("categorySchema")) return std::nullopt;
    std::vector<std::string> paths;
    flatten_schema(answer["categorySchema"], "", paths);
    return paths;
}

std::string normalize_category_input(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::string out;
    for (char c : s) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    // Blanks around the separators are typing noise, not part of a name.
    std::string tidy;
    std::size_t i = 0;
    while (i < out.size()) {
        if (out[i] == '/') {
            while (!tidy.empty() && std::isspace(static_cast<unsigned char>(tidy.back()))) tidy.pop_back();
            tidy += '/';
            ++i;
            while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
        } else {
            tidy += out[i++];
        }
    }
    auto b = tidy.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    tidy = tidy.substr(b, tidy.find_last_not_of(" \t\r\n") - b + 1);
    while (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
    if (tidy.front() != '/') tidy.insert(tidy.begin(), '/');
    const std::string root = "/categories";
    // The root must end at a slash or at the end of the text, so "/CategoriesOld" is not taken for
    // it and becomes "/Categories/CategoriesOld".
    if (!(ascii::lower(tidy).rfind(root, 0) == 0 && (tidy.size() == root.size() || tidy[root.size()] == '/')))
        tidy = "/Categories" + tidy;
    return tidy;
}

ResolvedCategories resolve_categories(const std::vector<std::string>& entries,
                                      const std::optional<std::vector<std::string>>& schema) {
    ResolvedCategories out;
    std::map<std::string, std::string> canonical_by_key;
    if (schema)
        for (const auto& path : *schema) canonical_by_key[ascii::lower(normalize_category_input(path))] = path;  // later wins
    for (const auto& entry : entries) {
        // Entries of blanks alone are dropped before either branch, so they appear in neither
        // list.
        if (entry.find_first_not_of(" \t\r\n") == std::string::npos) continue;
        if (!schema) {
            out.resolved.push_back(entry);
            continue;
        }
        // An entry typed twice is looked up twice and stays twice in the result.
        const auto it = canonical_by_key.find(ascii::lower(normalize_category_input(entry)));
        if (it == canonical_by_key.end())
            out.unmatched.push_back(entry);
        else
            out.resolved.push_back(it->second);
    }
    return out;
}

}  // namespace vellumir
