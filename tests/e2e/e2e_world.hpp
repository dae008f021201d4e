#pragma once
// A whole backup run in this process: a small part of the sample organization served over HTTPS
// with every route's fake, a real SMTP server for the results e-mail, and run_backup with the
// real service table (only the update check stays at home). The world keeps the portal's state
// from before the run, the console and every log record, for the checks that follow.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "companions/files/storage_backend.hpp"
#include "companions/net/session.hpp"
#include "companions/run/config.hpp"
#include "companions/ledgers/export_preferences.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/memory_manager.hpp"
#include "companions/runtime/timeout.hpp"
#include "companions/runtime/virtual_clock.hpp"
#include "conductor/run_backup.hpp"
#include "conductor/services.hpp"
#include "conductor/smtp_sink.hpp"
#include "e2e/backup_reading.hpp"
#include "e2e/run_events.hpp"
#include "conductor/steps.hpp"
#include "support/fake_portal.hpp"
#include "support/log_capture.hpp"
#include "support/sample_org_fakes.hpp"
#include "support/small_drive.hpp"
#include "support/test_env.hpp"

namespace vellumir::testing::e2e {

inline constexpr const char* kAdmin = "demo_admin";
inline constexpr const char* kAdminPassword = "Vellumir-Demo-2024!";
inline constexpr const char* kSender = "backup@example.com";
inline constexpr const char* kMailPassword = "E2e-Mail-Pass-789";
// The signed query string of the replica results' addresses: a credential like any other.
inline constexpr const char* kCredential = "AKIAE2EPLANTED000001";
inline constexpr const char* kSignature = "e2e0signed0query0string0deadbeef";

// The sample organization's items this suite backs up: a hosted service saved through Item
// Export, a large one without Extract (a replica, with Extract switched on for the export), one
// with Extract, a web map, a PDF file item, a tile service whose export settings the run changes,
// and a location tracking service.
inline const std::vector<std::string>& kItemIds() {
    static const std::vector<std::string> ids = {
        "5e1d0000000000000000000000000001",  // Water Mains
        "3c9a0000000000000000000000000001",  // Hydrant Flushing
        "5e1d000000000000000000000000003d",  // Water University
        "5e1d0000000000000000000000000003",  // City Overview (web map)
        "5e1d0000000000000000000000000004",  // Annual Report 2023 (PDF)
        "5e1d0000000000000000000000000201",  // Harbor Tiles
        "6d2e0000000000000000000000000002",  // Crew Locations (tracking)
    };
    return ids;
}

// The sample organization's JSON cut down to kItemIds(), without the sample's own first-attempt
// faults (the seed decides the faults here).
inline nlohmann::json small_sample_org() {
    auto org = nlohmann::json::parse(read_file(source_dir() / "examples" / "sample-org.json"));
    nlohmann::json kept = nlohmann::json::array();
    for (auto& item : org.at("items"))
        if (std::find(kItemIds().begin(), kItemIds().end(), item.value("id", "")) != kItemIds().end()) {
            item.erase("first_attempt_fault");
            kept.push_back(item);
        }
    // Relationships to items left out would make the organization inconsistent.
    for (auto& item : kept)
        if (item.contains("related")) {
            nlohmann::json related = nlohmann::json::array();
            for (const auto& r : item["related"])
                if (std::find(kItemIds().begin(), kItemIds().end(), r.value("id", "")) != kItemIds().end()) related.push_back(r);
            item["related"] = related;
        }
    org["items"] = kept;
    return org;
}

// Console text, thread-safe: the run prints from many threads.
class Console {
public:
    void add(const std::string& text) {
        std::lock_guard lock(mutex_);
        text_ += text;
    }
    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

// The run's virtual clock, from the real time on: the portal stamps the items it makes with the
// real time, and the run's clean-up removes only items made after the run's own start. Its time
// moves only when every thread of the run waits (on the clock, or on a scripted delay of the
// portal's), so the run's time limits, token lives and retry waits pass only by those waits,
// never by the machine's speed.
class RunClock {
public:
    RunClock()
        : clock_(std::make_shared<VirtualClock>(
              std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count())),
          previous_(current_clock()) {
        set_clock(clock_);
    }
    ~RunClock() { set_clock(previous_); }
    RunClock(const RunClock&) = delete;
    RunClock& operator=(const RunClock&) = delete;
    const std::shared_ptr<VirtualClock>& clock() const { return clock_; }

private:
    std::shared_ptr<VirtualClock> clock_;
    std::shared_ptr<Clock> previous_;
};

// The machine's memory as the run reads it: the world's own figures, as its clock is its own, so
// that no verdict depends on what else the machine runs (four copies of the test program under
// ThreadSanitizer beside other jobs leave a machine under the engine's floor, and the run's memory
// waits would then pass on its clock). Ample by default, 8 GiB available of 16; a test makes it
// low for a stretch of the run's clock. Once the world ends, workers it abandoned read ample
// figures too.
class RunMemory {
public:
    static constexpr std::uint64_t kTotalKb = std::uint64_t{16} << 20;
    static constexpr std::uint64_t kAmpleKb = std::uint64_t{8} << 20;

    explicit RunMemory(std::shared_ptr<VirtualClock> clock) {
        set_memory_readings_for_testing([clock, stretch = stretch_]() -> std::optional<MemoryReading> {
            std::lock_guard lock(stretch->mutex);
            const double now = clock->monotonic();
            const bool low = now >= stretch->from && now < stretch->until;
            return MemoryReading{kTotalKb, low ? stretch->available_kb : kAmpleKb};
        });
    }
    ~RunMemory() { set_memory_readings_for_testing(ample); }
    RunMemory(const RunMemory&) = delete;
    RunMemory& operator=(const RunMemory&) = delete;

    // `available_kb` from `from` to `until` seconds of the run's clock (the clock starts at 0
    // with the world).
    void low_between(double from, double until, std::uint64_t available_kb) {
        std::lock_guard lock(stretch_->mutex);
        stretch_->from = from;
        stretch_->until = until;
        stretch_->available_kb = available_kb;
    }

private:
    static std::optional<MemoryReading> ample() { return MemoryReading{kTotalKb, kAmpleKb}; }
    struct Stretch {
        std::mutex mutex;
        double from = 0, until = 0;
        std::uint64_t available_kb = kAmpleKb;
    };
    // Shared with the readings' source, which the engine keeps until the next world replaces it.
    std::shared_ptr<Stretch> stretch_ = std::make_shared<Stretch>();
};

// The world's folder. Its name has one length in every run (the engine cuts some messages at a
// fixed length, and a folder named by a process id or a counter would cut them elsewhere).
class WorldFolder {
public:
    WorldFolder() {
        std::string name = (std::filesystem::temp_directory_path() / "vellumir-e2e-XXXXXX").string();
        if (!::mkdtemp(name.data())) throw std::runtime_error("could not create the world's folder");
        path_ = name;
    }
    ~WorldFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    WorldFolder(const WorldFolder&) = delete;
    WorldFolder& operator=(const WorldFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class World {
public:
    // `org` is the organization as the seed shaped it; `drive_size` mounts a small memory drive
    // for the backups when the process may (an empty size: the ordinary scratch folder).
    World(const nlohmann::json& org, const std::string& drive_size)
        : portal_(FakeOrg::from_json(org), {.https = true, .keep_alive = false}),
          fakes_(portal_),
          sink_(kSender, kMailPassword) {
        // Replica results are fetched from a presigned address, as a cloud-hosted portal hands them out.
        fakes_.replicas.script_jobs({{{"status", "Pending"}},
                                     {{"status", "ExportingData"}},
                                     {{"status", "Completed"},
                                      {"resultUrl", std::string("{result}?X-Amz-Credential=") + kCredential +
                                                        "%2F20240101%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Signature=" + kSignature}}});
        if (!drive_size.empty()) drive_.emplace(tmp_.path() / "backups", drive_size);
        set_default_ca_bundle((test_ca_dir() / "ca.pem").string());
        set_preferences_path(tmp_.path() / "prefs" / "export_preferences.json");
        // The portal judges token lives by the run's time, and its scripted delays pass in it.
        portal_.run_on_clock(clock_.clock());
        logging::root().add_handler(events_);

        // The settings a scheduled run reads from its configuration file.
        std::filesystem::create_directories(tmp_.path() / "backups");
        config_ = std::make_shared<BackupConfig>(BackupConfig::from_json({
            {"portal_url", portal_.base_url()},
            {"username", kAdmin},
            {"password", kAdminPassword},
            {"is_agol", false},
            {"org_name", "Vellumir Demo Organization"},
            {"save_path", (tmp_.path() / "backups").string()},
            {"filename_prefix", "E2e"},
            {"thread_count", 3},
            {"timeout_minutes", 30},
            {"storage_type", "local"},
            {"email_list", {"ops@example.com"}},
            {"from_email", kSender},
            {"from_pass", kMailPassword},
            {"smtp_server", "127.0.0.1"},
            {"smtp_port", sink_.port()},
        }));
        config_->version = "9.9.9";

        state_ = std::make_shared<BackupState>();
        auto console = console_;
        state_->_stdout_callback = [console](const std::string& text) { console->add(text); };
        backend_ = std::make_shared<LocalFolderBackend>(config_->save_path);
    }

    ~World() {
        set_free_space_probe(nullptr);
        // Workers the run abandoned end once the portal lets their calls go; give them a moment
        // while everything they use is still here.
        for (int i = 0; i < 100 && !get_running_tasks().snapshot_keys(state_->dirName + ":").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        logging::root().remove_handler(events_);
        events_->write_if_asked();
    }
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Runs the backup; keeps what it raised.
    void run() {
        conductor::RunServices services;
        services.check_for_update = [](const std::shared_ptr<HttpSession>&, const std::string&, bool) {
            return std::optional<std::string>();
        };
        // A headless disk-full stop ends its process; this run shares the test's.
        services.exit_process = [](int status) { throw std::runtime_error("exit_process(" + std::to_string(status) + ")"); };
        conductor::ScopedRunServices scoped(services);
        // This thread takes part in the run's time, and so does every thread the run starts.
        VirtualClock::Member member(clock_.clock());
        try {
            conductor::run_backup(config_, state_, backend_);
        } catch (...) {
            raised_ = std::current_exception();
        }
    }

    // Waits (for real, at most `seconds`) for the clean-ups the run left running. Their time limits
    // are the engine's own, on the run's clock; what they leave behind when done is what a real
    // run leaves.
    void wait_for_cleanups(double seconds) {
        static const std::vector<std::string> cleanups = {":final_cleanup", ":cleanup_agol", ":final_sync_extract_reset",
                                                          ":inline_clean", ":reset_tile_settings"};
        const auto running = [&] {
            for (const auto& key : get_running_tasks().snapshot_keys(state_->dirName + ":"))
                for (const auto& name : cleanups)
                    if (key.find(name + ":") != std::string::npos || key.ends_with(name)) return true;
            return false;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!state_->dirName.empty() && running() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // No secret anywhere a person reads: neither `secrets` nor any token the portal saw shows in
    // the console, an e-mail or a file under the save path.
    void expect_no_secret(std::vector<std::string> secrets) {
        for (const auto& request : portal_.requests())
            if (!request.token.empty()) secrets.push_back(request.token);
        std::sort(secrets.begin(), secrets.end());
        secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
        std::vector<std::pair<std::string, std::string>> texts = {{"the console", console()}};
        for (const auto& mail : sink_.messages()) texts.emplace_back("an e-mail", mail.dump());
        for (const auto& file : files_under(save_path())) texts.emplace_back(file.string(), read_file(file));
        for (const auto& [where, text] : texts)
            for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows a secret";
    }

    FakePortal& portal() { return portal_; }
    SampleOrgFakes& fakes() { return fakes_; }
    SmtpSink& sink() { return sink_; }
    BackupConfig& config() { return *config_; }
    const std::shared_ptr<BackupState>& state() { return state_; }
    std::string console() const { return console_->text(); }
    const LogCapture& log() const { return *log_; }
    // The run's log records, each at its time on the run's clock.
    std::vector<RunEvents::Event> events() const { return events_->events(); }
    RunMemory& memory() { return memory_; }
    std::exception_ptr raised() const { return raised_; }
    // Whether the backups went onto a small memory drive.
    bool small_drive() const { return drive_ && drive_->mounted(); }
    std::filesystem::path save_path() const { return config_->save_path; }
    std::filesystem::path backup_dir() const { return state_->dirName; }

private:
    WorldFolder tmp_;
    std::optional<SmallDrive> drive_;
    RunClock clock_;
    RunMemory memory_{clock_.clock()};
    std::shared_ptr<RunEvents> events_ = std::make_shared<RunEvents>(clock_.clock());
    ScopedLogCapture log_;
    FakePortal portal_;
    SampleOrgFakes fakes_;
    SmtpSink sink_;
    std::shared_ptr<Console> console_ = std::make_shared<Console>();
    std::shared_ptr<BackupConfig> config_;
    std::shared_ptr<BackupState> state_;
    std::shared_ptr<LocalFolderBackend> backend_;
    std::exception_ptr raised_;
};

}  // namespace vellumir::testing::e2e
