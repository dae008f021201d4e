// How much of the machine's memory the backup holds at a named point of the run, with an
// operator advisory when memory is tight or the backup very large. It only reports.

#include "discovery/portal_access_detail.hpp"

#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

namespace vellumir::discovery::detail {

namespace {

constexpr double kBytesPerMb = 1048576.0;

// The file is opened again on each call, so every reading is current. A file that cannot be opened
// or lacks the key throws instead of yielding 0, which would pass for a real figure;
// _check_memory_pressure catches this and gives no report.
std::uint64_t proc_kb(const char* file, const std::string& key) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error(std::string("cannot read ") + file);
    if (const auto bytes = proc_kb_bytes(in, key)) return *bytes;
    throw std::runtime_error(key + " missing from " + file);
}

class ProcMemoryProbe : public MemoryProbe {
public:
    std::uint64_t rss_bytes() override { return proc_kb("/proc/self/status", "VmRSS"); }
    std::uint64_t total_bytes() override { return proc_kb("/proc/meminfo", "MemTotal"); }
    std::uint64_t available_bytes() override { return proc_kb("/proc/meminfo", "MemAvailable"); }
};

// Both files must open, because the probe takes the process's own use from one and the machine's
// totals from the other. A null result makes the caller skip the check.
std::shared_ptr<MemoryProbe> load_proc_probe() {
    if (!std::ifstream("/proc/meminfo") || !std::ifstream("/proc/self/status")) return nullptr;
    return std::make_shared<ProcMemoryProbe>();
}

std::mutex g_loader_mutex;
// Under g_loader_mutex; never destroyed: discovery workers may outlive main.
MemoryProbeLoader& loader_slot() {
    static NeverDestroyed<MemoryProbeLoader> value;
    return *value;
}

std::shared_ptr<MemoryProbe> load_probe() {
    MemoryProbeLoader loader;
    {
        // The loader is copied under the lock and called after its release, so a slow loader holds
        // nobody up and one that itself calls set_memory_probe_loader cannot deadlock on this
        // non-recursive mutex.
        std::lock_guard lock(g_loader_mutex);
        loader = loader_slot();
    }
    return loader ? loader() : load_proc_probe();
}

}  // namespace

// The key must start the line and be followed at once by a colon, so a longer name with the same
// beginning does not match. stoull skips the blanks and stops at the unit: "VmRSS:   20480 kB"
// gives 20480 * 1024 = 20971520 bytes. A matching line without a number makes it throw.
std::optional<std::uint64_t> proc_kb_bytes(std::istream& text, const std::string& key) {
    std::string line;
    while (std::getline(text, line))
        if (line.compare(0, key.size(), key) == 0 && line.size() > key.size() && line[key.size()] == ':')
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    return std::nullopt;
}

// A loader that tests false brings the /proc probe back. The change is seen by later checks; one
// that has already loaded its probe keeps it.
void set_memory_probe_loader(MemoryProbeLoader loader) {
    std::lock_guard lock(g_loader_mutex);
    loader_slot() = std::move(loader);
}

}  // namespace vellumir::discovery::detail

namespace vellumir::discovery {

std::optional<MemoryReport> _check_memory_pressure(const std::shared_ptr<BackupState>& state,
                                                   const std::string& phase_label,
                                                   std::optional<std::int64_t> item_count_hint) {
    using namespace detail;
    auto& log = module_logger();
    auto probe = load_probe();
    if (!probe) {
        log.debug("Process memory probe not available; memory check skipped.");
        return std::nullopt;
    }
    // The report is optional, so a std::exception from a reading or a later step ends as a debug
    // line and an empty result instead of stopping the backup.
    try {
        const auto rss = static_cast<double>(probe->rss_bytes());
        const auto total = static_cast<double>(probe->total_bytes());
        const auto available = static_cast<double>(probe->available_bytes());
        // With a total of 0 there is nothing to divide by, so pct becomes 0 and only the item
        // count can still raise an advisory.
        const double pct = total > 0 ? rss / total * 100 : 0.0;

        MemoryReport r;
        r.rss_mb = pyfmt::py_round(rss / kBytesPerMb, 1);
        r.total_mb = pyfmt::py_round(total / kBytesPerMb, 1);
        r.pct_of_total = pyfmt::py_round(pct, 1);
        r.available_mb = pyfmt::py_round(available / kBytesPerMb, 1);
        // A given hint wins even when it is 0. Without one the shared counter is read, and a null
        // state counts as 0 items.
        r.item_count = item_count_hint ? *item_count_hint : (state ? state->item_count.load() : 0);

        log.info(sanitize_for_log(fmt::format("Memory @ {}: RSS={:.0f}MB ({:.1f}% of {:.0f}MB total), available={:.0f}MB, items={}",
                                              phase_label, r.rss_mb, r.pct_of_total, r.total_mb, r.available_mb,
                                              r.item_count)));

        // At most one advisory results, tested from the most urgent down: 120000 items at 72% give
        // the HIGH text, not the large-backup one. The tests use the unrounded pct, so 84.96
        // prints as 85.0% yet still counts as HIGH.
        std::string finding;
        int level = logging::WARNING;
        const char* marker = "[!]";
        if (pct >= 85) {
            finding = fmt::format(
                "Memory pressure CRITICAL at {}: using {:.0f}MB ({:.1f}% of {:.0f}MB RAM, {:.0f}MB free), {} items. The "
                "backup may run out of memory if it continues. Lower the Threads setting on the Backup tab (each thread "
                "holds one item in memory); more RAM also raises the ceiling.",
                phase_label, r.rss_mb, r.pct_of_total, r.total_mb, r.available_mb, r.item_count);
            level = logging::ERROR;
        } else if (pct >= 70) {
            finding = fmt::format(
                "Memory pressure HIGH at {}: using {:.0f}MB ({:.1f}% of {:.0f}MB RAM, {:.0f}MB free), {} items. The "
                "backup should still finish but is near the safe limit. If a future backup runs out of memory, lower the "
                "Threads setting on the Backup tab (each thread holds one item in memory) before adding RAM.",
                phase_label, r.rss_mb, r.pct_of_total, r.total_mb, r.available_mb, r.item_count);
        } else if (r.item_count >= 100000) {
            finding = fmt::format(
                "Large backup: {} items found ({:.0f}MB at {}). Memory can spike during retry passes on very large orgs; "
                "if it gets tight, lower the Threads setting on the Backup tab before adding RAM.",
                pyfmt::py_thousands(r.item_count), r.rss_mb, phase_label);
            marker = "[i]";
        }
        if (!finding.empty()) {
            finding = sanitize_for_log(finding);
            log.log(level, finding);
            print_line(state.get(), fmt::format("\n{} {}\n", marker, finding));
            if (state) {
                // The advisory list is part of the shared state, so it is appended to under the
                // state's lock, taken only after the logging and printing are done.
                auto lock = state->lock();
                state->discovery_advisories.push_back(finding);
            }
        }
        return r;
    } catch (const std::exception& e) {
        log.debug(sanitize_for_log(fmt::format("Memory check failed at {}: {}", phase_label, e.what())));
        return std::nullopt;
    }
}

}  // namespace vellumir::discovery
