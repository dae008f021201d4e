// Every detail operation for every item of the bundled sample portal, served by the
// vellumir-sample-portal program over HTTPS, and the files a backup of it keeps beside its items.

#include "harvest/details/details.hpp"

#include "auth/auth.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/run/state.hpp"
#include "host/child_process.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildProcess;
using testing::TempDir;

// Runs the detail operations against a live sample portal and checks what they leave on disk. The
// fixture starts the portal as a child process, signs in and fills one shared BackupState; items()
// then lists the portal's content through the same session and token. The test feeds each item
// through the operations, which write below state_->dirName, and afterwards reads the files back
// by paths built from type, title and id.
constexpr const char* kWater = "5e1d0000000000000000000000000001";
constexpr const char* kParcels = "5e1d0000000000000000000000000002";
constexpr const char* kCityOverview = "5e1d0000000000000000000000000003";
constexpr const char* kAnnualReport = "5e1d0000000000000000000000000004";
constexpr const char* kForm = "5e1d0000000000000000000000000008";

class SampleDetails : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port. The address in use is known only from the first
        // line the program prints, which lands in portal.out and becomes the portal URL.
        portal_.emplace(std::vector<std::string>{std::string(VELLUMIR_BINARY_DIR) + "/bin/vellumir-sample-portal", "--port",
                                                 "0", "--https"},
                        tmp_ / "portal.out", tmp_ / "portal.err");
        const std::string base = testing::wait_for_first_line(tmp_ / "portal.out");
        // rfind with position 0 is a starts-with test. A fatal failure in SetUp keeps the test
        // body from running, and the message shows the portal's error output.
        ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << testing::read_file(tmp_ / "portal.err");

        state_ = std::make_shared<BackupState>();
        state_->session = std::make_shared<HttpSession>(4);
        // The portal speaks HTTPS, so the test authority has to be in place before the sign-in
        // below sends the first request.
        state_->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
        state_->is_agol = false;
        state_->portal_url = base;
        state_->username = "demo_admin";
        state_->password = Secret("Vellumir-Demo-2024!");
        state_->dirName = (tmp_ / "backup").string();
        fs::create_directories(state_->dirName);
        // Nothing else here fills global_token, which items() sends with its search. The sign-in
        // comes last because it needs the session, URL and account set above.
        ASSERT_FALSE(auth::create_token(state_, "sample details test", true, true).empty());
    }

    std::vector<PortalItem> items() {
        HttpRequest req;
        req.url = state_->portal_url + "/sharing/rest/search";
        req.params = {{"q", "*"}, {"num", "100"}, {"f", "json"}, {"token", state_->global_token.get()}};
        std::vector<PortalItem> out;
        // The parsed answer gets a name so that it outlives the loop, since at() returns a
        // reference into it. An answer without results makes at() throw, which fails the test.
        const auto answer = state_->session->request(req).json();
        for (const auto& r : answer.at("results")) out.push_back(PortalItem::from_json(r));
        return out;
    }

    std::string read(const std::string& relative) { return testing::read_file(fs::path(state_->dirName) / relative); }

    // Members are destroyed in reverse order, so the portal process goes before the folder that
    // holds its output files.
    TempDir tmp_{"vellumir-sample-details"};
    std::optional<ChildProcess> portal_;
    std::shared_ptr<BackupState> state_;
    BackupConfig config_;
};

TEST_F(SampleDetails, EveryItemGetsItsDetailFiles) {
    const auto all = items();
    // Guards the loops below, which would pass without checking anything on an empty list.
    ASSERT_GE(all.size(), 13u);
    // Item id to answer: true or false says whether the service has attachments, an empty optional
    // that no definition was read. Items skipped below get no entry.
    std::map<std::string, std::optional<bool>> definitions;
    for (const auto& item : all) {
        _download_thumbnail(state_, config_, item, "");
        _get_item_description(state_, config_, item, item.id, item.title, "");
        _get_item_metadata(state_, config_, item, item.id, item.title, "");
        _get_item_relationships(state_, config_, item, item.id, item.title, "");
        // The routes ask for definitions of feature services; the tile services' keywords would
        // send them to endpoints a tile service does not have.
        const auto& kw = item.typeKeywords;
        // A tile service with the Hosted Service keyword fails both halves and is skipped. A web
        // map without that keyword passes the second half and is expected to give an empty answer.
        if (item.type == "Feature Service" || std::find(kw.begin(), kw.end(), "Hosted Service") == kw.end())
            definitions[item.id] = _get_definitions(state_, config_, item, item.id, item.title, item.url, kw, "");
    }

    const std::string water = std::string("Feature Service/Descriptions/Water Mains_") + kWater;
    const std::string parcels = std::string("Feature Service/Descriptions/Parcels_") + kParcels;
    const std::string city = std::string("Web Map/Descriptions/City Overview_") + kCityOverview;
    const std::string form = std::string("Form/Descriptions/Hydrant Inspection Form_") + kForm;

    // Thumbnails of the three items that have one, typed by their format.
    EXPECT_EQ(read("Feature Service/Thumbnails/" + std::string(kWater) + ".png").rfind("\x89PNG", 0), 0u);
    EXPECT_EQ(read("Web Map/Thumbnails/" + std::string(kCityOverview) + ".jpg").rfind("\xff\xd8", 0), 0u);
    EXPECT_EQ(read("PDF/Thumbnails/" + std::string(kAnnualReport) + ".gif").rfind("GIF89a", 0), 0u);

    // A description for every item; metadata only where the item has it.
    for (const auto& item : all)
        EXPECT_TRUE(fs::exists(fs::path(state_->dirName) / item.type.str() / "Descriptions" / (item.title + "_" + item.id + "_desc.json")))
            << item.title;
    EXPECT_NE(read(water + "_metadata.xml").find("<resTitle>Water Mains</resTitle>"), std::string::npos);
    std::map<std::string, std::string> served;  // id -> the metadata the sample serves
    // The expected texts come from the sample's own data, so an item that gains metadata there is
    // checked without a change here.
    const auto org = json::parse(testing::read_file(testing::source_dir() / "examples" / "sample-org.json"));
    for (const auto& i : org.at("items"))
        if (i.contains("metadata")) served[i.at("id").get<std::string>()] = i.at("metadata").get<std::string>();
    std::set<std::string> kinds;
    for (const auto& item : all) {
        const auto path = fs::path(state_->dirName) / item.type.str() / "Descriptions" / (item.title + "_" + item.id + "_metadata.xml");
        const auto it = served.find(item.id);
        // Tested both ways: the file must exist for an item with metadata and must be absent for
        // one without.
        EXPECT_EQ(fs::exists(path), it != served.end()) << item.title;
        if (it == served.end()) continue;
        EXPECT_EQ(testing::read_file(path), it->second) << item.title;
        kinds.insert(item.type);
    }
    // Items of each kind whose route saves detail files.
    for (const char* kind : {"PDF", "CSV", "Web Map", "Dashboard"}) EXPECT_TRUE(kinds.contains(kind)) << kind;

    // Relationships in both directions.
    const auto form_rel = json::parse(read(form + "_relationships.json"));
    EXPECT_EQ(form_rel["forward"][0]["relationshipType"], "Survey2Service");
    EXPECT_EQ(form_rel["forward"][0]["relatedItemTitle"], "Water Mains");
    // The same link seen from its other end: forward on the form, reverse on the service.
    EXPECT_EQ(json::parse(read(water + "_relationships.json"))["reverse"][0]["relatedItemId"], kForm);
    const auto city_rel = json::parse(read(city + "_relationships.json"));
    EXPECT_EQ(city_rel["forward"][0]["relationshipType"], "Map2Service");
    EXPECT_EQ(city_rel["forward"][0]["relatedItemId"], kParcels);
    EXPECT_EQ(json::parse(read(parcels + "_relationships.json"))["reverse"][0]["relatedItemId"], kCityOverview);

    // Definitions of the two hosted services; the one with attachments says so.
    EXPECT_EQ(definitions[kWater], true);
    // An optional equals false only when it holds false, so an empty answer fails here too.
    EXPECT_EQ(definitions[kParcels], false);
    for (const auto& [title, id] : {std::pair{"Water Mains", kWater}, std::pair{"Parcels", kParcels}})
        for (const char* ending : {"_def.json", "_details.json", "_desc.json"})
            EXPECT_TRUE(fs::exists(fs::path(state_->dirName) / "Feature Service/Definitions" /
                                   (std::string(title) + "_" + id + ending)))
                << title << ending;
    // The sample's other hosted feature services declare no attachments; everything else has
    // no definition to read.
    std::set<std::string> hosted;
    for (const auto& item : all)
        if (item.type == "Feature Service") hosted.insert(item.id);
    for (const auto& [id, result] : definitions)
        if (id != kWater && id != kParcels) {
            if (hosted.count(id)) {
                // Accepts false as well as an empty answer; only a claim of attachments fails.
                EXPECT_NE(result, std::optional<bool>(true)) << id;
            } else {
                EXPECT_EQ(result, std::nullopt) << id;
            }
        }
    // The loop above visits only ids that have an entry, so a web map or form that never reached
    // _get_definitions would go unnoticed there.
    for (const char* id : {kWater, kParcels, kCityOverview, kForm}) EXPECT_EQ(definitions.count(id), 1u) << id;
}

}  // namespace
}  // namespace vellumir::harvest
