// The stages of process_item before routing and its error handler, against the fake portal.

#include "courier/courier_fixture.hpp"

#include "companions/text/answer_json.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/net/session.hpp"
#include "courier/detail.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "support/refusals.hpp"

#include <fstream>
#include <iterator>
#include <thread>

namespace vellumir::testing {
namespace {

// ---- Set-up and driver ----

TEST(ProcessItem, DriverPathsAndPostRoutingRows) {
    // The answers are set one after another on the same item id. expected_rows is 0 or 1 and
    // decides three checks: the inventory rows, the POST_ROUTING_RESOLVED log entry and the id's
    // place in ids_inventoried, so a row and the other two must come together.
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        int expected_rows;
        bool timeout_flag;
    };
    // A result counts as a success when it is "Success" or "Success" with a qualifier after it,
    // and a timeout is recognised in any letter case: "Export TimeOut after 7200s" sets the flag
    // and writes no row. A queued or an empty answer leaves neither a row nor the timeout flag.
    for (const auto& c : {Case{"success", {Answer::of("Success")}, 1, false},
                          Case{"queued", {Answer::queued()}, 0, false},
                          Case{"empty", {Answer::of("")}, 0, false},
                          Case{"mixed_case_timeout", {Answer::of("Export TimeOut after 7200s")}, 0, true},
                          Case{"qualified", {Answer::of("Success (exported without resources)")}, 1, false}}) {
        ScopedFakeClock clock;
        ScopedLogCapture log;
        CourierRun run;
        ScriptedRoutes routes;
        auto item = run.item("d1", "Web Map");
        for (const auto& a : c.answers) routes.set(item.id, a);
        run.process(item);
        EXPECT_EQ(static_cast<int>(run.rows().size()), c.expected_rows) << c.name;
        EXPECT_EQ(run.state->item_registry->get(item.id)->timed_out_during_export.load(), c.timeout_flag) << c.name;
        EXPECT_EQ(log->has("POST_ROUTING_TIMEOUT"), c.timeout_flag) << c.name;
        EXPECT_EQ(log->has("POST_ROUTING_RESOLVED"), c.expected_rows == 1) << c.name;
        // ids_inventoried belongs to the shared run state and is read under threadLock. The lock
        // is declared last in the loop body, so it is released before routes and run are
        // destroyed.
        std::lock_guard lock(run.state->threadLock);
        EXPECT_EQ(run.state->ids_inventoried.contains(item.id), c.expected_rows == 1) << c.name;
    }
}

TEST(ProcessItem, CancellationBeforeAndAfterTheSemaphore) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    // The second argument leaves the run with one permit, so the acquire further down is enough to
    // make the next item wait.
    CourierRun run(true, 1);
    ScriptedRoutes routes;
    auto item = run.item("c1", "Web Map");

    // Both halves use the same item. That works because a cancelled attempt leaves it PENDING, as
    // the last check shows; an item with a final status would stop the second attempt for a
    // different reason.
    run.state->_cancelled = true;
    run.process(item);
    EXPECT_TRUE(log->has("process_item: skipping T-c1 - cancelled before start", logging::DEBUG));
    EXPECT_EQ(clock->total_slept(), 0.0) << "no pause";

    // Cancelled while another item holds the only permit.
    run.state->_cancelled = false;
    run.state->semaphore->acquire();
    // The first half slept 0 fake seconds, so a total of 2.0 can only come from this thread.
    // Reaching it proves the item got past the check at the start, which returns without a pause,
    // before the flag is set again.
    std::thread t([&] { run.process(item); });
    while (clock->total_slept() < 2.0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The flag has to be set before the permit is given back. The other way round, the thread
    // could take the permit, still read false and go on to routing.
    run.state->_cancelled = true;
    run.state->semaphore->release();
    t.join();
    EXPECT_TRUE(log->has("process_item: skipping T-c1 - cancelled after semaphore wait", logging::DEBUG));
    EXPECT_TRUE(ScriptedRoutes::calls().empty());
    EXPECT_EQ(run.state->item_registry->get(item.id)->status(), ItemStatus::PENDING);
}

TEST(ProcessItem, SetUpRecordsUnreadableItems) {
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    // The nullptr values become JSON nulls in the item record, so these cases cover a property
    // that is there but null. n1 lacks both title and type, n3 only the title, and n3 is still
    // routed.
    auto no_title_type = run.item("n1", "Web Map", {{"title", nullptr}, {"type", nullptr}});
    auto no_keywords = run.item("n2", "Web Map", {{"typeKeywords", nullptr}});
    auto title_only_missing = run.item("n3", "Web Map", {{"title", nullptr}});
    for (const auto& i : {no_title_type, no_keywords, title_only_missing}) run.process(i);
    EXPECT_EQ(run.results_for("n1"), std::vector<std::string>{"Item not found (no title or type properties)"});
    EXPECT_EQ(run.results_for("n2"), std::vector<std::string>{"Item not found (no typeKeywords property)"});
    EXPECT_EQ(run.results_for("n3"), std::vector<std::string>{"Success"}) << "one of title and type is enough";
    EXPECT_EQ(run.state->item_registry->get("n1")->skip_category(), SkipCategory::NONEXISTENT);
    EXPECT_EQ(run.console_with("[SKIP] n2 has no typeKeyword properties.").size(), 1u);

    // A second attempt at a finished item stops at once.
    run.process(no_keywords, 2);
    // The row counted here is the one from the first attempt. A second row would mean that turn 2
    // had gone through the set-up checks again for an item already recorded as nonexistent.
    EXPECT_EQ(run.results_for("n2").size(), 1u);
}

// An id that breaks the id rule gets one outcome, a final failure with its row under the escaped
// id, and no route is asked for it; an id at the rule's limits is routed as usual.
TEST(ProcessItem, UnsafeItemIdsFailWithoutWriting) {
    struct Case {
        const char* name;
        std::string id;     // as the portal answers it
        std::string shown;  // the id in the inventory; "" when the item is routed
    };
    // 64 characters is the longest id the rule accepts, and the too_long case with 65 sits one
    // past it, so the two cases pin the limit from both sides.
    const std::string max_plain(64, 'A');
    // The escape doubles a backslash and writes bytes outside printable ASCII as \x and two hex
    // digits: the two bytes of an accented e become \xc3\xa9. Slashes and dots are shown as they
    // are, although they make the id unsafe. The NUL case passes its length of 5 because a string
    // built from the bare literal would end at the NUL and leave the valid id "a".
    for (const auto& c : {Case{"parent_steps", "x/../../../somewhere/file", "x/../../../somewhere/file"},
                          Case{"absolute", "/tmp/owned", "/tmp/owned"},
                          Case{"backslash", "a\\b", "a\\\\b"},
                          Case{"nul_and_newline", std::string("a\0b\nc", 5), "a\\x00b\\x0ac"},
                          Case{"non_ascii", "caf\xc3\xa9", "caf\\xc3\\xa9"},
                          Case{"too_long", std::string(65, 'a'), std::string(65, 'a')},
                          Case{"dash", "abc-def", "abc-def"},
                          Case{"parent_folder", "..", ".."},
                          Case{"dot", "a.b", "a.b"},
                          Case{"longest_plain", max_plain, ""},
                          Case{"short_plain", "Z9", ""}}) {
        ScopedFakeClock clock;
        ScopedLogCapture log;
        CourierRun run;
        ScriptedRoutes routes;
        const auto item = run.item(c.id, "Web Map");
        run.process(item);
        if (c.shown.empty()) {
            EXPECT_EQ(run.results_for(c.id), std::vector<std::string>{"Success"}) << c.name;
            EXPECT_EQ(routes.calls().size(), 1u) << c.name;
            continue;
        }
        // The id is already escaped in the item that run.item returns, before process is called.
        // The inventory, the registry and the console therefore all use the escaped form, which is
        // why the lookups below go by c.shown and not c.id.
        EXPECT_EQ(item.id, c.shown) << c.name;
        // The whole row list is compared, so a second row, or a row under the raw id, fails the
        // test as well.
        EXPECT_EQ(run.rows(), (std::vector<std::pair<std::string, std::string>>{{c.shown, "Unsafe item id"}})) << c.name;
        EXPECT_TRUE(routes.calls().empty()) << c.name;
        const auto entry = run.state->item_registry->get(c.shown);
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->status(), ItemStatus::FAILED) << c.name;
        EXPECT_EQ(run.console_with("[FAIL] Item id '" + c.shown + "' is not a plain portal id").size(), 1u) << c.name;
        // Only the inventory lies in the backup folder.
        std::vector<std::string> written;
        // The walk lists folders as well as files, so an empty item folder left behind would also
        // show up in written.
        for (const auto& e : std::filesystem::recursive_directory_iterator(run.dir.path()))
            written.push_back(e.path().filename().string());
        EXPECT_EQ(written, std::vector<std::string>{std::string(kInventoryTempName)}) << c.name;
    }
}

// A record that came with a member nested past the answer bound fails once with its row and no
// route is asked for it; a record at the bound beside it on the page is routed.
TEST(ProcessItem, ARecordNestedPastTheBoundFailsWithoutWriting) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    // extent(2) gives "[[1]]". With the three levels the page adds, kMaxAnswerNesting - 2 brackets
    // end one level past the bound, and kMaxAnswerNesting - 3 brackets end exactly on it.
    const auto extent = [](std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); };
    // On the page a record's members start three levels down (the page, its results, the record).
    const auto page = parse_item_page(R"({"results": [{"extent": )" + extent(kMaxAnswerNesting - 2) + R"(}, {"extent": )" +
                                      extent(kMaxAnswerNesting - 3) + "}]}");
    // Both records come from one parsed page, so the test also shows that a record nested too deep
    // does not cost its neighbour on the page.
    const auto deep = run.item("deep1", "Web Map", page["results"][0]);
    const auto fine = run.item("fine1", "Web Map", page["results"][1]);
    run.process(deep);
    run.process(fine);
    EXPECT_EQ(run.results_for("deep1"), std::vector<std::string>{"Item record nested too deep"});
    EXPECT_EQ(run.results_for("fine1"), std::vector<std::string>{"Success"});
    // The two items share this count. Since fine1 ended in Success, the one call is its own and
    // deep1 never reached a route.
    EXPECT_EQ(routes.calls().size(), 1u);
    const auto entry = run.state->item_registry->get("deep1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status(), ItemStatus::FAILED);
    EXPECT_EQ(run.console_with("[FAIL] Item deep1 (T-deep1): its record is nested deeper than " +
                               std::to_string(kMaxAnswerNesting) + " levels; nothing was saved for it.")
                  .size(),
              1u);
}

// The refresh's answer keeps the same rule: an item whose record now carries another, unsafe id
// fails once and is not routed.
TEST(FullScanRefresh, AnAnswerWithAnUnsafeIdFailsTheItem) {
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    run.state->full_scan = true;
    const auto item = run.item("r1", "Web Map");
    // The item is built with the plain id r1 and passes the first id check; the unsafe id arrives
    // only with this answer to the refresh. The row is then written under r1, the id the run
    // knows, while the console names the id the portal sent.
    run->add_route("GET", "/sharing/rest/content/items/r1", [](const FakeRequest&) {
        return FakeResponse::json({{"id", "../r1"}, {"title", "T-r1"}, {"type", "Web Map"}, {"owner", "admin"},
                                   {"typeKeywords", nlohmann::json::array()}});
    });
    run.process(item);
    EXPECT_EQ(run.results_for("r1"), std::vector<std::string>{"Unsafe item id"});
    EXPECT_TRUE(routes.calls().empty());
    EXPECT_EQ(run.console_with("[FAIL] Item id '../r1' is not a plain portal id").size(), 1u);
}

// The refreshed record is what the item goes on with, but what the run keeps of the item (its id
// among the inventoried ones) views the record the run's list holds already: kept from the
// refreshed record, it held a second record of every item to the end of the run.
TEST(FullScanRefresh, WhatTheRunKeepsOfTheItemViewsTheRecordItAlreadyHolds) {
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    run.state->full_scan = true;
    const auto item = run.item("r1", "Web Map");
    // Renamed on the portal after discovery: the refresh brings the new title.
    run.portal().with_org([](FakeOrg& org) { org.items.back().title = "T-r1 renamed"; });
    routes.set(item.id, Answer::of("Success"));
    run.process(item);

    ASSERT_EQ(run.results_for("r1"), std::vector<std::string>{"Success"});
    // rows() gives pairs of id and result without the title, so the title has to be looked up in
    // the inventory file itself.
    std::ifstream in(run.dir.path() / std::string(kInventoryTempName));
    const std::string inventory((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // This shows that the refreshed record was really used. Without it, the address check below
    // would also hold for a run that ignored the refresh altogether.
    EXPECT_NE(inventory.find("T-r1 renamed"), std::string::npos) << inventory;
    std::lock_guard lock(run.state->threadLock);
    const auto* kept = run.state->ids_inventoried.find("r1");
    ASSERT_NE(kept, nullptr);
    // The text "r1" is the same in both records, so a comparison of the strings could not tell
    // them apart; the address of the characters shows whose storage the set refers to. The casts
    // make a failure print addresses instead of reading the characters as a C string, which a view
    // does not promise to end with a NUL.
    EXPECT_EQ(static_cast<const void*>(kept->data()), static_cast<const void*>(item.id.data()));
}

// ---- Exclusions ----

struct ExclusionCase {
    const char* name;
    nlohmann::json extra;                      // item record fields
    // Applied once the item exists and before it is processed. A null function leaves the run's
    // default settings in place.
    std::function<void(CourierRun&)> settings;
    const char* result;                        // "" when the item goes on to routing
    // Compared only for excluded items; a case with an empty result returns before this check.
    std::optional<SkipCategory> category;
};
// GoogleTest finds this overload by argument lookup and prints the case name. Without it, a
// failure would show the parameter as raw bytes.
void PrintTo(const ExclusionCase& c, std::ostream* os) { *os << c.name; }

// The parameterised tests register as "Rules/Exclusions", so the plain TESTs under the name
// Exclusions form a suite of their own and the two fixture classes do not clash.
class Exclusions : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(Exclusions, FirstMatchingRuleRecordsTheSkip) {
    const auto& c = GetParam();
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    auto item = run.item("x1", "Web Map", c.extra);
    auto groups = std::make_shared<std::vector<PortalItem>>();
    if (c.settings) c.settings(run);
    courier::GroupItems group_list;
    {
        // The list is copied under threadLock, and the block ends before process is called, so the
        // test does not hold the lock while the stages run. With no excluded groups in the state,
        // group_list stays default-constructed.
        std::lock_guard lock(run.state->threadLock);
        if (!run.state->group_items_to_exclude.empty()) group_list = courier::GroupItems(
            std::make_shared<std::vector<PortalItem>>(run.state->group_items_to_exclude));
    }
    run.process(item, 1, group_list);
    if (std::string(c.result).empty()) {
        EXPECT_EQ(ScriptedRoutes::calls().size(), 1u) << c.name;
        return;
    }
    EXPECT_TRUE(ScriptedRoutes::calls().empty()) << c.name << ": an excluded item is never exported";
    EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{c.result}) << c.name;
    auto rec = run.state->item_registry->get(item.id);
    EXPECT_EQ(rec->status(), ItemStatus::SKIPPED) << c.name;
    EXPECT_EQ(rec->skip_category(), c.category) << c.name;
    EXPECT_EQ(run.console_with("[SKIP]").size(), 1u) << c.name;
}

// The rules differ in how they compare. Types are trimmed and match in any case; ids match
// exactly, so X1 does not exclude x1. Tags match whole and in any case but untrimmed, so "arch"
// and " archive" both miss "Archive". The temp marker is case-sensitive. The tag result lists each
// matching tag of the item in the item's own spelling, duplicates included, hence "Archive,
// Archive" without the "x".
INSTANTIATE_TEST_SUITE_P(
    Rules, Exclusions,
    ::testing::Values(
        ExclusionCase{"type_trimmed_any_case", {}, [](CourierRun& r) { r.state->exclude_types = {" WEB MAP "}; },
                      "Excluded (Web Map)", SkipCategory::EXCLUDED_TYPE},
        ExclusionCase{"type_before_tag", {{"tags", {"Archive"}}},
                      [](CourierRun& r) {
                          // This item matches the type rule and the tag rule at once, and the
                          // result must name the type. group_before_temp fixes the order of the
                          // group rule and the temp marker in the same way.
                          r.state->exclude_types = {"web map"};
                          r.cfg().exclude_tags = std::vector<std::string>{"archive"};
                      },
                      "Excluded (Web Map)", SkipCategory::EXCLUDED_TYPE},
        ExclusionCase{"id_exact", {}, [](CourierRun& r) { r.cfg().exclude_ids = {"x1"}; }, "Excluded (ID)",
                      SkipCategory::EXCLUDED_ID},
        ExclusionCase{"id_other_case", {}, [](CourierRun& r) { r.cfg().exclude_ids = {"X1"}; }, "", std::nullopt},
        ExclusionCase{"tag_whole_word", {{"tags", {"Archive", "x", "Archive"}}},
                      [](CourierRun& r) { r.cfg().exclude_tags = std::vector<std::string>{"archive"}; },
                      "Excluded (tag: Archive, Archive)", SkipCategory::EXCLUDED_TAG},
        ExclusionCase{"tag_partial_or_blank", {{"tags", {"Archive"}}},
                      [](CourierRun& r) { r.cfg().exclude_tags = std::vector<std::string>{"arch", " archive"}; }, "",
                      std::nullopt},
        ExclusionCase{"deprecated", {{"contentStatus", "Deprecated"}}, [](CourierRun& r) { r.cfg().skip_deprecated = true; },
                      "Excluded (deprecated)", SkipCategory::DEPRECATED},
        ExclusionCase{"org_deprecated", {{"contentStatus", "org_deprecated"}},
                      [](CourierRun& r) { r.cfg().skip_deprecated = true; }, "", std::nullopt},
        ExclusionCase{"category", {{"categories", {"/Categories/Water/Mains"}}},
                      [](CourierRun& r) { r.cfg().exclude_categories = std::vector<std::string>{"", "/categories/water/mains"}; },
                      "Excluded (category: /Categories/Water/Mains)", SkipCategory::EXCLUDED_CATEGORY},
        ExclusionCase{"group_from_state", {},
                      [](CourierRun& r) { r.state->group_items_to_exclude = {PortalItem{.id = "x1"}}; },
                      "Excluded (group filter)", SkipCategory::EXCLUDED_GROUP},
        ExclusionCase{"group_before_temp", {{"title", "a_TEMP_FOR_BACKUP_b"}},
                      [](CourierRun& r) { r.state->group_items_to_exclude = {PortalItem{.id = "x1"}}; },
                      "Excluded (group filter)", SkipCategory::EXCLUDED_GROUP},
        ExclusionCase{"temp_artifact", {{"title", "a_TEMP_FOR_BACKUP_b"}}, nullptr, "Excluded (temp backup artifact)",
                      SkipCategory::NON_EXPORTABLE},
        ExclusionCase{"temp_marker_lower_case", {{"title", "a_temp_for_backup_b"}}, nullptr, "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Exclusions, ServiceDefinitionOptOutAndEffectiveGroups) {
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    // "YES" opts in regardless of case, but "yes " with a trailing space does not, and neither
    // does an empty setting. That makes two exclusions in all, the number of console lines
    // expected after the loop.
    for (const auto& [get_sd, excluded] : std::vector<std::pair<std::string, bool>>{{"YES", false}, {"yes ", true}, {"", true}}) {
        harvest::clear_recorded_route_calls();
        run.state->get_sd = get_sd;
        // Two of the settings share the flag true, so the setting goes into the id as well.
        // Reusing an id would hand process an item that is already finished, and it would stop at
        // once.
        auto item = run.item("sd" + std::to_string(excluded) + plain_id(get_sd), "Service Definition");
        run.process(item);
        // Comparing the match with the flag covers both directions: the opted-in item must end
        // with some other result, not merely escape the check.
        EXPECT_EQ(run.results_for(item.id) == std::vector<std::string>{"Excluded (service definition)"}, excluded) << get_sd;
    }
    EXPECT_EQ(run.console_with("skipped because you opted to exclude Service Definition items. (").size(), 2u);

    namespace d = courier::detail;
    run.state->group_items_to_exclude = {PortalItem{.id = "g1"}};
    auto empty = std::make_shared<const std::vector<PortalItem>>();
    // The same pointer must come back. An empty list means that the caller settled on no
    // exclusions, while a null pointer means that nothing was given, and only then is the list
    // from the state used.
    EXPECT_EQ(d::_effective_group_exclusions(run.state, empty), empty) << "an empty list stays";
    auto from_state = d::_effective_group_exclusions(run.state, nullptr);
    ASSERT_TRUE(from_state);
    ASSERT_EQ(from_state->size(), 1u);
    EXPECT_EQ(from_state->front().id, "g1");
}

// The type rules hold for a type in any letter case the portal spells it in.
TEST(Exclusions, TypeRulesHoldForEverySpellingOfTheType) {
    struct Case {
        const char* type;
        const char* exclude_type;  // as discovery keeps it: lower case
        const char* result;
    };
    const Case cases[] = {
        {"Microsoft Powerpoint", "microsoft powerpoint", "Excluded (Microsoft Powerpoint)"},
        {"MICROSOFT POWERPOINT", "microsoft powerpoint", "Excluded (MICROSOFT POWERPOINT)"},
        {"Microsoft Powerpoint", "microsoft word", "Success"},
        // Service definitions are left out unless asked for, in any spelling.
        {"service definition", "", "Excluded (service definition)"},
        {"SERVICE DEFINITION", "", "Excluded (service definition)"},
        {"Service Definitions", "", "Item type not included in backups"},
    };
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    run.state->get_sd = "no";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " excluding '" + c.exclude_type + "'");
        // The recorded calls outlast an iteration, and the "microsoft word" case is routed.
        // Without this, its call would fail the check for no calls in the excluded cases after it.
        harvest::clear_recorded_route_calls();
        run.state->exclude_types.clear();
        // An empty exclude_type means no type rule for this case, so nothing is added to the list,
        // not even a blank entry.
        if (*c.exclude_type) run.state->exclude_types.push_back(c.exclude_type);
        // The distance from the start of the array is the case's index, giving ids e0 to e5. This
        // needs c to be a reference into cases; a copy would have an unrelated address.
        auto item = run.item("e" + std::to_string(&c - cases), c.type);
        run.process(item);
        EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{c.result});
        if (std::string(c.result).starts_with("Excluded")) {
            EXPECT_TRUE(ScriptedRoutes::calls().empty()) << "an excluded item is never exported";
        }
    }
}

// A fake clock that lets another attempt act during the exclusion rule's one-second wait.
class HookClock : public FakeClock {
public:
    std::function<void()> on_one_second;
    void sleep(double seconds) override {
        // The base class advances the fake time first, so the hook acts at the end of the wait and
        // not before it.
        FakeClock::sleep(seconds);
        // std::exchange empties the member before the hook is called, so it runs once, even if the
        // hook itself sleeps for a second. The exact comparison is sound because 1.0 has an exact
        // floating-point form.
        if (seconds == 1.0 && on_one_second) std::exchange(on_one_second, nullptr)();
    }
};

TEST(Exclusions, AnotherAttemptResolvingTheItemDuringTheWaitEndsSilently) {
    auto clock = std::make_shared<HookClock>();
    // The clock is installed by hand because ScopedFakeClock would bring its own. The inner block
    // ends the run before set_clock(nullptr), so no part of the run outlives the clock it works
    // with.
    set_clock(clock);
    {
        CourierRun run;
        ScriptedRoutes routes;
        auto item = run.item("w1", "Web Map");
        run.state->exclude_types = {"web map"};
        // The hook marks the item a success but writes no row. Empty rows and an empty console
        // therefore show that process looked at the item again after the wait and dropped its
        // skip, and SUCCESS shows that the status was not overwritten.
        clock->on_one_second = [&] { harvest::_mark_item_success(run.state, item); };
        run.process(item);
        EXPECT_TRUE(run.rows().empty());
        EXPECT_TRUE(run.console_with("[SKIP]").empty());
        EXPECT_EQ(run.state->item_registry->get(item.id)->status(), ItemStatus::SUCCESS);
    }
    set_clock(nullptr);
}

// ---- Full-scan refresh ----

struct RefreshCase {
    const char* name;
    std::vector<Fault> faults;   // on content/items/<id>
    bool deleted;                // the item is gone from the organization
    const char* reason;          // how the failure reason begins; "" when there is none
    bool queued;
    const char* row;             // inventory row; "" when none
    double min_elapsed;          // fake seconds the stage took at least
};
void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

// As with Exclusions, the prefix "Cases/" keeps these apart from the plain FullScanRefresh tests
// above, which do not use this fixture.
class FullScanRefresh : public ::testing::TestWithParam<RefreshCase> {};

TEST_P(FullScanRefresh, Outcomes) {
    const auto& c = GetParam();
    // The stage's 120 s wait takes about 126 sleeps; at 40 ms of real time each, a refresh has
    // some five real seconds to answer before it counts as hung, which a loaded two-core machine
    // gives any local call. The hanging answers last far longer (the portal lets them go when it
    // stops).
    ScopedFakeClock clock(0.04);
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    run.state->full_scan = true;
    auto item = run.item("r1", "Web Map");
    // The item just made is the last one in the organization, so erasing the last element removes
    // exactly r1. The run still holds its own record, as if the item had been found and then
    // deleted.
    if (c.deleted) run.portal().with_org([](FakeOrg& org) { org.items.erase(org.items.end() - 1); });
    // The faults answer the item's requests in order, and once they are used up the portal answers
    // normally. That is how one fault followed by nothing becomes failure_then_success.
    run->script("/sharing/rest/content/items/r1", c.faults);
    const double start = clock->monotonic();

    run.process(item);

    // Only a lower bound is checked, since other pauses on the way add to the fake time.
    EXPECT_GE(clock->monotonic() - start, c.min_elapsed) << c.name;
    EXPECT_EQ(run.queued_rbt(item.id), c.queued) << c.name;
    // rfind from position 0 tests whether the reason begins with the expected text. The rest can
    // differ from run to run, as in "The portal at ", so it is not compared.
    if (*c.reason)
        EXPECT_EQ(run.reason(item.id).rfind(c.reason, 0), 0u) << c.name << ": " << run.reason(item.id);
    else
        EXPECT_EQ(run.reason(item.id), "") << c.name;
    if (*c.row)
        EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{c.row}) << c.name;
    else
        EXPECT_TRUE(run.rows().empty()) << c.name;
    EXPECT_FALSE(log->any_contains(run.token)) << c.name;
}

// A failed refresh is tried once more after 10 s, and a hanging one is given up after 120 s, so
// failure_then_hang takes at least 10 + 120 = 130 s. Failures that may pass, a 403 among them,
// queue the item and write no row. A deleted item is final: it gets its row at once and is not
// queued.
INSTANTIATE_TEST_SUITE_P(
    Cases, FullScanRefresh,
    ::testing::Values(
        RefreshCase{"success", {}, false, "", false, "Success", 0},
        RefreshCase{"failure_then_success", {Fault::envelope(500, "busy")}, false, "", false, "Success", 10},
        RefreshCase{"hang", {Fault::delay(std::chrono::seconds(60))}, false,
                    "Item refresh timed out (stale connection)", true, "", 120},
        RefreshCase{"failure_then_hang", {Fault::envelope(500, "busy"), Fault::delay(std::chrono::seconds(60))},
                    false, "Item refresh failed: timed out", true, "", 130},
        RefreshCase{"twice_failed", {Fault::envelope(500, "busy"), Fault::envelope(500, "still busy")}, false,
                    "Item refresh failed: The portal at ", true, "", 10},
        RefreshCase{"deleted", {}, true, "Item not found (deleted between discovery and refresh)", false,
                    "Item not found (deleted between discovery and refresh)", 0},
        RefreshCase{"refused_is_queued", {Fault::envelope(403, "You do not have permissions"), Fault::envelope(403, "no")},
                    false, "Item refresh failed: ", true, "", 10}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Protect ----

TEST(Protect, OnlyWherePermittedAndNeededDoesTheToggleReachThePortal) {
    struct Case {
        const char* option;
        const char* type;
        std::string name;
        bool protected_now;
        const char* call;  // "" for none, else "protect" / "unprotect"
    };
    // The names are built to exact lengths: "tile_" and 36 letters make 41 characters, "replica_"
    // and 44 make 52, "vtile_" and 37 make 43. One letter more or the first one missing, and the
    // tile package counts as an ordinary item and is protected.
    const std::string s41 = "tile_" + std::string(36, 'a');
    const std::string s52 = "replica_" + std::string(44, 'b');
    const std::string s43 = "vtile_" + std::string(37, 'c');
    // The option is case-sensitive: "protect" does nothing. A toggle is sent only when it would
    // change the item, and a Map Area can be unprotected but not protected.
    const std::vector<Case> cases = {
        {"protect", "Web Map", "", false, ""},
        {"Protect", "Web Map", "", true, ""},
        {"Protect", "Web Map", "", false, "protect"},
        {"Unprotect", "Web Map", "", false, ""},
        {"Unprotect", "Map Area", "", true, "unprotect"},
        {"Protect", "Map Area", "", false, ""},
        {"Protect", "Tile Package", s41, false, ""},
        {"Protect", "Tile Package", s41 + "x", false, "protect"},
        {"Protect", "Tile Package", s41.substr(1), false, "protect"},
        {"Protect", "SQLite Geodatabase", s52, false, ""},
        {"Protect", "Tile Package", s43, false, ""},
        {"Protect", "Vector Tile Package", "", false, "protect"},
    };
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    int n = 0;
    for (const auto& c : cases) {
        run->clear_requests();
        run.state->protect_items = c.option;
        // An empty name in the table is sent as a JSON null, so those cases also show that an item
        // without a name gets through this stage.
        auto item = run.item("p" + std::to_string(n++), c.type,
                             {{"name", c.name.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.name)},
                              {"protected", c.protected_now}});
        run.process(item);
        // The pattern takes both toggles, so a call in the wrong direction is counted too. The
        // search below for "/protect" does not match "/unprotect", because there the slash is
        // followed by "un".
        auto posts = run->requests("/items/" + item.id + "/(un)?protect$");
        if (*c.call) {
            ASSERT_EQ(posts.size(), 1u) << c.option << " " << c.type << " " << c.name;
            EXPECT_NE(posts[0].path.find(std::string("/") + c.call), std::string::npos);
        } else {
            EXPECT_TRUE(posts.empty()) << c.option << " " << c.type << " " << c.name;
        }
        EXPECT_EQ(run.results_for(item.id).size(), 1u) << "the item is routed either way";
    }
}

TEST(Protect, ARefusalIsLoggedAndTheItemStillExported) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    run.state->protect_items = "Protect";
    auto item = run.item("pr", "Web Map", {{"protected", false}});
    run->script(".*/items/pr/protect", {Fault::envelope(403, "You do not have permissions")});
    run.process(item);
    EXPECT_TRUE(log->has("Could not protect/unprotect T-pr: ", logging::DEBUG)) << log->all();
    EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{"Success"});
}

// The protect toggle refused twice (429 or 503, Retry-After in each form): asked again no sooner
// than the portal asked (or 5 s), and the item protected.
class ProtectRefusals : public ::testing::TestWithParam<testing::RefusalCase> {};

TEST_P(ProtectRefusals, TheToggleIsWaitedOutAndReachesThePortal) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    run.state->protect_items = "Protect";
    auto item = run.item("pr", "Web Map", {{"protected", false}});
    // Retry-After may hold a date as well as a number of seconds, and a date can only be turned
    // into a wait against wall time.
    const double start = wall_now();
    auto arrivals = std::make_shared<testing::Arrivals>();
    run->script(".*/items/pr/protect$", testing::refused(GetParam(), 2, arrivals));
    run.process(item);
    // Two refusals and the accepted request make three arrivals. The assertion stops the test here
    // if one is missing, before the gaps between them are measured.
    ASSERT_EQ(arrivals->times().size(), 3u);
    testing::expect_waited(GetParam(), arrivals->times(), 5, start);
    EXPECT_FALSE(log->has("Could not protect/unprotect T-pr: ")) << log->all();
    EXPECT_EQ(run.results_for(item.id), std::vector<std::string>{"Success"});
}

INSTANTIATE_TEST_SUITE_P(Courier, ProtectRefusals, ::testing::ValuesIn(testing::refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Error handler ----

TEST(ErrorHandler, DiskFullLostConnectionAndOtherErrors) {
    ScopedFakeClock clock;
    ScopedLogCapture log;
    CourierRun run;
    ScriptedRoutes routes;
    harvest::Routes r;
    // Web Map items take this route, so replacing it is enough to decide how each item fails. The
    // general message carries the run's token on purpose, to show that it is redacted in the
    // reason and absent from the log.
    r.download_json_with_resources = [&](const harvest::StatePtr&, const harvest::ConfigPtr&, const PortalItem& item,
                                         const std::string&, int) -> harvest::RouteAnswer {
        if (item.id == "full") throw disk_full_error("write failed");
        if (item.id == "otheros") throw std::system_error(EACCES, std::generic_category(), "denied");
        throw std::runtime_error("boom token=" + run.token);
    };
    harvest::ScopedRoutes scoped(r);

    auto other = run.item("other", "Web Map");
    run.process(other, 2);
    EXPECT_TRUE(run.queued_rbt("other"));
    EXPECT_EQ(run.reason("other"), "runtime_error: boom token=<redacted>");
    ASSERT_EQ(run.console_with("] [!] T-other (Web Map) failed with exception: runtime_error. Will retry.").size(), 1u);
    EXPECT_TRUE(log->has("traceback on courier for item other: ", logging::ERROR));

    auto os_other = run.item("otheros", "Web Map");
    run.process(os_other);
    EXPECT_EQ(run.reason("otheros").rfind("system_error: ", 0), 0u) << "another error number takes the general path";
    // EACCES is an operating system error like a full disk, but it must not stop the whole run.
    EXPECT_FALSE(run.state->disk_stop.load());

    // The portal unreachable: queued without a reason or console line.
    auto lost = run.item("lost", "Web Map");
    // Had the portal answered, the route's runtime_error would have left "lost" with the same kind
    // of reason and console line as "other". The dropped requests alone turn it into a lost
    // connection.
    run->script("/sharing/rest", {Fault::drop(), Fault::drop()});
    run.process(lost, 2);
    EXPECT_TRUE(run.queued_rbt("lost"));
    EXPECT_EQ(run.reason("lost"), "");
    EXPECT_TRUE(log->has("T-lost (Web Map) lost connection. Queuing for retry. (turn=2)", logging::WARNING));
    EXPECT_TRUE(run.console_with("T-lost").empty());

    // This item has to come last: a full disk sets both disk_stop and _cancelled, and any item
    // processed afterwards would be skipped before it started.
    auto full = run.item("full", "Web Map");
    run.process(full);
    EXPECT_TRUE(run.state->disk_stop.load());
    EXPECT_TRUE(run.state->_cancelled.load());
    EXPECT_EQ(run.reason("full"), "Disk full during export");
    EXPECT_EQ(log->at(logging::CRITICAL).size(), 2u) << log->all();
    EXPECT_TRUE(run.queued_rbt("full"));
    // This covers all four items: each was queued for a retry, and a row is written only for a
    // final result.
    EXPECT_TRUE(run.rows().empty());
    EXPECT_FALSE(log->any_contains(run.token));
}

// A task that outlives the loop finds the inventory closed: the route's outcome stands, the row
// fails cleanly with InventoryClosedError (which ends the task's future), nothing reaches the
// closed file and the permit is given back.
TEST(ErrorHandler, ARowAfterTheInventoryClosedFailsCleanly) {
    ScopedFakeClock clock;
    CourierRun run;
    ScriptedRoutes routes;
    harvest::Routes r;
    r.download_json_with_resources = [](const harvest::StatePtr& state, const harvest::ConfigPtr&, const PortalItem& item,
                                        const std::string&, int) -> harvest::RouteAnswer {
        // The route marks the item itself, as a finished export would, so the inventory row is the
        // one step left that can fail.
        harvest::_mark_item_success(state, item);
        return std::string("Success");
    };
    harvest::ScopedRoutes scoped(r);
    auto late = run.item("late", "Web Map");
    // The file is closed before process starts, so the item runs through its stages and meets the
    // closed inventory only when its row is due.
    run.csv_file->close();
    EXPECT_THROW(run.process(late), InventoryClosedError);
    EXPECT_TRUE(is_success(*run.state, "late"));
    EXPECT_TRUE(run.rows().empty());
    EXPECT_FALSE(run.queued_rbt("late"));
    // A permit lost while the exception passes through would leave 3 here, and one slot fewer for
    // the items that follow.
    EXPECT_EQ(run.state->semaphore->available(), 4) << "the permit is given back";
}

}  // namespace
}  // namespace vellumir::testing
