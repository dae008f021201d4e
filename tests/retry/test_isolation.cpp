// The corrupt-feature isolation and the attachment-free retries against a scripted replica route,
// with the object-id field read from the fake portal's layer.

#include "retry/retry.hpp"

#include "courier/courier_fixture.hpp"
#include "retry/retry_fixture.hpp"

namespace vellumir::testing {
namespace {

using harvest::ReplicaAnswer;
using nlohmann::json;

// Gives the queries of one layer: where("0", "OBJECTID NOT IN (12)") is {"0": {"where": "OBJECTID
// NOT IN (12)"}}.
json where(const std::string& layer, const std::string& clause) { return json{{layer, {{"where", clause}}}}; }

// One isolation scene: a run with a single feature service, the scripted replica route, and
// readers for what the isolation left in the run's state. The readers of the shared maps and lists
// copy or search them under threadLock.
struct IsolationRun {
    explicit IsolationRun(int permits = 4) : run(true, permits) {
        item = run.add_service_item("p1", "Parcels", one_layer_service(40));
    }
    bool success() const { return run.state->item_registry->is_success(item.id); }
    bool flag(const char* name) const { return run.state->item_registry->get(item.id)->flag(name); }
    // An item with no entry gives nullopt, which the table tells apart from an empty object.
    std::optional<nlohmann::ordered_json> corrupt() {
        std::lock_guard lock(run.state->threadLock);
        auto it = run.state->corrupt_features.find(item.id);
        return it == run.state->corrupt_features.end() ? std::nullopt : std::optional<nlohmann::ordered_json>(it->second);
    }
    // No entry and an empty list look the same here, unlike in corrupt().
    std::vector<int> excluded() {
        std::lock_guard lock(run.state->threadLock);
        auto it = run.state->excluded_layers.find(item.id);
        return it == run.state->excluded_layers.end() ? std::vector<int>{} : it->second;
    }
    bool on_blob_list() {
        std::lock_guard lock(run.state->threadLock);
        return contains_item(run.state->blob_error_items, item.id);
    }
    void isolate() { retry::_find_bad_features(run.state, run.config, item, ""); }

    // Members are built from the top and destroyed from the bottom: the fake clock is in place
    // before the run starts and stays until the run has gone, and the scripted replica goes before
    // the run it serves.
    ScopedFakeClock clock;
    CourierRun run;
    PortalItem item;
    ScriptedReplica replica;
};

// Names ids 10, 20, 30 and on in layer 0, one per answer, so each pass finds something new and
// lack of progress cannot end the scan.
std::vector<ReplicaAnswer> new_feature_each_time(int n) {
    std::vector<ReplicaAnswer> out;
    for (int i = 1; i <= n; ++i) out.push_back(failed_job(json::array({"layer 0 feature " + std::to_string(i * 10)})));
    return out;
}

// What one row scripts and what must come of it. Turn 75 marks the scans and 76 the full export
// that follows a successful one. With an empty exports list just the number of calls is checked,
// and it must be 15.
struct IsolationCase {
    const char* name;
    std::vector<ReplicaAnswer> answers;
    // (turn, layer queries or null, excluded layers or empty) of every export, in order.
    std::vector<std::tuple<int, json, std::vector<std::string>>> exports;
    bool success;
    std::optional<nlohmann::ordered_json> corrupt_features;  // its layers in this order
    std::vector<int> excluded_layers;
    std::string log_line;  // a line the log must hold (any level)
    std::string console;   // a console fragment
};

// A scan that names new ids adds them to the layer's exclusion list and moves the layer's cursor
// to the highest id named plus 1, never back. Ids 12, then 40 with 12, then 5 give cursors 13, 41
// and 41 and the lists (12), (12,40) and (5,12,40). The full export keeps the list but drops the
// cursor, or features below 41 would be missing from the backup.
TEST(FindBadFeatures, IsolationTable) {
    const json none;
    // A script's last answer repeats, so the row with a single failure names id 12 twice, and the
    // second pass, finding nothing new, ends the isolation. The row with 16 answers makes 15
    // calls, so the limit on passes stops it and not the end of the script. When layer 3 fails as
    // a whole, feature 9 of layer 0 is not excluded: the next scan leaves out layer 3 and carries
    // no query.
    const std::vector<IsolationCase> cases = {
        {"clean scan: plain success",
         {"Success", "Success"},
         {{75, none, {}}, {76, none, {}}},
         true, std::nullopt, {},
         "Parcels scan clean; doing full export.",
         "[OK] Parcels"},
        {"one corrupt feature in layer 0",
         {failed_job(json::array({"Exporting data for layer 0 failed: featureId = 12"})), "success", "Success"},
         {{75, none, {}}, {75, where("0", "OBJECTID >= 13 AND OBJECTID NOT IN (12)"), {}}, {76, where("0", "OBJECTID NOT IN (12)"), {}}},
         true, json{{"0", {12}}}, {},
         "Feature service 'Parcels' feature ID 12 (layer 0) is corrupt. Continuing scan from ID 13.",
         "[!] Parcels (Feature Service) backed up with 1 feature(s) excluded"},
        {"ids 40 and 12 move the cursor past both; a later lower id leaves it",
         {failed_job(json::array({"layer 0 feature 12"})), failed_job(json::array({"layer 0 feature 40", "layer 0 feature 12"})),
          failed_job(json::array({"layer 0 feature 5"})), "success", "Success"},
         {{75, none, {}},
          {75, where("0", "OBJECTID >= 13 AND OBJECTID NOT IN (12)"), {}},
          {75, where("0", "OBJECTID >= 41 AND OBJECTID NOT IN (12,40)"), {}},
          {75, where("0", "OBJECTID >= 41 AND OBJECTID NOT IN (5,12,40)"), {}},
          {76, where("0", "OBJECTID NOT IN (5,12,40)"), {}}},
         true, json{{"0", {5, 12, 40}}}, {},
         "Parcels exported with 3 feature(s) excluded: {0: {5, 12, 40}}",
         "exported with 3 corrupt feature(s) excluded."},
        {"layers stay in the order they were found",
         {failed_job(json::array({"layer 10 feature 7"})), failed_job(json::array({"layer 2 feature 3"})), "success",
          "Success"},
         {{75, none, {}},
          {75, where("10", "OBJECTID >= 8 AND OBJECTID NOT IN (7)"), {}},
          {75, json{{"10", {{"where", "OBJECTID >= 8 AND OBJECTID NOT IN (7)"}}}, {"2", {{"where", "OBJECTID >= 4 AND OBJECTID NOT IN (3)"}}}}, {}},
          {76, json{{"10", {{"where", "OBJECTID NOT IN (7)"}}}, {"2", {{"where", "OBJECTID NOT IN (3)"}}}}, {}}},
         true, nlohmann::ordered_json{{"10", {7}}, {"2", {3}}}, {},
         "Parcels exported with 2 feature(s) excluded: {10: {7}, 2: {3}}",
         "backed up with 2 feature(s) excluded"},
        {"a whole-layer failure wins over the features of the same answer",
         {failed_job(json::array({"layer 0 feature 9", "Exporting data for layer 3 failed."})), "success", "Success"},
         {{75, none, {}}, {75, none, {"3"}}, {76, none, {"3"}}},
         true, std::nullopt, {3},
         "Parcels: layer(s) [3] failed to export (whole-layer failure, no recoverable features). Excluding and re-exporting the rest.",
         "[!] Parcels (Feature Service) backed up with layer(s) [3] excluded"},
        {"the message joins the details",
         {failed_job(json::array(), "layer 4 feature 40"), "success", "Success"},
         {{75, none, {}}, {75, where("4", "OBJECTID >= 41 AND OBJECTID NOT IN (40)"), {}}, {76, where("4", "OBJECTID NOT IN (40)"), {}}},
         true, json{{"4", {40}}}, {},
         "Forward scan complete for Parcels. Found 1 corrupt feature(s). Doing final export...",
         "backed up with 1 feature(s) excluded"},
        {"fifteen new features each time",
         new_feature_each_time(16),
         {},
         false, std::nullopt, {},
         "Parcels failed to export after 15 attempt(s) (15 corrupt feature(s) found). Will fall through to the GeoPackage/Shapefile/CSV fallback.",
         "[!] Parcels - export failed after scanning for corrupt features (15 passes, 15 corrupt features found). Falling back to GeoPackage/Shapefile/CSV."},
        {"only known ids: no progress",
         {failed_job(json::array({"layer 0 feature 12"}))},
         {{75, none, {}}, {75, where("0", "OBJECTID >= 13 AND OBJECTID NOT IN (12)"), {}}},
         false, std::nullopt, {},
         "Parcels failed to export after 2 attempt(s) (1 corrupt feature(s) found).",
         "(2 passes, 1 corrupt feature found)"},
        {"a qualified success is an unexpected string",
         {"Success (partial)"},
         {{75, none, {}}},
         false, std::nullopt, {},
         "Parcels export returned unexpected string: Success (partial)",
         "(1 pass, 0 corrupt features found)"},
        {"a time-out too",
         {"timeout"},
         {{75, none, {}}},
         false, std::nullopt, {},
         "Parcels export returned unexpected string: timeout",
         "(1 pass, 0 corrupt features found)"},
        {"nothing answered",
         {ReplicaAnswer()},
         {{75, none, {}}},
         false, std::nullopt, {},
         "Parcels export returned None - unexpected failure.",
         "(1 pass, 0 corrupt features found)"},
        {"a status without an error",
         {[] { ReplicaAnswer a; a.job_status = nlohmann::ordered_json{{"status", "Failed"}}; return a; }()},
         {{75, none, {}}},
         false, std::nullopt, {},
         "Parcels export returned dict without 'error' key",
         "(1 pass, 0 corrupt features found)"},
        {"nothing the parsers recognise",
         {failed_job(json::array({"Unable to complete operation."}))},
         {{75, none, {}}},
         false, std::nullopt, {},
         "Error details that could not be parsed: [\"Unable to complete operation.\"]",
         "(1 pass, 0 corrupt features found)"},
        {"the final export fails: nothing written",
         {failed_job(json::array({"layer 0 feature 12"})), "success", "Backup error - job failed"},
         {{75, none, {}}, {75, where("0", "OBJECTID >= 13 AND OBJECTID NOT IN (12)"), {}}, {76, where("0", "OBJECTID NOT IN (12)"), {}}},
         false, std::nullopt, {},
         "Parcels final export failed.",
         "(2 passes, 1 corrupt feature found)"},
    };
    for (const auto& c : cases) {
        ScopedLogCapture log;
        // Each row gets its own registry, maps and permits, so no record or flag carries over from
        // the row before.
        IsolationRun r;
        r.replica.script(c.answers);
        r.isolate();
        const auto calls = r.replica.calls();
        if (!c.exports.empty()) {
            // The lengths must agree before c.exports is read by the index of a call.
            ASSERT_EQ(calls.size(), c.exports.size()) << c.name;
            for (std::size_t i = 0; i < calls.size(); ++i) {
                const auto& [turn, queries, excluded] = c.exports[i];
                EXPECT_EQ(calls[i].turn, turn) << c.name << " export " << i;
                // Turning the queries into plain json sorts their keys, so layer order is not
                // compared here but in the stored record below. A call without queries becomes
                // null, which is the row's none.
                EXPECT_EQ(calls[i].layer_queries ? json(*calls[i].layer_queries) : json(), queries) << c.name << " export " << i;
                EXPECT_EQ(calls[i].exclude_layers.value_or(std::vector<std::string>{}), excluded) << c.name << " export " << i;
                // A scan just asks whether the export works, so it does not fetch the result; the
                // full export does.
                EXPECT_EQ(calls[i].download_result, turn != 75) << c.name;
                EXPECT_TRUE(calls[i].return_attachments) << c.name;
            }
        } else {
            EXPECT_EQ(calls.size(), 15u) << c.name;
        }
        EXPECT_EQ(r.success(), c.success) << c.name;
        // Unlike plain json, ordered_json compares its keys in order, so layer 10, found before
        // layer 2, must also be stored before it. In the last row id 12 was found but the full
        // export failed, so nothing may be recorded.
        EXPECT_EQ(r.corrupt(), c.corrupt_features) << c.name;
        EXPECT_EQ(r.excluded(), c.excluded_layers) << c.name;
        // The flags go with the stored records, one for excluded features and the other for
        // excluded layers. A clean export sets neither, and nor does a failed one.
        EXPECT_EQ(r.flag("exported_with_exceptions"), c.corrupt_features.has_value()) << c.name;
        EXPECT_EQ(r.flag("exported_with_excluded_layers"), !c.excluded_layers.empty()) << c.name;
        EXPECT_TRUE(log->any_contains(c.log_line)) << c.name << "\n" << log->all();
        EXPECT_FALSE(r.run.console_with(c.console).empty()) << c.name;
        EXPECT_EQ(r.run.state->semaphore->available(), 4) << "the permit is given back";
        EXPECT_FALSE(r.on_blob_list()) << c.name;
    }
}

// A missing blob is a fault of the attachments, which leaving out features would not cure. The
// isolation therefore stops after one scan, puts the item on the blob list and reports neither
// success nor a failed export. The retry then takes the script's second answer, so the two calls
// must come in this order.
TEST(FindBadFeatures, BlobErrorGoesToTheAttachmentFreeRetry) {
    ScopedLogCapture log;
    IsolationRun r;
    r.replica.script({failed_job(json::array({"Exporting attachments for layer 2 failed", "The specified blob does not exist."})),
                      "SUCCESS"});
    r.isolate();
    EXPECT_TRUE(r.on_blob_list());
    EXPECT_FALSE(r.success());
    EXPECT_FALSE(log->has("failed to export after"));
    EXPECT_EQ(r.run.console_with("Parcels: server attachment error. Will retry without attachments.").size(), 1u);
    ASSERT_EQ(r.replica.calls().size(), 1u);

    EXPECT_TRUE(retry::_retry_without_attachments(r.run.state, r.run.config, r.item, "", r.run.csv_writer, r.run.csv_file));
    const auto calls = r.replica.calls();
    // The route still holds the isolation's scan as calls[0], so calls[1] is the retry's single
    // export.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].turn, 77);
    EXPECT_FALSE(calls[1].return_attachments);
    EXPECT_TRUE(calls[1].download_result);
    EXPECT_TRUE(r.success());
    EXPECT_TRUE(r.flag("exported_without_attachments"));
    EXPECT_EQ(r.run.results_for("p1"), std::vector<std::string>{"Success (exported without attachments - server-side error)"});
    EXPECT_EQ(r.run.console_with("[!] Parcels (Feature Service) backed up without attachments").size(), 1u);
    EXPECT_EQ(r.run.console_with("] [!] Parcels exported without attachments (server-side error).").size(), 1u);
    EXPECT_TRUE(log->has_exact(logging::INFO, "Retrying Parcels without attachments due to blob error"));
}

// The text may stand anywhere in a string, in any case, with or without the full stop. A bare
// string or the strings of a list are searched, and other elements are passed over. A table given
// as the details is not opened, even when its message holds the text.
TEST(FindBadFeatures, BlobErrorTest) {
    struct Case {
        const char* name;
        json details;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"capitals and a full stop", "THE SPECIFIED BLOB DOES NOT EXIST.", true},
        {"among other values", json::array({1, json::object(), "x: The specified blob does not exist"}), true},
        {"inside a table", json{{"message", "The specified blob does not exist."}}, false},
        {"empty", json::array(), false},
        {"missing", nullptr, false},
    };
    for (const auto& c : cases) EXPECT_EQ(retry::_is_blob_error(c.details), c.expected) << c.name;
}

// Two things together skip the isolation: a time-out during the export, and a last status of
// ExportingData or InProgress in any case. A time-out whose job then failed is still scanned, and
// so is InProgress without a time-out.
TEST(FindBadFeatures, SkipRulePermitsAndReentry) {
    struct Case {
        const char* name;
        bool timed_out;
        std::string last_status;
        bool scanned;
    };
    for (const Case& c : {Case{"timed out while exporting", true, "ExportingData", false},
                         Case{"timed out while exporting, in capitals", true, "EXPORTINGDATA", false},
                         Case{"timed out while in progress, in lower case", true, "inprogress", false},
                         Case{"timed out after the job failed", true, "Failed", true},
                         Case{"exporting but not timed out", false, "InProgress", true}}) {
        ScopedLogCapture log;
        IsolationRun r;
        if (c.timed_out) set_warning(*r.run.state, r.item.id, "timed_out_during_export");
        {
            std::lock_guard lock(r.run.state->threadLock);
            r.run.state->last_replica_status[r.item.id] = c.last_status;
        }
        r.isolate();
        // With no script the route answers Success, so an isolation that runs leaves calls behind
        // and a skipped one leaves none.
        EXPECT_EQ(!r.replica.calls().empty(), c.scanned) << c.name;
        // The line quotes the status as it was stored, capitals included, and must be absent when
        // the scan ran.
        EXPECT_EQ(log->has("replica timed out while still exporting (last status '" + c.last_status + "')"), !c.scanned)
            << c.name;
    }

    // One permit in the run: the isolation takes it and completes.
    IsolationRun single(1);
    // Scan and full export both get through on one permit, so the isolation cannot be holding one
    // while it waits for a second.
    single.isolate();
    EXPECT_TRUE(single.success());
    EXPECT_EQ(single.run.state->semaphore->available(), 1);

    // A caller holding a permit would wait forever on a single permit: refused at once.
    IsolationRun held(1);
    {
        SemaphorePermit permit(*held.run.state->semaphore);
        EXPECT_THROW(held.isolate(), std::logic_error);
    }
    EXPECT_TRUE(held.replica.calls().empty());
    // The end of the block returned the caller's permit. A count of 2 would mean that the refused
    // call had released one it never took.
    EXPECT_EQ(held.run.state->semaphore->available(), 1);
}

// A time-out, no answer and a qualified success all count as failure, and a failed retry leaves no
// trace on the item: no success, no flag and no CSV row.
TEST(RetryWithoutAttachments, OnlyAPlainSuccessCounts) {
    for (const ReplicaAnswer& answer : {ReplicaAnswer("timeout"), ReplicaAnswer(), ReplicaAnswer("Success (partial)")}) {
        IsolationRun r;
        r.replica.script({answer});
        EXPECT_FALSE(retry::_retry_without_attachments(r.run.state, r.run.config, r.item, "", r.run.csv_writer, r.run.csv_file));
        EXPECT_FALSE(r.success());
        EXPECT_FALSE(r.flag("exported_without_attachments"));
        EXPECT_TRUE(r.run.rows().empty());
    }
}

// Three conditions must hold together: the type is Feature Service, the item is in
// oom_error_items, and it has not been processed, which SKIPPED stands for here. Each of the first
// three rows breaks one of them, and the last meets all three.
TEST(OomNoAttachmentFallback, GateThenExport) {
    struct Case {
        const char* name;
        std::string type;
        bool in_oom;
        bool processed;
        bool exported;
    };
    for (const Case& c : {Case{"map service", "Map Service", true, false, false},
                         Case{"no out-of-memory error", "Feature Service", false, false, false},
                         Case{"already processed", "Feature Service", true, true, false},
                         Case{"out-of-memory feature service", "Feature Service", true, false, true}}) {
        ScopedLogCapture log;
        IsolationRun r;
        PortalItem item = r.item;
        item.type = c.type;
        if (c.in_oom) {
            std::lock_guard lock(r.run.state->threadLock);
            r.run.state->oom_error_items.insert(item.id);
        }
        if (c.processed) r.run.state->item_registry->update_status(item.id, ItemStatus::SKIPPED);
        EXPECT_EQ(retry::_oom_no_attachment_fallback(r.run.state, r.run.config, item, r.run.csv_writer, r.run.csv_file),
                  c.exported)
            << c.name;
        EXPECT_EQ(r.replica.calls().size(), c.exported ? 1u : 0u) << c.name;
        // Order matters in these lines: the fallback's own line comes first and the retry's
        // directly after it. The second is the line the blob retry logs, which shows that the
        // export goes through that same retry.
        const auto info = log->at(logging::INFO);
        const auto oom_line = std::find(info.begin(), info.end(),
                                        "Parcels: prior out-of-memory error; trying a no-attachments FGDB before the "
                                        "GeoPackage/Shapefile/CSV fallback.");
        EXPECT_EQ(oom_line != info.end(), c.exported) << c.name;
        if (c.exported) {
            // The line found must not be the last one, or the next line would be read past the
            // end.
            ASSERT_NE(oom_line + 1, info.end());
            EXPECT_EQ(*(oom_line + 1), "Retrying Parcels without attachments due to blob error");
        }
    }
}

}  // namespace
}  // namespace vellumir::testing
