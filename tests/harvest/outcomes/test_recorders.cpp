// The outcome recorders against a fake portal: status transitions, progress counted once,
// in-flight lists cleared only by final outcomes, console and trace lines, the item-gone override,
// the archive check of a success and inline backup tagging.

#include "harvest/shared/export_library.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"
#include "harvest/harvest_fixture.hpp"

#include "companions/runtime/clock.hpp"
#include "download/download.hpp"
#include "download/download_fixture.hpp"
#include "harvest/held_target.hpp"
#include "support/held_clock.hpp"
#include "support/heap_counts.hpp"
#include "support/log_capture.hpp"
#include "support/refusals.hpp"
#include "support/test_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

namespace vellumir::harvest {
namespace {

using testing::Fault;
using testing::FakeItem;
using testing::HarvestRun;
using testing::ScopedLogCapture;
using namespace std::chrono_literals;

// The request patterns and the expected log and trace lines below spell this id out, so a change
// here has to be made there too.
constexpr const char* kRoadsId = "a1b2";

std::vector<std::string> trace_lines(const testing::LogCapture& logs) { return logs.find("ITEM_TRACE: "); }

// The five in-flight lists and two live-status tables, filled for the item.
void put_in_flight(BackupState& st, const PortalItem& item) {
    std::lock_guard lock(st.threadLock);
    // in_flight walks the same five lists and two tables. A list added to only one of the two
    // functions would leave its clearing unchecked.
    for (auto* list : {&st.replica_in_process, &st.export_f_in_process, &st.active_downloads, &st.run_through_try_shp_csv,
                       &st.in_dl_func})
        list->push_back(item);
    st.api_status[item.id] = "Exporting";
    st.last_replica_status[item.id] = "Pending";
}

// True while even one of the seven places still holds the item. A false answer therefore proves
// that all were emptied, while a true one shows only that something remains.
bool in_flight(BackupState& st, const std::string& id) {
    std::lock_guard lock(st.threadLock);
    for (auto* list : {&st.replica_in_process, &st.export_f_in_process, &st.active_downloads, &st.run_through_try_shp_csv,
                       &st.in_dl_func})
        if (contains_item(*list, id)) return true;
    return st.api_status.contains(id) || st.last_replica_status.contains(id);
}

// ---- transitions --------------------------------------------------------------------------------

using Step = std::function<void(const std::shared_ptr<BackupState>&, const PortalItem&)>;

// The options, and in the two factories below also the reason, are captured by value: the steps
// are built when the test cases are registered and run much later, when the factory's arguments
// are gone.
Step success(SuccessOptions o = {}) {
    return [o](const auto& s, const auto& i) { _mark_item_success(s, i, o); };
}
Step failure(std::string reason, FailureOptions o = {}) {
    return [reason, o](const auto& s, const auto& i) { _mark_item_failed(s, i, reason, o); };
}
Step skip(std::string reason, SkipOptions o = {}) {
    return [reason, o](const auto& s, const auto& i) { _mark_item_skipped(s, i, reason, o); };
}

struct TransitionCase {
    const char* name;
    std::string type;
    // Applied in order to the same item of the same run, so a later step meets the status the
    // earlier ones left.
    std::vector<Step> steps;
    ItemStatus status;
    bool final;
    int counted;               // progress advanced this many times
    bool cleared;              // in-flight lists and live tables emptied
    std::vector<std::string> console;
    std::vector<std::string> events;  // trace events in order
    std::string reason;        // failure_reasons entry, "" for none
    // Left empty, this and the skip category below are not compared at all; empty does not mean
    // that the record has no category.
    std::optional<ErrorCategory> error_category = std::nullopt;
    std::optional<SkipCategory> skip_category = std::nullopt;
};
// GoogleTest finds this overload by argument lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const TransitionCase& c, std::ostream* os) { *os << c.name; }

class RecorderTransitions : public ::testing::TestWithParam<TransitionCase> {};

TEST_P(RecorderTransitions, RecordOnceAndNeverOverwriteASuccess) {
    const auto& c = GetParam();
    HarvestRun run;
    ScopedLogCapture logs;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = c.type, .owner = "alice", .access = "org"});
    // The counter holds the number of the item being worked on, so a first success prints "12 of
    // 340" and then moves it to 13. When a final failure came first, it has already moved the
    // counter, and the success after it prints "13 of 340" without moving it again.
    run.state->item_no = 12;
    run.state->item_count = 340;
    put_in_flight(*run.state, item);

    for (const auto& step : c.steps) step(run.state, item);

    const auto rec = run.state->item_registry->get(kRoadsId);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->status(), c.status);
    // A success is not marked final, not even one that replaces a final failure; the flag belongs
    // to failures.
    EXPECT_EQ(rec->is_final(), c.final);
    EXPECT_EQ(run.state->item_no.load(), 12 + c.counted);
    EXPECT_EQ(!in_flight(*run.state, kRoadsId), c.cleared);
    EXPECT_EQ(run.console(), c.console);
    std::vector<std::string> events;
    for (const auto& line : trace_lines(*logs)) {
        // A trace line ends with " | event | detail", so the event is found from the right: the
        // last separator precedes the detail, the one before it the event. In "... | Feature
        // Service | FINAL_FAILURE | timeout" that leaves FINAL_FAILURE. An empty detail still has
        // its separator, but a detail that itself contains " | " would shift the result.
        const auto bar = line.rfind(" | ");
        const auto before = line.rfind(" | ", bar - 1);
        events.push_back(line.substr(before + 3, bar - before - 3));
    }
    EXPECT_EQ(events, c.events);
    // Absence is checked with contains, since operator[] would add an empty reason and hide
    // whether a recorder had stored one.
    if (c.reason.empty()) {
        EXPECT_FALSE(run.state->failure_reasons.contains(kRoadsId));
    } else {
        EXPECT_EQ(run.state->failure_reasons[kRoadsId], c.reason);
    }
    if (c.error_category) {
        EXPECT_EQ(rec->error_category(), c.error_category);
    }
    if (c.skip_category) {
        EXPECT_EQ(rec->skip_category(), c.skip_category);
    }
    EXPECT_TRUE(run.state->right_back_through.empty()) << "no recorder queues an item by itself";
}

// Some rows differ in less obvious ways. A final failure after a success leaves status and counter
// alone but still stores its reason and writes its trace line, whereas a skip after a success
// leaves no mark. A success does not remove the reason of an earlier failure. For a CSV Collection
// a final failure turns into a skip with its own console line, while an intermediate one stays a
// failure. The names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Recorders, RecorderTransitions,
    ::testing::Values(
        TransitionCase{"Success", "Feature Service", {success()}, ItemStatus::SUCCESS, false, 1, true,
                       {"[OK] Roads (Feature Service) exported (12 of 340)\n"}, {"SUCCESS"}, ""},
        TransitionCase{"DegradedSuccessWithMessage", "Feature Service",
                       {success({.console_message = "Roads: GeoPackage only", .degraded = true})}, ItemStatus::SUCCESS,
                       false, 1, true, {"[!] Roads: GeoPackage only (12 of 340)\n"}, {"SUCCESS"}, ""},
        TransitionCase{"SuccessWithoutType", "", {success()}, ItemStatus::SUCCESS, false, 1, true,
                       {"[OK] Roads (Unknown) exported (12 of 340)\n"}, {"SUCCESS"}, ""},
        TransitionCase{"SecondSuccessIsNotCountedOrEchoed", "Feature Service", {success(), success()}, ItemStatus::SUCCESS,
                       false, 1, true, {"[OK] Roads (Feature Service) exported (12 of 340)\n"}, {"SUCCESS", "SUCCESS"}, ""},
        TransitionCase{"SuccessCountedElsewhere", "Feature Service", {success({.increment_progress = false})},
                       ItemStatus::SUCCESS, false, 0, true, {"[OK] Roads (Feature Service) exported (12 of 340)\n"},
                       {"SUCCESS"}, ""},
        TransitionCase{"IntermediateFailureLeavesEverythingInFlight", "Feature Service", {failure("timeout")},
                       ItemStatus::FAILED, false, 0, false, {}, {"INTERMEDIATE_FAILURE"}, "timeout", ErrorCategory::UNKNOWN},
        TransitionCase{"FinalFailureCountsEvenWhenAskedNotTo", "Feature Service",
                       {failure("timeout", {.increment_progress = false, .is_final = true})}, ItemStatus::FAILED, true, 1,
                       true, {}, {"FINAL_FAILURE"}, "timeout", ErrorCategory::UNKNOWN},
        TransitionCase{"FinalFailureTwiceCountsOnce", "Feature Service",
                       {failure("first", {.is_final = true}), failure("second", {.is_final = true})}, ItemStatus::FAILED,
                       true, 1, true, {}, {"FINAL_FAILURE", "FINAL_FAILURE"}, "second"},
        TransitionCase{"SuccessAfterFinalFailureStillCountsOnce", "Feature Service",
                       {failure("timeout", {.is_final = true}), success()}, ItemStatus::SUCCESS, false, 1, true,
                       {"[OK] Roads (Feature Service) exported (13 of 340)\n"}, {"FINAL_FAILURE", "SUCCESS"}, "timeout"},
        TransitionCase{"FinalFailureNeverOverwritesASuccess", "Feature Service",
                       {success(), failure("late worker", {.error_category = ErrorCategory::BAD_REQUEST, .is_final = true})},
                       ItemStatus::SUCCESS, false, 1, true, {"[OK] Roads (Feature Service) exported (12 of 340)\n"},
                       {"SUCCESS", "FINAL_FAILURE"}, "late worker"},
        TransitionCase{"SkipWithCategory", "Feature Service",
                       {skip("Referenced service", {.skip_category = SkipCategory::REFERENCED_SERVICE})},
                       ItemStatus::SKIPPED, false, 1, true, {}, {}, "Referenced service", std::nullopt,
                       SkipCategory::REFERENCED_SERVICE},
        TransitionCase{"SkipDefaultsToNonExportable", "Feature Service",
                       {skip("", {.increment_progress = false, .add_to_skipped_list = false})}, ItemStatus::SKIPPED, false,
                       0, true, {}, {}, "", std::nullopt, SkipCategory::NON_EXPORTABLE},
        TransitionCase{"SkipAfterSuccessChangesNothing", "Feature Service", {success(), skip("Empty form")},
                       ItemStatus::SUCCESS, false, 1, true, {"[OK] Roads (Feature Service) exported (12 of 340)\n"},
                       {"SUCCESS"}, ""},
        TransitionCase{"FinalFailureOfCsvCollectionIsASkip", "CSV Collection",
                       {failure("export job failed", {.is_final = true})}, ItemStatus::SKIPPED, false, 1, true,
                       {"[SKIP] Roads (CSV Collection) - export job failed. (item 12 of 340) \n"}, {},
                       "CSV Collection - export job failed", std::nullopt, SkipCategory::SKIPPED_OTHER},
        TransitionCase{"CsvCollectionWithoutReason", "CSV Collection", {failure("", {.is_final = true})},
                       ItemStatus::SKIPPED, false, 1, true, {"[SKIP] Roads (CSV Collection) - . (item 12 of 340) \n"}, {},
                       "CSV Collection export failed", std::nullopt, SkipCategory::SKIPPED_OTHER},
        TransitionCase{"IntermediateFailureOfCsvCollectionIsAFailure", "CSV Collection", {failure("busy")},
                       ItemStatus::FAILED, false, 0, false, {}, {"INTERMEDIATE_FAILURE"}, "busy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Recorders, TraceLineFieldsAndScheduledStatus) {
    HarvestRun run;
    ScopedLogCapture logs;
    // Stands in for the real status output and keeps only the updates. An argument that was not
    // given is stored as "-", which keeps it apart from an empty text.
    struct Status : StatusWriter {
        std::vector<std::pair<std::string, std::string>> current;
        void set_backup_dir(const std::string&, const std::string&) override {}
        void set_username(const std::string&) override {}
        void update(const std::optional<std::string>&, const std::optional<std::string>& item,
                    const std::optional<std::string>& type) override {
            current.emplace_back(item.value_or("-"), type.value_or("-"));
        }
    };
    auto status = std::make_shared<Status>();
    run.state->status_writer = status;
    auto roads = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    _mark_item_failed(run.state, roads, "timeout", {.is_final = true});
    // The empty title is what makes the console echo fail here: an item with a title and no type
    // is echoed normally, with "Unknown" as its type, in the transition cases above.
    auto untitled = run.add_item(FakeItem{.id = "c3d4", .title = "", .type = "", .owner = "alice"});
    _mark_item_success(run.state, untitled);

    // The trace also takes a bare id, which leaves title and type empty, and a null item, which is
    // written as "?". The separators stay in both cases, so the number of fields does not change.
    _trace(logger(), std::string("a1b2"), "SKIPPED");
    _trace(logger(), nullptr, "SEEN", "x");
    EXPECT_EQ(trace_lines(*logs), (std::vector<std::string>{"ITEM_TRACE: a1b2 | Roads | Feature Service | FINAL_FAILURE | timeout",
                                                            "ITEM_TRACE: c3d4 |  |  | SUCCESS | ",
                                                            "ITEM_TRACE: a1b2 |  |  | SKIPPED | ",
                                                            "ITEM_TRACE: ? |  |  | SEEN | x"}));
    // A failure pushes nothing; the untitled success shows its id and "Unknown", and its echo
    // fails quietly.
    EXPECT_EQ(status->current, (std::vector<std::pair<std::string, std::string>>{{"c3d4", "Unknown"}}));
    EXPECT_TRUE(run.console().empty());
    EXPECT_TRUE(logs->has("success echo failed for c3d4", logging::DEBUG));
}

// The items' lines count from 1: the first item of three is "1 of 3", the last "3 of 3", whatever
// outcome each has, and the counter ends one past the run's items.
TEST(Recorders, TheItemsLinesCountFromOne) {
    HarvestRun run;
    run.state->tag_backup_items = false;
    const auto roads = run.add_item(FakeItem{.id = "r1", .title = "Roads", .type = "Feature Service", .owner = "alice"});
    const auto rails = run.add_item(FakeItem{.id = "r2", .title = "Rails", .type = "Feature Service", .owner = "alice"});
    const auto plan = run.add_item(FakeItem{.id = "p3", .title = "Plan", .type = "PDF", .owner = "alice"});
    // The total has to be set by hand: adding items to the run does not raise it, and a run that
    // leaves it alone prints "1 of 0".
    run.state->item_count = 3;
    // The counter starts at 1. The first success prints it and moves it to 2, the final failure
    // prints nothing but moves it to 3, and the last success prints "3 of 3" and leaves 4. The gap
    // in the console output is therefore expected.
    _mark_item_success(run.state, roads);
    _mark_item_failed(run.state, rails, "gone", {.is_final = true});
    _mark_item_success(run.state, plan);
    EXPECT_EQ(run.console(), (std::vector<std::string>{"[OK] Roads (Feature Service) exported (1 of 3)\n",
                                                       "[OK] Plan (PDF) exported (3 of 3)\n"}));
    EXPECT_EQ(run.state->item_no.load(), 4);
}

// Four threads record a success and four a skip for the same item. Which kind comes first is up to
// the scheduler, so the test checks only that the counter went from 1 to 2 and that the item
// counts as processed, not which status it ended with.
TEST(Recorders, ConcurrentOutcomesCountTheItemOnce) {
    HarvestRun run;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    run.state->tag_backup_items = false;
    std::vector<std::thread> workers;
    // The loop variable is captured by value because it changes while the threads start; the run
    // and the item are captured by reference and outlive the threads, which are joined below.
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&, i] {
            if (i % 2)
                _mark_item_success(run.state, item);
            else
                _mark_item_skipped(run.state, item, "late");
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(run.state->item_no.load(), 2);
    EXPECT_TRUE(run.state->item_registry->is_processed(kRoadsId));
}

// ---- item gone ----------------------------------------------------------------------------------

struct GoneCase {
    const char* name;
    bool in_org;           // the portal still has the item
    // Answers are used up one for each request. When the list is empty or used up, the fake portal
    // answers from its own items, which is how a throttled lookup can be followed by a real "no
    // such item".
    std::vector<Fault> answer;  // scripted answer of the item lookup
    bool is_final;
    bool cancelled;
    bool gone;             // the override applies
    // Counts requests, including those repeated after a refusal, and not confirmations.
    std::size_t lookups;   // item lookups made
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class ItemGoneOverride : public ::testing::TestWithParam<GoneCase> {};

TEST_P(ItemGoneOverride, OnlyAnExplicitNoSuchItemAnswerOverridesTheReason) {
    const auto& c = GetParam();
    HarvestRun run;
    ScopedFakeClock clock;  // the waits after refusals
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    // Only the portal forgets the item. The run still holds the copy it discovered, which is the
    // situation of an item deleted during the backup.
    if (!c.in_org) run->with_org([](testing::FakeOrg& org) { org.items.clear(); });
    if (!c.answer.empty()) run->script(".*/content/items/a1b2", c.answer);
    run.state->_cancelled = c.cancelled;
    {
        std::lock_guard lock(run.state->threadLock);
        // An informative text is already stored, and an ordinary server error would not replace
        // it. That the gone reason ends up here as well shows that the override writes over the
        // entry.
        run.state->server_errors[kRoadsId] = "Error exporting data";
    }
    _mark_item_failed(run.state, item, "Replica job failed", {.is_final = c.is_final});

    // The pattern ends at the id so that requests below the item's address are not counted as
    // lookups.
    const auto lookups = run->requests(".*/content/items/a1b2$");
    EXPECT_EQ(lookups.size(), c.lookups);
    for (const auto& r : lookups) {
        EXPECT_EQ(r.host, std::string(testing::kPublicHost) + ":" + std::to_string(run->port())) << "the public portal";
        EXPECT_EQ(r.token, run.token);
    }
    const auto rec = run.state->item_registry->get(kRoadsId);
    EXPECT_EQ(run.state->failure_reasons[kRoadsId], c.gone ? std::string(ITEM_GONE_REASON) : "Replica job failed");
    EXPECT_EQ(run.state->server_errors[kRoadsId], c.gone ? std::string(ITEM_GONE_REASON) : "Error exporting data");
    // The category follows the confirmed cause: a deleted item counts as a bad request, while the
    // same failure without confirmation stays unknown.
    EXPECT_EQ(rec->error_category(), c.gone ? ErrorCategory::BAD_REQUEST : ErrorCategory::UNKNOWN);
}

// The override needs both the numeric code 400 and the phrase, in the message or in the details;
// one without the other, or the code as text, leaves the reason alone. In the throttled row three
// refusals use up the three tries, so even a deleted item keeps its original reason. With a single
// refusal, the second request gets the answer, which makes two lookups.
INSTANTIATE_TEST_SUITE_P(
    Recorders, ItemGoneOverride,
    ::testing::Values(GoneCase{"DeletedItem", false, {}, true, false, true, 1},
                      GoneCase{"ItemStillThere", true, {}, true, false, false, 1},
                      GoneCase{"IntermediateFailureDoesNotAsk", false, {}, false, false, false, 0},
                      GoneCase{"CancelledRunDoesNotAsk", false, {}, true, true, false, 0},
                      GoneCase{"OtherCode400", true, {Fault::envelope(400, "Unable to process request.")}, true, false, false, 1},
                      GoneCase{"Code404WithThePhrase", true, {Fault::envelope(404, "Item does not exist.")}, true, false,
                               false, 1},
                      GoneCase{"PhraseInDetails", true,
                               {Fault::envelope(400, "Unable to get item.", {"The item does not exist or is inaccessible."})},
                               true, false, true, 1},
                      GoneCase{"CodeAsText", true,
                               {Fault::status(200).body(R"({"error": {"code": "400", "message": "Item does not exist or is inaccessible."}})")},
                               true, false, false, 1},
                      GoneCase{"Forbidden", true, {Fault::status(403)}, true, false, false, 1},
                      // A refusal for now is no answer: asked again after its wait, within three tries.
                      GoneCase{"ThrottledLookup", false,
                               {Fault::status(429), Fault::status(503), Fault::status(429).retry_after("25")}, true, false,
                               false, 3},
                      GoneCase{"ThrottledOnceThenGone", false, {Fault::status(429).retry_after("25")}, true, false, true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- a server the run sent no token to --------------------------------------------------------

// An item whose service lives on a server the run sent no token to (a Portal for ArcGIS member's
// run, the server listing refused, the services host proving nothing) and whose reads that server
// refused: its final failure names the withheld token instead of what the server answered without
// one, and its success is marked not verified for that reason. An attempt that is not final
// changes nothing; nor does a withheld server that refused nothing (a public service elsewhere,
// read whole without a token).
TEST(WithheldToken, FinalFailureAndSuccessNameTheWithheldToken) {
    const std::string generic = "Item could not be retrieved from server after all attempts";
    const std::string reason = testing::withheld_reason();
    struct Case {
        const char* name;
        bool refused;  // a step saw the server, which the run sent no token, refuse a read
        bool success;
        bool is_final;
        std::string failure_reason;
        std::string server_error;
        bool not_verified;
    };
    // The intermediate row expects the original texts and yet the not-verified mark: the mark and
    // its note come from _note_token_withheld, not from the recorder, which replaces the texts
    // only on a final failure. The success row keeps "Token Required" as its server error, because
    // a success does not rewrite that entry either.
    const Case cases[] = {
        {"FinalFailure", true, false, true, reason, reason, true},
        {"IntermediateFailure", true, false, false, generic, "Token Required", true},
        {"FinalFailureOfAServerThatRefusedNothing", false, false, true, generic, "Token Required", false},
        {"Success", true, true, true, "", "Token Required", true},
        {"SuccessOfAServerThatRefusedNothing", false, true, true, "", "Token Required", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HarvestRun run(testing::auth_org(), false);
        const auto item = run.add_service_item(kRoadsId, "Roads", testing::one_layer_service(3));
        testing::withhold_tokens_from_unproven_servers(*run.state);
        // The same question is asked before and after token_for_url. Only the request for a token
        // settles that the server gets none, so the reason is not known until then, and the order
        // of these three lines matters.
        ASSERT_EQ(token_withheld_reason(*run.state, item.url), std::nullopt);
        EXPECT_EQ(token_for_url(*run.state, item.url), "");
        ASSERT_EQ(token_withheld_reason(*run.state, item.url), std::optional<std::string>(reason));
        // Being sent no token is not enough to blame it. Rows without this call show that an
        // outcome is left as it is when the server refused nothing.
        if (c.refused) _note_token_withheld(run.state, kRoadsId, reason);
        {
            std::lock_guard lock(run.state->threadLock);
            run.state->server_errors[kRoadsId] = "Token Required";
        }
        if (c.success) {
            _mark_item_success(run.state, item);
        } else {
            _mark_item_failed(run.state, item, generic, {.is_final = c.is_final});
        }

        const auto rec = run.state->item_registry->get(kRoadsId);
        std::lock_guard lock(run.state->threadLock);
        // For a success there is no entry, and operator[] then yields the empty text that those
        // rows expect.
        EXPECT_EQ(run.state->failure_reasons[kRoadsId], c.failure_reason);
        EXPECT_EQ(run.state->server_errors[kRoadsId], c.server_error);
        if (!c.success && c.is_final) {
            EXPECT_EQ(rec->error_message(), c.failure_reason);
        }
        EXPECT_EQ(rec->export_not_verified.load(), c.not_verified);
        EXPECT_EQ(rec->token_note(), c.not_verified ? reason : "");
    }
}

// The code must be the number 400, and 400.0 is accepted as equal. Next to it either the phrase,
// in any letter case and in message or details (a text or a list), or the messageCode CONT_0001 is
// enough. Payloads of another shape, such as a list, null or an error given as text, are answered
// with false rather than with an exception.
TEST(ItemGone, RecognitionOfTheNoSuchItemEnvelope) {
    const struct {
        const char* json;
        bool gone;
    } cases[] = {
        {R"({"error": {"code": 400, "message": "Item does not exist or is inaccessible."}})", true},
        {R"({"error": {"code": 400, "message": "ITEM DOES NOT EXIST"}})", true},
        {R"({"error": {"code": 400.0, "message": "x", "details": "it does not exist"}})", true},
        {R"({"error": {"code": 400, "message": "x", "details": ["a", "Does Not Exist"]}})", true},
        {R"({"error": {"code": 400, "messageCode": "CONT_0001", "message": "Unable to get the item."}})", true},
        {R"({"error": {"code": 404, "messageCode": "CONT_0001", "message": "Unable to get the item."}})", false},
        {R"({"error": {"code": 400, "message": "Invalid token"}})", false},
        {R"({"error": {"code": 404, "message": "Item does not exist"}})", false},
        {R"({"error": {"code": "400", "message": "Item does not exist"}})", false},
        {R"({"error": "Item does not exist"})", false},
        {R"([{"error": {"code": 400, "message": "does not exist"}}])", false},
        {R"({"id": "a1b2", "title": "Roads"})", false},
        {"null", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_is_item_not_found_error(nlohmann::json::parse(c.json)), c.gone) << c.json;
}

TEST(ItemGone, NoConfirmationWhereTheTokenMayNotTravel) {
    HarvestRun run(testing::auth_org(), false);
    run.state->portal_url = "http://127.0.0.1:" + std::to_string(run->port()) + "/portal";
    // With the org emptied, a lookup would find no such item. The false below can therefore come
    // only from not asking, which the check for zero requests confirms.
    run->with_org([](testing::FakeOrg& org) { org.items.clear(); });
    EXPECT_FALSE(_confirm_item_gone(run.state, kRoadsId));
    EXPECT_TRUE(run->requests(".*/content/items/.*").empty()) << "an anonymous answer would call every private item gone";
}

// ---- archive check ------------------------------------------------------------------------------

std::string valid_zip() { return testing::ZipWriter().add("data.gdb/a00000001.gdbtable", "rows").bytes(); }
// A zip's local file header has 30 fixed bytes followed by the name, so 40 bytes end inside the
// entry's name. The file begins like an archive but lacks its data and the directory at its end.
std::string invalid_zip() { return valid_zip().substr(0, 40); }

// A fake clock whose 2-second pause runs `during_pause` once, so a file can change meanwhile.
class PauseClock : public FakeClock {
public:
    std::function<void()> during_pause;
    void sleep(double seconds) override {
        // The hook is taken out of its member before it is called, so a further two-second sleep,
        // even one made from within the hook, does not run it again. The comparison is exact
        // because the archive check sleeps for exactly 2.0 seconds; with another length the hook
        // would never run.
        if (seconds == 2.0 && during_pause) std::exchange(during_pause, nullptr)();
        FakeClock::sleep(seconds);
    }
};

struct GateCase {
    const char* name;
    // The extension decides whether the content is looked at, in either letter case.
    const char* file;
    bool valid;
    bool zip_validated;
    bool records_success;
    bool file_kept;
};
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class ArchiveGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(ArchiveGate, WhichFilesAreCheckedAndWhatAnInvalidOneCauses) {
    const auto& c = GetParam();
    HarvestRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    testing::TempDir dir;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Tile Package", .owner = "alice"});
    const auto path = (dir / c.file).string();
    testing::write_file(path, c.valid ? valid_zip() : invalid_zip());

    EXPECT_EQ(_mark_item_success(run.state, item, {.download_path = path, .zip_validated = c.zip_validated}),
              c.records_success);
    EXPECT_EQ(std::filesystem::exists(path), c.file_kept);
    EXPECT_EQ(run.state->item_registry->is_success(kRoadsId), c.records_success);
    // A rejected archive leaves the counter at 1, because the item gets another attempt and will
    // be counted by that one's outcome.
    EXPECT_EQ(run.state->item_no.load(), c.records_success ? 2 : 1);
    if (c.records_success) {
        EXPECT_EQ(run.state->item_registry->get(kRoadsId)->download_path(), path);
        EXPECT_TRUE(run.state->right_back_through.empty());
    } else {
        EXPECT_TRUE(run.console().empty());
        ASSERT_EQ(run.state->right_back_through.size(), 1u);
        // This mark is what limits the retry: a second invalid archive for a marked item becomes a
        // final failure instead of another turn in the queue.
        EXPECT_TRUE(run.state->zip_revalidation_failed.contains(kRoadsId));
        EXPECT_TRUE(logs->has_exact(logging::WARNING,
                                    "Exported zip failed validation for a1b2; deleted and re-queued for one retry."));
        // One pause means two checks: the file is looked at again after two seconds and rejected
        // only when it is still invalid.
        EXPECT_EQ(clock->sleeps(), std::vector<double>{2.0});
    }
}

// The last two rows use the truncated archive on purpose. A GeoPackage with those bytes is
// accepted because its extension is not checked, and a zip is accepted because the caller vouched
// for it; if either were opened, the success would be refused.
INSTANTIATE_TEST_SUITE_P(Recorders, ArchiveGate,
                         ::testing::Values(GateCase{"InvalidUpperCaseZip", "Roads_a1b2.ZIP", false, false, false, false},
                                           GateCase{"InvalidTpk", "Roads_a1b2.tpk", false, false, false, false},
                                           GateCase{"InvalidVtpk", "Roads_a1b2.VTPK", false, false, false, false},
                                           GateCase{"ValidTpk", "Roads_a1b2.TPK", true, false, true, true},
                                           GateCase{"GeoPackageIsNotChecked", "Roads_a1b2.gpkg", false, false, true, true},
                                           GateCase{"ValidatedByTheCaller", "Roads_a1b2.zip", false, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArchiveGateRetry, RequeuedOnceThenFailedForGood) {
    HarvestRun run;
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    testing::TempDir dir;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    const auto path = (dir / "Roads_a1b2.zip").string();
    {
        std::lock_guard lock(run.state->threadLock);
        run.state->right_back_through.push_back(item);  // already queued by a route
    }
    testing::write_file(path, invalid_zip());
    EXPECT_FALSE(_mark_item_success(run.state, item, {.download_path = path}));
    EXPECT_EQ(run.state->right_back_through.size(), 1u) << "not queued twice";

    // The first rejection deleted the file, so the invalid archive has to be written again for the
    // second attempt.
    testing::write_file(path, invalid_zip());
    EXPECT_FALSE(_mark_item_success(run.state, item, {.download_path = path}));
    const auto rec = run.state->item_registry->get(kRoadsId);
    EXPECT_EQ(rec->status(), ItemStatus::FAILED);
    EXPECT_TRUE(rec->is_final());
    EXPECT_EQ(rec->error_message(), "Exported zip failed validation after retry (invalid or corrupt archive)");
    // The counter stayed at 1 through the first rejection and moves to 2 only now, so the two
    // attempts count as one item.
    EXPECT_EQ(run.state->item_no.load(), 2) << "counted by the final failure";
    EXPECT_TRUE(run.console().empty());
    EXPECT_TRUE(logs->has_exact(logging::ERROR, "Exported zip failed validation again for a1b2 after retry; failing terminally."));
}

TEST(ArchiveGateRetry, ArchiveThatBecomesValidDuringThePauseIsASuccess) {
    HarvestRun run;
    testing::TempDir dir;
    auto clock = std::make_shared<PauseClock>();
    const auto path = (dir / "Roads_a1b2.zip").string();
    // The first check sees the truncated file, the pause replaces it with a whole one, and the
    // second check passes. That stands for a file that was still being completed when it was first
    // looked at.
    clock->during_pause = [&] { testing::write_file(path, valid_zip()); };
    set_clock(clock);
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    testing::write_file(path, invalid_zip());
    const bool recorded = _mark_item_success(run.state, item, {.download_path = path});
    // This clock was installed by hand, without a scoped helper, so it has to be taken out again
    // here or the tests that follow would run on it.
    set_clock(nullptr);
    EXPECT_TRUE(recorded);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_TRUE(run.state->right_back_through.empty());
    EXPECT_EQ(run.console(), std::vector<std::string>{"[OK] Roads (Feature Service) exported (1 of 0)\n"});
}

TEST(ArchiveGateRetry, WaitsForADownloadThatHoldsThePath) {
    HarvestRun run;
    // Time stands still: the wait's bound never passes, however long the download holds the path.
    testing::ScopedHeldWaiterClock clock;
    clock->hold_every_thread();
    testing::TempDir dir;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    const auto path = (dir / "Roads_a1b2.zip").string();
    testing::write_file(path, invalid_zip());  // the download is still writing it

    std::atomic<bool> held{false}, recorded{false};
    std::thread download([&] {
        auto lock = download::download_target_lock(path);
        // Set only once the lock is taken. The loop below waits for it, so the recorder cannot
        // start before the path is held.
        held = true;
        // A real sleep, not one on the test's clock: it gives the recorder time to reach the held
        // path. Had it not waited, its result would be set by now and the next line would notice.
        std::this_thread::sleep_for(150ms);
        EXPECT_FALSE(recorded.load()) << "the check ran while the download held the path";
        // The whole archive is written while the lock is still held; the lock goes with the end of
        // this lambda. The recorder, once let in, therefore finds the finished file and not the
        // truncated one.
        testing::write_file(path, valid_zip());
    });
    while (!held) std::this_thread::sleep_for(1ms);
    std::thread recorder([&] { recorded = _mark_item_success(run.state, item, {.download_path = path}); });
    download.join();
    recorder.join();
    EXPECT_TRUE(recorded.load());
    EXPECT_TRUE(std::filesystem::exists(path));
}

// The check waits for a download that holds the archive only while someone waits for the outcome:
// the run's cancellation ends the wait, and so does its bound, leaving the archive unjudged and in
// place and the success unrecorded (the attempt that holds the archive records its own).
TEST(ArchiveGateRetry, TheWaitForAHeldArchiveEndsOnCancellationAndAtItsBound) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "bound");
        HarvestRun run;
        ScopedLogCapture logs;
        testing::TempDir dir;
        auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
        const auto path = (dir / "Roads_a1b2.zip").string();
        testing::write_file(path, invalid_zip());  // another attempt is still writing it

        // Starts as true so that the false checked below must have been returned by the call, and
        // not be left over from the start.
        bool recorded = true;
        EXPECT_TRUE(testing::wait_ends_while_held(*run.state, path, cancel, [&] {
            recorded = _mark_item_success(run.state, item, {.download_path = path});
        })) << "the check still waits for the archive";
        EXPECT_FALSE(recorded);
        // An archive judged invalid would have been deleted. Finding the same bytes in place shows
        // that no verdict was reached, although the content is in fact invalid.
        EXPECT_TRUE(std::filesystem::exists(path) && testing::read_file(path) == invalid_zip())
            << "an archive another attempt holds is left alone";
        EXPECT_TRUE(run.state->right_back_through.empty());
        // The item stays pending, neither succeeded nor failed nor queued again, so the outcome
        // remains open for the attempt that holds the file.
        EXPECT_EQ(run.state->item_registry->get(kRoadsId)->status(), ItemStatus::PENDING);
        EXPECT_TRUE(logs->has("Zip check for a1b2 ended while another attempt held")) << logs->all();
    }
}

// ---- inline tagging -----------------------------------------------------------------------------

std::string expected_tag(double wall) {
    const auto t = static_cast<std::time_t>(wall);
    std::tm tm{};
    // The tag carries local time, so the expected value is computed in the machine's own time
    // zone; a fixed text would hold in one zone only.
    localtime_r(&t, &tm);
    // The tag has 12 + 8 + 1 + 6 = 27 characters, which fits with its terminating null.
    char buf[32];
    std::strftime(buf, sizeof buf, "last_backup_%Y%m%d_%H%M%S", &tm);
    return buf;
}

struct TagCase {
    const char* name;
    std::vector<std::string> portal_tags;  // the item's tags on the portal when it succeeds
    bool degraded;
    std::vector<std::string> kept;          // the tags before the new one
};
void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class InlineTagging : public ::testing::TestWithParam<TagCase> {};

TEST_P(InlineTagging, ReplacesOnlyOldBackupTagsOfTheCurrentTags) {
    const auto& c = GetParam();
    HarvestRun run;
    ScopedFakeClock clock;
    run.state->tag_backup_items = true;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice",
                                      .tags = {"roads"}});
    // The portal's tags are changed after the run has read the item with the tag "roads". A tag
    // list built from the run's older copy would bring "roads" back in the first row and lose
    // "field-checked" in the third.
    run->with_org([&](testing::FakeOrg& org) { org.find_item(kRoadsId)->tags = c.portal_tags; });
    if (c.degraded) run.state->item_registry->register_item(item)->gpkg_only = true;

    ASSERT_TRUE(_mark_item_success(run.state, item));

    auto want = c.kept;
    // The new tag goes last, after the kept ones in their old order. The fake clock gives the test
    // and the recorder the same second, so the whole text can be compared. The suffix comes from
    // the record's gpkg_only flag set above, not from an option of the call.
    want.push_back(expected_tag(clock->time()) + (c.degraded ? "_PARTIAL" : ""));
    EXPECT_EQ(run->with_org([](testing::FakeOrg& org) { return org.find_item(kRoadsId)->tags; }), want);
    const auto updates = run->requests(".*/content/users/alice/items/a1b2/update");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].method, "POST");
    EXPECT_TRUE(run.state->_inline_tagged_ids.contains(kRoadsId));
}

// An old backup tag is recognised from its start and needs the full date and time. So
// "last_backup_20240102_020202x" goes despite its extra ending, while "last_backup_2024" and a tag
// with something in front of the prefix stay.
INSTANTIATE_TEST_SUITE_P(
    Recorders, InlineTagging,
    ::testing::Values(TagCase{"NoTags", {}, false, {}},
                      TagCase{"OldBackupTagsGo", {"ops", "last_backup_20240101_010101_PARTIAL", "last_backup_20240102_020202x"},
                              false, {"ops"}},
                      TagCase{"TagEditedAfterDiscoveryStays", {"roads", "field-checked", "last_backup_20240101_010101"}, false,
                              {"roads", "field-checked"}},
                      TagCase{"OnlyMatchesAtTheStart", {"my_last_backup_20240101_010101", "last_backup_2024"}, true,
                              {"my_last_backup_20240101_010101", "last_backup_2024"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InlineTaggingOff, PortalUntouchedWhenOffOrWhenTheItemCannotBeRead) {
    HarvestRun run;
    ScopedLogCapture logs;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    // Relies on tagging being off in a new run. The item is then not even read, since the read
    // serves only to fetch the current tags.
    _mark_item_success(run.state, item);
    EXPECT_TRUE(run->requests(".*/update").empty());
    EXPECT_TRUE(run->requests(".*/content/items/a1b2$").empty());

    run.state->tag_backup_items = true;
    run->script(".*/content/items/a1b2", {Fault::status(500)});
    // This second success of the same item is not counted again, but it still tries to tag. The
    // failed read stops it before the edit, because without the current tags the edit would have
    // nothing to build on, and the id is not noted as tagged.
    _mark_item_success(run.state, item);
    EXPECT_TRUE(run->requests(".*/update").empty());
    EXPECT_FALSE(run.state->_inline_tagged_ids.contains(kRoadsId));
    EXPECT_TRUE(logs->has("Inline tag update failed for a1b2", logging::DEBUG));
}

// The item read and the tag edit each refused twice (429 or 503, Retry-After in each form): each
// asked again no sooner than the portal asked (or 5 s), and the item tagged.
class InlineTaggingRefusals : public ::testing::TestWithParam<testing::RefusalCase> {};

TEST_P(InlineTaggingRefusals, TheReadAndTheEditAreWaitedOut) {
    HarvestRun run;
    ScopedFakeClock clock;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    run.state->tag_backup_items = true;
    // Read after the fake clock is in place, so that the start and the arrival times belong to the
    // same time line.
    const double start = wall_now();
    auto reads = std::make_shared<testing::Arrivals>();
    auto edits = std::make_shared<testing::Arrivals>();
    run->script(".*/content/items/a1b2$", testing::refused(GetParam(), 2, reads));
    run->script(".*/items/a1b2/update$", testing::refused(GetParam(), 2, edits));
    _mark_item_success(run.state, item);
    EXPECT_TRUE(run.state->_inline_tagged_ids.contains(kRoadsId));
    // Two refusals and the request that is accepted make three. The read and the edit each have
    // their own refusals, so a wait spent on one does not cover the other.
    ASSERT_EQ(reads->times().size(), 3u);
    ASSERT_EQ(edits->times().size(), 3u);
    testing::expect_waited(GetParam(), reads->times(), 5, start);
    testing::expect_waited(GetParam(), edits->times(), 5, start);
}

INSTANTIATE_TEST_SUITE_P(Recorders, InlineTaggingRefusals, ::testing::ValuesIn(testing::refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- small helpers ------------------------------------------------------------------------------

TEST(Recorders, ErrorResultAndStandDown) {
    HarvestRun run;
    ScopedLogCapture logs;
    auto item = run.add_item(FakeItem{.id = kRoadsId, .title = "Roads", .type = "Feature Service", .owner = "alice"});
    // The returned text is the first argument in both calls. The stored reason is the detail when
    // there is one, and otherwise that same text, so that an entry is left in either case.
    EXPECT_EQ(_make_error_result(run.state, kRoadsId, "Backup error", ""), "Backup error");
    EXPECT_EQ(run.state->failure_reasons[kRoadsId], "Backup error");
    EXPECT_EQ(_make_error_result(run.state, kRoadsId, "Backup error", "tracking export failed"), "Backup error");
    EXPECT_EQ(run.state->failure_reasons[kRoadsId], "tracking export failed");

    // A final failure does not make another path stand down, because that path may still save the
    // item; only a recorded success does.
    _mark_item_failed(run.state, item, "replica failed", {.is_final = true});
    EXPECT_FALSE(_abandon_if_already_succeeded(run.state, item, "csv poll"));
    EXPECT_FALSE(logs->has("abandoning"));
    _mark_item_success(run.state, item);
    EXPECT_TRUE(_abandon_if_already_succeeded(run.state, item, "csv poll"));
    EXPECT_TRUE(logs->has_exact(logging::INFO,
                                "Roads (Feature Service): another path already succeeded for this item; SHP/CSV abandoning at csv poll"));
}

// ---- the lists of exported items ----------------------------------------------------------------

// The lists of exported feature services and views are only counted by id at the run's end. An
// entry is the item's id as the registry keeps it from discovery: a few bytes an item, and no
// hold on the record the refresh before the export read, which the export alone needs. An item
// the registry does not know is listed by its own id.
TEST(ExportedLists, AnEntryIsTheDiscoveredIdAlone) {
    // Enough items that the lists' spare capacity and other one-time costs are spread thin in the
    // average below.
    constexpr int kItems = 1000;
    auto st = std::make_shared<BackupState>();
    st->item_registry = std::make_shared<ItemRegistry>();
    std::vector<PortalItem> discovered;
    discovered.reserve(kItems);
    for (int n = 0; n < kItems; ++n) {
        discovered.push_back(PortalItem::from_json({{"id", fmt::format("{:032x}", n)},
                                                    {"title", "Parcels"},
                                                    {"type", "Feature Service"},
                                                    {"owner", "gis_admin"},
                                                    {"tags", {"water", "parcels"}}}));
        st->item_registry->register_item(discovered.back());
    }
    const PortalItem stranger = PortalItem::from_json({{"id", "not-registered"}, {"type", "Feature Service"}});
    // Pointers to the two members let the same checks run on both lists.
    const auto fs_list = &BackupState::fs_items;
    const auto view_list = &BackupState::view_items;
    for (const auto list : {fs_list, view_list}) {
        // Taken after the items were built and registered, so the difference contains only what
        // listing adds. The refreshed copies are temporaries that end with each call; memory of
        // theirs that a list kept alive would show up here.
        const long long before = vellumir::testing::live_bytes;
        for (const auto& item : discovered) _list_exported_item(*st, list, testing::refreshed_copy(item));
        const long long per_entry = (vellumir::testing::live_bytes - before) / kItems;
        // The division drops the remainder, so the limit is a total below 48,000 bytes for the
        // thousand items.
        EXPECT_LT(per_entry, 48) << "bytes a listed item costs: " << per_entry;
        // Added after the measurement, because an id that the registry does not hold may cost more
        // than one it already keeps.
        _list_exported_item(*st, list, stranger);
        std::lock_guard lock(st->threadLock);
        ASSERT_EQ(((*st).*list).size(), static_cast<std::size_t>(kItems + 1));
        for (const auto& item : discovered) EXPECT_TRUE(contains_item((*st).*list, item.id.view())) << item.id;
        EXPECT_TRUE(contains_item((*st).*list, "not-registered"));
        // The registered ids run from 0 to 999, so number 1000 (3e8 in hex) was never listed.
        // Without this check a search that matched everything would pass the lines above.
        EXPECT_FALSE(contains_item((*st).*list, fmt::format("{:032x}", kItems)));
    }
}

}  // namespace
}  // namespace vellumir::harvest
