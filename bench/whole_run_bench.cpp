// One whole run (`run_backup` with the run's own services, as `vellumir backup` runs it) over a
// generated organization: the sample organization's items cloned round robin up to the asked
// count, so every kind the routes handle is in the mix, served by the fake portal in a child
// process with instant jobs, found by the deep scan. Waits under 1.5 s are real; longer pauses
// and polls pass a thousand times faster (in 20 ms at least), for the waiting thread alone.
// Prints the wall time, the engine's CPU per item (this process only: the server's CPU is the
// child's), the peak resident memory and the highest anonymous resident memory, the part that
// grows with the items.
//
//   bench_whole_run [items=10000] [threads=8] [work_dir=/tmp]
//
// With VELLUMIR_BENCH_MEMORY_TRACE=<file>, a line every 50 ms goes to the file: seconds since the
// run began, the resident size, the allocator's arenas in use, free and mapped apart, the resident
// pages of mapped files (kB), the items the export has started so far, and the run's phase; the
// run's log is copied beside it (<file>.log), and so are its reports (<file>.results.txt,
// <file>.inventory.csv). Read against the log, it shows which phase a run's memory grows in; two
// trees' traces compare at the same point of the export, and their reports side by side.

#include "child_portal.hpp"
#include "proc_memory.hpp"

#include "beacon/update_notice.hpp"
#include "companions/files/storage_backend.hpp"
#include "companions/run/storage.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/runtime/clock.hpp"
#include "conductor/run_backup.hpp"
#include "support/sample_org_fakes.hpp"
#include "support/test_env.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace vellumir;

namespace {

// A clone's service address: its own service name, so that each clone has a service of its own.
std::string clone_url(const std::string& url, int n) {
    const auto last = url.rfind('/');
    if (url.find("/rest/services/") == std::string::npos || last == std::string::npos || last == 0) return url;
    return url.substr(0, last) + "_c" + std::to_string(n) + url.substr(last);
}

testing::FakeOrg generated_org(int items) {
    auto org = testing::FakeOrg::load(testing::source_dir() / "examples" / "sample-org.json");
    // A service item's /data is its layer settings, as on the portal; without them the fake
    // answers with the item's file bytes, megabytes of a file item's content per service.
    for (auto& item : org.items)
        if (item.url.find("/rest/services/") != std::string::npos && !item.data && !item.data_bytes)
            item.data = nlohmann::json{{"layers", nlohmann::json::array()}, {"tables", nlohmann::json::array()}};
    const auto templates = org.items;
    for (int n = static_cast<int>(templates.size()); n < items; ++n) {
        auto item = templates[static_cast<std::size_t>(n) % templates.size()];
        char id[33];
        std::snprintf(id, sizeof id, "wr%030d", n);
        item.id = id;
        item.title += " " + std::to_string(n);
        item.url = clone_url(item.url, n);
        org.items.push_back(std::move(item));
    }
    return org;
}

// Samples the process's memory every 50 ms until stopped: the highest anonymous resident size
// (the heap and the stacks, what grows with the items), and, with a file to write to, a trace.
// The peak resident size also counts pages of the mapped libraries, which vary by a megabyte or
// two from run to run of the same binary (the page cache may hold a library in large pages) and
// do not grow with the items.
class MemorySampler {
public:
    MemorySampler(const char* path, std::shared_ptr<BackupState> state) : state_(std::move(state)) {
        if (path) out_.emplace(path);
        thread_ = std::thread([this] { run(); });
    }
    ~MemorySampler() { stop(); }
    void stop() {
        if (!thread_.joinable()) return;
        stop_ = true;
        thread_.join();
    }
    long peak_anon_kb() const { return peak_anon_; }

private:
    void run() {
        const auto t0 = std::chrono::steady_clock::now();
        while (!stop_) {
            const long anon = bench::status_kb("RssAnon");
            peak_anon_ = std::max<long>(peak_anon_, anon);
            if (out_) {
                const auto m = mallinfo2();
                const auto phase = state_->current_phase.get();
                *out_ << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << ' '
                      << bench::status_kb("VmRSS") << ' ' << m.uordblks / 1024 << ' ' << m.fordblks / 1024 << ' '
                      << m.hblkhd / 1024 << ' ' << bench::status_kb("RssFile") << ' '
                      << state_->item_no.load() << ' ' << (phase ? *phase : std::string("-")) << '\n';
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (out_) out_->flush();
    }

    std::optional<std::ofstream> out_;
    std::shared_ptr<BackupState> state_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_anon_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const int items = argc > 1 ? std::max(1, std::stoi(argv[1])) : 10000;
    const int threads = argc > 2 ? std::max(1, std::stoi(argv[2])) : 8;
    const fs::path work = fs::path(argc > 3 ? argv[3] : "/tmp") / ("vellumir-whole-run-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "backups");

    // Before any thread of ours exists.
    configure_allocator();  // as the program does first thing
    auto portal = bench::start_child_portal(
        [items] { return generated_org(items); },
        [](testing::FakePortal& p) { return std::shared_ptr<void>(std::make_shared<testing::SampleOrgFakes>(p)); },
        "demo_admin",
        // A web server's usual keep-alive (100 requests, 5 s idle), with workers for every
        // connection the engine keeps open: the test default (5 requests, 1 s) has the client
        // open a new TLS connection every few requests, which no portal asks of it.
        {.keep_alive_requests = 100, .keep_alive_idle_seconds = 5, .workers = 96});

    setenv("SSL_CERT_FILE", (testing::test_ca_dir() / "ca.pem").c_str(), 1);
    auto feed = beacon::update_feed_settings();
    feed.scheme = "http";
    feed.host = "127.0.0.1:9";  // nothing listens: the update check ends at once
    feed.org_id = "none";
    beacon::set_update_feed_settings(feed);

    auto config = std::make_shared<BackupConfig>(
        BackupConfig::from_json_file(testing::source_dir() / "examples" / "sample-portal.json"));
    config->apply_override("portal_url=" + portal.base_url);
    config->apply_override("save_path=" + (work / "backups").string());
    config->apply_override("thread_count=" + std::to_string(threads));
    // The deep scan, at every size: the quick scan's search stops at 10,000 results, and an
    // organization past them is backed up with the deep scan.
    config->apply_override("full_scan=true");
    // The remembered export methods of this run only: the user's own file would carry the methods
    // of earlier runs (of other sizes) into this one, and this run's into the user's.
    set_preferences_path(work / "export_preferences.json");
    const auto backend = make_storage_backend(*config);
    auto state = std::make_shared<BackupState>();
    state->_stdout_callback = [](const std::string&) {};  // the console's text is not the figure

    // Sleeps under 1.5 s are real: a time limit's slices are, so limits on real work hold as on a
    // real portal; pauses, back-offs and polls pass a thousand times faster, in 20 ms at least.
    set_clock(std::make_shared<bench::BenchClock>(1.5));
    const long rss_before = bench::status_kb("VmRSS");
    const double cpu_before = bench::cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    int exit_code = 0;
    const char* trace_path = std::getenv("VELLUMIR_BENCH_MEMORY_TRACE");
    MemorySampler sampler(trace_path, state);
    try {
        conductor::run_backup(config, state, backend);
    } catch (const ExitRequest& request) {
        exit_code = request.code();
    } catch (const std::exception& e) {
        std::cerr << "the run failed: " << e.what() << "\n";
        exit_code = 1;
    } catch (...) {
        std::cerr << "the run failed\n";
        exit_code = 1;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = bench::cpu_seconds() - cpu_before;
    const long peak = bench::status_kb("VmHWM");
    const long file_pages = bench::status_kb("RssFile");
    sampler.stop();
    if (trace_path)
        for (const auto& entry : fs::recursive_directory_iterator(work / "backups")) {
            // The run's log, and the reports of the backup folder itself (not an owner's copy).
            const auto name = entry.path().filename();
            const bool in_backup_folder = entry.path().parent_path().parent_path() == work / "backups";
            std::string suffix;
            if (name == "Full_Log.log") suffix = ".log";
            else if (name == "Results.txt" && in_backup_folder) suffix = ".results.txt";
            else if (name == "Inventory.csv" && in_backup_folder) suffix = ".inventory.csv";
            if (!suffix.empty())
                fs::copy_file(entry.path(), std::string(trace_path) + suffix, fs::copy_options::overwrite_existing);
        }
    set_clock(nullptr);
    portal.stop();

    const auto& registry = *state->item_registry;
    std::printf("%d items on %d threads: %.1f s wall, engine CPU %.1f s (%.3f ms per item), peak resident %.1f MB "
                "(%.1f MB before the run; anonymous at most %.1f MB, mapped files %.1f MB at the end)\n",
                items, threads, wall, cpu, cpu * 1000 / items, static_cast<double>(peak) / 1024.0,
                static_cast<double>(rss_before) / 1024.0, static_cast<double>(sampler.peak_anon_kb()) / 1024.0,
                static_cast<double>(file_pages) / 1024.0);
    std::printf("outcomes: %zu succeeded, %zu failed, %zu skipped of %lld discovered; exit request %d\n",
                registry.success_count(), registry.failed_count(), registry.skipped_count(),
                static_cast<long long>(state->item_count.load()), exit_code);
    fs::remove_all(work);
    return 0;
}
