/*
 * Lets a test run courier code against scripted export routes and read back what it left behind.
 * ScriptedRoutes installs fake routes that note their calls, and its export routes look up an
 * answer by item id; CourierRun builds the state, config and inventory pair the code works on. A
 * test builds both, makes items with item(), scripts answers with set(), starts a step, then
 * compares calls, console and rows. Rows are parsed from the file on disk. State is shared with
 * worker threads, hence the locks.
 */
#pragma once
// A run set up for the item pipeline and the export loop: the harvest fixture's online portal
// (services on a second trusted host and on a foreign one), a semaphore, the inventory pair in a
// scratch backup folder, a fake clock, and export routes whose answers a test scripts per item.

#include "companions/run/config.hpp"
#include "companions/item/item_id.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/runtime/clock.hpp"
#include "courier/courier.hpp"
#include "harvest/harvest_fixture.hpp"
#include "harvest/routes.hpp"
#include "support/courier_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumir::testing {

// (id, Result) of every row of the inventory at `path`, header left out.
inline std::vector<std::pair<std::string, std::string>> inventory_rows(const std::filesystem::path& path) {
    // The columns are looked up by name, so a new order in INVENTORY_COLUMNS needs no change here.
    // A name that is not found leaves its index at 0, the first column.
    std::size_t id_col = 0, result_col = 0;
    for (std::size_t i = 0; i < INVENTORY_COLUMNS.size(); ++i) {
        if (INVENTORY_COLUMNS[i] == "ID") id_col = i;
        if (INVENTORY_COLUMNS[i] == "Result") result_col = i;
    }
    // Splits one CSV record, dropping the quotes that enclose a cell and keeping commas inside
    // them. The record a,"b,""c""" gives two cells: a and b,"c". The list starts with one empty
    // cell, so an empty line still yields one.
    const auto split = [](const std::string& line) {
        std::vector<std::string> cells(1);
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            // Tested before the plain quote: a doubled quote inside a quoted cell is one literal
            // quote. Taken as two plain quotes, it would toggle twice and vanish from the text.
            if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ',' && !quoted) {
                cells.emplace_back();
            } else {
                cells.back() += c;
            }
        }
        return cells;
    };
    std::vector<std::pair<std::string, std::string>> out;
    const auto text = read_file(path);
    std::size_t start = 0;
    bool header = true;
    while (start < text.size()) {
        auto end = text.find("\r\n", start);
        // A last record without a line end runs to the end of the text; start then lands past the
        // end and the loop stops.
        if (end == std::string::npos) end = text.size();
        const auto cells = split(text.substr(start, end - start));
        start = end + 2;
        if (header) {
            header = false;
            continue;
        }
        out.emplace_back(cells.at(id_col), cells.at(result_col));
    }
    return out;
}

// What a scripted route answers for one item.
struct Answer {
    // Text is returned as it stands, Queued as an empty optional, Throw becomes a
    // std::runtime_error with the text as its message, and Hang blocks the calling thread until
    // the script is destroyed.
    enum class Kind { Text, Queued, Throw, Hang };
    Kind kind = Kind::Text;
    std::string text;

    static Answer of(std::string t) { return {Kind::Text, std::move(t)}; }
    static Answer queued() { return {Kind::Queued, {}}; }
    static Answer raise(std::string message) { return {Kind::Throw, std::move(message)}; }
    static Answer hang() { return {Kind::Hang, {}}; }
};

// Routes that note every call in the route call log and answer from a script per item id (a
// route without a script for the item answers "Success"). Hanging routes are let go when the
// script is destroyed.
class ScriptedRoutes {
public:
    // The call log lives outside this object, so it is cleared here to keep calls of an earlier
    // case from being counted.
    ScriptedRoutes() : shared_(std::make_shared<Shared>()) {
        harvest::clear_recorded_route_calls();
        harvest::Routes r;
        auto turn_route = [this](const char* name) {
            // A route made here holds a reference to the shared part, not to this object, so a
            // worker still inside it after the script is destroyed reads live memory.
            auto shared = shared_;
            return [shared, name](const harvest::StatePtr&, const harvest::ConfigPtr&, const PortalItem& item,
                                  const std::string& folder, int turn) {
                // Noted before the answer is fetched, so a call that throws or hangs is counted
                // too.
                harvest::record_route_call({name, item.id, turn, folder});
                return shared->answer(item.id);
            };
        };
        r.create_replica = harvest::replica_entry(turn_route("create_replica"));
        r.export_fs = turn_route("export_fs");
        r.download_static = turn_route("download_static");
        r.download_json_with_resources = turn_route("download_json_with_resources");
        auto shared = shared_;
        r.export_tiles = [shared](const harvest::StatePtr&, const harvest::ConfigPtr&, const PortalItem& item,
                                  const std::string& folder) {
            harvest::record_route_call({"export_tiles", item.id, std::nullopt, folder});
            return shared->answer(item.id);
        };
        r.try_shp_or_csv = [shared](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                                    const std::shared_ptr<CsvWriter>& w, const std::shared_ptr<InventoryFile>& f) {
            harvest::record_route_call({"try_shp_or_csv", item.id, std::nullopt, ""});
            auto answer = shared->answer(item.id);
            // This route writes its own inventory row, so a test can check that the caller does
            // not add a second one. A queued answer writes nothing, and a scripted throw leaves
            // before this point.
            if (answer && w && f) write_to_inv(*state, item, item.id, *answer, *w, *f);
            return answer;
        };
        // Detail files only noted: the pipeline tests look at which side files an item gets.
        r._get_item_description = [](const harvest::StatePtr&, const BackupConfig&, const PortalItem& item,
                                     const std::string&, const std::string&, const std::string& folder) {
            harvest::record_route_call({"_get_item_description", item.id, std::nullopt, folder});
        };
        r._download_thumbnail = [](const harvest::StatePtr&, const BackupConfig&, const PortalItem& item,
                                   const std::string& folder) {
            harvest::record_route_call({"_download_thumbnail", item.id, std::nullopt, folder});
        };
        r._get_definitions = [](const harvest::StatePtr&, const BackupConfig&, const PortalItem& item,
                                const std::string&, const std::string&, const std::string&,
                                const std::vector<std::string>&, const std::string& folder,
                                std::vector<bool>*) -> std::optional<bool> {
            harvest::record_route_call({"_get_definitions", item.id, std::nullopt, folder});
            return std::nullopt;
        };
        scoped_ = std::make_unique<harvest::ScopedRoutes>(r);
    }
    // The flag is set under the mutex so that a waiter cannot miss the wake-up between testing the
    // flag and going to sleep. The installed routes are given up after this body, when scoped_ is
    // destroyed.
    ~ScriptedRoutes() {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->released = true;
        }
        shared_->cv.notify_all();
    }

    // Adds to the item's answers rather than replacing them. Setting queued() and then
    // of("Success") makes the first call answer queued and all later ones "Success".
    void set(const std::string& item_id, Answer answer) {
        std::lock_guard lock(shared_->mutex);
        shared_->script[item_id].push_back(std::move(answer));
    }
    // Calls of the named route (all routes when empty), in order.
    static std::vector<harvest::RouteCall> calls(const std::string& route = {}) {
        std::vector<harvest::RouteCall> out;
        for (auto& c : harvest::recorded_route_calls())
            if (route.empty() || c.route == route) out.push_back(c);
        return out;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = false;
        std::map<std::string, std::vector<Answer>> script;  // answers used in turn; the last repeats

        harvest::RouteAnswer answer(const std::string& id) {
            Answer a = Answer::of("Success");
            {
                // The lock covers the choice of answer alone. The hanging case locks the same
                // non-recursive mutex again below, and other routes must be able to answer while
                // one hangs.
                std::lock_guard lock(mutex);
                if (auto it = script.find(id); it != script.end() && !it->second.empty()) {
                    a = it->second.front();
                    if (it->second.size() > 1) it->second.erase(it->second.begin());
                }
            }
            switch (a.kind) {
                case Answer::Kind::Text: return a.text;
                case Answer::Kind::Queued: return std::nullopt;
                case Answer::Kind::Throw: throw std::runtime_error(a.text);
                case Answer::Kind::Hang: {
                    std::unique_lock lock(mutex);
                    cv.wait(lock, [&] { return released; });
                    return std::string("released");
                }
            }
            return std::nullopt;
        }
    };
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<harvest::ScopedRoutes> scoped_;
};

// An item id made from a case name: its letters and digits (portal ids are nothing else).
inline std::string plain_id(std::string_view text) {
    // The ranges are plain ASCII, whatever the locale. "low_disk 2" becomes "lowdisk2", and "a_b"
    // and "ab" give the same id.
    std::string out;
    for (const char c : text)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
    return out;
}

class CourierRun : public HarvestRun {
public:
    explicit CourierRun(bool is_agol = true, int permits = 4) : HarvestRun(auth_org(), is_agol) {
        add_protect_endpoints(portal());
        state->semaphore = std::make_shared<BoundedSemaphore>(permits);
        state->dirName = dir.path().string();
        state->item_count = 10;
        auto pair = setup_inventory_csv(*state, dir.path());
        csv_writer = pair.first;
        csv_file = pair.second;
        auto cfg = std::make_shared<BackupConfig>();
        cfg->username = "admin";
        cfg->thread_count = permits;
        config = cfg;
    }

    // The cast is valid because the constructor makes the object non-const. The code under test
    // shares this object, so changes belong before the run starts, when no worker is reading it.
    BackupConfig& cfg() { return const_cast<BackupConfig&>(*config); }

    // An item as the portal describes it (its record in `raw`), also added to the organization.
    PortalItem item(const std::string& id, const std::string& type, nlohmann::json extra = nlohmann::json::object()) {
        // A null or other non-object would make raw.update() throw, so it is treated as no extra
        // fields.
        if (!extra.is_object()) extra = nlohmann::json::object();
        FakeItem f{.id = id, .title = "T-" + id, .type = type, .owner = "admin", .access = "org"};
        f.extra = extra;
        if (extra.contains("url")) f.url = extra["url"].get<std::string>();
        if (extra.contains("owner")) f.owner = extra["owner"].get<std::string>();
        if (extra.contains("typeKeywords") && extra["typeKeywords"].is_array())
            f.typeKeywords = extra["typeKeywords"].get<std::vector<std::string>>();
        // A null title becomes an empty one in the fake organization, while the raw record gets
        // the null back from update() below, so item_from_portal() sees the null.
        if (extra.contains("title")) f.title = extra["title"].is_null() ? "" : extra["title"].get<std::string>();
        if (extra.contains("tags")) f.tags = extra["tags"].get<std::vector<std::string>>();
        portal().with_org([&](FakeOrg& org) { org.items.push_back(f); });
        nlohmann::json raw = {{"id", id},       {"title", f.title}, {"type", type},   {"owner", f.owner},
                              {"url", f.url},   {"tags", f.tags},   {"typeKeywords", f.typeKeywords},
                              {"size", 1000}};
        raw.update(extra);
        auto p = item_from_portal(raw);
        state->item_registry->register_item(p);
        return p;
    }

    void process(const PortalItem& item, int turn = 1, courier::GroupItems groups = nullptr) {
        courier::process_item(state, config, item, turn, csv_writer, csv_file, groups);
    }

    // (id, Result) of every inventory row, in order.
    std::vector<std::pair<std::string, std::string>> rows() const {
        return inventory_rows(dir.path() / std::string(kInventoryTempName));
    }
    std::vector<std::string> results_for(const std::string& id) const {
        std::vector<std::string> out;
        for (auto& [i, r] : rows())
            if (i == id) out.push_back(r);
        return out;
    }
    std::vector<std::string> console_with(const std::string& needle) const {
        std::vector<std::string> out;
        for (auto& l : console())
            if (l.find(needle) != std::string::npos) out.push_back(l);
        return out;
    }
    bool queued_rbt(const std::string& id) {
        std::lock_guard lock(state->threadLock);
        return contains_item(state->right_back_through, id);
    }
    std::string reason(const std::string& id) {
        std::lock_guard lock(state->threadLock);
        auto it = state->failure_reasons.find(id);
        // The text is copied while the lock is held. An item without a recorded reason and one
        // with an empty reason both give "".
        return it == state->failure_reasons.end() ? "" : it->second;
    }

    // Declared before the CSV pair and so destroyed after it: the run lets go of the inventory
    // file before the folder object goes.
    TempDir dir{"vellumir-courier"};
    std::shared_ptr<const BackupConfig> config;
    std::shared_ptr<CsvWriter> csv_writer;
    std::shared_ptr<InventoryFile> csv_file;

private:
};

}  // namespace vellumir::testing
