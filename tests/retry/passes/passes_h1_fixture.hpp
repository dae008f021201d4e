#pragma once
// A run for the retry driver and its finalisation without a portal: a registry, the inventory
// pair in a scratch backup folder, the run's console kept, and a drive that reports plenty of
// free space (or too little, on request). Also the inventory rows as (id, Result) pairs.

#include "companions/run/config.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "courier/courier_fixture.hpp"
#include "support/console_capture.hpp"
#include "support/test_env.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vellumir::testing {

inline PortalItem make_item(const std::string& id, const std::string& title, const std::string& type = "Web Map") {
    PortalItem p;
    p.id = id;
    p.title = title;
    p.type = type;
    return p;
}

// The free-space probe answers `free_bytes` (atomic, so a test may shrink the drive mid-run).
class ScopedDrive {
public:
    explicit ScopedDrive(std::uint64_t free_bytes = 500ULL << 30)
        : free_(std::make_shared<std::atomic<std::uint64_t>>(free_bytes)) {
        set_free_space_probe([free = free_](const std::string&) { return free->load(); });
    }
    ~ScopedDrive() { set_free_space_probe(nullptr); }
    ScopedDrive(const ScopedDrive&) = delete;
    ScopedDrive& operator=(const ScopedDrive&) = delete;
    void set(std::uint64_t free_bytes) { free_->store(free_bytes); }

private:
    std::shared_ptr<std::atomic<std::uint64_t>> free_;
};

class DriverRun {
public:
    explicit DriverRun(std::vector<PortalItem> items = {}) : state(std::make_shared<BackupState>()) {
        state->item_registry = std::make_shared<ItemRegistry>();
        state->dirName = dir.path().string();
        state->semaphore = std::make_shared<BoundedSemaphore>(2);
        // Shared with the run state: a worker the run abandoned may print after the test.
        console_ = ConsoleCapture::attach(*state);
        auto pair = setup_inventory_csv(*state, dir.path());
        csv_writer = pair.first;
        csv_file = pair.second;
        config = std::make_shared<BackupConfig>();
        for (auto& item : items) add(item);
    }

    // Discovered and registered (pending).
    void add(const PortalItem& item) {
        state->items.push_back(item);
        state->item_registry->register_item(item);
        state->item_count = static_cast<int>(state->items.size());
    }
    void set_status(const std::string& id, ItemStatus status, const std::string& message = {}, bool is_final = true) {
        state->item_registry->update_status(id, status, {.error_message = message, .is_final = is_final});
    }
    void store_reason(const std::string& id, const std::string& reason) {
        std::lock_guard lock(state->threadLock);
        state->failure_reasons[id] = reason;
    }
    std::string reason(const std::string& id) {
        std::lock_guard lock(state->threadLock);
        auto it = state->failure_reasons.find(id);
        return it == state->failure_reasons.end() ? "<none>" : it->second;
    }
    std::vector<std::pair<std::string, std::string>> rows() const {
        return inventory_rows(dir.path() / std::string(kInventoryTempName));
    }
    std::vector<std::string> console() const { return console_->trimmed_lines(); }
    std::vector<std::string> console_with(const std::string& needle) const {
        std::vector<std::string> out;
        for (const auto& line : console())
            if (line.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }

    ScopedDrive drive;
    TempDir dir{"vellumir-retry-driver"};
    std::shared_ptr<BackupState> state;
    std::shared_ptr<const BackupConfig> config;
    std::shared_ptr<CsvWriter> csv_writer;
    std::shared_ptr<InventoryFile> csv_file;

private:
    std::shared_ptr<ConsoleCapture> console_;
};

}  // namespace vellumir::testing
