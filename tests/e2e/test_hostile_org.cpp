// One whole backup run against an organization whose members (or a compromised portal) wrote
// hostile records: ids that are paths, hold a NUL or run to 300 characters; titles that are
// formulas, hold line breaks or HTML; file items whose servers name every file alike; a record
// nested past the answer bound; sizes no item can have; a users listing whose nextStart never
// advances; a sign-in answer carrying the live token, encoded, in its returnUrl. The run writes
// nothing outside its backup folder, gives every item one outcome and one inventory row, lets no
// two items share a file, shows no secret anywhere a person reads and lists each user once.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "companions/run/item_registry.hpp"
#include "companions/item/item_id.hpp"
#include "e2e/backup_reading.hpp"
#include "e2e/e2e_world.hpp"

namespace vellumir::testing::e2e {
namespace {


// Every entry below `root` (folders too), relative, with each file's bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out[fs::relative(it->path(), root).string()] = it->is_regular_file(ec) ? read_file(it->path()) : "<folder>";
    return out;
}

constexpr const char* kRoadsId = "a0000000000000000000000000000001";
constexpr const char* kWallId = "a0000000000000000000000000000009";
constexpr const char* kDeepId = "a0000000000000000000000000000007";
// Items whose size no item can have: each ends as its own row, its size unknown (0).
const std::vector<std::pair<std::string, std::string>> kOutOfRangeSizes = {
    {"a000000000000000000000000000000a", "1e300"},
    {"a000000000000000000000000000000b", "18446744073709551615"},
    {"a000000000000000000000000000000c", "-1"},
};

struct HostileRecord {
    const char* what;
    nlohmann::json item;
    bool unsafe_id;
};

// A record with one more member, as the portal answers it.
nlohmann::json with(nlohmann::json record, const std::string& key, nlohmann::json value) {
    record[key] = std::move(value);
    return record;
}
nlohmann::json nested_extent(std::size_t depth) {
    return nlohmann::json::parse(std::string(depth, '[') + "1" + std::string(depth, ']'));
}
nlohmann::json sized(nlohmann::json record, const std::string& size_text) {
    return with(std::move(record), "size", nlohmann::json::parse(size_text));
}

// The hostile items; file items carry a `name`, so the sample fakes serve a real file for them.
std::vector<HostileRecord> hostile_records(const fs::path& outside) {
    auto pdf = [](const std::string& id, const std::string& title, const std::string& name) {
        return nlohmann::json{{"id", id},         {"title", title},   {"type", "PDF"},
                              {"owner", kAdmin},  {"access", "org"},  {"name", name},
                              {"tags", {"hostile"}}, {"typeKeywords", {"Data", "Document", "PDF"}},
                              {"created", 1696464000000}, {"modified", 1696723200000}, {"file_size", 4000}};
    };
    auto csv = [](const std::string& id, const std::string& title, const std::string& name) {
        return nlohmann::json{{"id", id},         {"title", title},   {"type", "CSV"},
                              {"owner", kAdmin},  {"access", "org"},  {"name", name},
                              {"tags", {"hostile"}}, {"typeKeywords", {"CSV", "Data"}},
                              {"created", 1696464000000}, {"modified", 1696723200000}, {"file_size", 2000}};
    };
    return {
        {"parent steps", pdf("x/../../../../escaped", "Escape", "escape.pdf"), true},
        {"absolute path", pdf(outside.string(), "Absolute", "abs.pdf"), true},
        {"backslash", pdf("a\\..\\..\\b", "Backslash", "b.pdf"), true},
        {"NUL", pdf(std::string("nul\0id", 6), "Nul", "nul.pdf"), true},
        {"300 characters", pdf(std::string(300, 'f'), "Long", "long.pdf"), true},
        {"formula title", pdf("a0000000000000000000000000000004", "=HYPERLINK(\"http://x\",\"y\")", "f.pdf"), false},
        {"title with line breaks", pdf("a0000000000000000000000000000005", "Line one\r\nLine two", "l.pdf"), false},
        {"HTML title", pdf("a0000000000000000000000000000006", "<img src=x onerror=alert(1)>", "h.pdf"), false},
        {"served as data.csv", csv(kRoadsId, "Roads", "data.csv"), false},
        {"also served as data.csv", csv("a0000000000000000000000000000002", "Rivers", "data.csv"), false},
        {"named as another item's backup",
         csv("a0000000000000000000000000000003", "Roads", std::string("Roads_") + kRoadsId + ".csv"), false},
        {"sign-in wall", pdf(kWallId, "Wall", "wall.pdf"), false},
        // Its extent nested far past the answer bound: the record fails alone, the run goes on.
        {"nested past the bound", with(pdf(kDeepId, "Deep", "deep.pdf"), "extent", nested_extent(1000)), false},
        {"size 1e300", sized(pdf(kOutOfRangeSizes[0].first, "Huge", "huge.pdf"), kOutOfRangeSizes[0].second), false},
        {"size past 64 bits", sized(pdf(kOutOfRangeSizes[1].first, "Wrapped", "wrapped.pdf"), kOutOfRangeSizes[1].second),
         false},
        {"negative size", sized(pdf(kOutOfRangeSizes[2].first, "Negative", "negative.pdf"), kOutOfRangeSizes[2].second),
         false},
    };
}

TEST(HostileOrganization, TheRunStaysInItsFolderAndAccountsForEveryItem) {
    TempDir scratch("vellumir-hostile-outside");
    const fs::path outside = scratch.path() / "absolute-target";
    const auto records = hostile_records(outside);
    auto org = small_sample_org();
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : org["items"])
        if (item.value("type", "") == "PDF") items.push_back(item);
    for (const auto& r : records) items.push_back(r.item);
    org["items"] = items;
    const auto users = static_cast<std::size_t>(std::count_if(
        org["users"].begin(), org["users"].end(), [](const nlohmann::json& u) { return u.value("listed", true); }));

    World world(org, "");
    // The users listing points back at its first page for ever.
    world.fakes().listings.update_quirks("users", [](PagingQuirks& q) { q.next_start_at = {{1, 1}}; });
    // A sign-in page answer carrying the caller's live token in its returnUrl, encoded.
    world.portal().add_route("*", std::string("/sharing/rest/content/items/") + kWallId + "/data",
                             [](const FakeRequest& req) {
                                 return FakeResponse::error(
                                     403, "Sign in at /portal/home/signin.html?returnUrl=%2Fportal%2Fsharing%2Frest%2F"
                                          "content%2Fitems%2F" + std::string(kWallId) + "%2Fdata%3Ftoken%3D" + req.token +
                                          "%26f%3Djson");
                             });
    const fs::path parent = world.save_path().parent_path();
    const auto before = tree(parent);

    world.run();
    world.wait_for_cleanups(60);
    const auto& state = world.state();
    const std::string console = world.console();
    ASSERT_FALSE(world.raised()) << console;
    const fs::path dir = world.backup_dir();
    ASSERT_FALSE(dir.empty()) << console;

    // Nothing created or changed outside the backup folder (the run's preferences file aside).
    auto after = tree(parent);
    std::erase_if(after, [&](const auto& entry) {
        const fs::path p = parent / entry.first;
        return p == dir || p.string().starts_with(dir.string() + "/") || entry.first.starts_with("prefs");
    });
    auto before_kept = before;
    std::erase_if(before_kept, [](const auto& entry) { return entry.first.starts_with("prefs"); });
    EXPECT_EQ(after, before_kept);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(tree(scratch.path()), (std::map<std::string, std::string>{}));

    // Every item one outcome and one row; an unsafe id fails as such, shown escaped.
    std::vector<PortalItem> discovered;
    {
        std::lock_guard lock(state->threadLock);
        discovered = state->items;
    }
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto& [id, result] : inventory(dir / "Inventory.csv")) rows[id].push_back(result);
    EXPECT_EQ(discovered.size(), items.size());
    for (const auto& item : discovered) {
        SCOPED_TRACE(item.id.substr(0, 80) + " " + item.title);
        ASSERT_EQ(rows[item.id].size(), 1u);
        const auto status = state->item_registry->get(item.id)->status();
        EXPECT_TRUE(status == ItemStatus::SUCCESS || status == ItemStatus::FAILED || status == ItemStatus::SKIPPED);
        EXPECT_EQ(rows[item.id].front() == "Unsafe item id", !is_safe_item_id(item.id));
    }
    for (const auto& r : records) {
        if (!r.unsafe_id) continue;
        const std::string shown = escaped_item_id(r.item["id"].get<std::string>());
        EXPECT_EQ(rows[shown], std::vector<std::string>{"Unsafe item id"}) << r.what;
    }
    EXPECT_EQ(rows.size(), discovered.size()) << "a row for an item the run never discovered";
    EXPECT_EQ(rows[kDeepId], std::vector<std::string>{"Item record nested too deep"});
    std::size_t sized_rows = 0;
    for (const auto& row : csv_rows(read_file(dir / "Inventory.csv")))
        for (const auto& [id, size] : kOutOfRangeSizes)
            if (row.size() > 5 && row[0] == id) {
                ++sized_rows;
                EXPECT_EQ(row[5], "0") << id << " answered size " << size;
            }
    EXPECT_EQ(sized_rows, kOutOfRangeSizes.size());

    // A title that is a formula reaches the inventory as text; no cell starts a formula.
    std::size_t formula_rows = 0;
    for (const auto& row : csv_rows(read_file(dir / "Inventory.csv"))) {
        for (const auto& cell : row) EXPECT_FALSE(cell.starts_with("=") || cell.starts_with("@")) << cell;
        if (row.size() > 1 && row[0] == "a0000000000000000000000000000004") {
            ++formula_rows;
            EXPECT_EQ(row[1], "'=HYPERLINK(\"http://x\",\"y\")");
        }
    }
    EXPECT_EQ(formula_rows, 1u);

    // No two items share a file.
    std::map<std::string, std::vector<std::string>> owners;  // file -> ids in its name
    for (const auto& file : files_under(dir)) {
        const std::string name = file.filename().string();
        for (const auto& item : discovered)
            if (is_safe_item_id(item.id) && contains(name, "_" + item.id)) owners[file.string()].push_back(item.id);
    }
    for (const auto& [file, ids] : owners) EXPECT_EQ(ids.size(), 1u) << file;
    // No secret in any output file, the console or the e-mail.
    EXPECT_FALSE(world.sink().messages().empty());
    world.expect_no_secret({kAdminPassword, kMailPassword});

    // users.json holds each user once, and says the listing was cut short.
    std::vector<fs::path> users_files;
    for (const auto& file : files_under(dir))
        if (file.filename() == "users.json") users_files.push_back(file);
    ASSERT_EQ(users_files.size(), 1u);
    const auto listed = nlohmann::json::parse(read_file(users_files.front()));
    std::set<std::string> names;
    for (const auto& u : listed) names.insert(u.value("username", ""));
    EXPECT_EQ(listed.size(), users);
    EXPECT_EQ(names.size(), users);
    EXPECT_TRUE(contains(console + read_file(dir / "Full_Log.log"), "nextStart 1 does not advance past start 1"));
}

}  // namespace
}  // namespace vellumir::testing::e2e
