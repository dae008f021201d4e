// Reading broken features and layers out of replica error details, and the object-id field
// lookup against the fake portal.

#include "retry/retry.hpp"

#include "companions/runtime/clock.hpp"
#include "harvest/harvest_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/refusals.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vellumir::testing {
namespace {

using nlohmann::json;
using Table = std::map<std::int64_t, std::set<std::int64_t>>;

// Copies the parser's result into a std::map, so == compares layers by number whatever order they
// were found in. That order is checked by the isolation table, in its row with layers 10 and 2.
Table as_table(const retry::BadFeatures& found) { return Table(found.begin(), found.end()); }

// A list's texts are searched one by one and their finds united per layer: three texts in three
// wordings give layer 1 the ids 3 and 4, with 3 found twice. Both numbers must stand in the same
// text, so "layer 0 failed" does not borrow OID 12 from the next element.
TEST(ParseBadFeatures, CaseTable) {
    struct Case {
        const char* name;
        json details;
        Table expected;
    };
    // In the embedded list row the outer text runs from layer 1 to the first feature number and
    // gives 1 with 5; the list inside it, searched again by itself, gives 2 with 5. The 25-digit
    // numbers do not fit a std::int64_t, so those matches are dropped without losing layer 6,
    // feature 60.
    const std::vector<Case> cases = {
        {"featureId form", json::array({"Exporting data for layer 4 failed: featureId = 88"}), {{4, {88}}}},
        {"reversed order", "feature 12 of layer 3 is corrupt", {{3, {12}}}},
        {"match ends at the first feature number", json::array({"layer 3 feature 10 feature 11"}), {{3, {10}}}},
        {"Layer:/Feature: form", json::array({"Layer: 4, Feature: 6"}), {{4, {6}}}},
        {"layerId/objectId form", json::array({"layerId: 2 objectId: 77"}), {{2, {77}}}},
        {"OID form, each text by itself",
         json::array({"Exporting data for layer 0 failed", "Exporting data for layer 5 failed. OID: 12"}),
         {{5, {12}}}},
        {"any case, across line breaks", json::array({"LAYER 7\nwas bad\nFEATURE 8"}), {{7, {8}}}},
        {"embedded details list searched by itself",
         json::array({R"(layer 1 {"details": ["layer 2 feature 5"]})"}),
         {{1, {5}}, {2, {5}}}},
        {"table element in its text form", json::array({json{{"message", "layer 2 feature 9"}}}), {{2, {9}}}},
        {"numbers and nested lists contribute nothing", json::array({12, json::array({"layer 1 feature 2"}), nullptr}), {}},
        {"united over patterns and texts", json::array({"layer 1 feature 3", "Layer: 1 Feature: 3", "feature 4 in layer 1"}),
         {{1, {3, 4}}}},
        {"a 25-digit id skips its match only",
         json::array({"layer 3 feature 1234567890123456789012345", "layer 9999999999999999999999999 feature 4",
                      "layer 6 feature 60"}),
         {{6, {60}}}},
        {"empty list", json::array(), {}},
        {"empty text", "", {}},
        {"missing", nullptr, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(as_table(retry::_parse_error_for_bad_features(c.details)), c.expected) << c.name;
}

// A layer or table is reported when its data clause reaches the whole word "failed" without naming
// a feature. A named feature can be left out alone, so its layer must not be dropped. Unlike the
// feature search, a clause may begin in one list element and end in the next.
TEST(ParseFailedLayer, ClausesAreJudgedEachByItself) {
    struct Case {
        const char* name;
        json details;
        std::set<std::int64_t> expected;
    };
    // Where two clauses meet, layer 0 has no id of its own and is reported, while OID 12 keeps
    // layer 5 out. An error table has both its message and its details read, which gives 1 and 2.
    const std::vector<Case> cases = {
        {"layer", json::array({"Exporting data for layer 3 failed."}), {3}},
        {"table", "Exporting data for table 7 failed", {7}},
        {"capitals", json::array({"EXPORTING DATA FOR LAYER 3 FAILED."}), {3}},
        {"attachments clause", json::array({"Exporting attachments for layer 2 failed"}), {}},
        {"a named feature can be excluded", json::array({"Exporting data for layer 4 failed: featureId = 88"}), {}},
        {"an id in another clause protects nothing",
         json::array({"Exporting data for layer 0 failed", "Exporting data for layer 5 failed. OID: 12"}),
         {0}},
        {"failed only inside a longer word", json::array({"Exporting data for layer 6 prefailed", "layer 6 is unfailedish"}), {}},
        {"a clause runs on across elements", json::array({"Exporting data for layer 3", "failed"}), {3}},
        {"error table", json{{"message", "Exporting data for layer 1 failed"}, {"details", {"Exporting data for layer 2 failed"}}}, {1, 2}},
        {"an attachments boundary ends the data clause",
         json::array({"Exporting data for layer 1 Exporting attachments for layer 1 failed"}),
         {}},
        {"unreadable number", json::array({"Exporting data for layer 99999999999999999999999 failed"}), {}},
        {"empty", json::array(), {}},
        {"missing", nullptr, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(retry::_parse_error_for_failed_layer(c.details), c.expected) << c.name;
    // Null details give an empty set, as the last row shows, but a bare number is refused with an
    // exception.
    EXPECT_THROW(retry::_parse_error_for_failed_layer(json(5)), std::invalid_argument);
}

// Texts of about 1 MiB built to make a backtracking matcher blow its stack or take forever.
TEST(ReplicaErrorParsers, MebibyteAdversarialTextsParseRight) {
    constexpr std::size_t kMiB = 1 << 20;
    std::string layers;
    // The bound is on the text's size, not on i. With no feature number anywhere, a matcher that
    // rescans to the end from each "layer" does quadratic work.
    for (int i = 0; layers.size() < kMiB; ++i) layers += "layer " + std::to_string(i) + " ";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(retry::_parse_error_for_bad_features(json::array({layers})).empty());
    EXPECT_EQ(as_table(retry::_parse_error_for_bad_features(json::array({layers + "feature 5"}))), (Table{{0, {5}}}))
        << "the first layer pairs with the only feature, a mebibyte later";

    std::string clauses;
    std::set<std::int64_t> data_layers;
    for (int i = 0; clauses.size() < kMiB; ++i) {
        // Even numbers get a data clause and odd ones an attachments clause, so the expected set
        // is 0, 2, 4 and on. An attachments clause taken for a data clause would show up as an odd
        // number.
        if (i % 2 == 0) {
            clauses += "Exporting data for layer " + std::to_string(i) + " failed. ";
            data_layers.insert(i);
        } else {
            clauses += "Exporting attachments for table " + std::to_string(i) + " failed. ";
        }
    }
    EXPECT_EQ(retry::_parse_error_for_failed_layer(json::array({clauses})), data_layers);
    EXPECT_TRUE(retry::_parse_error_for_bad_features(json::array({clauses})).empty());
    // Linear work finishes in well under this even in a sanitized build; backtracking does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// ---- The object-id field ----

class ObjectIdLookup : public ::testing::Test {
protected:
    static FakeService service(std::string oid_field, json fields = json::array()) {
        FakeService s;
        s.layers.push_back({.id = 0, .name = "Parcels", .object_id_field = std::move(oid_field), .fields = std::move(fields)});
        return s;
    }
    // Rows of a loop share one run, so each needs a service name of its own for its count of reads
    // to hold.
    std::vector<FakeRequest> layer_reads(const std::string& name) { return run->requests("/" + name + "/FeatureServer/0"); }

    HarvestRun run;
};

TEST_F(ObjectIdLookup, NamesTheFieldAndAsksOncePerLayerAndProcess) {
    struct Case {
        const char* name;
        FakeService svc;
        std::string expected;
    };
    // The field the layer names comes first, then the one typed esriFieldTypeOID, then the default
    // OBJECTID. That default is cached like the other two, because the layer did answer; a failed
    // lookup is not.
    const std::vector<Case> cases = {
        {"oidone", service("OID_1"), "OID_1"},
        {"fidonly", service("", json::array({{{"name", "NAME"}, {"type", "esriFieldTypeString"}}, {{"name", "FID"}, {"type", "esriFieldTypeOID"}}})), "FID"},
        {"nofield", service("", json::array({{{"name", "NAME"}, {"type", "esriFieldTypeString"}}})), "OBJECTID"},
    };
    for (const auto& c : cases) {
        const auto item = run.add_service_item(std::string("id_") + c.name, c.name, c.svc);
        EXPECT_EQ(retry::_get_object_id_field(*run.state, item.url, 0), c.expected) << c.name;
        // A second run in the same process, and the id as a text: the cache answers.
        HarvestRun other;
        EXPECT_EQ(retry::_get_object_id_field(*other.state, item.url, "0"), c.expected) << c.name;
        const auto reads = layer_reads(c.name);
        // The requests are read after both lookups, so a single one shows that the second never
        // reached this portal. ASSERT stops the test here because reads[0] needs an element.
        ASSERT_EQ(reads.size(), 1u) << c.name;
        EXPECT_EQ(reads[0].token, run.token) << "the services host is trusted";
        EXPECT_EQ(reads[0].param_or("f", ""), "json");
    }
}

// A passing failure must not fix OBJECTID as the layer's field for the rest of the process: the
// real field here is GLOBAL_OID, and a wrong name would end up in later where clauses.
TEST_F(ObjectIdLookup, FailedLookupsAnswerObjectidWithoutCaching) {
    struct Case {
        const char* name;
        Fault fault;
        std::string error_fragment;
    };
    const std::vector<Case> cases = {
        {"envelope", Fault::envelope(500, "Unable to complete operation."), "the layer answered an error"},
        {"notjson", Fault::malformed_json(), "parse"},
        {"slow", Fault::delay(std::chrono::milliseconds(1500)), "timed out"},
    };
    // The slow row's answer comes after 1.5 s, which must stay above the read limit even once that
    // is rounded up to 1 s. Raising the limit means raising the delay too.
    retry::set_lookup_timeouts({.connect = 2, .read = 0.5});  // whole seconds to the transfer library: about 1 s
    for (const auto& c : cases) {
        ScopedLogCapture log;
        const auto item = run.add_service_item(std::string("id_") + c.name, c.name, service("GLOBAL_OID"));
        // One fault is scripted, so it meets the first lookup and the second gets the layer's own
        // answer.
        run->script(".*/" + std::string(c.name) + "/FeatureServer/0", {c.fault});
        EXPECT_EQ(retry::_get_object_id_field(*run.state, item.url, 0), "OBJECTID") << c.name;
        const std::string key = item.url + "/0";
        const auto warnings = log->find("Could not determine objectIdField for " + key + ": ", logging::WARNING);
        ASSERT_EQ(warnings.size(), 1u) << c.name << "\n" << log->all();
        EXPECT_NE(warnings[0].find(c.error_fragment), std::string::npos) << c.name << ": " << warnings[0];
        EXPECT_TRUE(warnings[0].ends_with(
            ". Using OBJECTID for this call only, and not caching it, so a later call re-reads the layer."));
        EXPECT_FALSE(log->any_contains(run.token)) << "never the token";
        EXPECT_EQ(retry::_get_object_id_field(*run.state, item.url, 0), "GLOBAL_OID") << "the next call asks again";
        // One read failed and one succeeded. A third would mean that the failed lookup had
        // repeated its request by itself, as it does for a refusal.
        EXPECT_EQ(layer_reads(c.name).size(), 2u) << c.name;
    }
    // The timeouts belong to no run, so without this they would stay in force for later tests in
    // the process.
    retry::set_lookup_timeouts({});
}

TEST_F(ObjectIdLookup, AForeignHostIsAskedWithoutTheToken) {
    const auto item = run.add_service_item("id_foreign", "foreign", service("OID_F"), kForeignHost);
    retry::_get_object_id_field(*run.state, item.url, 0);
    const auto reads = layer_reads("foreign");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(reads[0].token.empty());
}

// A layer read refused for now (429 or 503, Retry-After in each form) is asked again after the
// wait the portal asked, at least 5 s, and its field named; refused past the tries, the lookup
// falls back to OBJECTID uncached as for any other failure.
class ObjectIdLookupRefused : public ObjectIdLookup, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ObjectIdLookupRefused, AskedAgainAfterTheWaitAndNamed) {
    const auto& c = GetParam();
    ScopedFakeClock clock;
    // The parameter's name goes into the service name, so a field cached for one case cannot
    // answer another.
    const std::string name = std::string("refused_") + c.name;
    const auto item = run.add_service_item("id_" + name, name, service("REFUSED_OID"));
    const double start = wall_now();
    auto arrivals = std::make_shared<Arrivals>();
    // Two refusals and then the portal's own answer make three arrivals, with two waits between
    // them to check.
    run->script(".*/" + name + "/FeatureServer/0$", refused(c, 2, arrivals));
    EXPECT_EQ(retry::_get_object_id_field(*run.state, item.url, 0), "REFUSED_OID");
    ASSERT_EQ(arrivals->times().size(), 3u);
    expect_waited(c, arrivals->times(), 5, start);
}

TEST_P(ObjectIdLookupRefused, RefusedPastTheTriesFallsBackUncached) {
    const auto& c = GetParam();
    ScopedFakeClock clock;
    ScopedLogCapture log;
    const std::string name = std::string("still_refused_") + c.name;
    const auto item = run.add_service_item("id_" + name, name, service("LATER_OID"));
    auto arrivals = std::make_shared<Arrivals>();
    // Without its last entry the script holds three refusals, as many as the lookup makes tries.
    // The later call finds the script spent and gets the layer's field.
    auto faults = refused(c, 3, arrivals);
    faults.pop_back();  // the portal's own answer after the third refusal
    run->script(".*/" + name + "/FeatureServer/0$", faults);
    EXPECT_EQ(retry::_get_object_id_field(*run.state, item.url, 0), "OBJECTID");
    EXPECT_EQ(arrivals->times().size(), 3u);
    EXPECT_EQ(log->find("Could not determine objectIdField for " + item.url + "/0: ", logging::WARNING).size(), 1u);
    EXPECT_EQ(retry::_get_object_id_field(*run.state, item.url, 0), "LATER_OID") << "the next call asks again";
}

// Both refusal tests run once for each case. The case name becomes part of the test name, so
// GoogleTest needs it unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Refusals, ObjectIdLookupRefused, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumir::testing
