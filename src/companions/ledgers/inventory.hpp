#pragma once
// The run's working inventory: "temp_do_not_open.csv" in the backup folder, one row per item
// outcome, written by many workers at once and flushed after every row so that a crashed run
// still leaves every row written so far on disk.

#include "companions/item/portal_item.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {

class BackupState;

inline constexpr std::string_view kInventoryTempName = "temp_do_not_open.csv";
// The header row; the engine itself relies on "ID", "Result" and "owner".
extern const std::vector<std::string>& INVENTORY_COLUMNS;

// A row offered after the file was closed.
class InventoryClosedError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// The open inventory file (`csv_file`). Thread-safe.
class InventoryFile {
public:
    explicit InventoryFile(std::filesystem::path path);  // creates or truncates
    // Opens an existing inventory (or creates it) to append rows that end in `line_end`.
    static std::shared_ptr<InventoryFile> append(std::filesystem::path path, std::string line_end = "\r\n");
    ~InventoryFile();
    InventoryFile(const InventoryFile&) = delete;
    InventoryFile& operator=(const InventoryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Appends one CSV line (minimal quoting, CRLF) and flushes it to the operating system.
    // Throws InventoryClosedError after close(); a write error is std::system_error.
    void write_line(const std::vector<std::string>& cells);
    void flush();
    void close();  // idempotent
    bool closed() const;

private:
    InventoryFile(std::filesystem::path path, const char* mode, std::string line_end);

    mutable std::mutex mutex_;
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::string line_end_ = "\r\n";
    std::vector<bool> portal_columns_;  // its rows are laid out as INVENTORY_COLUMNS
};

// The row writer bound to the file (`csv_writer`).
class CsvWriter {
public:
    explicit CsvWriter(std::shared_ptr<InventoryFile> file) : file_(std::move(file)) {}
    void writerow(const std::vector<std::string>& cells) { file_->write_line(cells); }
    const std::shared_ptr<InventoryFile>& file() const { return file_; }

private:
    std::shared_ptr<InventoryFile> file_;
};

// Which cells of a row under `header` hold text taken from the portal (titles, owners, tags...),
// as opposed to numbers and the engine's own results.
std::vector<bool> portal_text_columns(const std::vector<std::string>& header);

// One CSV line for the cells, as the standard CSV dialect writes it (without the line end). A cell
// flagged in `portal_text` that would start a spreadsheet formula (= + - @ TAB CR) gets a leading '.
std::string csv_line(const std::vector<std::string>& cells, const std::vector<bool>& portal_text = {});

// The portal's text of a cell that csv_line wrote with a leading ' (the cell as it is otherwise).
std::string portal_text_of_cell(std::string cell);

// Opens "temp_do_not_open.csv" in `folder` and writes the header row.
std::pair<std::shared_ptr<CsvWriter>, std::shared_ptr<InventoryFile>> setup_inventory_csv(BackupState& state,
                                                                                       const std::filesystem::path& folder);

// Writes the item's row with `result` in "Result" and records the id in `ids_inventoried`.
void write_to_inv(BackupState& state, const PortalItem& item, const std::string& item_id, const std::string& result,
                  CsvWriter& csv_writer, InventoryFile& csv_file);

// The same through a writer of the caller's own (the file flushes each row itself).
void write_to_inv(BackupState& state, const PortalItem& item, const std::string& item_id, const std::string& result,
                  CsvWriter& csv_writer);

// Accounts the item as finally failed after the error `error_text` caught at the step named by
// `tag`, and answers the result text for its inventory row ("Backup error - ...").
std::string total_fail(BackupState& state, const PortalItem& item, std::string_view error_text, std::string_view tag);

// The ten item facts the export routes start from, in this order.
struct ItemInfo {
    std::int64_t size = 0;
    std::optional<std::string> title;  // nullopt: the lookup failed, the caller retries
    std::string name;
    std::string owner;
    std::string type;
    std::string url;
    nlohmann::json extent;
    std::vector<std::string> type_keywords;
    nlohmann::json spatial_reference;
    std::vector<std::string> tags;
};

// From the item itself; an item without a title is looked up once through the portal client.
ItemInfo get_item_info(BackupState& state, const std::string& item_id, const PortalItem& item);

}  // namespace vellumir
