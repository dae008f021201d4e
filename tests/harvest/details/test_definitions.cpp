// Service definition documents of hosted feature services and views against the fake portal's
// admin, service and sharing endpoints over HTTPS (fake clock for the waits).

#include "harvest/details/details.hpp"
#include "harvest/details/details_fixture.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>


namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::CallTimes;
using testing::DetailRun;
using testing::FakeItem;
using testing::FakeLayer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeService;
using testing::Fault;
using testing::ScopedLogCapture;

// The keyword lists select the branch under test: without "Hosted Service" the definitions step
// asks for nothing, and the added "View Service" sends the files to "HFLV Defs" unless
// backup_hflv_data is set.
const std::vector<std::string> kHosted = {"Feature Service", "Hosted Service"};
const std::vector<std::string> kView = {"Feature Service", "Hosted Service", "View Service"};

// A service with one layer, id 0. The attachments flag comes back as layers[0].hasAttachments in
// the admin definition, which is where the step's true or false answer for a hosted service comes
// from.
FakeService roads_service(bool attachments) {
    FakeService s;
    FakeLayer l;
    l.id = 0;
    l.name = "Roads";
    l.has_attachments = attachments;
    s.layers.push_back(l);
    return s;
}

// A run with the hosted service "Roads" (item "s1") on the online services host.
struct DefRun : DetailRun {
    // Order matters here: the item must be in the fake org before its data can be set on it, and
    // it is fetched last so that `item` describes the finished service, including the URL passed
    // to the steps.
    explicit DefRun(FakeService service = roads_service(false), std::optional<json> data = std::nullopt,
                    std::string owner = "alice") {
        run.add_service_item("s1", "Roads", std::move(service), testing::kServicesHost, owner);
        // With no data given, the fake item is left without a data document, so the data request
        // of a run finds nothing to save and no _data.json file is expected.
        if (data) run->with_org([&](testing::FakeOrg& org) { org.find_item("s1")->data = *data; });
        item = fetch("s1");
    }
    // Runs the whole sequence of admin definition, item data, service JSON and item JSON for the
    // one item. Tests that do not look at the transient flags leave the pointer null, so the step
    // has to accept null there.
    std::optional<bool> definitions(const std::vector<std::string>& keywords, std::vector<bool>* transient = nullptr) {
        return _get_definitions(run.state, config, item, "s1", "Roads", item.url, keywords, "", transient);
    }
    PortalItem item;
};

const std::string kDefs = "Feature Service/Definitions/";

// ---- folders and results -------------------------------------------------------------------------

struct DefCase {
    // One kind of item and what the step should leave behind. A result of nullopt means the item
    // is not a hosted service; true and false are answers about one that is.
    const char* name;
    std::vector<std::string> keywords;
    bool hflv_data;
    bool attachments;
    std::optional<bool> result;
    // Expected files relative to the backup folder. An empty list also tells the test that the
    // item is not hosted, which sets the expected number of requests and flags.
    std::vector<std::string> files;
};
// Makes a failing case print its name instead of a dump of the struct's bytes.
void PrintTo(const DefCase& c, std::ostream* os) { *os << c.name; }

class Definitions : public ::testing::TestWithParam<DefCase> {};

// Checks answer, files, transient flags and requests together, because the four must agree: an
// item that is not hosted leaves no trace in the last three.
TEST_P(Definitions, FolderAndAnswerFollowTheKindOfItem) {
    const auto& c = GetParam();
    DefRun d(roads_service(c.attachments));
    d.run.state->backup_hflv_data = c.hflv_data;
    std::vector<bool> transient = {true};  // a flag from an earlier call stays in place

    EXPECT_EQ(d.definitions(c.keywords, &transient), c.result);

    EXPECT_EQ(d.files(), c.files);
    const bool hosted = !c.files.empty();
    // The step appends one flag per hosted item and never overwrites. Starting from {true}, a
    // hosted item gives {true, false}, while an item that is not hosted leaves {true}.
    const std::vector<bool> expected_flags = hosted ? std::vector<bool>{true, false} : std::vector<bool>{true};
    EXPECT_EQ(transient, expected_flags);
    const auto requests = d.calls("");
    // The item data is requested even though this item has none, so four requests stand against
    // three files.
    EXPECT_EQ(requests.size(), hosted ? 4u : 0u) << "admin definition, item data, service JSON, item JSON";
    for (const auto& r : requests) EXPECT_EQ(r.token, d.run.token) << r.path;
}

// A view kept by definition alone answers true although its layer has no attachments, unlike the
// plain hosted service with the same layer, which answers false. With backup_hflv_data set, the
// view's files go to the ordinary definitions folder.
INSTANTIATE_TEST_SUITE_P(
    Harvest, Definitions,
    ::testing::Values(
        DefCase{"NotHostedAsksNothing", {"Feature Service"}, false, true, std::nullopt, {}},
        DefCase{"HostedWithAttachments", kHosted, false, true, true,
                {kDefs + "Roads_s1_def.json", kDefs + "Roads_s1_desc.json", kDefs + "Roads_s1_details.json"}},
        DefCase{"HostedWithoutAttachments", kHosted, false, false, false,
                {kDefs + "Roads_s1_def.json", kDefs + "Roads_s1_desc.json", kDefs + "Roads_s1_details.json"}},
        DefCase{"ViewByDefinitionAlone", kView, false, false, true,
                {"HFLV Defs/Roads_s1_def.json", "HFLV Defs/Roads_s1_desc.json", "HFLV Defs/Roads_s1_details.json"}},
        DefCase{"ViewWithItsData", kView, true, true, true,
                {kDefs + "Roads_s1_def.json", kDefs + "Roads_s1_desc.json", kDefs + "Roads_s1_details.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each endpoint something recognisable, so that a document saved under the wrong suffix
// would fail: the admin definition carries serviceItemId, the data a popup title, the service JSON
// a layer name and the item JSON the title.
TEST(Definitions, TheDocumentsHoldWhatTheEndpointsAnswered) {
    DefRun d(roads_service(true), json{{"layers", json::array({{{"id", 0}, {"popupInfo", {{"title", "Road"}}}}})}});
    EXPECT_EQ(d.definitions(kHosted), true);
    const auto def = json::parse(d.read(kDefs + "Roads_s1_def.json"));
    EXPECT_EQ(def["serviceItemId"], "s1");
    EXPECT_EQ(def["layers"][0]["hasAttachments"], true);
    EXPECT_EQ(json::parse(d.read(kDefs + "Roads_s1_data.json"))["layers"][0]["popupInfo"]["title"], "Road");
    EXPECT_EQ(json::parse(d.read(kDefs + "Roads_s1_details.json"))["layers"][0]["name"], "Roads");
    EXPECT_EQ(json::parse(d.read(kDefs + "Roads_s1_desc.json"))["title"], "Roads");
    // The files end at the closing brace; back() looks at the last byte actually written.
    EXPECT_NE(d.read(kDefs + "Roads_s1_def.json").back(), '\n') << "no final line break";
}

// A refused definition costs that file alone. The service JSON and item JSON steps still run, and
// the overall answer becomes false.
TEST(Definitions, RefusedAdminDefinitionStillKeepsTheServiceAndItemJson) {
    DefRun d;
    ScopedLogCapture logs;
    // Exactly three refusals are scripted, one per attempt. A fourth request would get the real
    // definition and put a _def.json file in the list below.
    d.run->script(".*/rest/admin/services/.*", {Fault::envelope(403, "You do not have permissions"),
                                                Fault::envelope(403, "You do not have permissions"),
                                                Fault::envelope(403, "You do not have permissions")});
    std::vector<bool> transient;
    EXPECT_EQ(d.definitions(kHosted, &transient), false);
    EXPECT_EQ(d.files(), (std::vector<std::string>{kDefs + "Roads_s1_desc.json", kDefs + "Roads_s1_details.json"}));
    // A 403 is a lasting refusal, so the flag appended for this item is false; compare the 503 and
    // "too many requests" cases of AdminDefinitionStep.
    EXPECT_EQ(transient, std::vector<bool>{false});
    EXPECT_EQ(logs->find("Embedded error on admin definition for s1 (code 403); retrying.", logging::WARNING).size(), 3u);
    // The item data is asked for after a definition has been written, so it is skipped here.
    EXPECT_TRUE(d.calls("/data$").empty());
}

// Here the refusal comes from the fake portal's own permission rules rather than from a script.
// The item belongs to "admin", and the run's token is swapped for one of alice's after the item
// has been fetched.
TEST(Definitions, ANonAdministratorStillKeepsTheServiceAndItemJson) {
    DefRun d(roads_service(false), std::nullopt, "admin");
    d.run.state->global_token.set(d.run->issue_token("alice"));  // neither owner nor administrator
    // This is the counterpart of the ViewByDefinitionAlone case, which answers true with the same
    // keywords and layer: for a view, the answer depends on the definition having been written.
    EXPECT_EQ(d.definitions(kView), false) << "no definition of the view was written";
    EXPECT_EQ(d.files(), (std::vector<std::string>{"HFLV Defs/Roads_s1_desc.json", "HFLV Defs/Roads_s1_details.json"}));
}

// The service answers its admin URL with a definition whose serviceItemId names another item.
// Saving it would file a foreign definition under s1, so it is dropped with a warning, and the
// layer's attachments do not count either.
TEST(Definitions, ADefinitionOfAnotherItemIsNotKept) {
    FakeService s = roads_service(true);
    s.admin_extra = {{"serviceItemId", "other9"}};
    DefRun d(s);
    ScopedLogCapture logs;
    EXPECT_EQ(d.definitions(kHosted), false);
    EXPECT_TRUE(logs->has_exact(logging::WARNING,
                                "Admin definition at the service URL of s1 (Roads) belongs to a different item (other9); "
                                "not writing it as this item's definition."))
        << logs->all();
    EXPECT_EQ(d.files(), (std::vector<std::string>{kDefs + "Roads_s1_desc.json", kDefs + "Roads_s1_details.json"}));
    // A mismatch is an answer, not a failure: it is not retried as an error envelope would be.
    EXPECT_EQ(d.calls("/rest/admin/").size(), 1u);
    EXPECT_TRUE(d.calls("/data$").empty()) << "nothing more is asked";
}

// Shows which step contains a write failure and which lets it out. The admin step catches its own
// and logs a warning, then the service JSON step meets the same folder and its exception ends the
// sequence.
TEST(Definitions, AFolderTooLongForTheDetailsFileReachesTheCaller) {
    DefRun d;
    ScopedLogCapture logs;
    // A single path component of 300 characters exceeds the 255 that common file systems allow, so
    // creating the folder fails. It is set after the item has been fetched.
    d.run.state->dirName = (d.backup() / std::string(300, 'x')).string();
    // std::filesystem::filesystem_error derives from std::system_error, so this accepts a failure
    // from creating the folder as well as one from opening the file.
    EXPECT_THROW(d.definitions(kHosted), std::system_error);
    EXPECT_EQ(logs->find("Exception on _data file write for Roads: ", logging::WARNING).size(), 1u);
    EXPECT_TRUE(d.calls("/content/items/s1$").empty()) << "the description step never ran";
}

// ---- the admin definition step -------------------------------------------------------------------

struct AdminCase {
    // One sequence of admin answers and its outcome. Where gaps is set, waited must be set too,
    // since the test reads it without a check of its own.
    const char* name;
    std::vector<json> answers;  // of the admin endpoint, in order; then a valid definition
    bool written;
    // Expected value of last_transient. It remembers the kind of the last failed answer, so it can
    // be true although a later attempt wrote the definition.
    bool transient;
    // Fake-clock seconds between the admin calls, and slept in all; none where a token renewal
    // runs, which waits on the clock for its own worker.
    std::optional<std::vector<double>> gaps;
    std::optional<double> waited;
    std::size_t renewals;
    std::string def_file;       // when written and not the valid definition
};
void PrintTo(const AdminCase& c, std::ostream* os) { *os << c.name; }

// Builds the error object the portal puts in a 200 answer. The code is a json value rather than an
// int so that a case can pass null to leave the key out, or a string to send the code as text.
json envelope(json code, const std::string& message) {
    json error = {{"message", message}, {"details", json::array()}};
    if (!code.is_null()) error["code"] = code;
    return {{"error", error}};
}

class AdminDefinitionStep : public ::testing::TestWithParam<AdminCase> {};

// Drives the admin step alone, with the endpoint's answers fixed by request number and a fake
// clock, so that the waits can be checked to the second without passing in real time.
TEST_P(AdminDefinitionStep, AttemptsWaitsAndTheTransientFlag) {
    const auto& c = GetParam();
    DefRun d;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    d.run.state->verbose = true;
    // The n-th request gets the n-th answer, and requests past the end of the list get a valid
    // definition of s1. A case with one bad answer therefore succeeds on its second attempt.
    CallTimes admin(d.run.portal(), ".*/rest/admin/services/.*", [answers = c.answers](std::size_t n) {
        return FakeResponse::json(n < answers.size() ? answers[n] : json{{"serviceItemId", "s1"}, {"layers", json::array()}});
    });

    const auto out = _fetch_admin_def_and_data(d.run.state, d.item, "s1", "Roads", d.item.url, (d.backup() / "defs").string());

    EXPECT_EQ(out.def_written, c.written);
    EXPECT_EQ(out.last_transient, c.transient);
    // The adjusted output folder is reported exactly when a definition was written, so its
    // presence can be relied on only together with def_written.
    EXPECT_EQ(out.output_dir_adjusted.has_value(), c.written);
    if (c.gaps) {
        EXPECT_EQ(admin.gaps(), *c.gaps);
        // The total includes the wait after the last attempt, which no gap shows: three throttled
        // answers give gaps of 5 and 10, then 15 more seconds, 30 in all.
        EXPECT_DOUBLE_EQ(clock->total_slept(), *c.waited);
    }
    EXPECT_EQ(testing::renewals(*logs, "definitions auth error"), c.renewals);
    const auto console = d.run.console();
    // Each token renewal prints one such line to the console when the run is verbose; std::count
    // compares whole entries, line break included.
    EXPECT_EQ(std::count(console.begin(), console.end(), "Bad token on definition query, trying again...\n"),
              static_cast<std::ptrdiff_t>(c.renewals));
    const auto path = d.backup() / "defs/Roads_s1_def.json";
    EXPECT_EQ(fs::exists(path), c.written);
    if (c.written && !c.def_file.empty()) {
        EXPECT_EQ(testing::read_file(path), c.def_file);
    }
    if (!c.written) {
        // The last answer is handed back even when it was refused, so the caller can still look at
        // it. Cases that write nothing list all three answers, which makes back() the one from the
        // final attempt.
        EXPECT_EQ(out.def_response, ordered_json(c.answers.back()));
    }
}

// Throttling is recognised by its message in any letter case, even with no code, whereas "429"
// sent as text counts as no code and does not wait. A 503 is transient but retried at once. In the
// last case the keys come out sorted because the fake's answer was built from a sorted json
// object.
INSTANTIATE_TEST_SUITE_P(
    Harvest, AdminDefinitionStep,
    ::testing::Values(
        AdminCase{"ExpiredThenDefinition", {envelope(498, "Invalid token.")}, true, true, std::nullopt, std::nullopt, 1, ""},
        AdminCase{"NotTransientNoWait", std::vector<json>(3, envelope(401, "Unauthorized")), false, false, std::vector<double>{0, 0}, 0.0, 0, ""},
        AdminCase{"ThrottledWithoutCode", std::vector<json>(3, envelope(nullptr, "TOO MANY REQUESTS")), false, true,
                  std::vector<double>{5, 10}, 30.0, 0, ""},
        AdminCase{"CodeAsTextIsNoCode", std::vector<json>(3, envelope("429", "Slow down")), false, false, std::vector<double>{0, 0}, 0.0, 0, ""},
        AdminCase{"ServerErrorIsTransient", {envelope(503, "Busy")}, true, true, std::vector<double>{0}, 0.0, 0, ""},
        AdminCase{"AListIsWrittenAsItIs", {json::array({1, 2})}, true, false, std::vector<double>{}, 0.0, 0, "[\n   1,\n   2\n]"},
        AdminCase{"EmptyServiceItemIdIsThisItems", {{{"serviceItemId", ""}, {"layers", json::array()}}}, true, false, std::vector<double>{}, 0.0,
                  0, "{\n   \"layers\": [],\n   \"serviceItemId\": \"\"\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// The replacement covers each "/rest/services" in the URL, not just the last, as the second case
// shows; a URL without that part, like the third, is requested unchanged.
TEST(AdminDefinitionStep, ServiceUrlIsTurnedIntoTheAdminUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/ORG1/arcgis/rest/services/Roads/FeatureServer", "/ORG1/arcgis/rest/admin/services/Roads/FeatureServer"},
        {"/rest/services/x/rest/services/Roads/FeatureServer", "/rest/admin/services/x/rest/admin/services/Roads/FeatureServer"},
        {"/ORG1/arcgis/admin/Roads/FeatureServer", "/ORG1/arcgis/admin/Roads/FeatureServer"},
    };
    for (const auto& [path, expected] : cases) {
        DefRun d;
        const auto url = d.run->root_url(testing::kServicesHost) + path;
        _fetch_admin_def_and_data(d.run.state, d.item, "s1", "Roads", url, d.backup().string());
        const auto calls = d.calls("");
        // More requests may follow the first, so a minimum is checked. ASSERT stops the test
        // before calls[0] is read from an empty list.
        ASSERT_GE(calls.size(), 1u) << path;
        EXPECT_EQ(calls[0].path, expected);
        EXPECT_EQ(calls[0].param_or("f", ""), "json");
    }
}

// The definition is written in all four cases; what varies is the data document. An empty object,
// an error envelope and an answer that is not JSON each leave no file behind.
TEST(AdminDefinitionStep, DataDocumentOnlyWhenTheItemHasData) {
    struct Case {
        const char* name;
        // Without a value the item has no data document, and the endpoint's reply then fails to
        // parse as JSON.
        std::optional<json> data;
        std::vector<Fault> data_faults;
        bool data_file;
        // Start of the debug message expected once. Where it is empty, as for the empty object,
        // the log is not checked.
        std::string debug;
    };
    const std::vector<Case> cases = {
        {"SomeData", json{{"layers", json::array({{{"id", 0}}})}}, {}, true, ""},
        {"EmptyObject", json::object(), {}, false, ""},
        {"ErrorEnvelope", json{{"a", 1}}, {Fault::envelope(403, "No")}, false,
         "Embedded error on /data for s1 (code 403); not writing data file."},
        {"NotJson", std::nullopt, {}, false, "No item data for s1: "},
    };
    for (const auto& c : cases) {
        DefRun d(roads_service(false), c.data);
        ScopedLogCapture logs;
        // The scripted envelope takes the place of the item's real data, so the missing file is
        // due to the envelope and not to an item without data.
        if (!c.data_faults.empty()) d.run->script(".*/content/items/s1/data$", c.data_faults);
        const auto out = _fetch_admin_def_and_data(d.run.state, d.item, "s1", "Roads", d.item.url, d.backup().string());
        EXPECT_TRUE(out.def_written) << c.name;
        EXPECT_EQ(fs::exists(d.backup() / "Roads_s1_data.json"), c.data_file) << c.name;
        if (!c.debug.empty()) {
            EXPECT_EQ(logs->find(c.debug, logging::DEBUG).size(), 1u) << c.name << "\n" << logs->all();
        }
    }
}

TEST(AdminDefinitionStep, ADataFileThatCannotBeWrittenLeavesTheDefinitionWritten) {
    DefRun d(roads_service(false), json{{"layers", json::array({{{"id", 0}}})}});
    ScopedLogCapture logs;
    // A folder with the data file's name makes opening that file fail, while the definition beside
    // it can still be written.
    fs::create_directories(d.backup() / "Roads_s1_data.json");
    const auto out = _fetch_admin_def_and_data(d.run.state, d.item, "s1", "Roads", d.item.url, d.backup().string());
    EXPECT_TRUE(out.def_written);
    EXPECT_EQ(logs->find("Exception on _data file write for Roads: ", logging::WARNING).size(), 1u);
    // The failed data write is caught inside the attempt. If it counted as a failed attempt, the
    // admin endpoint would be asked again for a definition already on disk.
    EXPECT_EQ(d.calls("/rest/admin/").size(), 1u) << "the definition is not fetched again";
}

// ---- the service JSON and item JSON steps --------------------------------------------------------

struct TwinCase {
    // The service JSON and item JSON steps follow the same retry rules, so one table covers both
    // and `details` picks the step, its endpoint and its file suffix.
    const char* name;
    bool details;              // the service JSON step, else the item JSON step
    std::vector<json> answers;  // of its endpoint, in order; then the real answer
    bool written;
    std::optional<std::vector<double>> gaps;  // none where a token renewal waits on the clock
    std::string warning;       // logged on every failed attempt
};
void PrintTo(const TwinCase& c, std::ostream* os) { *os << c.name; }

class DocumentSteps : public ::testing::TestWithParam<TwinCase> {};

// Both steps stop after three attempts and report through the log and the file alone, which is why
// the test looks at those instead of a return value.
TEST_P(DocumentSteps, ThreeAttemptsWithWaitsOnlyWhenThrottled) {
    const auto& c = GetParam();
    DefRun d;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    // The service pattern does not match the admin URL, which has "/rest/admin/services" in that
    // place. The leading ".*" covers the organisation's path before it.
    const auto pattern = c.details ? std::string(".*/rest/services/Roads/FeatureServer") : std::string("/sharing/rest/content/items/s1");
    CallTimes step(d.run.portal(), pattern, [answers = c.answers](std::size_t n) {
        return FakeResponse::json(n < answers.size() ? answers[n] : json{{"name", "answer"}});
    });
    const auto folder = (d.backup() / "Definitions").string();

    if (c.details) _fetch_and_save_details(d.run.state, d.item, "s1", "Roads", d.item.url, folder);
    else _fetch_and_save_description(d.run.state, d.item, "s1", "Roads", folder);

    if (c.gaps) {
        EXPECT_EQ(step.gaps(), *c.gaps);
    }
    const auto file = std::string("Definitions/Roads_s1_") + (c.details ? "details" : "desc") + ".json";
    EXPECT_EQ(fs::exists(d.backup() / file), c.written);
    if (!c.warning.empty()) {
        // One warning per bad answer, up to the three attempts. For the list answer that is one
        // warning, after which the file is written all the same.
        EXPECT_EQ(logs->find(c.warning, logging::WARNING).size(), std::min<std::size_t>(c.answers.size(), 3)) << logs->all();
    }
}

// Either sign of throttling is enough: a 400 whose message says "Too many requests" waits 5 and 10
// seconds, and so does a 429 with another message. A 500 is retried with no wait.
INSTANTIATE_TEST_SUITE_P(
    Harvest, DocumentSteps,
    ::testing::Values(
        TwinCase{"DetailsIntoAFolderNotYetMade", true, {}, true, std::vector<double>{}, ""},
        TwinCase{"DetailsExpiredThenAnswered", true, {envelope(498, "Invalid token.")}, true, std::nullopt, ""},
        TwinCase{"DetailsServerErrorsNoWait", true, std::vector<json>(3, envelope(500, "Error")), false, std::vector<double>{0, 0},
                 "Embedded error on details for s1 (code 500); retrying."},
        TwinCase{"DetailsThrottled", true, std::vector<json>(3, envelope(400, "Too many requests")), false, std::vector<double>{5, 10},
                 "Embedded error on details for s1 (code 400); retrying."},
        TwinCase{"DescriptionThrottled", false, std::vector<json>(3, envelope(429, "Slow")), false, std::vector<double>{5, 10},
                 "Embedded error on description for s1 (code 429); retrying."},
        TwinCase{"DescriptionListIsWritten", false, {json::array({"a"})}, true, std::vector<double>{}, "Empty or invalid desc JSON for Roads"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a server the run sent no token to ---------------------------------------------------------

// A member's run on a Portal for ArcGIS whose services host shows no federation with the portal:
// the host gets no token and answers 499 to every read that needs one. Renewing the portal token
// cannot change that, so each step asks once, signs in no more, and names the file it did not
// write; the item is noted as withheld.
TEST(WithheldTokenSteps, AskOnceRenewNothingAndNameTheFileNotWritten) {
    struct Case {
        const char* name;
        std::function<void(DetailRun&, const PortalItem&)> step;
        std::string path;     // of the step's service calls
        std::string warning;  // the file not written
    };
    const std::vector<Case> cases = {
        {"AdminDefinition",
         [](DetailRun& d, const PortalItem& item) {
             _fetch_admin_def_and_data(d.run.state, item, "s1", "Roads", item.url, (d.backup() / "defs").string());
         },
         "/ORG1/arcgis/rest/admin/services/Roads/FeatureServer", "Roads_s1_def.json not written for s1: "},
        {"ServiceJson",
         [](DetailRun& d, const PortalItem& item) {
             _fetch_and_save_details(d.run.state, item, "s1", "Roads", item.url, (d.backup() / "defs").string());
         },
         "/ORG1/arcgis/rest/services/Roads/FeatureServer", "Roads_s1_details.json not written for s1: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetailRun d(testing::auth_org(), false);
        auto service = roads_service(false);
        // The services must demand a token; otherwise the host would answer without one and the
        // steps would write their files.
        service.secured = true;
        d.run.add_service_item("s1", "Roads", std::move(service), testing::kServicesHost);
        const auto item = d.fetch("s1");
        // Comes after the item has been fetched, so the run already holds the item and its URL
        // when the services host loses its token.
        testing::withhold_tokens_from_unproven_servers(*d.run.state);
        ScopedFakeClock clock;
        ScopedLogCapture logs;

        c.step(d, item);

        EXPECT_EQ(logs->find("Create token called from source").size(), 0u) << "no renewal";
        EXPECT_EQ(d.calls("/generateToken").size(), 0u) << "no sign-in";
        // The "$" ties the match to the end of the path. A single call means that the 499 was not
        // retried.
        EXPECT_EQ(d.calls(c.path + "$").size(), 1u);
        EXPECT_EQ(logs->find(c.warning + testing::withheld_reason(), logging::WARNING).size(), 1u) << logs->all();
        // The target folder is not created either, so a withheld item leaves no empty folder in
        // the backup.
        EXPECT_FALSE(fs::exists(d.backup() / "defs"));
        // The map of withheld items belongs to the shared run state, so it is read under the
        // state's lock. A missing entry would read as an empty reason and fail the comparison.
        auto lock = d.run.state->lock();
        EXPECT_EQ(d.run.state->token_withheld_items["s1"], testing::withheld_reason());
    }
}

// ---- attachments in a definition ------------------------------------------------------------------

TEST(AttachmentsCheck, AnyLayerOrTableWithAttachmentsCounts) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"layers": [{"hasAttachments": false}], "tables": [{"hasAttachments": true}]})", true},
        {R"({"layers": [{"hasAttachments": false}], "tables": [{"hasAttachments": false}]})", false},
        {R"({"layers": [{"HASATTACHMENTS": "TRUE"}]})", true},
        {R"({"layers": [{"hasAttachments": "false"}]})", false},
        {R"({"note": "copied from 'hasattachments' : True"})", true},
        {R"({"hasAttachmentsInfo": true})", false},
        {R"({"error": {"code": 500, "message": "hasAttachments"}})", false},
        {"[]", false},
    };
    auto state = std::make_shared<BackupState>();
    for (const auto& [doc, expected] : cases)
        EXPECT_EQ(_check_attachments_enabled(state, PortalItem{}, ordered_json::parse(doc)), expected) << doc;
    // No definition at all, as after a failed fetch, also means no attachments.
    EXPECT_FALSE(_check_attachments_enabled(state, PortalItem{}, std::nullopt));
}

}  // namespace
}  // namespace vellumir::harvest
