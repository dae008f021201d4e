// Thumbnail, description and metadata files against the fake portal over HTTPS (fake clock for
// the waits).

#include "harvest/details/details.hpp"
#include "harvest/details/details_fixture.hpp"

#include "support/log_capture.hpp"
#include "support/refusals.hpp"

#include <gtest/gtest.h>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CallTimes;
using testing::contains;
using testing::DetailRun;
using testing::FakeItem;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Fault;
using testing::ScopedLogCapture;

// A Web Map titled "Roads Map" and owned by alice. Title and type matter to the tests below,
// because the type becomes a folder in the expected paths and the title part of the file names and
// log messages.
FakeItem map_item(std::string id, std::string thumbnail = {}, std::string type = "Web Map") {
    FakeItem item{.id = std::move(id), .title = "Roads Map", .type = std::move(type), .owner = "alice", .access = "org"};
    item.thumbnail = std::move(thumbnail);
    return item;
}


// ---- thumbnail ----------------------------------------------------------------------------------

struct ThumbCase {
    // The thumbnail path and content type are set separately so that a case can make them disagree
    // and show which of the two decides the file's extension.
    const char* name;
    std::string thumbnail;                    // the item's thumbnail path
    std::optional<std::string> content_type;  // answered instead of the fake's typing by extension
    std::string extension;                    // of the saved file
};
void PrintTo(const ThumbCase& c, std::ostream* os) { *os << c.name; }

class ThumbnailTypes : public ::testing::TestWithParam<ThumbCase> {};

// Downloads one thumbnail and checks the single file, its bytes and the single request, which must
// carry the run's token.
TEST_P(ThumbnailTypes, ExtensionFollowsTheContentType) {
    const auto& c = GetParam();
    DetailRun d;
    const auto item = d.add(map_item("t1", c.thumbnail));
    // The extra route replaces the fake's own answer, which takes its content type from the path's
    // extension. Its fixed body also shows below that the bytes came from this route.
    if (c.content_type)
        d.run->add_route("GET", ".*/content/items/t1/info/.*",
                         [ct = *c.content_type](const FakeRequest&) { return FakeResponse::bytes("served bytes", ct); });

    // The last argument becomes the leading folder of the path, in front of the item type:
    // alice/Web Map/Thumbnails.
    _download_thumbnail(d.run.state, d.config, item, "alice");

    const auto file = "alice/Web Map/Thumbnails/t1." + c.extension;
    // ASSERT, because the body can be read only if exactly this file exists.
    ASSERT_EQ(d.files(), std::vector<std::string>{file});
    const auto body = d.read(file);
    EXPECT_TRUE(c.content_type ? body == "served bytes" : contains(body, "thumbnail of t1")) << body;
    const auto calls = d.calls("/info/");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].token, d.run.token);
}

// The type is searched for "png" before "gif", so "image/x-gif-or-png" is saved as png, and letter
// case is ignored, so "Image/GIF" gives gif even for a path ending in .png. Types that are
// neither, and an answer with no type, fall back to jpg. The blank in the last path must survive
// the trip through the URL.
INSTANTIATE_TEST_SUITE_P(
    Harvest, ThumbnailTypes,
    ::testing::Values(ThumbCase{"Png", "thumbnail/roads.png", std::nullopt, "png"},
                      ThumbCase{"Gif", "thumbnail/roads.gif", std::nullopt, "gif"},
                      ThumbCase{"Jpeg", "thumbnail/roads.jpeg", std::nullopt, "jpg"},
                      ThumbCase{"WebpIsSavedAsJpg", "thumbnail/roads.webp", std::nullopt, "jpg"},
                      ThumbCase{"SvgIsSavedAsJpg", "thumbnail/roads.svg", std::nullopt, "jpg"},
                      ThumbCase{"NoContentType", "thumbnail/roads.bin", std::nullopt, "jpg"},
                      ThumbCase{"PngBeforeGif", "thumbnail/roads.png", "image/x-gif-or-png", "png"},
                      ThumbCase{"UpperCaseType", "thumbnail/roads.png", "Image/GIF", "gif"},
                      ThumbCase{"BlankInThePath", "thumbnail/my roads.png", std::nullopt, "png"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both reasons to skip are decided before anything is requested or created. The second item has a
// thumbnail path, so it is its "Image" type alone that stops the download.
TEST(Thumbnail, NoThumbnailOrAnImageItemMakesNoRequest) {
    const std::vector<FakeItem> items = {map_item("n1"), map_item("n2", "thumbnail/pic.png", "Image")};
    for (const auto& fake : items) {
        DetailRun d;
        const auto item = d.add(fake);
        _download_thumbnail(d.run.state, d.config, item, "");
        EXPECT_TRUE(d.calls("").empty()) << fake.id;
        EXPECT_TRUE(d.files().empty()) << fake.id;
        EXPECT_FALSE(fs::exists(d.backup() / fake.type)) << "no folder either";
    }
}

// The 498 here is the HTTP status of the answer, not a code inside a JSON body. One renewal and
// one repeat are enough, and the image from the second answer is saved.
TEST(Thumbnail, ExpiredTokenIsRenewedOnceAndTheNewOneUsed) {
    DetailRun d;
    ScopedLogCapture logs;
    d.run.state->verbose = true;
    const auto item = d.add(map_item("t2", "thumbnail/roads.png"));
    // Expired once the item is in hand, so that the thumbnail request is the one that meets the
    // old token.
    d.run->expire_all_tokens();

    _download_thumbnail(d.run.state, d.config, item, "");

    const auto calls = d.calls("/info/");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, 498);
    EXPECT_EQ(calls[1].status, 200);
    EXPECT_NE(calls[1].token, calls[0].token);
    // The renewed token must also be stored in the run state. If it were used for this request
    // alone, the next request would fail on the old one again.
    EXPECT_EQ(calls[1].token, d.run.state->global_token.get());
    EXPECT_EQ(testing::renewals(*logs, "thumbnail 498"), 1u);
    EXPECT_EQ(d.files(), std::vector<std::string>{"Web Map/Thumbnails/t2.png"});
    const auto console = d.run.console();
    // The success line is printed once, after the repeat, and the refused first request prints
    // nothing.
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0], "Thumbnail downloaded for Roads Map to " + (d.backup() / "Web Map/Thumbnails/t2.png").string() + "\n");
}

// A thumbnail may be served from a cloud store through a redirect: it is followed, and the token
// stays behind.
TEST(Thumbnail, ARedirectToAStoreIsFollowedWithoutTheToken) {
    DetailRun d;
    constexpr const char* kStore = "thumbs.blob.core.windows.net";
    // Without this entry the client would look the store's name up in DNS and leave the test
    // machine.
    d.run.state->session->add_resolve(d.run->resolve_entry(kStore));
    const auto item = d.add(map_item("t6", "thumbnail/roads.png"));
    // Answers the portal's thumbnail path with a redirect whose query carries the store's own
    // signature. The signature has to arrive intact, since it is part of the redirect's address.
    d.run->add_route("GET", ".*/content/items/t6/info/.*", [&](const FakeRequest&) {
        return FakeResponse::redirect(302, d.run->root_url(kStore) + "/stored/roads.png?sig=abc");
    });
    d.run->add_route("GET", "/stored/roads.png",
                     [](const FakeRequest&) { return FakeResponse::bytes("stored bytes", "image/png"); }, false);

    _download_thumbnail(d.run.state, d.config, item, "");

    ASSERT_EQ(d.files(), std::vector<std::string>{"Web Map/Thumbnails/t6.png"});
    EXPECT_EQ(d.read("Web Map/Thumbnails/t6.png"), "stored bytes");
    const auto stored = d.calls("/stored/");
    ASSERT_EQ(stored.size(), 1u);
    // The token belongs to the portal. Sending it on to the host named in the redirect would hand
    // the credential to another server.
    EXPECT_EQ(stored[0].token, "");
    EXPECT_EQ(stored[0].param_or("sig", ""), "abc");
}

// The script answers 498 whatever token is sent, so the renewal cannot help. The second 498 must
// end the download, as another renewal would risk an endless loop.
TEST(Thumbnail, TwoExpiredAnswersLogTheStatusAndWriteNothing) {
    DetailRun d;
    ScopedLogCapture logs;
    const auto item = d.add(map_item("t3", "thumbnail/roads.png"));
    d.run->script(".*/info/.*", {Fault::status(498), Fault::status(498)});

    _download_thumbnail(d.run.state, d.config, item, "");

    EXPECT_EQ(d.calls("/info/").size(), 2u);
    EXPECT_EQ(testing::renewals(*logs, "thumbnail 498"), 1u);
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "Thumbnail failed for Roads Map (HTTP 498)")) << logs->all();
    EXPECT_TRUE(d.files().empty());
}

// A thumbnail is an extra, so a failure in preparing the folder or in the request is logged as one
// error and the caller goes on.
TEST(Thumbnail, EveryFailureIsLoggedAndNoneReachesTheCaller) {
    struct Case {
        const char* name;
        // Puts the failure in place after the item has been added, so that adding the item is not
        // affected by it.
        std::function<void(DetailRun&)> arrange;
    };
    const std::vector<Case> cases = {
        {"FolderIsAFile", [](DetailRun& d) { testing::write_file(d.backup() / "Web Map", "not a folder"); }},
        {"NoBackupFolder", [](DetailRun& d) { d.run.state->dirName.clear(); }},
        {"DroppedConnection", [](DetailRun& d) { d.run->script(".*/info/.*", {Fault::drop()}); }},
    };
    for (const auto& c : cases) {
        DetailRun d;
        ScopedLogCapture logs;
        const auto item = d.add(map_item("t4", "thumbnail/roads.png"));
        c.arrange(d);
        EXPECT_NO_THROW(_download_thumbnail(d.run.state, d.config, item, "")) << c.name;
        EXPECT_EQ(logs->find("Exception while downloading thumbnail for Roads Map: ", logging::ERROR).size(), 1u)
            << c.name << "\n"
            << logs->all();
        EXPECT_FALSE(fs::exists(d.backup() / "Web Map/Thumbnails/t4.png")) << c.name;
    }
}

// ---- description --------------------------------------------------------------------------------

// The item answer as the portal orders it (not alphabetically), with text beyond ASCII.
constexpr const char* kPortalItemJson =
    R"({"id":"d1","title":"Café 🌍","owner":"alice","extent":[[-117.5,34],[]],"properties":{},)"
    R"("nested":{"z":true,"a":null,"m":1.0},"snippet":"tab\tquote\" <b>"})";

constexpr const char* kExpectedDescFile = "{\n"
                                          "   \"id\": \"d1\",\n"
                                          "   \"title\": \"Caf\\u00e9 \\ud83c\\udf0d\",\n"
                                          "   \"owner\": \"alice\",\n"
                                          "   \"extent\": [\n"
                                          "      [\n"
                                          "         -117.5,\n"
                                          "         34\n"
                                          "      ],\n"
                                          "      []\n"
                                          "   ],\n"
                                          "   \"properties\": {},\n"
                                          "   \"nested\": {\n"
                                          "      \"z\": true,\n"
                                          "      \"a\": null,\n"
                                          "      \"m\": 1.0\n"
                                          "   },\n"
                                          "   \"snippet\": \"tab\\tquote\\\" <b>\"\n"
                                          "}";

// Answers the item's own JSON with `body`.
void answer_item_json(DetailRun& d, const std::string& id, std::string body) {
    // Sends the body byte for byte. Building the answer from a json object would sort its keys,
    // and the check on their order would then prove nothing. Call it after the item has been
    // added.
    d.run->add_route("GET", "/sharing/rest/content/items/" + id,
                     [body = std::move(body)](const FakeRequest&) { return FakeResponse::bytes(body, "application/json"); });
}

// The two rules differ between name and content: the file name keeps the title's own characters,
// while the text inside is escaped to ASCII.
TEST(Description, FileKeepsThePortalsOrderAndIsPureAscii) {
    DetailRun d;
    auto fake = map_item("d1");
    fake.title = "Café 🌍";
    const auto item = d.add(fake);
    answer_item_json(d, "d1", kPortalItemJson);

    _get_item_description(d.run.state, d.config, item, "d1", "Café 🌍", "");

    EXPECT_EQ(d.files(), std::vector<std::string>{"Web Map/Descriptions/Café 🌍_d1_desc.json"});
    EXPECT_EQ(d.read("Web Map/Descriptions/Café 🌍_d1_desc.json"), kExpectedDescFile);
    const auto calls = d.calls("/content/items/d1$");
    ASSERT_EQ(calls.size(), 1u);
    // Compares the start of the host, so a port number after the name does not matter.
    EXPECT_EQ(calls[0].host.rfind(testing::kPublicHost, 0), 0u) << "online runs ask the public portal";
    EXPECT_EQ(calls[0].param_or("f", ""), "json");
    EXPECT_EQ(calls[0].token, d.run.token);
}

// An unexpected answer is still an answer: it is saved as received, for whatever it is worth, and
// the warning marks it. A single request shows that it is not treated as a failed attempt.
TEST(Description, EmptyOrNonObjectAnswersAreWrittenAfterAWarning) {
    const std::vector<std::pair<std::string, std::string>> cases = {{"{}", "{}"}, {R"([1, "a"])", "[\n   1,\n   \"a\"\n]"}};
    for (const auto& [answer, file] : cases) {
        DetailRun d;
        ScopedLogCapture logs;
        const auto item = d.add(map_item("d2"));
        answer_item_json(d, "d2", answer);
        _get_item_description(d.run.state, d.config, item, "d2", "Roads Map", "");
        EXPECT_TRUE(logs->has_exact(logging::WARNING, "Empty or invalid desc JSON for Roads Map")) << answer;
        EXPECT_EQ(d.read("Web Map/Descriptions/Roads Map_d2_desc.json"), file);
        EXPECT_EQ(d.calls("/content/items/d2$").size(), 1u);
    }
}

// One error envelope that the portal gives to each request, and the waits it should cause. `gaps`
// has four entries because five requests have four pauses between them.
struct ThrottleCase {
    const char* name;
    std::optional<int> code;  // none: the envelope has no code
    const char* message;
    std::vector<double> gaps;  // fake-clock seconds between the five requests
    // Also counts the wait after the fifth attempt, which no request follows: 5 + 10 + 15 + 20 +
    // 25 = 75 seconds.
    double total_wait;
};
void PrintTo(const ThrottleCase& c, std::ostream* os) { *os << c.name; }

class DescriptionEnvelopes : public ::testing::TestWithParam<ThrottleCase> {};

// The item JSON here gets five attempts, where the definition documents' step for the same
// endpoint gets three. A throttled attempt n is followed by a wait of 5 times n seconds; other
// errors are repeated at once.
TEST_P(DescriptionEnvelopes, ThrottlingWaitsLongerAfterEachAttempt) {
    const auto& c = GetParam();
    DetailRun d;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    const auto item = d.add(map_item("d3"));
    json error = {{"message", c.message}, {"details", json::array()}};
    if (c.code) error["code"] = *c.code;
    // The same answer is given to each request, so the count of five comes from the code's own
    // limit and not from the end of a script.
    CallTimes times(d.run.portal(), "/sharing/rest/content/items/d3", FakeResponse::json({{"error", error}}));

    _get_item_description(d.run.state, d.config, item, "d3", "Roads Map", "");

    EXPECT_EQ(times.count(), 5u);
    EXPECT_EQ(times.gaps(), c.gaps);
    EXPECT_DOUBLE_EQ(clock->total_slept(), c.total_wait);
    // An envelope without a code is logged as "None", so a missing code cannot be mistaken for a
    // number.
    const auto code = c.code ? std::to_string(*c.code) : std::string("None");
    EXPECT_EQ(logs->find("Embedded error on description for d3 (code " + code + "); retrying.",
                         logging::WARNING)
                  .size(),
              5u);
    EXPECT_TRUE(d.files().empty());
}

// Three ways to be recognised as throttled: the message with another code, code 429 with another
// message, and the message with no code at all.
INSTANTIATE_TEST_SUITE_P(
    Harvest, DescriptionEnvelopes,
    ::testing::Values(ThrottleCase{"TooManyRequestsInAnyCase", 400, "Too Many Requests", {5, 10, 15, 20}, 75},
                      ThrottleCase{"Code429WhateverItsMessage", 429, "Rate limit exceeded", {5, 10, 15, 20}, 75},
                      ThrottleCase{"OtherErrorsRetryAtOnce", 500, "Unable to load item", {0, 0, 0, 0}, 0},
                      ThrottleCase{"NoCodeShownAsNone", std::nullopt, "Unable to load item", {0, 0, 0, 0}, 0},
                      ThrottleCase{"NoCodeButThrottled", std::nullopt, "too many requests", {5, 10, 15, 20}, 75}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the thumbnail, which renews once, this step renews on each of its five attempts, the last
// one included.
TEST(Description, TokenEnvelopesRenewOnEveryAttempt) {
    DetailRun d;
    ScopedLogCapture logs;
    d.run.state->verbose = true;
    const auto item = d.add(map_item("d4"));
    // Five faults for five attempts. A sixth request would get the real item and write the file,
    // which the empty file list rules out.
    d.run->script("/sharing/rest/content/items/d4$", std::vector<Fault>(5, Fault::token_required()));

    _get_item_description(d.run.state, d.config, item, "d4", "Roads Map", "");

    EXPECT_EQ(testing::renewals(*logs, "item_description auth error"), 5u);
    EXPECT_EQ(d.run.console(),
              std::vector<std::string>(5, "Token error (499) on description request for Roads Map, retrying...\n"));
    EXPECT_TRUE(d.files().empty());
}

// An HTML error page, a dropped connection and a body that is not valid JSON take the same path:
// one warning per attempt, then another try while any are left.
TEST(Description, RequestFailuresAreRetriedAndAnswersAfterThemWritten) {
    struct Case {
        const char* name;
        std::vector<Fault> faults;
        // Equals the number of warnings expected. It is not the number of scripted faults, which
        // is higher for the dropped connections.
        std::size_t failures;  // attempts that failed
        bool written;
    };
    const std::vector<Case> cases = {
        {"HtmlErrorPages", std::vector<Fault>(5, Fault::status(502)), 5, false},
        // More drops than attempts: the client may quietly send a request again on a fresh
        // connection after a drop, which consumes a second fault within the same attempt.
        {"DroppedConnections", std::vector<Fault>(10, Fault::drop()), 5, false},
        {"TwoFailuresThenTheItem", {Fault::status(502), Fault::malformed_json()}, 2, true},
    };
    for (const auto& c : cases) {
        DetailRun d;
        ScopedLogCapture logs;
        const auto item = d.add(map_item("d5"));
        d.run->script("/sharing/rest/content/items/d5$", c.faults);
        _get_item_description(d.run.state, d.config, item, "d5", "Roads Map", "");
        EXPECT_EQ(logs->find("Exception on item description request for Roads Map: ", logging::WARNING).size(), c.failures)
            << c.name;
        if (c.written) {
            // Requests are counted for the case that succeeds: two failures and the final answer
            // make three. With drops the client's own repeats would blur the count.
            EXPECT_EQ(d.calls("/content/items/d5$").size(), c.failures + 1) << c.name;
        }
        EXPECT_EQ(fs::exists(d.backup() / "Web Map/Descriptions/Roads Map_d5_desc.json"), c.written) << c.name;
    }
}

// The write happens inside the attempt, so a failed write uses up that attempt and the document is
// requested anew for the next.
TEST(DetailFiles, AnUnwritableTargetCostsAFreshRequestPerAttempt) {
    DetailRun d;
    ScopedLogCapture logs;
    auto fake = map_item("w1");
    fake.metadata = "<metadata/>";
    const auto item = d.add(fake);
    // A folder where each file should go: opening it for writing fails.
    fs::create_directories(d.backup() / "Web Map/Descriptions/Roads Map_w1_desc.json");
    // Both steps save into the same Descriptions folder and differ in the suffix, so each needs
    // its own obstacle.
    fs::create_directories(d.backup() / "Web Map/Descriptions/Roads Map_w1_metadata.xml");

    _get_item_description(d.run.state, d.config, item, "w1", "Roads Map", "");
    _get_item_metadata(d.run.state, d.config, item, "w1", "Roads Map", "");

    // Five errors against five requests for each file show that answer and write stay paired: no
    // attempt writes twice, and none skips the write.
    EXPECT_EQ(logs->find("Could not write item description JSON for Roads Map (w1). Exception: ", logging::ERROR).size(), 5u);
    EXPECT_EQ(logs->find("Could not write item metadata XML for Roads Map (w1). Exception: ", logging::ERROR).size(), 5u);
    EXPECT_EQ(d.calls("/content/items/w1$").size(), 5u);
    EXPECT_EQ(d.calls("/metadata/metadata.xml$").size(), 5u);
}

// Each detail file's request refused twice for now (429 or 503, Retry-After in each form): asked
// again after the wait the portal asked (at least the request's own 5 s), and the file written.
struct DetailRefusal {
    testing::RefusalCase refusal;
    const char* file;  // "thumbnail", "description" or "metadata"
};
void PrintTo(const DetailRefusal& c, std::ostream* os) { *os << c.file << "_" << c.refusal.name; }

class DetailFileRefusals : public ::testing::TestWithParam<DetailRefusal> {};

// The three steps share one rule here, so the branches differ only in the path refused, the step
// called and the file expected.
TEST_P(DetailFileRefusals, TheRequestIsAskedAgainAfterTheWaitAndTheFileWritten) {
    const auto& c = GetParam();
    const std::string kind = c.file;
    DetailRun d;
    ScopedFakeClock clock;
    auto fake = map_item("r1", "thumbnail/roads.png");
    // The fake item carries a thumbnail and metadata, so any of the three requests can succeed
    // once the refusals are used up.
    fake.metadata = "<metadata/>";
    const auto item = d.add(fake);
    // Read after the fake clock is in place, so that the start and the recorded arrivals are on
    // the same clock.
    const double start = wall_now();
    // Shared with the scripted answers, which note the time of each request as it arrives; the
    // test reads the times after the step has returned.
    auto arrivals = std::make_shared<testing::Arrivals>();
    std::string written;
    if (kind == "thumbnail") {
        d.run->script(".*/info/thumbnail/.*", testing::refused(c.refusal, 2, arrivals));
        _download_thumbnail(d.run.state, d.config, item, "");
        written = "Web Map/Thumbnails/r1.png";
    } else if (kind == "description") {
        d.run->script("/sharing/rest/content/items/r1$", testing::refused(c.refusal, 2, arrivals));
        _get_item_description(d.run.state, d.config, item, "r1", "Roads Map", "");
        written = "Web Map/Descriptions/Roads Map_r1_desc.json";
    } else {
        d.run->script(".*/metadata/metadata.xml$", testing::refused(c.refusal, 2, arrivals));
        _get_item_metadata(d.run.state, d.config, item, "r1", "Roads Map", "");
        written = "Web Map/Descriptions/Roads Map_r1_metadata.xml";
    }
    EXPECT_EQ(d.files(), std::vector<std::string>{written});
    // Two refused requests and the one that was answered. The waits checked next are the distances
    // between these three times.
    ASSERT_EQ(arrivals->times().size(), 3u);
    testing::expect_waited(c.refusal, arrivals->times(), 5, start);
}

// Crosses each refusal with each of the three files, so a refusal added to the shared list is
// tested on all of them without a change here.
std::vector<DetailRefusal> detail_refusals() {
    std::vector<DetailRefusal> out;
    for (const auto& r : testing::refusal_cases())
        for (const char* file : {"thumbnail", "description", "metadata"}) out.push_back({r, file});
    return out;
}

// Puts the file in front of the refusal's name. The same refusal occurs three times, and
// GoogleTest needs a distinct name for each case.
INSTANTIATE_TEST_SUITE_P(Harvest, DetailFileRefusals, ::testing::ValuesIn(detail_refusals()), [](const auto& info) {
    return std::string(info.param.file) + "_" + info.param.refusal.name;
});

// Without a backup folder these steps have nowhere to write, so they throw while working out the
// path and before sending a request. The folder is resolved outside the retry loop; otherwise the
// exception would be logged and tried again.
TEST(DetailFiles, AFolderThatCannotBeResolvedReachesTheCaller) {
    DetailRun d;
    const auto item = d.add(map_item("x1"));
    d.run.state->dirName.clear();
    EXPECT_THROW(_get_item_description(d.run.state, d.config, item, "x1", "Roads Map", ""), std::runtime_error);
    EXPECT_THROW(_get_item_metadata(d.run.state, d.config, item, "x1", "Roads Map", ""), std::runtime_error);
    EXPECT_THROW(_get_item_relationships(d.run.state, d.config, item, "x1", "Roads Map", ""), std::runtime_error);
    EXPECT_TRUE(d.calls("").empty());
}

// ---- metadata -----------------------------------------------------------------------------------

constexpr const char* kMetadataXml = "<?xml version=\"1.0\"?>\n<metadata><idAbs>Roads</idAbs></metadata>\n";

// One answer of the metadata endpoint and its consequences. Either `metadata` with the token state
// produces the answer, or `faults` replaces the first ones.
struct MetaCase {
    const char* name;
    std::optional<std::string> metadata;  // the item's metadata document
    std::vector<Fault> faults;            // scripted answers of the metadata endpoint
    bool expire_token;
    std::optional<std::string> file;      // what the metadata file holds; none: no file
    // Requests to the metadata endpoint: 1 where the first answer settles the matter, 2 where a
    // token renewal comes in between.
    std::size_t requests;
    // The label differs by where the 498 was found: "item_metadata 498" for the HTTP status, with
    // "json" added for a code inside a JSON body.
    std::string renewal;                  // the label of the one renewal expected, if any
    std::string warning;                  // the start of the warning expected on every failed attempt
};
void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

class Metadata : public ::testing::TestWithParam<MetaCase> {};

// The endpoint normally serves XML, yet errors may come as a status, as text, as an HTML page or
// as JSON. Each form has its own outcome, and this test checks files, requests, renewals and
// warnings for all of them.
TEST_P(Metadata, AnswerDecidesFileRequestsAndRenewals) {
    const auto& c = GetParam();
    DetailRun d;
    ScopedLogCapture logs;
    auto fake = map_item("m1");
    fake.metadata = c.metadata;
    const auto item = d.add(fake);
    if (!c.faults.empty()) d.run->script(".*/info/metadata/metadata.xml$", c.faults);
    // Done after the item has been added, so it is the metadata request that meets the expired
    // token.
    if (c.expire_token) d.run->expire_all_tokens();

    _get_item_metadata(d.run.state, d.config, item, "m1", "Roads Map", "");

    EXPECT_EQ(d.calls("/info/metadata/metadata.xml$").size(), c.requests);
    const auto path = "Web Map/Descriptions/Roads Map_m1_metadata.xml";
    if (c.file) {
        EXPECT_EQ(d.files(), std::vector<std::string>{path});
        EXPECT_EQ(d.read(path), *c.file);
    } else {
        EXPECT_TRUE(d.files().empty());
    }
    // Both labels are checked in each case, so a renewal logged under the wrong one fails twice:
    // once as missing and once as unexpected.
    EXPECT_EQ(testing::renewals(*logs, "item_metadata 498"), c.renewal == "item_metadata 498" ? 1u : 0u);
    EXPECT_EQ(testing::renewals(*logs, "item_metadata 498 json"), c.renewal == "item_metadata 498 json" ? 1u : 0u);
    const auto warnings = logs->at(logging::WARNING);
    if (c.warning.empty()) {
        // An empty `warning` demands that the whole step stay silent at this level; it does not
        // merely skip the check.
        EXPECT_TRUE(warnings.empty()) << logs->all();
    } else {
        ASSERT_FALSE(warnings.empty());
        for (const auto& w : warnings) EXPECT_EQ(w.rfind(c.warning, 0), 0u) << w;
    }
}

// A 400, a 500 and the "not found" text mean that there is no metadata: no file and no warning. A
// JSON 498 is renewed and repeated, while a JSON 403 is reported once. A body typed as JSON that
// does not parse is saved as it came. The HTML cases script five pages, so an unwanted retry would
// show up as a second request.
INSTANTIATE_TEST_SUITE_P(
    Harvest, Metadata,
    ::testing::Values(
        MetaCase{"NoMetadataIs400", std::nullopt, {}, false, std::nullopt, 1, "", ""},
        MetaCase{"Status500", kMetadataXml, {Fault::status(500)}, false, std::nullopt, 1, "", ""},
        MetaCase{"NotFoundText", "<error>Metadata for item not found</error>", {}, false, std::nullopt, 1, "", ""},
        MetaCase{"ExpiredTokenThenXml", kMetadataXml, {}, true, kMetadataXml, 2, "item_metadata 498", ""},
        MetaCase{"JsonTyped498", kMetadataXml, {Fault::invalid_token()}, false, kMetadataXml, 2, "item_metadata 498 json", ""},
        MetaCase{"JsonTyped403", kMetadataXml, {Fault::envelope(403, "You do not have permissions")}, false, std::nullopt, 1,
                 "", "Unexpected JSON error on metadata for Roads Map (m1): {\"error\": {\"code\": 403"},
        MetaCase{"JsonTypedButNotJson", kMetadataXml, {Fault::malformed_json()}, false,
                 R"({"results": [{"id": "0123456789abcdef", "title": )", 1, "", ""},
        // An error page is not the document: one request, one warning, no file.
        MetaCase{"HtmlPage403", kMetadataXml, std::vector<Fault>(5, Fault::status(403)), false, std::nullopt, 1, "",
                 "Exception on item metadata request for Roads Map: HTTP 403"},
        MetaCase{"HtmlPage404", kMetadataXml, std::vector<Fault>(5, Fault::status(404)), false, std::nullopt, 1, "",
                 "Exception on item metadata request for Roads Map: HTTP 404"},
        MetaCase{"HtmlPage502", kMetadataXml, std::vector<Fault>(5, Fault::status(502)), false, std::nullopt, 1, "",
                 "Exception on item metadata request for Roads Map: HTTP 502"}),
    [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the HTML page cases: a request that got no answer is worth repeating, so five
// attempts are made, while an error page ends the step after one.
TEST(MetadataRequest, AFailedRequestIsAskedAgainFiveTimesInAll) {
    DetailRun d;
    ScopedLogCapture logs;
    auto fake = map_item("m2");
    fake.metadata = kMetadataXml;
    const auto item = d.add(fake);
    // More drops than attempts: the client may send a request again once after a drop.
    d.run->script(".*/info/metadata/metadata.xml$", std::vector<Fault>(10, Fault::drop()));
    _get_item_metadata(d.run.state, d.config, item, "m2", "Roads Map", "");
    // Counts the warnings, one per attempt, instead of the requests, whose number depends on how
    // often the client repeats a dropped one.
    EXPECT_EQ(logs->find("Exception on item metadata request for Roads Map: ", logging::WARNING).size(), 5u);
    EXPECT_TRUE(d.files().empty());
}

}  // namespace
}  // namespace vellumir::harvest
