// The tile route against fake tile services over HTTPS: every outcome of the route, the temporary
// export settings and their restoration, the submission's corrections, the polling on the fake
// clock, and where the token may travel.
#include "harvest/tiles/export_tiles.hpp"
#include "harvest/tiles/export_tiles_steps.hpp"
#include "harvest/details/details_fixture.hpp"
#include "support/refusals.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/run/item_registry.hpp"
#include "download/download.hpp"
#include "export/finalize.hpp"
#include "support/log_capture.hpp"
#include "support/tiles_fakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <system_error>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeItem;
using testing::Fault;
using testing::ScopedLogCapture;

// Default keywords for items made by add_tile. The non_hosted row passes only "Tiled" and the
// route then excludes the item as a registered service, so a test that wants a real export must
// keep "Hosted Service" in the list.
const std::vector<std::string> kHostedKeywords = {"Hosted Service", "Tiled"};

// A fake clock that can also cancel the run at its first wait (a cancellation while polling).
class TileClock : public FakeClock {
public:
    // The flag is set before the fake wait, so the route finds the run cancelled as soon as its
    // first wait returns. With no state assigned, lock() gives null and this is a plain FakeClock,
    // which is what the other tests rely on.
    void sleep(double seconds) override {
        if (auto s = cancel_at_sleep.lock()) s->_cancelled = true;
        FakeClock::sleep(seconds);
    }
    // Weak, so the clock does not keep a run's state alive after the run has let go of it.
    std::weak_ptr<BackupState> cancel_at_sleep;
};

// Builds a "lodInfos" value from (level, tile count) pairs: {{0, 1000}, {1, 2000}} gives two
// objects holding 3000 tiles in total. It starts from an explicit array so that an empty list
// stays an array and does not become null.
json lods(std::vector<std::pair<int, std::int64_t>> counts) {
    json out = json::array();
    for (auto [level, count] : counts) out.push_back({{"levelID", level}, {"tileCount", count}});
    return out;
}

// A tile service with export off and a limit of 100000 over 3000 cached tiles.
json small_tile() {
    // An export of this service needs exportTilesAllowed switched on but no higher limit, since
    // 3000 is under 100000. Rows that need the limit raised replace "lodInfos" or
    // "maxExportTilesCount".
    return {{"exportTilesAllowed", false}, {"maxExportTilesCount", 100000}, {"lodInfos", lods({{0, 1000}, {1, 2000}})}};
}

// One harvest run against fake tile services. Its constructor installs a process-wide clock and
// its destructor removes it, so two TileRuns must not be alive together; tests that need several
// make them one after the other in a loop or a lambda.
struct TileRun : testing::DetailRun {
    TileRun() {
        clock = std::make_shared<TileClock>();
        set_clock(clock);
        run.state->org_id = "ORG1";
    }
    // Both the clock and the download replacement are global. Clearing them here keeps a scripted
    // download answer of one case from reaching the next, even when a failed assertion leaves the
    // test early.
    ~TileRun() {
        set_clock(nullptr);
        set_tile_package_download(nullptr);
    }
    // The organization in the path is what the referenced-service rows vary: the run's org_id is
    // "ORG1", so an address under "OTHER" is taken as another organization's service, while the
    // same address under "ORG1" is the run's own.
    std::string service_url(const std::string& name, const std::string& kind = "MapServer",
                            const std::string& host = testing::kServicesHost, const std::string& org = "ORG1") {
        return run.portal().root_url(host) + "/" + org + "/arcgis/rest/services/Hosted/" + name + "/" + kind;
    }
    // The title doubles as the service name: "Roads" is served as "Hosted/Roads". A caller passing
    // its own url must keep that name in it, or the settings looked up here and compared later
    // would belong to a different service.
    PortalItem add_tile(const std::string& id, const std::string& title, json tile, bool vector = false,
                        std::vector<std::string> keywords = kHostedKeywords, std::string url = "") {
        if (url.empty()) url = service_url(title, vector ? "VectorTileServer" : "MapServer");
        FakeItem f{.id = id, .title = title, .type = vector ? "Vector Tile Service" : "Map Service", .owner = "alice",
                   .url = url, .access = "org"};
        f.typeKeywords = std::move(keywords);
        f.tile = std::move(tile);
        auto item = add(std::move(f));
        // Taken before the route has touched the service. The restoration checks compare the final
        // settings with this snapshot, so it must not be refreshed after an export.
        initial[title] = tiles.settings("Hosted/" + title);
        return item;
    }
    // Runs the route function directly with an empty last argument. Each call gets its own copy of
    // config, so a second attempt on the same item does not see changes the first made to that
    // copy.
    RouteAnswer export_(const PortalItem& item) {
        return export_tiles_route(run.state, std::make_shared<BackupConfig>(config), item, "");
    }
    std::shared_ptr<ItemState> record(const std::string& id) { return run.state->item_registry->get(id); }
    // True while the run still remembers settings to put back for this item. The dictionary is
    // read under capability_ledger_lock, a different lock from the threadLock that the item lists
    // use.
    bool settings_record(const std::string& id) {
        std::lock_guard lock(run.state->capability_ledger_lock);
        return run.state->reset_tile_settings_dict.contains(id);
    }
    std::vector<std::string> console_with(const std::string& needle) {
        std::vector<std::string> out;
        for (const auto& line : run.console())
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

    // Bound to the portal of the base class's run, which is built before this member and destroyed
    // after it.
    testing::FakeTiles tiles{run.portal()};
    std::shared_ptr<TileClock> clock;
    std::map<std::string, json> initial;
    ScopedLogCapture logs;
};

// ---- every outcome of the route ----------------------------------------------------------------

struct OutcomeCase {
    // Becomes the suffix of the test's name through the generator at the instantiation, so it must
    // be unique and made of letters, digits and underscores.
    const char* name;
    // Prepares the run and returns the item to export. The test body looks up record "t1" and
    // service "Hosted/Roads", so a setup has to add its item under exactly that id and title.
    std::function<PortalItem(TileRun&)> setup;
    RouteAnswer result;
    ItemStatus status;
    // Left empty, the category is not checked at all; it does not assert that the record has none.
    std::optional<SkipCategory> skip;
    // Searched for as text following the event name, so a shorter detail also matches a longer
    // one: "outcome=success" is found in "outcome=success_gate_declined" too. The result and
    // status columns are what tell those two rows apart.
    std::string detail;  // the EXIT_EXPORT_TILES detail (a prefix for the exception row)
    // The trace line the outcome writes instead of an EXIT_EXPORT_TILES line, when it writes one.
    const char* event = "EXIT_EXPORT_TILES";
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// Makes a download replacement that ignores its arguments, fetches nothing and answers with the
// given word, so a row can test how the route reacts to that word alone.
std::function<std::string(const StatePtr&, const std::string&, const std::string&, const PortalItem&)> answer_word(
    std::string word) {
    return [word](const StatePtr&, const std::string&, const std::string&, const PortalItem&) { return word; };
}

PortalItem plain(TileRun& t) { return t.add_tile("t1", "Roads", small_tile()); }

// The changes are laid over small_tile one top-level key at a time, and each replaces the whole
// old value: a new "lodInfos" drops both default levels and is not merged with them. Keys not
// named keep their defaults, so export stays switched off unless a row says otherwise.
PortalItem with(TileRun& t, json changes, bool vector = false) {
    json tile = small_tile();
    for (auto& [k, v] : changes.items()) tile[k] = v;
    return t.add_tile("t1", "Roads", tile, vector);
}

// Both envelopes carry code 400 and differ only in their message, yet this one ends as a failed
// export and the next as a skipped, non-exportable service. Rows list an envelope twice because
// the route submits again after a first refusal, and an unscripted second submission would be
// accepted.
const json kTilesErrorEnvelope = {{"error", {{"code", 400}, {"message", "Unable to export"}}}};
const json kUnexportable = {{"error", {{"code", 400}, {"message", "Tiles not available for the specified levels"}}}};

// One row for each way the route can end. A result of std::nullopt goes with a record still
// PENDING: the item has been neither saved nor given up, so a later pass or run may take it. The
// other rows carry a final text and a SUCCESS, SKIPPED or FAILED record.
const OutcomeCase kOutcomes[] = {
    {"cancelled",
     [](TileRun& t) {
         // The run is already cancelled when the route starts, in contrast to
         // cancelled_while_polling below, where the cancellation arrives after a job was
         // submitted.
         auto item = plain(t);
         t.run.state->_cancelled = true;
         return item;
     },
     std::nullopt, ItemStatus::PENDING, std::nullopt, "outcome=cancelled"},
    {"referenced_vector_with_style",
     [](TileRun& t) {
         // The service belongs to "OTHER", so no package is exported; the presence of a style is
         // what separates this row's result from the next one's.
         json tile = small_tile();
         tile["style"] = {{"version", 8}};
         return t.add_tile("t1", "Roads", tile, true, kHostedKeywords,
                           t.service_url("Roads", "VectorTileServer", testing::kServicesHost, "OTHER"));
     },
     "Registered Service (exported as style file only)", ItemStatus::SKIPPED, SkipCategory::REFERENCED_SERVICE,
     "outcome=ref_service_style_file"},
    {"referenced_vector_without_style",
     [](TileRun& t) {
         return t.add_tile("t1", "Roads", small_tile(), true, kHostedKeywords,
                           t.service_url("Roads", "VectorTileServer", testing::kServicesHost, "OTHER"));
     },
     "Registered Service (excluded/style file unavailable)", ItemStatus::SKIPPED, SkipCategory::REFERENCED_SERVICE,
     "outcome=ref_service_no_style"},
    {"referenced_map_service",
     [](TileRun& t) {
         return t.add_tile("t1", "Roads", small_tile(), false, kHostedKeywords,
                           t.service_url("Roads", "MapServer", testing::kServicesHost, "OTHER"));
     },
     "Registered Service (excluded)", ItemStatus::SKIPPED, SkipCategory::REFERENCED_SERVICE,
     "outcome=ref_service_non_vts"},
    {"non_hosted", [](TileRun& t) { return t.add_tile("t1", "Roads", small_tile(), false, {"Tiled"}); },
     "Registered Service (excluded)", ItemStatus::SKIPPED, SkipCategory::REFERENCED_SERVICE,
     "outcome=non_hosted_service"},
    {"duplicate_vector_package_title",
     [](TileRun& t) {
         // The vector service is matched by title against vtpk_titles, and the map service in the
         // next row against tpk_titles. The item's own title, "Roads", has to be in the list for
         // the skip.
         t.run.state->vtpk_titles = {"Roads"};
         return t.add_tile("t1", "Roads", small_tile(), true);
     },
     "Skipped (identically-titled vector tile package backed up)", ItemStatus::SKIPPED, SkipCategory::NON_EXPORTABLE,
     "outcome=dup_vtpk_title"},
    {"duplicate_tile_package_title",
     [](TileRun& t) {
         t.run.state->tpk_titles = {"Roads"};
         return plain(t);
     },
     "Skipped (identically-titled tile package backed up)", ItemStatus::SKIPPED, SkipCategory::NON_EXPORTABLE,
     "outcome=dup_tpk_title"},
    {"definition_refused",
     [](TileRun& t) {
         // The closing $ confines the fault to the definition's own address, so it cannot be used
         // up by a request to a longer address below it, such as the edit.
         t.run->script(".*/rest/admin/services/Hosted/Roads/MapServer$", {Fault::status(500)});
         return plain(t);
     },
     "Failed - bad def response", ItemStatus::FAILED, std::nullopt, "outcome=bad_def_response"},
    {"far_too_many_tiles", [](TileRun& t) { return with(t, {{"lodInfos", lods({{0, 1000001}})}}); },
     "Skipped - exceeds platform tile limit", ItemStatus::SKIPPED, SkipCategory::TOO_MANY_TILES,
     "outcome=exceeds_tile_limit_precheck"},
    {"enable_lost",
     [](TileRun& t) {
         // Twice: the client may send a request again once on a reused connection.
         t.run->script(".*/MapServer/edit", {Fault::drop(), Fault::drop()});
         return plain(t);
     },
     "Failed - Could not set exportTilesAllowed", ItemStatus::FAILED, std::nullopt, "outcome=export_tiles_not_allowed"},
    {"limit_raise_refused",
     [](TileRun& t) {
         // 300,000 tiles exceed the service's limit of 100,000, so two edits are needed: the first
         // switches export on and succeeds, the second raises the limit and is refused. Export is
         // then on although the item failed, and the shared restoration check proves it is
         // switched off again.
         t.run->script(".*/MapServer/edit", {Fault::ok(), Fault::envelope(500, "Edit refused")});
         return with(t, {{"lodInfos", lods({{0, 300000}})}});
     },
     "Failed - Could not set maxExportTilesCount", ItemStatus::FAILED, std::nullopt, "outcome=max_tiles_count_failed"},
    {"over_the_platform_limit",
     [](TileRun& t) {
         // 600,000 tiles lie between the two bounds: under the 1,000,000 at which the pre-check
         // stops an item, but over the 500,000 the platform exports. The result text is the same
         // as for the pre-check, so only the outcome in the trace shows which one decided.
         return with(t, {{"exportTilesAllowed", true}, {"maxExportTilesCount", 500000}, {"lodInfos", lods({{0, 600000}})}});
     },
     "Skipped - exceeds platform tile limit", ItemStatus::SKIPPED, SkipCategory::TOO_MANY_TILES,
     "outcome=exceeds_tile_limit"},
    {"unexportable_cache", [](TileRun& t) { return with(t, {{"submit", {kUnexportable, kUnexportable}}}); },
     "Non-exportable tile service (saved JSON config only)", ItemStatus::SKIPPED, SkipCategory::NON_EXPORTABLE,
     "outcome=non_exportable_tile_service"},
    {"submission_rejected", [](TileRun& t) { return with(t, {{"submit", {kTilesErrorEnvelope, kTilesErrorEnvelope}}}); },
     "Failed - export error", ItemStatus::FAILED, std::nullopt, "outcome=export_error"},
    {"status_not_success",
     [](TileRun& t) { return with(t, {{"submit", {{{"status", "success pending"}, {"jobId", "x1"}}}}}); },
     "Failed - export not started", ItemStatus::FAILED, std::nullopt, "outcome=export_not_started"},
    {"cancelled_while_polling",
     [](TileRun& t) {
         // Five "executing" answers keep the job unfinished, so the route has to wait at least
         // once, and that first wait cancels the run.
         t.clock->cancel_at_sleep = t.run.state;
         return with(t, {{"executing", 5}});
     },
     std::nullopt, ItemStatus::PENDING, std::nullopt, "outcome=cancelled_during_polling"},
    {"poll_time_out_queued", [](TileRun& t) { return with(t, {{"final", "never"}}); }, std::nullopt,
     ItemStatus::PENDING, std::nullopt, "outcome=poll_timeout_retry_queued"},
    {"poll_time_out_after_retry",
     [](TileRun& t) {
         // Marks the item as already retried. The job never finishes, exactly as in the row above,
         // but this time the timeout is final and the item is not queued again.
         t.run.state->tile_poll_timeout_retried.insert("t1");
         return with(t, {{"final", "never"}});
     },
     "Failed - timeout", ItemStatus::FAILED, std::nullopt, "outcome=poll_timeout_final"},
    {"no_output_url", [](TileRun& t) { return with(t, {{"noOutput", true}}); }, "Failed - no output URL",
     ItemStatus::FAILED, std::nullopt, "outcome=no_output_url"},
    {"job_failed", [](TileRun& t) { return with(t, {{"final", "esriJobFailed"}, {"messages", {"Out of disk"}}}); },
     "Failed - job failed", ItemStatus::FAILED, std::nullopt, "outcome=job_failed"},
    {"job_failed_invalid_cache",
     [](TileRun& t) { return with(t, {{"final", "esriJobFailed"}, {"messages", {"Invalid Cache Levels"}}}); },
     "Non-exportable tile service (saved JSON config only)", ItemStatus::SKIPPED, SkipCategory::NON_EXPORTABLE,
     "outcome=non_exportable_tile_service"},
    {"package_file_locked",
     [](TileRun& t) {
         // A thrown permission_denied is a local file problem and fails the item. It differs from
         // the kPermissions answer further down, which puts the item in line for the permission
         // retry pass.
         set_tile_package_download([](const StatePtr&, const std::string&, const std::string&, const PortalItem&) -> std::string {
             throw std::filesystem::filesystem_error("locked", std::make_error_code(std::errc::permission_denied));
         });
         return plain(t);
     },
     "Failed - file permission error", ItemStatus::FAILED, std::nullopt, "outcome=file_permission_error"},
    {"success", plain, "Success", ItemStatus::SUCCESS, std::nullopt, "outcome=success"},
    // A map service answers exportTiles as a job of its own: its submission names no "status", and
    // its package address is the value of the job's result resource.
    {"map_service_job_success", [](TileRun& t) { return with(t, {{"form", "mapServiceJob"}}); }, "Success",
     ItemStatus::SUCCESS, std::nullopt, "outcome=success"},
    {"map_service_job_without_result",
     [](TileRun& t) { return with(t, {{"form", "mapServiceJob"}, {"noOutput", true}}); }, "Failed - no output URL",
     ItemStatus::FAILED, std::nullopt, "outcome=no_output_url"},
    {"map_service_job_failed",
     [](TileRun& t) { return with(t, {{"form", "mapServiceJob"}, {"final", "esriJobFailed"}, {"messages", {"Out of disk"}}}); },
     "Failed - job failed", ItemStatus::FAILED, std::nullopt, "outcome=job_failed"},
    {"map_service_job_refused",
     [](TileRun& t) { return with(t, {{"form", "mapServiceJob"}, {"submit", {kTilesErrorEnvelope, kTilesErrorEnvelope}}}); },
     "Failed - export error", ItemStatus::FAILED, std::nullopt, "outcome=export_error"},
    {"corrupt_package", [](TileRun& t) { return with(t, {{"package", "corrupt"}}); }, std::nullopt, ItemStatus::PENDING,
     std::nullopt, "outcome=success_gate_declined"},
    {"superseded",
     [](TileRun& t) {
         // Superseded is no failure: another export has completed, so the route gives no answer of
         // its own and leaves the record as it was.
         set_tile_package_download(answer_word(download::kSuperseded));
         return plain(t);
     },
     std::nullopt, ItemStatus::PENDING, std::nullopt, "outcome=superseded_by_completed_export"},
    {"download_cancelled",
     [](TileRun& t) {
         set_tile_package_download(answer_word(download::kCancelled));
         return plain(t);
     },
     std::nullopt, ItemStatus::PENDING, std::nullopt, "outcome=cancelled"},
    // A permission error instead of the package: the item waits for the permission retry pass.
    {"download_permissions",
     [](TileRun& t) {
         set_tile_package_download(answer_word(download::kPermissions));
         return plain(t);
     },
     std::nullopt, ItemStatus::PENDING, std::nullopt, "tile download permissions error", "PERMISSION_RETRY_QUEUED"},
    {"download_failed",
     [](TileRun& t) {
         set_tile_package_download(answer_word(download::kFailed));
         return plain(t);
     },
     "Failed - download error", ItemStatus::FAILED, std::nullopt, "outcome=download_error"},
    {"error_inside_a_step",
     [](TileRun& t) {
         // The submission's answer cannot be parsed, which raises an exception inside a step. The
         // route must turn that into "Backup error" and still restore the service; the expected
         // detail stops at "(" because what follows is the exception's own text.
         t.run->script(".*/exportTiles$", {Fault::malformed_json()});
         return plain(t);
     },
     "Backup error", ItemStatus::FAILED, std::nullopt, "outcome=exception ("},
};

class TileOutcomes : public ::testing::TestWithParam<OutcomeCase> {};

// Runs a row and then checks what every ending owes: the right answer and record, a single trace
// line, the service's settings as before, and no trace of the item in the download lists.
TEST_P(TileOutcomes, ResultRecordTraceAndRestoredService) {
    const auto& c = GetParam();
    TileRun t;
    const PortalItem item = c.setup(t);
    EXPECT_EQ(t.export_(item), c.result);

    const auto rec = t.record("t1");
    // An assertion and not an expectation, because rec is dereferenced right after it.
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->status(), c.status);
    if (c.skip) {
        EXPECT_EQ(rec->skip_category(), c.skip);
    }
    // Exactly one line: none would mean an ending without a trace, two that the route reported the
    // same ending twice.
    const auto exits = t.logs->find(std::string("| ") + c.event + " | " + c.detail);
    ASSERT_EQ(exits.size(), 1u) << c.event << " line with " << c.detail;
    // The conversion to std::string compares the text; comparing the two char pointers would
    // compare addresses.
    const bool queued_for_permissions = std::string(c.event) == "PERMISSION_RETRY_QUEUED";
    if (queued_for_permissions) {
        // No EXIT line of its own: only the exit's disposition check notes an item left pending
        // outside the retry queues it reads.
        for (const auto& line : t.logs->find("| EXIT_EXPORT_TILES |"))
            EXPECT_TRUE(line.ends_with("| EXIT_EXPORT_TILES | outcome=unresolved_no_disposition")) << line;
        EXPECT_TRUE(t.logs->has_exact(logging::INFO, "Roads queued for permission retry (tile download)"));
    }
    {
        // The lock lives in its own block so that it is released before threadLock is taken again
        // below. The check runs for every row, so it also proves that the other endings do not
        // queue the item for permissions.
        std::lock_guard lock(t.run.state->threadLock);
        EXPECT_EQ(contains_item(t.run.state->permission_retry_items, "t1"), queued_for_permissions);
    }
    // Whatever happened, the service is back as it was and no record is left behind.
    EXPECT_FALSE(t.settings_record("t1"));
    // The map is indexed by title. A row that used another title would get a null value here and
    // fail the comparison.
    EXPECT_EQ(t.tiles.settings("Hosted/Roads"), t.initial["Roads"]);
    std::lock_guard lock(t.run.state->threadLock);
    EXPECT_FALSE(contains_item(t.run.state->in_dl_func, "t1"));
    EXPECT_FALSE(contains_item(t.run.state->active_downloads, "t1"));
}

// The generator's text must be a valid, unique test-name suffix, which is why the names in the
// table use underscores and no spaces.
INSTANTIATE_TEST_SUITE_P(Tiles, TileOutcomes, ::testing::ValuesIn(kOutcomes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the main roads ----------------------------------------------------------------------------

TEST(TileRoute, RaisesTheLimitForOneJobThenPutsTheServiceBack) {
    // The two levels hold 100,000 + 200,000 = 300,000 tiles, above the service's 100,000 but
    // within the platform's 500,000, so both settings have to be changed and both put back.
    TileRun t;
    const auto item = t.add_tile("t1", "Roads", {{"exportTilesAllowed", false},
                                                 {"maxExportTilesCount", 100000},
                                                 {"lodInfos", lods({{0, 100000}, {1, 200000}})}});
    EXPECT_EQ(export_tiles(t.run.state, std::make_shared<BackupConfig>(t.config), item, ""), "Success");
    EXPECT_EQ(t.tiles.jobs("Hosted/Roads"), 1);
    // The map is keyed by job id, so a size of 1 means that one job was polled, not that it was
    // polled once.
    EXPECT_EQ(t.tiles.polls().size(), 1u);
    EXPECT_TRUE(fs::exists(t.backup() / "Map Service" / "Roads_t1.tpk"));
    EXPECT_EQ(t.read("Map Service/Roads_t1.tpk"), testing::FakeTiles::package_bytes());
    // The order is the point: export on, limit up, export off once the job is done, then the
    // per-item reset writes both original values. Export is therefore switched off twice, and the
    // reset does not depend on the earlier switch-off having worked.
    const std::vector<json> edits = {{{"exportTilesAllowed", true}},
                                     {{"maxExportTilesCount", 500000}},
                                     {{"exportTilesAllowed", false}},
                                     {{"exportTilesAllowed", false}},
                                     {{"maxExportTilesCount", 100000}}};
    EXPECT_EQ(t.tiles.edits("Hosted/Roads"), edits);
    EXPECT_EQ(t.tiles.settings("Hosted/Roads"), t.initial["Roads"]);
    EXPECT_FALSE(t.settings_record("t1"));
    EXPECT_EQ(t.run.state->items_by_type["Map Service"], std::vector<RecordText>{"t1"});
}

TEST(TileRoute, VectorTileServiceSavesPackageAndStyle) {
    TileRun t;
    json tile = small_tile();
    tile["style"] = {{"version", 8}, {"layers", json::array()}};
    const auto item = t.add_tile("v1", "Streets", tile, true);
    EXPECT_EQ(t.export_(item), "Success");
    EXPECT_TRUE(fs::exists(t.backup() / "Vector Tile Service" / "Streets_v1.vtpk"));
    // Compared as parsed JSON, so the layout and key order of the saved file do not matter.
    EXPECT_EQ(json::parse(t.read("Vector Tile Service/Styles/v1.json")), tile["style"]);
    EXPECT_EQ(t.tiles.settings("Hosted/Streets"), t.initial["Streets"]);
}

// ---- restoration -------------------------------------------------------------------------------

TEST(TileRoute, RefusedResetKeepsTheRecordForTheEndOfTheRun) {
    TileRun t;
    const auto item = plain(t);
    // enable, switch-off after the status, then both per-item restores refused
    t.run->script(".*/MapServer/edit", {Fault::ok(), Fault::envelope(500, "busy"), Fault::envelope(500, "busy"),
                                        Fault::envelope(500, "busy")});
    // The package was saved, so the item counts as a success even though its service could not be
    // put back; the open restoration is carried by the settings record alone.
    EXPECT_EQ(t.export_(item), "Success");
    ASSERT_TRUE(t.settings_record("t1"));
    // Shows that the three refusals really left the service changed; otherwise the reset at the
    // end of the run would have nothing to prove.
    EXPECT_EQ(t.tiles.settings("Hosted/Roads")["exportTilesAllowed"], true);

    // The token the stored edit address carries has expired by the end of the run.
    t.run->expire_all_tokens();
    // The new token has to be issued after the old ones are expired, or it would expire with them.
    // The reset must use this one, since the address it stored still holds the old token.
    t.run.state->global_token.set(t.run->issue_token("admin"));
    export_::reset_tile_settings(t.run.state);
    EXPECT_TRUE(t.logs->has("Tile settings reset: 1 succeeded, 0 failed"));
    EXPECT_EQ(t.tiles.settings("Hosted/Roads"), t.initial["Roads"]);
}

// ---- the tile-count pre-check ------------------------------------------------------------------

TEST(TileRoute, PrecheckThresholdIsOneMillionTiles) {
    // The total is split over two levels so that the sum is what counts: 999,999 + 1 = 1,000,000
    // still passes, while 1,000,000 + 1 is stopped although neither level alone is above the
    // bound.
    for (const std::int64_t total : {1000000LL, 1000001LL}) {
        TileRun t;
        const auto item = t.add_tile("t1", "Roads", {{"exportTilesAllowed", true},
                                                     {"maxExportTilesCount", 500000},
                                                     {"lodInfos", lods({{0, total - 1}, {1, 1}})}});
        // These two supply the "(3 of 9)" at the end of the expected console line.
        t.run.state->item_no = 3;
        t.run.state->item_count = 9;
        const auto result = t.export_(item);
        if (total == 1000000) {
            EXPECT_TRUE(t.tiles.submissions("Hosted/Roads") > 0) << "1,000,000 tiles go on to the submission";
            continue;
        }
        EXPECT_EQ(result, "Skipped - exceeds platform tile limit");
        EXPECT_EQ(t.console_with("[SKIP]"),
                  std::vector<std::string>{"[SKIP] Roads (Map Service) skipped - cache tile count (1,000,001) far exceeds "
                                           "the 500,000-tile platform export limit. (3 of 9) \n"});
        EXPECT_TRUE(t.logs->has("skipped - 1000001 tiles exceeds the 500,000 platform limit"));
        // The pre-check must come before any change to the service, so a service that is skipped
        // here has had no edit and no submission.
        EXPECT_TRUE(t.run->requests(".*/edit").empty());
        EXPECT_EQ(t.tiles.submissions("Hosted/Roads"), 0);
    }
}

// ---- polling -----------------------------------------------------------------------------------

// exportTiles refused twice with 429 or 503: the submission's second try waits the refusal out,
// the item is handed on (never failed) when it is refused again, and its next attempt, no sooner
// than the portal asked, saves the package.
class TileRefusals : public ::testing::TestWithParam<testing::RefusalCase> {};

TEST_P(TileRefusals, TheSubmissionWaitsTheRefusalOutAndTheItemIsHandedOnNotFailed) {
    TileRun t;
    const auto item = plain(t);
    const double start = wall_now();
    auto arrivals = std::make_shared<testing::Arrivals>();
    t.run.portal().script(".*/MapServer/exportTiles", testing::refused(GetParam(), 2, arrivals));
    // Both of this attempt's submissions meet the two scripted refusals. The route then gives no
    // answer and puts the item in right_back_through, so that a busy server does not cost the item
    // its backup.
    EXPECT_EQ(t.export_(item), std::nullopt);
    {
        std::lock_guard lock(t.run.state->threadLock);
        EXPECT_TRUE(contains_item(t.run.state->right_back_through, "t1"));
    }
    EXPECT_NE(t.record("t1")->status(), ItemStatus::FAILED);
    EXPECT_EQ(t.export_(item), "Success");
    // Two refused submissions from the first attempt and one accepted from the second; a fourth
    // would mean a package was requested twice.
    ASSERT_EQ(arrivals->times().size(), 3u);
    testing::expect_waited(GetParam(), arrivals->times(), 0, start);
    EXPECT_GE(arrivals->times()[1] - arrivals->times()[0], 10);  // the second try's own wait
    EXPECT_EQ(t.tiles.settings("Hosted/Roads"), t.initial["Roads"]);
}

// Job polls refused twice: each counts as a poll, the next comes no sooner than the portal asked
// (or the poll's own 10 s), and the job is followed to its package.
TEST_P(TileRefusals, AJobPollWaitsTheRefusalOut) {
    TileRun t;
    const auto item = plain(t);
    const double start = wall_now();
    auto arrivals = std::make_shared<testing::Arrivals>();
    t.run.portal().script(".*/MapServer/exportTiles/jobs/[^/]+", testing::refused(GetParam(), 2, arrivals));
    EXPECT_EQ(t.export_(item), "Success");
    // Two refused polls and the one that finds the job finished. The refusals must neither end the
    // polling nor cause a new submission.
    ASSERT_EQ(arrivals->times().size(), 3u);
    testing::expect_waited(GetParam(), arrivals->times(), 10, start);
}

// The style file's read refused twice: asked again no sooner than the portal asked (or 5 s), and
// the style saved with the package.
TEST_P(TileRefusals, TheStyleReadWaitsTheRefusalOut) {
    TileRun t;
    json tile = small_tile();
    tile["style"] = {{"version", 8}, {"layers", json::array()}};
    const auto item = t.add_tile("v1", "Streets", tile, true);
    const double start = wall_now();
    auto arrivals = std::make_shared<testing::Arrivals>();
    t.run.portal().script(".*/resources/styles/root.json$", testing::refused(GetParam(), 2, arrivals));
    EXPECT_EQ(t.export_(item), "Success");
    // A refusal must not be saved as the style or leave the style out while the package alone
    // counts as success.
    EXPECT_EQ(json::parse(t.read("Vector Tile Service/Styles/v1.json")), tile["style"]);
    ASSERT_EQ(arrivals->times().size(), 3u);
    testing::expect_waited(GetParam(), arrivals->times(), 5, start);
}

INSTANTIATE_TEST_SUITE_P(Tiles, TileRefusals, ::testing::ValuesIn(testing::refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Exports the same never-ending job twice. The first timeout queues the item and the second fails
// it, so a stuck service cannot be retried without end.
TEST(TilePolling, TimeOutQueuesOnceThenFailsAfterNinetyPolls) {
    TileRun t;
    const auto item = t.add_tile("t1", "Roads", [] {
        json tile = small_tile();
        tile["final"] = "never";
        return tile;
    }());
    EXPECT_EQ(t.export_(item), std::nullopt);
    {
        std::lock_guard lock(t.run.state->threadLock);
        // Counted and not just looked up, because a second entry would send the item through the
        // route twice.
        EXPECT_EQ(std::count_if(t.run.state->right_back_through.begin(), t.run.state->right_back_through.end(),
                                [](const PortalItem& p) { return p.id == "t1"; }),
                  1);
    }
    // The first attempt is the patient one: at the poll's 10 seconds each, 540 polls are about 90
    // minutes of fake time, while the retry below gets 90 polls, about 15 minutes. Each attempt
    // submits a new job, hence "j1" and then "j2".
    EXPECT_EQ(t.tiles.polls().at("j1"), 540);
    EXPECT_EQ(t.export_(item), "Failed - timeout");
    EXPECT_EQ(t.tiles.polls().at("j2"), 90);
    EXPECT_EQ(t.record("t1")->error_message(), "Tile export timed out after 90 polling attempts");
    EXPECT_EQ(t.logs->find("outcome=poll_timeout_retry_queued").size(), 1u);
}

// Servers write the job status words in letter cases of their own: each spelling ends the route as
// the documented word does, with the same result, record, trace and number of polls.
TEST(TilePolling, StatusWordsInAnyLetterCaseEndTheRouteAsTheDocumentedOnes) {
    struct End {
        RouteAnswer result;
        ItemStatus status;
        std::string exit;
        int polls;
        bool operator==(const End&) const = default;
    };
    // Every call builds a fresh TileRun, so the job is "j1" each time and neither the retry marks
    // nor the poll counts of one spelling carry over to the next.
    const auto route_end = [](json changes) {
        TileRun t;
        const PortalItem item = with(t, std::move(changes));
        // Members of a braced initializer are evaluated in order, so the export has finished
        // before the status and the poll count are read. Moving .result behind them would read
        // both too early. at("j1") throws if no job was polled.
        End end{.result = t.export_(item), .status = t.record("t1")->status(), .exit = "", .polls = t.tiles.polls().at("j1")};
        // Keeps the text after the last " | " of the line, such as "outcome=success"; the 3 skips
        // the separator itself. The words before it are dropped so that two runs can be compared.
        for (const auto& line : t.logs->find("| EXIT_EXPORT_TILES | ")) end.exit = line.substr(line.rfind(" | ") + 3);
        return end;
    };
    const struct {
        const char* form;
        const char* documented;
        std::vector<const char*> spellings;
    } cases[] = {
        {"hostedTileLayer", "esriJobSucceeded", {"esrijobsucceeded", "ESRIJOBSUCCEEDED"}},
        {"hostedTileLayer", "esriJobFailed", {"esrijobfailed", "ESRIJOBFAILED"}},
        {"mapServiceJob", "esriJobSucceeded", {"ESRIJOBSUCCEEDED"}},
        {"mapServiceJob", "esriJobFailed", {"EsriJobFailed"}},
    };
    for (const auto& c : cases) {
        // Two "executing" answers come before the final one, so the running word is read as well.
        // "Out of disk" keeps the failed cases on the plain job failure and away from the
        // invalid-cache ending.
        const json changes = {{"form", c.form}, {"final", c.documented}, {"executing", 2}, {"messages", {"Out of disk"}}};
        const End documented = route_end(changes);
        for (const char* spelling : c.spellings) {
            SCOPED_TRACE(std::string(c.form) + ": " + spelling);
            json spelled = changes;
            // Maps each documented word to the spelling the fake service sends instead. The
            // running word is respelled too: if the route did not know it, the polling would stop
            // early or go on differently, and the poll count would show it.
            spelled["spelling"] = {{c.documented, spelling}, {"esriJobExecuting", "ESRIJOBEXECUTING"}};
            const End end = route_end(spelled);
            EXPECT_EQ(end.result, documented.result);
            EXPECT_EQ(end.status, documented.status);
            EXPECT_EQ(end.exit, documented.exit);
            EXPECT_EQ(end.polls, documented.polls);
        }
    }
}

TEST(TilePolling, ExpiredTokenIsRenewedThreeTimesThenGivenUp) {
    TileRun t;
    const auto item = plain(t);
    // The list has to outlast the route's refreshes. If it ran out, the next poll would find the
    // job finished and the export would succeed.
    t.run->script(".*/jobs/j1", {Fault::invalid_token(), Fault::invalid_token(), Fault::invalid_token(),
                                 Fault::invalid_token(), Fault::invalid_token(), Fault::invalid_token(),
                                 Fault::invalid_token(), Fault::invalid_token()});
    EXPECT_EQ(t.export_(item), std::nullopt);
    for (int k = 1; k <= 3; ++k)
        EXPECT_EQ(t.logs->find("(refresh " + std::to_string(k) + " of 3).").size(), 1u) << k;
    EXPECT_TRUE(t.logs->has("after 3 refreshes; giving up on polling."));

    // Makes the next attempt the final one. It submits a new job, so the faults have to be
    // scripted for "j2". The result word is the same as for a real timeout, and only the error
    // message tells that the token was the cause.
    t.run.state->tile_poll_timeout_retried.insert("t1");
    t.run->script(".*/jobs/j2", std::vector<Fault>(8, Fault::invalid_token()));
    EXPECT_EQ(t.export_(item), "Failed - timeout");
    EXPECT_EQ(t.record("t1")->error_message(),
              "Tile export could not be polled: the access token kept expiring and three refreshes did not hold");
}

// The prefix makes the job id "400-1". The route must not take the digits in an id or address for
// an error code, which would show up here as a missing or repeated poll or a failed export.
TEST(TilePolling, JobIdHoldingFourHundredIsPolledAtItsOwnUrl) {
    TileRun t;
    const auto item = with(t, {{"jobPrefix", "400-"}});
    EXPECT_EQ(t.export_(item), "Success");
    const auto polls = t.run->requests(".*/jobs/.*");
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_NE(polls[0].path.find("/exportTiles/jobs/400-1"), std::string::npos);
}

// ---- the submission's corrections -------------------------------------------------------------

TEST(TileSubmission, SendsCorrectedLevelsAfterComplaints) {
    // The two complaints are answered one after the other and the third submission is accepted.
    // The first names level 0, so the request changes from "0,1,2" to "1-2"; the second lists the
    // available levels, and that list is sent next.
    TileRun t;
    const json scale = {{"error", {{"code", 400}, {"message", "Export level 0 not within the min and max scale range"}}}};
    const json listed = {{"error",
                          {{"code", 400},
                           {"message", "Bad levels"},
                           {"details", {"Tiles available only for this level(s) [1,2] hence cannot export"}}}}};
    const auto item = with(t, {{"exportTilesAllowed", true},
                               {"lodInfos", lods({{0, 10}, {1, 10}, {2, 10}})},
                               {"submit", {scale, listed}}});
    EXPECT_EQ(t.export_(item), "Success");
    std::vector<std::string> sent;
    for (const auto& r : t.run->requests(".*/exportTiles$")) sent.push_back(r.param_or("levels", "?"));
    // The comparison is exact, including the space after "1,2" in the last request. A submission
    // without the parameter would show up as "?".
    EXPECT_EQ(sent, (std::vector<std::string>{"0,1,2", "1-2", "1,2 "}));
}

// ---- the token and foreign hosts ---------------------------------------------------------------

TEST(TileRoute, EachJobFormIsSubmittedOnceAndTheTokenKeepsToTheTrustedHost) {
    struct Case {
        const char* name;
        const char* form;
        std::string host;
        bool token;
    };
    const Case cases[] = {
        {"hosted tile layer", "", testing::kServicesHost, true},
        {"map-service job", "mapServiceJob", testing::kServicesHost, true},
        {"map-service job on a foreign host", "mapServiceJob", testing::kForeignHost, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TileRun t;
        json tile = small_tile();
        tile["form"] = c.form;
        tile["executing"] = 2;
        const auto item = t.add_tile("t1", "Roads", tile, false, kHostedKeywords, t.service_url("Roads", "MapServer", c.host));
        EXPECT_EQ(t.export_(item), "Success");
        EXPECT_EQ(t.tiles.submissions("Hosted/Roads"), 1);
        // Two "executing" answers and the one that reports the end make three polls.
        EXPECT_EQ(t.tiles.polls().at("j1"), 3);
        EXPECT_EQ(t.read("Map Service/Roads_t1.tpk"), testing::FakeTiles::package_bytes());
        const auto results = t.tiles.result_reads();
        // A map-service job gives its package address in a separate result resource, read once;
        // the hosted form must not ask for it. count() is tested first because at() throws for a
        // job without such a read.
        EXPECT_EQ(results.count("j1") ? results.at("j1") : 0, std::string(c.form).empty() ? 0 : 1);
        int service_requests = 0;
        for (const auto& r : t.run->requests()) {
            // Testing for a prefix lets the host carry a port. The path filter leaves out the
            // service's admin addresses, which run through /rest/admin/services/, and the
            // service's bare root, which has no slash after its name.
            if (r.host.rfind(c.host, 0) != 0 || r.path.find("/rest/services/Hosted/Roads/") == std::string::npos) continue;
            ++service_requests;
            EXPECT_EQ(!r.token.empty(), c.token) << r.path;
        }
        // One submission and three polls are the least there can be. The bound keeps the token
        // check from passing merely because the filter matched nothing.
        EXPECT_GE(service_requests, 4);
    }
}

// The address lies under the run's own organization but on a foreign host, so the package and
// style are exported as usual while no request to that host may carry the token.
TEST(TileRoute, ForeignHostGetsNoToken) {
    TileRun t;
    json tile = small_tile();
    tile["style"] = {{"version", 8}};
    const auto item = t.add_tile("v1", "Streets", tile, true, kHostedKeywords,
                                 t.service_url("Streets", "VectorTileServer", testing::kForeignHost));
    EXPECT_EQ(t.export_(item), "Success");
    int foreign = 0;
    for (const auto& r : t.run->requests()) {
        if (r.host.rfind(testing::kForeignHost, 0) != 0) continue;
        ++foreign;
        EXPECT_EQ(r.token, "") << r.path;
    }
    // Makes sure the loop really saw the requests of an export; with none, the token check would
    // hold without testing anything.
    EXPECT_GT(foreign, 5);
}

struct StyleCase {
    const char* name;
    json tile_changes;
    RouteAnswer result;
    std::string console;  // the start of the route's one "[REF]" line
};
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

// Both texts stop at the opening bracket, where the item's place in the run follows; the test
// compares only the start of the line.
const char* const kStyleSaved = "[REF] Streets exported as style file + description only (Referenced Service). (";
const char* const kStyleUnavailable =
    "[REF] Streets backed up item JSON (Referenced Service, style file unavailable). (";

class ReferencedStyle : public ::testing::TestWithParam<StyleCase> {};

// The service is on a foreign host and under another organization, so only its style can be saved.
// The style's answer alone decides between the two results.
TEST_P(ReferencedStyle, StyleAnswerDecidesTheOutcome) {
    TileRun t;
    json tile = small_tile();
    for (auto& [k, v] : GetParam().tile_changes.items()) tile[k] = v;
    const auto item = t.add_tile("v1", "Streets", tile, true, kHostedKeywords,
                                 t.service_url("Streets", "VectorTileServer", testing::kForeignHost, "OTHER"));
    EXPECT_EQ(t.export_(item), GetParam().result);
    // The file must exist exactly when the result says so: an error answer or a web page must not
    // be left on disk as if it were a style.
    EXPECT_EQ(fs::exists(t.backup() / "Vector Tile Service" / "Styles" / "v1.json"),
              GetParam().result == "Registered Service (exported as style file only)");
    const auto lines = t.console_with("[REF] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(GetParam().console, 0), 0u) << lines[0];
}

// Three answers count as no style: none at all, a JSON body holding an error, and the very style
// of the "saved" row served as text/html. The last shows that a readable body is not enough.
INSTANTIATE_TEST_SUITE_P(
    Tiles, ReferencedStyle,
    ::testing::Values(StyleCase{"saved", {{"style", {{"version", 8}}}}, "Registered Service (exported as style file only)",
                                kStyleSaved},
                      StyleCase{"missing", json::object(), "Registered Service (excluded/style file unavailable)",
                                kStyleUnavailable},
                      StyleCase{"error_envelope",
                                {{"style", {{"error", {{"code", 403}, {"message", "denied"}}}}}},
                                "Registered Service (excluded/style file unavailable)", kStyleUnavailable},
                      StyleCase{"html_page",
                                {{"style", {{"version", 8}}}, {"styleType", "text/html"}},
                                "Registered Service (excluded/style file unavailable)", kStyleUnavailable}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the sample organization --------------------------------------------------------------------

TEST(SampleTiles, SampleTileServicesEndAsExpectedAndAreRestored) {
    // Built by hand, not through TileRun, because it exports the items of the bundled organization
    // file and needs a portal loaded from it.
    testing::FakePortal portal{testing::FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json"),
                               {.https = true}};
    testing::FakeTiles tiles{portal};
    auto state = std::make_shared<BackupState>();
    state->session = std::make_shared<HttpSession>(4);
    state->session->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
    state->portal_url = portal.base_url();
    state->is_agol = false;
    // Set before the client is made, since the client is given the token read back from the state
    // below.
    state->global_token.set(portal.issue_token("demo_admin"));
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(state->portal_url, state->global_token.get(), options));
    testing::TempDir dir{"vellumir-sample-tiles"};
    state->dirName = (dir.path() / "backup").string();
    auto clock = std::make_shared<FakeClock>();
    set_clock(clock);
    // As the export loop sets it: the titles of the organization's tile packages.
    state->tpk_titles = {"Offline basemap - Field Crews area"};

    const std::pair<const char*, const char*> expected[] = {
        {"5e1d0000000000000000000000000201", "Success"},
        {"5e1d0000000000000000000000000202", "Success"},
        {"5e1d0000000000000000000000000203", "Success"},
        {"5e1d0000000000000000000000000204", "Registered Service (excluded)"},
        {"5e1d0000000000000000000000000205", "Skipped (identically-titled tile package backed up)"},
    };
    std::map<std::string, json> before;
    for (const auto& [id, result] : expected) {
        const auto item = *state->gis.get()->get_item(id);
        // Cuts the service name out of the address: the 15 is the length of "/rest/services/", and
        // the name ends at the last slash. An address ending in
        // /rest/services/Hosted/Harbor_Tiles/MapServer gives "Hosted/Harbor_Tiles", the name the
        // fake uses for settings, edits and jobs.
        const std::string name = item.url.substr(item.url.find("/rest/services/") + 15,
                                                 item.url.rfind('/') - item.url.find("/rest/services/") - 15);
        // Read before the route runs, also for the services expected to be skipped, so the check
        // after the loop proves that those were left alone too.
        before[name] = tiles.settings(name);
        state->item_registry->register_item(item);
        EXPECT_EQ(export_tiles_route(state, std::make_shared<BackupConfig>(), item, ""), result) << item.title;
    }
    set_clock(nullptr);
    for (const auto& [name, settings] : before) EXPECT_EQ(tiles.settings(name), settings) << name;
    // switched on, off after the job, then both settings written back by the per-item reset
    EXPECT_EQ(tiles.edits("Hosted/Harbor_Tiles").size(), 4u);
    // Regional Elevation Tiles answers as a map-service job (after its limit is raised): one job,
    // its package named by its result.
    EXPECT_EQ(tiles.jobs("Hosted/Regional_Elevation_Tiles"), 1);
    // Only one of the exported services answers as a map-service job, so only one job has its
    // result read.
    EXPECT_EQ(tiles.result_reads().size(), 1u);
    bool style = false;
    // The item is the vector tile service, whose style is saved under its id. The whole backup is
    // searched, so the test does not depend on the folder.
    for (const auto& e : fs::recursive_directory_iterator(state->dirName))
        style |= e.path().filename() == "5e1d0000000000000000000000000203.json";
    EXPECT_TRUE(style);
}

// ---- edit answers and levels -------------------------------------------------------------------

TEST(TileSteps, EditAnswerTexts) {
    // The status is 200 for every body, so the text alone must decide: an edit can be refused
    // inside an answer that HTTP calls a success.
    const auto answer = [](std::string body) {
        HttpResponse r;
        r.status = 200;
        r.body = std::move(body);
        return tiles::TileRoute::_tile_edit_result(r);
    };
    EXPECT_EQ(answer(R"({"success": true})"), "success");
    // An error outweighs "success": true. Without a message in it, the whole error object is
    // quoted.
    EXPECT_EQ(answer(R"({"success": true, "error": {"code": 500}})"), R"(failed: {"code": 500})");
    // Only the boolean true counts; the string "true" is a failure.
    EXPECT_EQ(answer(R"({"success": "true"})"), "failed");
    EXPECT_EQ(answer(R"({"success": false})"), "failed");
    EXPECT_EQ(answer(R"({"error": {"code": 400, "message": "Invalid"}})"), "failed: Invalid");
    EXPECT_EQ(answer(R"({"error": {"code": 400}})"), R"(failed: {"code": 400})");
    // Only the start is compared, because the parser's own message follows the bracket.
    EXPECT_EQ(answer("<html>").rfind("failed: server response could not be read (", 0), 0u);
}

TEST(TileSteps, LevelsFromTheCache) {
    struct Case {
        json resp;
        std::string levels;
        std::int64_t start, end;
    };
    // Levels without tiles are dropped: counts 5, 0 and 7 at levels 3, 4 and 5 give "3,5". The
    // text keeps the order of the cache, so levels 5 and 3 give "5,3", while start and end are the
    // lowest and highest, 3 and 5. An answer with no usable level, or of the wrong shape, falls
    // back to "0-23".
    const Case cases[] = {
        {json::object(), "0-23", 0, 23},
        {{{"lodInfos", json::array()}}, "0-23", 0, 23},
        {{{"lodInfos", lods({{0, 0}, {1, 0}})}}, "0-23", 0, 23},
        {{{"lodInfos", lods({{3, 5}, {4, 0}, {5, 7}})}}, "3,5", 3, 5},
        {{{"lodInfos", lods({{5, 5}, {3, 7}})}}, "5,3", 3, 5},
        {{{"lodInfos", {{{"tileCount", 4}}}}}, "0-23", 0, 23},
        {json::array(), "0-23", 0, 23},
    };
    for (const auto& c : cases) {
        const auto l = tiles::TileRoute::_determine_levels(c.resp);
        EXPECT_EQ(l.levels, c.levels) << c.resp.dump();
        EXPECT_EQ(l.start, c.start) << c.resp.dump();
        EXPECT_EQ(l.end, c.end) << c.resp.dump();
    }
}

}  // namespace
}  // namespace vellumir::harvest
