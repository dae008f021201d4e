// The item JSON route over HTTP against the fake portal: its exits, the resources zip, the JSON
// file and overlapping attempts.

#include "harvest/details/details_fixture.hpp"

#include "companions/net/session.hpp"
#include "companions/run/item_registry.hpp"
#include "harvest/routes.hpp"
#include "support/small_drive.hpp"
#include "support/item_json_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_server.hpp"
#include "harvest/item_json/item_json_route.hpp"

#include <fmt/format.h>
#include "support/refusals.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <thread>

namespace vellumir::testing {
namespace {

using harvest::RouteAnswer;

constexpr const char* kOk = "Resources downloaded successfully";

// Gives each test a fresh portal, run state and log capture, and reaches the route through
// route(), whose turn argument decides between another attempt and a final answer. The small query
// methods take the state lock themselves and return plain values, so a test can use them without
// handling the lock.
class ItemJsonRoute : public ::testing::Test {
protected:
    ItemJsonRoute() {
        install_item_json_routes(d.run.portal());
        // The configuration is copied when the fixture is built. A later change to d.config would
        // not reach the route, which is given this copy.
        config = std::make_shared<const BackupConfig>(d.config);
    }

    PortalItem add(FakeItem item) { return d.add(std::move(item)); }
    // An item whose id could not go into a URL path or file name, known to the registry only.
    PortalItem unsafe_item(const std::string& id) {
        PortalItem item;
        item.id = id;
        item.title = "X";
        item.type = "Web Map";
        d.run.state->item_registry->register_item(item);
        return item;
    }
    RouteAnswer route(const PortalItem& item, int turn) {
        return harvest::download_json_with_resources(d.run.state, config, item, "", turn);
    }
    // Looks for the text directly after the marker but does not require the line to end there.
    // "outcome=success" therefore also matches "outcome=success_without_resources", so a test that
    // has to tell such outcomes apart must compare the route's answer as well.
    bool traced(const std::string& detail) const {
        return logs->any_contains("| EXIT_DOWNLOAD_JSON | " + detail);
    }
    bool queued(const std::string& id) {
        auto lock = d.run.state->lock();
        return contains_item(d.run.state->retry_items, id);
    }
    bool unpublished(const std::string& id) {
        auto lock = d.run.state->lock();
        return contains_item(d.run.state->unpublished, id);
    }
    std::string reason(const std::string& id) {
        auto lock = d.run.state->lock();
        auto it = d.run.state->failure_reasons.find(id);
        return it == d.run.state->failure_reasons.end() ? "" : it->second;
    }
    std::size_t requests(const std::string& pattern) { return d.calls(pattern).size(); }
    // Reads of the item's own record by the size step (the description reads it too, as JSON).
    std::size_t size_reads(const std::string& id) {
        // The pattern is a regular expression, and the closing $ keeps out the paths below the
        // item, such as its data and resources, which would otherwise be counted as size reads.
        const auto calls = d.calls("/sharing/rest/content/items/" + id + "$");
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(),
                                                      [](const FakeRequest& r) { return r.param_or("f", "") == "pjson"; }));
    }

    // Declared before the run so that it is built first and destroyed last. Whatever the run logs
    // while it is set up or torn down is still captured.
    ScopedLogCapture logs;
    DetailRun d;
    std::shared_ptr<const BackupConfig> config;
};

// The title is the same for all these items, so their files differ by id alone: item aa11 is saved
// as "City Overview_aa11.json" in the "Web Map" folder. The default data is a small but non-empty
// object, which is enough for a plain success.
FakeItem web_map(std::string id, std::string data = R"({"operationalLayers": []})") {
    FakeItem item{.id = std::move(id), .title = "City Overview", .type = "Web Map", .owner = "alice", .access = "org"};
    item.data_bytes = std::move(data);
    item.extra["size"] = 2048;  // as the portal reports it, whatever /data holds
    return item;
}

// An archive that cannot be opened gives an empty set, so a missing file shows up as a mismatch
// against the expected names and not as a crash. The set drops order and repeated names, and the
// archive is closed with zip_discard, which writes nothing back.
std::set<std::string> zip_names(const fs::path& path) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!za) return {};
    std::set<std::string> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) out.insert(zip_get_name(za, i, 0));
    zip_discard(za);
    return out;
}

// ---- exits of the route, attempt by attempt ----

struct ExitCase {
    const char* name;
    // Changes the item before it is put on the portal. It may be null, in which case the plain web
    // map is used.
    std::function<void(FakeItem&)> setup;
    // Pairs of a path pattern and the faults that its next requests meet, in order. Once the
    // faults are used up the portal answers normally, which is why the 403 and 498 rows that have
    // to outlast a token renewal list the same fault twice.
    std::vector<std::pair<std::string, std::vector<Fault>>> faults;
    int turn;
    // Empty when the attempt leaves no final result. In this table those rows also expect the item
    // in retry_items.
    std::optional<std::string> result;
    std::string trace;
    bool in_retry = false;
    bool in_unpublished = false;
};
// Found by GoogleTest when it prints a parameter. Without it a failing case would be shown as the
// raw bytes of the struct, which has no stream operator.
void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ItemJsonExits : public ItemJsonRoute, public ::testing::WithParamInterface<ExitCase> {};

// Runs one row as a single attempt and checks the answer, the trace and both lists together, since
// an exit that gives the right answer but leaves the item in the wrong list would still spoil the
// later passes. Whatever the exit, the item must be gone from active_downloads.
TEST_P(ItemJsonExits, ResultTraceAndLists) {
    const auto& c = GetParam();
    auto fake = web_map("aa11");
    // The setup has to come before add, because the item is moved into the portal there and later
    // changes to this variable would not be served.
    if (c.setup) c.setup(fake);
    const auto item = add(std::move(fake));
    for (const auto& [pattern, faults] : c.faults) d.run->script(pattern, faults);
    const auto answer = route(item, c.turn);
    EXPECT_EQ(answer, c.result) << logs->all();
    EXPECT_TRUE(traced(c.trace)) << logs->all();
    EXPECT_EQ(queued(item.id), c.in_retry);
    EXPECT_EQ(unpublished(item.id), c.in_unpublished);
    // Taken after queued() and unpublished(), which lock the state on their own.
    auto lock = d.run.state->lock();
    EXPECT_TRUE(d.run.state->active_downloads.empty());
}

// The returned function keeps its own copy of the body, because it is run by the test long after
// the argument in the table has gone.
const auto data_is = [](std::string body) { return [body](FakeItem& i) { i.data_bytes = body; }; };
// A body left out and an empty body are different here: without one the item keeps its usual data,
// while "" replaces it, as the Solution row needs for data that does not parse.
const auto typed = [](std::string type, std::optional<std::string> body = std::nullopt) {
    return [type, body](FakeItem& i) {
        i.type = type;
        if (body) i.data_bytes = *body;
    };
};
// The id in the path has to stay the one ResultTraceAndLists gives its item. With another id the
// scripted faults would meet no request, and the rows would end in plain success.
const std::string kData = "/sharing/rest/content/items/aa11/data";

// Most failures are queued on turn 1 and become final on turn 2. The exceptions are what the rows
// pin down: code 503 and the text "TOO MANY REQUESTS" are queued on turn 2 as well, a vanished
// item is final even on turn 1, and a code sent as the string "429" is final on turn 2. An
// "unpublished" member counts just when it stands alone.
INSTANTIATE_TEST_SUITE_P(
    Table, ItemJsonExits,
    ::testing::Values(
        ExitCase{"success", nullptr, {}, 1, "Success", "outcome=success"},
        ExitCase{"bao", [](FakeItem& i) { i.typeKeywords = {"Web Map", "xxBAProjectxx"}; }, {}, 1,
                 "Business/Community Analyst Online configuration File (excluded - file type has no usable data)",
                 "outcome=bao_config_excluded"},
        ExitCase{"size0", [](FakeItem& i) { i.extra["size"] = 0; }, {}, 1, "Empty item (0 kb, excluded)",
                 "outcome=empty_item_excluded"},
        ExitCase{"size_minus1", [](FakeItem& i) { i.extra["size"] = -1; }, {}, 1, "Empty JSON item (excluded)",
                 "outcome=empty_json_item_excluded"},
        ExitCase{"storymap_size0", [](FakeItem& i) {
                     // A StoryMap goes on in spite of a reported size of 0, while the Web Map of
                     // the size0 row is excluded as empty for the same size.
                     i.type = "StoryMap";
                     i.extra["size"] = 0;
                 }, {}, 1, "Success", "outcome=success"},
        ExitCase{"envelope400_turn1", nullptr, {{kData, {Fault::envelope(400, "Bad")}}}, 1, std::nullopt,
                 "outcome=embedded_200_error_retry code=400", true},
        ExitCase{"envelope400_turn2", nullptr, {{kData, {Fault::envelope(400, "Bad")}}}, 2,
                 "Backup error - Item returned an embedded error during JSON/resources export (code 400)",
                 "outcome=embedded_200_error_failed"},
        // A vanished item, in each documented form, on any turn: the row every route gives it.
        ExitCase{"gone_turn1", nullptr, {{kData, {Fault::item_gone()}}}, 1, "Item does not exist",
                 "outcome=item_not_found_400"},
        ExitCase{"gone_turn2", nullptr, {{kData, {Fault::envelope(400, "Item does not exist or is inaccessible.")}}}, 2,
                 "Item does not exist", "outcome=item_not_found_400"},
        ExitCase{"gone_http400", nullptr, {{kData, {Fault::item_gone_http()}}}, 2, "Item does not exist",
                 "outcome=item_not_found_400"},
        ExitCase{"envelope503_turn2", nullptr, {{kData, {Fault::envelope(503, "Busy")}}}, 2, std::nullopt,
                 "outcome=embedded_200_error_retry code=503", true},
        ExitCase{"too_many_turn2", nullptr, {{kData, {Fault::envelope(400, "TOO MANY REQUESTS")}}}, 2, std::nullopt,
                 "outcome=embedded_200_error_retry code=400", true},
        ExitCase{"code_as_text", data_is(R"({"error": {"code": "429"}})"), {}, 2,
                 "Backup error - Item returned an embedded error during JSON/resources export (code 429)",
                 "outcome=embedded_200_error_failed"},
        ExitCase{"http500_turn1", nullptr, {{kData, {Fault::status(500)}}}, 1, std::nullopt,
                 "outcome=json_access_failed_retry", true},
        ExitCase{"http500_turn2", nullptr, {{kData, {Fault::status(500)}}}, 2,
                 "Backup error - Item could not be accessed during JSON/resources export (HTTP 500)",
                 "outcome=json_access_failed"},
        ExitCase{"not_json_turn1", data_is("<html>"), {}, 1, std::nullopt, "outcome=json_parse_failed_retry", true},
        ExitCase{"not_json_turn2", data_is(""), {}, 2, "Backup error - possible unpublished/draft-only application",
                 "outcome=json_parse_failed_unpublished", false, true},
        ExitCase{"solution_not_json_turn2", typed("Solution", ""), {}, 2, "Empty JSON item",
                 "outcome=empty_json_solution_skipped"},
        ExitCase{"unpublished", data_is(R"({"unpublished": true})"), {}, 1, "Unpublished app",
                 "outcome=unpublished_app_skipped", false, true},
        ExitCase{"unpublished_plus_member", data_is(R"({"unpublished": true, "x": 1})"), {}, 1, "Success",
                 "outcome=success"},
        ExitCase{"empty_json_turn1", data_is("{}"), {}, 1, std::nullopt, "outcome=empty_json_no_resource_retry", true},
        ExitCase{"empty_json_turn2", data_is("{}"), {}, 2, "Empty JSON - possible unpublished/draft-only application",
                 "outcome=empty_json_unpublished", false, true},
        ExitCase{"error_is_text", data_is(R"({"error": "x"})"), {}, 2, "Success", "outcome=success"},
        ExitCase{"draft_app", [](FakeItem& i) {
                     // The draft keyword, the resources and the empty data belong together. With
                     // the same empty data but no draft keyword, the next row ends as a backup
                     // error.
                     i.type = "Web Mapping Application";
                     i.typeKeywords = {"Status: DRAFT"};
                     i.resources = {{"config.json", "{}"}};
                     i.data_bytes = "";
                 }, {}, 1, "Success - item resources only (draft application/not published)",
                 "outcome=success_draft_resources_only"},
        ExitCase{"resources_empty_data_turn1", [](FakeItem& i) {
                     // Resources were saved but the data does not parse. This fails at once on
                     // turn 1, where data that does not parse on an item without resources is
                     // queued for another attempt.
                     i.resources = {{"a.json", "{}"}};
                     i.data_bytes = "";
                 }, {}, 1, "Backup error - possible unpublished/draft-only application",
                 "outcome=resources_no_json_failed"},
        ExitCase{"quickcapture_resources_empty_data", [](FakeItem& i) {
                     // The same resources and the same empty data as the row before. For this type
                     // the resources alone are a complete backup, so the type is what turns the
                     // failure into a success.
                     i.type = "QuickCapture Project";
                     i.resources = {{"a.json", "{}"}};
                     i.data_bytes = "";
                 }, {}, 1, "Success", "outcome=success_quickcapture_resources"},
        ExitCase{"webexp_empty_resources_turn1", [](FakeItem& i) {
                     // Empty JSON beside saved resources is still doubted on turn 1, so the item
                     // is queued. The next row shows the resources being accepted on turn 2.
                     i.type = "Web Experience";
                     i.resources = {{"config/config.json", "{}"}};
                     i.data_bytes = "{}";
                 }, {}, 1, std::nullopt, "outcome=webexp_no_json_retry", true},
        ExitCase{"webexp_empty_resources_turn2", [](FakeItem& i) {
                     i.type = "Web Experience";
                     i.resources = {{"config/config.json", "{}"}};
                     // An empty array counts as empty JSON just as an empty object does.
                     i.data_bytes = "[]";
                 }, {}, 2, "Success", "outcome=success_webexp_resources"},
        ExitCase{"webexp_empty_no_resources_turn2", typed("Web Experience", "{}"), {}, 2,
                 "Backup error - Web Experience could not be accessed - may be unpublished",
                 "outcome=webexp_no_json_no_resources_failed", false, true},
        ExitCase{"bulk_error_turn1", [](FakeItem& i) {
                     // The bulk export answers with an error instead of an archive. On turn 1
                     // there is still a later attempt to hope for, so nothing is settled yet,
                     // while on turn 2 the JSON is saved and the answer says that the resources
                     // are missing.
                     i.resources = {{"a.json", "{}"}};
                     i.resources_export = "error";
                 }, {}, 1, std::nullopt, "outcome=resource_error_retry", true},
        ExitCase{"bulk_error_turn2", [](FakeItem& i) {
                     i.resources = {{"a.json", "{}"}};
                     i.resources_export = "error";
                 }, {}, 2, "Success (exported without resources)", "outcome=success_without_resources"},
        ExitCase{"listing_403_turn1", [](FakeItem& i) { i.resources_export = "404"; },
                 {{"/sharing/rest/content/items/aa11/resources", {Fault::envelope(403, "No")}}}, 1, std::nullopt,
                 "outcome=resource_403_retry", true},
        // Refused again after the token renewal on the last turn: the JSON is saved, but the item
        // must not pass for a complete backup.
        ExitCase{"bulk_403_twice_turn2", [](FakeItem& i) { i.resources = {{"a.json", "{}"}}; },
                 {{"/sharing/rest/content/items/aa11/resources/export$", {Fault::status(403), Fault::status(403)}}}, 2,
                 "Success (exported without resources)", "outcome=success_without_resources"},
        ExitCase{"bulk_498_twice_turn2", [](FakeItem& i) { i.resources = {{"a.json", "{}"}}; },
                 {{"/sharing/rest/content/items/aa11/resources/export$", {Fault::status(498), Fault::status(498)}}}, 2,
                 "Success (exported without resources)", "outcome=success_without_resources"},
        ExitCase{"listing_498_turn2", [](FakeItem& i) { i.resources_export = "404"; },
                 {{"/sharing/rest/content/items/aa11/resources$", {Fault::envelope(498, "x")}}}, 2,
                 "Success (exported without resources)", "outcome=success_without_resources"}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the contents of the detail files and also the order in which the portal was asked. The
// related layer is put on the portal first, so that the relationship of the web map points to an
// item that exists.
TEST_F(ItemJsonRoute, DetailFilesInOrderAndForwardRelationshipsInTheDependencyData) {
    FakeItem layer{.id = "fs01", .title = "Parcels", .type = "Feature Service", .owner = "alice", .access = "org"};
    add(std::move(layer));
    auto fake = web_map("aa11");
    fake.metadata = "<metadata><idAbs>City</idAbs></metadata>";
    fake.related = {{"Map2Service", "fs01"}};
    const auto item = add(std::move(fake));
    // Asks for the dependency data. The forward relationship then has to appear twice, in the
    // item's relationships file and as an edge from aa11 to fs01 in the run's state.
    d.run.state->get_dependencies = true;

    EXPECT_EQ(route(item, 1), std::optional<std::string>("Success")) << logs->all();

    EXPECT_EQ(d.read("Web Map/Descriptions/City Overview_aa11_metadata.xml"), "<metadata><idAbs>City</idAbs></metadata>");
    const auto relations = nlohmann::json::parse(d.read("Web Map/Descriptions/City Overview_aa11_relationships.json"));
    ASSERT_EQ(relations["forward"].size(), 1u);
    EXPECT_EQ(relations["forward"][0]["relatedItemId"], "fs01");
    {
        auto lock = d.run.state->lock();
        // Asserted because the next line reads through the optional. The braces around this part
        // release the lock before the request log is searched.
        ASSERT_TRUE(d.run.state->relationship_edges.has_value());
        EXPECT_EQ(d.run.state->relationship_edges->at("aa11"), (std::set<std::string>{"fs01"}));
    }
    // Description, then metadata, then relationships, all before the item's own JSON is read.
    const auto first = [&](const std::string& pattern, std::optional<std::string> f = std::nullopt) {
        // Returns the position of the first matching request among those the portal received,
        // which is what the comparisons below order by. When nothing matches the test is marked as
        // failed, and the 0 that follows is just a value to go on with.
        for (const auto& r : d.calls(pattern))
            if (!f || r.param_or("f", "") == *f) return r.index;
        ADD_FAILURE() << "no request for " << pattern;
        return std::size_t{0};
    };
    // The item's own path is read twice for different purposes, and the f parameter separates
    // them: "json" for the description, "pjson" for the size.
    const auto description = first("/sharing/rest/content/items/aa11$", "json");
    const auto metadata = first("/sharing/rest/content/items/aa11/info/metadata/metadata.xml$");
    const auto related = first("/sharing/rest/content/items/aa11/relatedItems$");
    const auto data = first("/sharing/rest/content/items/aa11/data$");
    EXPECT_LT(description, metadata);
    EXPECT_LT(metadata, related);
    EXPECT_LT(related, data);
}

// The id is refused while paths are being built, so the portal gets no item request. Turn 1 queues
// the failure like other errors of the outer stage, and turn 2 makes it final and carries the
// error's own text into the answer.
TEST_F(ItemJsonRoute, UnsafeItemIdFailsBeforeAnyRequest) {
    const auto item = unsafe_item("../etc");
    EXPECT_EQ(route(item, 1), std::nullopt);
    EXPECT_TRUE(traced("outcome=outer_exception_retry"));
    EXPECT_EQ(requests("/sharing/rest/content/items/.*"), 0u);
    EXPECT_EQ(route(item, 2), std::optional<std::string>("Backup error - Export exception: unsafe item id"));
}

TEST_F(ItemJsonRoute, CancelledRunNeitherRecordsNorQueues) {
    const auto item = add(web_map("aa11"));
    d.run.state->_cancelled = true;
    // Entered through the table of routes instead of the fixture's route(), so the entry that the
    // rest of the program calls is covered as well. The pattern ".*" below matches any path: a
    // cancelled run may not send even one request.
    EXPECT_EQ(harvest::routes().download_json_with_resources(d.run.state, config, item, "", 1), std::nullopt);
    EXPECT_TRUE(traced("outcome=cancelled"));
    EXPECT_FALSE(queued(item.id));
    EXPECT_EQ(requests(".*"), 0u);
}

TEST_F(ItemJsonRoute, LostConnectionOnSecondAttemptIsQueued) {
    // An error of the outer stage while the portal cannot be reached: queued, not failed.
    const auto item = unsafe_item("bad-id");
    // The drops are meant for the connection test that follows the error. With the portal
    // reachable, the same kind of error on turn 2 is final, as the unsafe id test shows. With it
    // gone, the item keeps its chance of a later attempt.
    d.run->script("/sharing/rest", std::vector<Fault>(4, Fault::drop()));
    EXPECT_EQ(route(item, 2), std::nullopt);
    EXPECT_TRUE(logs->any_contains("| CONN_LOSS_RETRY | download_json_with_resources → retry_items")) << logs->all();
    EXPECT_TRUE(traced("outcome=outer_exception_retry"));
    EXPECT_TRUE(queued(item.id));
    EXPECT_FALSE(d.run.state->item_registry->is_failed(item.id));
}

// The flag exported_without_resources outlives the attempt that set it, so a later complete save
// has to take it back. Otherwise the item would go on being reported as incomplete although its
// resources are on disk.
TEST_F(ItemJsonRoute, DegradedFlagIsClearedByALaterSuccess) {
    auto fake = web_map("aa11");
    fake.resources = {{"a.json", "{}"}};
    fake.resources_export = "error";
    const auto item = add(std::move(fake));
    EXPECT_EQ(route(item, 2), std::optional<std::string>("Success (exported without resources)"));
    const auto console = d.run.console();
    // A search with rfind from position 0 can match just at the start of the line, so this tests
    // for a prefix and leaves the rest of the message free.
    EXPECT_TRUE(std::any_of(console.begin(), console.end(), [](const std::string& l) {
        return l.rfind("[!] City Overview (Web Map) exported without item resources", 0) == 0;
    }));
    // Repairs the export on the portal side between the two attempts. The item passed to the route
    // stays the same, so the different answer comes from the resources alone.
    d.run->with_org([](FakeOrg& org) { org.find_item("aa11")->resources_export = "zip"; });
    EXPECT_EQ(route(item, 2), std::optional<std::string>("Success"));
    EXPECT_FALSE(d.run.state->item_registry->get(item.id)->exported_without_resources.load());
}

// ---- size requests ----

TEST_F(ItemJsonRoute, SizeAsksAThirdTimeAfterAnExpiredTokenEnvelope) {
    auto fake = web_map("aa11");
    // Size 0 makes the third answer visible. If the route had given up after two reads it would
    // not know the item is empty, and the result would not be the exclusion expected here.
    fake.extra["size"] = 0;
    const auto item = add(std::move(fake));
    // First attempt fails, the second answers 498, the third (size 0) decides.
    d.run->script("/sharing/rest/content/items/aa11", {Fault::drop(), Fault::invalid_token()});
    EXPECT_EQ(route(item, 1), std::optional<std::string>("Empty item (0 kb, excluded)"));
    EXPECT_EQ(size_reads("aa11"), 3u);
}

// Differs from the test above in where the expired token comes. As the very first answer it ends
// the size step after one read, and the route goes on without a size, so an unknown size must not
// be taken for an empty item.
TEST_F(ItemJsonRoute, SizeEnvelopeOnFirstAttemptCountsAsOne) {
    const auto item = add(web_map("aa11"));
    d.run->script("/sharing/rest/content/items/aa11", {Fault::invalid_token()});
    EXPECT_EQ(route(item, 1), std::optional<std::string>("Success"));
    EXPECT_EQ(size_reads("aa11"), 1u);
}

// ---- bulk export ----

TEST_F(ItemJsonRoute, BulkExportRenewsOnceAfter498) {
    auto fake = web_map("aa11");
    fake.resources = {{"a.json", "{}"}};
    const auto item = add(std::move(fake));
    d.run->script("/sharing/rest/content/items/aa11/resources/export", {Fault::status(498)});
    EXPECT_EQ(route(item, 1), std::optional<std::string>("Success"));
    EXPECT_EQ(requests("/sharing/rest/content/items/aa11/resources/export$"), 2u);
    EXPECT_EQ(zip_names(d.backup() / "Web Map" / "City Overview_aa11_resources.zip"), std::set<std::string>{"a.json"});
}

TEST_F(ItemJsonRoute, BulkExport403Then404IsABackupErrorWithoutListing) {
    auto fake = web_map("aa11");
    fake.resources = {{"a.json", "{}"}};
    // As a first answer, 404 sends the route to the listing and the single downloads, as many
    // tests below use it. After a refusal and a renewed token it is an error instead, so the
    // listing must not be asked for.
    fake.resources_export = "404";
    const auto item = add(std::move(fake));
    d.run->script("/sharing/rest/content/items/aa11/resources/export", {Fault::status(403)});
    EXPECT_EQ(route(item, 1), std::nullopt);
    EXPECT_TRUE(traced("outcome=resource_error_retry"));
    EXPECT_TRUE(logs->any_contains("Resource export returned HTTP 404 for City Overview (Web Map)"));
    EXPECT_EQ(requests("/sharing/rest/content/items/aa11/resources$"), 0u);
}

// The portal may answer the export with a JSON error where an archive is due. The attempt is
// queued, but the body stays under the name of the zip, so the presence of that file does not
// prove that the resources were saved.
TEST_F(ItemJsonRoute, JsonErrorBodyIsLeftOnDisk) {
    auto fake = web_map("aa11");
    fake.resources = {{"a.json", "{}"}};
    fake.resources_export = "error";
    const auto item = add(std::move(fake));
    EXPECT_EQ(route(item, 1), std::nullopt);
    EXPECT_NE(d.read("Web Map/City Overview_aa11_resources.zip").find("\"error\""), std::string::npos);
}

// The bulk export's zip written onto a drive that really fills up: the run stops for a full disk
// on either attempt, no partial zip or staging file stays, and the second attempt fails the item
// without taking it for an unpublished one.
class BulkExportOnAFullDrive : public ItemJsonRoute, public ::testing::WithParamInterface<int> {};

TEST_P(BulkExportOnAFullDrive, StopsTheRunAndLeavesNoPartialZip) {
    const testing::SmallDrive small(d.backup() / "small-drive", "1m");
    // Mounting needs rights that not every machine gives. Skipping keeps this from being reported
    // as a failure of the route.
    if (!small.mounted()) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const auto& drive = small.path();
    // Moves the run's output onto the small drive after the fixture has set up its own folder, so
    // the route's files are what fill it.
    d.run.state->dirName = drive.string();

    // Random bytes do not deflate: the export's zip is about 2 MiB, twice the drive.
    std::string noise(2 << 20, '\0');
    std::mt19937 bits(7);
    for (auto& c : noise) c = static_cast<char>(bits());
    auto fake = web_map("aa11");
    fake.resources = {{"a.bin", noise}};
    const auto item = add(std::move(fake));

    const int turn = GetParam();
    const auto answer = route(item, turn);
    // The turn changes what happens to the item, not to the run: turn 1 keeps it queued, and turn
    // 2 fails it with the text of the exception. The stop flags below are expected on both.
    if (turn == 1) {
        EXPECT_EQ(answer, std::nullopt);
        EXPECT_TRUE(queued(item.id));
    } else {
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->rfind("Backup error - Export exception: ", 0), 0u) << *answer;
        EXPECT_FALSE(queued(item.id));
    }
    // A failed write says nothing about the item itself, so it must not land in the list of items
    // suspected to be drafts.
    EXPECT_FALSE(unpublished(item.id));
    EXPECT_TRUE(d.run.state->disk_stop.load());
    // Both flags are needed: disk_stop records why the run ended, and _cancelled is the one that
    // other work looks at in order to stop.
    EXPECT_TRUE(d.run.state->_cancelled.load());
    EXPECT_TRUE(logs->has_exact(logging::CRITICAL, "Disk full during a resources download. Stopping the backup."))
        << logs->all();
    for (const auto& e : fs::recursive_directory_iterator(drive)) {
        const auto name = e.path().filename().string();
        EXPECT_FALSE(name.ends_with("_resources.zip") || name.ends_with(".part")) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Turns, BulkExportOnAFullDrive, ::testing::Values(1, 2));

// A resource file, or the bulk archive holding it, may pass the bound of a JSON answer held in
// memory (a StoryMap's media): on either path it arrives whole.
TEST_F(ItemJsonRoute, ResourcesPastTheJsonAnswerBoundArriveWhole) {
    // Random bytes do not deflate: the bulk archive is as large as its member.
    std::string noise(kMaxAnswerBytes + (1 << 20), '\0');
    std::mt19937_64 bits(7);
    // Fills the buffer one 64-bit word at a time, which is quicker than byte by byte at this size.
    // The condition i + 8 <= size keeps the last copy inside the buffer, and fewer than 8 bytes at
    // the end could stay zero.
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
        const std::uint64_t word = bits();
        std::memcpy(noise.data() + i, &word, 8);
    }
    // Takes both ways a resource can arrive: "zip" brings it inside the bulk archive, and "404"
    // makes the route list the resources and fetch them one by one. The separate ids keep the two
    // results in separate files.
    for (const auto& [id, mode] : {std::pair{"aa11", "zip"}, std::pair{"bb22", "404"}}) {
        SCOPED_TRACE(mode);
        auto fake = web_map(id);
        fake.resources = {{"media/tour.mp4", noise}};
        fake.resources_export = mode;
        const auto item = add(std::move(fake));
        EXPECT_EQ(route(item, 1), std::optional<std::string>("Success")) << logs->all();
        const auto zip = d.backup() / "Web Map" / (std::string("City Overview_") + id + "_resources.zip");
        int code = 0;
        zip_t* za = zip_open(zip.c_str(), ZIP_RDONLY, &code);
        ASSERT_NE(za, nullptr);
        zip_stat_t member;
        EXPECT_EQ(zip_stat(za, "media/tour.mp4", 0, &member), 0);
        // The size recorded in the archive is compared with the size sent, so a body cut at the
        // bound of an answer held in memory would show up as a smaller member.
        EXPECT_EQ(member.size, noise.size());
        zip_discard(za);
    }
}

// A member of the resources zip, read whole; none when it is absent.
std::optional<std::string> zip_member(const fs::path& path, const std::string& name) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!za) return std::nullopt;
    zip_stat_t st;
    // The member is opened just when its entry was found, because the buffer below is sized from
    // st, which is filled in by a successful zip_stat.
    zip_file_t* f = zip_stat(za, name.c_str(), 0, &st) == 0 ? zip_fopen(za, name.c_str(), 0) : nullptr;
    if (!f) {
        zip_discard(za);
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.size), '\0');
    const auto got = zip_fread(f, text.data(), text.size());
    zip_fclose(f);
    zip_discard(za);
    // A short read or a read error, which is reported as -1, gives no text at all. A caller
    // therefore does not compare against a buffer that is partly zero bytes.
    if (got != static_cast<zip_int64_t>(text.size())) return std::nullopt;
    return text;
}

// A one-line JSON object of exactly `bytes` bytes: {"k": "xx...x"}.
std::string json_of_size(std::size_t bytes) { return R"({"k": ")" + std::string(bytes - 9, 'x') + R"("})"; }

// A listed name may be what another resource's temporary name once was, or look like one of the
// temporary names themselves: whatever the order, every resource keeps its own bytes under its own
// name (a JSON one re-indented).
TEST_F(ItemJsonRoute, ResourceNamesLikeTemporaryNamesAreEachKept) {
    using Listing = std::vector<std::pair<std::string, std::string>>;
    // The first two listings hold the same pair of names in opposite order, since one download
    // could overwrite the other's temporary file in either direction. The third has a listed name
    // in the shape of a temporary file's own name.
    const Listing listings[] = {
        {{"notes.json.tmp", R"({"a": 1})"}, {"notes.json", R"({"b": 2})"}},
        {{"notes.json", R"({"b": 2})"}, {"notes.json.tmp", R"({"a": 1})"}},
        {{".vellumir-0123456789abcdef.part", "PART"}, {"media/a.png", "PNG"}},
    };
    int n = 0;
    for (const auto& listing : listings) {
        // Gives the listings the ids aa10, aa11 and aa12, so that each is saved to an archive of
        // its own and cannot be satisfied by an earlier one.
        const std::string id = "aa1" + std::to_string(n++);
        SCOPED_TRACE(listing.front().first);
        auto fake = web_map(id);
        fake.resources = listing;
        fake.resources_export = "404";
        const auto item = add(std::move(fake));
        EXPECT_EQ(route(item, 1), std::optional<std::string>("Success")) << logs->all();
        const auto zip = d.backup() / "Web Map" / ("City Overview_" + id + "_resources.zip");
        for (const auto& [name, bytes] : listing) {
            const auto saved = zip_member(zip, name);
            ASSERT_TRUE(saved.has_value()) << name;
            const bool json = nlohmann::json::accept(bytes);
            // The expected text is built by the same rule for both kinds: bytes that parse as JSON
            // are compared in their indented form with the keys in received order, and the others,
            // such as "PNG", byte for byte.
            EXPECT_EQ(*saved, json ? json_dumps(parse_answer<nlohmann::ordered_json>(bytes), 2) : bytes) << name;
        }
    }
}

// A JSON resource takes its name only once it is whole and re-indented: a drive that fills up
// while the indented form is written, or a cancellation while the re-indent waits for its memory,
// leaves neither the resource's name nor a temporary file, and gives the memory back.
TEST_F(ItemJsonRoute, AResourceStoppedDuringItsReindentLeavesNeitherName) {
    // 300 KiB of ones two levels deep: about 1 MB indented, more than the drive below has left.
    std::string big = "[[";
    while (big.size() < (300 << 10)) big += "1,";
    big += "1]]";
    const auto resource = [&](const std::string& id) {
        auto fake = web_map(id);
        fake.resources = {{"big.json", big}};
        fake.resources_export = "404";
        return add(std::move(fake));
    };
    // Reads dirName at the time of the call, so it has to run while the state still points to the
    // drive that was used. It looks for the staging folder, the archive, temporary files and
    // memory that is still held.
    const auto no_trace_of = [&](const std::string& id) {
        const auto item_dir = d.run.state->dirName + "/Web Map";
        EXPECT_FALSE(fs::exists(item_dir + "/City Overview_" + id + "_resources"));
        EXPECT_FALSE(fs::exists(item_dir + "/City Overview_" + id + "_resources.zip"));
        EXPECT_TRUE(part_files(d.run.state->dirName).empty());
        EXPECT_EQ(harvest::item_json::reindent_budget().held(), 0u);
    };
    {
        SCOPED_TRACE("full drive");
        const testing::SmallDrive small(d.backup() / "small-drive", "1m");
        // A plain condition rather than a skip, because GTEST_SKIP would leave the whole test and
        // the cancelled case below needs no mount.
        if (small.mounted()) {
            const std::string backup = d.run.state->dirName;
            d.run.state->dirName = small.path().string();
            EXPECT_EQ(route(resource("aa11"), 1), std::nullopt) << logs->all();
            EXPECT_TRUE(logs->any_contains("Error retrieving or writing resource big.json")) << logs->all();
            no_trace_of("aa11");
            // The old folder is put back before the small drive goes out of scope, as the second
            // case writes to the usual backup folder.
            d.run.state->dirName = backup;
        }
    }
    {
        SCOPED_TRACE("cancelled");
        // The whole budget is held here, so the route's re-indent waits for its share.
        auto& budget = harvest::item_json::reindent_budget();
        // With the whole budget taken, the route cannot start its re-indent and has to wait, which
        // holds it at a known point for the cancellation.
        ASSERT_TRUE(budget.take(harvest::kReindentBudgetBytes, {}));
        const auto item = resource("bb22");
        // Two layers of optional: the outer one is empty until the worker has stored an answer,
        // and the inner one is the route's own empty answer, which is the expected result.
        std::optional<RouteAnswer> answer;
        std::thread worker([&] { answer = route(item, 1); });
        // Waits until the temporary file has the full raw size. By then the download is over, so
        // the cancellation meets the wait for memory and not the transfer.
        const bool waiting = wait_for_part_file(d.backup(), big.size());
        d.run.state->_cancelled = true;
        worker.join();
        // Has to come after the join and before no_trace_of. Given back earlier, it could let the
        // worker go on with its re-indent, and given back later, the check that nothing is held
        // would count the test's own share.
        budget.give(harvest::kReindentBudgetBytes);
        // Checked after the worker has been joined, so a failure here cannot leave a running
        // thread behind.
        EXPECT_TRUE(waiting) << "the resource never waited for its re-indent";
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, std::nullopt);
        EXPECT_TRUE(traced("outcome=stopped")) << logs->all();
        EXPECT_FALSE(queued(item.id));
        no_trace_of("bb22");
    }
}

// A JSON resource is written again indented only up to the re-indent size; above it, it is saved
// whole and byte for byte (past the bound of an answer held in memory too: see below).
TEST_F(ItemJsonRoute, JsonResourcesAreReindentedUpToTheirSizeBoundAndKeptAsTheyCameAbove) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool reindented;
    };
    // The bound itself still belongs to the indented side, and one byte more is already kept as it
    // came, so an off-by-one in either direction fails one of the last two rows.
    const Case cases[] = {
        {"small.json", 64, true},
        {"at_bound.json", harvest::kResourceReindentBytes, true},
        {"past_bound.json", harvest::kResourceReindentBytes + 1, false},
    };
    auto fake = web_map("aa11");
    for (const auto& c : cases) fake.resources.emplace_back(c.name, json_of_size(c.bytes));
    fake.resources_export = "404";
    const auto item = add(std::move(fake));
    EXPECT_EQ(route(item, 1), std::optional<std::string>("Success")) << logs->all();
    const auto zip = d.backup() / "Web Map" / "City Overview_aa11_resources.zip";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saved = zip_member(zip, c.name);
        ASSERT_TRUE(saved.has_value());
        if (c.reindented) {
            // The 9 taken off are the characters around the x's in the compact form: 7 before them
            // and 2 after. For small.json, 64 bytes mean 55 x's, set here between the line breaks
            // and the 2-space indent.
            EXPECT_EQ(*saved, "{\n  \"k\": \"" + std::string(c.bytes - 9, 'x') + "\"\n}");
        } else {
            EXPECT_EQ(saved->size(), c.bytes);
            // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not two
            // bodies of this size.
            EXPECT_TRUE(*saved == json_of_size(c.bytes)) << "not byte for byte";
        }
    }
}

// A resource streams into a temporary file beside its staging folder and takes its own name only
// once it is whole: while its body is under way the file's name does not exist, and a body cut
// short leaves neither name behind.
TEST_F(ItemJsonRoute, AResourceUnderWayNeverHoldsItsFinalName) {
    // Shared between the test and the server's handler, which holds it by reference. It is
    // declared ahead of the server so that it is still there while the server is being shut down.
    std::atomic<bool> release{false};
    testing::LoopbackRawServer media([&release](int fd, const std::atomic<bool>& stopping) {
        testing::read_request_head(fd);
        // More than one block of the file's buffer, so that the body under way reaches the disk.
        testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 1048576\r\n\r\n" +
                                  std::string(576 << 10, 'v'));
        while (!release.load() && !stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::shutdown(fd, SHUT_RDWR);
    });
    // Resolves a made-up host name to the local server. The portal's redirect therefore leads to a
    // different host, as it can when resources are stored elsewhere, without any real lookup.
    d.run.state->session->add_resolve("media.test:" + std::to_string(media.port()) + ":127.0.0.1");
    auto fake = web_map("aa11");
    fake.resources = {{"media/tour.mp4", "whatever the portal holds"}};
    fake.resources_export = "404";
    const auto item = add(std::move(fake));
    const std::string elsewhere = "http://media.test:" + std::to_string(media.port()) + "/tour.mp4";
    d.run.portal().add_route("POST", R"(/sharing/rest/content/items/aa11/resources/media/tour\.mp4)",
                             [elsewhere](const FakeRequest&) { return FakeResponse::redirect(302, elsewhere); });

    const fs::path file = d.backup() / "Web Map" / "City Overview_aa11_resources" / "media" / "tour.mp4";
    std::optional<RouteAnswer> answer;
    std::thread worker([&] { answer = route(item, 1); });
    // The server sends 576 KiB of the 1024 KiB it announced and then holds the connection open.
    // Waiting for 512 KiB leaves room for a last block still in the file's buffer.
    const bool streaming = wait_for_part_file(d.backup(), 512u << 10);
    // Sampled before the release. Afterwards the connection closes, the attempt fails and the
    // clean-up would hide a file that had been there under its final name.
    const bool final_name_while_streaming = fs::exists(file);
    // Lets the server close the connection with 448 KiB of the announced length still unsent,
    // which the route has to see as a broken body and not as a finished one.
    release = true;
    worker.join();
    EXPECT_TRUE(streaming) << "the body under way is not in the temporary file";
    EXPECT_FALSE(final_name_while_streaming);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
    EXPECT_TRUE(traced("outcome=resource_error_retry")) << logs->all();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(part_files(d.backup()).empty());
}

// ---- the individual download ----

struct ListingCase {
    const char* name;
    std::vector<Fault> listing;
    std::string trace;  // first attempt
};
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class ListingVerdicts : public ItemJsonRoute, public ::testing::WithParamInterface<ListingCase> {};

// Each row lets the bulk export answer 404, which leads to the listing, and then makes the listing
// unreadable in a different way. The item has no resources at all, so a route that took the error
// for an empty list would answer Success and the loss would go unnoticed.
TEST_P(ListingVerdicts, UnreadableListingIsNeverNoResources) {
    auto fake = web_map("aa11");
    fake.resources_export = "404";
    const auto item = add(std::move(fake));
    d.run->script("/sharing/rest/content/items/aa11/resources", GetParam().listing);
    EXPECT_EQ(route(item, 1), std::nullopt);
    EXPECT_TRUE(traced(GetParam().trace)) << logs->all();
}

INSTANTIATE_TEST_SUITE_P(Table, ListingVerdicts,
                         ::testing::Values(ListingCase{"code498", {Fault::envelope(498, "x")}, "outcome=resource_498_retry"},
                                           ListingCase{"code400", {Fault::envelope(400, "x")}, "outcome=resource_error_retry"},
                                           ListingCase{"status403", {Fault::status(403)}, "outcome=resource_403_retry"},
                                           ListingCase{"not_json", {Fault::malformed_json()}, "outcome=resource_error_retry"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemJsonRoute, EmptyListingMeansNoResources) {
    auto fake = web_map("aa11");
    // This mode also answers with an error, but one that the route reads as "none listed". The
    // code400 row above has the same code with another text and is a failure, so the code alone
    // does not decide.
    fake.resources_export = "none400";
    const auto item = add(std::move(fake));
    EXPECT_EQ(route(item, 1), std::optional<std::string>("Success"));
    EXPECT_TRUE(logs->any_contains("No resources listed for City Overview (Web Map) [977]"));
    EXPECT_FALSE(fs::exists(d.backup() / "Web Map" / "City Overview_aa11_resources"));
}

// An unsafe name is never asked for and never leaves the staging folder; it costs that resource
// alone, the others archived.
// The item's data, or its resources' export, refused three times with 429 or 503 on a later turn:
// not a final failure nor a save without resources. The request is asked again within its three
// tries, then the item is handed to a later attempt; each next request comes no sooner than the
// portal asked, and the later attempt saves the item whole.
struct ItemJsonRefusal {
    RefusalCase refusal;
    bool resources;  // the resources' export refused, else the item's data
};
void PrintTo(const ItemJsonRefusal& c, std::ostream* os) { *os << (c.resources ? "resources_" : "data_") << c.refusal.name; }

class ItemJsonRefusals : public ItemJsonRoute, public ::testing::WithParamInterface<ItemJsonRefusal> {};

// Goes through two attempts on turn 2. The first uses up its three tries against the three
// refusals and must queue the item, although other failures on that turn are final. The second
// makes the fourth request, which is answered, and ends in an ordinary complete save.
TEST_P(ItemJsonRefusals, TheItemIsAskedForAgainAfterTheWaitAndSavedWhole) {
    ScopedFakeClock clock;
    auto fake = web_map("aa11");
    fake.resources = {{"a.json", "{}"}};
    const auto item = add(std::move(fake));
    // Read before the first request, as the starting point against which the arrival times are
    // judged. It comes from the fake clock installed above, so the waits are measured but not
    // lived through.
    const double start = wall_now();
    auto arrivals = std::make_shared<Arrivals>();
    d.run->script(GetParam().resources ? "/sharing/rest/content/items/aa11/resources/export$" : kData,
                  refused(GetParam().refusal, 3, arrivals));
    EXPECT_EQ(route(item, 2), std::nullopt) << logs->all();
    EXPECT_TRUE(queued("aa11"));
    ASSERT_EQ(arrivals->times().size(), 3u);
    EXPECT_EQ(route(item, 2), std::optional<std::string>("Success")) << logs->all();
    // Three refused requests plus one that succeeds. A fifth would mean that something was fetched
    // again after it had already arrived.
    ASSERT_EQ(arrivals->times().size(), 4u);
    expect_waited(GetParam().refusal, arrivals->times(), 0, start);
    // The flag would be set if a refusal had been settled by saving the JSON alone, which is the
    // loss this test guards against.
    EXPECT_FALSE(d.run.state->item_registry->get("aa11")->exported_without_resources.load());
    EXPECT_EQ(zip_names(d.backup() / "Web Map" / "City Overview_aa11_resources.zip"), std::set<std::string>{"a.json"});
}

// Pairs each refusal with both places it can strike, the data and the resources' export, so a new
// refusal case is tried against both without a change here.
std::vector<ItemJsonRefusal> item_json_refusals() {
    std::vector<ItemJsonRefusal> out;
    for (const auto& c : refusal_cases()) {
        out.push_back({c, false});
        out.push_back({c, true});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(ItemJson, ItemJsonRefusals, ::testing::ValuesIn(item_json_refusals()), [](const auto& info) {
    return std::string(info.param.resources ? "resources_" : "data_") + info.param.refusal.name;
});

TEST_F(ItemJsonRoute, UnsafeResourceNamesAreRefusedWithoutARequest) {
    // The forms cover absolute paths with either slash, drive letters, empty parts, dot parts and
    // a zero byte. The last is built with an explicit length of 3, because a plain literal would
    // end at the zero and become just "a".
    const std::vector<std::string> names = {"/abs", "\\abs", "C:x", "c:", "a//b", "a/", "./a", "a/../b",
                                            std::string("a\0b", 3)};
    for (const auto& bad : names) {
        SCOPED_TRACE(bad);
        auto fake = web_map("aa11");
        fake.resources = {{"ok.json", "{}"}, {bad, "x"}};
        fake.resources_export = "404";
        // Takes the item of the previous round off the portal, since the same id is added again
        // with other resources and two entries for aa11 would leave it open which one is served.
        d.run->with_org([](FakeOrg& org) { std::erase_if(org.items, [](const FakeItem& i) { return i.id == "aa11"; }); });
        const auto item = add(std::move(fake));
        EXPECT_EQ(route(item, 1), std::optional<std::string>("Success (exported without resources)"));
        // The lookahead leaves the bulk export out of the count, since its path also lies below
        // resources/. What remains is the request for ok.json.
        EXPECT_EQ(requests("/sharing/rest/content/items/aa11/resources/(?!export$).+$"), 1u);  // ok.json only
        EXPECT_EQ(zip_names(d.backup() / "Web Map" / "City Overview_aa11_resources.zip"),
                  std::set<std::string>{"ok.json"});
        EXPECT_FALSE(fs::exists(d.backup() / "abs"));
        // The requests, the saved files and the retry list are cleared for the next name.
        // Otherwise the count of 1 above would grow from round to round, and an archive from an
        // earlier round could satisfy the check.
        d.run->clear_requests();
        fs::remove_all(d.backup() / "Web Map");
        auto lock = d.run.state->lock();
        d.run.state->retry_items.clear();
    }
}

// A name no file can take (the folder of another resource, in either order, or a folder the
// staging area already holds) costs that resource alone: it is named and not asked for, the
// others are archived, and the item is saved without it on its first attempt.
struct FolderNameCase {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> leftover_folders;  // already in the staging folder
    std::set<std::string> kept;
    // The order counts: the names are joined as they stand here and compared with the summary line
    // in the log, so they have to follow the order of the listing.
    std::vector<std::pair<std::string, std::string>> skipped;  // name, why
};
void PrintTo(const FolderNameCase& c, std::ostream* os) { *os << c.name; }

class ResourceNamedLikeAFolder : public ItemJsonRoute, public ::testing::WithParamInterface<FolderNameCase> {};

// Checks both sides of a partial save: the log names each skipped resource with its reason and
// then all of them in one line, while the rest are archived. The attempt is final on turn 1,
// because asking again would bring the same names.
TEST_P(ResourceNamedLikeAFolder, CostsThatResourceAlone) {
    const auto& c = GetParam();
    auto fake = web_map("aa11");
    for (const auto& n : c.listed) fake.resources.emplace_back(n, n.ends_with(".json") ? R"({"k": 1})" : "bytes");
    fake.resources_export = "404";
    const auto item = add(std::move(fake));
    const auto staging = d.backup() / "Web Map" / "City Overview_aa11_resources";
    // A folder left from before takes the name of a listed file, as "x" does in one of the rows.
    // The staging folder has to be gone at the end all the same.
    for (const auto& f : c.leftover_folders) fs::create_directories(staging / f);

    EXPECT_EQ(route(item, 1), std::optional<std::string>("Success (exported without resources)")) << logs->all();
    std::set<std::string> files;
    // Entries that end in a slash are folders, which the archive may hold for nested names. They
    // are left out so that files are compared with files.
    for (const auto& n : zip_names(d.backup() / "Web Map" / "City Overview_aa11_resources.zip"))
        if (n.back() != '/') files.insert(n);
    EXPECT_EQ(files, c.kept);
    std::string named;
    for (const auto& [name, why] : c.skipped) {
        EXPECT_TRUE(logs->any_contains("Resource " + name + " of City Overview (Web Map) skipped: it cannot be saved "
                                       "under its name, which is " + why + "."))
            << name << "\n" << logs->all();
        // A duplicate's first entry is asked for once; the skipped entry never.
        EXPECT_EQ(requests("/sharing/rest/content/items/aa11/resources/" + name + "$"), c.kept.count(name)) << name;
        named += (named.empty() ? "" : ", ") + name;
    }
    EXPECT_TRUE(logs->any_contains(fmt::format("Resources of City Overview (Web Map) saved without {} resource(s) that "
                                               "cannot be saved under their names: {}; the other resources are kept.",
                                               c.skipped.size(), named)))
        << logs->all();
    // These are the messages for resources that failed to arrive. A name that cannot be used is a
    // different matter, and the log must not suggest that anything was lost in transfer.
    EXPECT_FALSE(logs->any_contains("Proceeding with JSON only"));
    EXPECT_FALSE(logs->any_contains("was incomplete"));
    EXPECT_FALSE(queued("aa11"));
    EXPECT_TRUE(d.run.state->item_registry->get("aa11")->exported_without_resources.load());
    EXPECT_FALSE(fs::exists(staging));
}

// Two rules show in the rows. A name that is also a folder in another resource's path loses
// wherever it stands in the list, and on several levels at once: "a/b/c.json" rules out both "a/b"
// and "a". Of two equal names the first is kept, and a backslash counts as a slash, so "a\b.json"
// takes the name before "a/b.json" does.
INSTANTIATE_TEST_SUITE_P(
    Table, ResourceNamedLikeAFolder,
    ::testing::Values(
        FolderNameCase{"file_before_its_folder", {"a", "a/b.json", "c.png"}, {}, {"a/b.json", "c.png"},
                       {{"a", "the folder of another resource"}}},
        FolderNameCase{"folder_before_the_file", {"a/b.json", "c.png", "a"}, {}, {"a/b.json", "c.png"},
                       {{"a", "the folder of another resource"}}},
        FolderNameCase{"each_level_of_a_path", {"a/b", "a", "a/b/c.json", "d.txt"}, {}, {"a/b/c.json", "d.txt"},
                       {{"a/b", "the folder of another resource"}, {"a", "the folder of another resource"}}},
        FolderNameCase{"a_folder_already_there", {"x", "y.json"}, {"x"}, {"y.json"}, {{"x", "a folder"}}},
        FolderNameCase{"unsafe_then_duplicate", {"../x.json", "c.json", "c.json", "d.png"}, {}, {"c.json", "d.png"},
                       {{"../x.json", "not a safe path inside the item's folder"},
                        {"c.json", "the name of another resource of the item"}}},
        FolderNameCase{"duplicate_then_unsafe", {"c.json", "c.json", "../x.json", "d.png"}, {}, {"c.json", "d.png"},
                       {{"c.json", "the name of another resource of the item"},
                        {"../x.json", "not a safe path inside the item's folder"}}},
        FolderNameCase{"a_duplicate_spelled_with_a_backslash", {"a\\b.json", "a/b.json"}, {}, {"a/b.json"},
                       {{"a/b.json", "the name of another resource of the item"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ItemJsonRoute, NamesAreFetchedByEncodedPathAndStoredUnderTheirOwnNames) {
    // In a URL, # and ? would end the path, % would start an escape, and the space and accented
    // letters need encoding. An unencoded request would ask for something else, while the names
    // inside the archive must stay exactly as listed.
    const std::vector<std::string> names = {"images/site logo.png", "a#b.json", "q?.txt", "100%.txt", "café/ü.json"};
    auto fake = web_map("aa11");
    // The name "café/ü.json" gets the plain text "bytes", which is not JSON. The item still
    // succeeds, so a resource that cannot be re-indented is kept as it came and is not counted as
    // failed.
    for (const auto& n : names) fake.resources.emplace_back(n, n == "a#b.json" ? R"({"k": "é"})" : "bytes");
    fake.resources_export = "none200";
    const auto item = add(std::move(fake));
    EXPECT_EQ(route(item, 1), std::optional<std::string>("Success")) << logs->all();
    const auto zip = d.backup() / "Web Map" / "City Overview_aa11_resources.zip";
    std::set<std::string> files;
    for (const auto& n : zip_names(zip))
        if (n.back() != '/') files.insert(n);
    EXPECT_EQ(files, std::set<std::string>(names.begin(), names.end()));
    EXPECT_FALSE(fs::exists(d.backup() / "Web Map" / "City Overview_aa11_resources"));
}

TEST_F(ItemJsonRoute, ReindentedJsonResourceAndFailedResourceCounts) {
    auto fake = web_map("aa11");
    fake.resources = {{"one.json", R"({"b":1,"a":"é"})"}, {"two.png", "PNG"}, {"three.txt", "t"}};
    fake.resources_export = "404";
    const auto item = add(std::move(fake));
    // One of the three downloads fails. The route must not keep an archive of the other two as if
    // it were whole: it names the missing one and queues the item.
    d.run->script("/sharing/rest/content/items/aa11/resources/two.png", {Fault::status(500)});
    EXPECT_EQ(route(item, 1), std::nullopt);
    EXPECT_TRUE(logs->any_contains("Failed to download resource two.png (status 500)"));
    EXPECT_TRUE(logs->any_contains(
        "Resource download for City Overview (Web Map) was incomplete: 1 of 3 resource(s) failed: two.png"));

    // Second attempt: everything arrives; the JSON resource is re-indented with \u escapes.
    EXPECT_EQ(route(item, 2), std::optional<std::string>("Success"));
    int code = 0;
    zip_t* za = zip_open((d.backup() / "Web Map" / "City Overview_aa11_resources.zip").c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(za, nullptr);
    zip_file_t* f = zip_fopen(za, "one.json", 0);
    ASSERT_NE(f, nullptr);
    std::string text(200, '\0');
    // The buffer is larger than the member, and the number of bytes read cuts it to length, so the
    // comparison below covers the whole text including its end.
    text.resize(static_cast<std::size_t>(zip_fread(f, text.data(), text.size())));
    zip_fclose(f);
    zip_discard(za);
    EXPECT_EQ(text, "{\n  \"b\": 1,\n  \"a\": \"\\u00e9\"\n}");
}

TEST_F(ItemJsonRoute, TwelveFailuresNameTheFirstTen) {
    auto fake = web_map("aa11");
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        fake.resources.emplace_back("r" + std::to_string(i), "x");
        // Builds "r0, r1, ..., r9" and leaves out r10 and r11. The log line has to give the full
        // count of 12 but just these names, so that a large item does not flood the log.
        if (i < 10) expected += (i ? ", r" : "r") + std::to_string(i);
    }
    fake.resources_export = "404";
    const auto item = add(std::move(fake));
    // One fault for each of the twelve resources. The pattern matches all of their names, so the
    // order in which they are fetched does not matter.
    d.run->script("/sharing/rest/content/items/aa11/resources/r.*", std::vector<Fault>(12, Fault::status(500)));
    EXPECT_EQ(route(item, 1), std::nullopt);
    EXPECT_TRUE(logs->any_contains("was incomplete: 12 of 12 resource(s) failed: " + expected)) << logs->all();
}

TEST_F(ItemJsonRoute, LeftoverStagingFileFailsTheMemberCheck) {
    auto fake = web_map("aa11");
    fake.resources = {{"a.json", "{}"}};
    fake.resources_export = "404";
    const auto item = add(std::move(fake));
    const auto staging = d.backup() / "Web Map" / "City Overview_aa11_resources";
    fs::create_directories(staging);
    // A file from an interrupted attempt lies in the folder that gets zipped. It would end up in
    // the archive as a resource the item does not have, and the count of members, 2 where 1 was
    // downloaded, is what reveals it.
    std::ofstream(staging / "stale.txt") << "old";
    EXPECT_EQ(route(item, 1), std::nullopt);
    EXPECT_TRUE(logs->any_contains("Resources zip member mismatch for City Overview (Web Map): expected 1, found 2"));
    // Folder and archive are both removed after the mismatch, so the leftover file cannot spoil
    // the next attempt in the same way.
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(d.backup() / "Web Map" / "City Overview_aa11_resources.zip"));
}

// ---- the JSON file ----

TEST_F(ItemJsonRoute, JsonFileIsOneLineInReceivedOrderWithLiteralNonAscii) {
    // The input is compact and its keys are not in alphabetical order. The output gains a space
    // after each colon and comma but keeps zeta before alpha, 2.5 as a number, null and the
    // literal ü.
    const auto item = add(web_map("aa11", R"({"zeta":1,"alpha":{"title":"Zürich","list":[1,2.5]},"m":null})"));
    EXPECT_EQ(route(item, 1), std::optional<std::string>("Success"));
    EXPECT_EQ(d.read("Web Map/City Overview_aa11.json"),
              R"({"zeta": 1, "alpha": {"title": "Zürich", "list": [1, 2.5]}, "m": null})");
}

// A document at the nesting bound is written whole; one past it fails the item at once, saying
// why, on the first turn (no later attempt reads it better) and without writing a file.
TEST_F(ItemJsonRoute, DeeplyNestedDocumentIsWrittenUpToTheBoundAndRefusedPastIt) {
    // Makes one number inside the given number of arrays: a depth of 3 gives "[[[1]]]". The
    // written file can be compared with the input directly, because there is no comma or colon to
    // be spaced.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
    const auto at_bound = add(web_map("aa11", nested(kMaxAnswerNesting)));
    EXPECT_EQ(route(at_bound, 1), std::optional<std::string>("Success"));
    EXPECT_EQ(d.read("Web Map/City Overview_aa11.json"), nested(kMaxAnswerNesting));

    const auto past = add(web_map("bb22", nested(100000)));
    EXPECT_EQ(route(past, 1), std::optional<std::string>("Backup error - Item data nested too deep to be read"));
    const auto record = d.run.state->item_registry->get("bb22");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status(), ItemStatus::FAILED);
    // The registry keeps the bare reason, while the route's answer puts "Backup error - " in front
    // of it. Both have to name the nesting, since no later attempt will add an explanation.
    EXPECT_EQ(record->error_message(), "Item data nested too deep to be read");
    EXPECT_FALSE(fs::exists(d.backup() / "Web Map/City Overview_bb22.json"));
}

// Two attempts at one item run at the same time on different turns, as can happen when a retry
// starts before the first attempt has ended. They aim at the same file names, so both must succeed
// and leave one whole JSON file and one whole archive, with no parts of one mixed into the other.
TEST_F(ItemJsonRoute, OverlappingAttemptsAtOneItem) {
    auto fake = web_map("aa11", R"({"a": [1, 2, 3]})");
    fake.resources = {{"a.json", "{}"}, {"b.png", "PNG"}};
    const auto item = add(std::move(fake));
    // Sized before the threads start, so that each writes to its own element and the vector is not
    // resized while they run. The answers are read after both joins.
    std::vector<RouteAnswer> answers(2);
    std::thread t1([&] { answers[0] = route(item, 1); });
    std::thread t2([&] { answers[1] = route(item, 2); });
    t1.join();
    t2.join();
    EXPECT_EQ(answers[0], std::optional<std::string>("Success"));
    EXPECT_EQ(answers[1], std::optional<std::string>("Success"));
    EXPECT_EQ(d.read("Web Map/City Overview_aa11.json"), R"({"a": [1, 2, 3]})");
    EXPECT_EQ(zip_names(d.backup() / "Web Map" / "City Overview_aa11_resources.zip"),
              (std::set<std::string>{"a.json", "b.png"}));
    auto lock = d.run.state->lock();
    // Both attempts used the same item id, so the entry must be gone once both have ended,
    // whichever of them finished first.
    EXPECT_TRUE(d.run.state->active_downloads.empty());
}

}  // namespace
}  // namespace vellumir::testing
