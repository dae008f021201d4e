// Where the token goes and what reaches the log, and attempts at one item writing its files at
// the same time.

#include "harvest/details/details.hpp"
#include "harvest/details/details_fixture.hpp"

#include "download/download.hpp"
#include "harvest/held_target.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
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

// The foreign service and the portal are called in one run, then every recorded request is sorted
// by host. Those to the foreign host must carry no token, those for the item's sharing paths must
// carry the current one. The log and the console are searched for both tokens at the end.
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
    // Kept before the renewal, because the old token must stay out of the log just as much as the
    // new one.
    const auto first_token = d.run.token;
    d.run->expire_all_tokens();  // the first sharing request renews it

    _get_item_description(d.run.state, d.config, item, "s9", "Pipes", "");
    // Drops the requests made around the renewal. What is recorded from here on was sent after it,
    // so each sharing request can be held to the renewed token; the one refused with the old token
    // would fail that check.
    d.run->clear_requests();
    _download_thumbnail(d.run.state, d.config, item, "");
    _get_item_metadata(d.run.state, d.config, item, "s9", "Pipes", "");
    _get_item_relationships(d.run.state, d.config, item, "s9", "Pipes", "");
    EXPECT_FALSE(_contains_multipatch(d.run.state, item.url));
    _get_definitions(d.run.state, d.config, item, "s9", "Pipes", item.url, {"Hosted Service"}, "");

    const auto renewed = d.run.state->global_token.get();
    // Without a real renewal both names would hold the same token, and the comparisons below could
    // not tell a stale token from a current one.
    ASSERT_NE(renewed, first_token);
    std::size_t foreign = 0, sharing = 0;
    for (const auto& r : d.calls("")) {
        // rfind(x, 0) == 0 means "starts with x", so whatever follows the host name, such as a
        // port, does not matter. Requests that match neither branch are not judged.
        if (r.host.rfind(testing::kForeignHost, 0) == 0) {
            ++foreign;
            EXPECT_TRUE(r.token.empty()) << r.path;
        } else if (r.path.rfind("/sharing/rest/content/items/s9", 0) == 0) {
            ++sharing;
            EXPECT_EQ(r.token, renewed) << r.path;
        }
    }
    // The checks in the loop pass trivially when nothing was requested, so these lower bounds
    // prove that both kinds of request took place. Here 1 + 3 + 3 gives at least 7.
    EXPECT_GE(foreign, 1u + 3u + 3u) << "multipatch root, three admin and three service attempts";
    EXPECT_GE(sharing, 5u);
    EXPECT_TRUE(d.files().size() >= 2u) << "the thumbnail and the description";
    for (const auto& token : {first_token, renewed}) {
        EXPECT_FALSE(logs->any_contains(token));
        for (const auto& line : d.run.console()) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
}

// Online runs ask the public portal's sharing API and portal runs their own portal, for every
// detail file; the token goes with each of them.
TEST(DetailAddresses, SharingRequestsGoToThePortalOfTheRun) {
    for (const bool is_agol : {true, false}) {
        DetailRun d(testing::auth_org(), is_agol);
        const std::string portal_host = is_agol ? testing::kPublicHost : "127.0.0.1";
        FakeService service;
        service.layers.push_back(FakeLayer{.id = 0, .name = "Roads"});
        d.run.add_service_item("s1", "Roads", service, is_agol ? testing::kServicesHost : "127.0.0.1");
        // Gives the item a thumbnail, metadata and data, so that the calls below have something to
        // fetch and the expected list of files is complete.
        d.run->with_org([](testing::FakeOrg& org) {
            auto* i = org.find_item("s1");
            i->thumbnail = "thumbnail/roads.png";
            i->metadata = "<metadata/>";
            i->data = json{{"layers", json::array({{{"id", 0}}})}};
        });
        const auto item = d.fetch("s1");
        // Lies inside the backup folder, so the definition files show up in d.files() under
        // "defs/".
        const auto defs = (d.backup() / "defs").string();

        _download_thumbnail(d.run.state, d.config, item, "");
        _get_item_description(d.run.state, d.config, item, "s1", "Roads", "");
        _get_item_metadata(d.run.state, d.config, item, "s1", "Roads", "");
        _get_item_relationships(d.run.state, d.config, item, "s1", "Roads", "");
        EXPECT_TRUE(_fetch_admin_def_and_data(d.run.state, item, "s1", "Roads", item.url, defs).def_written) << is_agol;
        _fetch_and_save_description(d.run.state, item, "s1", "Roads", defs);

        // Only the portal run has "/portal" in front of the sharing path. The recorded path keeps
        // it, while rest_path begins with "/sharing/" in both runs, which is why the loop filters
        // on one and compares the other.
        const std::string prefix = std::string(is_agol ? "" : "/portal") + "/sharing/rest/content/items/s1";
        // A multiset, since the number of requests counts but their order does not: the item's own
        // JSON ("") and "/relatedItems" are each expected twice.
        std::multiset<std::string> asked;
        for (const auto& r : d.calls("")) {
            // In the portal run the service is on the same address as the portal, so the host
            // cannot separate the two kinds of request; the path has to.
            if (r.rest_path.rfind("/sharing/", 0) != 0) continue;
            EXPECT_EQ(r.host.rfind(portal_host, 0), 0u) << r.host << " " << r.path;
            // Has to stop the test on a mismatch, because the substr below cuts off the prefix by
            // length and would throw on a shorter path.
            ASSERT_EQ(r.path.rfind(prefix, 0), 0u) << r.path;
            EXPECT_EQ(r.token, d.run.token) << r.path;
            asked.insert(r.path.substr(prefix.size()));
        }
        EXPECT_EQ(asked, (std::multiset<std::string>{"", "", "/data", "/info/metadata/metadata.xml",
                                                     "/info/thumbnail/roads.png", "/relatedItems", "/relatedItems"}))
            << is_agol;
        // No relationships file is expected although the call was made: the item has no related
        // items, and then none is written.
        EXPECT_EQ(d.files(), (std::vector<std::string>{"Feature Service/Descriptions/Roads_s1_desc.json",
                                                       "Feature Service/Descriptions/Roads_s1_metadata.xml",
                                                       "Feature Service/Thumbnails/s1.png", "defs/Roads_s1_data.json",
                                                       "defs/Roads_s1_def.json", "defs/Roads_s1_desc.json"}))
            << is_agol;
    }
}

// Titles, types and filing folders come from the portal: whatever they hold, every file lands
// inside the backup folder under a name made safe.
TEST(DetailPaths, PortalNamesNeverLeadOutOfTheBackupFolder) {
    auto org = testing::auth_org();
    // The target of the hostile item's relationship has to exist, so that there is something to
    // write into the relationships file.
    org.items.push_back(FakeItem{.id = "b1", .title = "Bridges", .type = "Feature Service", .owner = "alice", .access = "org"});
    FakeItem hostile{.id = "h1", .title = "../../Roads", .type = "../../Types", .owner = "alice", .access = "org"};
    hostile.thumbnail = "thumbnail/roads.png";
    hostile.metadata = "<metadata/>";
    hostile.related = {{"Map2Service", "b1"}};
    org.items.push_back(hostile);
    DetailRun d(org);
    const auto item = d.fetch("h1");
    // Shows that the type arrives from the portal unaltered. The names checked below are therefore
    // made safe when the files are written, not earlier.
    ASSERT_EQ(item.type, "../../Types");

    _download_thumbnail(d.run.state, d.config, item, "../..");
    _get_item_description(d.run.state, d.config, item, "h1", item.title, "../..");
    _get_item_metadata(d.run.state, d.config, item, "h1", item.title, "../..");
    _get_item_relationships(d.run.state, d.config, item, "h1", item.title, "../..");

    // The filing folder keeps its slashes as levels and each ".." becomes "_", so "../.." turns
    // into "_/_". In the type and the title the slashes themselves become "_", so "../../Types" is
    // the single folder name ".._.._Types".
    const std::string folder = "_/_/.._.._Types/";
    EXPECT_EQ(d.files(), (std::vector<std::string>{folder + "Descriptions/.._.._Roads_h1_desc.json",
                                                   folder + "Descriptions/.._.._Roads_h1_metadata.xml",
                                                   folder + "Descriptions/.._.._Roads_h1_relationships.json",
                                                   folder + "Thumbnails/h1.png"}));
    // Looks one level up as well: the backup folder must still be the only entry in its parent.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(d.backup().parent_path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"backup"});
}

// Answers the item's JSON, long and short in turn, so that two interleaved writers would leave a
// mixture behind.
struct AlternatingItem {
    // The counter sits behind a shared_ptr because the handler outlives this constructor and an
    // atomic cannot be copied along with a lambda. It starts at 0, so the first answer is the long
    // one, the second the short one, and so on.
    explicit AlternatingItem(DetailRun& d) {
        d.run->add_route("GET", "/sharing/rest/content/items/c1", [n = std::make_shared<std::atomic<int>>(0)](const FakeRequest&) {
            return FakeResponse::bytes((*n)++ % 2 ? R"({"id":"c1","title":"short"})"
                                                  : R"({"id":"c1","big":")" + std::string(40000, 'a') + "\"}",
                                       "application/json");
        });
    }
    // Accepts either answer, written with an indent of three spaces, since the order of the two
    // writers is not fixed. A file that mixes them, such as the short text followed by a rest of
    // the long one, matches neither.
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
            // The "$" keeps the count to the item's own JSON and leaves out longer paths below it.
            const auto calls = d.calls("/content/items/c1$");
            return std::count_if(calls.begin(), calls.end(), [](const auto& r) { return r.status == 200; });
        };
        // Polls for at most 400 times 2 ms. Two answers with status 200 mean that both attempts
        // have their content and only the write is left.
        for (int i = 0; i < 400 && answered() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // EXPECT and not ASSERT: leaving the test here would destroy threads that are not joined,
        // which ends the whole program.
        EXPECT_EQ(answered(), 2);
        // Time enough for both to write, were they not waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(fs::exists(target)) << "both attempts wait for the holder";
    }
    // Joined only after the block has released the lock. Inside it, this thread would wait for
    // attempts that are themselves waiting for the lock it holds.
    for (auto& t : attempts) t.join();
    EXPECT_TRUE(AlternatingItem::whole(d.read("Web Map/Descriptions/Culverts_c1_desc.json")));
}

// A detail file's wait for another attempt that holds it ends on the run's cancellation and at its
// bound, the file unwritten: an attempt nobody waits for does not wait on behind another.
TEST(DetailFilesConcurrency, TheWaitForAHeldFileEndsOnCancellationAndAtItsBound) {
    // Runs the same wait twice: once ended by cancelling the run, once left to reach its bound.
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "bound");
        DetailRun d;
        ScopedLogCapture logs;
        const auto item =
            d.add(FakeItem{.id = "c1", .title = "Culverts", .type = "Web Map", .owner = "alice", .access = "org"});
        const auto target = d.backup() / "Web Map/Descriptions/Culverts_c1_desc.json";
        fs::create_directories(target.parent_path());

        EXPECT_TRUE(testing::wait_ends_while_held(*d.run.state, target.string(), cancel, [&] {
            _get_item_description(d.run.state, d.config, item, "c1", "Culverts", "");
        })) << "the attempt still waits for the file";
        EXPECT_FALSE(fs::exists(target));
        // The end of the wait surfaces as an exception that the call catches and logs, so the
        // caller sees a normal return. The text is the same in both cases.
        EXPECT_TRUE(logs->any_contains("Could not write item description JSON for Culverts (c1). Exception: Cannot write "))
            << logs->all();
    }
}

}  // namespace
}  // namespace vellumir::harvest
