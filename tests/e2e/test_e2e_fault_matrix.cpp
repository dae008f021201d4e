// Whole backup runs, each under a seeded random mix of faults on every endpoint, the drive, the
// machine's memory and the user's cancel button. Whatever the mix, a run accounts for every item it discovered once, in
// its registry and in Inventory.csv; waits for memory only while memory is low; leaves the portal's service definitions, tile settings, item
// protection and items as it found them, or names in its report the temporary items and tile
// settings the portal would not let it undo; shows no secret in the backup folder, the console or
// the e-mail; and names no broken or missing file as a success.
//
// A failing seed is printed with its mix. Replay one with VELLUMIR_E2E_SEED=<seed>; run a range in
// one process with VELLUMIR_E2E_SEEDS=<first>-<last>, or one process per seed in parallel:
//   seq 1000 1199 | xargs -P 6 -I{} env VELLUMIR_E2E_SEED={} build/dev/bin/test_e2e --gtest_brief=1

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "companions/runtime/errors.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "companions/run/item_registry.hpp"
#include "download/download.hpp"
#include "e2e/backup_reading.hpp"
#include "e2e/e2e_world.hpp"
#include "e2e/fault_mix.hpp"
#include "support/item_export_fakes.hpp"
#include "support/static_download_fakes.hpp"
#include "support/tiles_fakes.hpp"

namespace vellumir::testing::e2e {
namespace {

namespace fs = std::filesystem;

// The seeds CI runs, each its own test. Seed 4's memory runs low while a download waits to start,
// seed 58's from the run's start, over the first pass's submissions.
const std::vector<std::uint32_t> kCiSeeds = {1, 2, 3, 4, 7, 8, 58, 7001, 7056, 7557};

std::vector<std::uint32_t> seeds() {
    if (const char* one = std::getenv("VELLUMIR_E2E_SEED"); one && *one) return {static_cast<std::uint32_t>(std::stoul(one))};
    if (const char* range = std::getenv("VELLUMIR_E2E_SEEDS"); range && *range) {
        const std::string text(range);
        const auto dash = text.find('-');
        const auto first = static_cast<std::uint32_t>(std::stoul(text.substr(0, dash)));
        const auto last = dash == std::string::npos ? first : static_cast<std::uint32_t>(std::stoul(text.substr(dash + 1)));
        std::vector<std::uint32_t> out;
        for (auto s = first; s <= last; ++s) out.push_back(s);
        return out;
    }
    return kCiSeeds;
}


// A GeoPackage opens, passes SQLite's quick check and lists its contents.
bool geopackage_sound(const fs::path& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    auto one_row = [&](const char* sql, const char* want) {
        sqlite3_stmt* stmt = nullptr;
        bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
        if (ok && want) ok = std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))) == want;
        sqlite3_finalize(stmt);
        return ok;
    };
    const bool ok = one_row("PRAGMA quick_check", "ok") && one_row("SELECT count(*) FROM gpkg_contents", nullptr);
    sqlite3_close(db);
    return ok;
}

// Why a file the backup keeps for a successful item is broken, or nothing.
std::optional<std::string> file_fault(const fs::path& path, const std::map<std::string, std::string>& originals) {
    const std::string ext = path.extension().string();
    if (ext == ".zip" || ext == ".tpk" || ext == ".vtpk" || ext == ".mmpk") {
        if (!download::validate_zip_file(path.string())) return "fails the archive check";
    } else if (ext == ".gpkg") {
        if (!geopackage_sound(path)) return "is no sound GeoPackage";
    } else if (ext == ".json") {
        if (!nlohmann::json::accept(read_file(path))) return "is no JSON document";
    }
    for (const auto& [name, bytes] : originals)
        if (path.filename().string().ends_with(name) && read_file(path) != bytes) return "differs from the portal's file";
    return std::nullopt;
}

class E2eFaultMatrix : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(E2eFaultMatrix, RunAccountsForEveryItemAndLeavesNoTrace) {
    const std::uint32_t seed = GetParam();
    FaultMix mix(seed);
    auto org = small_sample_org();
    mix.shape_org(org);
    const std::string drive = mix.drive_size();
    World world(org, drive);
    mix.arm(world);

    // The portal before the run.
    auto& fakes = world.fakes();
    const auto before = fakes.capabilities.snapshot();
    std::map<std::string, nlohmann::json> tiles_before;
    std::map<std::string, std::pair<std::string, std::string>> tile_items;  // service name -> (id, title)
    std::map<std::string, std::string> originals;  // "_<id><ext>" -> the file item's bytes
    std::vector<std::string> secrets = {kAdminPassword, kMailPassword, kSignature, kCredential};
    world.portal().with_org([&](FakeOrg& o) {
        for (const auto& item : o.items) {
            if (item.tile) {
                const auto at = item.url.find("/rest/services/"), end = item.url.rfind("/MapServer");
                const std::string name = item.url.substr(at + 15, end - at - 15);
                tiles_before[name] = nlohmann::json();
                tile_items[name] = {item.id, item.title};
            }
            if (item.type == "PDF")
                if (const auto answer = sample_data_answer(item))
                    originals["_" + item.id + fs::path(item.name).extension().string()] = answer->body;
        }
        for (const auto& r : o.refresh_tokens) secrets.push_back(r.token);
    });
    for (auto& [name, settings] : tiles_before) settings = fakes.tiles.settings(name);

    world.run();
    world.wait_for_cleanups(60);
    const std::string drawn = mix.describe();
    std::cout << drawn;
    SCOPED_TRACE(drawn + "\nReplay: VELLUMIR_E2E_SEED=" + std::to_string(seed) + " build/dev/bin/test_e2e");
    const auto& state = world.state();
    const auto& log = world.log();
    const std::string console = world.console();
    const bool interrupted = state->_cancelled.load() || state->disk_stop.load();
    // A run may end in an error it has reported (a sign-in the portal refused); one it has not is a fault.
    if (world.raised() && !is_failure_handled(world.raised())) ADD_FAILURE() << "the run raised an unreported error\n" << console;

    // Every discovered item: one outcome, one row.
    const fs::path dir = world.backup_dir();
    std::vector<PortalItem> items;
    {
        std::lock_guard lock(state->threadLock);
        items = state->items;
    }
    // A run that ends normally, or stops in its retry phase, settles every item: the retry phase's
    // finalisation gives each one its outcome and checks the registry. A stop before that phase
    // leaves the items it never reached as they were, and writes only a partial report.
    const bool finalised = log.has("REGISTRY INVARIANT CHECK");
    if (!interrupted && !world.raised() && !items.empty()) {
        EXPECT_TRUE(finalised) << "the run never settled its items";
    }
    if (finalised) {
        for (const auto& item : items) {
            const auto record = state->item_registry->get(item.id);
            ASSERT_TRUE(record) << item.id << " is not in the registry";
            const auto status = record->status();
            EXPECT_TRUE(status == ItemStatus::SUCCESS || status == ItemStatus::FAILED || status == ItemStatus::SKIPPED)
                << item.id << " " << item.title << " has no outcome: status " << static_cast<int>(status);
        }
        EXPECT_FALSE(log.has("[INVARIANT FAIL]")) << log.all();
        EXPECT_TRUE(log.has("[INVARIANTS OK] processed=" + std::to_string(items.size()) + ","));
        // Reconciliations of a pass that ended early may miss items the final sweep then settles.
        std::string verdict;
        for (const auto& line : log.find("RECONCILIATION: "))
            if (contains(line, "All items accounted") || contains(line, "NOT in processed_items")) verdict = line;
        EXPECT_EQ(verdict, "RECONCILIATION: All items accounted for in processed_items");
    }
    // Every reconciliation, also one of a pass that stopped early: never more processed than the
    // run's total.
    static const std::regex figures(R"(RECONCILIATION: total=(\d+), processed=(\d+),)");
    for (const auto& line : log.find("RECONCILIATION: total=")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(line, m, figures)) << line;
        EXPECT_LE(std::stoll(m[2].str()), std::stoll(m[1].str())) << line;
    }
    // The inventory: one row for every discovered item, none for anything else.
    const bool inventory_written = !dir.empty() && fs::exists(dir / "Inventory.csv");
    if (!interrupted && !world.raised() && !items.empty()) {
        EXPECT_TRUE(inventory_written) << "no Inventory.csv\n" << console;
    }
    std::map<std::string, std::vector<std::string>> rows;
    if (inventory_written) {
        for (const auto& [id, result] : inventory(dir / "Inventory.csv")) rows[id].push_back(result);
        for (const auto& item : items) EXPECT_EQ(rows[item.id].size(), 1u) << item.id << " " << item.title << ": rows in Inventory.csv";
        for (const auto& [id, results] : rows)
            EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const PortalItem& i) { return i.id == id; }))
                << "a row for an item the run never discovered: " << id;
    }

    // Memory waits come while the run's readings are low, and only then (a reading is kept for
    // kMemoryReadingTtl): no verdict rests on the machine's own memory. A stretch that covers the
    // first pass's start holds every item back until it has passed.
    const auto events = world.events();
    const auto& low = mix.memory_low();
    for (const auto& e : events) {
        if (contains(e.message, "High memory pressure")) {
            EXPECT_TRUE(low && e.at >= low->first && e.at < low->second + kMemoryReadingTtl)
                << "a memory wait at " << e.at << " s of the run's clock: " << e.message;
        }
    }
    const auto loop_start = std::find_if(events.begin(), events.end(), [](const RunEvents::Event& e) {
        return e.message == "Starting export loop phase.";
    });
    if (low && loop_start != events.end() && loop_start->at >= low->first && loop_start->at < low->second) {
        EXPECT_TRUE(log.has("High memory pressure. Delaying spawn of new thread for 30 seconds. (wait 1/120)"));
        for (const auto& e : events)
            if (e.at < low->second && contains(e.message, "ITEM_TRACE: "))
                ADD_FAILURE() << "an item started at " << e.at << " s while memory was low: " << e.message;
    }

    // The portal as it was: definitions, protection, items and tile settings. A run's clean-ups
    // are bounded (a few attempts each, Retry-After only within their time limit, none after a
    // refusal), so a portal that keeps refusing them can keep what the run made or changed. The
    // one rule: whatever differs from before is a temporary item or a tile setting the run names
    // in Results.txt and in the console summary, by title and id; anything else is a fault.
    const std::string results =
        !dir.empty() && fs::exists(dir / "Results.txt") ? read_file(dir / "Results.txt") : std::string();
    const auto named_under = [&](const char* banner, const std::string& id, const std::string& title) {
        const auto in = [&](const std::string& text) {
            const auto at = text.find(banner);
            return at != std::string::npos && text.find(id, at) != std::string::npos &&
                   text.find(title, at) != std::string::npos;
        };
        return in(results) && in(console);
    };
    // A temporary item whose lookup failed at the end is never deleted unconfirmed: it is named by
    // its id alone, as not confirmed.
    const auto named_unconfirmed = [&](const std::string& id) {
        const auto in = [&](const std::string& text) {
            const auto at = text.find("ITEMS NOT CONFIRMED AS TEMPORARY (NOT DELETED)");
            return at != std::string::npos && text.find("ID: " + id, at) != std::string::npos;
        };
        return in(results) && in(console);
    };
    const auto after = fakes.capabilities.snapshot();
    auto named_leftovers = before;
    std::string unnamed;
    for (const auto& id : temporary_items(world.portal())) {
        if (before.items.contains(id)) continue;
        std::string title;
        world.portal().with_org([&](FakeOrg& o) {
            if (const auto* item = o.find_item(id)) title = item->title;
        });
        if (named_under("TEMPORARY ITEMS LEFT ON THE PORTAL", id, title) || named_unconfirmed(id))
            named_leftovers.items.insert(id);
        else
            unnamed += "  the temporary item " + title + " (" + id + ")\n";
    }
    std::map<std::string, nlohmann::json> tiles_after, tiles_named = tiles_before;
    for (const auto& [name, settings] : tiles_before) {
        tiles_after[name] = fakes.tiles.settings(name);
        if (tiles_after[name] == settings) continue;
        const auto& [id, title] = tile_items[name];
        if (named_under("TILE SETTINGS LEFT ON THE PORTAL", id, title))
            tiles_named[name] = tiles_after[name];
        else
            unnamed += "  the tile settings of " + title + " (" + id + "): " + tiles_after[name].dump() + "\n";
    }
    EXPECT_TRUE(after == named_leftovers && tiles_after == tiles_named)
        << "the portal differs from before by more than the report names as left on it\n"
        << (unnamed.empty() ? std::string() : "left and not named:\n" + unnamed) << "before, with what the report "
        << "names:\n" << describe(named_leftovers) << "\n" << nlohmann::json(tiles_named).dump() << "\nafter:\n"
        << describe(after) << "\n" << nlohmann::json(tiles_after).dump();

    // No secret anywhere a person reads: every token the portal saw, the passwords, the refresh
    // tokens and the signed query strings.
    world.expect_no_secret(secrets);

    // Every "Success" row stands for sound files.
    const auto files = files_under(dir);
    for (const auto& [id, results] : rows) {
        if (results.empty() || !results.front().starts_with("Success")) continue;
        SCOPED_TRACE(id + ": " + results.front());
        std::vector<fs::path> own;
        for (const auto& f : files)
            if (contains(f.filename().string(), id)) own.push_back(f);
        EXPECT_FALSE(own.empty()) << "no file";
        for (const auto& f : own)
            if (const auto fault = file_fault(f, originals)) ADD_FAILURE() << f << " " << *fault;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, E2eFaultMatrix, ::testing::ValuesIn(seeds()),
                         [](const ::testing::TestParamInfo<std::uint32_t>& info) { return "seed_" + std::to_string(info.param); });

}  // namespace
}  // namespace vellumir::testing::e2e
