// The relationships file and its feed into the dependency graph, against the fake portal's
// related-items endpoint over HTTPS.

#include "harvest/details/details.hpp"
#include "harvest/shared/export_library.hpp"
#include "harvest/details/details_fixture.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vellumir::harvest {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::DetailRun;
using testing::FakeItem;
using testing::FakeOrg;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Fault;
using testing::ScopedLogCapture;

// The whole comma-separated list of type names, in the order in which the code under test walks
// it. A bulk query sends exactly this string, so the tests compare against it.
const std::string kAll(ALL_RELATIONSHIP_TYPES);

// Splits the list at its commas and keeps the order. At each comma std::exchange hands over the
// finished name and leaves an empty one to fill; the last name has no comma after it and is added
// after the loop. "A,B" gives A inside the loop and B behind it.
std::vector<std::string> all_types() {
    std::vector<std::string> out;
    std::string name;
    for (char c : kAll) {
        if (c == ',') out.push_back(std::exchange(name, {}));
        else name += c;
    }
    out.push_back(name);
    return out;
}

FakeItem item(std::string id, std::string title, std::string type = "Feature Service", std::string owner = "alice",
              std::vector<FakeItem::Relation> related = {}) {
    FakeItem i{.id = std::move(id), .title = std::move(title), .type = std::move(type), .owner = std::move(owner),
               .access = "org"};
    i.related = std::move(related);
    return i;
}

// An organization with a web map "r0" (the subject) and the items it may relate to.
FakeOrg org_with(std::vector<FakeItem::Relation> subject_relations, std::vector<FakeItem> others = {}) {
    auto org = testing::auth_org();
    org.items.push_back(item("r0", "Roads Map", "Web Map", "alice", std::move(subject_relations)));
    org.items.push_back(item("b1", "Bridges"));
    org.items.push_back(item("b2", "Signals"));
    org.items.push_back(item("b3", "Lanes", "Feature Service", "admin"));
    for (auto& o : others) org.items.push_back(std::move(o));
    return org;
}

// One request to the related-items endpoint, reduced to what the tests compare. The defaulted
// equality lets whole vectors of them be checked at once.
struct Query {
    std::string types;
    std::string direction;
    bool operator==(const Query&) const = default;
};

// GoogleTest uses this for its failure messages. The full list is printed as "ALL", since dozens
// of names per query would bury the difference.
std::ostream& operator<<(std::ostream& os, const Query& q) {
    return os << q.direction << ":" << (q.types == kAll ? std::string("ALL") : q.types);
}

// Returns the queries in the order they were recorded, for one item only. A missing parameter
// comes out as an empty string, so it shows up as a mismatch.
std::vector<Query> queries(DetailRun& d, const std::string& id = "r0") {
    std::vector<Query> out;
    for (const auto& r : d.calls("/content/items/" + id + "/relatedItems$"))
        out.push_back({r.param_or("relationshipTypes", ""), r.param_or("direction", "")});
    return out;
}

// Built from the item's type, its title and its id. It changes when any of these three does, so it
// fits only the default subject.
const char* const kRelFile = "Web Map/Descriptions/Roads Map_r0_relationships.json";

// Fetches the subject first, as the code under test expects an item in hand. That request is not
// one to relatedItems and so does not appear in queries().
void run_relationships(DetailRun& d, const std::string& id = "r0", const std::string& title = "Roads Map") {
    const auto subject = d.fetch(id);
    _get_item_relationships(d.run.state, d.config, subject, id, title, "");
}

// ---- what is asked and what is written -----------------------------------------------------------

TEST(Relationships, AnItemWithoutAnyCostsTwoRequestsAndWritesNothing) {
    DetailRun d(org_with({}));
    // Switched on so that the empty graph below means there was nothing to feed, not that feeding
    // was off.
    d.run.state->get_dependencies = true;
    run_relationships(d);
    // An empty bulk answer ends its direction at once, with no per-type query, so two requests are
    // the whole cost.
    EXPECT_EQ(queries(d), (std::vector<Query>{{kAll, "forward"}, {kAll, "reverse"}}));
    EXPECT_FALSE(fs::exists(d.backup() / "Web Map")) << "no folder either";
    // The graph's containers are shared between workers and guarded by this lock, so the tests
    // hold it for reading too.
    std::lock_guard lock(d.run.state->threadLock);
    EXPECT_TRUE(d.run.state->dependency_edges.empty());
    EXPECT_TRUE(d.run.state->relationship_edges->empty());
}

// One arrangement of forward relationships, with the entries and the exact sequence of queries it
// must lead to.
struct TypingCase {
    const char* name;
    std::vector<FakeItem::Relation> forward;  // the subject's own relationships
    std::vector<std::pair<std::string, std::string>> expected;  // (type, id) of the forward entries
    std::vector<Query> asked;
};
void PrintTo(const TypingCase& c, std::ostream* os) { *os << c.name; }

class RelationshipTyping : public ::testing::TestWithParam<TypingCase> {};

// A bulk answer names the related items but not their types. The types are found by asking for one
// name at a time, in list order, and the asking stops as soon as no item is left without one. The
// sequence of queries is therefore part of what is checked.
TEST_P(RelationshipTyping, PerTypeQueriesStopOnceEveryItemHasItsType) {
    const auto& c = GetParam();
    DetailRun d(org_with(c.forward));
    run_relationships(d);
    EXPECT_EQ(queries(d), c.asked);
    const auto doc = json::parse(d.read(kRelFile));
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : doc["forward"]) got.emplace_back(e["relationshipType"], e["relatedItemId"]);
    EXPECT_EQ(got, c.expected);
    // A direction without entries is still written, as an empty array.
    EXPECT_EQ(doc["reverse"], json::array());
}

// In the first case a single query types all three items. In the second b1 is settled by
// Map2Service, so Data2Map is never asked and b1 gets one entry only. In the third b1 is typed by
// the second name and b2 by the seventh, so seven per-type queries are made, and the entries
// follow the list and not the order in which the relationships were declared.
INSTANTIATE_TEST_SUITE_P(
    Harvest, RelationshipTyping,
    ::testing::Values(
        TypingCase{"ThreeOfTheFirstType",
                   {{"Map2Service", "b1"}, {"Map2Service", "b2"}, {"Map2Service", "b3"}},
                   {{"Map2Service", "b1"}, {"Map2Service", "b2"}, {"Map2Service", "b3"}},
                   {{kAll, "forward"}, {"Map2Service", "forward"}, {kAll, "reverse"}}},
        TypingCase{"TwoTypesGiveTheEarlierInTheList",
                   {{"Data2Map", "b1"}, {"Map2Service", "b1"}},
                   {{"Map2Service", "b1"}},
                   {{kAll, "forward"}, {"Map2Service", "forward"}, {kAll, "reverse"}}},
        TypingCase{"ResolvedInListOrder",
                   {{"Data2Map", "b2"}, {"WMA2Code", "b1"}},
                   {{"WMA2Code", "b1"}, {"Data2Map", "b2"}},
                   {{kAll, "forward"},
                    {"Map2Service", "forward"},
                    {"WMA2Code", "forward"},
                    {"Map2FeatureCollection", "forward"},
                    {"MobileApp2Code", "forward"},
                    {"App2DependentApp", "forward"},
                    {"Data2App", "forward"},
                    {"Data2Map", "forward"},
                    {kAll, "reverse"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Relationships, FileHoldsBothDirectionsInItsKeyOrder) {
    // The form points at the subject, so its own forward relationship is what the subject sees in
    // the reverse direction.
    DetailRun d(org_with({{"Map2Service", "b1"}},
                         {item("f1", "Inspection Form", "Form", "admin", {{"Survey2Service", "r0"}})}));
    // Fixes the time that goes into backedUpAt, without which the file could not be compared as a
    // whole.
    ScopedFakeClock clock;
    run_relationships(d);
    EXPECT_EQ(d.files(), std::vector<std::string>{kRelFile});
    // Compared as text and not as parsed JSON, because parsing would hide the order of the keys
    // and the indent of three spaces.
    EXPECT_EQ(d.read(kRelFile), R"({
   "itemId": "r0",
   "itemTitle": "Roads Map",
   "backedUpAt": "2027-01-15T08:00:00Z",
   "forward": [
      {
         "relationshipType": "Map2Service",
         "relatedItemId": "b1",
         "relatedItemTitle": "Bridges",
         "relatedItemType": "Feature Service",
         "relatedItemOwner": "alice"
      }
   ],
   "reverse": [
      {
         "relationshipType": "Survey2Service",
         "relatedItemId": "f1",
         "relatedItemTitle": "Inspection Form",
         "relatedItemType": "Form",
         "relatedItemOwner": "admin"
      }
   ]
})");
    // The reverse per-type queries walk the list up to the type that answers.
    const auto asked = queries(d);
    const auto types = all_types();
    // Two bulk queries, one forward query for Map2Service, and 30 reverse ones because
    // Survey2Service is the 30th name: 33 in all. The forward direction takes indexes 0 and 1 and
    // the reverse bulk query index 2, so the reverse walk begins at index 3. The size has to hold
    // before the vector is indexed.
    ASSERT_EQ(asked.size(), 2u + 1u + 30u);
    EXPECT_EQ(asked.back(), (Query{"Survey2Service", "reverse"}));
    EXPECT_EQ(asked[3], (Query{types[0], "reverse"}));
}

// Answers the subject's related items by hand: `bulk` for a query of several types,
// `per_type[name]` for one type, nothing in the reverse direction.
void answer_related(DetailRun& d, json bulk, std::map<std::string, json> per_type) {
    // The handler copies both arguments, as it is called long after this function has returned.
    d.run->add_route("GET", "/sharing/rest/content/items/r0/relatedItems", [bulk, per_type](const FakeRequest& r) {
        if (r.param_or("direction", "") == "reverse") return FakeResponse::json({{"relatedItems", json::array()}});
        const auto types = r.param_or("relationshipTypes", "");
        // A comma is what tells a bulk query from one for a single type. A single type without an
        // entry in per_type gets an empty list, not an error.
        if (types.find(',') != std::string::npos) return FakeResponse::json({{"relatedItems", bulk}});
        const auto it = per_type.find(types);
        return FakeResponse::json({{"relatedItems", it == per_type.end() ? json::array() : it->second}});
    });
}

// Without an owner the key is left out altogether, which lets a test see how a missing field is
// written.
json record(const std::string& id, const std::string& title, bool with_owner = true) {
    json r = {{"id", id}, {"title", title}, {"type", "Feature Service"}};
    if (with_owner) r["owner"] = "alice";
    return r;
}

// The bulk answer decides which items exist, the per-type answers only add types. c9 occurs twice
// and the later record wins, so its title is "Culverts" and its missing owner becomes an empty
// string. The record without an id is dropped, and so is x7, which only the per-type answer
// mentions. c9 never gets a type and follows the typed entries as "Unknown".
TEST(Relationships, ItemsNoPerTypeQueryReturnsAreUnknown) {
    DetailRun d(org_with({}));
    answer_related(d,
                   json::array({record("c9", "old title"), record("b1", "Bridges"), {{"title", "no id"}},
                                record("c9", "Culverts", false)}),
                   {{"Map2Service", json::array({record("x7", "not in the bulk answer"), record("b1", "Bridges")})}});
    run_relationships(d);
    const auto doc = json::parse(d.read(kRelFile));
    EXPECT_EQ(doc["forward"], json::parse(R"([
        {"relationshipType": "Map2Service", "relatedItemId": "b1", "relatedItemTitle": "Bridges",
         "relatedItemType": "Feature Service", "relatedItemOwner": "alice"},
        {"relationshipType": "Unknown", "relatedItemId": "c9", "relatedItemTitle": "Culverts",
         "relatedItemType": "Feature Service", "relatedItemOwner": ""}])"));
    // One forward bulk query, all 45 names because c9 stays open to the end, and one reverse bulk
    // query.
    EXPECT_EQ(queries(d).size(), 1u + 45u + 1u) << "an unresolved item keeps the per-type queries going";
}

// ---- refused and failed queries ------------------------------------------------------------------

struct RelationshipFailureCase {
    const char* name;
    std::vector<Fault> faults;  // answers of the subject's related-items endpoint, in order
    std::size_t requests;
    std::size_t renewals;
    std::vector<std::string> warnings;  // the start of each warning, in order
};
void PrintTo(const RelationshipFailureCase& c, std::ostream* os) { *os << c.name; }

class RelationshipFailures : public ::testing::TestWithParam<RelationshipFailureCase> {};

TEST_P(RelationshipFailures, AFailedQueryCostsOnlyItsDirection) {
    const auto& c = GetParam();
    // The subject has no forward relationships of its own; f1 gives it one in reverse. Any damage
    // from a forward failure to the other direction would show as a missing reverse entry.
    DetailRun d(org_with({}, {item("f1", "Inspection Form", "Form", "admin", {{"Map2Service", "r0"}})}));
    ScopedFakeClock clock;  // the waits after refusals
    ScopedLogCapture logs;
    // The scripted answers are used up in order. The forward direction is asked first and takes
    // them all, after which the endpoint answers normally for the reverse one.
    d.run->script(".*/r0/relatedItems$", c.faults);
    run_relationships(d);
    EXPECT_EQ(queries(d).size(), c.requests);
    EXPECT_EQ(testing::renewals(*logs, "relationships 498"), c.renewals);
    const auto warnings = logs->at(logging::WARNING);
    ASSERT_EQ(warnings.size(), c.warnings.size()) << logs->all();
    // Compares only the start of each warning, as some end in a text that the case does not spell
    // out.
    for (std::size_t i = 0; i < warnings.size(); ++i) EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0u) << warnings[i];
    // The reverse direction is untouched by the failure.
    const auto doc = json::parse(d.read(kRelFile));
    EXPECT_EQ(doc["forward"], json::array());
    EXPECT_EQ(doc["reverse"].size(), 1u);
}

// The reverse direction costs two requests in each case: the bulk query and Map2Service, which
// types f1. A 498 is answered by one renewal and one more try, and a second 498 gives up, hence 2
// + 2 requests, one renewal and two warnings. A missing token is not renewed. An error with an
// empty message is logged as the whole answer, so that the warning still says something.
INSTANTIATE_TEST_SUITE_P(
    Harvest, RelationshipFailures,
    ::testing::Values(
        RelationshipFailureCase{"ExpiredTwice",
                    {Fault::invalid_token(), Fault::invalid_token()},
                    2 + 2,
                    1,
                    {"Token error (498) on relationships request for Roads Map (forward)",
                     "Token error (498) on relationships request for Roads Map (forward)"}},
        RelationshipFailureCase{"TokenRequiredIsNotRenewed",
                    {Fault::token_required()},
                    1 + 2,
                    0,
                    {"Relationships request returned an error for Roads Map (forward): Token Required"}},
        RelationshipFailureCase{"ErrorWithoutMessage",
                    {Fault::envelope(500, "")},
                    1 + 2,
                    0,
                    {R"(Relationships request returned an error for Roads Map (forward): {"error": {"code": 500, "details": [], "message": ""}})"}},
        // A refusal for now is asked again after its wait; one that outlasts the three tries
        // costs the direction like any other failure.
        RelationshipFailureCase{"TooManyRequestsOnEveryTry",
                    {Fault::status(429), Fault::status(503), Fault::status(429)},
                    3 + 2,
                    0,
                    {"Exception on relationships request for Roads Map (forward): "}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Relationships, ASingleRefusedTypeIsNoReasonToProbe) {
    DetailRun d(org_with({{"Map2Service", "b1"}}));
    ScopedLogCapture logs;
    // The bulk query succeeds and the second answer, for Map2Service, is the refusal.
    d.run->script(".*/r0/relatedItems$", {Fault::ok(), Fault::envelope(400, "Invalid relationship type")});
    run_relationships(d);
    EXPECT_FALSE(logs->has("This portal rejected"));
    EXPECT_EQ(logs->find("Relationships request returned an error for Roads Map (forward): Invalid relationship type").size(),
              1u);
    const auto doc = json::parse(d.read(kRelFile));
    // The refused name was the one that would have typed b1, and it is not asked again. The item
    // is kept from the bulk answer, so a failed per-type query costs the type and not the entry.
    EXPECT_EQ(doc["forward"][0]["relationshipType"], "Unknown");
    // The walk carries on past the refused name through all 45. A probe would have added requests
    // to this count.
    EXPECT_EQ(queries(d).size(), 1u + 45u + 1u);
}

// A refusal of the bulk query makes the code ask for each name on its own, to learn which ones
// this portal takes. The result is kept for the run: the reverse direction and later items use the
// shortened list without another probe.
TEST(Relationships, APortalRefusingSomeTypesIsProbedOncePerRun) {
    DetailRun d(org_with({{"Map2Service", "b1"}}, {item("r2", "Rail Map", "Web Map", "alice", {{"Survey2Service", "b2"}})}));
    ScopedLogCapture logs;
    // Two forms of the same 43 names: the set tells the fake portal what it knows, while the
    // vector keeps the list order that the queries must follow.
    std::set<std::string> known;
    std::vector<std::string> accepted;
    for (const auto& t : all_types()) {
        if (t == "Service2Data" || t == "Style2Style") continue;
        known.insert(t);
        accepted.push_back(t);
    }
    d.run.services().set_known_relationship_types(known);
    std::string accepted_list;
    for (const auto& t : accepted) accepted_list += (accepted_list.empty() ? "" : ",") + t;

    run_relationships(d);
    auto asked = queries(d);
    // The refused bulk query is index 0, the 45 probes are 1 to 45, the bulk query with the
    // accepted names is 46 and Map2Service, which types b1, is 47. The last two are the reverse
    // direction, which still begins with the full list before it falls back to the shorter one.
    ASSERT_EQ(asked.size(), 50u);
    EXPECT_EQ(asked[0], (Query{kAll, "forward"}));
    EXPECT_EQ(asked[1], (Query{"Map2Service", "forward"})) << "the probe asks each name";
    EXPECT_EQ(asked[46], (Query{accepted_list, "forward"}));
    EXPECT_EQ(asked[47], (Query{"Map2Service", "forward"}));
    EXPECT_EQ((std::vector<Query>(asked.begin() + 48, asked.end())),
              (std::vector<Query>{{kAll, "reverse"}, {accepted_list, "reverse"}}));
    EXPECT_EQ(logs->find("This portal rejected", logging::WARNING),
              std::vector<std::string>{"This portal rejected 2 relationship type name(s) (Service2Data, Style2Style); "
                                       "relationship queries will use the 43 it accepts."});
    EXPECT_EQ(json::parse(d.read(kRelFile))["forward"][0]["relationshipType"], "Map2Service");

    // A later item: no probe, and its per-type queries skip the refused names.
    d.run->clear_requests();
    // This item's only relationship has a type far down the list, so the per-type queries have to
    // walk most of the way and would reveal a refused name among them.
    run_relationships(d, "r2", "Rail Map");
    asked = queries(d, "r2");
    std::vector<Query> expected = {{kAll, "forward"}, {accepted_list, "forward"}};
    // The name that answers is added before the loop ends, because it is asked as well.
    for (const auto& t : accepted) {
        expected.push_back({t, "forward"});
        if (t == "Survey2Service") break;
    }
    expected.push_back({kAll, "reverse"});
    expected.push_back({accepted_list, "reverse"});
    EXPECT_EQ(asked, expected);
    // The log covers both items, so a second probe would have left a second warning.
    EXPECT_EQ(logs->find("This portal rejected").size(), 1u);
}

TEST(Relationships, FailuresOutsideTheQueriesReachTheCallerOrAreLogged) {
    {
        DetailRun d(org_with({}));
        // The related item is a bare string where an object belongs. Such an answer is not treated
        // as a failed query: the exception passes through to the caller.
        d.run->add_route("GET", "/sharing/rest/content/items/r0/relatedItems",
                         [](const FakeRequest&) { return FakeResponse::json({{"relatedItems", json::array({"b1"})}}); });
        // Fetched outside the EXPECT_THROW, so that only the relationships call can satisfy it.
        const auto subject = d.fetch("r0");
        EXPECT_THROW(_get_item_relationships(d.run.state, d.config, subject, "r0", "Roads Map", ""), std::runtime_error);
    }
    {
        DetailRun d(org_with({{"Map2Service", "b1"}}));
        ScopedLogCapture logs;
        d.run.state->get_dependencies = true;
        // A folder under the file's name makes the write fail while the queries before it succeed.
        fs::create_directories(d.backup() / kRelFile);  // a folder where the file should go
        EXPECT_NO_THROW(run_relationships(d));
        EXPECT_EQ(logs->find("Could not write relationships JSON for Roads Map (r0): ", logging::ERROR).size(), 1u);
        std::lock_guard lock(d.run.state->threadLock);
        // The edge is in the graph although the file could not be written: a failed write is
        // logged and does not take back what was fed.
        EXPECT_EQ(d.run.state->dependency_edges.size(), 1u) << "what was fed stays";
    }
}

// ---- the dependency feed ---------------------------------------------------------------------------

TEST(RelationshipGraph, ForwardEntriesFeedTheGraphAndTheTables) {
    // The two relationship tables are optional. When they are absent they must stay absent, and
    // the dependency edges must be fed all the same.
    for (const bool tables_present : {true, false}) {
        DetailRun d(org_with({}));
        d.run.state->get_dependencies = true;
        if (!tables_present) {
            d.run.state->relationship_edges.reset();
            d.run.state->relationship_edge_types.reset();
        }
        // The subject is listed among its own related items, b1 gets a type and c9 does not, so
        // each container has an entry to treat differently.
        answer_related(d, json::array({record("r0", "Roads Map"), record("b1", "Bridges"), record("c9", "Culverts")}),
                       {{"Map2Service", json::array({record("r0", "Roads Map"), record("b1", "Bridges")})}});
        run_relationships(d);

        std::lock_guard lock(d.run.state->threadLock);
        const auto& st = *d.run.state;
        using Edges = std::vector<std::pair<std::string_view, std::string_view>>;
        // The plain edges take every forward entry, even the one from r0 to itself, in the order
        // of the entries.
        EXPECT_EQ(Edges(st.dependency_edges.begin(), st.dependency_edges.end()),
                  (Edges{{"r0", "r0"}, {"r0", "b1"}, {"r0", "c9"}}));
        if (tables_present) {
            // This table leaves out the edge from r0 to itself but keeps c9, whose type is
            // unknown.
            EXPECT_EQ(*st.relationship_edges, (std::map<std::string, std::set<std::string>>{{"r0", {"b1", "c9"}}}));
            // Keyed by "source|target". Only known types are entered, so there is no "r0|c9".
            EXPECT_EQ(*st.relationship_edge_types, (std::map<std::string, std::string>{{"r0|b1", "Map2Service"}}));
        } else {
            EXPECT_FALSE(st.relationship_edges.has_value());
            EXPECT_FALSE(st.relationship_edge_types.has_value());
        }
    }
}

TEST(RelationshipGraph, ReverseRelationshipsNeverReachTheGraph) {
    DetailRun d(org_with({}, {item("f1", "Inspection Form", "Form", "admin", {{"Survey2Service", "r0"}})}));
    d.run.state->get_dependencies = true;
    run_relationships(d);
    // The entry did reach the file, so the empty graph below comes from leaving out the reverse
    // direction and not from a query that found nothing.
    EXPECT_TRUE(fs::exists(d.backup() / kRelFile));
    std::lock_guard lock(d.run.state->threadLock);
    EXPECT_TRUE(d.run.state->dependency_edges.empty());
    EXPECT_TRUE(d.run.state->relationship_edges->empty());
}

// Eight workers feed the same three containers at once. Each has its own subject with two
// relationships, so a lost update shows up as a wrong total.
TEST(RelationshipGraph, ConcurrentWorkersAllLand) {
    constexpr int kWorkers = 8;
    std::vector<FakeItem> maps;
    for (int i = 0; i < kWorkers; ++i)
        maps.push_back(item("m" + std::to_string(i), "Map " + std::to_string(i), "Web Map", "alice",
                            {{"Map2Service", "b1"}, {"Data2Map", "b2"}}));
    DetailRun d(org_with({}, maps));
    d.run.state->get_dependencies = true;
    std::vector<PortalItem> subjects;
    // Fetched before any thread starts, so that the workers only read this vector and nothing but
    // the relationship calls overlaps.
    for (const auto& m : maps) subjects.push_back(d.fetch(m.id));

    std::vector<std::thread> workers;
    // The index is copied, since the loop goes on changing it while the threads run. Everything
    // else is captured by reference and outlives them because they are joined below.
    for (int i = 0; i < kWorkers; ++i)
        workers.emplace_back([&, i] {
            _get_item_relationships(d.run.state, d.config, subjects[i], subjects[i].id, subjects[i].title, "");
        });
    // Joined before the lock is taken, so the feed is complete when the totals are read.
    for (auto& w : workers) w.join();

    std::lock_guard lock(d.run.state->threadLock);
    const auto& st = *d.run.state;
    // 8 workers with 2 relationships each give 16 edges and 16 typed pairs, while the table of
    // targets has one entry per subject, 8 in all.
    EXPECT_EQ(st.dependency_edges.size(), 2u * kWorkers);
    ASSERT_EQ(st.relationship_edges->size(), static_cast<std::size_t>(kWorkers));
    ASSERT_EQ(st.relationship_edge_types->size(), 2u * kWorkers);
    for (const auto& m : maps) {
        EXPECT_EQ(st.relationship_edges->at(m.id), (std::set<std::string>{"b1", "b2"}));
        // The totals alone would not notice entries filed under the wrong subject or type, so each
        // map is looked up too, for example "m3|b2" as Data2Map.
        EXPECT_EQ(st.relationship_edge_types->at(m.id + "|b2"), "Data2Map");
    }
}

}  // namespace
}  // namespace vellumir::harvest
