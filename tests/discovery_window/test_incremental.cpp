// The incremental window and the last-edit date of hosted feature services. This binary runs
// with TZ=America/New_York (set by ctest), on a fake clock at noon of 2026-03-12, four days
// after the clocks moved forward: a seven-day window reaches back across the change.

#include "discovery/discovery_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "discovery/filters_detail.hpp"
#include "support/fake_services.hpp"

#include <cstdlib>
#include <ctime>

namespace vellumir::testing {
namespace {

// Checks how a hosted service's last edit is found and how the incremental filter then keeps or
// drops items. services_org() describes a fake organisation with one item per situation;
// LastEditTest serves it from a FakePortal and calls dd::_determine_last_edit directly. WindowTest
// inherits that setup and runs dd::_apply_incremental_filter over those items mixed with ones made
// by plain(). Results are read from the return values, the state's counters, the captured log and
// console, and the requests the portal received. Dates are offsets from kNowMs, except where the
// wall-clock hour matters and local_ms() is used.
constexpr double kNow = 1773331200.0;  // 2026-03-12 12:00 in New York (EDT)
constexpr std::int64_t kDay = 86400000;
// Cast to an integer before the multiplication, so the milliseconds are computed without
// floating-point rounding.
const std::int64_t kNowMs = static_cast<std::int64_t>(kNow) * 1000;

// Epoch milliseconds of a local wall-clock reading.
std::int64_t local_ms(int month, int day, int hour, int minute = 0) {
    // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // A negative value makes mktime work out from the date whether daylight saving applies. A
    // fixed 0 would put the readings after the change one hour off.
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

TEST(WindowZone, TheTestsRunInNewYorkTime) {
    // A fatal check: with another zone the local_ms() values below would all mean other instants,
    // and the failures would point at the wrong cause.
    ASSERT_STREQ(std::getenv("TZ"), "America/New_York");
    // Noon on both sides of the change is five and four hours behind UTC.
    EXPECT_EQ(local_ms(3, 12, 12), kNowMs);
    // Seven calendar days back is one hour less than 7 * 24 hours: noon on March 5 is 17:00 UTC,
    // noon on March 12 is 16:00 UTC, hence the added 3600000 ms.
    EXPECT_EQ(local_ms(3, 5, 12), kNowMs - 7 * kDay + 3600000);
}

FakeLayer layer(std::int64_t id, nlohmann::json extra = nlohmann::json::object(),
                std::optional<std::int64_t> max_edit = std::nullopt) {
    FakeLayer l;
    l.id = id;
    l.name = "L" + std::to_string(id);
    l.extra = std::move(extra);
    l.max_edit = max_edit;
    return l;
}
// The layer states its own edit date, in epoch milliseconds.
nlohmann::json edited(std::int64_t ms) { return {{"editingInfo", {{"lastEditDate", ms}}}}; }
// The layer names the field that records edits but gives no date itself, so the date has to come
// from a statistics query on that field.
nlohmann::json tracked(const std::string& field) { return {{"editFieldsInfo", {{"editDateField", field}}}}; }

// Makes a Feature Service carrying the "Hosted Service" keyword, which has the filter judge it by
// its layers and not by its item date. Layers and tables are kept apart because the lookup has to
// read both.
FakeItem hosted(const std::string& id, std::vector<FakeLayer> layers, std::vector<FakeLayer> tables = {}) {
    FakeItem item;
    item.id = id;
    item.title = "Item " + id;
    item.type = "Feature Service";
    item.owner = "admin";
    item.access = "org";
    item.typeKeywords = {"Hosted Service"};
    item.url = "{portal}/rest/services/" + id + "/FeatureServer";
    FakeService service;
    service.layers = std::move(layers);
    service.tables = std::move(tables);
    item.service = service;
    return item;
}

// One item per outcome. "all" has its newest edit in the middle of three dates, so taking the
// first or the last would fail. "tracked" has a maximum for its tracked field while "untracked"
// has none. "mixed" has layers with no date of any kind, and "zero" has a date that is present but
// equal to 0.
FakeOrg services_org() {
    auto org = admin_org();
    org.items = {
        hosted("all", {layer(0, edited(kNowMs - 3 * kDay)), layer(1, edited(kNowMs - kDay))}, {layer(5, edited(kNowMs - 2 * kDay))}),
        hosted("tables", {}, {layer(3, edited(kNowMs - 4 * kDay))}),
        hosted("tracked", {layer(0, tracked("EditDate"), kNowMs - 2 * kDay), layer(1, edited(kNowMs - 9 * kDay))}),
        hosted("untracked", {layer(0, tracked("EditDate")), layer(1, edited(kNowMs - 365 * kDay))}),
        hosted("none", {}),
        hosted("mixed", {layer(0), layer(1)}),
        hosted("old", {layer(0, edited(kNowMs - 365 * kDay))}),
        hosted("zero", {layer(0, edited(0))}),
    };
    return org;
}

class LastEditTest : public ::testing::Test {
protected:
    // The running clock is saved before the fake one replaces it, and the state is signed in under
    // the fake clock. The members are initialised first, so the portal already exists when the
    // body signs in to it.
    LastEditTest() : portal(services_org(), FakePortal::Options{.keep_alive = false}) {
        previous = current_clock();
        set_clock(clock);
        state = signed_in_state(portal);
        console = std::make_unique<Console>(*state);
    }
    // Puts the earlier clock back, so a later test in the same process does not inherit the fake
    // time. The body runs before the members are destroyed.
    ~LastEditTest() override { set_clock(previous); }

    // Fetches the item through the signed-in client, then points its url at the fake portal under
    // the given host name. The id must be one from services_org(), since the result is
    // dereferenced right after the check. The item comes back by value, so a test may change it
    // freely.
    PortalItem item(const std::string& id, const std::string& host = "127.0.0.1") {
        auto found = state->gis.get()->get_item(id);
        EXPECT_TRUE(found);
        found->url = portal.base_url(host) + "/rest/services/" + id + "/FeatureServer";
        return *found;
    }
    std::string layer_path(const std::string& id, int lid) { return "/portal/rest/services/" + id + "/FeatureServer/" + std::to_string(lid); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kNow, 1e-6);
    std::shared_ptr<Clock> previous;
    ScopedLogCapture logs;
    FakePortal portal;
    // Bound to the portal by reference, so it has to be declared after it; the console likewise
    // comes after the state it is made from.
    FakeServices services{portal};
    std::shared_ptr<BackupState> state;
    std::unique_ptr<Console> console;
};

TEST_F(LastEditTest, NewestLayerOrTableEditWithEditorTrackingForTheRest) {
    struct Case {
        std::string id;
        // Empty means that no date was found, which is not the same as the date 0.
        std::optional<std::int64_t> last_edit;
        // True when at least one layer gave no date, even if another one did.
        bool partial;
        bool no_layers;
        std::vector<std::int64_t> layer_ids;
    };
    // For "all" the answer is one day ago, the newest of 3, 1 and 2 days, with table 5 listed
    // after the layers. For "untracked" the year-old date of layer 1 is reported but flagged
    // partial, because layer 0 may have been edited later. For "zero" the epoch itself counts as a
    // found date and nothing is partial.
    const Case cases[] = {
        {"all", kNowMs - kDay, false, false, {0, 1, 5}},
        {"tables", kNowMs - 4 * kDay, false, false, {3}},
        {"tracked", kNowMs - 2 * kDay, false, false, {0, 1}},
        {"untracked", kNowMs - 365 * kDay, true, false, {0, 1}},
        {"none", std::nullopt, true, true, {}},
        {"zero", 0, false, false, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const auto finding = dd::_determine_last_edit(state, item(c.id), item(c.id).url);
        EXPECT_EQ(finding.last_edit, c.last_edit);
        EXPECT_EQ(finding.partial, c.partial);
        EXPECT_EQ(finding.no_layers, c.no_layers);
        EXPECT_EQ(finding.layer_ids, c.layer_ids);
    }
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Incremental: Item tracked layer 0 - used MAX(EditDate)=" +
                                                   std::to_string(kNowMs - 2 * kDay)));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "Incremental: Item none (Feature Service) undetermined - no layer IDs "
                                                  "from SDK or REST"));
    // The statistics query asks for the largest value of the tracked field.
    const auto stats = portal.requests(layer_path("tracked", 0) + "/query");
    // Exactly one query for this layer: the loop looked at "tracked" once. The check is fatal
    // because stats[0] is read next.
    ASSERT_EQ(stats.size(), 1u);
    // A missing parameter falls back to the text null, which parses to a JSON null, so the
    // comparison fails with a readable difference instead of a parse error.
    EXPECT_EQ(nlohmann::json::parse(stats[0].param_or("outStatistics", "null")),
              nlohmann::json::parse(R"([{"statisticType": "max", "onStatisticField": "EditDate", "outStatisticFieldName": "max_edit"}])"));
    EXPECT_EQ(stats[0].param_or("where", ""), "1=1");
}

TEST_F(LastEditTest, FailuresAreLoggedWithTheirLabelsAndDescribedPerLayer) {
    // Layer 1 fails three times: on the edit-info read, on the editor-tracking read and on the
    // description further down. Layer 0 fails once, so its later reads succeed and show a layer
    // with no date and no tracking. That is why the description words the two layers differently.
    portal.script(layer_path("mixed", 1), {Fault::malformed_json(), Fault::malformed_json(), Fault::malformed_json()});
    portal.script(layer_path("mixed", 0), {Fault::malformed_json()});
    const auto mixed = item("mixed");
    const auto finding = dd::_determine_last_edit(state, mixed, mixed.url);
    EXPECT_FALSE(finding.last_edit);
    EXPECT_TRUE(finding.partial);
    EXPECT_TRUE(logs->has("HTTP failure [deep_scan_layer_editing_info:Item mixed:lid_0]", logging::WARNING)) << logs->all();
    EXPECT_TRUE(logs->has("HTTP failure [deep_scan_layer_editing_info:Item mixed:lid_1]", logging::WARNING));
    EXPECT_TRUE(logs->has("HTTP failure [deep_scan_editor_tracking:Item mixed:lid_1]", logging::WARNING));

    // The layer ids come from the finding, so both layers were listed even though reading them
    // failed.
    dd::_describe_layer_dates(state, mixed, mixed.url, finding.layer_ids);
    EXPECT_TRUE(logs->has_exact(logging::WARNING,
                                "Incremental: Item mixed (Feature Service) has 2 layer(s), partial/no lastEditDate. Detail: "
                                "layer 0: lastEditDate=None, editorTracking=False; layer 1: query failed"));
}

TEST_F(LastEditTest, AnExpiredTokenIsRenewedOnceAndAnotherHostGetsNoToken) {
    ScopedTokenRenewer renewer(portal);
    // A single rejected token: the retry after the renewal gets a normal answer, and the date is
    // the same as without the failure.
    portal.script("/portal/rest/services/all/FeatureServer", {Fault::invalid_token()});
    const auto all = item("all");
    EXPECT_EQ(dd::_determine_last_edit(state, all, all.url).last_edit, kNowMs - kDay);
    // The whole list is compared, so a second renewal or one started from another place fails the
    // test.
    EXPECT_EQ(renewer.sources(), std::vector<std::string>{"_get_with_token_refresh auth retry"});

    // The service must answer without a token here, otherwise the lookup through the other host
    // name could not return a date.
    portal.with_org([](FakeOrg& org) { org.find_item("old")->service->secured = false; });
    portal.clear_requests();
    const auto elsewhere = item("old", "localhost");
    EXPECT_EQ(dd::_determine_last_edit(state, elsewhere, elsewhere.url).last_edit, kNowMs - 365 * kDay);
    const auto calls = portal.requests("/rest/services/old/FeatureServer");
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(calls.empty());
    for (const auto& c : calls) EXPECT_EQ(c.token, "") << c.path;
    // The portal's own host still gets it.
    portal.clear_requests();
    // The service is still open to everyone, so a token in these requests is sent by the client's
    // own choice and not because the server asked for one.
    dd::_determine_last_edit(state, item("old"), item("old").url);
    for (const auto& c : portal.requests("/rest/services/old/FeatureServer")) EXPECT_FALSE(c.token.empty()) << c.path;
}

// ---- The window ----

PortalItem plain(const std::string& id, const std::string& type, std::optional<std::int64_t> modified,
                 nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json j = {{"id", id}, {"title", "Item " + id}, {"type", type}, {"owner", "admin"}};
    // With no value the key is left out altogether, which is how a test gets an item without a
    // modified date.
    if (modified) j["modified"] = *modified;
    // Applied last, so an extra key replaces a standard one; the "temp" item below changes its
    // title this way.
    for (const auto& [k, v] : extra.items()) j[k] = v;
    return PortalItem::from_json(j);
}

// Keeps the order of the items, so comparisons also check that the filter does not reorder them.
std::vector<std::string> ids(const dd::Items& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

class WindowTest : public LastEditTest {
protected:
    // Returns a fresh copy with a seven-day window, so a test's changes stay in its own
    // configuration.
    BackupConfig config() {
        BackupConfig c;
        c.incremental_days = 7;
        return c;
    }
    // Returns the console lines that start with the prefix, less their last character, the line
    // end. The prefix itself may begin with a newline where the message does. The console lives as
    // long as the fixture, so lines from several filter runs in one test add up.
    std::vector<std::string> console_lines(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& l : console->lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(0, l.size() - 1));
        return out;
    }
};

TEST_F(WindowTest, WallClockCutoffWithItsSixHourMargin) {
    // The cutoff is 12:00 on March 12, less seven calendar days, less six hours: March 5 at 06:00
    // local time. An item has to be newer than that, so 07:00 stays while 06:00 and 05:00 go.
    // Counting 7.25 days of 24 hours would instead give 05:00 local time and let the 05:30 item
    // in.
    const dd::Items items{
        plain("7d5h", "Web Map", local_ms(3, 5, 7)),      // kept
        plain("7d7h", "Web Map", local_ms(3, 5, 5)),      // dropped
        plain("cutoff", "Web Map", local_ms(3, 5, 6)),    // exactly the cutoff: dropped
        plain("dst", "Web Map", local_ms(3, 5, 5, 30)),   // inside an absolute 7.25 days, outside the wall-clock one
        plain("area", "Map Area", kNowMs - kDay),         // a map area never passes
        plain("temp", "Web Map", kNowMs, {{"title", "x_TEMP_FOR_BACKUP_1"}}),
    };
    const auto kept = dd::_apply_incremental_filter(state, config(), items);
    EXPECT_EQ(ids(kept), std::vector<std::string>{"7d5h"});
    // Dropped items, the map area and the temporary one included, are not counted as undetermined.
    EXPECT_EQ(state->incremental_undetermined_count.load(), 0);
    EXPECT_EQ(console_lines("\nSearching"), std::vector<std::string>{"\nSearching for items created or edited in the past 7 days."});
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Differential backup for items edited in past 7 days"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Incremental settings: full_scan=False, backup_hflv_data=False, "
                                               "item_types=All Items, total_items=6"));
    EXPECT_EQ(console_lines("Item 7d5h (Web Map) [last edit ").size(), 1u);
    EXPECT_TRUE(console_lines("***").empty());
    // A run that finishes clears its progress text; a cancelled one leaves it, as the last test
    // shows.
    EXPECT_EQ(state->scan_progress.get(), "");
}

TEST_F(WindowTest, HostedServicesByLayerDatesViewsByTheirSettingPassThroughsUntested) {
    auto view = item("old");
    // The added keyword turns the service with year-old layers into a view, while its item date is
    // set to yesterday. The two dates disagree, so the outcome shows which one was used.
    view.typeKeywords.push_back("View Service");
    view.raw.edit()["modified"] = kNowMs - kDay;
    auto non_hosted = plain("nonhosted", "Feature Service", kNowMs - 2 * kDay);
    auto hosted_recent_layers = item("all");
    // The opposite disagreement: the item date is 700 days old but a layer was edited yesterday,
    // so the service stays only if the layers decide.
    hosted_recent_layers.raw.edit()["modified"] = kNowMs - 700 * kDay;
    auto hosted_old_layers = item("untracked");
    hosted_old_layers.raw.edit()["modified"] = kNowMs - kDay;

    struct Case {
        bool hflv;
        std::vector<std::string> kept;
    };
    // Without layer data in the backup the view is judged by its item date and stays; with it, by
    // its year-old layers, and goes. The three items aged 900 days stay in both passes: a service
    // definition, an excluded id and an excluded type pass through without a date check.
    for (const auto& c : {Case{false, {"old", "nonhosted", "all", "sd", "excluded", "typed"}},
                          Case{true, {"nonhosted", "all", "sd", "excluded", "typed"}}}) {
        SCOPED_TRACE(c.hflv);
        auto cfg = config();
        cfg.backup_hflv_data = c.hflv;
        cfg.exclude_ids = {"excluded"};
        // Lower case on purpose of the check: the item's type is "PDF", so the comparison must
        // ignore case.
        state->exclude_types = {"pdf"};
        const dd::Items items{view,
                              non_hosted,
                              hosted_recent_layers,
                              plain("sd", "Service Definition", kNowMs - 900 * kDay),
                              plain("excluded", "Web Map", kNowMs - 900 * kDay),
                              plain("typed", "PDF", kNowMs - 900 * kDay)};
        EXPECT_EQ(ids(dd::_apply_incremental_filter(state, cfg, items)), c.kept);
    }
    // Layers edited a year ago drop a service whose item changed yesterday; a layer without any
    // date keeps one, undetermined.
    auto old_layers = item("old");
    old_layers.raw.edit()["modified"] = kNowMs - kDay;
    // "untracked" has a year-old date too, but layer 0 could not be dated, so the old date does
    // not prove the service unchanged and it is kept.
    const auto kept = dd::_apply_incremental_filter(state, config(), {old_layers, hosted_old_layers, plain("m", "Web Map", kNowMs)});
    EXPECT_EQ(ids(kept), (std::vector<std::string>{"untracked", "m"}));
    EXPECT_EQ(state->incremental_undetermined_count.load(), 1);

    // Feature services only: a web map is dropped untested, a non-hosted service judged by date.
    auto cfg = config();
    cfg.item_types = "Feature Services Only";
    // The map was modified at this very moment, so its absence can only come from the type
    // setting.
    EXPECT_EQ(ids(dd::_apply_incremental_filter(state, cfg, {plain("m", "Web Map", kNowMs), non_hosted})),
              std::vector<std::string>{"nonhosted"});
}

TEST_F(WindowTest, UndeterminedItemsAreKeptCountedAndListed) {
    // Marked as hosted but given no url, so there is no service to ask for layer dates.
    auto no_url = plain("nourl", "Feature Service", kNowMs - 900 * kDay, {{"typeKeywords", {"Hosted Service"}}});
    portal.script(layer_path("mixed", 1), {Fault::status(500), Fault::status(500), Fault::status(500)});
    // Ten items in three groups: two pass through, three cannot be dated, and five fall within the
    // window.
    const dd::Items items{
        plain("sd", "Service Definition", kNowMs - 900 * kDay),   // passed through
        plain("excluded", "Web Map", kNowMs - 900 * kDay),         // passed through
        no_url,                                                    // undetermined
        plain("undated", "Web Map", std::nullopt),                 // undetermined
        item("mixed"),                                             // undetermined (partial, no date)
        plain("a", "Web Map", kNowMs - kDay),
        plain("b", "Dashboard", kNowMs - 2 * kDay),
        plain("c", "Web Map", local_ms(3, 5, 7)),
        plain("d", "Feature Service", kNowMs - 3 * kDay),
        item("all"),
    };
    auto cfg = config();
    cfg.exclude_ids = {"excluded"};
    const auto kept = dd::_apply_incremental_filter(state, cfg, items);
    // 2 passed through + 3 undetermined + 5 matched. The messages below count the last two groups
    // and leave out the first.
    EXPECT_EQ(kept.size(), 10u);
    EXPECT_EQ(state->incremental_undetermined_count.load(), 3);
    EXPECT_EQ(console_lines("\n5 item(s)"),
              std::vector<std::string>{"\n5 item(s) matched the incremental window. 3 item(s) could not be date-checked "
                                       "and were included as a precaution."});
    // Listed in input order, one line per item.
    EXPECT_EQ(console_lines("***Last edit date could not be determined for: "),
              (std::vector<std::string>{
                  "***Last edit date could not be determined for: Item nourl (Feature Service), added to backup list.",
                  "***Last edit date could not be determined for: Item undated (Web Map), added to backup list.",
                  "***Last edit date could not be determined for: Item mixed (Feature Service), added to backup list."}));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Incremental filter: 5 matched, 3 undetermined (included defensively)"));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "Incremental: Item nourl (Feature Service) undetermined - no service URL"));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "Incremental: Item undated (Web Map) undetermined - modified date check "
                                                  "failed: No modified date available"));
}

TEST_F(WindowTest, ObjectStoreWarningOnPortalOnlyAndNoItemsStop) {
    const std::string warning = "WARNING: No hosted Feature Services returned edit dates. Your Portal may not have an "
                                "object store configured. All Feature Services will be included in every incremental "
                                "backup regardless of when they were last edited.";
    for (const bool online : {false, true}) {
        SCOPED_TRACE(online);
        // A new capture in each pass, so the warning logged for the portal is not found again in
        // the online pass.
        ScopedLogCapture local;
        auto cfg = config();
        cfg.is_agol = online;
        // Scripted anew in each pass, because the answers of the first pass have been used up.
        portal.script(layer_path("mixed", 1), {Fault::status(500), Fault::status(500), Fault::status(500)});
        dd::_apply_incremental_filter(state, cfg, {item("mixed"), item("none")});
        EXPECT_EQ(local->has_exact(logging::WARNING, warning), !online);
    }
    // The console is shared by both passes, so a single line means that the online pass printed
    // none.
    EXPECT_EQ(console_lines("\nWARNING: No hosted").size(), 1u);

    try {
        // Both items are dated and too old, so nothing is left and the filter throws instead of
        // returning an empty list.
        dd::_apply_incremental_filter(state, config(), {plain("x", "Web Map", kNowMs - 30 * kDay), item("old")});
        ADD_FAILURE() << "no NoItemsWarning";
    } catch (const NoItemsWarning& e) {
        EXPECT_EQ(std::string(e.what()), "No items matching the parameters have been created or edited in the past 7 days.");
    }
    auto cfg = config();
    // A fraction of a day is accepted and shown as 1.5, while the whole number above is shown as 7
    // with no decimals.
    cfg.incremental_days = 1.5;
    EXPECT_THROW(dd::_apply_incremental_filter(state, cfg, {plain("x", "Web Map", kNowMs - 30 * kDay)}), NoItemsWarning);
    EXPECT_EQ(console_lines("No items matching").back(),
              "No items matching the parameters have been created or edited in the past 1.5 days.");
}

TEST_F(WindowTest, CancellationStopsBetweenItems) {
    int checks = 0;
    // Answers no the first time and yes from the second on, so the first item is handled and the
    // run stops before the second.
    state->cancel_check = [&checks] { return ++checks > 1; };
    try {
        dd::_apply_incremental_filter(state, config(), {plain("a", "Web Map", kNowMs), plain("b", "Web Map", kNowMs)});
        ADD_FAILURE() << "not cancelled";
    } catch (const CancelledInterrupt& c) {
        EXPECT_EQ(c.message(), "Cancelled during incremental filter");
    }
    // Still 1 of 2: the progress text stays where the cancellation found it.
    EXPECT_EQ(state->scan_progress.get(), "Scanning items 1/2");
}

}  // namespace
}  // namespace vellumir::testing
