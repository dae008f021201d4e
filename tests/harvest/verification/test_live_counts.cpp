// Live feature counts and record-count parity against the fake feature service (fake clock).

#include "harvest/shared/export_library.hpp"
#include "harvest/verification/verification.hpp"
#include "harvest/harvest_fixture.hpp"

#include "companions/run/token_routing.hpp"
#include "companions/runtime/clock.hpp"
#include "support/log_capture.hpp"
#include "support/refusals.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vellumir::harvest {
namespace {

using nlohmann::json;
using testing::Fault;
using testing::FakeLayer;
using testing::FakeService;
using testing::HarvestRun;
using testing::ScopedLogCapture;

// Counts the features and attachments of services that a fake server offers, and checks the
// verdicts that record-count parity leaves on an item's record. A test registers a service,
// scripts failures for some of its addresses, calls a reader and then looks at the result, the
// request log and the waits on the fake clock. Scripted answers are used up one per request before
// the service gives its real one, so their number decides whether a first read or its repeat
// fails. A missing optional means that nothing reliable was learned, which the readers keep apart
// from zero and false. Tests that make several calls clear the request log between them where they
// count requests.
const json kLayerError = {{"error", {{"code", 500}, {"message", "Unable to perform query."}, {"details", json::array()}}}};

// Builds a layer named after its id. Count queries first get the given answers in order and then
// the count, so layer(3, 2, {kLayerError}) fails once and reports 2 from the second read on. The
// table name matters only where parity asks which layers share storage.
FakeLayer layer(std::int64_t id, std::int64_t count, std::vector<json> answers = {}, std::string table = {}) {
    FakeLayer l;
    l.id = id;
    l.name = "L" + std::to_string(id);
    l.count = count;
    l.count_answers = std::move(answers);
    l.table_name = std::move(table);
    return l;
}

// Layers are read before tables, so a table's id comes last in the expected order of reads.
FakeService service_of(std::vector<FakeLayer> layers, std::vector<FakeLayer> tables = {}) {
    FakeService s;
    s.layers = std::move(layers);
    s.tables = std::move(tables);
    return s;
}

// Which layers were counted, in order ("3", "1", ...), from the request log.
std::vector<std::string> counted_layers(HarvestRun& run, const char* endpoint = "query") {
    std::vector<std::string> out;
    // The pattern ends right after the endpoint, so queries for other things below the same layer
    // are left out.
    for (const auto& r : run->requests(std::string(".*/FeatureServer/\\d+/") + endpoint + "$")) {
        // For a path ending in "/FeatureServer/12/query" the last slash stands before "query" and
        // the one before it ahead of "12", so the text between them is the layer id. The second
        // search starts at end - 1, or it would find the same slash again.
        const auto end = r.path.rfind('/');
        const auto start = r.path.rfind('/', end - 1);
        out.push_back(r.path.substr(start + 1, end - start - 1));
    }
    return out;
}

// The waits of the given length (a token renewal waits in short slices of its own).
std::vector<double> waits_of(FakeClock& clock, double seconds) {
    std::vector<double> out;
    for (double s : clock.sleeps())
        if (s == seconds) out.push_back(s);
    return out;
}

// ---- tri-state readers --------------------------------------------------------------------------

struct FeaturesCase {
    const char* name;
    FakeService service;
    // Three answers are possible: true, false, and no value when the reads do not settle it.
    std::optional<bool> has_features;
    std::optional<bool> has_attachments;
    std::vector<std::string> feature_queries;  // layers counted by _service_has_features
};
// GoogleTest calls this to print a parameter. Without it a failure would show the raw bytes of the
// struct.
void PrintTo(const FeaturesCase& c, std::ostream* os) { *os << c.name; }

class TriStateReaders : public ::testing::TestWithParam<FeaturesCase> {};

// A layer with rows settles the question at once, and the layers after it are not read. Without
// one, a single failed read leaves the answer open: layer 0 failing and layer 1 being empty gives
// no value, since layer 0 may hold rows. If layer 1 has 5 rows the answer is true in spite of the
// failure.
TEST_P(TriStateReaders, FailedReadsNeverPassForAnEmptyService) {
    const auto& c = GetParam();
    HarvestRun run;
    ScopedLogCapture logs;
    run.add_service_item("a1b2", "Roads", c.service);
    const auto url = run.service_url("Roads");
    EXPECT_EQ(_service_has_features(run.state, url), c.has_features);
    // Checks the order of the reads and also the early stop: with 4 rows in layer 0 there must be
    // no query for layer 1.
    EXPECT_EQ(counted_layers(run), c.feature_queries);
    // The attachment reader judges by other rules. One failed read beside a layer without
    // attachments still gives false, two failed reads out of two give no value, and so does a
    // service without layers, for which the feature reader says false.
    EXPECT_EQ(_service_has_attachment_data(run.state, url), c.has_attachments);
    // The service is on the run's own host, so the token has to go with the definition read as
    // well as with the layer reads.
    for (const auto& r : run->requests(".*/FeatureServer.*")) EXPECT_EQ(r.token, run.token);
}

// Adds attachment answers to a finished layer, so that a case can be written as one expression. As
// with counts, the scripted answers come before the number.
FakeLayer attachments(FakeLayer l, std::int64_t n, std::vector<json> answers = {}) {
    l.attachment_count = n;
    l.attachment_answers = std::move(answers);
    return l;
}

// Both listed layers lack a usable id, one having none and the other null. There is something to
// count but no address to ask, so the readers must report unknown without a query instead of
// taking the service for empty.
FakeService no_id_layers() {
    FakeService s;
    s.extra = {{"layers", json::array({{{"name", "no id"}}, {{"id", nullptr}, {"name", "null id"}}})}};
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Harvest, TriStateReaders,
    ::testing::Values(
        FeaturesCase{"NoLayersNoTables", service_of({}), false, std::nullopt, {}},
        FeaturesCase{"AllLayersEmpty", service_of({layer(0, 0)}, {layer(1, 0)}), false, false, {"0", "1"}},
        FeaturesCase{"StopsAtTheFirstLayerWithRows", service_of({layer(0, 4), layer(1, 9)}), true, false, {"0"}},
        FeaturesCase{"FailedLayerThenRows", service_of({layer(0, 0, {kLayerError}), attachments(layer(1, 5), 0)}), true, false,
                     {"0", "1"}},
        FeaturesCase{"FailedLayerThenEmpty", service_of({attachments(layer(0, 0, {kLayerError}), 0, {kLayerError}), layer(1, 0)}),
                     std::nullopt, false, {"0", "1"}},
        FeaturesCase{"AnswerWithoutCountIsAFailedRead", service_of({layer(0, 0, {json::object()})}), std::nullopt, false, {"0"}},
        FeaturesCase{"NonNumericCount", service_of({layer(0, 0, {{{"count", "12"}}})}), std::nullopt, false, {"0"}},
        FeaturesCase{"AttachmentsOnTheSecondLayer", service_of({layer(0, 1), attachments(layer(1, 0), 3)}), true, true, {"0"}},
        FeaturesCase{"EveryAttachmentReadFails",
                     service_of({attachments(layer(0, 0), 0, {kLayerError}), attachments(layer(1, 0), 0, {json::object()})}),
                     false, std::nullopt, {"0", "1"}},
        FeaturesCase{"LayersWithoutIds", no_id_layers(), std::nullopt, std::nullopt, {}},
        FeaturesCase{"ServiceItemsTableIsQueriedHere", service_of({}, {attachments(layer(5, 2), 0)}), true, false, {"5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LiveReaders, DefinitionErrorEndsEveryReaderWithoutALayerRead) {
    HarvestRun run;
    ScopedLogCapture logs;
    run.add_service_item("a1b2", "Roads", service_of({layer(0, 5)}));
    const auto url = run.service_url("Roads");
    // Three faults for the three readers called below. The pattern ends at FeatureServer, so a
    // read of a layer would not use one up.
    run->script(".*/Roads/FeatureServer$", {Fault::invalid_token(), Fault::invalid_token(), Fault::invalid_token()});
    EXPECT_EQ(_service_has_features(run.state, url), std::nullopt);
    EXPECT_EQ(_service_has_attachment_data(run.state, url), std::nullopt);
    const auto count = _service_feature_count(run.state, url);
    EXPECT_EQ(count.total, std::nullopt);
    EXPECT_FALSE(count.all_ok);
    // With no definition the layers are unknown, and the list stays empty instead of naming layers
    // without a count.
    EXPECT_TRUE(count.per_layer.empty());
    // Nothing below the service address may be requested once its definition has failed.
    EXPECT_TRUE(run->requests(".*/FeatureServer/.*").empty());
    EXPECT_FALSE(logs->has("Could not"));
}

TEST(LiveReaders, ForeignHostNeverSeesTheTokenAndASecuredServiceIsUnreadable) {
    HarvestRun run;
    ScopedLogCapture logs;
    run.add_service_item("a1b2", "Roads", service_of({layer(0, 5)}), testing::kForeignHost);
    const auto url = run.service_url("Roads", testing::kForeignHost);
    EXPECT_EQ(_service_has_features(run.state, url), std::nullopt);
    EXPECT_EQ(_service_feature_count(run.state, url).total, std::nullopt);
    // The field reader has no way to say unknown. When the layer cannot be read it answers with
    // the default name.
    EXPECT_EQ(_get_cached_object_id_field(run.state, url, 0), "OBJECTID");
    const auto requests = run->requests(".*/FeatureServer.*");
    // Without this line the loop below would pass on an empty list and prove nothing about the
    // token.
    ASSERT_FALSE(requests.empty()) << logs->all();
    for (const auto& r : requests) {
        // Only the beginning of the host is compared, so a port after the name does no harm.
        EXPECT_EQ(r.host.rfind(testing::kForeignHost, 0), 0u);
        EXPECT_TRUE(r.token.empty()) << r.path;
    }
}

// ---- counts -------------------------------------------------------------------------------------

TEST(FeatureCount, LayerListsAndPartialTotals) {
    HarvestRun run;
    FakeLayer items_table = layer(9, 7);
    items_table.name = "GDB_ServiceItems";
    // Layer 3 fails on its first count and answers 2 afterwards, and the second call below relies
    // on that.
    run.add_service_item("a1b2", "Roads", service_of({layer(0, 10), layer(1, 4), layer(3, 2, {kLayerError})}, {items_table}));
    const auto url = run.service_url("Roads");

    auto all = _service_feature_count(run.state, url);
    // The total is the sum of what could be read, 10 + 4. It is partial, and only all_ok being
    // false says so, so a caller has to look at both.
    EXPECT_EQ(all.total, 14);
    EXPECT_FALSE(all.all_ok);
    EXPECT_EQ(all.per_layer, (LayerCounts{{0, 10}, {1, 4}, {3, std::nullopt}}));
    EXPECT_EQ(counted_layers(run), (std::vector<std::string>{"0", "1", "3"})) << "GDB_ServiceItems is not counted";

    run->clear_requests();
    // Given ids are read in their order with the repeated 3 dropped, so the total is 2 + 4 + 7 =
    // 13. Id 9 is the table that was skipped above: the exclusion holds for layers found through
    // the definition, not for those a caller names.
    auto given = _service_feature_count(run.state, url, std::vector<std::int64_t>{3, 3, 1, 9});
    EXPECT_EQ(given.per_layer, (LayerCounts{{3, 2}, {1, 4}, {9, 7}}));
    EXPECT_EQ(given.total, 13);
    EXPECT_TRUE(given.all_ok);
    EXPECT_TRUE(run->requests(".*/Roads/FeatureServer$").empty()) << "no definition read for given layers";

    run->clear_requests();
    // An empty list is different from no list. It asks for no layers at all, so there is no
    // request and no total, while leaving the argument out reads the definition.
    auto none = _service_feature_count(run.state, url, std::vector<std::int64_t>{});
    EXPECT_EQ(none.total, std::nullopt);
    EXPECT_FALSE(none.all_ok);
    EXPECT_TRUE(run->requests().empty());
}

struct CountRetryCase {
    const char* name;
    FakeService service;
    // Faults for the read of the service definition, which comes before the layer reads and is
    // repeated if it fails.
    std::vector<Fault> definition_faults;
    std::optional<std::int64_t> total;
    // False means that total covers just the layers that could be read.
    bool all_ok;
    std::vector<std::string> counted;  // layer reads in order, both passes
    bool renewed;                      // a token renewal and a 10 s wait happened
};
void PrintTo(const CountRetryCase& c, std::ostream* os) { *os << c.name; }

class FeatureCountRetry : public ::testing::TestWithParam<CountRetryCase> {};

// The first pass tries the layers in turn and the second takes only those that failed, with its
// counts merged into the first result. Layers 0, 2 and 4 with a failure in 2 are read as 0, 2, 4,
// 2 and give 1 + 5 + 2 = 8. If layer 2 fails again the other counts are kept as a partial total. A
// failed definition leaves no layers to pick from, so the whole count is repeated.
TEST_P(FeatureCountRetry, OnlyFailedLayersAreReadAgain) {
    const auto& c = GetParam();
    HarvestRun run;
    // Decided by the fake clock. The renewal's own 300 s limit runs on it too, some 300 looks;
    // at 20 ms of real time per look the renewal's loopback calls have six seconds, so a loaded
    // machine cannot turn it into a time-out whose abandoned worker then sleeps on the next
    // case's clock.
    ScopedFakeClock clock(0.02);
    ScopedLogCapture logs;
    run.add_service_item("a1b2", "Roads", c.service);
    // Only cases with a failing definition script that address.
    if (!c.definition_faults.empty()) run->script(".*/Roads/FeatureServer$", c.definition_faults);
    const auto result = _service_feature_count_with_retry(run.state, run.service_url("Roads"));
    EXPECT_EQ(result.total, c.total);
    EXPECT_EQ(result.all_ok, c.all_ok);
    // The log covers both passes, so a layer that succeeded and was read again would show up as an
    // extra entry.
    EXPECT_EQ(counted_layers(run), c.counted);
    // One wait of 10 seconds at most: there is a single repeat, and none when the first pass
    // counted everything.
    EXPECT_EQ(waits_of(*clock, 10.0), c.renewed ? std::vector<double>{10.0} : std::vector<double>{});
    EXPECT_EQ(logs->has("Create token called from source 'service count re-read'"), c.renewed);
}

INSTANTIATE_TEST_SUITE_P(
    Harvest, FeatureCountRetry,
    ::testing::Values(
        CountRetryCase{"AllCountedFirstTime", service_of({layer(0, 1), layer(1, 2)}), {}, 3, true, {"0", "1"}, false},
        CountRetryCase{"FailedLayerCountsOnTheReRead", service_of({layer(0, 1), layer(2, 5, {kLayerError}), layer(4, 2)}), {}, 8,
                  true, {"0", "2", "4", "2"}, true},
        CountRetryCase{"FailedLayerFailsAgain", service_of({layer(0, 1), layer(2, 5, {kLayerError, kLayerError})}), {}, 1, false,
                  {"0", "2", "2"}, true},
        CountRetryCase{"DefinitionFailedSoEverythingIsRepeated", service_of({layer(0, 1)}),
                  {Fault::envelope(500, "Service unavailable")}, 1, true, {"0"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FeatureCountRetryToken, ReReadUsesTheRenewedToken) {
    HarvestRun run;
    ScopedFakeClock clock;
    run.add_service_item("a1b2", "Roads", service_of({layer(0, 6)}));
    // The server stops accepting the token the run began with, so the first read of the definition
    // is refused and only a new token gets an answer.
    run->expire_token(run.token);
    const auto result = _service_feature_count_with_retry(run.state, run.service_url("Roads"));
    EXPECT_EQ(result.total, 6);
    EXPECT_TRUE(result.all_ok);
    const auto reads = run->requests(".*/Roads/FeatureServer$");
    // Two definition reads: the refused one and its repeat.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].token, run.token);
    EXPECT_NE(reads[1].token, run.token);
    // The new token is also stored in the run's state, so it is not used for this one repeat
    // alone.
    EXPECT_EQ(reads[1].token, run.state->global_token.get());
}

TEST(HasFeaturesRetry, OneReReadAfterAnUnknownAnswer) {
    HarvestRun run;
    ScopedFakeClock clock;
    run.add_service_item("e1", "Empty", service_of({layer(0, 0)}));
    // False is a definite answer, so an empty service costs no repeat and no wait.
    EXPECT_EQ(_service_has_features_with_retry(run.state, run.service_url("Empty")), false);
    EXPECT_TRUE(waits_of(*clock, 10.0).empty());

    run.add_service_item("f1", "Flaky", service_of({layer(0, 3, {kLayerError})}));
    EXPECT_EQ(_service_has_features_with_retry(run.state, run.service_url("Flaky")), true);
    // The clock keeps its waits for the whole test. This is the first one, as the empty service
    // added none.
    EXPECT_EQ(waits_of(*clock, 10.0), std::vector<double>{10.0});

    run.add_service_item("b1", "Broken", service_of({layer(0, 3, {kLayerError, kLayerError})}));
    EXPECT_EQ(_service_has_features_with_retry(run.state, run.service_url("Broken")), std::nullopt);
    // The second entry belongs to this call and the first to the flaky service. A second failure
    // is final and gives no value.
    EXPECT_EQ(waits_of(*clock, 10.0), (std::vector<double>{10.0, 10.0}));
}

// A service on a server the run sent no token to (a Portal for ArcGIS member's run, the portal's
// server listing refused, the services host proving nothing): a renewal of the portal token cannot
// make it readable, so no reader renews or reads again, and the verdict names the withheld token
// instead of an unreadable service.
TEST(WithheldToken, ReadersAskOnceAndTheVerdictNamesTheHost) {
    HarvestRun run(testing::auth_org(), false);
    ScopedFakeClock clock;
    const auto item = run.add_service_item("a1b2", "Roads", service_of({layer(0, 6)}));
    testing::withhold_tokens_from_unproven_servers(*run.state);
    const auto url = run.service_url("Roads");
    // The readers are kept as functions so that the same assertions can be made after each. Parity
    // is given the 6 rows the service really has, so an open verdict can only come from the failed
    // read.
    const std::vector<std::pair<const char*, std::function<void()>>> readers = {
        {"count", [&] { EXPECT_FALSE(_service_feature_count_with_retry(run.state, url).total); }},
        {"has features", [&] { EXPECT_EQ(_service_has_features_with_retry(run.state, url), std::nullopt); }},
        {"parity", [&] { _check_export_count_parity(run.state, item, "a1b2", url, 6); }},
    };
    for (const auto& [name, read] : readers) {
        SCOPED_TRACE(name);
        // The requests are cleared and the log is captured anew for each reader, so the numbers
        // below belong to one reader alone.
        run->clear_requests();
        ScopedLogCapture logs;
        read();
        EXPECT_EQ(logs->find("Create token called from source").size(), 0u) << "no renewal";
        EXPECT_EQ(run->requests("/generateToken").size(), 0u) << "no sign-in";
        // The definition is asked for once and its refusal is accepted, where an ordinary failure
        // would bring a second read.
        EXPECT_EQ(run->requests("/Roads/FeatureServer$").size(), 1u);
    }
    // Only the parity reader is given the item, so what is found on the record comes from it.
    const auto rec = run.state->item_registry->get("a1b2");
    EXPECT_TRUE(rec->export_not_verified);
    EXPECT_EQ(rec->token_note(), testing::withheld_reason()) << "the token's note";
    EXPECT_EQ(rec->not_verified_reason(), "") << "apart from the checks' verdicts";
}

// A public service on a server the run sends no token to: only a refusal a token could change (the
// server asked for one or refused it) stands unread and names the withheld token. Any other failure
// there is read again as on any host, and what it leaves unread is the service's, not the token's.
TEST(WithheldToken, OnlyARefusalSkipsTheReReadAndNamesTheHost) {
    const std::string live_unreadable = "the live service could not be read to compare record counts";
    struct Case {
        const char* name;
        std::vector<Fault> faults;         // the layer's count answers, before it answers its count
        // Two when the first failure is of a kind that may pass, one when it is a refusal that a
        // token could change.
        std::size_t reads;                 // count reads of the layer by each reader
        std::optional<std::string> reason;  // the item's not-verified reason; none: verified
        std::optional<bool> has_features;
    };
    const Case cases[] = {
        {"HTTP 502, then the count", {Fault::status(502)}, 2, std::nullopt, true},
        {"an error 500, then the count", {Fault::envelope(500, "Unable to perform query.")}, 2, std::nullopt, true},
        {"HTTP 502 twice", {Fault::status(502), Fault::status(502)}, 2, live_unreadable, std::nullopt},
        {"498, invalid token", {Fault::invalid_token()}, 1, testing::withheld_reason(), std::nullopt},
        {"499, token required", {Fault::token_required()}, 1, testing::withheld_reason(), std::nullopt},
        {"403 in the error", {Fault::envelope(403, "You do not have permissions to access this resource")}, 1,
         testing::withheld_reason(), std::nullopt},
        {"HTTP 401", {Fault::status(401)}, 1, testing::withheld_reason(), std::nullopt},
        {"HTTP 502, then 498", {Fault::status(502), Fault::invalid_token()}, 2, testing::withheld_reason(), std::nullopt},
    };
    HarvestRun run(testing::auth_org(), false);
    ScopedFakeClock clock;
    testing::withhold_tokens_from_unproven_servers(*run.state);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id and service name for each case, because the run is shared and an earlier
        // verdict or cached read must not reach the next case.
        const auto id = "c" + std::to_string(++n);
        const auto name = "Public" + std::to_string(n);
        auto service = service_of({layer(0, 6)});
        service.secured = false;  // it answers without a token
        const auto item = run.add_service_item(id, name, service);
        const auto url = run.service_url(name);
        const auto query = ".*/" + name + "/FeatureServer/0/query$";

        run->script(query, c.faults);
        // The row count equals the layer's count of 6, so a case whose read succeeds ends as
        // verified and cannot become a mismatch.
        _check_export_count_parity(run.state, item, id, url, 6);
        // Holds in the verified cases too. That a host got no token is a fact about the host, and
        // it reaches the item only when a refusal is what left the count unread.
        EXPECT_EQ(token_withheld_reason(*run.state, url), testing::withheld_reason()) << "the host got no token";
        // With HTTP 502 and then 498 there are two reads: the 502 is worth a repeat, and the
        // refusal that follows is final and names the token.
        EXPECT_EQ(run->requests(query).size(), c.reads);
        const auto rec = run.state->item_registry->get(id);
        EXPECT_EQ(rec->export_not_verified, c.reason.has_value());
        // The withheld token's note is kept apart from the checks' own verdicts.
        const bool token_cause = c.reason == testing::withheld_reason();
        EXPECT_EQ(rec->token_note(), token_cause ? *c.reason : "");
        EXPECT_EQ(rec->not_verified_reason(), token_cause ? "" : c.reason.value_or(""));
        {
            // The set belongs to the run's shared state, so it is read under the run's lock, which
            // is held for this line only.
            std::lock_guard lock(run.state->threadLock);
            EXPECT_EQ(run.state->token_withheld_items.contains(id), c.reason == testing::withheld_reason());
        }

        run->clear_requests();
        // The parity check has used up the faults, so they are scripted again to give the second
        // reader the same sequence.
        run->script(query, c.faults);
        EXPECT_EQ(_service_has_features_with_retry(run.state, url), c.has_features);
        EXPECT_EQ(run->requests(query).size(), c.reads);
    }
}

// ---- object-id field ----------------------------------------------------------------------------

TEST(ObjectIdField, LookupCacheAndFailures) {
    HarvestRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    FakeLayer fid = layer(0, 1);
    fid.object_id_field = "FID";
    FakeLayer oid_field = layer(1, 1);
    // An empty name makes the lookup go on to the field list, where the field of type
    // esriFieldTypeOID gives "OID".
    oid_field.object_id_field = "";
    oid_field.fields = json::array({{{"name", "Shape"}, {"type", "esriFieldTypeGeometry"}},
                                    {{"name", "OID"}, {"type", "esriFieldTypeOID"}}});
    FakeLayer neither = layer(2, 1);
    // Neither a name nor a field of the object-id type, so the default remains.
    neither.object_id_field = "";
    neither.fields = json::array({{{"name", "Shape"}, {"type", "esriFieldTypeGeometry"}}});
    run.add_service_item("a1b2", "Roads", service_of({fid, oid_field, neither, layer(3, 1), layer(4, 1)}));
    const auto url = run.service_url("Roads");
    // The pattern ends at the layer id and so counts reads of the layer's description, not queries
    // below it.
    const auto lookups = [&](int lid) { return run->requests(".*/FeatureServer/" + std::to_string(lid) + "$").size(); };

    // The second round has to be answered from the cache. That includes layer 2: its description
    // was read and names no field, so the default is a real result there and is kept.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(_get_cached_object_id_field(run.state, url, 0), "FID");
        EXPECT_EQ(_get_cached_object_id_field(run.state, url, 1), "OID");
        EXPECT_EQ(_get_cached_object_id_field(run.state, url, 2), "OBJECTID");
    }
    EXPECT_EQ(lookups(0), 1u);
    EXPECT_EQ(lookups(1), 1u);
    EXPECT_EQ(lookups(2), 1u);

    // An error in the answer itself is not tried again within the call, so one fault is enough to
    // make this lookup fail.
    run->script(".*/FeatureServer/3$", {Fault::envelope(400, "Invalid layer")});
    // Refused on every try: a refusal for now is asked again, so only one that outlasts the tries fails.
    run->script(".*/FeatureServer/4$", {Fault::status(503), Fault::status(503), Fault::status(503)});
    for (int lid : {3, 4}) {
        // The default is returned for this call although nothing was learned, so the caller still
        // has a name to work with.
        EXPECT_EQ(_get_cached_object_id_field(run.state, url, lid), "OBJECTID");
        const auto key = url + "/" + std::to_string(lid);
        EXPECT_TRUE(logs->has_exact(logging::WARNING, "Could not determine objectIdField for " + key +
                                                          ". Using OBJECTID for this call only, and not caching it, so a "
                                                          "later call re-reads the layer."));
        EXPECT_TRUE(logs->has("HTTP failure [object_id_field_lookup:" + key + "]", logging::WARNING));
        // The faults are used up by now and the layer answers. Had the failed result been cached,
        // no request would be made here.
        EXPECT_EQ(_get_cached_object_id_field(run.state, url, lid), "OBJECTID");
        // Layer 3 takes one failed read and one good one, 2 in all. Layer 4 takes three tries in
        // the first call and one read in the second, 4 in all.
        EXPECT_EQ(lookups(lid), lid == 3 ? 2u : 4u) << "a failed lookup is not cached";
    }
    EXPECT_FALSE(logs->any_contains(run.token)) << "the token never reaches the log";
}

// The layer read refused twice (429 or 503, Retry-After in each form): asked again no sooner than
// the portal asked (or 5 s), and the field named and kept.
class ObjectIdFieldRefused : public ::testing::TestWithParam<testing::RefusalCase> {};

TEST_P(ObjectIdFieldRefused, AskedAgainAfterTheWaitAndNamed) {
    HarvestRun run;
    ScopedFakeClock clock;
    FakeLayer fid = layer(0, 1);
    fid.object_id_field = "FID";
    run.add_service_item("a1b2", "Roads", service_of({fid}));
    const auto url = run.service_url("Roads");
    // Taken before the first request, as the point from which the expected waits are judged.
    const double start = wall_now();
    // Shared between the scripted answers, which note when each request came in, and the test,
    // which reads those times afterwards.
    auto arrivals = std::make_shared<testing::Arrivals>();
    run->script(".*/FeatureServer/0$", testing::refused(GetParam(), 2, arrivals));
    EXPECT_EQ(_get_cached_object_id_field(run.state, url, 0), "FID");
    // Two refusals and the answer that follows them, all within one call.
    ASSERT_EQ(arrivals->times().size(), 3u);
    testing::expect_waited(GetParam(), arrivals->times(), 5, start);
    EXPECT_EQ(_get_cached_object_id_field(run.state, url, 0), "FID");
    // Still three after the second call, which therefore came from the cache.
    EXPECT_EQ(run->requests(".*/FeatureServer/0$").size(), 3u) << "the name is kept once read";
}

// The refusals come from a shared list, so a form added there is tested here as well.
INSTANTIATE_TEST_SUITE_P(Verification, ObjectIdFieldRefused, ::testing::ValuesIn(testing::refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- parity -------------------------------------------------------------------------------------

enum class Verdict { Untouched, Cleared, NotVerified, Mismatch };

// One service, one row count of the backup and the verdict expected from comparing them. The
// scripted answers inside the service decide what the first count, its repeat and the recount see.
struct ParityCase {
    const char* name;
    FakeService service;
    std::int64_t rows;
    Verdict verdict;
    std::string reason_or_warning;  // the not-verified reason, or the mismatch warning
    std::string info;               // an INFO line the check writes ("" for none)
    // Whether the check waited and counted again before deciding, which it does when the first
    // count differs too much from the backup.
    bool recount;
};
void PrintTo(const ParityCase& c, std::ostream* os) { *os << c.name; }

class CountParity : public ::testing::TestWithParam<ParityCase> {};

TEST_P(CountParity, VerdictOnTheItemRecord) {
    const auto& c = GetParam();
    HarvestRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    auto item = run.add_service_item("a1b2", "Roads", c.service);
    auto rec = run.state->item_registry->get("a1b2");
    // The record starts with both flags set and an old reason. Only so can a check that leaves the
    // record alone be told from one that clears it.
    rec->export_count_mismatch = true;  // verdicts of an earlier attempt
    rec->export_not_verified = true;
    rec->set_not_verified_reason("old");

    _check_export_count_parity(run.state, item, "a1b2", run.service_url("Roads"), c.rows);

    // The recount is recognised by its own delay, which must occur exactly once.
    const bool recounted = waits_of(*clock, PARITY_RECOUNT_DELAY_S).size() == 1;
    EXPECT_EQ(recounted, c.recount);
    if (!c.info.empty()) {
        EXPECT_TRUE(logs->has_exact(logging::INFO, c.info)) << logs->all();
    }
    const bool recorded = run.state->count_mismatch_detail.contains("a1b2");
    switch (c.verdict) {
        case Verdict::Untouched:
        // Neither verdict changes the seeded flags, so these assertions cannot separate the two.
        // The entry in count_mismatch_detail can: it exists for a mismatch alone.
        case Verdict::Mismatch:
            EXPECT_TRUE(rec->export_count_mismatch);
            EXPECT_TRUE(rec->export_not_verified);
            EXPECT_EQ(rec->not_verified_reason(), "old");
            EXPECT_EQ(recorded, c.verdict == Verdict::Mismatch);
            break;
        // A confirmed count removes both flags and the reason, so an item that failed in an
        // earlier attempt does not stay marked.
        case Verdict::Cleared:
            EXPECT_FALSE(rec->export_count_mismatch);
            EXPECT_FALSE(rec->export_not_verified);
            EXPECT_EQ(rec->not_verified_reason(), "");
            EXPECT_FALSE(recorded);
            break;
        case Verdict::NotVerified:
            EXPECT_TRUE(rec->export_not_verified);
            // An unreadable service disproves nothing, so the earlier mismatch is kept beside the
            // new reason.
            EXPECT_TRUE(rec->export_count_mismatch) << "an earlier mismatch stays";
            EXPECT_EQ(rec->not_verified_reason(), c.reason_or_warning);
            EXPECT_FALSE(recorded);
            break;
    }
    if (c.verdict == Verdict::Mismatch) {
        EXPECT_TRUE(logs->has_exact(logging::WARNING, c.reason_or_warning)) << logs->all();
        // The second value of the entry is the number of rows in the backup. Its presence was
        // checked above, so the subscript does not create it here.
        EXPECT_EQ(run.state->count_mismatch_detail["a1b2"].second, c.rows);
        EXPECT_FALSE(run.state->count_mismatch_layers["a1b2"].empty());
    }
}

FakeService single(std::int64_t count, std::vector<json> answers = {}) { return service_of({layer(0, count, answers)}); }
// Two layers with the names of their storage tables. Equal names mean that both show the same
// rows, which must then be expected once in the backup and not twice.
FakeService two(std::int64_t a, std::int64_t b, std::string ta, std::string tb) {
    return service_of({layer(0, a, {}, std::move(ta)), layer(1, b, {}, std::move(tb))});
}
// A scripted count that differs from the layer's real one, used to make the first count and the
// recount disagree.
json count_of(std::int64_t n) { return {{"count", n}}; }

// These reasons are compared word for word with what the check writes, so a change of wording
// there has to be made here too.
const std::string kLive = "the live service could not be read to compare record counts";
const std::string kRecount = "the live service could not be re-read to confirm an initial record-count difference";
const std::string kStorage =
    "the service exposes multiple layers and their shared storage could not be read to compare record counts";

// A shortfall is accepted up to 2 percent of the live count, but no less than 5 rows and no more
// than 2000: 100 allows 5, 1000 allows 20, and 1000000 allows 2000 instead of 20000. A surplus is
// accepted up to half the live count, so 150 agrees with 100 and 151 does not. Two layers of 500
// on one table are expected as 500 rows, and a backup of 400 is then 100 short. An unreadable
// count needs two errors in a row, since the first is read again.
INSTANTIATE_TEST_SUITE_P(
    Harvest, CountParity,
    ::testing::Values(
        ParityCase{"ShortfallAtTheFloorAgrees", single(100), 95, Verdict::Cleared, "", "", false},
        ParityCase{"ShortfallAboveTheFloor", single(100), 94, Verdict::Mismatch,
                   "Roads (a1b2): backup has 94 rows but the service reports 100 (delta 6). Export may be incomplete. "
                   "Per-layer live counts: {0: 100}.",
                   "Roads: count mismatch persisted on recount (100 then 100 vs backup 94).", true},
        ParityCase{"TwoPercentOfAThousandAgrees", single(1000), 980, Verdict::Cleared, "", "", false},
        ParityCase{"JustOverTwoPercent", single(1000), 979, Verdict::Mismatch,
                   "Roads (a1b2): backup has 979 rows but the service reports 1000 (delta 21). Export may be incomplete. "
                   "Per-layer live counts: {0: 1000}.",
                   "", true},
        ParityCase{"CeilingOfTwoThousandAgrees", single(1000000), 998000, Verdict::Cleared, "", "", false},
        ParityCase{"OneOverTheCeiling", single(1000000), 997999, Verdict::Mismatch,
                   "Roads (a1b2): backup has 997999 rows but the service reports 1000000 (delta 2001). Export may be "
                   "incomplete. Per-layer live counts: {0: 1000000}.",
                   "", true},
        ParityCase{"HalfAgainMoreAgrees", single(100), 150, Verdict::Cleared, "", "", false},
        ParityCase{"Duplicated", single(100), 151, Verdict::Mismatch,
                   "Roads (a1b2): backup has 151 rows but the service reports 100 (delta -51). Export may be duplicated. "
                   "Per-layer live counts: {0: 100}.",
                   "", true},
        ParityCase{"TinyServiceUnderTheFloor", single(3), 2, Verdict::Cleared, "", "", false},
        ParityCase{"EmptyLiveServiceChangesNothing", single(0), 10, Verdict::Untouched, "",
                   "Roads: export count parity check skipped - live feature total could not be reliably established, or "
                   "was zero (src_total=0, all_layer_counts_ok=True).",
                   false},
        ParityCase{"UnreadableLiveService", single(5, {kLayerError, kLayerError}), 10, Verdict::NotVerified, kLive,
                   "Roads: export count parity check skipped - live feature total could not be reliably established, or "
                   "was zero (src_total=None, all_layer_counts_ok=False).",
                   false},
        ParityCase{"DifferenceDidNotPersist", single(100, {count_of(200)}), 100, Verdict::Cleared, "",
                   "Roads: count difference did not persist on recount (200 then 100 vs backup 100); not flagging.", true},
        ParityCase{"RecountOfZeroIsAmbiguous", single(0, {count_of(200)}), 100, Verdict::Untouched, "",
                   "Roads: recount returned a live total of 0 with all layers readable; ambiguous, not flagging.", true},
        ParityCase{"RecountUnreadable", single(100, {count_of(200), kLayerError, kLayerError}), 100, Verdict::NotVerified,
                   kRecount,
                   "Roads: count-mismatch recount could not re-establish the live total; flagging as not-verified instead "
                   "of a mismatch.",
                   true},
        ParityCase{"LayersSharingOneTable", two(500, 500, "roads", "roads"), 500, Verdict::Cleared, "",
                   "Roads: 2 layers share 1 storage tables; distinct-table expectation 500 vs backup 500 - verified, not "
                   "flagging (per-layer sum was 1000).",
                   true},
        ParityCase{"SharedTableStillShort", two(500, 500, "roads", "roads"), 400, Verdict::Mismatch,
                   "Roads (a1b2): backup has 400 rows but the service reports 500 (delta 100). Export may be incomplete. "
                   "(2 layers over 1 storage tables; distinct-table expectation used, per-layer sum was 1000.) Per-layer "
                   "live counts: {0: 500, 1: 500}.",
                   "", true},
        ParityCase{"LayersWithTheirOwnTables", two(12, 3, "roads", "signs"), 8, Verdict::Mismatch,
                   "Roads (a1b2): backup has 8 rows but the service reports 15 (delta 7). Export may be incomplete. "
                   "Per-layer live counts: {0: 12, 1: 3}.",
                   "", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CountParityStorage, AdminReadsOneAttemptPerAnswerAndARetryAfterAFailure) {
    HarvestRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    auto item = run.add_service_item("a1b2", "Roads", two(500, 500, "roads", "roads"));
    const auto url = run.service_url("Roads");

    // A refusing portal: no second attempt, reported as not verified.
    run->script(".*/rest/admin/services/.*/FeatureServer/0$", {Fault::envelope(403, "User does not have permissions")});
    _check_export_count_parity(run.state, item, "a1b2", url, 500);
    EXPECT_EQ(run->requests(".*/rest/admin/services/.*").size(), 1u);
    EXPECT_EQ(run.state->item_registry->get("a1b2")->not_verified_reason(), kStorage);
    EXPECT_TRUE(logs->has_exact(logging::INFO,
                                "Roads: 2 layers report 1000 combined rows vs 500 in the backup, but the layers' backing "
                                "storage could not be read to de-duplicate the totals; reporting as not confirmed."));

    // A failed first attempt: token renewal, 10 s, second attempt; the shared table verifies.
    run->clear_requests();
    // Layer 0 answers, layer 1 fails once and is then read again by itself. That makes three
    // requests, the last two to the same path.
    run->script(".*/rest/admin/services/.*/FeatureServer/1$", {Fault::status(502)});
    _check_export_count_parity(run.state, item, "a1b2", url, 500);
    const auto admin = run->requests(".*/rest/admin/services/.*");
    ASSERT_EQ(admin.size(), 3u);
    EXPECT_EQ(admin[1].path, admin[2].path);
    EXPECT_EQ(admin[0].token, run.token) << "the admin host is the trusted services host";
    EXPECT_TRUE(logs->has("Create token called from source 'admin layer read'"));
    // The first check had marked this item as not verified, so the flag being down shows that the
    // later success replaced that verdict.
    EXPECT_FALSE(run.state->item_registry->get("a1b2")->export_not_verified) << "verified now";
}

// The same admin reads on a server the run sent no token to, which asks for one: a refusal a token
// could change stands unread (a renewal of the portal token cannot help there) and the verdict
// names the withheld token; a failed read of another kind is read again as on any host, and what
// it leaves unread is not the token's.
TEST(CountParityStorage, OnAWithheldHostOnlyARefusalSkipsTheSecondAttempt) {
    const struct {
        const char* name;
        // When these are used up the admin document asks for a token, so the empty list means a
        // refusal on the first read.
        std::vector<Fault> faults;  // the admin reads of layer 0, before it asks for a token
        std::size_t reads;          // admin reads of layer 0
        bool renewed;
        std::string reason;         // the not-verified reason
    } cases[] = {
        {"499, token required", {}, 1, false, testing::withheld_reason()},
        {"HTTP 401", {Fault::status(401)}, 1, false, testing::withheld_reason()},
        {"HTTP 502, then the refusal", {Fault::status(502)}, 2, true, testing::withheld_reason()},
        {"HTTP 502 twice", {Fault::status(502), Fault::status(502)}, 2, true, kStorage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new run for each case, since a renewed token or a verdict from one case would disturb
        // the next.
        HarvestRun run(testing::auth_org(), false);
        ScopedFakeClock clock;
        ScopedLogCapture logs;
        auto service = two(500, 500, "roads", "roads");
        // The feature counts can be read, so the check gets as far as the storage question and the
        // refusal falls on the admin read alone.
        service.secured = false;  // its counts read without a token; its admin documents do not
        auto item = run.add_service_item("a1b2", "Roads", service);
        testing::withhold_tokens_from_unproven_servers(*run.state);
        const auto url = run.service_url("Roads");
        const std::string layer0 = ".*/rest/admin/services/.*/FeatureServer/0$";
        run->script(layer0, c.faults);
        _check_export_count_parity(run.state, item, "a1b2", url, 500);
        EXPECT_EQ(run->requests(layer0).size(), c.reads);
        // A 502 brings a renewal even on this host, because the failure does not say that a token
        // was the cause. A refusal does, and so nothing is renewed.
        EXPECT_EQ(logs->has("Create token called from source 'admin layer read'"), c.renewed);
        const auto rec = run.state->item_registry->get("a1b2");
        const bool token_cause = c.reason == testing::withheld_reason();
        // The cause goes into one of two places, and the other has to stay empty. After two 502
        // answers the storage reason stands and the token is not blamed.
        EXPECT_EQ(rec->token_note(), token_cause ? c.reason : "");
        EXPECT_EQ(rec->not_verified_reason(), token_cause ? "" : c.reason);
    }
}

TEST(CountParitySkips, NothingIsReadForARequestedSubsetOrAnIsolatedExport) {
    HarvestRun run;
    auto item = run.add_service_item("a1b2", "Roads", single(100));
    const auto url = run.service_url("Roads");
    // Backups with zero or unknown rows, the call with its last argument set and an item exported
    // with exceptions are all left out. The 10 rows against a live count of 100 would be flagged
    // if they were compared, so the absence of requests and of a mismatch shows that the check
    // returned early.
    _check_export_count_parity(run.state, item, "a1b2", url, 0);
    _check_export_count_parity(run.state, item, "a1b2", url, std::nullopt);
    _check_export_count_parity(run.state, item, "a1b2", url, 10, true);
    // Set only now, so that the calls before it are skipped for their own reasons and not for this
    // one.
    run.state->item_registry->get("a1b2")->exported_with_exceptions = true;
    _check_export_count_parity(run.state, item, "a1b2", url, 10);
    EXPECT_TRUE(run->requests(".*/FeatureServer.*").empty());
    EXPECT_FALSE(run.state->item_registry->get("a1b2")->export_count_mismatch);
}

TEST(CountParityRules, MaterialShortfallAndRequestedSubsets) {
    // For 250 the 2 percent share and the floor are both 5 rows, so 245 is still accepted and 244,
    // which is 6 short, is not.
    EXPECT_FALSE(_count_shortfall_is_material(250, 245));
    EXPECT_TRUE(_count_shortfall_is_material(250, 244));
    EXPECT_FALSE(_count_shortfall_is_material(100, 120)) << "an over-count is never a shortfall";
    // With these arguments only 1 row may be missing from 100, so 98 is too few. The defaults
    // would allow 5.
    EXPECT_TRUE(_count_shortfall_is_material(100, 98, 1, 0.01, 1)) << "defaults can be overridden";

    // Not one of these entries narrows the export: the condition that matches everything, the same
    // with blanks around it, a value that is no object and an object without a condition.
    const json whole = {{"0", {{"where", "1=1"}}}, {"1", {{"where", " 1=1 "}}}, {"2", "not a query"}, {"3", json::object()}};
    EXPECT_FALSE(_export_is_intentional_subset("  1=1 ", whole));
    EXPECT_FALSE(_export_is_intentional_subset(std::nullopt, nullptr));
    EXPECT_FALSE(_export_is_intentional_subset("", whole));
    // The comparison is by text once the outer blanks are gone, so blanks inside the condition
    // make it count as a filter although it selects the same rows.
    EXPECT_TRUE(_export_is_intentional_subset("1 = 1", whole));
    // One filtered layer is enough, even when the condition for the whole export selects
    // everything.
    EXPECT_TRUE(_export_is_intentional_subset("1=1", {{"0", {{"where", "OBJECTID NOT IN (7)"}}}}));
}

}  // namespace
}  // namespace vellumir::harvest
