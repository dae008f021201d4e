// The corrupt-feature isolation through the replica route against the fake portal, whose jobs
// fail on the features and layers the service model marks as broken.

#include "retry/retry.hpp"

#include "companions/runtime/clock.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/replica/replica_fixture.hpp"
#include "support/console_capture.hpp"
#include "support/retry_fakes.hpp"
#include "support/sample_org_fakes.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <tuple>

namespace vellumir::testing {
namespace {

using nlohmann::json;
using harvest::testing::ReplicaRouteRun;

// These tests run the feature isolation against a fake portal and then read back the export jobs
// it submitted, the run state and the log. A service is marked as broken before it is added, and
// the isolation then scans it, excludes what failed, scans again and submits the final export once
// a scan comes back clean. BrokenRun holds what most of the tests share: the replica fixture, a
// fake clock and a semaphore with one permit. Where the isolation gives up, the test takes that
// permit itself and calls the fallback that exports without attachments.
struct BrokenRun {
    BrokenRun() {
        add_broken_data_jobs(f.replicas);
        f.run.state->semaphore = std::make_shared<BoundedSemaphore>(1);
    }
    PortalItem add(FakeService service) { return f.add("bk1", "Parcels", std::move(service)); }
    // (layers, layerQueries, returnAttachments) of every submission.
    std::vector<std::tuple<std::vector<std::string>, json, std::string>> sent() {
        // A submission without layerQueries yields a null json, so the tuple positions stay
        // aligned with the submissions. returnAttachments is read with at(0), so a form that lacks
        // it throws instead of passing as an empty value.
        std::vector<std::tuple<std::vector<std::string>, json, std::string>> out;
        for (const auto& s : f.replicas.submissions()) {
            const auto q = form_values(s.form, "layerQueries");
            out.emplace_back(form_layer_ids(s.form), q.empty() ? json() : json::parse(q.front()),
                             form_values(s.form, "returnAttachments").at(0));
        }
        return out;
    }
    // The value is copied out while the state lock is held, so callers can compare it after the
    // lock is gone. An item with no entry gives nullopt, which differs from an entry that is
    // empty.
    std::optional<json> corrupt(const std::string& id) {
        auto lock = f.run.state->lock();
        auto it = f.run.state->corrupt_features.find(id);
        return it == f.run.state->corrupt_features.end() ? std::nullopt : std::optional<json>(it->second);
    }

    ReplicaRouteRun f;
    ScopedFakeClock clock;
};

// Object id 12 of layer 0 is the one corrupt row. The form selects how the fake job words its
// failure, so the same row can be reported in several ways.
FakeService with_corrupt(const std::string& form) {
    auto s = harvest::testing::replica_service("Query,Extract");
    s.layers[0].extra["corrupt_oids"] = {12};
    s.layers[0].extra["corrupt_form"] = form;
    return s;
}

TEST(FindBadFeaturesOverHttp, EachWordingOfACorruptFeatureIsIsolated) {
    // The route asks every other layer in full; layer 0 carries the isolation's clause.
    auto layer0 = [](const json& queries) { return queries.at("0").at("where").get<std::string>(); };
    // Each wording gets its own BrokenRun and log capture, so submissions and log lines of one
    // pass cannot satisfy the checks of the next. The expected result is the same for every form.
    for (const char* form : {"featureId", "layer_feature", "colon", "layerId", "oid", "feature_of_layer", "nested"}) {
        SCOPED_TRACE(form);
        ScopedLogCapture log;
        BrokenRun r;
        const auto item = r.add(with_corrupt(form));
        retry::_find_bad_features(r.f.run.state, r.f.config, item, "");
        const auto sent = r.sent();
        // Three jobs are expected: a scan that fails on 12, a scan that passes, and the final
        // export.
        ASSERT_EQ(sent.size(), 3u) << log->all();
        EXPECT_EQ(layer0(std::get<1>(sent[0])), "1=1");
        // The second scan resumes one past the failed id, 12 + 1 = 13, so rows before it are not
        // scanned again.
        EXPECT_EQ(layer0(std::get<1>(sent[1])), "OBJECTID >= 13 AND OBJECTID NOT IN (12)");
        // The final export drops the lower bound and keeps the exclusion. With the bound still in
        // place, the rows below 12 would be missing from the archive.
        EXPECT_EQ(layer0(std::get<1>(sent[2])), "OBJECTID NOT IN (12)");
        EXPECT_EQ(log->find("outcome=scan_only_success").size(), 1u) << "the clean scan downloads nothing";
        // The archive carries the PARTIAL_ prefix although the item counts as a success, so a
        // reader of the folder can tell that rows were left out.
        EXPECT_TRUE(std::filesystem::exists(r.f.export_folder(item) / "PARTIAL_Parcels_bk1.zip"));
        EXPECT_TRUE(r.f.run.state->item_registry->is_success(item.id));
        // The layer id is a string key here because JSON object keys are strings, whereas the log
        // line below prints it as a bare 0.
        EXPECT_EQ(r.corrupt(item.id), (json{{"0", {12}}}));
        EXPECT_TRUE(r.f.run.state->item_registry->get(item.id)->exported_with_exceptions.load());
        EXPECT_TRUE(log->has_exact(logging::INFO, "Parcels exported with 1 feature(s) excluded: {0: {12}}"));
        const auto console = r.f.run.console();
        EXPECT_TRUE(std::any_of(console.begin(), console.end(), [](const std::string& l) {
            return l.find("] [!] Parcels exported with 1 corrupt feature(s) excluded.") != std::string::npos;
        }));
    }
}

TEST(FindBadFeaturesOverHttp, WholeLayerFailuresAndMissingBlobs) {
    {
        ScopedLogCapture log;
        BrokenRun r;
        auto s = harvest::testing::replica_service("Query,Extract");
        // The whole of layer 1 fails, not a single row, so there is no object id to exclude and
        // the layer itself has to go.
        s.layers[1].extra["data_export_fails"] = true;
        const auto item = r.add(s);
        retry::_find_bad_features(r.f.run.state, r.f.config, item, "");
        const auto sent = r.sent();
        ASSERT_EQ(sent.size(), 3u) << log->all();
        // The first scan fails on layer 1. The second scan and the final export then both name
        // only layers 0 and 2.
        EXPECT_EQ(std::get<0>(sent[1]), (std::vector<std::string>{"0", "2"})) << "layer 1 left out";
        EXPECT_EQ(std::get<0>(sent[2]), (std::vector<std::string>{"0", "2"}));
        // The lock comes after the last call to sent() and is held to the end of the block,
        // because excluded_layers is shared run state.
        auto lock = r.f.run.state->lock();
        EXPECT_EQ(r.f.run.state->excluded_layers[item.id], std::vector<int>{1});
    }
    {
        ScopedLogCapture log;
        BrokenRun r;
        auto s = harvest::testing::replica_service("Query,Extract");
        // The flag is set on the service and not on a layer, so the failure points to no layer or
        // row that could be excluded.
        s.extra["missing_blob"] = true;
        const auto item = r.add(s);
        retry::_find_bad_features(r.f.run.state, r.f.config, item, "");
        {
            // The inner scope releases the state lock before the retry below, which works on the
            // same state.
            auto lock = r.f.run.state->lock();
            EXPECT_TRUE(contains_item(r.f.run.state->blob_error_items, item.id)) << log->all();
        }
        // One submission shows that the isolation stopped at the failed scan: there was no second
        // scan and no final export.
        EXPECT_EQ(r.sent().size(), 1u);
        // The semaphore has a single permit, so this line would block if the isolation had
        // returned while still holding it. The permit then stays held during the retry.
        SemaphorePermit permit(*r.f.run.state->semaphore);
        EXPECT_TRUE(retry::_retry_without_attachments(r.f.run.state, r.f.config, item, "", nullptr, nullptr)) << log->all();
        const auto sent = r.sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(std::get<2>(sent[1]), "false");
        EXPECT_TRUE(r.f.run.state->item_registry->get(item.id)->exported_without_attachments.load());
    }
}

// The final export leaves the corrupt features out on purpose: an archive short of the live
// service is what was asked for, not a mismatch to recount and flag.
TEST(FindBadFeaturesOverHttp, TheRowsLeftOutRaiseNoCountMismatch) {
    ScopedLogCapture log;
    BrokenRun r;
    const auto item = r.add(with_corrupt("featureId"));
    // Far more rows missing than the parity tolerance allows: half of every table.
    r.f.replicas.script_results({FakeReplicas::Result::Shortfall});
    retry::_find_bad_features(r.f.run.state, r.f.config, item, "");
    ASSERT_TRUE(r.f.run.state->item_registry->is_success(item.id)) << log->all();
    const auto record = r.f.run.state->item_registry->get(item.id);
    EXPECT_TRUE(record->exported_with_exceptions.load());
    EXPECT_FALSE(record->export_count_mismatch.load()) << log->all();
    EXPECT_FALSE(record->export_not_verified.load()) << log->all();
    EXPECT_FALSE(log->has("Export may be incomplete")) << log->all();
    const auto sleeps = r.clock->sleeps();
    // The fake clock records each sleep, so a recount would show up as a sleep of exactly this
    // delay even though no real time passes.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), harvest::PARITY_RECOUNT_DELAY_S), 0) << "no recount";
    auto lock = r.f.run.state->lock();
    EXPECT_FALSE(r.f.run.state->count_mismatch_detail.contains(item.id));
}

// What the scan cannot narrow down ends the isolation unresolved; the export without attachments
// that follows saves the service. A job that stays long in "ExportingData" is waited for.
TEST(FindBadFeaturesOverHttp, FailuresTheScanCannotNarrowAndSlowJobs) {
    struct Case {
        const char* name;
        // Applied to a fresh service before it is added to the portal, so one case's breakage does
        // not reach the next.
        std::function<void(FakeService&)> breaks;
        bool isolated;     // the isolation saved the service itself
        bool out_of_memory;  // on the run's out-of-memory list afterwards
    };
    const std::vector<Case> cases = {
        {"a long ExportingData", [](FakeService& s) { s.extra["exporting_reads"] = 6; }, true, false},
        {"a layer's attachments fail", [](FakeService& s) { s.layers[1].extra["attachments_export_fails"] = true; }, false,
         false},
        {"out of memory", [](FakeService& s) { s.extra["out_of_memory"] = true; }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLogCapture log;
        BrokenRun r;
        auto s = harvest::testing::replica_service("Query,Extract");
        c.breaks(s);
        const auto item = r.add(s);
        retry::_find_bad_features(r.f.run.state, r.f.config, item, "");
        EXPECT_EQ(r.f.run.state->item_registry->is_success(item.id), c.isolated) << log->all();
        // A clean first scan is followed directly by the final export, which makes two jobs. A
        // failure that cannot be narrowed leaves only the scan.
        EXPECT_EQ(r.sent().size(), c.isolated ? 2u : 1u) << "a scan, and the final export after a clean one";
        {
            auto lock = r.f.run.state->lock();
            EXPECT_EQ(r.f.run.state->oom_error_items.contains(item.id), c.out_of_memory);
            EXPECT_FALSE(contains_item(r.f.run.state->blob_error_items, item.id));
        }
        if (c.isolated) {
            // Two jobs ran, the scan and the final export, and each answers six reads with its
            // exporting status. That gives at least 2 * 6 = 12 reads; giving up early on either
            // job would leave fewer.
            EXPECT_GE(r.f.replicas.status_reads(), 2 * 6) << "each job read through its exporting answers";
            // The saved service needs no fallback, so the checks below apply only to the two
            // failing cases.
            continue;
        }
        EXPECT_TRUE(log->has("Error details that could not be parsed"));
        SemaphorePermit permit(*r.f.run.state->semaphore);
        // The fallback follows the list the item ended on: the out-of-memory case has its own, and
        // the attachment failure uses the plain retry.
        EXPECT_TRUE(c.out_of_memory
                        ? retry::_oom_no_attachment_fallback(r.f.run.state, r.f.config, item, nullptr, nullptr)
                        : retry::_retry_without_attachments(r.f.run.state, r.f.config, item, "", nullptr, nullptr))
            << log->all();
        const auto sent = r.sent();
        ASSERT_EQ(sent.size(), 2u);
        // The scan asked for attachments and the fallback did not. That difference is what lets
        // the second job succeed on the same broken service.
        EXPECT_EQ(std::get<2>(sent[0]), "true");
        EXPECT_EQ(std::get<2>(sent[1]), "false");
        EXPECT_TRUE(r.f.run.state->item_registry->is_success(item.id));
        EXPECT_TRUE(r.f.run.state->item_registry->get(item.id)->exported_without_attachments.load());
    }
}

// The bundled sample organization's Parcels service holds two corrupt features in its first
// layer: the isolation finds both, one export each, and saves the rest of the service.
TEST(FindBadFeaturesOverHttp, TheSampleParcelsServiceIsSavedWithoutItsTwoCorruptFeatures) {
    FakePortal portal{FakeOrg::load(source_dir() / "examples" / "sample-org.json"), {.https = true}};
    SampleOrgFakes fakes{portal};
    TempDir dir{"vellumir-sample-isolation"};
    ScopedFakeClock clock;
    auto state = std::make_shared<BackupState>();
    state->session = std::make_shared<HttpSession>(4);
    // The portal is served over https with a test certificate, so the session needs the test CA to
    // accept the connection.
    state->session->set_ca_bundle((test_ca_dir() / "ca.pem").string());
    state->portal_url = portal.base_url();
    state->is_agol = false;
    state->dirName = (dir.path() / "backup").string();
    std::filesystem::create_directories(state->dirName);
    state->_capability_mutations_closed.store(false);
    state->semaphore = std::make_shared<BoundedSemaphore>(1);
    // Shared with the run state: a worker the run abandoned may print after the test.
    const auto capture = ConsoleCapture::attach(*state);
    const auto token = portal.issue_token("demo_admin");
    state->global_token.set(token);
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(state->portal_url, token, options));
    // Short polling waits keep the test quick. They are set outside the run state, so the call
    // after the isolation puts default values back for later tests.
    harvest::set_replica_waits({.poll_fast = 1, .poll_normal = 1});
    auto config = std::make_shared<BackupConfig>();
    config->get_empty = true;
    const PortalItem parcels = *state->gis.get()->get_item("5e1d0000000000000000000000000002");
    // Success and the exception flag are read from the registry by item id further down, so the
    // item is registered before the isolation starts.
    state->item_registry->register_item(parcels);
    ScopedLogCapture log;

    retry::_find_bad_features(state, config, parcels, "");
    harvest::set_replica_waits({});

    std::vector<std::string> layer0;
    for (const auto& s : fakes.replicas.submissions()) {
        const auto q = form_values(s.form, "layerQueries");
        layer0.push_back(q.empty() ? "" : json::parse(q.front()).at("0").at("where").get<std::string>());
    }
    // The first scan fails on 3071 and the next starts at 3072. That one fails on 8124, so the
    // third starts at 8125 with both ids excluded and passes. The final export has no lower bound,
    // which brings back the good rows below 8125.
    EXPECT_EQ(layer0, (std::vector<std::string>{"1=1", "OBJECTID >= 3072 AND OBJECTID NOT IN (3071)",
                                                "OBJECTID >= 8125 AND OBJECTID NOT IN (3071,8124)",
                                                "OBJECTID NOT IN (3071,8124)"}))
        << log->all();
    EXPECT_TRUE(state->item_registry->is_success(parcels.id));
    EXPECT_TRUE(state->item_registry->get(parcels.id)->exported_with_exceptions.load());
    {
        auto lock = state->lock();
        EXPECT_EQ(state->corrupt_features[parcels.id], (json{{"0", {3071, 8124}}}));
    }
    EXPECT_TRUE(log->has_exact(logging::INFO, "Parcels exported with 2 feature(s) excluded: {0: {3071, 8124}}"));
    const auto console = capture->lines();
    EXPECT_TRUE(std::any_of(console.begin(), console.end(), [](const std::string& l) {
        return l.find("] [!] Parcels exported with 2 corrupt feature(s) excluded.") != std::string::npos;
    }));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(state->dirName) / parcels.type.str() /
                                        ("PARTIAL_Parcels_" + parcels.id + ".zip")));
}

TEST(BrokenDataFake, WhereClauses) {
    struct Case {
        const char* where;
        std::int64_t oid;
        // Empty means that the fake does not understand the clause, which is different from a
        // clause that leaves the row out.
        std::optional<bool> selects;
    };
    // The pairs probe the edges: 12 and 13 around an inclusive bound, and 40, which meets the
    // bound but is on the excluded list. FID shows that the field name is not fixed, and the "<"
    // clause is one the fake cannot evaluate.
    for (const Case& c : {Case{"1=1", 5, true}, Case{"OBJECTID >= 13", 12, false}, Case{"OBJECTID >= 13", 13, true},
                         Case{"OBJECTID >= 13 AND OBJECTID NOT IN (12,40)", 40, false},
                         Case{"FID NOT IN (3)", 4, true}, Case{"OBJECTID < 3", 1, std::nullopt}})
        EXPECT_EQ(where_selects(c.where, c.oid), c.selects) << c.where << " " << c.oid;
}

}  // namespace
}  // namespace vellumir::testing
