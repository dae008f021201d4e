// The run's list of temporary portal items: what the exports made and the clean-ups could not
// delete, and the closing before the last clean-up, which waits for the requests under way.

#include "companions/ledgers/temp_items_left.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace vellumir {
namespace {

PortalItem temp_item(const std::string& id) {
    return PortalItem::from_json({{"id", id},
                                  {"title", "Water Mains_TEMP_FOR_BACKUP_1797431000"},
                                  {"owner", "admin"},
                                  {"type", "File Geodatabase"}});
}

std::vector<std::string> ids(const BackupState& state) {
    std::vector<std::string> out;
    for (const auto& item : temp_items_left(state)) out.push_back(item.id);
    return out;
}

TEST(TempItemsLeft, MadeAndLeftItemsAreListedOnceUntilDeleted) {
    BackupState state;
    BackupState other;
    ASSERT_TRUE(begin_temp_item_creation(state));
    end_temp_item_creation(state, temp_item("tmpexp1"));
    ASSERT_TRUE(begin_temp_item_creation(state));
    end_temp_item_creation(state, std::nullopt);  // the portal made nothing
    note_temp_item_left(state, temp_item("tmpexp1"));
    note_temp_item_left(state, temp_item("csv7"));
    EXPECT_EQ(ids(state), (std::vector<std::string>{"tmpexp1", "csv7"}));
    EXPECT_TRUE(ids(other).empty());
    note_temp_item_deleted(state, "tmpexp1");
    EXPECT_EQ(ids(state), (std::vector<std::string>{"csv7"}));
}

// An unconfirmed item is set apart, off the list the reports advise deleting; listed again (a
// lookup has since shown it as the run's) it goes back, and a deletion removes it from both.
TEST(TempItemsLeft, UnconfirmedItemsAreSetApartUntilListedAgainOrDeleted) {
    BackupState state;
    const auto unconfirmed_ids = [&] {
        std::vector<std::string> out;
        for (const auto& item : temp_items_unconfirmed(state)) out.push_back(item.id);
        return out;
    };
    note_temp_item_left(state, temp_item("tmpexp1"));
    note_temp_item_left(state, temp_item("csv7"));
    note_temp_item_unconfirmed(state, temp_item("tmpexp1"));
    note_temp_item_unconfirmed(state, temp_item("tmpexp1"));
    EXPECT_EQ(ids(state), (std::vector<std::string>{"csv7"}));
    EXPECT_EQ(unconfirmed_ids(), (std::vector<std::string>{"tmpexp1"}));
    note_temp_item_left(state, temp_item("tmpexp1"));
    EXPECT_EQ(ids(state), (std::vector<std::string>{"csv7", "tmpexp1"}));
    EXPECT_TRUE(unconfirmed_ids().empty());
    note_temp_item_unconfirmed(state, temp_item("csv7"));
    note_temp_item_deleted(state, "csv7");
    EXPECT_EQ(ids(state), (std::vector<std::string>{"tmpexp1"}));
    EXPECT_TRUE(unconfirmed_ids().empty());
}

// A request under way when the list closes is waited for, and its item is listed; nothing new
// begins afterwards.
TEST(TempItemsLeft, ClosingWaitsForTheRequestUnderWay) {
    BackupState state;
    ASSERT_TRUE(begin_temp_item_creation(state));
    std::atomic<bool> closing{false};
    std::thread request([&] {
        while (!closing.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        end_temp_item_creation(state, temp_item("tmpexp2"));
    });
    closing.store(true);
    EXPECT_TRUE(close_temp_item_creation(state, 30));
    EXPECT_EQ(ids(state), (std::vector<std::string>{"tmpexp2"}));
    EXPECT_FALSE(begin_temp_item_creation(state));
    request.join();
}

// A request that outlasts the wait: the closing gives up and says so.
TEST(TempItemsLeft, ClosingGivesUpAfterItsWait) {
    ScopedFakeClock clock;
    BackupState state;
    ASSERT_TRUE(begin_temp_item_creation(state));
    const double before = monotonic_now();
    EXPECT_FALSE(close_temp_item_creation(state, 70));
    EXPECT_GE(monotonic_now() - before, 70);
    end_temp_item_creation(state, std::nullopt);
}

// The export's answer names the temporary item the portal made; the item is listed only when the
// answer is an object with a plain id that is not the exported item's own, read under the
// nesting bound: an answer nested past it names nothing, however plain its id.
TEST(TempItemsLeft, TheExportAnswerNamesAnItemOnlyWhenItIsReadWhole) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct Case {
        const char* name;
        std::string answer;
        bool listed;
    };
    const Case cases[] = {
        {"plain id", R"({"type": "File Geodatabase", "exportItemId": "tmpexp1", "jobId": "j1"})", true},
        {"nested to the bound", R"({"exportItemId": "tmpexp1", "extent": )" + nested(kMaxAnswerNesting - 1) + "}", true},
        {"nested past the bound", R"({"exportItemId": "tmpexp1", "extent": )" + nested(kMaxAnswerNesting) + "}", false},
        {"the exported item's own id", R"({"exportItemId": "src1"})", false},
        {"not a plain id", R"({"exportItemId": "../tmpexp1"})", false},
        {"id not a text", R"({"exportItemId": 17})", false},
        {"not an object", R"(["tmpexp1"])", false},
        {"not JSON", R"({"exportItemId": "tmpexp1")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupState state;
        {
            TempItemCreation creation{state, "Roads_TEMP_FOR_BACKUP_1797431000", "admin", "File Geodatabase", "src1"};
            ASSERT_TRUE(creation.begun());
            creation.answered(c.answer);
        }
        EXPECT_EQ(ids(state), c.listed ? std::vector<std::string>{"tmpexp1"} : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vellumir
