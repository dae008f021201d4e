// The memory pressure check: its thresholds and the exact log, console and advisory texts, a
// missing or failing probe, and the /proc readings behind the real probe.

#include "discovery_fixture.hpp"

#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace vellumir::testing {
namespace {

constexpr double kMiB = 1048576.0;

// The cast drops fractions of a byte, but halves of a MiB stay exact: 1536.5 gives 1611137024
// bytes.
std::uint64_t mib(double m) { return static_cast<std::uint64_t>(m * kMiB); }

// Answers with fixed byte counts in place of the machine's own. With fail set only total_bytes
// throws; the other two readings still work.
class FakeProbe : public dd::MemoryProbe {
public:
    FakeProbe(std::uint64_t rss, std::uint64_t total, std::uint64_t available, bool fail = false)
        : rss_(rss), total_(total), available_(available), fail_(fail) {}
    std::uint64_t rss_bytes() override { return rss_; }
    std::uint64_t total_bytes() override {
        if (fail_) throw std::runtime_error("meminfo unreadable");
        return total_;
    }
    std::uint64_t available_bytes() override { return available_; }

private:
    std::uint64_t rss_, total_, available_;
    bool fail_;
};

// Puts a probe loader in place for the scope; the /proc reader again afterwards.
class ScopedProbeLoader {
public:
    explicit ScopedProbeLoader(dd::MemoryProbeLoader loader) { dd::set_memory_probe_loader(std::move(loader)); }
    ~ScopedProbeLoader() { dd::set_memory_probe_loader({}); }
    // A copy's destructor would take the loader out while the first object is still in scope, so
    // copying is ruled out.
    ScopedProbeLoader(const ScopedProbeLoader&) = delete;
    ScopedProbeLoader& operator=(const ScopedProbeLoader&) = delete;
};

// Takes the copy while the state's lock is held, so callers can look through the result without
// holding it.
std::vector<std::string> advisories(BackupState& state) {
    auto lock = state.lock();
    return state.discovery_advisories;
}

// The tails begin right after the item count, so a case spells out only the part that changes with
// its figures.
const std::string kCriticalTail =
    " items. The backup may run out of memory if it continues. Lower the Threads setting on the Backup tab (each thread "
    "holds one item in memory); more RAM also raises the ceiling.";
const std::string kHighTail =
    " items. The backup should still finish but is near the safe limit. If a future backup runs out of memory, lower the "
    "Threads setting on the Backup tab (each thread holds one item in memory) before adding RAM.";
// Starts with the parenthesis that closes the one opened before the megabytes in the large-backup
// finding.
const std::string kLargeTail =
    "). Memory can spike during retry passes on very large orgs; if it gets tight, lower the Threads setting on the Backup "
    "tab before adding RAM.";

// The share of total memory is compared before rounding: 8499 of 10000 is 84.99%, which prints as
// 85.0 yet counts as high, not critical. At most one finding comes out of a call: critical from
// 85%, else high from 70%, else a large backup from 100,000 items.
TEST(MemoryPressure, ThresholdsAndTexts) {
    struct Case {
        const char* name;
        const char* phase;
        double rss_mib, total_mib, available_mib;
        // Without a value the run's own count is used. A hint of 0 is a real count and must not
        // fall back to it, as the case with 500000 items on the state shows.
        std::optional<std::int64_t> hint;
        int state_items;
        // The record: megabytes and percentage rounded to one decimal, and the item count.
        double rss_mb, pct;
        std::int64_t items;
        // The whole INFO line, written with or without a finding. It shows whole megabytes, while
        // the returned record keeps one decimal.
        std::string info;
        int level;  // of the finding; 0: none
        // Printed on the console only: "[!]" for memory pressure, "[i]" for a large backup. The
        // log and the advisory carry the finding without it.
        std::string marker;
        std::string finding;
    };
    // The last case pins the rounding of ties: 1536.5 prints as 1536 and 2500.5 as 2500, both to
    // the even neighbour, while the record keeps 1536.5. Its share, 15.365%, becomes 15.4.
    const Case cases[] = {
        {"exactly 85% is critical", "post-discovery", 8500, 10000, 2000, std::nullopt, 0, 8500, 85.0, 0,
         "Memory @ post-discovery: RSS=8500MB (85.0% of 10000MB total), available=2000MB, items=0", logging::ERROR, "[!]",
         "Memory pressure CRITICAL at post-discovery: using 8500MB (85.0% of 10000MB RAM, 2000MB free), 0" + kCriticalTail},
        {"84.99% is high though it rounds to 85.0", "post-discovery", 8499, 10000, 2000, std::nullopt, 0, 8499, 85.0, 0,
         "Memory @ post-discovery: RSS=8499MB (85.0% of 10000MB total), available=2000MB, items=0", logging::WARNING,
         "[!]", "Memory pressure HIGH at post-discovery: using 8499MB (85.0% of 10000MB RAM, 2000MB free), 0" + kHighTail},
        {"exactly 70% is high", "post-discovery", 7000, 10000, 2000, 12, 0, 7000, 70.0, 12,
         "Memory @ post-discovery: RSS=7000MB (70.0% of 10000MB total), available=2000MB, items=12", logging::WARNING,
         "[!]", "Memory pressure HIGH at post-discovery: using 7000MB (70.0% of 10000MB RAM, 2000MB free), 12" + kHighTail},
        {"69.99% is silent though it rounds to 70.0", "post-discovery", 6999, 10000, 2000, std::nullopt, 0, 6999, 70.0, 0,
         "Memory @ post-discovery: RSS=6999MB (70.0% of 10000MB total), available=2000MB, items=0", 0, "", ""},
        {"90% with 200000 items: only the critical finding, count ungrouped", "post-discovery", 9000, 10000, 1000, 200000, 0, 9000, 90.0,
         200000, "Memory @ post-discovery: RSS=9000MB (90.0% of 10000MB total), available=1000MB, items=200000",
         logging::ERROR, "[!]",
         "Memory pressure CRITICAL at post-discovery: using 9000MB (90.0% of 10000MB RAM, 1000MB free), 200000" +
             kCriticalTail},
        {"100000 items below 70% is a large backup", "post-discovery", 1000, 10000, 8000, 100000, 0, 1000, 10.0, 100000,
         "Memory @ post-discovery: RSS=1000MB (10.0% of 10000MB total), available=8000MB, items=100000", logging::WARNING,
         "[i]", "Large backup: 100,000 items found (1000MB at post-discovery" + kLargeTail},
        {"99999 items is silent", "post-discovery", 1000, 10000, 8000, 99999, 0, 1000, 10.0, 99999,
         "Memory @ post-discovery: RSS=1000MB (10.0% of 10000MB total), available=8000MB, items=99999", 0, "", ""},
        {"a total of 0: no percentage, the large-backup rule still holds", "post-discovery", 1000, 0, 2000, 123456, 0, 1000, 0.0, 123456,
         "Memory @ post-discovery: RSS=1000MB (0.0% of 0MB total), available=2000MB, items=123456", logging::WARNING,
         "[i]", "Large backup: 123,456 items found (1000MB at post-discovery" + kLargeTail},
        {"a hint of 0 does not read the run's count", "post-discovery", 1000, 10000, 8000, 0, 500000, 1000, 10.0, 0,
         "Memory @ post-discovery: RSS=1000MB (10.0% of 10000MB total), available=8000MB, items=0", 0, "", ""},
        {"no hint takes the run's count", "pre-retry-passes", 1000, 10000, 8000, std::nullopt, 1234567, 1000, 10.0, 1234567,
         "Memory @ pre-retry-passes: RSS=1000MB (10.0% of 10000MB total), available=8000MB, items=1234567",
         logging::WARNING, "[i]", "Large backup: 1,234,567 items found (1000MB at pre-retry-passes" + kLargeTail},
        {"whole megabytes round half to even", "post-discovery", 1536.5, 10000, 2500.5, std::nullopt, 0, 1536.5, 15.4, 0,
         "Memory @ post-discovery: RSS=1536MB (15.4% of 10000MB total), available=2500MB, items=0", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda holds c by reference. That is fine because the loader is taken out at the end
        // of the same loop pass.
        ScopedProbeLoader loader([&c] {
            return std::make_shared<FakeProbe>(mib(c.rss_mib), mib(c.total_mib), mib(c.available_mib));
        });
        auto state = std::make_shared<BackupState>();
        // Set in each case, including those with a hint, so a check that read the wrong source
        // would report the wrong item count.
        state->item_count = c.state_items;
        Console console(*state);
        ScopedLogCapture logs;
        const auto report = discovery::_check_memory_pressure(state, c.phase, c.hint);

        // An assertion that ends the test, since the lines below dereference the report.
        ASSERT_TRUE(report.has_value());
        EXPECT_DOUBLE_EQ(report->rss_mb, c.rss_mb);
        EXPECT_DOUBLE_EQ(report->total_mb, c.total_mib);
        EXPECT_DOUBLE_EQ(report->pct_of_total, c.pct);
        EXPECT_DOUBLE_EQ(report->available_mb, c.available_mib);
        EXPECT_EQ(report->item_count, c.items);
        // Comparing the whole list, not searching it, also proves that exactly one INFO line was
        // written.
        EXPECT_EQ(logs->at(logging::INFO), std::vector<std::string>{c.info});
        if (c.level) {
            EXPECT_EQ(logs->at(c.level), std::vector<std::string>{c.finding});
            // The console text has a blank line before and after the finding, so it stands apart
            // from the progress output.
            EXPECT_EQ(console.lines(), std::vector<std::string>{"\n" + c.marker + " " + c.finding + "\n\n"});
            EXPECT_EQ(advisories(*state), std::vector<std::string>{c.finding});
        } else {
            EXPECT_TRUE(console.lines().empty());
            EXPECT_TRUE(advisories(*state).empty());
        }
        // Looks for a finding at the level this case does not expect. At 90% with 200000 items the
        // level is ERROR, so WARNING must be empty: the large-backup rule stays silent once memory
        // is critical.
        const int other = c.level == logging::ERROR ? logging::WARNING : logging::ERROR;
        EXPECT_TRUE(logs->at(other).empty()) << logs->all();
        // For a silent case the line above checked ERROR only, so WARNING needs its own check.
        if (!c.level) {
            EXPECT_TRUE(logs->at(logging::WARNING).empty()) << logs->all();
        }
    }
}

// 9000 of 10000 MB is 90%, critical at each of the three phases. The advisories are added up, not
// replaced or merged, and keep the order of the calls.
TEST(MemoryPressure, EachCallAddsItsOwnAdvisory) {
    ScopedProbeLoader loader([] { return std::make_shared<FakeProbe>(mib(9000), mib(10000), mib(500)); });
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    for (const char* phase : {"post-discovery", "pre-retry-passes", "post-backup (final)"})
        EXPECT_TRUE(discovery::_check_memory_pressure(state, phase).has_value());
    const auto found = advisories(*state);
    ASSERT_EQ(found.size(), 3u);
    // rfind with position 0 tests the start of the string only; the figures and advice after it
    // are covered by the table of thresholds.
    EXPECT_EQ(found[2].rfind("Memory pressure CRITICAL at post-backup (final): using 9000MB", 0), 0u) << found[2];
}

// Neither a loader that returns null nor a probe that throws may disturb a backup: the caller gets
// an empty result and no exception.
TEST(MemoryPressure, MissingOrFailingProbeOnlyWritesADebugLine) {
    struct Case {
        const char* name;
        dd::MemoryProbeLoader loader;
        std::string debug_line;  // empty: any wording
    };
    const Case cases[] = {
        {"no probe", [] { return std::shared_ptr<dd::MemoryProbe>(); }, ""},
        {"a probe that cannot read", [] { return std::make_shared<FakeProbe>(mib(1), mib(2), mib(1), true); },
         "Memory check failed at post-backup (final): meminfo unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedProbeLoader loader(c.loader);
        auto state = std::make_shared<BackupState>();
        // Well above the 100,000 mark, so an advisory would appear if the item rule still ran
        // without memory figures.
        state->item_count = 250000;
        Console console(*state);
        ScopedLogCapture logs;

        EXPECT_FALSE(discovery::_check_memory_pressure(state, "post-backup (final)").has_value());

        const auto records = logs->records();
        // A single record means that the usual INFO line is missing too, not just the finding.
        ASSERT_EQ(records.size(), 1u) << logs->all();
        EXPECT_EQ(records[0].level, logging::DEBUG);
        if (!c.debug_line.empty()) {
            EXPECT_EQ(records[0].message, c.debug_line);
        }
        EXPECT_TRUE(console.lines().empty());
        EXPECT_TRUE(advisories(*state).empty());
    }
}

// The figures are in kB and come back multiplied by 1024: 16314208 kB is 16705748992 bytes. A key
// that is not there gives an empty result, not an error.
TEST(MemoryPressure, ReadsProcFigures) {
    const std::string meminfo =
        "MemTotal:       16314208 kB\n"
        "MemFree:         1204040 kB\n"
        "MemAvailable:    9876543 kB\n"
        "Buffers:          402112 kB\n";
    // Here a tab follows the colon, where the other text has only spaces; the reader has to get
    // past both. RssAnon is present so that looking up "Rss" has a name to match wrongly.
    const std::string status =
        "Name:\tvellumir\n"
        "VmPeak:\t  912344 kB\n"
        "VmRSS:\t  123456 kB\n"
        "RssAnon:\t   98000 kB\n";
    struct Case {
        const std::string* text;
        const char* key;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {&meminfo, "MemTotal", 16314208ULL * 1024},
        {&meminfo, "MemAvailable", 9876543ULL * 1024},
        {&status, "VmRSS", 123456ULL * 1024},
        {&status, "Rss", std::nullopt},  // a key is a whole name, not the start of one
        {&meminfo, "Mem", std::nullopt},
        {&meminfo, "SwapTotal", std::nullopt},
    };
    for (const auto& c : cases) {
        // Reading uses the stream up, so each lookup gets a new one over the same text.
        std::istringstream in(*c.text);
        EXPECT_EQ(dd::proc_kb_bytes(in, c.key), c.bytes) << c.key;
    }
    // The key is found but its value is no number. That throws, unlike a missing key, and so can
    // be told apart from it.
    std::istringstream garbled("VmRSS:\tunknown kB\n");
    EXPECT_THROW(dd::proc_kb_bytes(garbled, "VmRSS"), std::exception);
}

// No loader is put in place here, so the figures come from /proc and the test needs a Linux
// system.
TEST(MemoryPressure, RealProbeMeasuresThisProcess) {
    auto state = std::make_shared<BackupState>();
    Console console(*state);
    ScopedLogCapture logs;
    // The hint of 0 keeps the item count out of the result.
    const auto report = discovery::_check_memory_pressure(state, "real", 0);
    ASSERT_TRUE(report.has_value()) << logs->all();
    EXPECT_GT(report->rss_mb, 0.0);
    // The real values differ between machines, so only relations that must hold anywhere are
    // checked: some memory is in use, and not more than there is.
    EXPECT_GE(report->total_mb, report->rss_mb);
    EXPECT_GT(report->available_mb, 0.0);
    EXPECT_TRUE(logs->has("Memory @ real: RSS=", logging::INFO)) << logs->all();
}

}  // namespace
}  // namespace vellumir::testing
