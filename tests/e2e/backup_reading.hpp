#pragma once
// Reading what a whole run left: Inventory.csv's rows and the files under a folder.

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace vellumir::testing::e2e {

namespace fs = std::filesystem;

// The rows of a CSV text (quoted cells may hold commas, quotes and line breaks), header included.
inline std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row(1);
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') row.back() += text[++i];
            else if (c == '"') quoted = false;
            else row.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.emplace_back();
        } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            if (c == '\r') ++i;
            rows.push_back(std::move(row));
            row.assign(1, "");
        } else {
            row.back() += c;
        }
    }
    if (row.size() > 1 || !row.front().empty()) rows.push_back(std::move(row));
    return rows;
}

// ID -> Result of every row of Inventory.csv, one entry per row.
inline std::vector<std::pair<std::string, std::string>> inventory(const fs::path& path) {
    const auto rows = csv_rows(read_file(path));
    std::vector<std::pair<std::string, std::string>> out;
    if (rows.empty()) return out;
    std::size_t id = 0, result = 0;
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
        if (rows[0][i] == "ID") id = i;
        if (rows[0][i] == "Result") result = i;
    }
    for (std::size_t r = 1; r < rows.size(); ++r)
        if (rows[r].size() > std::max(id, result)) out.emplace_back(rows[r][id], rows[r][result]);
    return out;
}

inline std::vector<fs::path> files_under(const fs::path& root) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file(ec)) out.push_back(it->path());
    return out;
}

}  // namespace vellumir::testing::e2e
