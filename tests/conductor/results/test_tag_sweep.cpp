// The end-of-run backup tag sweep against the fake portal over HTTP.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companions/net/portal_client.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/clock.hpp"
#include "conductor/results/results_fixture.hpp"
#include "support/fake_services.hpp"
#include "support/fake_portal.hpp"
#include "support/gate.hpp"
#include "support/held_clock.hpp"

namespace vellumir::conductor::testing {
namespace {

using vellumir::testing::Fault;
using vellumir::testing::FakeItem;
using vellumir::testing::FakeOrg;
using vellumir::testing::FakePortal;

// Runs `_tag_backed_up_items` against items that each carry a different tag history and backup
// outcome, then compares the tags left on the portal, the update requests, the console text and
// the log. The suite shares one fake portal, so SetUp puts its organization, fault scripts and
// request log back before each test and registers the same six items in the run state. Tests that
// compare an exact tag install their clock first, because the expected tag is built from
// wall_now() before the sweep runs.
constexpr const char* kPassword = "Sweep-Pass-1!";
const std::string kFull = "11111111111111111111111111111111";      // old backup tags, full now
const std::string kDegraded = "22222222222222222222222222222222";  // tagged inline, degraded since
const std::string kBare = "33333333333333333333333333333333";      // no tags at all
const std::string kInline = "44444444444444444444444444444444";    // tagged inline, full
const std::string kFailed = "55555555555555555555555555555555";
const std::string kGone = "66666666666666666666666666666666";      // no longer on the portal

// Builds the organization afresh on each call, so a test's tag changes can be undone by assigning
// a new one. kGone is left out on purpose: the run state knows it, but the portal cannot resolve
// it. Titles take the first digit of the id, which is why the log speaks of kDegraded as "Item 2".
FakeOrg sweep_org() {
    FakeOrg org;
    org.self = {{"id", "Org0002"}, {"name", "Sweep Org"}, {"isPortal", true}, {"currentVersion", "11.3"}};
    vellumir::testing::FakeUser admin;
    admin.username = "runner";
    admin.password = kPassword;
    admin.role = "org_admin";
    org.users.push_back(admin);
    const auto item = [&](const std::string& id, std::vector<std::string> tags, std::string folder = "") {
        FakeItem i;
        i.id = id;
        i.title = "Item " + id.substr(0, 1);
        i.type = "Feature Service";
        i.owner = "alice";
        i.folder = std::move(folder);
        i.tags = std::move(tags);
        org.items.push_back(i);
    };
    // Both old backup tags, the full and the PARTIAL one, must give way to a single new tag, while
    // "survey" stays.
    item(kFull, {"survey", "last_backup_20240101_010101", "last_backup_20240301_020202_PARTIAL"});
    // Near misses for the tag match. The first has seven digits after the underscore and is still
    // replaced; the capital L and the leading "x " keep the other two in place. The folder is set
    // because the update is expected at a path that does not mention it.
    item(kDegraded,
         {"last_backup_20240101_0101019", "Last_backup_20240101_010101", "x last_backup_20240101_010101"}, "f0ld3r");
    item(kBare, {});
    item(kInline, {"last_backup_20240101_010101"});
    item(kFailed, {"keep"});
    return org;
}

class TagSweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        portal_ = new FakePortal(sweep_org());
        services_ = new vellumir::testing::FakeServices(*portal_);
    }
    static void TearDownTestSuite() {
        // The services were built on the portal, so they go first.
        delete services_;
        delete portal_;
        services_ = nullptr;
        portal_ = nullptr;
    }

    void SetUp() override {
        portal_->with_org([](FakeOrg& org) { org = sweep_org(); });
        portal_->clear_scripts();
        // The limits are set through a free function and would outlast the fixture, so TearDown
        // puts back what is saved here.
        saved_ = results_limits();
        f_.state->tag_backup_items = true;
        f_.state->gis.set(std::make_shared<PortalClient>(portal_->base_url(), "runner", kPassword));
        // Cleared only after the client is made, so that no request from its creation counts in a
        // test that expects an empty log.
        portal_->clear_requests();
        for (const auto& id : {kFull, kDegraded, kBare, kInline, kFailed, kGone}) f_.add(id, "Item " + id.substr(0, 1), "Feature Service");
        // kFailed is missing here and so is never due for a tag; kGone counts as backed up
        // although the portal no longer has it.
        for (const auto& id : {kFull, kDegraded, kBare, kInline, kGone}) f_.succeed(id);
        f_.flag(kDegraded, {"gpkg_only"});
        f_.fail(kFailed, "x");
        // Being listed here spares an item the sweep only while it is not degraded: kInline is
        // skipped, but kDegraded carries the gpkg_only flag and is tagged again as PARTIAL. That
        // leaves kFull, kDegraded, kBare and kGone, the 4 items the messages count.
        f_.state->_inline_tagged_ids = {kDegraded, kInline};
    }
    void TearDown() override { set_results_limits(saved_); }

    // The id must be one the portal holds, so this cannot be asked about kGone.
    std::vector<std::string> tags_of(const std::string& id) {
        return portal_->with_org([&](FakeOrg& org) { return org.find_item(id)->tags; });
    }
    std::size_t updates() { return portal_->requests("/update").size(); }

    // Gives local time in the form the tags use, such as 20240301_020202, with fractions of a
    // second cut off. It follows wall_now(), so call it after the test's clock is in place.
    static std::string stamp() {
        const auto now = static_cast<std::time_t>(wall_now());
        std::tm tm{};
        localtime_r(&now, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
        return buf;
    }

    static FakePortal* portal_;
    static vellumir::testing::FakeServices* services_;
    ResultsFixture f_;
    ResultsLimits saved_;
};

FakePortal* TagSweep::portal_ = nullptr;
vellumir::testing::FakeServices* TagSweep::services_ = nullptr;

TEST_F(TagSweep, EachBackedUpItemEndsWithOneBackupTag) {
    ScopedFakeClock clock(0.02);  // the tag time stands still
    vellumir::testing::ScopedLogCapture logs;
    const std::string tag = "last_backup_" + stamp();
    _tag_backed_up_items(f_.state);

    // The new tag goes to the end, after the tags that were kept.
    EXPECT_EQ(tags_of(kFull), (std::vector<std::string>{"survey", tag}));
    EXPECT_EQ(tags_of(kDegraded), (std::vector<std::string>{"Last_backup_20240101_010101",
                                                            "x last_backup_20240101_010101", tag + "_PARTIAL"}));
    EXPECT_EQ(tags_of(kBare), (std::vector<std::string>{tag}));
    EXPECT_EQ(tags_of(kInline), (std::vector<std::string>{"last_backup_20240101_010101"})) << "tagged inline as full";
    EXPECT_EQ(tags_of(kFailed), (std::vector<std::string>{"keep"}));
    // Six items are registered; kFailed and kInline drop out, which leaves 4. kGone cannot be
    // resolved, so 3 are tagged, one of them kDegraded with its PARTIAL mark.
    EXPECT_EQ(f_.printed(), "Finishing: Tagging 4 items (sweep)...\n  Tagged 3 items (1 with PARTIAL warning)\n");
    EXPECT_TRUE(logs->has_exact(logging::DEBUG, "Tag sweep: could not resolve item " + kGone + "; skipping"));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "Tag sweep: 1 item(s) could not be tagged"));
    const auto calls = portal_->requests("/update");
    // Updates follow the order of registration: kFull, kDegraded, kBare. The second is therefore
    // kDegraded's, and its path names the owner but not the folder.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].rest_path, "/sharing/rest/content/users/alice/items/" + kDegraded + "/update");
    // An item that is merely gone adds no discovery warning; the timed-out fetch in
    // FetchFaultsCostOnlyTheirItem does.
    EXPECT_TRUE(f_.state->discovery_warnings.empty());
}

TEST_F(TagSweep, SilentWhenOffOrWhenNothingIsLeftToTag) {
    f_.state->tag_backup_items = false;
    _tag_backed_up_items(f_.state);
    f_.state->tag_backup_items = true;
    // This assignment drops kDegraded from the set. It is added again below, after its flag is
    // cleared, since a flagged item would be swept even when listed.
    f_.state->_inline_tagged_ids = {kFull, kBare, kInline, kGone};
    f_.state->item_registry->get(kDegraded)->set_flag("gpkg_only", false);
    f_.state->_inline_tagged_ids.insert(kDegraded);
    _tag_backed_up_items(f_.state);
    // Checked once for both calls: neither the switched-off sweep nor the one with no items left
    // may print or send anything, not even a fetch.
    EXPECT_EQ(f_.printed(), "");
    EXPECT_TRUE(portal_->requests().empty());
}

TEST_F(TagSweep, FetchFaultsCostOnlyTheirItem) {
    // Decided by events on a held clock: the sweep's own waits stand still, so an ordinary fetch
    // is waited for however slowly a loaded machine answers it. Once the sweep waits for the slow
    // answer, the portal's thread moves the clock past the 3 s limit; the answer is then held
    // until the sweep is over.
    vellumir::testing::ScopedHeldWaiterClock scoped_clock;
    // The cast needs the scoped clock already installed, because current_clock() has to return the
    // held one.
    const auto clock = std::dynamic_pointer_cast<vellumir::testing::HeldWaiterClock>(current_clock());
    vellumir::testing::ScopedLogCapture logs;
    ResultsLimits limits = saved_;
    limits.tag_fetch_limit = 3;
    set_results_limits(limits);
    const auto held = std::make_shared<vellumir::testing::Gate>();
    // Releases the gate on any way out of the test. It is declared after the clock and so
    // destroyed before it, which lets the portal's thread finish while the held clock is still
    // installed.
    struct LetGo {
        std::shared_ptr<vellumir::testing::Gate> gate;
        ~LetGo() { gate->release(); }
    } let_go{held};
    // A slow answer for one item, throttling then an answer for another, an update refused.
    portal_->script("/sharing/rest/content/items/" + kFull, {Fault::ok().after([held, clock] {
                        // The count is read first so that only a wait begun after this request
                        // arrived ends the loop. The 60 s bound runs on real time, as the held
                        // clock would not advance by itself.
                        const auto before = clock->held_sleeps();
                        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                        while (clock->held_sleeps() == before && std::chrono::steady_clock::now() < until)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        clock->sleep(4);  // this thread is not held: the sweep's limit passes
                        held->wait_for(std::chrono::seconds(60));  // a lost limit fails the test, no hang
                    })});
    portal_->script("/sharing/rest/content/items/" + kBare, {Fault::status(429).retry_after("3"), Fault::ok()});
    portal_->script(".*/items/" + kDegraded + "/update", {Fault::envelope(400, "Item does not exist or is inaccessible.")});
    // Built before the sweep, so kBare's tag must carry the time the sweep began, whatever the
    // portal's thread does to the clock meanwhile.
    const std::string tag = "last_backup_" + stamp();
    _tag_backed_up_items(f_.state);

    EXPECT_EQ(tags_of(kBare), (std::vector<std::string>{tag}));
    std::size_t fetches = 0;
    // Compares the whole path, so the update of kBare, which goes to a path under the owner, is
    // not counted as a fetch.
    for (const auto& r : portal_->requests())
        if (r.rest_path == "/sharing/rest/content/items/" + kBare) ++fetches;
    EXPECT_EQ(fetches, 2u) << "throttled once, then fetched";
    EXPECT_EQ(tags_of(kFull).size(), 3u) << "the slow item keeps its tags";
    // No PARTIAL part is printed, because the update of the only degraded item was refused.
    EXPECT_TRUE(has_text(f_.printed(), "  Tagged 1 items\n")) << f_.printed();
    EXPECT_TRUE(has_text(f_.printed(), "WARNING: content.get for tag sweep (" + kFull + "): timed out after 3s"));
    {
        // The warnings are read under the state's lock, and the block gives it back before the log
        // checks.
        auto lock = f_.state->lock();
        EXPECT_EQ(f_.state->discovery_warnings,
                  std::vector<std::string>{"Discovery step 'content.get for tag sweep (" + kFull +
                                           ")' timed out after 3s without finishing, so its results may be incomplete. "
                                           "Re-run; usually transient. If it persists, contact us for support."});
    }
    EXPECT_TRUE(logs->has("Tag sweep: could not resolve item " + kFull, logging::DEBUG));
    EXPECT_TRUE(logs->has("Failed to tag Item 2: ", logging::DEBUG));
    // kFull timed out, kDegraded's update was refused and kGone is not there; with kBare tagged,
    // that accounts for all 4.
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "Tag sweep: 3 item(s) could not be tagged"));
}

// Two requests an item add up to hours in a large organization: a stop between two items ends
// the sweep there, and the sweep returns (phase 6 then ends as a stopped run).
TEST_F(TagSweep, AStopBetweenItemsEndsTheSweep) {
    ScopedFakeClock clock(0.02);
    vellumir::testing::ScopedLogCapture logs;
    BackupState* raw = f_.state.get();
    // The stop comes once the first item is tagged.
    raw->cancel_check = [] { return portal_->requests("/update").size() >= 1; };
    _tag_backed_up_items(f_.state);
    raw->cancel_check = nullptr;
    // kDegraded and kBare were still due, so a single update shows that the stop was noticed
    // before the second item was written.
    EXPECT_EQ(updates(), 1u);
    EXPECT_TRUE(logs->has("Tag sweep stopped: the backup was stopped after 1 of 4 items", logging::INFO)) << logs->all();
}

TEST_F(TagSweep, ACancellationDuringAThrottledFetchEndsTheSweep) {
    ScopedFakeClock clock(0.02);
    portal_->script("/sharing/rest/content/items/" + kFull, {Fault::status(429)});
    // An atomic cannot be copied along with the lambda, so the lambda shares it through a pointer.
    auto checks = std::make_shared<std::atomic<int>>(0);
    // False on the first call (1 > 1) and true from the second (2 > 1), so the sweep gets as far
    // as the throttled fetch before it sees the cancellation.
    f_.state->cancel_check = [checks] { return ++*checks > 1; };
    // Here the cancellation leaves the sweep as an exception, unlike a stop between two items,
    // after which it returns normally.
    EXPECT_THROW(_tag_backed_up_items(f_.state), CancelledInterrupt);
    EXPECT_TRUE(portal_->requests("/update").empty());
}

}  // namespace
}  // namespace vellumir::conductor::testing
