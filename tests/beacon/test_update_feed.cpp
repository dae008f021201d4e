// The update check against a feed served on 127.0.0.1: what it answers, what it logs, and
// that only successful answers are kept for the hour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "beacon/update_notice.hpp"
#include "beacon/update_notice_detail.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "support/fake_portal.hpp"

namespace vellumir::beacon {
namespace {

using testing::FakePortal;
using testing::FakeRequest;
using testing::FakeResponse;

// Serves both as the route and as the key for counting requests. Its first segment has to match
// the org id that SetUp puts into the settings, or the check would ask for a path the fake portal
// does not serve.
constexpr const char* kFeedPath = "/feedorg/ArcGIS/rest/services/Layer_1/FeatureServer/0/query";

// Keeps the beacon's log records for the tests. Several threads may log at once in the concurrency
// test, so the list is guarded by a mutex.
class CaptureHandler : public logging::Handler {
public:
    void emit(const logging::LogRecord& r) override {
        // The handler hangs on the root logger and so also receives other components' records,
        // which would upset the counts and the level check in warnings().
        if (r.logger_name.rfind("vellumir.beacon", 0) != 0) return;
        std::lock_guard lock(mutex_);
        records_.push_back(r);
    }
    // Returns a copy, so a test can walk the records without holding the lock while further ones
    // arrive.
    std::vector<logging::LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<logging::LogRecord> records_;
};

// Wraps one attribute table the way the feed sends it: {"idd": 1} becomes {"features":
// [{"attributes": {"idd": 1}}]}.
nlohmann::json record(nlohmann::json attributes) {
    return {{"features", nlohmann::json::array({{{"attributes", std::move(attributes)}}})}};
}

// A feed on the fake portal, the settings pointed at it, an empty cache, a fake wall clock
// and the beacon's log records.
class UpdateFeed : public ::testing::Test {
protected:
    void SetUp() override {
        // Settings, cache and root log level are shared by the whole process. They are saved or
        // cleared here and put back in TearDown, so that one test cannot change the next.
        saved_settings_ = update_feed_settings();
        set_update_feed_settings({"http", "127.0.0.1:" + std::to_string(portal_.port()), "feedorg", "http://dl.test", 10.0});
        detail::reset_update_cache();
        saved_level_ = logging::root().level();
        // Lets the debug line about a missing feed reach the handler.
        logging::root().set_level(logging::DEBUG);
        logging::root().add_handler(capture_);
        portal_.add_route(
            "GET", kFeedPath,
            [this](const FakeRequest&) {
                // Runs on a server thread. The wait gives up the mutex while it sleeps, so serve()
                // and hold() can still change the answer; what is returned is the response in
                // place when the wait ends.
                std::unique_lock lock(feed_mutex_);
                // A held feed answers only once the test lets it go (bounded, should a test forget).
                feed_released_.wait_for(lock, std::chrono::seconds(5), [this] { return !hold_; });
                return feed_;
            },
            false);
    }
    void TearDown() override {
        // Comes first so that no server thread stays in the route's wait for the rest of its five
        // seconds.
        hold(false);
        // The root logger outlives the fixture and would otherwise go on feeding this handler
        // during later tests.
        logging::root().remove_handler(capture_);
        logging::root().set_level(saved_level_);
        set_update_feed_settings(saved_settings_);
        detail::reset_update_cache();
    }

    // Replaces the answer for later requests. It leaves the update cache alone, so a check within
    // the hour still sees the earlier answer.
    void serve(FakeResponse response) {
        std::lock_guard lock(feed_mutex_);
        feed_ = std::move(response);
    }
    void serve(const nlohmann::json& body) { serve(FakeResponse::json(body)); }
    void hold(bool on) {
        {
            // The flag changes under the mutex the route waits with; otherwise a change between
            // its test of the flag and its sleep could be missed. The notification follows after
            // the block, when the woken thread can take the lock at once.
            std::lock_guard lock(feed_mutex_);
            hold_ = on;
        }
        feed_released_.notify_all();
    }
    std::size_t feed_requests() const { return portal_.requests(kFeedPath).size(); }

    // Returns the captured messages in order and fails the test if a record has another level. A
    // test that expects the debug line therefore has to read the records directly.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& r : capture_->records()) {
            EXPECT_EQ(r.level, logging::WARNING) << r.message;  // the check logs warnings only
            out.push_back(r.message);
        }
        return out;
    }

    // Both `last_check` and the age of the cache follow this clock, so tests can cross the hour
    // without waiting. As the first member it is destroyed last.
    ScopedFakeClock clock_;
    // Declared before the portal so that they outlive its server threads.
    std::mutex feed_mutex_;
    std::condition_variable feed_released_;
    bool hold_ = false;
    FakeResponse feed_;
    FakePortal portal_{testing::FakeOrg{}};
    std::shared_ptr<CaptureHandler> capture_ = std::make_shared<CaptureHandler>();
    UpdateFeedSettings saved_settings_;
    int saved_level_ = logging::WARNING;
};

// 5.10 has to count as newer than 5.9, so the parts are compared as numbers; as text or as a
// decimal fraction, 5.10 would be the lower one.
TEST_F(UpdateFeed, NewerVersionGivesTheBoxedNoticeWithBothMessages) {
    serve(record({{"idd", 1},
                  {"current_version", "5.10"},
                  {"message_new", "New: faster exports"},
                  {"message_all", "Maintenance on Sunday"}}));

    const auto notice = check_for_update(nullptr, "5.9");

    // The box is as wide as its longest line plus two spaces on either side: the version line has
    // 48 characters, which gives 52. Shorter lines are padded to that width, and a blank line sets
    // off each message.
    EXPECT_EQ(notice,
              "====================================================\n"
              "  UPDATE AVAILABLE: Version 5.10 is now available.  \n"
              "  Download at: http://dl.test/downloads             \n"
              "                                                    \n"
              "  New: faster exports                               \n"
              "                                                    \n"
              "  Maintenance on Sunday                             \n"
              "====================================================");
    EXPECT_TRUE(warnings().empty());

    // One plain GET of the feed's query, with nothing added to it.
    const auto calls = portal_.requests(kFeedPath);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "GET");
    const testing::ParamList expected = {{"where", "idd=1"}, {"outFields", "*"}, {"f", "json"}};
    // The whole list is compared, so an added parameter fails the test as much as a missing one.
    EXPECT_EQ(calls[0].params, expected);
    EXPECT_TRUE(calls[0].token.empty());
}

// Answers that are checks that succeeded: they are cached and answered again within the hour.
struct SuccessCase {
    const char* name;
    const char* attributes;  // the record's attributes as the feed sends them, in its order
    const char* running;
    bool update_available;
    // JSON rather than a string, because null (missing or null in the record) and "" (sent empty)
    // are different results.
    nlohmann::ordered_json current_version;
    std::optional<std::string> notice;  // plain form
    std::vector<std::string> warnings;
};

void PrintTo(const SuccessCase& c, std::ostream* os) { *os << c.name; }

class UpdateFeedSuccess : public UpdateFeed, public ::testing::WithParamInterface<SuccessCase> {};

// Checks one answer twice: fresh from the feed, then from the cache just before the hour is over.
TEST_P(UpdateFeedSuccess, AnswersLogsAndCaches) {
    const auto& c = GetParam();
    // The attributes are spliced in as text because nlohmann::json sorts its keys, and the warning
    // must list them in the order the feed sent them.
    serve(FakeResponse::bytes(std::string(R"({"features": [{"attributes": )") + c.attributes + "}]}",
                              "application/json"));

    const UpdateInfo info = get_update_info(nullptr, c.running);

    EXPECT_TRUE(info.checked);
    EXPECT_EQ(info.update_available, c.update_available);
    EXPECT_EQ(info.current_version, c.current_version);
    EXPECT_FALSE(info.error.has_value());
    // The fake clock does not move between the check and this line, so the two times can be
    // compared directly.
    EXPECT_DOUBLE_EQ(info.last_check, wall_now());
    EXPECT_EQ(format_update_notice(info, false), c.notice);
    EXPECT_EQ(warnings(), c.warnings);

    // One second short of the hour. Both calls below must come from the cache, hence still one
    // request and no repeated warning.
    clock_->advance(3599);
    EXPECT_EQ(get_update_info(nullptr, c.running), info);
    EXPECT_EQ(check_for_update(nullptr, c.running, false), c.notice);
    EXPECT_EQ(feed_requests(), 1u);
    EXPECT_EQ(warnings().size(), c.warnings.size());
}

// The start of the warning; the cases append the attributes in Python's notation, with single
// quotes and None.
const char* const kMissing =
    "Update check: 'current_version' field is null/missing in feature service record. attrs=";

// 5.2.0 equals 5.2, so no update is reported. `message_new` is shown only with an update, while
// `message_all` is shown without one too. An empty running version counts as older than 0.0.1. A
// null, missing or empty published version logs a warning but is still a successful check: no
// error is set and the result is cached.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateFeedSuccess,
    ::testing::Values(
        SuccessCase{"same_version_published_longer", R"({"current_version": "5.2.0", "message_new": "New!"})", "5.2",
                    false, "5.2.0", std::nullopt, {}},
        SuccessCase{"same_version_with_message_all",
                    R"({"current_version": "5.2", "message_new": "New!", "message_all": "Read this"})", "5.2", false,
                    "5.2", "Read this", {}},
        SuccessCase{"running_version_empty", R"({"current_version": "0.0.1"})", "", true, "0.0.1",
                    "UPDATE AVAILABLE: Version 0.0.1 is now available.\nDownload at: http://dl.test/downloads", {}},
        SuccessCase{"null_current_version",
                    R"({"idd": 1, "current_version": null, "message_new": "New!", "message_all": "Hi"})", "5.2", false,
                    nullptr, "Hi",
                    {std::string(kMissing) + "{'idd': 1, 'current_version': None, 'message_new': 'New!', 'message_all': 'Hi'}"}},
        SuccessCase{"missing_current_version", R"({"message_new": "New!"})", "5.2", false, nullptr, std::nullopt,
                    {std::string(kMissing) + "{'message_new': 'New!'}"}},
        SuccessCase{"empty_current_version", R"({"current_version": ""})", "", false, "", std::nullopt,
                    {std::string(kMissing) + "{'current_version': ''}"}},
        SuccessCase{"record_without_attributes", "null", "5.2", false, nullptr, std::nullopt,
                    {std::string(kMissing) + "{}"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers that make the check fail: a failure record, the warning, nothing cached.
struct FailureCase {
    const char* name;
    FakeResponse response;
    bool held = false;  // the feed takes the connection and answers nothing
    std::vector<std::string> warnings;  // the last one is matched as a prefix
    // Start of the error text: an exception's name, then its message. A prefix is enough where the
    // rest comes from the parser or the network.
    const char* error_prefix;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFeedFailure : public UpdateFeed, public ::testing::WithParamInterface<FailureCase> {};

// Three requests are made in turn: a good one that fills the cache, the failing one under test,
// and a repeat showing that the failure was not stored.
TEST_P(UpdateFeedFailure, LogsAndAnswersAFailureRecordWithoutTouchingTheCache) {
    const auto& c = GetParam();
    // A successful check that has gone stale: a failure must not answer it instead.
    serve(record({{"current_version", "9.0"}, {"message_all", "old news"}}));
    const UpdateInfo stale = get_update_info(nullptr, "5.2");
    ASSERT_FALSE(stale.error.has_value());
    // At exactly 3600 s the entry is stale, so the next call has to ask the feed.
    clock_->advance(3600);

    serve(c.response);
    hold(c.held);
    if (c.held) {
        // A short limit only where the feed is held: a loaded machine must not turn the other
        // answers into time-outs.
        auto s = update_feed_settings();
        // Well below the five seconds for which the route holds its answer, so the client gives up
        // first. That answer would be a valid update to 9.1, and a missed time-out would show as a
        // success.
        s.timeout_seconds = 0.5;
        set_update_feed_settings(s);
    }

    // Real time, since the fake clock does not measure how long the socket wait took.
    const auto started = std::chrono::steady_clock::now();
    const UpdateInfo info = get_update_info(nullptr, "5.2");
    const auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(info.checked);
    EXPECT_FALSE(info.update_available);
    // None of the stale record's values, such as version 9.0 or "old news", may leak into the
    // failure record.
    EXPECT_TRUE(info.current_version.is_null());
    EXPECT_TRUE(info.message.is_null());
    EXPECT_TRUE(info.message_all.is_null());
    EXPECT_DOUBLE_EQ(info.last_check, wall_now());
    ASSERT_TRUE(info.error.has_value());
    EXPECT_EQ(info.error->rfind(c.error_prefix, 0), 0u) << *info.error;
    // Half the default 30 s limit: wide for a loaded machine, still short of the default.
    EXPECT_LT(waited, std::chrono::seconds(15)) << "the time-out setting was not applied";

    const auto logged = warnings();
    // Stops the test on a mismatch, because back() below needs a non-empty list and the loop
    // indexes both lists together.
    ASSERT_EQ(logged.size(), c.warnings.size());
    // Compares all but the last entry. Writing the bound as i + 1 avoids size() - 1, which would
    // wrap around for an empty list.
    for (std::size_t i = 0; i + 1 < logged.size(); ++i) EXPECT_EQ(logged[i], c.warnings[i]);
    // The logged text and the returned error have to agree in full; the prefix from the table is
    // checked separately.
    EXPECT_EQ(logged.back(), "Update check failed: " + *info.error);
    EXPECT_EQ(logged.back().rfind(c.warnings.back(), 0), 0u) << logged.back();
    const auto records = capture_->records();
    EXPECT_TRUE(records.back().exc_text.has_value()) << "the failure is logged with its traceback";

    // Reads the cache itself, whatever its age: the old successful record is still there, although
    // it was not given as the answer.
    EXPECT_EQ(detail::cached_update_info(), stale);
    // Not cached: the next call asks the feed again, and shows nothing.
    EXPECT_EQ(check_for_update(nullptr, "5.2"), std::nullopt);
    // The filling request, the failed one and the repeat. In the held case the two unanswered
    // requests count as well.
    EXPECT_EQ(feed_requests(), 3u);
    hold(false);
}

// Builds a response from plain text, which allows bodies that could not be made from a JSON value,
// such as a truncated one.
FakeResponse raw(int status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The envelope case fixes where the quoted response is cut: the text up to the opening quote of
// the message takes 36 characters, and 36 + 164 = 200, so 164 of the 250 x's remain. An empty
// feature list and a missing one end in the same error. The byte 0xff cannot occur in UTF-8. A
// numeric version is rejected rather than converted to text.
INSTANTIATE_TEST_SUITE_P(
    Answers, UpdateFeedFailure,
    ::testing::Values(
        FailureCase{"http_500", raw(500, R"({"error": "boom"})"), false, {"Update check failed: HTTPError: HTTP Error 500"},
                    "HTTPError: HTTP Error 500"},
        FailureCase{"invalid_json", raw(200, R"({"features": [{"attributes": )"), false,
                    {"Update check failed: JSONDecodeError: "}, "JSONDecodeError: "},
        FailureCase{"body_not_utf8", raw(200, "{\"features\": \"\xff\"}"), false,
                    {"Update check failed: UnicodeDecodeError: "}, "UnicodeDecodeError: "},
        FailureCase{"no_features",
                    FakeResponse::json({{"features", nlohmann::json::array()}}),
                    false,
                    {"Update check: feature service returned no features. Response: {'features': []}",
                     "Update check failed: FeedFormatError: update feed returned no features"},
                    "FeedFormatError: update feed returned no features"},
        FailureCase{"error_envelope_cut_at_200_characters",
                    FakeResponse::json({{"error", {{"code", 400}, {"message", std::string(250, 'x')}}}}),
                    false,
                    {"Update check: feature service returned no features. Response: {'error': {'code': 400, "
                     "'message': '" + std::string(164, 'x'),
                     "Update check failed: FeedFormatError: update feed returned no features"},
                    "FeedFormatError: update feed returned no features"},
        FailureCase{"numeric_current_version", FakeResponse::json(record({{"current_version", 5.3}})), false,
                    {"Update check failed: TypeError: current_version is not text: 5.3"},
                    "TypeError: current_version is not text: 5.3"},
        FailureCase{"no_answer_within_the_limit", FakeResponse::json(record({{"current_version", "9.1"}})),
                    true, {"Update check failed: Timeout: "}, "Timeout: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateFeed, UnreachableFeedIsAFailureRecord) {
    auto s = update_feed_settings();
    s.host = "127.0.0.1:1";  // nothing listens on port 1
    set_update_feed_settings(s);

    const UpdateInfo info = get_update_info(nullptr, "5.2");

    ASSERT_TRUE(info.error.has_value());
    // The wording depends on the network layer, so the test asks only for some text and for the
    // same text in the warning.
    EXPECT_FALSE(info.error->empty());
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0], "Update check failed: " + *info.error);
    // The cache was empty before the call and must still equal a default record.
    EXPECT_EQ(detail::cached_update_info(), UpdateInfo{});
    EXPECT_EQ(check_for_update(nullptr, "5.2"), std::nullopt);
}

TEST_F(UpdateFeed, WithoutAFeedNothingIsAskedAndADebugLineSaysSo) {
    serve(record({{"current_version", "9.9"}}));
    const auto configured = update_feed_settings();
    // Blanks the org id in the first round and the host in the second, to show that either one
    // missing is enough to switch the check off.
    for (const auto& [host, org_id] : {std::pair{configured.host, std::string()}, std::pair{std::string(), std::string("feedorg")}}) {
        SCOPED_TRACE(host + "/" + org_id);
        // Starts from the complete settings again, so the field blanked in the previous round is
        // filled in.
        auto s = configured;
        s.host = host;
        s.org_id = org_id;
        set_update_feed_settings(s);
        portal_.clear_requests();
        // The handler keeps records across rounds, so this round's lines are found by their
        // position.
        const auto before = capture_->records().size();

        EXPECT_EQ(get_update_info(nullptr, "5.2"), UpdateInfo{});
        EXPECT_EQ(check_for_update(nullptr, "5.2"), std::nullopt);

        EXPECT_TRUE(portal_.requests().empty());
        const auto records = capture_->records();
        // One line for each of the two calls: a skipped check is not remembered, and the second
        // call reports it again.
        ASSERT_EQ(records.size(), before + 2);
        for (auto i = before; i < records.size(); ++i) {
            EXPECT_EQ(records[i].level, logging::DEBUG);
            EXPECT_EQ(records[i].message, "Update check skipped: no update feed is configured");
        }
    }
    // The feed configured again is asked.
    set_update_feed_settings(configured);
    // An update is found at once, so the skipped calls above left nothing in the cache that would
    // stand in for an answer.
    EXPECT_TRUE(get_update_info(nullptr, "5.2").update_available);
    EXPECT_EQ(feed_requests(), 1u);
}

TEST_F(UpdateFeed, CacheIsReusedForAnHourThenReplacedWhole) {
    serve(record({{"current_version", "5.3"}, {"message_all", "first"}}));
    const UpdateInfo first = get_update_info(nullptr, "5.2");
    EXPECT_TRUE(first.update_available);

    serve(record({{"current_version", "5.2"}, {"message_new", "second"}}));
    // Half a second before the hour ends. The feed already serves the second record, yet the first
    // must still be returned without a request.
    clock_->advance(3599.5);
    EXPECT_EQ(get_update_info(nullptr, "5.2"), first);
    EXPECT_EQ(feed_requests(), 1u);

    clock_->advance(0.5);  // exactly an hour: stale
    const UpdateInfo second = get_update_info(nullptr, "5.2");
    EXPECT_EQ(feed_requests(), 2u);
    EXPECT_FALSE(second.update_available);
    // The record keeps `message_new` even though 5.2 is not an update; leaving it out is the job
    // of the formatted notice.
    EXPECT_EQ(second.message, "second");
    EXPECT_TRUE(second.message_all.is_null()) << "nothing of the old table survives";
    EXPECT_EQ(detail::cached_update_info(), second);
}

TEST_F(UpdateFeed, ConcurrentChecksEachSeeACompleteTable) {
    serve(record({{"current_version", "6.0"}, {"message_new", "New!"}, {"message_all", "Hello"}}));
    constexpr int kThreads = 6;
    // Sized in advance, so each thread writes to its own element and nothing is reallocated; the
    // slots need no lock.
    std::vector<std::optional<std::string>> notices(kThreads);
    std::vector<std::thread> threads;
    // Holds the threads back until all have been created, so that they are likely to meet the
    // empty cache together.
    std::atomic<bool> go{false};
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            notices[i] = check_for_update(nullptr, "5.2", false);
        });
    }
    go = true;
    // The notices may be read only after the joins, which make the threads' writes visible here.
    for (auto& t : threads) t.join();

    for (const auto& n : notices)
        EXPECT_EQ(n, "UPDATE AVAILABLE: Version 6.0 is now available.\nDownload at: http://dl.test/downloads\n\nNew!\n\nHello");
    // The exact number depends on timing: one request if the first thread fills the cache before
    // the others look, up to six if they all find it empty.
    EXPECT_GE(feed_requests(), 1u);
    EXPECT_LE(feed_requests(), static_cast<std::size_t>(kThreads));
    // Once the table is in place, nobody asks again.
    const auto before = feed_requests();
    EXPECT_TRUE(check_for_update(nullptr, "5.2").has_value());
    EXPECT_EQ(feed_requests(), before);
}

}  // namespace
}  // namespace vellumir::beacon
