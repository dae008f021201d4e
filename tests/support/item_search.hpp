#pragma once
// The portal's item search ("/sharing/rest/search") as the fake portal answers it, and the faults
// of a real portal's search index that tests script on top of it.
//
// Query language, as far as the engine uses it: terms `field:value` or `field:"a phrase"` (a
// backslash escapes the next character inside quotes), a trailing `*` for a prefix, `!` or `-`
// before a term to negate it, `AND` (also plain juxtaposition), `OR`, and brackets. Fields:
// owner, id, type, title, tags (a phrase matches its words anywhere inside one tag, in any
// letter case: "water" finds "Water Quality"), typekeywords, access, group, orgid, categories.
// A bare word matches titles and tags. An empty `q` is accepted with a `categories` filter
// (comma-separated full paths; an item in the path or below it matches).
//
//   SearchFakes search(portal);
//   search.add_quirks({.query_contains = "owner:", .empty_page_at = {101}});
//   search.add_stale_hit("/Categories/Water", "<id of an item no longer in it>");
//   search.set_hits([](const std::string& q, const std::string&) { ... a generated hit list ... });

#include "support/fake_portal.hpp"
#include "support/org_listing_fakes.hpp"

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

// True when the item answers the query (the categories filter is not part of it).
bool item_query_matches(const FakeOrg& org, const FakeItem& item, const std::string& q);
// The query language above over any kind of record: `term` answers one term (field and value
// lower-cased, the value unescaped, `prefix` for a trailing "*"); "*" matches every record, and
// negation and the operators are applied around it.
using TermMatcher = std::function<bool(const std::string& field, const std::string& value, bool prefix)>;
bool query_matches(const std::string& q, const TermMatcher& term);
// The index's word match: the phrase's words one after another among the text's words, in any
// letter case ("roads" is found in "Roads Maintenance").
bool phrase_matches(const std::string& text, const std::string& phrase, bool prefix = false);

// True when the item is in one of the comma-separated category paths, or below one.
bool item_in_categories(const FakeItem& item, const std::string& categories_param);

// Paging faults of one kind of search, keyed by the "start" of the page they affect.
struct SearchQuirks {
    std::string query_contains;                // only searches whose q holds this text; "" for every one
    std::set<std::int64_t> empty_page_at;      // no records, but nextStart points further and total stays
    std::set<std::int64_t> zero_next_start_at;  // the page is answered with nextStart 0
    std::set<std::int64_t> repeat_start_at;    // nextStart points at this page's own start again
};

// What the fake's search index answers beyond the organization's own items.
struct SearchIndex {
    std::vector<SearchQuirks> quirks;
    std::map<std::string, std::vector<std::string>> stale_hits;  // lower-cased category path -> item ids
    std::set<std::string> blank_categories;                     // item ids answered with no categories
    // A generated organization: the records a query answers, or none to search the FakeOrg.
    std::function<std::optional<RecordSource>(const std::string& q, const std::string& categories)> hits;
};

// One page of the search for `req` from `org` as `viewer` sees it (the fake's built-in answer
// passes no index).
FakeResponse search_answer(const FakeOrg& org, const FakeUser* viewer, const FakeRequest& req, const std::string& base,
                           const SearchIndex* index = nullptr);

// Takes over "/sharing/rest/search" of a portal with a scripted index.
class SearchFakes {
public:
    explicit SearchFakes(FakePortal& portal);

    void add_quirks(SearchQuirks quirks);
    void add_stale_hit(const std::string& category_path, const std::string& item_id);
    void blank_categories(const std::string& item_id);
    void set_hits(std::function<std::optional<RecordSource>(const std::string& q, const std::string& categories)> hits);
    // Called for every search before it is answered (cancel a run, expire a token, ...).
    void on_request(std::function<void(const FakeRequest&)> hook);

    // A search result record shaped like the portal's, for generated organizations.
    static nlohmann::ordered_json item_record(std::int64_t index, const std::string& owner, const std::string& org_id);

private:
    struct Data {
        std::mutex mutex;
        SearchIndex index;
        std::function<void(const FakeRequest&)> hook;
    };
    FakePortal& portal_;
    std::shared_ptr<Data> data_ = std::make_shared<Data>();
};

// Serves the organization's user and group listings and its category schema from the portal's
// own FakeOrg (as a deep scan and the records export read them). Users whose record says
// "listed": false are left out of the user listing: accounts whose items stay in the
// organization after the account itself is gone from it.
void serve_org_listings(FakePortal& portal, OrgListingFakes& listings);

}  // namespace vellumir::testing
