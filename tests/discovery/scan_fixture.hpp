#pragma once
// What the scan tests share: a fake portal whose search index can be scripted, the organization's
// user listing, a signed-in run state on the fake clock, and checks that no token leaked.

#include "discovery_fixture.hpp"

#include "discovery/scan_detail.hpp"
#include "support/item_search.hpp"
#include "support/test_env.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir::testing {

// The search endpoint the scans page through.
inline constexpr const char* kSearch = "/sharing/rest/search";

// `count` items of `owner`, ids "<owner>-<n>", each with the given tags and categories.
inline void add_owned_items(FakeOrg& org, const std::string& owner, int count, std::vector<std::string> tags = {},
                            std::vector<std::string> categories = {}) {
    for (int i = 0; i < count; ++i) {
        FakeItem item;
        item.id = fmt::format("{}-{:03d}", owner, i);
        item.title = fmt::format("{} item {}", owner, i);
        item.type = "Web Map";
        item.owner = owner;
        item.access = "org";
        item.tags = tags;
        item.categories = categories;
        org.items.push_back(item);
    }
}

// The ids of a discovery list, in order.
inline std::vector<std::string> item_ids(const dd::Items& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
}

inline FakeUser member(const std::string& name) {
    FakeUser u;
    u.username = name;
    return u;
}

// A small search record for generated hit lists: enough fields for discovery, cheap to make.
inline nlohmann::ordered_json small_record(const std::string& id, const std::string& owner) {
    return {{"id", id}, {"owner", owner}, {"title", "Item " + id}, {"type", "Web Map"}, {"categories", nlohmann::ordered_json::array()}};
}

// A run's cancel check that asks the fixture's portal whether a request under `path` arrived. A
// worker the run abandoned keeps the run state and may ask after the test has ended: the check
// reads the portal only while this object lives (under its lock), and answers "cancelled" after.
class CancelOnRequest {
public:
    CancelOnRequest(BackupState& state, const FakePortal& portal, std::string path)
        : shared_(std::make_shared<Shared>()) {
        shared_->portal = &portal;
        state.cancel_check = [shared = shared_, path = std::move(path)] {
            std::lock_guard lock(shared->mutex);
            return !shared->portal || !shared->portal->requests(path).empty();
        };
    }
    ~CancelOnRequest() {
        std::lock_guard lock(shared_->mutex);
        shared_->portal = nullptr;
    }
    CancelOnRequest(const CancelOnRequest&) = delete;
    CancelOnRequest& operator=(const CancelOnRequest&) = delete;

private:
    struct Shared {
        std::mutex mutex;
        const FakePortal* portal = nullptr;
    };
    std::shared_ptr<Shared> shared_;
};

class ScanTest : public ::testing::Test {
protected:
    explicit ScanTest(FakeOrg org = admin_org()) : portal(std::move(org), FakePortal::Options{.keep_alive = false}) {}

    void SetUp() override {
        serve_org_listings(portal, listings);
        state = signed_in_state(portal);
        state->org_id = "Org0123456789abc";
        state->dirName = tmp.path().string();
        console = std::make_unique<Console>(*state);
        saved = dd::tunables();
    }
    void TearDown() override {
        dd::tunables() = saved;
        // Whatever happened, no token reached the log or the console.
        std::vector<std::string> tokens = renewer ? renewer->issued() : std::vector<std::string>{};
        tokens.push_back(state->global_token.get());
        std::string seen = logs->all();
        for (const auto& l : console->lines()) seen += l;
        for (const auto& t : tokens) EXPECT_EQ(seen.find(t), std::string::npos) << "a token reached the log or console";
    }

    // Fake seconds spent in the scans' own waits: their slices are a second or longer, while a
    // timed call polls in shorter ones until its first minute has passed.
    double waited() {
        double total = 0;
        for (double s : clock->sleeps())
            if (s >= 1.0) total += s;
        return total;
    }

    // The console lines that begin with `prefix`, without their line ends.
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : console->lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(0, l.size() - 1));
        return out;
    }

    ScopedFakeClock clock{1e-6};
    ScopedLogCapture logs;
    TempDir tmp;
    FakePortal portal;
    OrgListingFakes listings{portal};
    SearchFakes search{portal};
    std::shared_ptr<BackupState> state;
    std::unique_ptr<Console> console;
    std::unique_ptr<ScopedTokenRenewer> renewer;
    dd::Tunables saved;
};

}  // namespace vellumir::testing
