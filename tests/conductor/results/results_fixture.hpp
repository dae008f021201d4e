/*
 * Lets a test build a run's outcome by hand, call the results code on it and read back what came
 * out. ResultsFixture owns the state; add puts an item in the registry, and succeed, fail or skip
 * then records an outcome under the same id, so add comes first. Output is read from two places:
 * printed gives what went through the output hook, report what was put in the state's results log.
 * EXPECT_CONDUCTOR_GOLDEN compares a text byte for byte with a stored file.
 */
#pragma once
// Run states for the results tests: a real item registry, a scratch backup folder, the console
// caught through the state's output hook, outcomes recorded as the recorders leave them, and
// texts compared with hand-written golden files under tests/conductor/golden/.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "conductor/results/results.hpp"
#include "conductor/services.hpp"
#include "conductor/steps.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"
#include "tally/report_fixture.hpp"

namespace vellumir::conductor::testing {

using nlohmann::json;
using vellumir::testing::read_file;
using vellumir::testing::write_file;

// A missing file gives a non-fatal failure and an empty string, so the calling test runs on and
// its other checks still report.
inline std::string conductor_golden(const std::string& name) {
    const auto path = ::vellumir::testing::source_dir() / "tests" / "conductor" / "golden" / name;
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    return std::filesystem::exists(path) ? read_file(path) : std::string();
}

// The text is copied into a local so that its expression is evaluated once. The comparison sits
// inside EXPECT_TRUE, so a mismatch prints the line diff instead of both whole texts.
#define EXPECT_CONDUCTOR_GOLDEN(text, name)                                                       \
    do {                                                                                          \
        const std::string golden_expected_ = ::vellumir::conductor::testing::conductor_golden(name); \
        const std::string golden_actual_ = (text);                                                \
        EXPECT_TRUE(golden_expected_ == golden_actual_)                                           \
            << "differs from golden " << (name) << ":\n"                                          \
            << ::vellumir::tally::testing::line_diff(golden_expected_, golden_actual_);           \
    } while (0)

struct ResultsFixture {
    vellumir::testing::TempDir dir{"vellumir-results"};
    std::shared_ptr<BackupState> state = std::make_shared<BackupState>();
    std::shared_ptr<BackupConfig> config = std::make_shared<BackupConfig>();
    // The text and its mutex are held by shared pointer because the hook set in the constructor
    // keeps its own references to them.
    std::shared_ptr<std::string> console = std::make_shared<std::string>();
    std::shared_ptr<std::mutex> console_mutex = std::make_shared<std::mutex>();

    ResultsFixture() {
        state->dirName = dir.path().string();
        config->org_name = "Contoso GIS";
        auto text = console;
        auto mutex = console_mutex;
        // Captures the two pointers rather than this, so the hook does not depend on the fixture's
        // own lifetime. Text is appended as it arrives, with no line end added.
        state->_stdout_callback = [text, mutex](const std::string& line) {
            std::lock_guard lock(*mutex);
            *text += line;
        };
    }

    std::string printed() const {
        std::lock_guard lock(*console_mutex);
        return *console;
    }
    void clear_console() {
        std::lock_guard lock(*console_mutex);
        console->clear();
    }

    // Registers an item (pending) and lists it among the discovered items.
    PortalItem add(const std::string& id, const std::string& title, const std::string& type,
                   const std::string& owner = "") {
        json j = {{"id", id}, {"title", title}, {"type", type}};
        if (!owner.empty()) j["owner"] = owner;
        auto item = PortalItem::from_json(j);
        state->item_registry->register_item(item);
        state->items.push_back(item);
        // Kept equal to the size of the item list, as set by the push just above.
        state->item_count.store(static_cast<int>(state->items.size()));
        return item;
    }
    // The registry entry is dereferenced, so the id must already have been added.
    void flag(const std::string& id, std::initializer_list<const char*> flags) {
        for (const char* f : flags) state->item_registry->get(id)->set_flag(f, true);
    }
    void succeed(const std::string& id, std::initializer_list<const char*> flags = {}) {
        state->item_registry->update_status(id, ItemStatus::SUCCESS);
        flag(id, flags);
    }
    // The reason goes into both the registry entry and the failure reasons; an empty one leaves
    // the failure reasons as they were.
    void fail(const std::string& id, const std::string& reason = "", std::initializer_list<const char*> flags = {}) {
        state->item_registry->update_status(id, ItemStatus::FAILED, {.error_message = reason, .is_final = true});
        if (!reason.empty()) state->failure_reasons[id] = reason;
        flag(id, flags);
    }
    void skip(const std::string& id, SkipCategory category, const std::string& reason = "") {
        state->item_registry->update_status(id, ItemStatus::SKIPPED, {.skip_category = category, .error_message = reason});
        if (!reason.empty()) state->failure_reasons[id] = reason;
    }

    std::filesystem::path temp_inventory() const { return dir.path() / "temp_do_not_open.csv"; }
    std::filesystem::path final_inventory() const { return dir.path() / "Inventory.csv"; }

    // Chunks are joined with nothing between them, so any line ends must already be in the log.
    std::string report() const {
        std::string text;
        for (const auto& chunk : state->results_log) text += chunk;
        return text;
    }
};

// The console's lines without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
    // A final line end adds no extra entry: "a\nb" and "a\nb\n" both give a and b. An empty line
    // in between is kept as an empty string.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

inline bool has_text(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace vellumir::conductor::testing
