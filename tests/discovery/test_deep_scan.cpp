// The deep scan over HTTP on the fake clock: every owner paged, loop-back passes and the report
// of owners that keep failing, the organization-wide sweep with its completions and additions,
// the per-category supplement, the cap report, and the records turned into items.

#include "scan_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "support/item_search.hpp"

#include <algorithm>

namespace vellumir::testing {
namespace {

using nlohmann::ordered_json;

// The sweep's query when no owner filter is set. The orgid clause keeps other organizations' items
// out, and the first clause leaves out owners whose names begin with "esri_".
const char* const kSweepQuery = "!owner:esri_* AND orgid:Org0123456789abc";

// The owner scans run in the order admin, alice, bob, and the fault scripts below count requests
// by that order. admin owns none of the items added here, so a full scan finds five.
FakeOrg deep_org() {
    auto org = admin_org();
    org.users.push_back(member("alice"));
    org.users.push_back(member("bob"));
    add_owned_items(org, "alice", 3);
    add_owned_items(org, "bob", 2);
    return org;
}

class DeepScanTest : public ScanTest {
protected:
    DeepScanTest() : ScanTest(deep_org()) {}

    // The owner scans ask for an owner alone, so "orgid:" in the query is what marks a request as
    // the sweep's.
    std::vector<std::string> sweep_queries() {
        std::vector<std::string> out;
        for (const auto& r : portal.requests(kSearch))
            if (r.param_or("q", "").find("orgid:") != std::string::npos) out.push_back(r.param_or("q", ""));
        return out;
    }
    bool printed(const std::string& line) { return console->has(line + "\n"); }
    // A search result made an item as the scans keep it.
    std::optional<PortalItem> wrap(const ordered_json& result) {
        // Goes through the same conversion the scan uses, so a test can compare a scanned item
        // with the one its whole record makes.
        return dd::_safe_wrap(state, ItemJson(nlohmann::json(result)));
    }
};

TEST_F(DeepScanTest, OwnerRecoveredInTheFirstLoopBackPass) {
    // Requests: admin, alice (fails), bob, then alice again in pass 1.
    portal.script(kSearch, {Fault::ok(), Fault::status(500)});
    // Alice's items come after bob's because she is scanned again only once the other owners are
    // done. The script ends with her failure, so pass 1 and the sweep are answered normally.
    const auto items = dd::_deep_scan(state, BackupConfig{});
    EXPECT_EQ(item_ids(items), (std::vector<std::string>{"bob-000", "bob-001", "alice-000", "alice-001", "alice-002"}));
    for (const char* owner : {"admin", "alice", "bob"}) {
        EXPECT_TRUE(printed(std::string("Retrieving items for owner ") + owner));
        EXPECT_TRUE(logs->has_exact(logging::INFO, std::string("Retrieving items for owner ") + owner));
    }
    EXPECT_TRUE(printed("\nRetrying 1 user(s) that failed during discovery: alice"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Retrying 1 failed users: alice"));
    EXPECT_TRUE(printed("Retrying alice (pass 1/3)..."));
    EXPECT_FALSE(console->has("pass 2/3"));
    EXPECT_FALSE(console->has("PARTIAL COVERAGE"));
    EXPECT_DOUBLE_EQ(waited(), 0.0) << "the first loop-back pass follows at once";
    EXPECT_TRUE(state->deep_scan_failed_owners.empty());
    // The sweep runs even though every owner was recovered in the end. It finds the same five
    // items, and ids already known are not added twice.
    EXPECT_EQ(sweep_queries(), std::vector<std::string>{kSweepQuery});
    EXPECT_TRUE(state->discovery_warnings.empty());
}

TEST_F(DeepScanTest, OwnerFailingEveryTimeIsReportedAndTheSweepStillCatchesItsItems) {
    // Requests in order: admin, alice (fails), bob, then alice's three loop-back passes, all
    // failing. The seventh request is the sweep, which finds the script used up and gets a normal
    // answer.
    portal.script(kSearch, {Fault::ok(), Fault::status(500), Fault::ok(), Fault::status(500), Fault::status(500),
                            Fault::status(500)});
    // Left by an earlier scan of the same run. The scan must append to this list and not replace
    // it, while its own warning names only the owner that failed now.
    state->deep_scan_failed_owners = {"earlier"};
    const auto items = dd::_deep_scan(state, BackupConfig{});
    EXPECT_EQ(item_ids(items), (std::vector<std::string>{"bob-000", "bob-001", "alice-000", "alice-001", "alice-002"}))
        << "the sweep adds what the failed owner's scan missed";
    const std::string rule(70, '=');
    EXPECT_TRUE(printed("\n" + rule + "\nPARTIAL COVERAGE - per-user scan failed for 1 user(s)\n" + rule +
                        "\nThe portal would not respond for these users after the full retry budget was exhausted:\n"
                        "  alice\nTheir coverage may be incomplete. A fallback search will still try to capture their "
                        "items; see the final report (Results.txt) for the confirmed per-user status.\n" +
                        rule + "\n"));
    for (int pass = 1; pass <= 3; ++pass) EXPECT_TRUE(printed(fmt::format("Retrying alice (pass {}/3)...", pass)));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "Users still failed after retry: alice"));
    EXPECT_EQ(state->discovery_warnings,
              std::vector<std::string>{"Discovery incomplete: the per-user scan failed for 1 user(s), so their items may "
                                       "be incomplete (a fallback search may still catch some). Affected users: alice. "
                                       "Re-run; usually transient. If it persists, contact us for support."});
    EXPECT_EQ(state->deep_scan_failed_owners, (std::vector<std::string>{"earlier", "alice"}));
    // Pass 1 starts at once, so three passes cost two waits of 30 s each.
    EXPECT_DOUBLE_EQ(waited(), 60.0) << "30 s before the second and the third pass only";
}

// Without an organization id the sweep could not be limited to this organization, so it is not
// sent at all. The owner scans do not need the id and still give all five items.
TEST_F(DeepScanTest, MissingOrganizationIdSkipsTheSweep) {
    state->org_id.clear();
    EXPECT_EQ(dd::_deep_scan(state, BackupConfig{}).size(), 5u);
    EXPECT_TRUE(sweep_queries().empty());
    EXPECT_TRUE(logs->has_exact(logging::ERROR,
                                "Broad supplement skipped: state.org_id is empty; refusing to issue an unscoped REST "
                                "search that would return cross-org items.  Investigate why org_id is unavailable."));
    EXPECT_EQ(state->discovery_warnings,
              std::vector<std::string>{"The supplemental catch-all sweep was skipped because the org ID was not "
                                       "available from the portal during discovery. Primary per-owner discovery "
                                       "completed normally."});
}

TEST_F(DeepScanTest, SweepQueryFollowsTheOwnerFilter) {
    BackupConfig config;
    // The filter takes the place of the "!owner:esri_*" clause, and the organization clause stays.
    // If the sweep ignored the filter, it would bring bob's items back in.
    config.owner_filter = "alice";
    EXPECT_EQ(item_ids(dd::_deep_scan(state, config)), (std::vector<std::string>{"alice-000", "alice-001", "alice-002"}));
    EXPECT_EQ(sweep_queries(), std::vector<std::string>{R"(owner:"alice" AND orgid:Org0123456789abc)"});
    EXPECT_TRUE(portal.requests("portals/self/users").empty()) << "named owners need no enumeration";
}

TEST_F(DeepScanTest, SweepBackfillsAndAdds) {
    // The owner scan and the sweep answer for the same ids with different fields, so the merged
    // items show which side wins for each field. k1 lacks both categories and content status, k2
    // has categories, and k3 has a content status.
    search.set_hits([](const std::string& q, const std::string&) -> std::optional<RecordSource> {
        if (q == R"(owner:"alice")") {
            auto known = small_record("k1", "alice");
            auto keeps = small_record("k2", "alice");
            keeps["categories"] = {"/Categories/Planning"};
            auto has_status = small_record("k3", "alice");
            has_status["content_status"] = "deprecated";
            return RecordSource::of({known, keeps, has_status});
        }
        // Here the status has the portal's name, contentStatus. The checks below read
        // content_status, the name it has in a kept item. x1 is unknown to the owner scans, so it
        // is added and not merged.
        if (q.find("orgid:") != std::string::npos) {
            auto k1 = small_record("k1", "alice");
            k1["categories"] = {"/Categories/Water"};
            k1["contentStatus"] = "org_authoritative";
            auto k2 = small_record("k2", "alice");
            k2["categories"] = {"/Categories/Water"};
            auto k3 = small_record("k3", "alice");
            k3["contentStatus"] = "public_authoritative";
            auto extra = small_record("x1", "former_employee");
            extra["tags"] = {"legacy"};
            return RecordSource::of({k1, k2, k3, extra});
        }
        // The other owners have nothing, so the whole result comes from alice's scan and the
        // sweep.
        return RecordSource::of({});
    });
    const auto items = dd::_deep_scan(state, BackupConfig{});
    ASSERT_EQ(item_ids(items), (std::vector<std::string>{"k1", "k2", "k3", "x1"}));
    EXPECT_EQ(items[0].raw["categories"], nlohmann::json({"/Categories/Water"}));
    EXPECT_EQ(items[0].raw["content_status"], "org_authoritative");
    EXPECT_EQ(items[1].raw["categories"], nlohmann::json({"/Categories/Planning"})) << "categories already known stay";
    EXPECT_EQ(items[2].raw["content_status"], "deprecated") << "a known content status stays";
    EXPECT_EQ(items[3].owner, "former_employee");
    EXPECT_EQ(items[3].tags, std::vector<std::string>{"legacy"});
    EXPECT_EQ(items[3].raw["categories"], nlohmann::json::array());
    // Only k1 counts: k2 had categories of its own, k3's are empty on both sides, and x1 is an
    // addition, not a completion.
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Supplement backfilled categories for 1 item(s) that the per-user REST "
                                               "scan returned with empty categories."));
}

// The two retry levels multiply: five sweep calls, each making four page requests, use up 5 * 4 =
// 20 faults of status 503. One fault fewer and the last request would succeed, and with it the
// sweep.
TEST_F(DeepScanTest, SweepFailingFiveTimesLeavesTheOwnersItems) {
    std::vector<Fault> faults(3, Fault::ok());  // the three owners
    for (int i = 0; i < 5 * 4; ++i) faults.push_back(Fault::status(503));
    portal.script(kSearch, faults);
    EXPECT_EQ(dd::_deep_scan(state, BackupConfig{}).size(), 5u);
    // The log lines stop at 4, because after the fifth attempt there is no retry left to announce.
    for (int n = 1; n <= 4; ++n)
        EXPECT_FALSE(logs->find(fmt::format("Supplemental content search failed (attempt {}/5), retrying in", n), logging::WARNING)
                         .empty());
    EXPECT_TRUE(printed("Warning: supplemental item search failed. Some items may be missing from the backup."));
    EXPECT_EQ(state->discovery_warnings,
              std::vector<std::string>{"Discovery incomplete: the supplemental org-wide sweep failed after 5 attempts; "
                                       "items only it would have caught are not in the backup. Re-run; usually "
                                       "transient. If it persists, contact us for support."});
    // Each sweep call waits 5, 10 and 15 s between its page attempts; the calls are 10, 30, 60, 120 s apart.
    EXPECT_DOUBLE_EQ(waited(), 5 * 30.0 + 220.0);
}

// The sweep has 12,000 records to offer but can return 10,000. What is reported about the rest
// depends on what the owner scans found, on who failed, and on whether the sweep added anything.
TEST_F(DeepScanTest, CapReport) {
    struct Case {
        const char* name;
        int per_owner;                        // records alice's scan answers (a prefix of the sweep's)
        std::vector<std::string> failed;      // owners an earlier scan of this run left failed
        std::string warning;                  // empty: none, only the DEBUG line
    };
    // The order in which the scan tests these conditions matters. With nothing found per owner the
    // sweep also adds items (all 10,000), and with failed owners it adds 10; both would fit the
    // last case if that were tested first.
    const Case cases[] = {
        {"nothing found per owner", 0, {},
         "Discovery incomplete: the per-user scan returned no items and the fallback search hit Esri's 10,000-result "
         "limit; items beyond it were not backed up. Likely a portal/auth problem with /portals/self/users. Resolve it "
         "and re-run, or contact us for support."},
        {"the sweep added nothing and nobody failed", 10000, {}, ""},
        {"failed owners", 9990, {"u1", "u2", "u3", "u4", "u5", "u6"},
         "Discovery incomplete: the per-user scan failed for 6 user(s) (u1, u2, u3, u4, u5...) and the fallback search "
         "hit Esri's 10,000-result limit, so some of their items may not have been backed up. Re-run; if the same users "
         "keep failing, check those accounts or contact us for support."},
        {"the sweep added items", 9990, {},
         "Discovery incomplete: items shared org-wide by external or deactivated accounts exceeded Esri's 10,000-result "
         "query limit; some were not captured. Your org's own items are unaffected."},
    };
    // State, console and logs are shared by all cases, so the warnings and failed owners are reset
    // for each one. The DEBUG line is looked for only in the case that expects it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state->discovery_warnings.clear();
        state->deep_scan_failed_owners = c.failed;
        // Copied into a local so that the handler captures the number by value; it stays installed
        // after this pass of the loop has ended.
        const int per_owner = c.per_owner;
        search.set_hits([per_owner](const std::string& q, const std::string&) -> std::optional<RecordSource> {
            // Both sources number their records from the same function, so alice's are the first
            // ones of the sweep's. With 9,990 of them, the sweep's 10,000 hold exactly 10 new ids:
            // g9990 to g9999.
            auto make = [](std::int64_t i) { return ordered_json{{"id", fmt::format("g{}", i)}, {"owner", "alice"}}; };
            if (q == R"(owner:"alice")") return RecordSource::generated(per_owner, make);
            if (q.find("orgid:") != std::string::npos) return RecordSource::generated(12000, make);
            return RecordSource::of({});
        });
        // The total is 10,000 in every case, since the sweep's records include all of alice's: 0 +
        // 10,000, 10,000 + 0 or 9,990 + 10.
        EXPECT_EQ(dd::_deep_scan(state, BackupConfig{}).size(), 10000u);
        if (c.warning.empty()) {
            EXPECT_TRUE(state->discovery_warnings.empty());
            EXPECT_TRUE(logs->has_exact(logging::DEBUG,
                                        "Supplement search hit the 10K cap, but added no items beyond the per-user scan "
                                        "and no per-user scans failed.  Cap is a no-op; no warning emitted."));
        } else {
            EXPECT_EQ(state->discovery_warnings, std::vector<std::string>{c.warning});
        }
    }
}

TEST_F(DeepScanTest, PerCategorySupplement) {
    // Per-owner records come back without categories; the category filter finds the members.
    search.set_hits([](const std::string& q, const std::string& categories) -> std::optional<RecordSource> {
        // The scan of alice's items is matched by its query and must be tested first. The category
        // searches are told apart by their second argument. Of her three items only a1 arrives
        // with a category.
        if (q == R"(owner:"alice")") {
            auto listed = small_record("a1", "alice");
            listed["categories"] = {"/Categories/Water"};
            return RecordSource::of({small_record("a0", "alice"), listed, small_record("a2", "alice")});
        }
        // n1 belongs to carol, who is not a user of this organization, so no owner scan can find
        // it. It is in two categories, to show that an item added by one search is completed by
        // the next.
        if (categories == "/Categories/Water")
            return RecordSource::of({small_record("a0", "alice"), small_record("a1", "alice"), small_record("n1", "carol")});
        if (categories == "/Categories/Parks")
            return RecordSource::of({small_record("a2", "alice"), small_record("n1", "carol")});
        return RecordSource::of({});
    });
    // Five good answers cover the three owners, Water and Parks, so the 502 hits the search for
    // Roads, the sixth request.
    portal.script(kSearch, {Fault::ok(), Fault::ok(), Fault::ok(), Fault::ok(), Fault::ok(), Fault::status(502)});
    BackupConfig config;
    // Blanks and the closing slash of the first entry are removed before the search, as the
    // request list below shows.
    config.categories = {" /Categories/Water/ ", "/Categories/Parks", "/Categories/Roads"};
    const auto items = dd::_deep_scan(state, config);
    ASSERT_EQ(item_ids(items), (std::vector<std::string>{"a0", "a1", "a2", "n1"}));
    EXPECT_EQ(items[0].raw["categories"], nlohmann::json({"/Categories/Water"}));
    EXPECT_EQ(items[1].raw["categories"], nlohmann::json({"/Categories/Water"})) << "a listed category is not repeated";
    EXPECT_EQ(items[2].raw["categories"], nlohmann::json({"/Categories/Parks"}));
    EXPECT_EQ(items[3].raw["categories"], nlohmann::json({"/Categories/Water", "/Categories/Parks"}));

    // With a category filter set there must be no organization-wide sweep; the searches per
    // category take over its work.
    EXPECT_TRUE(sweep_queries().empty());
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[DEEP_SCAN] Skipping broad supplement search; category filter is set and "
                                               "per-category supplement below will cover items in those categories."));
    for (const char* line : {"Resolving items for 3 category filter(s)...", "  Searching category /Categories/Water...",
                             "  ... 3 item(s) returned for /Categories/Water", "  ... 2 item(s) returned for /Categories/Parks"})
        EXPECT_TRUE(printed(line)) << line;
    // Only requests that carry a categories parameter are kept, which leaves the owner scans out.
    // Roads appears once, so a 502 is not retried here.
    const auto category_searches = [&] {
        std::vector<std::string> out;
        for (const auto& r : portal.requests(kSearch))
            if (r.param("categories")) out.push_back(r.param_or("categories", ""));
        return out;
    }();
    EXPECT_EQ(category_searches, (std::vector<std::string>{"/Categories/Water", "/Categories/Parks", "/Categories/Roads"}));

    // The third category's search failed: logged, printed, and reported as a gap.
    EXPECT_FALSE(logs->find("Per-category supplement search for '/Categories/Roads' failed: ", logging::WARNING).empty());
    EXPECT_TRUE(console->has("  ... search for /Categories/Roads FAILED: "));
    // The whole-category search is the one that failed, before any split by owner, so the gap is
    // reported for "all owners" and not for a named one.
    EXPECT_EQ(state->discovery_warnings,
              std::vector<std::string>{"Discovery may be incomplete for category '/Categories/Roads': the per-owner "
                                       "search for all owners hit the 10,000-result limit, timed out, or failed, so some "
                                       "of those items may not be backed up. Re-run; if it persists, contact us for "
                                       "support."});
    // The three completed items are a0 (Water), a2 (Parks) and n1, which is also the one addition.
    // a1 already had Water and is not counted. The failed category still counts among the three
    // targets.
    const std::string summary = "Category resolution complete: 3 item(s) had categories backfilled, 1 new item(s) added "
                                "across 3 target category/ies.";
    EXPECT_TRUE(printed(summary));
    EXPECT_TRUE(logs->has_exact(logging::INFO, summary));
    // These numbers are taken between the owner scans and the category searches: a1 has
    // categories, a0 and a2 have none. The later line counts n1 as well and finds no item left
    // without categories.
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[DEEP_SCAN DIAG] post-per-user, pre-supplement: total=3, "
                                               "with_categories=1, empty_categories=2"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[DEEP_SCAN DIAG] sample item from per-user REST: id='a0', "
                                               "has_categories_key=True, categories=[]"));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "[DEEP_SCAN DIAG] post-per-category: total=4, with_categories=4, "
                                               "empty_categories=0"));
    // Four items have categories by now, yet only three are logged as samples.
    EXPECT_EQ(logs->find("[DEEP_SCAN DIAG] sample categorized item: ", logging::INFO).size(), 3u);
}

TEST_F(DeepScanTest, RecordsThatCannotBeItemsAreDropped) {
    // The warnings name JSON kinds in Python's terms: an array is a list, a string is a str, and
    // an object, the one kind accepted, is a dict.
    EXPECT_FALSE(wrap(ordered_json::array({1, 2})));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "_safe_wrap: expected dict, got list; skipping."));
    EXPECT_FALSE(wrap(ordered_json("text")));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "_safe_wrap: expected dict, got str; skipping."));

    // A short record shows how gaps are filled: missing categories become an empty array and a
    // missing owner becomes null, so readers find the key either way. The status moves to
    // content_status, and a field outside the kept set disappears.
    auto item = wrap(ordered_json{{"id", "r1"}, {"title", "Roads"}, {"type", "Web Map"},
                                  {"contentStatus", "org_authoritative"}, {"extra", "dropped"}});
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, "r1");
    EXPECT_EQ(item->raw["content_status"], "org_authoritative");
    EXPECT_EQ(item->raw["categories"], nlohmann::json::array());
    EXPECT_TRUE(item->raw["owner"].is_null());
    EXPECT_FALSE(item->raw.contains("extra"));
}

// The deep scan keeps of each record only the common fields; every field the engine reads from a
// discovered item must survive that, with the portal's value, and read back the same from the
// item's compact record.
TEST_F(DeepScanTest, TheKeptRecordHoldsEveryFieldTheEngineReads) {
    struct Case {
        const char* key;
        const char* reader;
    };
    // The second column serves only as the trace text of a failing check. An engine change that
    // reads another field of a discovered item needs a new row here, or the loss of that field
    // goes unnoticed.
    const Case read_by_the_engine[] = {
        {"id", "every route, the registry, the reports"},
        {"title", "the reports, the failed-items summary, the tallies"},
        {"type", "the routing, the type filters, the tallies"},
        {"owner", "the owner filter, the tallies"},
        {"url", "the service routes"},
        {"tags", "the tag filters, the tallies"},
        {"typeKeywords", "the routing, the incremental checks"},
        {"size", "the size checks of file downloads"},
        {"name", "the file name of downloads, the inventory, the relic check"},
        {"categories", "the category filters and supplement"},
        {"content_status", "the authoritative-content filter"},
        {"thumbnail", "the detail files"},
        {"protected", "the delete protection step"},
        {"modified", "the incremental backup"},
        {"created", "the temporary-item clean-up"},
    };
    // A Feature Service record with a category and the protected flag set, as the search answers it.
    ordered_json full = SearchFakes::item_record(0, "alice", "Org0123456789abc");
    // Set under the portal's name, because the comparison below takes the expected content_status
    // from this field.
    full["contentStatus"] = "org_authoritative";
    auto item = wrap(full);
    ASSERT_TRUE(item);
    // The kept record can be read in two ways, whole or one key at a time. Both are compared with
    // the source, so neither can differ unseen.
    const nlohmann::json whole = item->raw.get();
    for (const auto& c : read_by_the_engine) {
        SCOPED_TRACE(std::string(c.key) + ": " + c.reader);
        ASSERT_TRUE(item->raw.contains(c.key));
        const nlohmann::json expected =
            std::string(c.key) == "content_status" ? nlohmann::json(full["contentStatus"]) : nlohmann::json(full[c.key]);
        EXPECT_EQ(item->raw[c.key], expected);
        EXPECT_EQ(whole[c.key], expected);
    }
    EXPECT_EQ(item->id, full["id"].get<std::string>());
    EXPECT_EQ(item->tags, full["tags"].get<std::vector<std::string>>());
    EXPECT_EQ(item->typeKeywords, full["typeKeywords"].get<std::vector<std::string>>());
    EXPECT_EQ(item->size, full["size"].get<std::int64_t>());
    // What no reader asks for is not carried.
    for (const char* dropped : {"numViews", "screenshots", "scoreCompleteness", "licenseInfo", "ownerFolder"}) {
        SCOPED_TRACE(dropped);
        EXPECT_FALSE(item->raw.contains(dropped));
    }
}

// The scans keep a reduced copy of each search result until the items are made; an item found by
// the owner scan or added by the sweep must be the item its whole record makes, whatever the
// values hold, and results that are not records are dropped where they stand.
TEST_F(DeepScanTest, ItemsFromTheSearchPagesAreThoseOfTheWholeRecords) {
    struct Case {
        const char* what;
        ordered_json record;
        bool sweep_only;  // found only by the organization-wide sweep, not by its owner's scan
    };
    // Starts from a full record and overwrites only the named fields, so each case also passes
    // through the ordinary values of all others.
    auto record = [](const std::string& id, ordered_json fields) {
        ordered_json r = SearchFakes::item_record(7, "alice", "Org0123456789abc");
        r["id"] = id;
        for (auto& [key, value] : fields.items()) r[key] = value;
        return r;
    };
    // Mixes characters that JSON must escape (quote, backslash, line feed, tab) with letters of
    // two and three UTF-8 bytes and one symbol outside the basic plane, which takes four bytes, or
    // a surrogate pair when escaped.
    const std::string text = "Roads \"main\" \\ line\n\t\u00e9 Stra\u00dfe \u6771\u4eac \U0001F5FA end";
    // 9007199254740993 is 2^53 + 1, which a double would round to ...992, and 18446744073709551615
    // is 2^64 - 1, too large for a signed 64-bit integer. The sweep-only case has to stay last:
    // the sweep's additions follow the owner's items, and the checks pair items[i] with cases[i].
    const std::vector<Case> cases = {
        {"escaped and non-ASCII texts",
         record("e1", {{"title", text}, {"description", text}, {"tags", {text, "plain"}}, {"url", "https://x.test/a?b=c&d=\"e\""}}),
         false},
        {"integers beyond double precision, negative and fractional numbers",
         record("n1", {{"size", 9007199254740993LL}, {"modified", 18446744073709551615ULL}, {"created", -5}}), false},
        {"fractional size", record("n2", {{"size", 1536.75}, {"modified", 0.1}}), false},
        {"nested values and texts among other values",
         record("v1", {{"categories", ordered_json::array({"/Categories/A", {{"deep", {1, nullptr, {{"x", true}}}}}})},
                       {"tags", {1, "kept", nullptr, {"inner"}}},
                       {"typeKeywords", {{{"k", "v"}}, "Hosted Service"}},
                       {"protected", {{"flag", false}}}}),
         false},
        {"content status under its portal name", record("s1", {{"contentStatus", "org_authoritative"}}), false},
        {"content status under both names",
         record("s2", {{"content_status", {{"level", "deprecated"}}}, {"contentStatus", "public_authoritative"}}), false},
        {"empty and null fields", record("z1", {{"title", ""}, {"url", nullptr}, {"categories", nullptr}, {"name", ""}}),
         false},
        {"fields missing", ordered_json{{"id", "m1"}, {"owner", "alice"}}, false},
        {"added by the sweep", record("w1", {{"title", text}, {"size", 9007199254740993LL}, {"content_status", "deprecated"}}),
         true},
    };
    // Each owner record is followed by a plain string, so a result that is no record stands
    // between good ones. Dropping it must not shift or end the reading of those after it.
    std::vector<ordered_json> owner_page, sweep_page;
    for (const auto& c : cases) {
        (c.sweep_only ? sweep_page : owner_page).push_back(c.record);
        if (!c.sweep_only) owner_page.push_back(ordered_json("not a record"));
    }
    // One array and one number close the page, so each of the three warnings below has its own
    // cause.
    owner_page.push_back(ordered_json::array({1, 2}));
    owner_page.push_back(ordered_json(17));
    // The pages belong to the fake for its whole life, never to the test body. A server thread
    // reads them when it answers, and the only thing that orders that read before the body goes
    // on is the answer itself, sent by the uninstrumented server library, whose calls the thread
    // checker is told to ignore: pages the body owned would be freed at its end with no order
    // the checker can see to the server's earlier read of them.
    const RecordSource owner_records = RecordSource::of(std::move(owner_page));
    const RecordSource sweep_records = RecordSource::of(std::move(sweep_page));
    search.set_hits([owner_records, sweep_records](const std::string& q, const std::string&) -> std::optional<RecordSource> {
        if (q == R"(owner:"alice")") return owner_records;
        if (q.find("orgid:") != std::string::npos) return sweep_records;
        return RecordSource::of({});
    });

    const auto items = dd::_deep_scan(state, BackupConfig{});
    // Stops the test on a wrong count, since the loop and the fixed indexes below read items by
    // position.
    ASSERT_EQ(items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Made directly from the whole record, without the search or the reduced copy, so any
        // difference comes from the scan's own path.
        const auto expected = wrap(cases[i].record);
        ASSERT_TRUE(expected);
        const PortalItem& item = items[i];
        EXPECT_EQ(item.raw.get(), expected->raw.get());
        // Comparing values alone is not enough: nlohmann::json treats 5 and 5.0 as equal. The text
        // shows a number that changed its kind on the way.
        EXPECT_EQ(item.raw.dump(), expected->raw.dump());
        EXPECT_EQ(std::tie(item.id, item.title, item.type, item.owner, item.url, item.tags, item.typeKeywords, item.size),
                  std::tie(expected->id, expected->title, expected->type, expected->owner, expected->url, expected->tags,
                           expected->typeKeywords, expected->size));
    }
    // Checked against literals as well, because the comparison above would also pass if both ways
    // damaged a value alike.
    EXPECT_EQ(items[0].title, text);
    EXPECT_EQ(items[1].raw["size"].get<long long>(), 9007199254740993LL);
    EXPECT_EQ(items[1].raw["modified"].get<unsigned long long>(), 18446744073709551615ULL);
    // The tags of this record were a number, "kept", null and an array; only the text at the top
    // level becomes a tag.
    EXPECT_EQ(items[3].tags, std::vector<std::string>{"kept"});
    // With both names present the value under content_status wins, and it may be an object, not
    // only a string.
    EXPECT_EQ(items[5].raw["content_status"], nlohmann::json({{"level", "deprecated"}}));
    // One string was added per owner case, and all cases but the sweep's are owner cases, hence
    // size() - 1. The calls to wrap() add none, as their records are objects.
    EXPECT_EQ(logs->find("_safe_wrap: expected dict, got str; skipping.", logging::WARNING).size(), cases.size() - 1);
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "_safe_wrap: expected dict, got list; skipping."));
    EXPECT_TRUE(logs->has_exact(logging::WARNING, "_safe_wrap: expected dict, got int; skipping."));
}

TEST_F(DeepScanTest, CancellationBetweenOwnersAndDuringALoopBackWait) {
    // Set before the scan starts, so the first check for cancellation already ends it.
    state->_cancelled = true;
    try {
        dd::_deep_scan(state, BackupConfig{});
        FAIL();
    } catch (const CancelledInterrupt& e) {
        EXPECT_EQ(e.message(), "Cancelled during item discovery");
    }
    state->_cancelled = false;
    // Alice fails in the first scan and in passes 1 and 2, which makes the scan enter the wait
    // before pass 3. One failure fewer and she would be recovered before the cancel condition is
    // met.
    portal.script(kSearch, {Fault::ok(), Fault::status(500), Fault::ok(), Fault::status(500), Fault::status(500)});
    FakeClock* c = &*clock;
    // Cancelled in the second wait between loop-back passes.
    state->cancel_check = [c] {
        // Adds up the longer sleeps only, leaving out the short polls of timed calls. The wait
        // before pass 2 brings the sum to 30, so 40 is reached ten seconds into the wait before
        // pass 3.
        double w = 0;
        for (double s : c->sleeps())
            if (s > 1.0) w += s;
        return w >= 40;
    };
    try {
        dd::_deep_scan(state, BackupConfig{});
        FAIL();
    } catch (const CancelledInterrupt& e) {
        EXPECT_EQ(e.message(), "Cancelled during owner loop-back");
    }
    // The wait itself must notice the cancellation; a check made only after it would be no help to
    // a user who cancels early in the 30 s.
    EXPECT_FALSE(console->has("pass 3/3"));
}

// ---- the category item search ----

FakeOrg category_org() {
    // Water holds five items of three owners, two each for alice and bob and one for carol. Dave's
    // item is in Parks and must not turn up in a search for Water.
    auto org = admin_org();
    for (const char* owner : {"alice", "bob", "carol"}) org.users.push_back(member(owner));
    add_owned_items(org, "alice", 2, {}, {"/Categories/Water"});
    add_owned_items(org, "bob", 2, {}, {"/Categories/Water"});
    add_owned_items(org, "carol", 1, {}, {"/Categories/Water"});
    add_owned_items(org, "dave", 1, {}, {"/Categories/Parks"});
    return org;
}

class CategoryItemsTest : public ScanTest {
protected:
    CategoryItemsTest() : ScanTest(category_org()) {}
};

TEST_F(CategoryItemsTest, SubdividesByOwnerAtTheCap) {
    // A cap of 2 stands in for the real limit. The first search returns 2 of the 5 items, which
    // equals the cap, so the search is repeated for each owner.
    auto found = dd::_search_category_items(state, "/Categories/Water", {"alice", "bob", "carol"}, 2);
    EXPECT_EQ(item_ids(found.items), (std::vector<std::string>{"alice-000", "alice-001", "bob-000", "bob-001", "carol-000"}));
    // Alice and bob have exactly two items each, so nothing is missing. A full page cannot be told
    // from a cut one, though, so reaching the cap counts as incomplete; carol's single item is
    // below it.
    EXPECT_EQ(found.incomplete_owners, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(logs->has_exact(logging::INFO, "Category '/Categories/Water' returned the 2-result search cap; "
                                               "subdividing by 3 owner(s) to recover all its items."));
    EXPECT_TRUE(console->has("  ... /Categories/Water exceeds the 2-item search limit; searching per owner to capture "
                             "all of them...\n"));
    // Joins both parameters to show that each owner's search keeps the category, and that the
    // first request has an empty `q`.
    std::vector<std::string> queries;
    for (const auto& r : portal.requests(kSearch)) queries.push_back(r.param_or("q", "") + "|" + r.param_or("categories", ""));
    EXPECT_EQ(queries, (std::vector<std::string>{"|/Categories/Water", R"(owner:"alice"|/Categories/Water)",
                                                 R"(owner:"bob"|/Categories/Water)", R"(owner:"carol"|/Categories/Water)"}));
}

TEST_F(CategoryItemsTest, BelowTheCapFailuresAndNoOwners) {
    // Five results are below the cap of 10, so the answer is complete and no owner is searched.
    // The console keeps its lines, so the check for "exceeds" has to come before the capped
    // searches below.
    auto below = dd::_search_category_items(state, "/Categories/Water", {"alice"}, 10);
    EXPECT_EQ(below.items.size(), 5u);
    EXPECT_TRUE(below.incomplete_owners.empty());
    EXPECT_FALSE(console->has("exceeds"));

    // At the cap with no owners to split by, the two items found are kept and the gap is reported
    // for "all owners".
    auto no_owners = dd::_search_category_items(state, "/Categories/Water", {}, 2);
    EXPECT_EQ(no_owners.items.size(), 2u);
    EXPECT_EQ(no_owners.incomplete_owners, std::vector<std::string>{"all owners"});

    // bob's slice fails; carol is still searched.
    portal.script(kSearch, {Fault::ok(), Fault::ok(), Fault::status(500)});
    // The script covers the whole-category search, alice and bob. Alice is listed for reaching the
    // cap and bob for failing, so one list holds both kinds of gap, and carol's item shows that
    // the loop went on.
    auto failing = dd::_search_category_items(state, "/Categories/Water", {"alice", "bob", "carol"}, 2);
    EXPECT_EQ(item_ids(failing.items), (std::vector<std::string>{"alice-000", "alice-001", "carol-000"}));
    EXPECT_EQ(failing.incomplete_owners, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_FALSE(logs->find("Owner-subdivided category search failed for '/Categories/Water'/'bob': ", logging::WARNING).empty());

    // This time the first search is the one lost. There is no count to compare with the cap, so
    // there is no split by owner: the result is empty and marked incomplete, which keeps it apart
    // from a category that has no items.
    portal.script(kSearch, {Fault::delay(std::chrono::seconds(5))});
    auto timed_out = dd::_search_category_items(state, "/Categories/Water", {"alice"}, 2);
    EXPECT_TRUE(timed_out.items.empty());
    EXPECT_EQ(timed_out.incomplete_owners, std::vector<std::string>{"all owners"});
}

}  // namespace
}  // namespace vellumir::testing
