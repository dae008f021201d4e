// The fake portal's look-ups from its indexes give what a scan of every item gave, before and
// after the organization changes in each way the fakes and tests change it.

#include "support/auth_fakes.hpp"
#include "support/fake_capabilities.hpp"
#include "support/fake_org.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
#include "support/item_search.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {
namespace {

using nlohmann::json;

// ---- the scans the indexes replaced, as they were ----------------------------------------------

const FakeItem* scanned_item(const FakeOrg& org, const std::string& id) {
    // Stops at the first match, so when two items share an id the earlier one is the answer. The
    // indexed look-up has to make the same choice.
    for (const auto& i : org.items)
        if (i.id == id) return &i;
    return nullptr;
}

// Owner and folder are compared exactly, so an empty folder matches only items whose own folder is
// empty. The pointers come out in the organization's order, so an index that finds the right items
// in another order fails the comparison too.
std::vector<const FakeItem*> scanned_owner_folder(const FakeOrg& org, const std::string& owner, const std::string& folder) {
    std::vector<const FakeItem*> out;
    for (const auto& i : org.items)
        if (i.owner == owner && i.folder == folder) out.push_back(&i);
    return out;
}

// The items with a relationship to `id`, each once, in the organization's order.
std::vector<const FakeItem*> scanned_related_to(const FakeOrg& org, const std::string& id) {
    // The search of `out` keeps an item that names `id` twice from being listed twice: m2 in
    // lookup_org has two relationships to s1 and comes out once.
    std::vector<const FakeItem*> out;
    for (const auto& other : org.items)
        for (const auto& r : other.related)
            if (r.id == id && std::find(out.begin(), out.end(), &other) == out.end()) out.push_back(&other);
    return out;
}

// Reduces an item's address to the path a request for it would carry:
// "{portal}/rest/services/Roads/FeatureServer" becomes
// "/portal/rest/services/Roads/FeatureServer", and a full address loses its scheme and host.
// Letter case and a trailing slash are kept, so both count when paths are compared.
std::string scanned_url_path(const std::string& url) {
    // rfind with position 0 is a prefix test. A "{portal" that is never closed fails the second
    // test and falls through to the scheme rule below.
    if (url.rfind("{portal", 0) == 0 && url.find('}') != std::string::npos) return "/portal" + url.substr(url.find('}') + 1);
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    // The search starts three characters on, past "://", or it would find the slashes of the
    // scheme itself.
    const auto slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? "/" : url.substr(slash);
}

// An item without a service model is passed over even when its address fits, and of two items with
// the same path the earlier one answers.
const FakeItem* scanned_service_item(const FakeOrg& org, const std::string& service_path) {
    for (const auto& i : org.items)
        if (i.service && scanned_url_path(i.url) == service_path) return &i;
    return nullptr;
}

// ---- the organization's own look-ups -----------------------------------------------------------

FakeItem lookup_item(std::string id, std::string owner, std::string folder = "", std::vector<FakeItem::Relation> related = {}) {
    FakeItem i{.id = std::move(id), .title = "T", .type = "Web Map", .owner = std::move(owner), .folder = std::move(folder),
               .access = "org"};
    i.related = std::move(related);
    return i;
}

// The items cover the cases where an index could part from a scan: one item related to two others
// (m1), two items of one id under different owners and folders (dup), and one item with the same
// relationship twice (m2). All three kinds of key, id, owner with folder, and related id, have
// more than one item to tell apart.
FakeOrg lookup_org() {
    auto org = auth_org();
    org.items.push_back(lookup_item("m1", "alice", "", {{"Map2Service", "s1"}, {"Map2Area", "s2"}}));
    org.items.push_back(lookup_item("s1", "alice", "f1"));
    org.items.push_back(lookup_item("dup", "alice", "f1", {{"Map2Service", "s1"}}));
    org.items.push_back(lookup_item("s2", "admin"));
    org.items.push_back(lookup_item("dup", "admin", "", {{"Map2Service", "s2"}}));  // a second item of the same id
    org.items.push_back(lookup_item("m2", "alice", "f1", {{"Map2Service", "s1"}, {"Map2Service", "s1"}}));
    return org;
}

// Some ids are asked for before they exist: n1, renamed and gone belong to no item of lookup_org
// and appear only through later changes. An index that remembers "not there" would then answer
// wrongly.
const std::vector<std::string> kLookupIds = {"m1", "s1", "dup", "s2", "m2", "n1", "gone", "renamed", ""};
const std::vector<std::pair<std::string, std::string>> kOwnerFolders = {
    {"alice", ""}, {"alice", "f1"}, {"admin", ""}, {"admin", "f1"}, {"bob", ""}};

// Every look-up of `org` (indexed) against the scans of the same items.
void expect_as_scanned(const FakeOrg& org, const std::string& when) {
    for (const auto& id : kLookupIds) {
        // Both sides are pointers into the same organization, so this demands the very same item
        // and not just an equal id. That is what tells the two dup items apart.
        EXPECT_EQ(org.find_item(id), scanned_item(org, id)) << when << ": item " << id;
        EXPECT_EQ(org.items_by(related_id_keys, id), scanned_related_to(org, id)) << when << ": related to " << id;
    }
    for (const auto& [owner, folder] : kOwnerFolders)
        EXPECT_EQ(org.items_by(owner_folder_keys, owner_folder_key(owner, folder)), scanned_owner_folder(org, owner, folder))
            << when << ": " << owner << "/" << folder;
}

// The change takes a const organization because add_item, remove_items and edit can all be called
// on one.
struct LookupChange {
    const char* name;
    std::function<void(const FakeOrg&)> change;
};

// The changes run in order on one organization, and later ones lean on earlier ones: n1 must be
// added before it gets a relationship, and s2 must become "renamed" before n1 takes the same id.
// After that second renaming a look-up of "renamed" must still give the former s2 if it stands
// first.
TEST(FakeOrgLookups, IndexesAnswerAsTheScanAfterEachChange) {
    const std::vector<LookupChange> changes = {
        {"nothing changed", [](const FakeOrg&) {}},
        {"an item added after the indexes were built",
         [](const FakeOrg& org) { org.add_item(lookup_item("n1", "alice", "f1", {{"Map2Service", "s2"}})); }},
        {"an added item whose id is taken", [](const FakeOrg& org) { org.add_item(lookup_item("s1", "admin", "f1")); }},
        {"the items of one id removed", [](const FakeOrg& org) { EXPECT_EQ(org.remove_items("dup"), 2u); }},
        {"the first item removed", [](const FakeOrg& org) { EXPECT_EQ(org.remove_items("m1"), 1u); }},
        {"an id no item has removed", [](const FakeOrg& org) { EXPECT_EQ(org.remove_items("gone"), 0u); }},
        {"an item moved to another folder", [](const FakeOrg& org) { org.edit(*org.find_item("s2")).folder = "f1"; }},
        {"an item given another owner", [](const FakeOrg& org) { org.edit(*org.find_item("m2")).owner = "admin"; }},
        {"a relationship added", [](const FakeOrg& org) { org.edit(*org.find_item("n1")).related.push_back({"Map2Area", "m2"}); }},
        {"a relationship dropped", [](const FakeOrg& org) { org.edit(*org.find_item("m2")).related.clear(); }},
        {"an item renamed", [](const FakeOrg& org) { org.edit(*org.find_item("s2")).id = "renamed"; }},
        {"an item renamed to an id an earlier item has",
         [](const FakeOrg& org) { org.edit(*org.find_item("n1")).id = "renamed"; }},
        {"a change of no key", [](const FakeOrg& org) { org.edit(*org.find_item("s1")).tags = {"roads"}; }},
        {"anything changed by the holder itself",
         [](const FakeOrg& org) {
             // The items are about to be changed behind the organization's back, so indexing is
             // switched off first and started again afterwards. Inserting at the front moves the
             // items, and any pointer or position noted earlier would no longer fit.
             org.index_lookups(false);
             // Casting const away is defined here because the test's own `org` is not a const
             // object.
             auto& items = const_cast<FakeOrg&>(org).items;
             items.insert(items.begin(), lookup_item("gone", "bob", "", {{"Map2Service", "s1"}}));
             items.back().folder = "";
             // After the insertion, position 1 holds what used to be the first item. One item in
             // and one out leaves the count as it was, so a check of the size alone would not
             // notice the change.
             items.erase(items.begin() + 1);
             org.index_lookups(true);
         }},
    };
    FakeOrg org = lookup_org();
    org.index_lookups(true);
    expect_as_scanned(org, "built");
    for (const auto& c : changes) {
        expect_as_scanned(org, std::string("before: ") + c.name);  // every index built before the change
        c.change(org);
        // edit() hands out a reference and the field is written after it returns, so the
        // organization is told here that the writing is over before the look-ups are compared.
        org.settle_edits();
        expect_as_scanned(org, c.name);
    }
}

TEST(FakeOrgLookups, RememberedAnswersAreForgottenOnAnyChange) {
    const std::vector<LookupChange> changes = {
        {"an edit of no key", [](const FakeOrg& org) { org.edit(*org.find_item("s1")).tags = {"roads"}; }},
        {"an edit of nothing", [](const FakeOrg& org) { org.edit(*org.find_item("s1")); }},
        {"an item added", [](const FakeOrg& org) { org.add_item(lookup_item("n1", "alice")); }},
        {"an item removed", [](const FakeOrg& org) { org.remove_items("m2"); }},
        {"the indexes started afresh", [](const FakeOrg& org) { org.index_lookups(true); }},
    };
    for (const auto& c : changes) {
        // Each change gets a fresh organization, since the answer under test must be remembered
        // again before the next change can forget it.
        FakeOrg org = lookup_org();
        org.index_lookups(true);
        org.remember("q", {1, 3});
        // A fatal check, because the next line dereferences the pointer.
        ASSERT_NE(org.remembered("q"), nullptr) << c.name;
        EXPECT_EQ(*org.remembered("q"), (std::vector<std::size_t>{1, 3})) << c.name;
        c.change(org);
        // Asked before settle_edits as well as after: the answer must be gone as soon as edit()
        // was called, even when nothing was written through its reference, and settling must not
        // bring it back.
        EXPECT_EQ(org.remembered("q"), nullptr) << c.name;
        org.settle_edits();
        EXPECT_EQ(org.remembered("q"), nullptr) << c.name;
    }
    // Unindexed (a copy, or an organization a test builds), nothing is kept.
    FakeOrg org = lookup_org();
    org.remember("q", {1});
    EXPECT_EQ(org.remembered("q"), nullptr);
    org.index_lookups(true);
    org.remember("q", {1});
    // The source was indexed and had an answer to hand over, yet the copy starts with none. The
    // portal tests below rely on copies as the plain organization to scan.
    const FakeOrg copy = org;
    EXPECT_EQ(copy.remembered("q"), nullptr);
}

// ---- the portal's answers ----------------------------------------------------------------------

FakeItem service_item(std::string id, std::string url, bool with_model = true) {
    FakeItem i{.id = std::move(id), .title = "S", .type = "Feature Service", .owner = "admin", .url = std::move(url),
               .access = "org"};
    // With `with_model` false the item keeps its address but has no service, the case in which the
    // scan must skip it.
    if (with_model) i.service = FakeService{};
    return i;
}

// Roads and roads differ only in letter case, Slash ends in a slash, Far lies on another host,
// Bare has no model, and Twice belongs to two items, of which "first" answers until it is deleted.
FakeOrg service_org() {
    auto org = auth_org();
    org.items.push_back(service_item("plain", "{portal}/rest/services/Roads/FeatureServer"));
    org.items.push_back(service_item("slash", "{portal}/rest/services/Slash/FeatureServer/"));
    org.items.push_back(service_item("lower", "{portal}/rest/services/roads/FeatureServer"));
    org.items.push_back(service_item("other-host", "https://gis.example.com/portal/rest/services/Far/FeatureServer"));
    org.items.push_back(service_item("no-model", "{portal}/rest/services/Bare/FeatureServer", false));
    org.items.push_back(service_item("first", "{portal}/rest/services/Twice/FeatureServer"));
    org.items.push_back(service_item("second", "{portal}/rest/services/Twice/FeatureServer"));
    return org;
}

// Late and ROADS match no item at the start; the changes in the test bring them in. "Slash/" puts
// a double slash into the requested path.
const std::vector<std::string> kServiceNames = {"Roads", "roads", "ROADS", "Slash", "Slash/", "Far", "Bare", "Twice", "Late"};

// The item whose admin definition the portal answers for a service name, or "" for "not found".
std::string served_service_item(FakePortal& portal, const std::string& token, const std::string& name) {
    httplib::Client client("127.0.0.1", portal.port());
    const auto answer = client.Get("/portal/rest/admin/services/" + name + "/FeatureServer?f=json&token=" + token);
    // This text is no item's id, so a lost connection fails the comparison instead of passing as
    // "not found".
    if (!answer) return "no answer";
    const auto body = json::parse(answer->body);
    if (body.contains("error")) return "";
    // The "?" makes an answer without serviceItemId differ from both an id and the empty text.
    return body.value("serviceItemId", "?");
}

std::string scanned_service_id(FakePortal& portal, const std::string& name) {
    // The lambda returns the organization by value, so the scan works on a private, unindexed
    // copy. The pointer found in it is good only until this function returns, which is why the id
    // is returned as a string.
    const auto copy = portal.with_org([](const FakeOrg& org) { return org; });
    const auto* item = scanned_service_item(copy, "/portal/rest/services/" + name + "/FeatureServer");
    return item ? item->id : "";
}

void expect_services_as_scanned(FakePortal& portal, const std::string& token, const std::string& when) {
    for (const auto& name : kServiceNames)
        EXPECT_EQ(served_service_item(portal, token, name), scanned_service_id(portal, name)) << when << ": " << name;
}

struct PortalChange {
    const char* name;
    std::function<void(FakePortal&, const std::string& token)> change;
};

// The changes build on each other. Late goes from "" to "late", Twice from "first" to "second",
// and once "lower" has its new address ROADS finds it while roads finds nothing.
TEST(FakeOrgLookups, ServiceAddressesAnswerAsTheScanAfterEachChange) {
    const std::vector<PortalChange> changes = {
        {"a service added by a test",
         [](FakePortal& p, const std::string&) {
             p.with_org([](FakeOrg& org) { org.items.push_back(service_item("late", "{portal}/rest/services/Late/FeatureServer")); });
         }},
        {"the first of two items of one service deleted",
         [](FakePortal& p, const std::string& token) {
             httplib::Client client("127.0.0.1", p.port());
             const auto r = client.Post("/portal/sharing/rest/content/users/admin/items/first/delete",
                                        "f=json&token=" + token, "application/x-www-form-urlencoded");
             // A fatal check leaves only this lambda, so the comparison after the change still
             // runs.
             ASSERT_TRUE(r);
             EXPECT_NE(r->body.find("\"success\":true"), std::string::npos) << r->body;
         }},
        {"a service's address changed by a test",
         [](FakePortal& p, const std::string&) {
             p.with_org([](FakeOrg& org) {
                 for (auto& i : org.items)
                     if (i.id == "lower") i.url = "{portal}/rest/services/ROADS/FeatureServer";
             });
         }},
        {"a service's model dropped by a test",
         [](FakePortal& p, const std::string&) { p.with_org([](FakeOrg& org) { org.items.front().service.reset(); }); }},
    };
    // The services and capabilities are built on the portal and declared after it, so they are
    // destroyed before it.
    FakePortal portal(service_org());
    FakeServices services(portal);
    FakeCapabilities capabilities(portal);
    const auto token = portal.issue_token("admin");
    for (const auto& c : changes) {
        expect_services_as_scanned(portal, token, std::string("before: ") + c.name);
        c.change(portal, token);
        expect_services_as_scanned(portal, token, c.name);
    }
}

// A search's pages, then the same pages of an unindexed copy of the organization.
std::vector<std::string> search_pages(FakePortal& portal, const std::string& token, const std::string& q) {
    std::vector<std::string> out;
    httplib::Client client("127.0.0.1", portal.port());
    // With num=2 these starts ask for results 1-2, 3-4 and 5-6, so a later page must continue the
    // same list the first page began.
    for (const char* start : {"1", "3", "5"}) {
        const auto r = client.Get("/portal/sharing/rest/search?f=json&num=2&start=" + std::string(start) + "&q=" +
                                  httplib::detail::encode_query_param(q) + "&token=" + token);
        out.push_back(r ? r->body : "no answer");
    }
    return out;
}

std::vector<std::string> scanned_search_pages(FakePortal& portal, const std::string& q) {
    const auto copy = portal.with_org([](const FakeOrg& org) { return org; });
    const std::string base = portal.base_url();
    std::vector<std::string> out;
    for (const char* start : {"1", "3", "5"}) {
        FakeRequest req;
        req.params = {{"f", "json"}, {"num", "2"}, {"start", start}, {"q", q}};
        // The search is run directly, without HTTP, as the admin user whose token the served pages
        // use. The user pointer points into `copy`, and find_if must find "admin", as its result
        // is dereferenced unchecked. Whole bodies are compared, so `base` has to be the portal's
        // own address.
        out.push_back(search_answer(copy, &*std::find_if(copy.users.begin(), copy.users.end(),
                                                          [](const FakeUser& u) { return u.username == "admin"; }),
                                    req, base)
                          .body);
    }
    return out;
}

TEST(FakeOrgLookups, SearchPagesAnswerAsTheScanAfterEachChange) {
    const std::vector<PortalChange> changes = {
        {"tags changed by the item update",
         [](FakePortal& p, const std::string& token) {
             httplib::Client client("127.0.0.1", p.port());
             const auto r = client.Post("/portal/sharing/rest/content/users/alice/items/s1/update",
                                        "f=json&tags=roads,water&token=" + token, "application/x-www-form-urlencoded");
             ASSERT_TRUE(r);
         }},
        {"an item added by a test",
         [](FakePortal& p, const std::string&) {
             p.with_org([](FakeOrg& org) {
                 auto added = lookup_item("n1", "alice");
                 added.tags = {"water"};
                 // Inserting at the front shifts the position of the items after it, so an earlier
                 // answer kept as positions would now name the wrong items.
                 org.items.insert(org.items.begin(), std::move(added));
             });
         }},
        {"an item deleted", [](FakePortal& p, const std::string& token) {
             httplib::Client client("127.0.0.1", p.port());
             ASSERT_TRUE(client.Post("/portal/sharing/rest/content/users/alice/items/m2/delete", "f=json&token=" + token,
                                     "application/x-www-form-urlencoded"));
         }},
    };
    FakePortal portal(lookup_org());
    FakeServices services(portal);
    FakeCapabilities capabilities(portal);
    const auto token = portal.issue_token("admin");
    for (const auto& c : changes) {
        // Asking before the change gives the portal the chance to keep an answer to each query,
        // which the same queries after the change would expose if it were stale.
        for (const std::string q : {"owner:alice", "tags:water", "owner:alice AND tags:roads"}) {
            EXPECT_EQ(search_pages(portal, token, q), scanned_search_pages(portal, q)) << "before: " << c.name << ": " << q;
        }
        c.change(portal, token);
        for (const std::string q : {"owner:alice", "tags:water", "owner:alice AND tags:roads"})
            EXPECT_EQ(search_pages(portal, token, q), scanned_search_pages(portal, q)) << c.name << ": " << q;
    }
}

}  // namespace
}  // namespace vellumir::testing
