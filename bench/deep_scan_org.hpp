/*
 * Constructing the struct starts the portal, attaches the listing and search fakes to it, then
 * fills them with records computed from an index. An organization-wide query and a per-owner query
 * number the items alike, so both describe the same content. A caller then passes `state` to
 * discovery and keeps the struct alive meanwhile, since the portal and the temporary directory
 * belong to it.
 */
#pragma once
// A generated organization for the discovery benches: `items` items spread evenly over 40
// owners, records shaped like the portal's search results, served by the in-process fake portal
// to a signed-in run state with an empty item registry.

#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "discovery/discovery_fixture.hpp"
#include "support/item_search.hpp"
#include "support/org_listing_fakes.hpp"
#include "support/test_env.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace vellumir::bench {

struct DeepScanOrg {
    static constexpr std::int64_t kOwners = 40;
    static constexpr const char* kOrgId = "Org0123456789abc";

    explicit DeepScanOrg(std::int64_t items) {
        using testing::RecordSource;
        using testing::SearchFakes;
        listings.set_users(RecordSource::generated(kOwners, testing::OrgListingFakes::user_record));
        const std::int64_t per_owner = items / kOwners;
        search.set_hits([items, per_owner](const std::string& q, const std::string&) -> std::optional<RecordSource> {
            // Tested first, so a query that also names a user still gets the whole organization.
            if (q.find("orgid:") != std::string::npos)
                return RecordSource::generated(items, [per_owner](std::int64_t i) {
                    return SearchFakes::item_record(i, fmt::format("user{:06d}", i / per_owner), kOrgId);
                });
            // owner:"user000017"
            const auto at = q.find("user");
            if (at == std::string::npos) return RecordSource::of({});
            // The six digits after "user" give the owner's number: "user000017" gives 17.
            const std::int64_t owner = std::stoll(q.substr(at + 4, 6));
            const std::string name = q.substr(at, 10);
            return RecordSource::generated(per_owner, [owner, per_owner, name](std::int64_t i) {
                // Must invert the division above: with 5000 items each owner has 125, so
                // user000002 starts at item 250, and 250 / 125 is 2 again.
                return SearchFakes::item_record(owner * per_owner + i, name, kOrgId);
            });
        });
        state = testing::signed_in_state(portal);
        state->item_registry = std::make_shared<ItemRegistry>();
        state->dirName = dir.path().string();
        state->_stdout_callback = [](const std::string&) {};
    }

    // Declared before the fakes that are built on it, so it is constructed first and destroyed
    // after them.
    testing::FakePortal portal{[] {
        testing::FakeOrg org = testing::admin_org();
        org.self["id"] = kOrgId;
        return org;
    }()};
    testing::OrgListingFakes listings{portal};
    testing::SearchFakes search{portal};
    testing::TempDir dir{"vellumir-bench"};
    std::shared_ptr<BackupState> state;
};

}  // namespace vellumir::bench
