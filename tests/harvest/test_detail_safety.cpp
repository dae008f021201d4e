// Where the token goes and what reaches the log, and attempts at one item writing its files at
// the same time.

#include "harvest/details.hpp"
#include "details_fixture.hpp"

#include "download/download.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DetailRun;
using testing::FakeItem;
using testing::FakeLayer;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeService;
using testing::ScopedLogCapture;

// Runs the harvest's detail fetchers against a fake organisation and inspects what they leave
// behind: the recorded requests, the log, the console and the written files. The first test places
// an item's service on a foreign host, calls the fetchers in turn, then sorts the recorded calls
// by host to see which carried a token. The second starts two threads on the same item while the
// test itself holds the lock on the target file, so both must queue behind it. The alternating
// answers make the final file show whether the writes overlapped.
TEST(DetailTokens, AServiceOnAnUntrustedHostNeverSeesTheToken) {
    DetailRun d;
    ScopedLogCapture logs;
    d.run.state->verbose = true;
    FakeService service;
    FakeLayer layer;
    layer.name = "Pipes";
    service.layers.push_back(layer);
    service.tables.push_back(FakeLayer{.id = 1, .name = "Inspections"});
    d.run.add_service_item("s9", "Pipes", service, testing::kForeignHost);
    d.run->with_org([](testing::FakeOrg& org) { org.find_item("s9")->thumbnail = "thumbnail/pipes.png"; });
    const auto item = d.fetch("s9");
    const auto first_token = d.run.token;
    d.run->expire_all_tokens();  // the first sharing request renews it

    _get_item_description(d.run.state, d.config, item, "s9", "Pipes", "");
    // The description call is the first after the expiry, so the renewal happens there. Dropping
    // its requests leaves only calls for which the renewed token is the one to expect.
    d.run->clear_requests();
    _download_thumbnail(d.run.state, d.config, item, "");
    _get_item_metadata(d.run.state, d.config, item, "s9", "Pipes", "");
    _get_item_relationships(d.run.state, d.config, item, "s9", "Pipes", "");
    EXPECT_FALSE(_contains_multipatch(d.run.state, item.url));
    _get_definitions(d.run.state, d.config, item, "s9", "Pipes", item.url, {"Hosted Service"}, "");

    const auto renewed = d.run.state->global_token.get();
    ASSERT_NE(renewed, first_token);
    std::size_t foreign = 0, sharing = 0;
    for (const auto& r : d.calls("")) {
        // rfind with position 0 matches only at the start, so this is a prefix test and a host
        // followed by a port still counts.
        if (r.host.rfind(testing::kForeignHost, 0) == 0) {
            ++foreign;
            EXPECT_TRUE(r.token.empty()) << r.path;
        } else if (r.path.rfind("/sharing/rest/content/items/s9", 0) == 0) {
            ++sharing;
            EXPECT_EQ(r.token, renewed) << r.path;
        }
    }
    // At least 7 foreign calls are required; with none recorded, the empty-token check in the loop
    // would pass without testing anything.
    EXPECT_GE(foreign, 1u + 3u + 3u) << "multipatch root, three admin and three service attempts";
    EXPECT_GE(sharing, 5u);
    EXPECT_TRUE(d.files().size() >= 2u) << "the thumbnail and the description";
    for (const auto& token : {first_token, renewed}) {
        EXPECT_FALSE(logs->any_contains(token));
        for (const auto& line : d.run.console()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

// Answers the item's JSON, long and short in turn, so that two interleaved writers would leave a
// mixture behind.
struct AlternatingItem {
    explicit AlternatingItem(DetailRun& d) {
        // Copies of the handler share one counter through the pointer, and it is atomic because
        // two threads may ask at once. Count 0 is even and gives the long body, count 1 the short
        // one.
        d.run->add_route("GET", "/sharing/rest/content/items/c1", [n = std::make_shared<std::atomic<int>>(0)](const FakeRequest&) {
            return FakeResponse::bytes((*n)++ % 2 ? R"({"id":"c1","title":"short"})"
                                                  : R"({"id":"c1","big":")" + std::string(40000, 'a') + "\"}",
                                       "application/json");
        });
    }
    // Only a complete long or complete short file passes. A short text written over the long one
    // without truncation would keep a tail of it and match neither.
    static bool whole(const std::string& file) {
        return file == "{\n   \"id\": \"c1\",\n   \"title\": \"short\"\n}" ||
               file == "{\n   \"id\": \"c1\",\n   \"big\": \"" + std::string(40000, 'a') + "\"\n}";
    }
};

TEST(DetailFilesConcurrency, AttemptsAtOneItemWriteItsFileOneAfterTheOther) {
    DetailRun d;
    const auto item = d.add(FakeItem{.id = "c1", .title = "Culverts", .type = "Web Map", .owner = "alice", .access = "org"});
    AlternatingItem answers(d);
    const auto target = d.backup() / "Web Map/Descriptions/Culverts_c1_desc.json";
    fs::create_directories(target.parent_path());

    std::vector<std::thread> attempts;
    {
        // Another writer (a download, an earlier attempt) holds the file.
        const auto held = download::download_target_lock(target.string());
        for (int i = 0; i < 2; ++i)
            attempts.emplace_back([&] { _get_item_description(d.run.state, d.config, item, "c1", "Culverts", ""); });
        const auto answered = [&] {
            const auto calls = d.calls("/content/items/c1$");
            return std::count_if(calls.begin(), calls.end(), [](const auto& r) { return r.status == 200; });
        };
        // Polls up to 400 times, 2 ms apart, so roughly 0.8 s at the least before giving up, and
        // stops as soon as both answers are in.
        for (int i = 0; i < 400 && answered() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(answered(), 2);
        // Time enough for both to write, were they not waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(fs::exists(target)) << "both attempts wait for the holder";
    }
    for (auto& t : attempts) t.join();
    EXPECT_TRUE(AlternatingItem::whole(d.read("Web Map/Descriptions/Culverts_c1_desc.json")));
}

}  // namespace
}  // namespace vellumir::harvest
