// A server's words in the report: whatever a server or portal says, with line breaks, terminal
// escapes and thousands of characters, reaches the Results.txt failure list, the console summary
// and the Inventory as one line of data, at most 200 characters of it. Each path drives the code
// that meets the server's answer against the fake servers, then the run's results are written
// from the state it left.

#include "companions/ledgers/inventory.hpp"
#include "companions/runtime/clock.hpp"
#include "conductor/results/results.hpp"
#include "conductor/results/results_fixture.hpp"
#include "courier/courier_fixture.hpp"
#include "harvest/item_export/test_item_export_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/replica_fakes.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir::conductor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vellumir::testing::Fault;
using vellumir::testing::TempDir;

const std::string kBanner = "ALL ITEMS BACKED UP - NO ERRORS";

// Line breaks that would forge a report line, escapes that would clear the reader's terminal and
// set its title, and 5,000 characters.
std::string hostile_words() {
    return "Export failed\r\n" + kBanner + "\n\x1b[2J\x1b]0;owned\x07\xC2\x85" + std::string(5000, 'x');
}

// What the run's results make of the state a path left: the console summary, Results.txt and the
// finished Inventory, each as its lines.
struct Written {
    std::string console, report, inventory;
};

Written write_results(const std::shared_ptr<BackupState>& state, const PortalItem& path_item) {
    // The item as discovery lists it, its portal record whole.
    const auto item = PortalItem::from_json(
        {{"id", path_item.id.str()}, {"title", path_item.title.str()}, {"type", path_item.type.str()}, {"owner", "admin"}});
    state->item_registry->register_item(item);
    TempDir folder{"vellumir-server-words"};
    state->dirName = folder.path().string();
    auto console = std::make_shared<std::string>();
    auto mutex = std::make_shared<std::mutex>();
    state->_stdout_callback = [console, mutex](const std::string& line) {
        std::lock_guard lock(*mutex);
        *console += line;
    };
    // The item ends failed, its row as a route writes it.
    state->item_registry->update_status(item.id, ItemStatus::FAILED, {.is_final = true});
    {
        std::lock_guard lock(state->threadLock);
        state->items = {item};
        state->item_count.store(1);
    }
    vellumir::testing::write_file(folder.path() / "temp_do_not_open.csv",
                                  "ID,Title,Type,owner,Result,Size,URL,Tags\n" + item.id.str() + "," + item.title + "," +
                                      item.type + ",admin,Backup error,1,,\n");
    const auto config = std::make_shared<BackupConfig>();
    config->org_name = "Contoso GIS";
    _finalize_inventory(state, *config);
    _build_results_summary(state, config, wall_clock_now());
    Written out;
    {
        std::lock_guard lock(*mutex);
        out.console = *console;
    }
    for (const auto& chunk : state->results_log) out.report += chunk;
    out.inventory = vellumir::testing::read_file(folder.path() / "Inventory.csv");
    state->_stdout_callback = nullptr;
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// The longest run of the message's 'x' in a line: how much of its long part the line holds.
std::size_t longest_x_run(const std::string& line) {
    std::size_t best = 0, run = 0;
    for (const char c : line) {
        run = c == 'x' ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// Every line of the text holds the words as data; answers how many lines hold them at all.
std::size_t check_lines(const std::string& what, const std::string& text) {
    SCOPED_TRACE(what);
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no terminal escape";
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_EQ(text.find("\xC2\x85"), std::string::npos) << "no C1 line break";
    std::size_t holding = 0;
    for (auto line : lines_of(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();  // the inventory's own line ends
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        for (auto at = line.find(kBanner); at != std::string::npos; at = line.find(kBanner, at + 1))
            EXPECT_TRUE(at >= 2 && line.compare(at - 2, 2, "\\n") == 0) << "a line of its own: " << line;
        EXPECT_LE(longest_x_run(line), 200u) << line.substr(0, 400);
        if (line.find("\\r\\n" + kBanner + "\\n\\x1b[2J") != std::string::npos) ++holding;
    }
    return holding;
}

using Report = std::function<void(const std::shared_ptr<BackupState>&, const PortalItem&)>;

struct PathCase {
    const char* name;
    // Drives the path with a server that says `words`, then reports on the state it left.
    std::function<void(const std::string& words, const Report& report)> drive;
};

// An Item Export job the portal calls failed, with its status message.
void export_job_failure(const std::string& words, const Report& report) {
    harvest::testing::ItemExportRun r;
    ScopedFakeClock clock;
    const auto item = r.add("pl1", "Parcels", harvest::testing::replica_service("Query"));
    r.exports.script_jobs({{{"status", "failed"}}, {{"status", "failed"}, {"statusMessage", words}}});
    auto ctx = r.context(item);
    const auto job = harvest::_submit_export_request(ctx, "Parcels_TEMP_FOR_BACKUP_1800000000");
    try {
        harvest::_poll_export_status(ctx, job.export_id, job.job_id, job.portal_base_url);
    } catch (const harvest::EarlyReturn&) {
    }
    report(r.run.state, item);
}

// A replica job the server calls failed, with its error's message and details.
void replica_job_failure(const std::string& words, const Report& report) {
    vellumir::testing::HarvestRun run;
    vellumir::testing::FakeReplicas replicas(run.portal());
    ScopedFakeClock clock;
    auto svc = vellumir::testing::one_layer_service(3);
    svc.extra = {{"capabilities", "Query,Extract"}};
    const auto item = run.add_service_item("pv1", "Poll", std::move(svc));
    replicas.script_jobs({{{"status", "Pending"}},
                          {{"status", "Failed"},
                           {"error", {{"code", 500}, {"message", words}, {"details", {"Failed to execute", words}}}}}});
    harvest::set_replica_waits({.poll_fast = 1, .poll_normal = 120});
    harvest::ReplicaContext ctx;
    ctx.state = run.state;
    ctx.item = item;
    ctx.item_id = item.id;
    ctx.turn = 1;
    try {
        const auto job = harvest::_build_and_send_replica(ctx, item.url, "Poll", {0}, {}, std::nullopt, "", item.url);
        harvest::_poll_replica_status(ctx, job.json_response, job.response_url, job.url, item.type);
    } catch (const harvest::EarlyReturn&) {
    }
    harvest::set_replica_waits({});
    report(run.state, item);
}

// A read of the item from the portal answers its error envelope, twice.
void portal_read_envelope(const std::string& words, const Report& report) {
    ScopedFakeClock clock(0.04);
    vellumir::testing::CourierRun run;
    vellumir::testing::ScriptedRoutes routes;
    run.state->full_scan = true;
    const auto item = run.item("r1", "Web Map");
    run->script("/sharing/rest/content/items/r1", {Fault::envelope(500, words, {words}), Fault::envelope(500, words)});
    run.process(item);
    report(run.state, item);
}

// A download saved the server's error envelope in place of an archive; the check of the backup's
// archives finds it.
void error_body_in_place_of_an_archive(const std::string& words, const Report& report) {
    testing::ResultsFixture f;
    const std::string id = "abcdef0123456789abcdef0123456789";
    const auto item = f.add(id, "Roads", "Feature Service", "admin");
    f.succeed(id);
    vellumir::testing::write_file(f.dir / "Feature Service" / ("Roads_" + id + ".zip"),
                                  json{{"error", {{"code", 400}, {"message", words}, {"details", {"Failed"}}}}}.dump());
    _validate_zip_files(f.state);
    report(f.state, item);
}

TEST(ServerWords, ReachEveryReportLineAsOneLineOfAtMost200Characters) {
    const PathCase paths[] = {
        {"an export job's failure message", export_job_failure},
        {"a replica job's failure", replica_job_failure},
        {"an error envelope of a portal read", portal_read_envelope},
        {"an error body in place of an archive", error_body_in_place_of_an_archive},
    };
    const std::string words = hostile_words();
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        vellumir::testing::ScopedLogCapture logs;
        bool reported = false;
        path.drive(words, [&](const std::shared_ptr<BackupState>& state, const PortalItem& item) {
            reported = true;
            const auto written = write_results(state, item);
            EXPECT_GE(check_lines("Results.txt", written.report), 1u) << written.report;
            check_lines("console summary", written.console);
            check_lines("Inventory.csv", written.inventory);
        });
        EXPECT_TRUE(reported);
        // What the engine holds of the message beyond the cut goes to the log, at DEBUG only and
        // escaped the same way.
        EXPECT_TRUE(logs->has("\\r\\n" + kBanner + "\\n\\x1b[2J", logging::DEBUG));
        for (const auto& record : logs->records()) {
            if (record.message.find(std::string(201, 'x')) == std::string::npos) continue;
            EXPECT_EQ(record.level, logging::DEBUG) << record.message.substr(0, 300);
            EXPECT_EQ(record.message.find('\n'), std::string::npos);
            EXPECT_EQ(record.message.find('\x1b'), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace vellumir::conductor
