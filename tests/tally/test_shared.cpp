// The operations every section shares: the item line and the two selections.

#include "report_fixture.hpp"
#include "support/live_blocks.hpp"

namespace vellumir::tally::testing {
namespace {

// The title, and the type when it is asked for, must be present as text, or the whole line becomes
// the unavailable form. That form keeps the prefix and the id, prints "?" for a missing id and
// drops the suffix, as the "missing title" case shows. An owner that is missing, empty or not text
// only removes the owner part.
TEST(ResultsItemLine, RendersEachFormAndFallsBackWhenADetailIsMissing) {
    struct Case {
        const char* name;
        // Kept as raw JSON so that a case can leave a field out or give it the wrong type, such as
        // a numeric title.
        json item;
        const char* prefix;
        const char* suffix;
        bool include_type;
        const char* expected;
    };
    const json parcels = {{"id", "4f2a"}, {"title", "Parcels"}, {"type", "Feature Service"}, {"owner", "owner1"}};
    // An empty title is still printed: two spaces of prefix, no title, then the space before the
    // bracket give the three spaces ahead of "[PDF]".
    const Case cases[] = {
        {"owner", parcels, "  ", "", true, "  Parcels [Feature Service] (Owner: owner1, ID: 4f2a)\n"},
        {"no owner", {{"id", "4f2a"}, {"title", "Parcels"}, {"type", "Feature Service"}}, "  ", "", true,
         "  Parcels [Feature Service] (ID: 4f2a)\n"},
        {"empty owner", {{"id", "4f2a"}, {"title", "Parcels"}, {"type", "Feature Service"}, {"owner", ""}}, "  ", "",
         true, "  Parcels [Feature Service] (ID: 4f2a)\n"},
        {"owner not text", {{"id", "4f2a"}, {"title", "Parcels"}, {"type", "Web Map"}, {"owner", 7}}, "  ", "", true,
         "  Parcels [Web Map] (ID: 4f2a)\n"},
        {"no type part", parcels, "  ", "", false, "  Parcels (Owner: owner1, ID: 4f2a)\n"},
        {"missing type not needed", {{"id", "4f2a"}, {"title", "Parcels"}}, "  ", "", false, "  Parcels (ID: 4f2a)\n"},
        {"suffix and prefix", parcels, "    ", " [TIMEOUT]", true,
         "    Parcels [Feature Service] (Owner: owner1, ID: 4f2a) [TIMEOUT]\n"},
        {"empty title is a title", {{"id", "x1"}, {"title", ""}, {"type", "PDF"}}, "  ", "", true,
         "   [PDF] (ID: x1)\n"},
        {"missing title", {{"id", "x1"}, {"type", "PDF"}}, "  ", " [TIMEOUT]", true,
         "  <item details unavailable> (ID: x1)\n"},
        {"title not text", {{"id", "x1"}, {"title", 12}, {"type", "PDF"}}, "  ", "", true,
         "  <item details unavailable> (ID: x1)\n"},
        {"missing type", {{"id", "x1"}, {"title", "Notes"}}, "    ", "", true,
         "    <item details unavailable> (ID: x1)\n"},
        {"missing id", {{"title", "Notes"}, {"type", "PDF"}}, "  ", "", true, "  <item details unavailable> (ID: ?)\n"},
        {"nothing at all", json::object(), "    ", "", true, "    <item details unavailable> (ID: ?)\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_results_item_line(PortalItem::from_json(c.item), c.prefix, c.suffix, c.include_type), c.expected)
            << c.name;
}

// Titles of a selection, in order ("-" for an item without a title).
std::vector<std::string> titles(const std::vector<PortalItem>& items) {
    std::vector<std::string> out;
    // The raw JSON is checked because a missing title and an empty one must stay distinguishable
    // here: the first gives "-", the second "".
    for (const auto& item : items) out.push_back(item.raw.contains("title") ? item.title : "-");
    return out;
}

// Titles that match once lower-cased keep their registry order, so swapping the registration of
// "Alpha" and "alpha" swaps them in the result. Lower-casing must reach beyond ASCII: with ASCII
// rules alone, the bytes c3 89 would sort before c3 a9 and the last two titles of the folding case
// would change places.
TEST(Selections, SortByLowerCasedTitleStablyWithUntitledFirst) {
    struct Case {
        const char* name;
        std::vector<json> registered;  // in registry order
        std::vector<std::string> expected;
    };
    auto t = [](const char* id, const char* title) { return json{{"id", id}, {"title", title}, {"type", "PDF"}}; };
    const Case cases[] = {
        {"Alpha registered first", {t("1", "beta"), t("2", "Alpha"), t("3", "alpha")}, {"Alpha", "alpha", "beta"}},
        {"alpha registered first", {t("1", "beta"), t("3", "alpha"), t("2", "Alpha")}, {"alpha", "Alpha", "beta"}},
        {"untitled first",
         {t("1", "b"), json{{"id", "2"}, {"type", "PDF"}}, t("3", ""), t("4", "A")},
         {"-", "", "A", "b"}},
        {"full case folding keeps equal keys in registry order",
         {t("1", "\xc3\xa9mile"), t("2", "Zed"), t("3", "\xc3\x89mile"), t("4", "Emil")},
         {"Emil", "Zed", "\xc3\xa9mile", "\xc3\x89mile"}},
        {"no de-duplication", {t("1", "Same"), t("2", "same")}, {"Same", "same"}},
    };
    for (const auto& c : cases) {
        // The same items go into two fixtures, one skipping them and one flagging them, because
        // both selections must give the same order.
        ReportFixture skipped, flagged;
        for (const auto& item : c.registered) {
            skipped.skip(skipped.add(item).id, SkipCategory::NO_FILE);
            flagged.flag(flagged.add(item).id, {"export_not_verified"});
        }
        EXPECT_EQ(titles(_skip_items_sorted(*skipped.state, SkipCategory::NO_FILE)), c.expected) << c.name;
        EXPECT_EQ(titles(_warning_items_sorted(*flagged.state, "export_not_verified")), c.expected) << c.name;
    }
}

// Each item covers one combination: flagged and succeeded, flagged and failed, flagged with no
// outcome, and succeeded without the flag. Only the first passes the success filter.
TEST(Selections, SuccessOnlyDropsFlaggedItemsThatDidNotSucceed) {
    ReportFixture f;
    f.add("1", "Kept", "Feature Service");
    f.succeed("1", {"exported_without_attachments"});
    f.add("2", "Failed later", "Feature Service");
    f.fail("2", {"exported_without_attachments"});
    f.add("3", "Still running", "Feature Service");
    f.flag("3", {"exported_without_attachments"});
    f.add("4", "Unflagged", "Feature Service");
    f.succeed("4");

    EXPECT_EQ(titles(_warning_items_sorted(*f.state, "exported_without_attachments", true)),
              std::vector<std::string>{"Kept"});
    // Without the filter the three flagged items come back in title order, not in the order they
    // were added. The extra parentheses keep the commas in the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(titles(_warning_items_sorted(*f.state, "exported_without_attachments", false)),
              (std::vector<std::string>{"Failed later", "Kept", "Still running"}));
}

// Filtering by success asks the registry about each flagged item: the results of a large run
// never build a set of every success for it.
TEST(Selections, SuccessOnlyBuildsNoSetOfEverySuccess) {
    ReportFixture f;
    for (int i = 0; i < 5000; ++i) {
        // Adding 1000 keeps the number at four digits (1000 to 5999), so each id is unique and 32
        // characters long.
        const std::string id = std::string(28, '0') + std::to_string(1000 + i);
        f.add(id, "Plain", "PDF");
        f.succeed(id);
    }
    f.add("1", "Flagged", "Feature Service");
    f.succeed("1", {"exported_without_attachments"});
    const long long before = vellumir::testing::live_bytes;
    // The peak is reset to the current level after the registry is filled, so the difference
    // measured below covers the selection alone.
    vellumir::testing::peak_bytes = before;
    const auto items = _warning_items_sorted(*f.state, "exported_without_attachments", true);
    // The text of 5000 ids of 32 characters is already 160,000 bytes, so a set that copied every
    // successful id would exceed this limit.
    EXPECT_LT(vellumir::testing::peak_bytes - before, 100'000);
    EXPECT_EQ(titles(items), std::vector<std::string>{"Flagged"});
}

TEST(Selections, AreEmptyWithoutARegistry) {
    ReportFixture f;
    f.add("1", "Kept", "Feature Service");
    f.skip("1", SkipCategory::NO_FILE);
    // Cleared only after the item has been added and skipped, so the empty skip selection comes
    // from the absent registry and not from a lack of skipped items.
    f.state->item_registry = nullptr;
    EXPECT_TRUE(_skip_items_sorted(*f.state, SkipCategory::NO_FILE).empty());
    EXPECT_TRUE(_warning_items_sorted(*f.state, "gpkg_only", true).empty());
}

// A record with no content must read the same as no record at all, while a record that has a file
// name but no format is reported as GeoPackage.
TEST(SupplementStatus, NamesTheSavedCopyOrSaysThereIsNone) {
    const std::string no_copy =
        "    No supplemental copy was saved; only the partial File Geodatabase is available for this item.\n";
    const std::string tail = " (another format; data copy, not restore-standard; may still omit data the service "
                             "cannot export)\n";
    struct Case {
        const char* name;
        std::optional<SupplementFile> record;
        std::string expected;
    };
    const Case cases[] = {
        {"shapefile", SupplementFile{"Shapefile", "SUPPLEMENT_R_1.zip"},
         "    Full Shapefile supplement saved: Supplements/SUPPLEMENT_R_1.zip" + tail},
        {"format not recorded", SupplementFile{"", "SUPPLEMENT_R_1.gpkg"},
         "    Full GeoPackage supplement saved: Supplements/SUPPLEMENT_R_1.gpkg" + tail},
        {"empty record", SupplementFile{}, no_copy},
        {"none", std::nullopt, no_copy},
    };
    for (const auto& c : cases) {
        ReportFixture f;
        // For the "none" case the map gets no entry for the item, whereas "empty record" stores
        // one with blank fields; both paths must end in the same message.
        if (c.record) f.state->supplement_files["1"] = *c.record;
        _append_supplement_status(*f.state, "1");
        EXPECT_EQ(f.report(), c.expected) << c.name;
        // The status must be a single log entry in every case, including when there is no copy.
        // The fixture is created anew for each case, so earlier entries cannot add to the count.
        EXPECT_EQ(f.state->results_log.size(), 1u) << c.name;
    }
}

}  // namespace
}  // namespace vellumir::tally::testing
