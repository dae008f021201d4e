#pragma once
// Run states built in code for the report tests: a real item registry holding items made from
// portal JSON, outcomes recorded through the registry, and the report compared with a golden file
// under tests/tally/golden/ (a mismatch prints a line diff).

#include "companions/run/config.hpp"
#include "companions/run/feature_switches.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/run/state.hpp"
#include "support/test_env.hpp"
#include "tally/report.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace vellumir::tally::testing {

using nlohmann::json;

// A fresh run state with a registry; items are registered (pending) by add() and given an
// outcome by the helpers below.
struct ReportFixture {
    std::shared_ptr<BackupState> state = std::make_shared<BackupState>();
    std::shared_ptr<ItemRegistry> registry = std::make_shared<ItemRegistry>();
    BackupConfig config;
    ReportFigures figures;

    ReportFixture() {
        state->item_registry = registry;
        config.org_name = "Contoso GIS";
        figures.start_formatted = "2025-03-05 14:07:09";
        figures.now_formatted = "2025-03-05 15:10:11";
        figures.duration_str = "1h 3m 2s";
        figures.size_str = "12.5 MB";
    }

    // Registers an item made from its portal JSON.
    PortalItem add(const json& item_json) {
        auto item = PortalItem::from_json(item_json);
        registry->register_item(item);
        return item;
    }
    // id, title, type and owner (left out of the JSON when empty).
    PortalItem add(const std::string& id, const std::string& title, const std::string& type,
                   const std::string& owner = "") {
        json j = {{"id", id}, {"title", title}, {"type", type}};
        if (!owner.empty()) j["owner"] = owner;
        return add(j);
    }

    void succeed(const std::string& id, std::initializer_list<const char*> flags = {}) {
        registry->update_status(id, ItemStatus::SUCCESS);
        flag(id, flags);
    }
    void fail(const std::string& id, std::initializer_list<const char*> flags = {}) {
        StatusUpdate update;
        update.is_final = true;
        registry->update_status(id, ItemStatus::FAILED, update);
        flag(id, flags);
    }
    void skip(const std::string& id, SkipCategory category) {
        StatusUpdate update;
        update.skip_category = category;
        registry->update_status(id, ItemStatus::SKIPPED, update);
    }
    void flag(const std::string& id, std::initializer_list<const char*> flags) {
        for (const char* f : flags) registry->get(id)->set_flag(f, true);
    }

    // Runs the named writers through the report table, in the table's order.
    void run(const std::vector<std::string>& names) {
        for (const auto& writer : report_writers())
            if (std::find(names.begin(), names.end(), writer.name) != names.end())
                writer.write(*state, config, figures);
    }
    void run_all() {
        for (const auto& writer : report_writers()) writer.write(*state, config, figures);
    }

    std::string report() const {
        std::string text;
        for (const auto& chunk : state->results_log) text += chunk;
        return text;
    }
};

// Sets the build text the header prints for one scope.
class ScopedAppBuild {
public:
    explicit ScopedAppBuild(const char* build) : previous_(APP_BUILD.exchange(build)) {}
    ~ScopedAppBuild() { APP_BUILD.store(previous_); }
    ScopedAppBuild(const ScopedAppBuild&) = delete;
    ScopedAppBuild& operator=(const ScopedAppBuild&) = delete;

private:
    const char* previous_;
};

// The text's lines, each with its line break if it has one.
inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start + 1));
        start = end + 1;
    }
    return lines;
}

// A line diff of two texts: "-" expected only, "+" actual only, " " both; "$" marks a line end,
// so trailing blanks show.
inline std::string line_diff(const std::string& expected, const std::string& actual) {
    const auto a = split_lines(expected), b = split_lines(actual);
    // Longest common subsequence table, from the ends.
    std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = a.size(); i-- > 0;)
        for (std::size_t j = b.size(); j-- > 0;)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    auto show = [](char mark, const std::string& line) {
        std::string out(1, mark);
        out += ' ';
        if (!line.empty() && line.back() == '\n')
            out += line.substr(0, line.size() - 1) + "$\n";
        else
            out += line + "   (no line end)\n";
        return out;
    };
    std::string out;
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (i < a.size() && j < b.size() && a[i] == b[j]) {
            out += show(' ', a[i++]);
            ++j;
        } else if (i < a.size() && (j == b.size() || lcs[i + 1][j] >= lcs[i][j + 1])) {
            out += show('-', a[i++]);
        } else {
            out += show('+', b[j++]);
        }
    }
    return out;
}

inline std::string golden(const std::string& name) {
    const auto path = ::vellumir::testing::source_dir() / "tests" / "tally" / "golden" / name;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    return std::filesystem::exists(path) ? ::vellumir::testing::read_file(path) : std::string();
}

// EXPECT that the text equals the golden file, printing the diff when it does not.
#define EXPECT_GOLDEN(text, name)                                                                        \
    do {                                                                                                 \
        const std::string golden_expected_ = ::vellumir::tally::testing::golden(name);                 \
        const std::string golden_actual_ = (text);                                                       \
        EXPECT_TRUE(golden_expected_ == golden_actual_)                                                  \
            << "report differs from golden " << (name) << ":\n"                                          \
            << ::vellumir::tally::testing::line_diff(golden_expected_, golden_actual_);                  \
    } while (0)

}  // namespace vellumir::tally::testing
