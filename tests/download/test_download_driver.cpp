// The download driver against a real HTTPS server on loopback: resume, restarts, rate limits,
// token answers, failures, serialisation, stand-downs, cancellation, redirects and bodies that
// are not data. Waits run on a fake clock; only the transfers themselves take real time.

#include "companions/files/path_utils.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "companions/runtime/timeout.hpp"
#include "companions/net/session.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/run/state.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"
#include "download/download_fixture.hpp"
#include "support/small_drive.hpp"
#include "support/download_server.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace vellumir;
using namespace vellumir::testing;
using download::download_with_resume;

namespace {

const std::string kStoreHost = "acct.blob.core.windows.net";

std::string blob(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Polls `done` for up to five seconds.
template <class F>
bool wait_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The memory manager's answers for one test.
struct ScopedMemoryHooks {
    explicit ScopedMemoryHooks(MemoryHooks hooks) { set_memory_hooks(std::move(hooks)); }
    ~ScopedMemoryHooks() { set_memory_hooks({}); }
};

class DownloadDriver : public ::testing::Test {
protected:
    void SetUp() override {
        auto session = std::make_shared<HttpSession>(8);
        session->set_ca_bundle((test_ca_dir() / "ca.pem").string());
        session->add_resolve(server.resolve_entry("localhost"));
        session->add_resolve(server.resolve_entry(kStoreHost));
        state = std::make_shared<BackupState>();
        state->session = session;
        state->portal_url = server.url("localhost", "/portal");
        state->global_token.set("tok-global");
        item.id = "abc123";
        item.title = "Parcels";
        item.type = "Feature Service";
        // Plenty of memory whatever the machine running the tests has left.
        set_memory_readings_for_testing([] { return MemoryReading{.total_kb = 1u << 24, .available_kb = 1u << 23}; });
    }

    void TearDown() override { set_memory_readings_for_testing(nullptr); }

    std::string portal_url(const std::string& path) const { return server.url("localhost", path); }
    void session_resolve(const std::string& host) { state->session->add_resolve(server.resolve_entry(host)); }
    std::string target(const std::string& name) const { return (dir / name).string(); }
    std::vector<RawRequest> gets(const std::string& path) const {
        std::vector<RawRequest> out;
        for (auto& r : server.requests(path))
            if (r.method == "GET") out.push_back(r);
        return out;
    }
    int one_second_sleeps() {
        int n = 0;
        for (double s : clock->sleeps()) n += s == 1.0;
        return n;
    }

    ScopedFakeClock clock;
    ScopedLogCapture logs;
    DownloadServer server;
    TempDir dir{"vellumir-dl"};
    std::shared_ptr<BackupState> state;
    PortalItem item;
};

TEST_F(DownloadDriver, ResumesAfterEarlyCloseFromTheBytesOnDisk) {
    const std::string body = blob(200000);
    server.serve("/data/a.bin", body, {Step::cut_after(70000)});
    EXPECT_EQ(download_with_resume(state, portal_url("/data/a.bin"), target("a.bin"), item), "completed");
    EXPECT_EQ(read_file(target("a.bin")), body);
    auto g = gets("/data/a.bin");
    ASSERT_EQ(g.size(), 2u);
    EXPECT_FALSE(g[0].range_start());
    EXPECT_EQ(g[1].range_start(), 70000u);
    EXPECT_EQ(g[1].param("token"), "tok-global");
    EXPECT_TRUE(logs->has("IncompleteRead: ", logging::WARNING)) << logs->all();
    // One back-off after the first failure (4 s), then the completion pause.
    EXPECT_EQ(clock->sleeps().front(), 4.0);
}

TEST_F(DownloadDriver, RestartsWhenTheServerIgnoresTheRange) {
    const std::string body = blob(100000, 3);
    server.serve("/data/b.bin", body, {Step::cut_after(30000), Step::ignore_range()});
    EXPECT_EQ(download_with_resume(state, portal_url("/data/b.bin"), target("b.bin"), item), "completed");
    EXPECT_EQ(read_file(target("b.bin")), body);
    EXPECT_EQ(logs->find("Server returned 200 (not 206) for Range request on Parcels (Feature Service). Restarting "
                         "from scratch.")
                  .size(),
              1u);
}

TEST_F(DownloadDriver, A206FromTheWrongOffsetOrAnUnreadableRangeIsNotAppended) {
    const std::string body = blob(100000, 4);
    const auto part = [&](std::string range) {
        return Step::answer(206, body.substr(30000), {{"Content-Range", std::move(range)}});
    };
    struct Case {
        const char* name;
        Step second;
    };
    // Long runs of digits or blanks, as a broken server may send, are read without running out of stack.
    const Case cases[] = {
        {"wrong offset", Step::wrong_range(50000)},
        {"a start of 60,000 digits", part("bytes " + std::string(60000, '3') + "-99999/100000")},
        {"60,000 blanks before the start", part("bytes" + std::string(60000, ' ') + "x-99999/100000")},
        {"a total of 60,000 digits", part("bytes 40000-99999/" + std::string(60000, '1'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = std::string("/data/w-") + std::to_string(&c - cases) + ".bin";
        server.serve(path, body, {Step::cut_after(30000), c.second});
        const auto file = target("w-" + std::to_string(&c - cases) + ".bin");
        EXPECT_EQ(download_with_resume(state, portal_url(path), file, item), "completed");
        EXPECT_EQ(read_file(file), body);
        auto g = gets(path);
        ASSERT_EQ(g.size(), 3u);
        EXPECT_FALSE(g[2].range_start());  // started over from byte 0
    }
}

struct RateCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int expected_wait;
    int status = 429;  // or 503: unavailable for a while, which is waited for alike
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateLimit : public DownloadDriver, public ::testing::WithParamInterface<RateCase> {};

TEST_P(RateLimit, WaitsClampedSeconds) {
    const std::string body = blob(1000);
    server.serve("/data/r.bin", body, {Step::answer(GetParam().status, "slow down", GetParam().headers)});
    EXPECT_EQ(download_with_resume(state, portal_url("/data/r.bin"), target("r.bin"), item), "completed");
    EXPECT_EQ(one_second_sleeps(), GetParam().expected_wait);
    EXPECT_TRUE(logs->has("Portal rate-limited the download of Parcels; waiting " +
                          std::to_string(GetParam().expected_wait) + "s before retrying."));
}

INSTANTIATE_TEST_SUITE_P(
    Waits, RateLimit,
    ::testing::Values(RateCase{"NoHeader", {}, 4}, RateCase{"Plain", {{"Retry-After", "7"}}, 7},
                      RateCase{"Huge", {{"Retry-After", "900"}}, 300}, RateCase{"Negative", {{"Retry-After", "-5"}}, 1},
                      RateCase{"Date", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 4},
                      // A date still ahead is waited for, up to the cap.
                      RateCase{"DateAhead", {{"Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 300},
                      RateCase{"UnavailableNoHeader", {}, 4, 503},
                      RateCase{"UnavailablePlain", {{"Retry-After", "25"}}, 25, 503},
                      RateCase{"UnavailableDateAhead", {{"Retry-After", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 300, 503}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadDriver, RateLimitWaitEndsOnCancellation) {
    server.serve("/data/c.bin", blob(10), {Step::answer(429, "", {{"Retry-After", "300"}})});
    std::atomic<bool> stop{false};
    std::thread canceller([&] {
        while (!stop && one_second_sleeps() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state->_cancelled = true;
    });
    EXPECT_EQ(download_with_resume(state, portal_url("/data/c.bin"), target("c.bin"), item), "cancelled");
    stop = true;
    canceller.join();
    EXPECT_LT(one_second_sleeps(), 300);
}

struct TokenCase {
    int answers_498;
    std::string result;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.answers_498 << " answers 498"; }

class ExpiredToken : public DownloadDriver, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(ExpiredToken, SurvivesTwoAnswersAndFailsOnTheThird) {
    const std::string body = blob(5000);
    std::vector<Step> script(static_cast<std::size_t>(GetParam().answers_498), Step::answer(498, "{}"));
    server.serve("/data/t.bin", body, script);
    // The first 498 rebuilds the URL with the run's token; the second renews it by signing in
    // again with the run's password, which answers the same token.
    server.serve("/portal/sharing/rest/generateToken", R"({"token": "tok-renewed", "expires": 4102444800000})");
    state->global_token.set("tok-renewed");
    state->username = "admin";
    state->password = Secret("admin-password");
    state->is_agol = false;
    // Handled 498 answers use no attempt: a budget of one attempt is enough.
    const auto result = download_with_resume(state, portal_url("/data/t.bin?f=json&token=tok-old"), target("t.bin"),
                                             item, 4096, 256, 4096, 1);
    EXPECT_EQ(result, GetParam().result);
    const auto g = gets("/data/t.bin");
    EXPECT_EQ(g.size(), static_cast<std::size_t>(std::min(GetParam().answers_498, 2) + 1));
    for (const auto& r : g) EXPECT_EQ(r.param("token"), "tok-renewed");
    const auto renewals = server.requests("/portal/sharing/rest/generateToken");
    EXPECT_EQ(renewals.size(), GetParam().answers_498 >= 2 ? 1u : 0u);
    for (const auto& r : renewals) EXPECT_EQ(r.method, "POST");
    if (GetParam().result == "failed")
        EXPECT_TRUE(logs->has("Token retry for Parcels (Feature Service) download failed twice."));
    else
        EXPECT_EQ(read_file(target("t.bin")), body);
}

INSTANTIATE_TEST_SUITE_P(Answers, ExpiredToken,
                         ::testing::Values(TokenCase{1, "completed"}, TokenCase{2, "completed"}, TokenCase{3, "failed"}));

// A 498 from a host the run sends no token to (refused, or its check undecided) ends the download
// at once with the reason: no token would go there, so none is asked for. The refusal comes as the
// HTTP status or as the error envelope with HTTP 200 (498 or 499); either way nothing of it is
// written, neither as the file nor left beside it, and the item carries the reason its row names.
TEST_F(DownloadDriver, A498FromAHostTheRunSendsNoTokenEndsItWithoutAskingForAToken) {
    struct Host {
        const char* name;
        std::string host;
        std::string path;
        std::string reason;
    };
    const Host hosts[] = {
        {"a host without a server root", "other.localhost", "/data/w.bin",
         "token withheld from other.localhost: not a server federated with the portal"},
        {"a server whose rest/info answers 503", "server.localhost", "/server/rest/services/X/FeatureServer/replicafiles/w.zip",
         "token withheld from server.localhost: its federation could not be checked (its rest/info answered HTTP 503)"},
    };
    struct Answer {
        const char* name;
        Step step;
        int code;
    };
    const Answer answers[] = {
        {"HTTP 498", Step::answer(498, R"({"error": {"code": 498, "message": "Invalid token."}})"), 498},
        {"498 in an envelope with HTTP 200",
         Step::answer(200, R"({"error": {"code": 498, "message": "Invalid token.", "details": []}})",
                      {{"Content-Type", "application/json"}}),
         498},
        {"499 in an envelope with HTTP 200, after blanks",
         Step::answer(200, "\r\n  " R"({"error": {"code": 499, "message": "Token Required", "details": []}})"), 499},
    };
    server.serve("/portal/sharing/rest/generateToken", R"({"token": "tok-renewed", "expires": 4102444800000})");
    // Busy at every try: the check stays undecided however soon it is asked again.
    server.serve("/server/rest/info", "{}", {Step::answer(503, "busy"), Step::answer(503, "busy"), Step::answer(503, "busy")});
    state->username = "admin";
    state->password = Secret("admin-password");
    state->is_agol = false;
    state->token_router->set_portal_servers(FederatedServers::unread());
    open_token_routes(*state, state->portal_url);
    int n = 0;
    for (const auto& h : hosts) {
        session_resolve(h.host);
        for (const auto& a : answers) {
            SCOPED_TRACE(std::string(h.name) + ", " + a.name);
            server.serve(h.path, blob(5000), {a.step});
            item.id = "w" + std::to_string(++n);
            const auto folder = dir / item.id;
            fs::create_directories(folder);
            const auto save_path = (folder / (item.id + fs::path(h.path).extension().string())).string();
            const auto before = gets(h.path).size();
            const auto result = download_with_resume(state, server.url(h.host, h.path), save_path, item, 4096, 256, 4096, 3);
            EXPECT_EQ(result, "failed");
            const auto g = gets(h.path);
            ASSERT_EQ(g.size(), before + 1) << "not tried again";
            EXPECT_FALSE(g.back().param("token")) << "no token of any kind";
            EXPECT_TRUE(server.requests("/portal/sharing/rest/generateToken").empty()) << "nothing renewed";
            EXPECT_EQ(state->global_token.get(), "tok-global");
            EXPECT_EQ(state->token_withheld_items[item.id], h.reason);
            EXPECT_TRUE(logs->has("refused without a token (" + std::to_string(a.code) + "): " + h.reason, logging::ERROR))
                << logs->all();
            EXPECT_TRUE(fs::is_empty(folder)) << "nothing of the refusal is written";
        }
    }
}

// The hold that keeps a refusal out of the file lets every other answer of such a host through
// whole: JSON data that is no refusal, a body longer than any envelope, binary data.
TEST_F(DownloadDriver, DataFromAHostTheRunSendsNoTokenIsWrittenWhole) {
    std::string long_json = R"({"features": [)";
    while (long_json.size() < (200 << 10)) long_json += R"({"attributes": {"OBJECTID": 1}}, )";
    long_json += "{}]}";
    const std::pair<const char*, std::string> bodies[] = {
        {"a small JSON file", R"({"type": "FeatureCollection", "features": []})"},
        {"JSON longer than the hold", long_json},
        {"binary data", blob(300000)},
    };
    state->is_agol = false;
    state->token_router->set_portal_servers(FederatedServers::unread());
    open_token_routes(*state, state->portal_url);
    session_resolve("other.localhost");
    int n = 0;
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        const std::string path = "/data/d" + std::to_string(++n) + ".json";
        server.serve(path, body);
        const auto save_path = target("d" + std::to_string(n) + ".json");
        EXPECT_EQ(download_with_resume(state, server.url("other.localhost", path), save_path, item), "completed");
        EXPECT_EQ(read_file(save_path), body);
        EXPECT_TRUE(token_withheld(*state, server.url("other.localhost", path))) << "the host got no token";
    }
    std::lock_guard lock(state->threadLock);
    EXPECT_TRUE(state->token_withheld_items.empty());
}

class FailingStatus : public DownloadDriver, public ::testing::WithParamInterface<int> {};

TEST_P(FailingStatus, FailsAtOnce) {
    server.serve("/data/f.bin", blob(100), {Step::answer(GetParam(), "nope")});
    EXPECT_EQ(download_with_resume(state, portal_url("/data/f.bin"), target("f.bin"), item), "failed");
    EXPECT_EQ(gets("/data/f.bin").size(), 1u);
    EXPECT_EQ(logs->find("Failed to download Parcels (Feature Service). HTTP Status: " + std::to_string(GetParam()),
                         logging::ERROR)
                  .size(),
              1u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailingStatus, ::testing::Values(403, 404, 500));

struct GrowthCase {
    std::uint64_t cut;
    std::string result;
};
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << "cut at " << c.cut; }

class Growth : public DownloadDriver, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(Growth, AboveOneMebibyteEarnsAnAttempt) {
    const std::string body = blob(3 * 1048576);
    server.serve("/data/g.bin", body, {Step::cut_after(GetParam().cut)});
    const auto result =
        download_with_resume(state, portal_url("/data/g.bin"), target("g.bin"), item, 4096, 256, 4096, 1);
    EXPECT_EQ(result, GetParam().result);
    if (result == "completed") {
        EXPECT_TRUE(logs->has("Download progressed (+1 MB). Extending retry limit to 2 for Parcels (Feature Service)"));
        EXPECT_EQ(read_file(target("g.bin")), body);
    } else {
        EXPECT_TRUE(logs->has("Download failed after 1 attempts: Parcels (Feature Service)"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, Growth,
                         ::testing::Values(GrowthCase{1048576 + 512 * 1024, "completed"}, GrowthCase{1048576, "failed"}));

TEST_F(DownloadDriver, TwoThreadsOnOneTargetSerialise) {
    const std::string body = blob(300000, 9);
    server.serve("/data/s.bin", body, {Step::stall(1000)});
    const std::string path = target("s.bin");
    std::string first, second;
    std::thread a([&] { first = download_with_resume(state, portal_url("/data/s.bin"), path, item); });
    ASSERT_TRUE(server.wait_for_stall(std::chrono::seconds(5)));
    std::thread b([&] { second = download_with_resume(state, portal_url("/data/s.bin"), path, item); });
    // The second download waits for the path lock: no request of its own yet.
    EXPECT_TRUE(wait_until([&] { return download::detail::_target_lock_users(path) == 2; }));
    EXPECT_EQ(server.requests("/data/s.bin").size(), 2u);  // the first one's HEAD and GET
    server.release_stalls();
    a.join();
    b.join();
    EXPECT_EQ(first, "completed");
    EXPECT_EQ(second, "completed");  // found the whole file at the probe, no GET
    EXPECT_EQ(gets("/data/s.bin").size(), 2u);
    EXPECT_EQ(read_file(path), body);
    EXPECT_EQ(download::detail::_target_lock_users(path), 0);
    EXPECT_EQ(download::detail::_target_lock_count(), 0u);
}

// Long names are shortened to fit the path limits before anything is written. The lock guards
// the shortened path: two names that shorten to one file are serialised (the second waits, then
// replaces the first's whole file with its own), while names that keep distinct item ids stay
// two files downloaded side by side.
struct LongNameCase {
    const char* name;
    std::string id_a, id_b, suffix_a, suffix_b;  // each name is a long title and its suffix
    bool one_file;
    friend void PrintTo(const LongNameCase& c, std::ostream* os) { *os << c.name; }
};

class LongNames : public DownloadDriver, public ::testing::WithParamInterface<LongNameCase> {};

TEST_P(LongNames, AreLockedAsTheyAreWritten) {
    const auto& c = GetParam();
    const std::string title(300, 'T');
    const std::string name_a = title + c.suffix_a, name_b = title + c.suffix_b;
    const std::string body_a = blob(300000, 3), body_b = blob(200000, 4);
    server.serve("/data/a.bin", body_a, {Step::stall(1000)});
    server.serve("/data/b.bin", body_b);
    PortalItem a = item, b = item;
    a.id = c.id_a;
    b.id = c.id_b;
    const auto fitted = [&](const std::string& name, const PortalItem& it) {
        const auto [d, n, changed] = ensure_path_fits(dir.path().string(), name, it);
        EXPECT_TRUE(changed);
        return (fs::path(d) / n).string();
    };
    const std::string path_a = fitted(name_a, a), path_b = fitted(name_b, b);
    ASSERT_EQ(path_a == path_b, c.one_file);

    std::string first, second;
    std::thread ta([&] { first = download_with_resume(state, portal_url("/data/a.bin"), target(name_a), a); });
    ASSERT_TRUE(server.wait_for_stall(std::chrono::seconds(5)));
    std::thread tb([&] { second = download_with_resume(state, portal_url("/data/b.bin"), target(name_b), b); });
    if (c.one_file) {
        // The second waits for the lock of the file it would write: no request of its own yet.
        EXPECT_TRUE(wait_until([&] { return download::detail::_target_lock_users(path_a) == 2; }));
        EXPECT_TRUE(server.requests("/data/b.bin").empty());
    } else {
        tb.join();  // its own file: it does not wait for the stalled one
        EXPECT_EQ(second, "completed");
    }
    server.release_stalls();
    ta.join();
    if (tb.joinable()) tb.join();
    EXPECT_EQ(first, "completed");
    EXPECT_EQ(second, "completed");
    if (c.one_file) {
        EXPECT_TRUE(read_file(path_a) == body_b) << "the later download's whole file";
        EXPECT_TRUE(logs->has("Discarded a partial file left by a different export before re-downloading"));
    } else {
        EXPECT_TRUE(read_file(path_a) == body_a);
        EXPECT_TRUE(read_file(path_b) == body_b);
    }
    EXPECT_EQ(download::detail::_target_lock_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Shortened, LongNames,
    ::testing::Values(LongNameCase{"SameItemNamesShortenAlike", "abc123", "abc123", "A.bin", "B.bin", true},
                      LongNameCase{"DistinctItemsKeepTheirIds", "abc123", "def456", "_abc123.bin", "_def456.bin", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadDriver, SupersededDownloadLeavesTheWinnersFileAlone) {
    server.serve("/data/x.zip", blob(1000));
    const std::string winner = "the winner's archive";
    write_file(target("x.zip"), winner);
    state->item_registry->register_item(item);
    state->item_registry->update_status(item.id, ItemStatus::SUCCESS);
    EXPECT_EQ(download_with_resume(state, portal_url("/data/x.zip"), target("x.zip"), item), "superseded");
    EXPECT_EQ(read_file(target("x.zip")), winner);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadDriver, FallbackSuccessDoesNotSupersede) {
    const std::string body = blob(1000);
    server.serve("/data/y.bin", body);
    state->item_registry->register_item(item);
    state->item_registry->update_status(item.id, ItemStatus::SUCCESS);
    state->item_registry->get(item.id)->gpkg_only = true;
    EXPECT_EQ(download_with_resume(state, portal_url("/data/y.bin"), target("y.bin"), item), "completed");
    EXPECT_EQ(read_file(target("y.bin")), body);
}

TEST_F(DownloadDriver, SupersededWhileWaitingForThePathLock) {
    server.serve("/data/p.bin", blob(50000), {Step::stall(100)});
    const std::string path = target("p.bin");
    std::string first, second;
    std::thread a([&] { first = download_with_resume(state, portal_url("/data/p.bin"), path, item); });
    ASSERT_TRUE(server.wait_for_stall(std::chrono::seconds(5)));
    PortalItem other = item;
    std::thread b([&] { second = download_with_resume(state, portal_url("/data/p.bin?other=1"), path, other); });
    EXPECT_TRUE(wait_until([&] { return download::detail::_target_lock_users(path) == 2; }));
    state->item_registry->register_item(item);
    state->item_registry->update_status(item.id, ItemStatus::SUCCESS);
    server.release_stalls();
    a.join();
    b.join();
    EXPECT_EQ(second, "superseded");
}

// A download waits for another attempt to let go of its file only as long as someone waits for
// the download: the run's cancellation, and its route's time limit passing, end the wait.
TEST_F(DownloadDriver, TheWaitForAFileAnotherAttemptHoldsEndsOnCancellationAndAtTheTimeLimit) {
    server.serve("/data/l.bin", blob(1000));
    const std::string path = target("l.bin");
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "time limit");
        state->_cancelled = false;
        std::optional<download::DownloadTargetLock> held;
        held.emplace(path, std::nullopt);  // another attempt at the same file
        auto outcome = std::make_shared<std::atomic<int>>(0);  // 1: "cancelled", 2: anything else
        auto attempt = [state = state, url = portal_url("/data/l.bin"), path, item = item, outcome](const CancelToken&) {
            const auto result = download_with_resume(state, url, path, item);
            *outcome = result == "cancelled" ? 1 : 2;
            return result;
        };
        std::thread waiter([&] {
            if (cancel) {
                attempt(CancelToken());
                return;
            }
            TimedCall call;
            call.folder = dir.path().string();
            call.operation = "download_static";
            call.item_id = item.id;
            EXPECT_TRUE(run_with_timeout<std::string>(timeout(30.0), call, attempt).timed_out());
        });
        if (cancel) {
            EXPECT_TRUE(wait_until([&] { return download::detail::_target_lock_users(path) == 2; }));
            state->_cancelled = true;
        }
        const bool ended = wait_until([&] { return outcome->load() != 0; });
        held.reset();
        waiter.join();
        EXPECT_TRUE(ended) << "the download still waits for the file";
        EXPECT_EQ(outcome->load(), 1);
        EXPECT_TRUE(gets("/data/l.bin").empty());
    }
}

TEST_F(DownloadDriver, CancelledDownloadRemovesItsPartialFileQuickly) {
    server.serve("/data/k.bin", blob(500000), {Step::stall(20000)});
    const std::string path = target("k.bin");
    std::string result;
    std::thread a([&] { result = download_with_resume(state, portal_url("/data/k.bin"), path, item); });
    ASSERT_TRUE(server.wait_for_stall(std::chrono::seconds(5)));
    // The server has sent its bytes; the partial file exists once the client has read some.
    const bool started = wait_until([&] { return fs::exists(path); });
    const auto t0 = std::chrono::steady_clock::now();
    state->_cancelled = true;
    a.join();
    const auto took = std::chrono::steady_clock::now() - t0;
    server.release_stalls();
    EXPECT_TRUE(started);
    EXPECT_EQ(result, "cancelled");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_LT(took, std::chrono::seconds(10)) << "well before the server's 20 s stall ends";
    EXPECT_TRUE(logs->has("Deleted incomplete download: " + path)) << logs->all();
}

// A download that trickles in below the rate floor ends as a read time-out does: the attempt is
// retried from the bytes on disk, and the download fails once its attempts are spent, long before
// the trickle (8 s an attempt) would have finished.
TEST_F(DownloadDriver, ATrickleBelowTheRateFloorEndsLikeAReadTimeout) {
    set_stream_rate_floor({1024, 0.25});
    struct Restore {
        ~Restore() { set_stream_rate_floor(kStreamRateFloor); }
    } restore;
    server.serve("/data/t.bin", blob(400), {Step::trickle(20), Step::trickle(20)});
    EXPECT_EQ(download_with_resume(state, portal_url("/data/t.bin"), target("t.bin"), item, 4096, 256, 4096, 2),
              "failed");
    const auto g = gets("/data/t.bin");
    ASSERT_EQ(g.size(), 2u);
    EXPECT_TRUE(g[1].range_start().has_value()) << "the second attempt resumes from the bytes on disk";
    EXPECT_EQ(logs->find("less than 1024 bytes a second for 0.25 s").size(), 2u) << logs->all();
    EXPECT_TRUE(logs->has("Download failed after 2 attempts: Parcels (Feature Service)", logging::ERROR)) << logs->all();
}

// A download on a route's worker stops once the route's time limit gives up on that worker: the
// transfer ends as cancelled and its partial file is removed, instead of holding the worker until
// the server's 20 s stall ends.
TEST_F(DownloadDriver, AbandonedAtTheRouteTimeLimitTheDownloadStops) {
    server.serve("/data/w.bin", blob(500000), {Step::stall(20000)});
    const std::string path = target("w.bin");
    struct Outcome {
        std::atomic<bool> done{false};
        std::string result;
    };
    auto outcome = std::make_shared<Outcome>();
    TimedCall call;
    call.folder = dir.path().string();
    call.operation = "download_static";
    call.item_id = item.id;
    const auto answer = run_with_timeout<std::string>(
        timeout(30.0), call,
        [state = state, url = portal_url("/data/w.bin"), path, item = item, outcome](const CancelToken&) {
            outcome->result = download_with_resume(state, url, path, item);
            outcome->done = true;
            return outcome->result;
        });
    EXPECT_TRUE(answer.timed_out());
    const bool stopped = wait_until([&] { return outcome->done.load(); });
    server.release_stalls();
    ASSERT_TRUE(stopped) << "the abandoned download is still running";
    EXPECT_EQ(outcome->result, "cancelled");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(DownloadDriver, WinnerRecordedMidStreamStopsTheWriteAtTheNextCheck) {
    // Pieces of 384 KiB: the superseded checks fall before pieces 23 and 45 (after 8448 KiB
    // more each time). The winner is recorded between them, while piece 29 is on its way.
    state->item_registry->register_item(item);
    int memory_tests = 0;  // once before the attempt, then once per piece
    const ScopedMemoryHooks hooks({.pressure_ok =
                                       [&] {
                                           if (++memory_tests == 30)
                                               state->item_registry->update_status(item.id, ItemStatus::SUCCESS);
                                           return true;
                                       },
                                   .chunk_kb = [] { return 384; }});
    const std::string body = blob(20 * 1048576, 5);
    server.serve("/data/m.bin", body);
    const std::string path = target("m.bin");
    EXPECT_EQ(download_with_resume(state, portal_url("/data/m.bin"), path, item), "superseded");
    const std::string written = read_file(path);
    EXPECT_EQ(written.size(), 44u * 384 * 1024);  // piece 45 is not written
    EXPECT_TRUE(written == body.substr(0, written.size()));  // no diff of mebibytes on failure
    EXPECT_EQ(memory_tests, 1 + 44);
    EXPECT_EQ(gets("/data/m.bin").size(), 1u);
    EXPECT_TRUE(logs->has("Another export attempt completed Parcels (Feature Service) mid-stream; stopping this write.",
                          logging::INFO));
}

TEST_F(DownloadDriver, JsonRedirectIsFollowedWithoutTheToken) {
    ZipWriter zw;
    zw.add("data/a.txt", "hello").add("data/b.txt", "world");
    const std::string archive = zw.bytes();
    const std::string store_url = server.url(kStoreHost, "/c/result.zip") + "?sv=2020&sig=abc";
    server.serve("/export/result.zip", blob(10),
                 {Step::answer(200, R"({"resultUrl": ")" + store_url + R"("})")});
    server.serve("/c/result.zip", archive);
    server.configure("/c/result.zip", [](Resource& r) { r.refuse_token = true; });
    EXPECT_EQ(download_with_resume(state, portal_url("/export/result.zip"), target("r.zip"), item), "completed");
    EXPECT_EQ(read_file(target("r.zip")), archive);
    const auto store = gets("/c/result.zip");
    ASSERT_EQ(store.size(), 1u);
    EXPECT_FALSE(store[0].param("token"));
    EXPECT_EQ(store[0].host, kStoreHost);
    EXPECT_EQ(gets("/export/result.zip").at(0).param("token"), "tok-global");
    // Nothing the log shows carries the token.
    EXPECT_EQ(logs->all().find("tok-global"), std::string::npos);
}

// Item data and results are often served from a cloud store the portal redirects to: the
// download follows, and the token goes on only to a trusted host over https, whatever the
// Location carries.
TEST_F(DownloadDriver, ARedirectTakesTheTokenOnlyWhereTheRuleLetsIt) {
    struct Case {
        const char* name;
        std::string location;
        std::string lands;                        // the path the file is read from
        std::optional<std::string> token_there;  // the token that reached it
    };
    session_resolve("other.localhost");
    const Case cases[] = {
        {"a cloud store", server.url(kStoreHost, "/c/store.bin") + "?sv=2020&sig=abc", "/c/store.bin", std::nullopt},
        {"the portal's own host", server.url("localhost", "/moved/own.bin"), "/moved/own.bin", "tok-global"},
        {"another host, the Location keeping the token",
         server.url("other.localhost", "/x/other.bin") + "?token=tok-global",
         "/x/other.bin", std::nullopt},
    };
    const std::string body = blob(5000, 11);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string from = "/data/moved" + std::to_string(++n) + ".bin";
        server.serve(from, "", std::vector<Step>(4, Step::answer(302, "moved", {{"Location", c.location}})));
        server.serve(c.lands, body);
        if (!c.token_there) server.configure(c.lands, [](Resource& r) { r.refuse_token = true; });
        const std::string file = target("moved" + std::to_string(n) + ".bin");
        EXPECT_EQ(download_with_resume(state, portal_url(from), file, item), "completed");
        EXPECT_TRUE(read_file(file) == body);  // no diff of binary bytes on failure
        const auto there = server.requests(c.lands);
        ASSERT_FALSE(there.empty());
        for (const auto& r : there) EXPECT_EQ(r.param("token"), c.token_there) << r.method;
        EXPECT_EQ(gets(from).at(0).param("token"), "tok-global");
    }
}

// A presigned URL is a credential to the exported data: whatever form its signature takes, no
// secret value of it reaches the log.
TEST_F(DownloadDriver, PresignedRedirectUrlsAreLoggedRedacted) {
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> secrets;
    } cases[] = {
        {"amazon_s3",
         "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20240101%2Fus-east-1%2Fs3%2Faws4_request"
         "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host"
         "&X-Amz-Signature=3f1c0ffee5e1f4c0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718",
         {"AKIAIOSFODNN7EXAMPLE", "aws4_request", "3f1c0ffee5e1f4c0a1b2c3d4e5f6"}},
        {"amazon_s3_session", "X-Amz-Security-Token=FwoGZXIvYXdzEBYaDSESSIONTOKEN&X-Amz-Signature=77aa88bb99cc",
         {"FwoGZXIvYXdzEBYaDSESSIONTOKEN", "77aa88bb99cc"}},
        {"azure_sas", "sv=2020-08-04&se=2030-01-01T00%3A00%3A00Z&sr=b&sp=r&sig=Zm9vYmFyU0lHTkFUVVJF%3D",
         {"Zm9vYmFyU0lHTkFUVVJF"}},
    };
    ZipWriter zw;
    zw.add("data/a.txt", "hello");
    const std::string archive = zw.bytes();
    server.serve("/c/result.zip", archive);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string signed_url = server.url(kStoreHost, "/c/result.zip") + "?" + c.query;
        server.serve("/export/" + std::string(c.name) + ".zip", blob(10),
                     {Step::answer(200, R"({"resultUrl": ")" + signed_url + R"("})")});
        const std::string path = target(std::string(c.name) + ".zip");
        EXPECT_EQ(download_with_resume(state, portal_url("/export/" + std::string(c.name) + ".zip"), path, item),
                  "completed");
        const std::string shown = logs->all();
        EXPECT_TRUE(logs->has("Found redirect URL in JSON response: " + server.url(kStoreHost, "/c/result.zip") + "?"))
            << shown;
        EXPECT_TRUE(logs->has("Following redirect URL for Parcels: " + server.url(kStoreHost, "/c/result.zip") + "?"))
            << shown;
        for (const auto& secret : c.secrets) EXPECT_FALSE(logs->any_contains(secret)) << secret << "\n" << shown;
    }
}

struct BodyCase {
    const char* name;
    std::string file;
    std::string body;
    std::string result;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class NotData : public DownloadDriver, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(NotData, EndsTheDownload) {
    server.serve("/data/" + GetParam().file, GetParam().body);
    EXPECT_EQ(download_with_resume(state, portal_url("/data/" + GetParam().file), target(GetParam().file), item),
              GetParam().result);
    EXPECT_EQ(gets("/data/" + GetParam().file).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, NotData,
    ::testing::Values(
        BodyCase{"PermissionText", "p.zip", "Error: You do not have permissions to access this resource.", "permissions"},
        BodyCase{"HtmlSignInZip", "h.zip", "<!DOCTYPE html><html><body>Sign in</body></html>", "failed"},
        BodyCase{"HtmlSignInFile", "h.pdf", "\xEF\xBB\xBF\n<!DOCTYPE HTML><html><body>Sign in</body></html>", "failed"},
        BodyCase{"ErrorEnvelopeFile", "e.json", R"({"error": {"code": 429, "message": "Too many requests"}})", "failed"},
        BodyCase{"JsonSummaryZip", "j.zip", R"({"status": "Failed", "statusMessage": "Job expired"})", "failed"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadDriver, ThreeEmptyBodiesGiveUp) {
    server.serve("/data/e.bin", blob(5000), {Step::empty(), Step::empty(), Step::empty()});
    EXPECT_EQ(download_with_resume(state, portal_url("/data/e.bin"), target("e.bin"), item), "failed");
    EXPECT_EQ(gets("/data/e.bin").size(), 3u);
    EXPECT_TRUE(logs->has("Download for Parcels (Feature Service) returned no data on 3 consecutive attempts (0 of 5000 "
                          "bytes); giving up early.",
                          logging::ERROR));
}

TEST_F(DownloadDriver, BrokenChunkedBodyIsRetried) {
    const std::string body = blob(150000, 11);
    server.serve("/data/ch.bin", body, {Step::chunked_cut(40000)});
    EXPECT_EQ(download_with_resume(state, portal_url("/data/ch.bin"), target("ch.bin"), item), "completed");
    EXPECT_EQ(read_file(target("ch.bin")), body);
    EXPECT_TRUE(logs->has("ChunkedEncodingError: ", logging::WARNING)) << logs->all();
}

TEST_F(DownloadDriver, PlainHttpAndEmptyUrlsFailWithoutARequest) {
    for (const char* url : {"", "http://localhost/x.bin", "HTTPS://localhost/x.bin"}) {
        EXPECT_EQ(download_with_resume(state, url, target("n.bin"), item), "failed");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(target("n.bin")));
}

// A target that leaves the run's backup folder is refused before any folder is made or byte
// asked for; one inside it is written as usual.
TEST_F(DownloadDriver, TargetsOutsideTheBackupFolderAreRefused) {
    state->dirName = (dir / "backup").string();
    server.serve("/data/x.bin", "payload");
    const fs::path outside = dir / "outside";
    for (const auto& path : {dir / "backup" / "T" / ".." / ".." / "outside" / "x.bin", dir / "backup2" / "x.bin"}) {
        EXPECT_EQ(download_with_resume(state, portal_url("/data/x.bin"), path.string(), item), "failed") << path;
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(dir / "backup2"));
    EXPECT_TRUE(gets("/data/x.bin").empty());
    const fs::path inside = dir / "backup" / "T" / "x.bin";
    EXPECT_EQ(download_with_resume(state, portal_url("/data/x.bin"), inside.string(), item), "completed");
    EXPECT_EQ(read_file(inside), "payload");
}

TEST_F(DownloadDriver, DiskFullStopsTheRun) {
    TempDir dir("vellumir-full");
    const SmallDrive small(dir.path() / "drive", "1m");
    if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    server.serve("/data/big.bin", blob(3 * 1048576));
    const std::string path = (small.path() / "big.bin").string();
    state->disk_stop_reason.set("");
    try {
        download_with_resume(state, portal_url("/data/big.bin"), path, item);
        FAIL() << "expected the disk-full error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
    }
    EXPECT_TRUE(state->disk_stop.load());
    EXPECT_TRUE(state->_cancelled.load());
    EXPECT_EQ(state->disk_stop_reason.get(), "the drive ran out of space during a download");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logs->has("Disk full. Aborting download of Parcels (Feature Service).", logging::CRITICAL));
}

}  // namespace
