// Faults of the portal, the network, the host and the drive, each through a whole export: the
// first export loop and the retry passes over the fake portal, every route real. Whatever the
// fault, every item ends accounted for with the outcome the row names, no thread ever holds two
// permits, and each of the run's time-limited workers has ended or was reported as still running.

#include "retry/matrix_fixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vellumir::testing {
namespace {

struct Outcome {
    ItemStatus status;
    // The item's inventory rows, in order; a trailing "*" matches any rest (an address's port),
    // and "A|B" matches either text, where the row's fault leaves the way an item ends to the
    // scheduler.
    std::vector<std::string> results;
};

struct Row {
    const char* name;
    std::function<void(MatrixRun&)> arrange;
    std::map<std::string, Outcome> outcomes;  // by item id
    std::function<void(MatrixRun&)> also;     // further checks of the row, if any
    bool scripted = true;                     // the row scripts faults the run must meet
};

// A failing row names itself, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

Outcome success() { return {ItemStatus::SUCCESS, {"Success"}}; }

// What the items end as when no fault touches them.
std::map<std::string, Outcome> untouched() {
    return {
        {kReplicaFs, success()},
        {kExportFs, success()},
        {kReferenced, {ItemStatus::SKIPPED, {"Layer Copy (excluded - reference only)"}}},
        {kFile, success()},
        {kWebMap, success()},
        {kTracking, success()},
    };
}

std::map<std::string, Outcome> with(std::map<std::string, Outcome> base, const std::map<std::string, Outcome>& changes) {
    for (const auto& [id, outcome] : changes) base[id] = outcome;
    return base;
}

const char* status_name(ItemStatus s) {
    switch (s) {
        case ItemStatus::SUCCESS: return "SUCCESS";
        case ItemStatus::FAILED: return "FAILED";
        case ItemStatus::SKIPPED: return "SKIPPED";
        case ItemStatus::PENDING: return "PENDING";
        case ItemStatus::IN_PROGRESS: return "IN_PROGRESS";
    }
    return "?";
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += (out.empty() ? "" : " | ") + t;
    return out;
}

// Whether an inventory row's result is what a row of the table names (see Outcome).
bool result_matches(const std::string& got, const std::string& want) {
    for (std::size_t start = 0;;) {
        const auto bar = want.find('|', start);
        const std::string one = want.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (one.ends_with('*') ? got.starts_with(one.substr(0, one.size() - 1)) : got == one) return true;
        if (bar == std::string::npos) return false;
        start = bar + 1;
    }
}

std::vector<Fault> times(int n, const Fault& fault) { return std::vector<Fault>(static_cast<std::size_t>(n), fault); }

// The Item Export job status of one item, and the replica job status of one service.
std::string export_status_path(const char* id) { return std::string(".*/items/") + id + "/status"; }
const char* kHydrantJobs = R"(.*Hydrants/FeatureServer/jobs/[^/]+)";

// Item Export refuses every export of the other member's items.
void refuse_item_export_for_alice(MatrixRun& r) {
    r.portal().script(".*/content/users/alice/export", times(200, Fault::envelope(500, "Unable to export item.")));
}

// Hydrants' replica jobs fail on its feature 5.
void corrupt_hydrants(MatrixRun& r) {
    r.portal().with_org([](FakeOrg& org) {
        auto& layer = org.find_item(kReplicaFs)->service->layers[0];
        layer.extra["corrupt_oids"] = {5};
    });
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"no_fault", nullptr, untouched(), nullptr, false},
        {"rate_limit_storm_with_retry_after",
         [](MatrixRun& r) {
             for (const char* path : {R"(.*/data)", R"(.*result\.zip)"})
                 r.portal().script(path, times(3, Fault::status(429).retry_after("20")));
         },
         untouched(),
         // Waited as asked, by the download's size probe or by the download itself.
         [](MatrixRun& r) {
             EXPECT_TRUE(r.log->has("Portal rate-limited the download of") ||
                         r.log->has("the portal refused with HTTP 429 and asked to wait 20 s; asking again in 20 s."));
         }},
        {"token_expired_mid_poll_and_mid_download",
         [](MatrixRun& r) {
             r.portal().script(kHydrantJobs, {Fault::ok(), Fault::invalid_token()});
             r.portal().script(export_status_path(kExportFs), {Fault::invalid_token()});
             r.portal().script(R"(.*result\.zip)", {Fault::status(498)});
             r.portal().script(R"(.*/items/[^/]+/data)", {Fault::status(498)});
         },
         untouched(),
         [](MatrixRun& r) { EXPECT_GE(r.portal().requests("generateToken").size(), 2u); }},
        {"lost_job_failed_then_not_found",
         [](MatrixRun& r) {
             const auto failed = Fault::status(200).body(R"({"status": "failed"})");
             r.portal().script(export_status_path(kExportFs), {failed, Fault::status(404)});
             r.portal().script(kHydrantJobs, {Fault::status(200).body(R"({"status": "Failed"})"), Fault::status(404)});
         },
         untouched(), nullptr},
        {"call_hung_past_the_time_limit",
         [](MatrixRun& r) {
             // The limit bites the hung call only. A time limit's wait sleeps on the shared fake
             // clock, which then runs far faster than real work: an item exporting beside the hung
             // call, or under a short limit itself, would pass its limit too. So the items go one
             // at a time, and the short limit holds from the item before the hung call (whose own
             // limit is already set) until the hung call has taken it.
             r.config->thread_count = 1;
             MatrixRun* run = &r;
             r.on_route([run](const std::string& route, const PortalItem& item, int turn) {
                 if (turn != 1) return;
                 if (route == "create_replica" && item.id == kReplicaFs) run->state->timeout_limit = 600;
                 if (route == "export_fs" && item.id == kExportFs) run->state->timeout_limit = 36000;
             });
             // Longer than the run: the portal lets the call go when it stops.
             r.portal().script(export_status_path(kExportFs), {Fault::delay(std::chrono::seconds(120))});
         },
         untouched(),
         [](MatrixRun& r) {
             EXPECT_FALSE(r.live_workers().empty());
             EXPECT_TRUE(r.log->has(std::string("export_fs for item ") + kExportFs +
                                    " timed out after 450s; its worker goes on in the background"));
         },
         false},
        {"archive_cut_short_once",
         [](MatrixRun& r) {
             r.replicas.script_results({FakeReplicas::Result::Cut});
             r.exports.cut_whole_downloads(300);
         },
         untouched(), nullptr},
        {"archive_cut_short_always",
         [](MatrixRun& r) {
             r.portal().add_route("GET", R"(.*Hydrants/FeatureServer/jobs/[^/]+/result\.zip)", [](const FakeRequest&) {
                 auto answer = FakeResponse::bytes(std::string(4096, 'z'), "application/zip");
                 answer.cut_after = 100;
                 return answer;
             });
         },
         untouched(),
         [](MatrixRun& r) {
             EXPECT_GE(r.portal().requests(R"(.*Hydrants/FeatureServer/jobs/[^/]+/result\.zip)").size(), 2u);
             EXPECT_TRUE(r.log->has(std::string("ITEM_TRACE: ") + kReplicaFs + " | Hydrants | Feature Service | EXIT_EXPORT_FS | outcome=Success"));
         },
         false},
        {"corrupt_features",
         [](MatrixRun& r) {
             corrupt_hydrants(r);
             refuse_item_export_for_alice(r);
         },
         with(untouched(), {{kReplicaFs, {ItemStatus::SUCCESS, {"Success (1 corrupt feature(s) excluded)"}}}}),
         [](MatrixRun& r) {
             std::lock_guard lock(r.state->threadLock);
             EXPECT_EQ(r.state->corrupt_features[kReplicaFs], (nlohmann::ordered_json{{"0", {5}}}));
         }},
        // A service whose last chance comes while other items are still exporting tries its
        // GeoPackage/Shapefile/CSV ladder at once and ends "Lost connection"; one whose chance
        // comes after the first loop has finished waits for the last pass, which cannot get a
        // token, and the final sweep fails it.
        {"portal_offline_after_discovery",
         [](MatrixRun& r) { r.portal().script(".*", times(100000, Fault::drop())); },
         with(untouched(),
              {{kReplicaFs, {ItemStatus::FAILED, {"Lost connection|Backup error"}}},
               {kExportFs, {ItemStatus::FAILED, {"Lost connection|Backup error"}}},
               {kFile, {ItemStatus::FAILED, {"Backup error"}}},
               {kWebMap,
                {ItemStatus::FAILED,
                 {"Backup error - Exception during JSON/resources export: Connection error: POST https://www.arcgis.com:*"}}},
               {kTracking, {ItemStatus::FAILED, {"Backup error"}}}}),
         nullptr},
        {"cancelled_in_pass_4",
         [](MatrixRun& r) {
             r.portal().script(R"(.*Hydrants/FeatureServer/createReplica)", times(200, Fault::envelope(500, "Unable to create replica.")));
             refuse_item_export_for_alice(r);
             std::weak_ptr<BackupState> weak = r.state;
             r.state->cancel_check = [weak] {
                 const auto st = weak.lock();
                 if (st && st->current_phase.get().value_or("").starts_with("Retry Pass 4")) st->_cancelled = true;
                 return st && st->_cancelled.load();
             };
         },
         with(untouched(), {{kReplicaFs, {ItemStatus::FAILED, {"Backup error"}}}}),
         [](MatrixRun& r) {
             EXPECT_TRUE(r.log->has("Retry pipeline ending early (cancelled by user); running orphan sweep"));
             EXPECT_FALSE(r.log->has("RETRY_PASS_5"));
         }},
        {"low_disk_stop_in_pass_2",
         [](MatrixRun& r) {
             r.portal().script(std::string(".*/items/") + kFile + "/data", times(20, Fault::status(500)));
             // The drive fills up once pass 2 is under way (the passes ask the host's hook whether
             // to stop after they looked at the drive, so the stop is seen at the next look).
             auto drive = &r.drive;
             std::weak_ptr<BackupState> weak = r.state;
             r.state->cancel_check = [drive, weak] {
                 const auto st = weak.lock();
                 if (st && st->current_phase.get().value_or("").starts_with("Retry Pass 2")) drive->set(1);
                 return false;
             };
         },
         with(untouched(), {{kFile, {ItemStatus::FAILED, {"Backup error"}}},
                            {kTracking, {ItemStatus::FAILED, {"Backup error"}}}}),
         [](MatrixRun& r) {
             EXPECT_TRUE(r.log->has("Retry pipeline ending early (stopped: low disk space)"));
             // The first pass had begun it (and left it to pass 3): the stop came while it was under way.
             EXPECT_EQ(r.reason(kTracking), "Backup was stopped (low disk space) while this item was being backed up");
             EXPECT_FALSE(r.log->has(std::string("ITEM_TRACE: ") + kTracking + " | Crews | Feature Service | ENTER_GET_TRACKING"));
         }},
    };
    return table;
}

class RetryFaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(RetryFaultMatrix, EveryItemEndsAccountedFor) {
    const Row& row = GetParam();
    MatrixRun run;
    if (row.arrange) row.arrange(run);
    run.run();

    const auto& log = *run.log;
    EXPECT_FALSE(run.raised) << "the run raised";
    const std::string n = std::to_string(run.state->item_count.load());
    EXPECT_EQ(log.find("[INVARIANTS OK] processed=" + n + ",").size(), 1u) << log.all();
    EXPECT_EQ(log.find("RECONCILIATION: All items accounted for in processed_items").size(), 1u);
    for (const auto& [id, expected] : row.outcomes) {
        EXPECT_EQ(status_name(run.status(id)), std::string(status_name(expected.status))) << id << ": " << run.reason(id);
        const auto got = run.results(id);
        ASSERT_EQ(got.size(), expected.results.size()) << id << ": " << joined(got) << " (" << run.reason(id) << ")\n"
                                                       << log.all();
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_TRUE(result_matches(got[i], expected.results[i]))
                << id << ": got \"" << got[i] << "\", want \"" << expected.results[i] << "\" (" << run.reason(id) << ")\n"
                << log.all();
        }
    }
    EXPECT_LE(run.permits->most(), 1) << "a thread held two permits at: " << run.permits->where();
    EXPECT_FALSE(log.any_contains("while holding an export permit"));
    for (const auto& key : run.live_workers())
        EXPECT_TRUE(log.has("Lingering thread still running after cancel request: " + key)) << key;
    if (row.scripted) {
        const auto met = run.portal().requests();
        EXPECT_TRUE(std::any_of(met.begin(), met.end(), [](const FakeRequest& q) { return !q.fault.empty(); }))
            << "no scripted fault was met";
    }
    if (row.also) row.also(run);
}

INSTANTIATE_TEST_SUITE_P(Rows, RetryFaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumir::testing
