// The multipatch and referenced-service checks of the feature-service routes.

#include "harvest/details/details.hpp"
#include "harvest/harvest_fixture.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

namespace vellumir::harvest {
namespace {

using nlohmann::json;
using testing::FakeLayer;
using testing::FakeService;
using testing::Fault;
using testing::HarvestRun;
using testing::ScopedLogCapture;

// Table-driven checks of two decisions about a feature service: whether it holds multipatch
// geometry, and whether it only refers to data kept elsewhere. The Multipatch rows publish a fake
// service put together by the two builders here, may script a fault on its root, and compare the
// answer, the number of requests and the warning. The ReferencedService rows publish nothing: they
// set the run's portal kind and organization and a hosting prefix, pass a URL and keywords, and
// require that no request goes out.
FakeLayer checked_layer(std::int64_t id, json extra = json::object()) {
    FakeLayer l;
    l.id = id;
    l.name = "L" + std::to_string(id);
    l.extra = std::move(extra);
    return l;
}

// extra holds top-level keys of the service's own JSON. The last two multipatch rows use it to
// give the root a tables or layers array that the builders would not produce.
FakeService service(std::vector<FakeLayer> layers, std::vector<FakeLayer> tables = {}, json extra = json::object()) {
    FakeService s;
    s.layers = std::move(layers);
    s.tables = std::move(tables);
    s.extra = std::move(extra);
    return s;
}

const json kPolygon = {{"geometryType", "esriGeometryPolygon"}};

struct MultipatchCase {
    const char* name;
    FakeService service;
    std::vector<Fault> root_faults;
    bool answer;
    // Requests expected in all: one for the root, plus one for each table read before the check
    // ends.
    std::size_t requests;
    bool warned;
};
void PrintTo(const MultipatchCase& c, std::ostream* os) { *os << c.name; }

class Multipatch : public ::testing::TestWithParam<MultipatchCase> {};

TEST_P(Multipatch, LayersFromTheRootTablesOneByOne) {
    const auto& c = GetParam();
    HarvestRun run;
    ScopedLogCapture logs;
    run.add_service_item("s1", "Campus", c.service);
    // The closing $ limits the fault to the root; requests for a single layer or table below it
    // are answered normally.
    if (!c.root_faults.empty()) run->script(".*/Campus/FeatureServer$", c.root_faults);

    EXPECT_EQ(_contains_multipatch(run.state, run.service_url("Campus")), c.answer);

    // No closing $ here, so that table requests below the root are counted together with the
    // root's own.
    const auto requests = run->requests(".*/FeatureServer");
    EXPECT_EQ(requests.size(), c.requests);
    for (const auto& r : requests) EXPECT_EQ(r.token, run.token);
    EXPECT_EQ(logs->find("Error checking for multipatch: ", logging::WARNING).size(), c.warned ? 1u : 0u) << logs->all();
}

// Layers are judged from the root answer alone, so a hit in the second layer costs 1 request.
// Tables are fetched one at a time until one matches: a hit in the first of two makes 2 requests,
// no hit makes 3. The match ignores letter case and covers a table's description. A table without
// an id ends the check with a warning after the root, even though table 2 would have matched. An
// error envelope gives false without a warning, a body that is not JSON gives false with one.
INSTANTIATE_TEST_SUITE_P(
    Harvest, Multipatch,
    ::testing::Values(
        MultipatchCase{"SecondLayerInMixedCase",
                       service({checked_layer(0, kPolygon), checked_layer(1, {{"geometryType", "esriGeometryMultiPatch"}})}, {checked_layer(2)}),
                       {}, true, 1, false},
        MultipatchCase{"FirstTableMentionsIt",
                       service({checked_layer(0, kPolygon)}, {checked_layer(2, {{"description", "3D MULTIPATCH previews"}}), checked_layer(3)}),
                       {}, true, 2, false},
        MultipatchCase{"NoneAnywhere", service({checked_layer(0, kPolygon)}, {checked_layer(2), checked_layer(3)}), {}, false, 3, false},
        MultipatchCase{"ErrorEnvelopeIsNoService", service({checked_layer(0)}), {Fault::envelope(500, "Error")}, false, 1, false},
        MultipatchCase{"BodyNotJson", service({checked_layer(0)}), {Fault::malformed_json()}, false, 1, true},
        MultipatchCase{"TableWithoutIdStopsTheCheck",
                       service({checked_layer(0, kPolygon)}, {checked_layer(2, {{"description", "multipatch"}})},
                               {{"tables", json::array({{{"name", "no id"}}, {{"id", 2}}})}}),
                       {}, false, 1, true},
        MultipatchCase{"LayerThatIsNoObject", service({}, {}, {{"layers", json::array({"L0"})}}), {}, false, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReferenceCase {
    const char* name;
    bool is_agol;
    std::string org_id;
    std::string url_start;  // "hosted": the hosting prefix in force; anything else is used as given
    std::string url_rest;
    std::vector<std::string> keywords;
    bool referenced;
    // Empty in the rows that are not referenced; otherwise the exact exclusion text.
    std::string label;
};
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class ReferencedService : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ReferencedService, FirstMatchingRuleDecidesWithoutARequest) {
    const auto& c = GetParam();
    HarvestRun run;
    run.state->is_agol = c.is_agol;
    run.state->org_id = c.org_id;
    // The hosting hosts are the fake's services host for this test.
    const auto hosted = run->root_url(testing::kServicesHost);
    // The prefix is set through a free function that takes no run, so it has to be in force before
    // the call below and outlasts the run object.
    set_hosted_services_url_prefix(hosted);
    // With url_start "hosted" and a rest of "/ORG2/arcgis/rest/services/A/FeatureServer", the URL
    // is the fake services host followed by that path.
    const auto url = (c.url_start == "hosted" ? hosted : c.url_start) + c.url_rest;

    const auto answer = _is_referenced_service(run.state, PortalItem{}, url, c.keywords, "name", json::object());
    // Dropped before the checks, so that this row's prefix does not reach the next one.
    set_hosted_services_url_prefix("");

    EXPECT_EQ(answer, std::make_pair(c.referenced, c.label));
    EXPECT_TRUE(run->requests().empty());
}

const std::vector<std::string> kHostedTypes = {"Feature Service", "Hosted Service"};
const std::vector<std::string> kNotHosted = {"Feature Service", "ArcGIS Server"};

// On a portal the keyword alone decides: without it the service is referenced even under the
// hosting prefix. Online, a hosted URL of ORG2 seen from ORG1 is referenced in spite of the
// keyword, while one of ORG1 is accepted with the keyword and a layer copy without it. The
// lower-case "hosted service" counts as a missing keyword.
INSTANTIATE_TEST_SUITE_P(
    Harvest, ReferencedService,
    ::testing::Values(
        ReferenceCase{"PortalHosted", false, "ORG1", "https://gis.example", "/server/rest/services/A/FeatureServer", kHostedTypes,
                      false, ""},
        ReferenceCase{"PortalNotHostedWhateverTheUrl", false, "ORG1", "hosted", "/ORG1/arcgis/rest/services/A/FeatureServer",
                      kNotHosted, true, "Layer Copy or Registered Service (excluded)"},
        ReferenceCase{"OnlineHostedElsewhere", true, "ORG1", "hosted", "/ORG2/arcgis/rest/services/A/FeatureServer", kHostedTypes,
                      true, "Referenced Feature Service (excluded)"},
        ReferenceCase{"OnlineHostedHere", true, "ORG1", "hosted", "/ORG1/arcgis/rest/services/A/FeatureServer", kHostedTypes,
                      false, ""},
        ReferenceCase{"OnlineOrgUnknown", true, "", "https://gis.example", "/rest/services/A/FeatureServer", kHostedTypes, false,
                      ""},
        ReferenceCase{"OnlineLayerCopy", true, "ORG1", "hosted", "/ORG1/arcgis/rest/services/A/FeatureServer", kNotHosted,
                      true, "Layer Copy (excluded - reference only)"},
        ReferenceCase{"OnlineRegisteredServiceNamingTheOrg", true, "ORG1", "https://gis.example",
                      "/ORG1/rest/services/A/FeatureServer", kNotHosted, true, "Referenced Feature Service (excluded)"},
        ReferenceCase{"KeywordMatchIsExact", true, "ORG1", "hosted", "/ORG1/arcgis/rest/services/A/FeatureServer",
                      {"hosted service"}, true, "Layer Copy (excluded - reference only)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumir::harvest
