// The replica route's frame and request sender: the compatibility classifier, the signal's
// message, the in-flight clean-up, a token answer's error code, the body repairs, and the sender against the fake portal over
// HTTPS (valid bodies whatever the status, malformed bodies, a reset connection, an HTML 502).

#include "harvest/replica/replica_route.hpp"

#include "companions/run/state.hpp"
#include "harvest/harvest_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/replica_fakes.hpp"

#include <gtest/gtest.h>

namespace vellumir::harvest {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::HarvestRun;

// ---- Classifier ----

struct KindCase {
    const char* name;
    nlohmann::json response;
    // No value means the response is not a compatibility failure at all.
    std::optional<std::string> kind;
};

TEST(ReplicaClassifier, KindsInOrderOfTheirTests) {
    // The rows pin both the wording and the order of the rules. "geometry: required capability
    // Extract" matches both rules and must give "geometry", while "capabilities: Query" has the
    // word without a qualifying phrase and must give no kind.
    const KindCase cases[] = {
        {"none", nullptr, std::nullopt},
        {"empty text", "", std::nullopt},
        {"empty object", nlohmann::json::object(), std::nullopt},
        {"unrelated failure", "Failed to create replica: timeout", std::nullopt},
        {"job resource, capitals", "ERROR GETTING JOB RESOURCE", "job_resource"},
        {"job resource in an envelope", {{"error", {{"code", 400}, {"message", "Error getting job resource"}}}},
         "job_resource"},
        {"geometry required", "Geometry is required", "geometry"},
        {"geometry must", "the geometry must be an envelope", "geometry"},
        // The geometry rule is tested before the capability rule.
        {"geometry and capability", "geometry: required capability Extract", "geometry"},
        // "geometry" without a qualifying word falls through to the capability phrases.
        {"geometry without qualifier", "geometry: Extract capability is not enabled", "capability"},
        {"geometry alone", "geometryType esriGeometryPoint", std::nullopt},
        {"extract not enabled", "Extract capability not enabled", "capability"},
        {"sync capability", {{"error", {{"message", "Sync capability is off"}}}}, "capability"},
        {"required capability", "Missing required capability", "capability"},
        {"capability word alone", "capabilities: Query", std::nullopt},
    };
    // The same call takes null, plain text and an error envelope, so callers need not unwrap a
    // response first.
    for (const auto& c : cases) EXPECT_EQ(_compatibility_error_kind(c.response), c.kind) << c.name;
}

TEST(ReplicaClassifier, RetrySignalCarriesKindAndRedactedResponse) {
    const nlohmann::json response = {{"error", {{"message", "Extract capability is not enabled"},
                                                 {"url", "https://h/x?token=SECRET123456"}}}};
    ReplicaCompatibilityRetry plain("capability", response);
    EXPECT_FALSE(plain.after_acceptance);
    EXPECT_EQ(plain.kind, "capability");
    const std::string what = plain.what();
    // rfind with position 0 matches at the start only, so this is a prefix test. The space after
    // the colon matters: nlohmann's default dump() writes none.
    EXPECT_EQ(what.rfind("capability: {\"error\": {", 0), 0u) << what;
    EXPECT_EQ(what.find("SECRET123456"), std::string::npos) << what;

    // A response that is plain text appears in what() without JSON quotes, unlike the object
    // above.
    ReplicaCompatibilityRetry after("geometry", "geometry is required", {.after_acceptance = true});
    EXPECT_TRUE(after.after_acceptance);
    EXPECT_STREQ(after.what(), "geometry: geometry is required");
}

// ---- In-flight clean-up ----

PortalItem item_with_id(const std::string& id) {
    PortalItem p;
    p.id = id;
    p.title = "T" + id;
    return p;
}

TEST(ReplicaCleanup, RemovesOneOccurrenceAndKeepsTheLadderLiveStatus) {
    struct Case {
        const char* name;
        bool in_fallback_ladder;
    };
    // The two runs differ only in whether the item is listed in run_through_try_shp_csv; that
    // alone decides if its status and timeout entries survive.
    for (const Case c : {Case{"plain", false}, Case{"fallback ladder runs it", true}}) {
        auto state = std::make_shared<BackupState>();
        const PortalItem item = item_with_id("a1");
        const PortalItem other = item_with_id("b2");
        // The item stands on both sides of another one, so the result shows which occurrence was
        // removed and whether the order held.
        state->replica_in_process = {item, other, item};  // two attempts registered it
        state->active_downloads = {item};
        if (c.in_fallback_ladder) state->run_through_try_shp_csv = {item};
        // b2 is there to show that the clean-up touches the context's own item and no other.
        state->api_status = {{"a1", "Pending"}, {"b2", "Pending"}};
        state->timeout_info["a1"] = {};
        state->timeout_info["b2"] = {};

        ReplicaContext ctx;
        ctx.state = state;
        ctx.item = item;
        ctx.item_id = item.id;
        _cleanup_in_process(ctx);

        // From a1, b2, a1 the first a1 goes, leaving b2, a1. Removing both would drop the other
        // attempt's registration.
        ASSERT_EQ(state->replica_in_process.size(), 2u) << c.name;
        EXPECT_EQ(state->replica_in_process[0].id, "b2") << c.name;
        EXPECT_EQ(state->replica_in_process[1].id, "a1") << c.name;
        EXPECT_TRUE(state->active_downloads.empty()) << c.name;
        // While the fallback ladder runs the item, its status and timeout entries are still in use
        // and must stay; otherwise both are erased.
        EXPECT_EQ(state->api_status.count("a1"), c.in_fallback_ladder ? 1u : 0u) << c.name;
        EXPECT_EQ(state->timeout_info.count("a1"), c.in_fallback_ladder ? 1u : 0u) << c.name;
        EXPECT_EQ(state->api_status.count("b2"), 1u) << c.name;
        // The clean-up reads the ladder's list but does not take the item out of it.
        EXPECT_EQ(state->run_through_try_shp_csv.size(), c.in_fallback_ladder ? 1u : 0u) << c.name;
    }
}

// ---- A token answer's error code ----

// One reader for the expired-token test (498) and the withheld-token test (498 or 499): the
// envelope's "code" or "httpStatus", as a number of that value or its digits, and nothing else.
TEST(ReplicaTokenCodes, OneReaderWithEachTestsOwnCodes) {
    using nlohmann::ordered_json;
    // Near misses sit beside the matches: 499.0 counts as 499, but 498.5 is not cut down to 498,
    // and "4989" does not match on its first three digits. With code 500 and httpStatus 498 the
    // second member is enough.
    const struct {
        const char* name;
        ordered_json answer;
        bool expired;   // {498}
        // Wider than expired: 499 reports a token that was required but not sent, so renewing an
        // expired one is not the answer to it.
        bool withheld;  // {498, 499}
    } cases[] = {
        {"code 498", {{"error", {{"code", 498}, {"message", "Invalid token."}}}}, true, true},
        {"code 499", {{"error", {{"code", 499}, {"message", "Token Required"}}}}, false, true},
        {"code as digits", {{"error", {{"code", "498"}}}}, true, true},
        {"code as a whole float", {{"error", {{"code", 499.0}}}}, false, true},
        {"code with a fraction", {{"error", {{"code", 498.5}}}}, false, false},
        {"HTTP status kept for an unreadable body", {{"error", {{"code", 500}, {"httpStatus", 498}}}}, true, true},
        {"digits with more around them", {{"error", {{"code", "4989"}}}}, false, false},
        {"another code", {{"error", {{"code", 403}}}}, false, false},
        {"the code outside an envelope", {{"code", 498}}, false, false},
        {"digits elsewhere", {{"jobId", 498}, {"statusUrl", "https://h/jobs/498"}}, false, false},
        {"an envelope that is not an object", {{"error", "498"}}, false, false},
        {"not an object", "498", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_expired_token_answer(c.answer), c.expired);
        // The caller passes the codes it cares about, so one reader serves both questions.
        EXPECT_EQ(error_code_in(c.answer, {498, 499}), c.withheld);
        // Parsing the dump again gives the sorted json type in place of ordered_json; the reader
        // has to accept both and agree.
        EXPECT_EQ(error_code_in(nlohmann::json::parse(c.answer.dump()), {498, 499}), c.withheld) << "either kind of answer";
    }
}

// ---- Body repairs ----

TEST(ReplicaBodyRepair, EachRepairOnItsOwnAndTogether) {
    struct Case {
        const char* name;
        std::string body;
        std::string repaired;
    };
    const Case cases[] = {
        {"line breaks", "{\"a\": \"x\r\ny\"}", "{\"a\": \"x  y\"}"},
        {"bad escape doubled", R"({"m": "C:\users"})", R"({"m": "C:\\users"})"},
        {"short escape at the end", R"("\u12)", R"("\\u12)"},
        {"good escape kept", R"({"m": "\u00e9"})", R"({"m": "\u00e9"})"},
        {"mixed case hex kept", R"("\uAbC9")", R"("\uAbC9")"},
        // The second backslash of an escaped backslash still pairs with the "u".
        {"backslash before backslash", R"("\\uzz")", R"("\\\uzz")"},
        {"embedded details", R"({"error": {"details" : [ "{bad \x stuff}" ] , "code": 1}})",
         R"({"error": {"details": ["[malformed embedded JSON]"] , "code": 1}})"},
        {"empty embedded object", R"({"details":["{}"]})", R"({"details": ["[malformed embedded JSON]"]})"},
        {"details with a quote inside left", R"({"details": ["{\"a\": 1}"]})", R"({"details": ["{\"a\": 1}"]})"},
        {"details of two strings left", R"({"details": ["{a}", "{b}"]})", R"({"details": ["{a}", "{b}"]})"},
        {"every occurrence", R"([{"details":["{a}"]},{"details":["{b}"]}])",
         R"([{"details": ["[malformed embedded JSON]"]},{"details": ["[malformed embedded JSON]"]}])"},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_replica_body(c.body), c.repaired) << c.name;
}

TEST(ReplicaBodyRepair, LongBodyDoesNotExhaustTheStack) {
    // Four million characters in a single match: a matcher that recursed for each character would
    // overflow the stack here.
    std::string body = R"({"details": ["{)" + std::string(4'000'000, 'x') + R"(}"], "status": "Failed")";
    const std::string repaired = repair_replica_body(body);
    // The input has no closing brace and the result has none either, as the repair edits text and
    // does not need a complete document.
    EXPECT_EQ(repaired, R"({"details": ["[malformed embedded JSON]"], "status": "Failed")");
}

// ---- Sender over HTTPS ----

class ReplicaSender : public ::testing::Test {
protected:
    // run is declared before ctx, so both are built by the time this body links the context to the
    // run's state.
    ReplicaSender() {
        ctx.state = run.state;
        ctx.item = item_with_id("svc1");
        // Replaces the "Tsvc1" that item_with_id gives, so the title agrees with the service name
        // in the address and in the log label checked below.
        ctx.item.title = "Roads";
        ctx.item_id = "svc1";
    }
    std::string url(const std::string& path) const { return run.service_url("Roads") + path; }
    // Answers any method on the path. The lambda holds its own copy of the response, which must
    // outlive this call. Loops register the same path again for each row and rely on the newest
    // answer being served.
    void serve(const std::string& path, FakeResponse response) {
        run->add_route("*", ".*/Roads/FeatureServer" + path, [response](const FakeRequest&) { return response; }, false);
    }

    HarvestRun run;
    ReplicaContext ctx;
};

using testing::raw_response;

TEST_F(ReplicaSender, ValidBodiesAnsweredAsParsedWhateverTheStatus) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    // A parseable body is the answer even when it reports an error: the 498 envelope and the HTTP
    // 500 come back unchanged, and judging them is left to the caller. A body of null is valid
    // JSON and must not lead to the fallback answer.
    const Case cases[] = {
        {"200 with a 498 envelope", 200, R"({"error": {"code": 498, "message": "Invalid token."}})"},
        {"500 with an envelope", 500, R"({"error": {"code": 500, "message": "boom"}})"},
        {"job accepted", 200, R"({"statusUrl": "https://x/jobs/j1", "z": 1, "a": 2})"},
        {"null body", 200, "null"},
    };
    for (const auto& c : cases) {
        serve("/case", raw_response(c.status, c.body));
        const auto answer = _send_request(ctx, url("/case"), std::nullopt);
        EXPECT_EQ(answer, nlohmann::ordered_json::parse(c.body)) << c.name;
        if (answer.is_object()) {
            // Comparing the dumps pins the member order as the server wrote it: "z" stays ahead of
            // "a", where a sorted type would swap them.
            EXPECT_EQ(answer.dump(), nlohmann::ordered_json::parse(c.body).dump()) << c.name;
        }
    }
}

TEST_F(ReplicaSender, GetWithoutDataPostWithEvenEmptyFields) {
    serve("/createReplica", raw_response(200, "{}"));
    _send_request(ctx, url("/createReplica?f=json"), std::nullopt);
    // The presence of the Params decides the method, not the number of fields, so an empty set
    // still posts.
    _send_request(ctx, url("/createReplica"), Params{});
    _send_request(ctx, url("/createReplica"), Params{{"layers", "0"}, {"f", "json"}});
    const auto calls = run->requests("/createReplica");
    // An ASSERT, since the checks below index into the list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].param_or("f", ""), "json");
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[2].method, "POST");
    EXPECT_EQ(calls[2].param_or("layers", ""), "0");
}

TEST_F(ReplicaSender, MalformedBodiesGiveTheFallbackAnswer) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string content_type;
        nlohmann::json status_member;
        std::string message;
        // Left empty, it is found at position 0 of any text, so the check on it passes in rows
        // that expect no particular piece.
        const char* repaired_holds = "";  // a piece of the repaired body passed on in the details
    };
    const std::string html = "<html>\r\n<body>502 Bad Gateway</body>\n</html>";
    // The status and message are taken from the body where they can be found, else "Failed" and
    // "Unparseable server response" stand in. Where the body stays unparseable after repair, name
    // and value pairs are picked from the text, and the first message wins: "Disk quota", not
    // "later".
    const Case cases[] = {
        {"raw line breaks", 200, "{\"status\": \"Failed\", \"error\": {\"message\": \"line one\nline two\"},"
                                 " \"resultUrl\": \"https://x/r.zip\"}",
         "application/json", "Failed", "line one line two"},
        {"status from the body", 200, "{\"status\": \"CompletedWithErrors\", \"note\": \"a\nb\"}", "application/json",
         "CompletedWithErrors", "Unparseable server response"},
        {"bad unicode escape", 200, R"({"error": {"code": 400, "message": "bad path C:\users"}})", "application/json",
         "Failed", R"(bad path C:\users)"},
        {"embedded details", 200,
         R"({"error": {"code": 400, "message": "Unable to create replica", "details": ["{Invalid \escape}"]}})",
         "application/json", "Failed", "Unable to create replica", R"("details": ["[malformed embedded JSON]"])"},
        {"html 502", 502, html, "text/html", "Failed", "Unparseable server response"},
        {"pairs in an unparseable body", 200, R"(oops "status" : "Failed" "message":"Disk quota" "message": "later")",
         "text/plain", "Failed", "Disk quota"},
        {"empty body", 200, "", "application/json", "Failed", "Unparseable server response"},
        {"accented text decoded as UTF-8", 200, "{\"error\": {\"message\": \"Données\nabsentes\"}}", "application/json",
         "Failed", "Données absentes"},
    };
    for (const auto& c : cases) {
        serve("/case", raw_response(c.status, c.body, c.content_type));
        const auto answer = _send_request(ctx, url("/case"), std::nullopt);
        ASSERT_TRUE(answer.is_object()) << c.name;
        // Members in their fixed order; nothing else of the body passes.
        std::vector<std::string> keys;
        for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
        // The resultUrl and note members in the first two rows must not get through, so a caller
        // cannot follow an address from a body that needed repair.
        EXPECT_EQ(keys, (std::vector<std::string>{"status", "error"})) << c.name;
        EXPECT_EQ(answer["status"], c.status_member) << c.name;
        const auto& err = answer["error"];
        std::vector<std::string> err_keys;
        for (auto it = err.begin(); it != err.end(); ++it) err_keys.push_back(it.key());
        EXPECT_EQ(err_keys, (std::vector<std::string>{"message", "details", "httpStatus", "bodyBytes", "elapsedSeconds"}))
            << c.name;
        EXPECT_EQ(err["message"], c.message) << c.name;
        // The second entry is the repaired text, passed on even when it still does not parse, as
        // with the HTML page.
        EXPECT_EQ(err["details"], nlohmann::json({"Response could not be parsed", repair_replica_body(c.body)})) << c.name;
        EXPECT_NE(err["details"][1].get<std::string>().find(c.repaired_holds), std::string::npos) << c.name;
        // The transport's own status is kept here, since the body may carry none: the HTML row
        // gives 502.
        EXPECT_EQ(err["httpStatus"], c.status) << c.name;
        // Counts the bytes as received, not as repaired: doubling a backslash adds one to the text
        // in the details but not to this number, and an accented letter counts as two.
        EXPECT_EQ(err["bodyBytes"], c.body.size()) << c.name;
        // Only the type is checked, because the value depends on how long the request took.
        EXPECT_TRUE(err["elapsedSeconds"].is_number()) << c.name;
    }
}

TEST_F(ReplicaSender, TransportFailureIsAnsweredAndLoggedOnce) {
    testing::ScopedLogCapture logs;
    // The connection is dropped without a response, so the sender has neither a status nor a body
    // to report.
    run->add_route("GET", ".*/Roads/FeatureServer/jobs/j1", [](const FakeRequest&) { return FakeResponse::dropped(); },
                   false);
    // The run's token is put in the address on purpose, so that the log check at the end has
    // something to catch.
    const auto answer = _send_request(ctx, url("/jobs/j1?f=json&token=" + run.token), std::nullopt);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["status"], "Failed");
    ASSERT_TRUE(answer["error"]["message"].is_string());
    EXPECT_FALSE(answer["error"]["message"].get<std::string>().empty());
    // The message stands alone: with no response there are no details, httpStatus or bodyBytes,
    // and a caller must not count on them.
    EXPECT_EQ(answer["error"].size(), 1u);
    const auto lines = logs->find("HTTP failure [replica:Roads:svc1]");
    // Exactly one line, so a failure reported at a lower level must not be logged again under the
    // same label.
    ASSERT_EQ(lines.size(), 1u);
    // The failure line must leave out the token that was in the requested address.
    EXPECT_EQ(lines[0].find(run.token), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vellumir::harvest
