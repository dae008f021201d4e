// `vellumir backup --set tag_backup_items=true` against the sample organization: each item the
// run backed up ends with exactly one backup tag on the portal (an old one replaced, its other
// tags kept in order), and every other item keeps the tags it had.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/sample_backup.hpp"

namespace vellumir::testing {
namespace {

const std::regex& backup_tag() {
    static const std::regex re(R"(last_backup_\d{8}_\d{6}(_PARTIAL)?)");
    return re;
}

std::vector<std::string> without_backup_tags(std::vector<std::string> tags) {
    std::erase_if(tags, [](const std::string& t) { return std::regex_match(t, backup_tag()); });
    return tags;
}

// The ids the run's log traces as backed up.
std::set<std::string> backed_up_ids(const std::string& log) {
    static const std::regex success(R"(ITEM_TRACE: (\S+) \| .* \| SUCCESS \|)");
    std::set<std::string> ids;
    std::istringstream lines(log);
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, success)) ids.insert(m[1].str());
    return ids;
}

TEST(SampleRun, EachBackedUpItemEndsWithOneBackupTag) {
    TempDir tmp("vellumir-sample-tags");
    SamplePortal sample;
    const auto org = FakeOrg::load(source_dir() / "examples" / "sample-org.json");
    const std::string old_tagged = "5e1d0000000000000000000000000003";  // carries last_backup_20240101_010101
    const auto fixture = std::find_if(org.items.begin(), org.items.end(), [&](const FakeItem& i) { return i.id == old_tagged; });
    ASSERT_NE(fixture, org.items.end());
    ASSERT_NE(without_backup_tags(fixture->tags), fixture->tags) << "the fixture carries an old backup tag";

    const auto run = run_sample_backup(tmp, sample, {"tag_backup_items=true"});
    ASSERT_NE(run.status, -1) << run.out;
    ASSERT_FALSE(run.folder.empty()) << run.out;
    const auto backed_up = backed_up_ids(read_file(run.folder / "Full_Log.log"));
    ASSERT_GE(backed_up.size(), 10u) << run.out;
    ASSERT_TRUE(backed_up.contains(old_tagged)) << run.out;

    sample.portal.with_org([&](FakeOrg& now) {
        for (const auto& before : org.items) {
            SCOPED_TRACE(before.id + " " + before.title);
            const auto* after = now.find_item(before.id);
            if (!after) {
                // The run's clean-up removes export items an earlier run left behind; nothing else goes.
                EXPECT_NE(before.title.find("_TEMP_FOR_BACKUP_"), std::string::npos);
                continue;
            }
            if (!backed_up.contains(before.id)) {
                EXPECT_EQ(after->tags, before.tags);
                continue;
            }
            EXPECT_EQ(std::count_if(after->tags.begin(), after->tags.end(),
                                    [](const std::string& t) { return std::regex_match(t, backup_tag()); }),
                      1);
            EXPECT_EQ(without_backup_tags(after->tags), without_backup_tags(before.tags));
        }
    });
}

}  // namespace
}  // namespace vellumir::testing
