/*
 * Answers paged user and group listings on a FakePortal from records made on demand. The
 * constructor registers the routes, and each request goes through page(), which copies the source,
 * quirks and hook under the lock and then builds the JSON without it. Setters change the same
 * shared data, so a test can alter a listing between requests. The record makers supply
 * predictable content derived from an index.
 */
#include "support/org_listing_fakes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vellumir::testing {

using nlohmann::ordered_json;

RecordSource RecordSource::of(std::vector<ordered_json> records) {
    // Held by shared pointer because page() copies the RecordSource for each request; the copy
    // then shares the records instead of duplicating them. The index is not checked here: page()
    // keeps it below count.
    auto shared = std::make_shared<std::vector<ordered_json>>(std::move(records));
    return {static_cast<std::int64_t>(shared->size()), [shared](std::int64_t i) { return (*shared)[static_cast<std::size_t>(i)]; }};
}

RecordSource RecordSource::generated(std::int64_t count, std::function<ordered_json(std::int64_t)> make) {
    return {count, std::move(make)};
}

RecordSource RecordSource::endless(std::function<ordered_json(std::int64_t)> make) {
    // Half the maximum leaves headroom, so adding a page size to a position in the listing does
    // not overflow.
    return {std::numeric_limits<std::int64_t>::max() / 2, std::move(make)};
}

OrgListingFakes::OrgListingFakes(FakePortal& portal) : portal_(portal) {
    portal_.add_route("GET", R"(/sharing/rest/portals/([^/]+)/users)",
                      [data = data_](const FakeRequest& req) { return page(*data, req, "users"); });
    portal_.add_route("GET", "/sharing/rest/community/groups", [data = data_](const FakeRequest& req) { return page(*data, req, "groups"); });
}

void OrgListingFakes::set_users(RecordSource source) {
    std::lock_guard lock(data_->mutex_);
    data_->users_ = std::move(source);
}

void OrgListingFakes::set_groups(RecordSource source) {
    std::lock_guard lock(data_->mutex_);
    data_->groups_ = std::move(source);
}

void OrgListingFakes::update_quirks(const std::string& listing, const std::function<void(PagingQuirks&)>& change) {
    std::lock_guard lock(data_->mutex_);
    // Any name other than "users" selects the group quirks. `change` runs with the lock held, so
    // it must not call this object's setters, which take the same mutex.
    change(listing == "users" ? data_->user_quirks_ : data_->group_quirks_);
}

void OrgListingFakes::set_self_body(std::string body) {
    bool first;
    {
        std::lock_guard lock(data_->mutex_);
        // Only the first call adds the route; later calls just replace the body it reads. The body
        // is stored before the route exists, so the route's dereference always finds one.
        first = !data_->self_body_;
        data_->self_body_ = std::move(body);
    }
    if (first)
        portal_.add_route("GET", "/sharing/rest/portals/self", [data = data_](const FakeRequest&) {
            std::lock_guard lock(data->mutex_);
            FakeResponse r;
            r.body = *data->self_body_;
            return r;
        });
}

void OrgListingFakes::on_request(std::function<void(const FakeRequest&)> hook) {
    std::lock_guard lock(data_->mutex_);
    data_->hook_ = std::move(hook);
}

FakeResponse OrgListingFakes::page(Data& data, const FakeRequest& req, const std::string& listing) {
    std::function<void(const FakeRequest&)> hook;
    RecordSource source;
    PagingQuirks quirks;
    {
        std::lock_guard lock(data.mutex_);
        hook = data.hook_;
        source = listing == "users" ? data.users_ : data.groups_;
        quirks = listing == "users" ? data.user_quirks_ : data.group_quirks_;
    }
    // Called without the lock, so the hook may use the setters. The source and quirks were already
    // copied, so such a change shows from the next request on.
    if (hook) hook(req);

    std::int64_t start = 1, num = 10;
    try {
        // Paging is 1-based: a start below 1 becomes 1, and num is held to 0 to 100, so 500 gives
        // 100. Text that stoll cannot parse or that overflows it throws and becomes the 400
        // answer.
        start = std::max<std::int64_t>(1, std::stoll(req.param_or("start", "1")));
        num = std::clamp<std::int64_t>(std::stoll(req.param_or("num", "10")), 0, 100);
    } catch (const std::exception&) {
        return FakeResponse::error(400, "Invalid paging parameters.");
    }
    const std::int64_t size = quirks.page_size.value_or(static_cast<int>(num));
    ordered_json records = ordered_json::array();
    std::int64_t next = -1;
    if (!quirks.empty_page_at.count(start)) {
        // With 250 records and size 100, start 101 serves indices 100 to 199 and sets next to 201;
        // start 201 serves 200 to 249 and leaves next at -1, the end mark.
        for (std::int64_t i = start - 1; i < source.count && i < start - 1 + size; ++i) records.push_back(source.make(i));
        if (start - 1 + size < source.count) next = start + size;
    } else {
        // An empty page points onward even past the end of the listing, so a client cannot take it
        // for the last page.
        next = start + size;
    }
    // Quirks apply in order: a next_start_at entry overrides a repeat for the same start, and
    // omit_next_start below drops the member whatever its value.
    if (quirks.repeat_start_at.count(start)) next = start;
    if (auto it = quirks.next_start_at.find(start); it != quirks.next_start_at.end()) next = it->second;

    ordered_json body = ordered_json::object();
    body["total"] = quirks.total.value_or(source.count);
    body["start"] = start;
    // This echoes the clamped request value, not the page_size quirk, so it can differ from the
    // number of records served.
    body["num"] = num;
    if (!quirks.omit_next_start.count(start)) body["nextStart"] = next;
    body[listing == "users" ? "users" : "results"] = std::move(records);
    FakeResponse r;
    r.body = body.dump();
    return r;
}

ordered_json OrgListingFakes::user_record(std::int64_t i) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // members in the response.
    ordered_json u = ordered_json::object();
    u["username"] = fmt::format("user{:06d}", i);
    u["udn"] = nullptr;
    // Zero-padded to 32 hex digits, so index 1 ends in 5eed0001 and each index has its own id.
    u["id"] = fmt::format("{:032x}", 0x5eed0000 + i);
    u["fullName"] = fmt::format("User Number {}", i);
    u["availableCredits"] = 1000.5;
    u["assignedCredits"] = 2000;
    u["firstName"] = "User";
    u["lastName"] = fmt::format("Number {}", i);
    u["preferredView"] = nullptr;
    u["description"] = nullptr;
    u["email"] = fmt::format("user{}@example.org", i);
    u["userType"] = "arcgisonly";
    u["idpUsername"] = nullptr;
    u["favGroupId"] = fmt::format("{:032x}", 0xfa00000 + i);
    u["lastLogin"] = 1700000000000 + i;
    u["mfaEnabled"] = false;
    u["storageUsage"] = 123456 + i;
    u["storageQuota"] = 2199023255552;
    u["orgId"] = "Org0123456789abc";
    u["role"] = "org_user";
    u["privileges"] = {"portal:user:createItem", "portal:user:joinGroup", "portal:user:shareToGroup"};
    u["level"] = "2";
    u["userLicenseTypeId"] = "creatorUT";
    u["disabled"] = false;
    u["tags"] = ordered_json::array();
    u["culture"] = "en";
    u["region"] = "US";
    u["units"] = "english";
    u["thumbnail"] = nullptr;
    u["access"] = "org";
    u["created"] = 1600000000000 + i;
    u["modified"] = 1650000000000 + i;
    u["provider"] = "arcgis";
    return u;
}

ordered_json OrgListingFakes::group_record(std::int64_t i) {
    ordered_json g = ordered_json::object();
    g["id"] = fmt::format("{:032x}", 0x6000 + i);
    g["title"] = fmt::format("Group {}", i);
    g["isInvitationOnly"] = true;
    // Owners cycle through the first seven generated users in the same name format as user_record:
    // group 8 belongs to user000001.
    g["owner"] = fmt::format("user{:06d}", i % 7);
    g["description"] = nullptr;
    g["tags"] = {"team"};
    g["access"] = "org";
    g["created"] = 1600000000000 + i;
    return g;
}

ordered_json OrgListingFakes::named_user(const std::optional<ordered_json>& username) {
    ordered_json u = ordered_json::object();
    // An empty optional leaves the member out, while an optional holding a JSON null writes
    // "username": null, so tests can tell the two cases apart.
    if (username) u["username"] = *username;
    u["role"] = "org_user";
    return u;
}

}  // namespace vellumir::testing
