#pragma once
// The organization's user and group listings on a FakePortal ("portals/self/users",
// "portals/<id>/users", "community/groups"), with generated records and paging anomalies, and a
// byte-exact "portals/self" answer. Faults per call come from FakePortal::script.
//
//   OrgListingFakes fakes(portal);
//   fakes.set_users(RecordSource::generated(120000, OrgListingFakes::user_record));
//   fakes.quirks("users").empty_page_at.insert(201);

#include "support/fake_portal.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumir::testing {

// The records a listing serves, made on demand so that huge or endless listings cost nothing
// until a page is asked for.
struct RecordSource {
    std::int64_t count = 0;
    std::function<nlohmann::ordered_json(std::int64_t index)> make;

    static RecordSource of(std::vector<nlohmann::ordered_json> records);
    static RecordSource generated(std::int64_t count, std::function<nlohmann::ordered_json(std::int64_t)> make);
    static RecordSource endless(std::function<nlohmann::ordered_json(std::int64_t)> make);
};

// Paging anomalies, keyed by the "start" of the page they affect.
struct PagingQuirks {
    std::optional<int> page_size;           // records per page whatever "num" asks for
    std::set<std::int64_t> omit_next_start;  // the page carries no "nextStart"
    std::set<std::int64_t> empty_page_at;    // the page holds no records but points further
    std::set<std::int64_t> repeat_start_at;  // "nextStart" points at the same page again
    std::map<std::int64_t, std::int64_t> next_start_at;  // "nextStart" is this value (back, or anywhere)
    std::optional<std::int64_t> total;      // "total" says this, whatever the listing holds
};

class OrgListingFakes {
public:
    explicit OrgListingFakes(FakePortal& portal);

    void set_users(RecordSource source);
    void set_groups(RecordSource source);
    // "users" or "groups"; change under the fakes' lock with update_quirks.
    void update_quirks(const std::string& listing, const std::function<void(PagingQuirks&)>& change);
    // "portals/self" answered with exactly this body (a JSON text).
    void set_self_body(std::string body);
    // Called for every listing request before it is answered (advance a fake clock, expire a
    // token mid-listing, ...).
    void on_request(std::function<void(const FakeRequest&)> hook);

    // A realistic user record (members in the portal's order, not alphabetical).
    static nlohmann::ordered_json user_record(std::int64_t index);
    static nlohmann::ordered_json group_record(std::int64_t index);
    // A user record with the given "username" member (none: the member is missing).
    static nlohmann::ordered_json named_user(const std::optional<nlohmann::ordered_json>& username);

private:
    // Shared with the portal's routes, which may still be answering a request after this
    // object is gone (the portal stops only when its own destructor runs).
    struct Data {
        std::mutex mutex_;
        RecordSource users_;
        RecordSource groups_;
        PagingQuirks user_quirks_;
        PagingQuirks group_quirks_;
        std::optional<std::string> self_body_;
        std::function<void(const FakeRequest&)> hook_;
    };
    static FakeResponse page(Data& data, const FakeRequest& req, const std::string& listing);

    FakePortal& portal_;
    std::shared_ptr<Data> data_ = std::make_shared<Data>();
};

}  // namespace vellumir::testing
