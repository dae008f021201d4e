// The dependency report: the index of the items the graph names outside the backup, looked up in
// a fake portal, and the page written from the graph, the run's items and that index.

#include "companions/net/portal_client.hpp"
#include "companions/ledgers/dependency_report.hpp"
#include "companions/run/state.hpp"

#include "support/fake_portal.hpp"
#include "support/heap_counts.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace vellumir {
namespace {

namespace fs = std::filesystem;
using testing::Fault;
using testing::FakeOrg;
using testing::FakePortal;
using testing::read_file;
using testing::TempDir;

constexpr const char* kPassword = "adm!n-Secret-41";
const std::string kApp(32, 'a');
const std::string kMap(32, 'b');
const std::string kService(32, 'c');
const std::string kBasemap(32, 'e');  // outside the backup, in the portal
const std::string kGone(32, 'f');     // outside the backup, not in the portal

FakeOrg org_with_basemap() {
    FakeOrg org;
    org.self = {{"id", "ORG1"}, {"name", "Test Org"}, {"isPortal", true}, {"currentVersion", "11.1"}};
    org.users.push_back({.username = "admin", .password = kPassword, .role = "org_admin", .roleId = "org_admin",
                         .privileges = {"portal:admin:viewItems"}});
    org.users.push_back({.username = "alice", .password = "alice-pw-7", .role = "org_user"});
    // The markup in this title reaches the page through the portal lookup, so escaping is tested
    // for looked-up titles as well as for the run's own.
    org.items.push_back({.id = kBasemap, .title = "Streets <b>", .type = "Vector Tile Service", .owner = "alice",
                         .access = "org"});
    return org;
}

// Sets only the item's text fields and leaves its raw record an empty object, so the report has to
// work from the fields.
PortalItem report_item(const std::string& id, const std::string& title, const std::string& type) {
    PortalItem i;
    i.id = id;
    i.title = title;
    i.type = type;
    i.owner = "admin";
    return i;
}

// The page's text without its markup, one entry per non-empty line; entities stay as written.
std::vector<std::string> text_lines(const std::string& page) {
    // Applied to one line at a time, so a tag has to open and close on the same line. A title's
    // markup left unescaped would be stripped here too, and the line would then differ from the
    // expected entities.
    static const std::regex tag("<[^>]*>");
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < page.size()) {
        auto end = page.find('\n', start);
        // Covers a last line without a newline. Without it, end + 1 would wrap from npos to 0 and
        // the loop would start over forever.
        if (end == std::string::npos) end = page.size();
        auto line = std::regex_replace(page.substr(start, end - start), tag, "");
        if (line.find_first_not_of(' ') != std::string::npos) out.push_back(line);
        start = end + 1;
    }
    return out;
}

// The lines from the first one equal to the given text up to the end. If there is none the result
// is empty, so the comparison fails with the page printed.
std::vector<std::string> from(const std::vector<std::string>& lines, const std::string& first) {
    auto it = std::find(lines.begin(), lines.end(), first);
    return {it, lines.end()};
}

class DependencyReport : public ::testing::Test {
protected:
    // The members declared below are initialised before this body runs, so state is ready here.
    // The six recorded edges are four distinct ones: map to service and basemap, app to map and
    // the missing item.
    DependencyReport() {
        state->items = {report_item(kApp, "Viewer", "Web Mapping Application"),
                        report_item(kMap, R"(Roads <script>alert(1)</script> & "more")", "Web Map"),
                        report_item(kService, "Parcels", "Feature Service")};
        state->all_item_ids = {kApp, kMap, kService};
        // The map's edges were recorded twice (a second attempt at the item).
        state->dependency_edges.add(kMap, {kService, kBasemap});
        state->dependency_edges.add(kApp, {kMap, kGone});
        state->dependency_edges.add(kMap, {kService, kBasemap});
    }
    // Kept out of the constructor so that a test can run with no portal client set.
    void connect() { state->gis.set(std::make_shared<PortalClient>(portal.base_url(), "admin", kPassword)); }
    std::size_t lookups() const { return portal.requests("/sharing/rest/content/items/").size(); }

    // Members are destroyed in reverse order, so the fixture lets go of the state, and the client
    // in it, before the portal it talks to goes away.
    FakePortal portal{org_with_basemap()};
    std::shared_ptr<BackupState> state = std::make_shared<BackupState>();
    TempDir dir{"vellumir-deps"};
};

TEST_F(DependencyReport, ExternalItemsAreLookedUpOnceEach) {
    connect();
    const auto index = resolve_external_items(state, state->dependency_edges, state->all_item_ids);
    EXPECT_EQ(index, (nlohmann::json{
                         {kBasemap,
                          {{"status", "found"}, {"title", "Streets <b>"}, {"type", "Vector Tile Service"}, {"owner", "alice"}}},
                         {kGone, {{"status", "not found"}}}}));
    // Two requests for two external ids, although the edge to the basemap is recorded twice.
    EXPECT_EQ(lookups(), 2u);
}

TEST_F(DependencyReport, ItemsOfTheRunAreNotExternalWithoutTheDiscoveredIds) {
    connect();
    // The map and the service are edge targets too. With no ids passed in, only what the state
    // itself holds can keep them out of the index.
    const auto index = resolve_external_items(state, state->dependency_edges, {});
    EXPECT_EQ(index.size(), 2u) << index.dump();
    EXPECT_TRUE(index.contains(kBasemap) && index.contains(kGone)) << index.dump();
}

TEST_F(DependencyReport, AFailedLookupEndsTheLookupsWithoutFailing) {
    connect();
    portal.script("/sharing/rest/content/items/.*", {Fault::status(500)});
    const auto index = resolve_external_items(state, state->dependency_edges, state->all_item_ids);
    EXPECT_EQ(index, (nlohmann::json{{kBasemap, {{"status", "unknown"}}}, {kGone, {{"status", "unknown"}}}}));
    // A single request means that the failed lookup was not retried and the second id was not
    // tried. Both ids read "unknown", which is kept apart from the "not found" of a portal that
    // answered.
    EXPECT_EQ(lookups(), 1u);
}

TEST_F(DependencyReport, WithoutAConnectionNothingIsAsked) {
    const auto index = resolve_external_items(state, state->dependency_edges, state->all_item_ids);
    EXPECT_EQ(index, (nlohmann::json{{kBasemap, {{"status", "unknown"}}}, {kGone, {{"status", "unknown"}}}}));
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(DependencyReport, PageListsWhatEachItemUsesAndWhatUsesIt) {
    connect();
    // The report writer takes only the state and a folder, so the index has to be stored in the
    // state before the call.
    state->external_item_index = resolve_external_items(state, state->dependency_edges, state->all_item_ids);
    const auto path = write_dependency_report(state, dir.path().string());
    // Comparing the optional with a string also requires that it holds a value, which makes *path
    // valid below.
    ASSERT_EQ(path, (dir / "dependencies.html").string());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "a temporary file is left";
    const std::string page = read_file(*path);

    const std::string roads = "Roads &lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;more&quot; Web Map " + kMap;
    const std::string basemap =
        "Streets &lt;b&gt; Vector Tile Service " + kBasemap + " outside this backup, owner alice";
    const std::string gone = "(title unknown) " + kGone + " outside this backup, not found in the portal";
    // Entries and the lines under them follow the shown titles, so "(title unknown)" precedes the
    // letters, and each distinct edge shows once per section. The two roads lines in a row are the
    // user listed under Parcels and then the heading of the map's own entry.
    const std::vector<std::string> expected = {
        "What each item uses",
        roads,
        "Parcels Feature Service " + kService,
        basemap,
        "Viewer Web Mapping Application " + kApp,
        gone,
        roads,
        "What uses each item",
        gone,
        "Viewer Web Mapping Application " + kApp,
        "Parcels Feature Service " + kService,
        roads,
        roads,
        "Viewer Web Mapping Application " + kApp,
        basemap,
        roads,
    };
    EXPECT_EQ(from(text_lines(page), "What each item uses"), expected) << page;
    // Searched for in the raw page because this sentence is not in the expected lines, which run
    // from the first section's heading to the end of the page.
    EXPECT_NE(page.find("2 of the items named here are outside this backup (not backed up by this run), 1 of them "
                        "not found in the portal."),
              std::string::npos)
        << page;

    // Nothing runs or is fetched: no script, and every link leads to an entry of the page.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);
    std::set<std::string> anchors, links;
    static const std::regex id_re(R"re(id="([^"]+)")re"), href_re(R"re(href="([^"]*)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), id_re), end; it != end; ++it) anchors.insert((*it)[1]);
    for (std::sregex_iterator it(page.begin(), page.end(), href_re), end; it != end; ++it) links.insert((*it)[1]);
    // The set keeps each href once. Two items use others and four are used, six entries in all.
    EXPECT_EQ(links.size(), 6u);
    for (const auto& link : links) EXPECT_TRUE(link.starts_with("#") && anchors.contains(link.substr(1))) << link;
}

// A large graph's page runs to megabytes; it is written as it is made, never held whole.
TEST_F(DependencyReport, ALargePageIsWrittenAsItIsMade) {
    // 300 items, each using the next 50.
    const auto id = [](int i) {
        // 32 zero-padded digits and the terminating null, the same length as the fixture's ids.
        char text[33];
        std::snprintf(text, sizeof text, "%032d", i);
        return std::string(text);
    };
    state->items.clear();
    state->dependency_edges = {};
    for (int i = 0; i < 300; ++i) {
        state->items.push_back(report_item(id(i), "Map " + std::to_string(i) + " of the county's roads and parcels", "Web Map"));
        std::vector<std::string> uses;
        // The numbers wrap around: item 290 uses 291 to 299 and then 0 to 40. Every item is
        // therefore also used by 50 others, and both sections get 300 * 50 links.
        for (int j = 1; j <= 50; ++j) uses.push_back(id((i + j) % 300));
        state->dependency_edges.add(id(i), uses);
    }
    const long long before = testing::live_bytes;
    // Restarts the peak at what is held now, so the items and the graph built above do not count
    // against the writer.
    testing::peak_bytes = before;
    const auto path = write_dependency_report(state, dir.path().string());
    // Taken before the page is read back, since that string alone is as large as the file and
    // would raise the peak.
    const long long held = testing::peak_bytes - before;
    ASSERT_TRUE(path);
    const auto size = static_cast<long long>(fs::file_size(*path));
    // A writer that built the page in one string would hold at least size bytes, four times this
    // limit.
    EXPECT_LT(held, size / 4) << "writing a page of " << size << " bytes held " << held << " bytes at most";
    // The whole page: both sections' 15,000 links each, and its end.
    const std::string page = read_file(*path);
    std::size_t links = 0;
    for (auto at = page.find("<li>"); at != std::string::npos; at = page.find("<li>", at + 1)) ++links;
    EXPECT_EQ(links, 30'000u);
    // The closing tags show that the end of the page reached the file too.
    EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
}

TEST_F(DependencyReport, NoEdgesNoFile) {
    DependencyEdges none, only_empty_ids;
    only_empty_ids.add(kApp, {""});
    // An empty source or an empty target records nothing, so this graph has no edges, just like
    // the untouched one.
    only_empty_ids.add("", {kMap});
    for (const auto& [name, edges] : {std::pair{"none", &none}, std::pair{"only empty ids", &only_empty_ids}}) {
        state->dependency_edges = *edges;
        EXPECT_EQ(write_dependency_report(state, dir.path().string()), std::nullopt) << name;
        EXPECT_TRUE(fs::is_empty(dir.path())) << name;
        EXPECT_TRUE(resolve_external_items(state, *edges, {}).empty()) << name;
    }
}

TEST_F(DependencyReport, AnUnwritableFolderThrowsAndLeavesNothing) {
    // The run's guard around the report turns the failure into a warning.
    const auto missing = dir / "gone";
    // The folder was never created, and the writer must throw rather than create it. The check
    // below also covers a temporary file left in the parent folder.
    EXPECT_THROW(write_dependency_report(state, missing.string()), std::system_error);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace vellumir
