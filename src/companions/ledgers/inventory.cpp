/*
 * Writes the run's inventory as CSV, one row per item, and records how items ended.
 * setup_inventory_csv opens the file and writes the header; write_to_inv then builds a row, which
 * csv_line quotes and InventoryFile writes under its own mutex, and notes the id in the state.
 * total_fail turns an error into a result text and settles the item's failure in the shared state,
 * while get_item_info gathers an item's details, asking the portal when the title is missing.
 * Shared run state is changed under threadLock, separately from the file's mutex.
 */
#include "companions/ledgers/inventory.hpp"

#include "companions/run/item_registry.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/text/redact.hpp"
#include "companions/text/utf8.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace vellumir {

// Never destroyed: export workers may still write rows while the process exits.
namespace {
// The order here is the order of the cells in write_to_inv; change both together.
// portal_text_columns also picks out "Result" and "Size" by these names.
const NeverDestroyed<std::vector<std::string>> kInventoryColumns(std::vector<std::string>{
    "ID", "Title", "Type", "owner", "Result", "Size", "URL", "Tags",
});
}  // namespace

const std::vector<std::string>& INVENTORY_COLUMNS = *kInventoryColumns;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    // Copied first, before a later call can change it. Callers clear errno ahead of the stdio
    // call, so zero means that the call gave no cause, and EIO stands in.
    const int err = errno;
    throw std::system_error(err ? err : EIO, std::generic_category(), what);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Keeps report texts to a readable length.
constexpr std::size_t kMaxReasonChars = 200;

}  // namespace

namespace {

// A spreadsheet takes a cell starting with one of these as a formula (TAB and CR are dropped first).
bool starts_formula(std::string_view cell) {
    return !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos;
}

}  // namespace

// Flags, in header order, the columns that csv_line guards against being read as formulas. Result
// and Size are written without that guard.
std::vector<bool> portal_text_columns(const std::vector<std::string>& header) {
    std::vector<bool> out;
    out.reserve(header.size());
    for (const auto& name : header) out.push_back(name != "Result" && name != "Size");
    return out;
}

// Takes off the apostrophe that csv_line puts before a formula-like cell: '=A1 becomes =A1, while
// 'tis stays whole because "t" starts no formula.
std::string portal_text_of_cell(std::string cell) {
    if (cell.size() > 1 && cell.front() == '\'' && starts_formula(std::string_view(cell).substr(1))) cell.erase(0, 1);
    return cell;
}

// The formula guard goes on before quoting, so a portal cell =SUM(A1,B1) gets its apostrophe and
// then, for its comma, quotes around both: "'=SUM(A1,B1)". A quote inside a cell is doubled. The
// line end is left to the caller.
std::string csv_line(const std::vector<std::string>& cells, const std::vector<bool>& portal_text) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) out.push_back(',');
        // Cells beyond the end of portal_text count as not from the portal and get no apostrophe.
        const bool from_portal = i < portal_text.size() && portal_text[i];
        const std::string& c = from_portal && starts_formula(cells[i]) ? "'" + cells[i] : cells[i];
        // Minimal quoting: only a cell holding the delimiter, the quote or a line break, or the
        // lone empty cell of a one-cell row (which would otherwise read back as an empty line).
        const bool quote = c.find_first_of(",\"\r\n") != std::string::npos || (cells.size() == 1 && c.empty());
        if (!quote) {
            out += c;
            continue;
        }
        out.push_back('"');
        for (char ch : c) {
            if (ch == '"') out.push_back('"');
            out.push_back(ch);
        }
        out.push_back('"');
    }
    return out;
}

// Starts the file anew, dropping earlier content; binary mode writes the CRLF line ends as given.
InventoryFile::InventoryFile(std::filesystem::path path) : InventoryFile(std::move(path), "wb", "\r\n") {}

InventoryFile::InventoryFile(std::filesystem::path path, const char* mode, std::string line_end)
    : path_(std::move(path)), line_end_(std::move(line_end)), portal_columns_(portal_text_columns(INVENTORY_COLUMNS)) {
    errno = 0;
    file_ = std::fopen(path_.c_str(), mode);
    if (!file_) throw_errno("Cannot open inventory file " + path_.string());
}

// Keeps the rows already in the file and writes no header; the caller passes the line end, so that
// new rows can match the old ones.
std::shared_ptr<InventoryFile> InventoryFile::append(std::filesystem::path path, std::string line_end) {
    return std::shared_ptr<InventoryFile>(new InventoryFile(std::move(path), "ab", std::move(line_end)));
}

// A failure to close goes unreported here, as a destructor should not throw; call close() to learn
// of it.
InventoryFile::~InventoryFile() {
    if (file_) std::fclose(file_);
}

void InventoryFile::write_line(const std::vector<std::string>& cells) {
    // The line is built before the lock is taken and written whole under it, so rows from several
    // threads do not mix. Each row is flushed at once, which brings a write error to the call that
    // wrote the row.
    const std::string line = csv_line(cells, portal_columns_) + line_end_;
    std::lock_guard lock(mutex_);
    // Writing after close() throws, so a lost row is noticed; flush() and a second close() just
    // return.
    if (!file_) throw InventoryClosedError("Inventory file " + path_.string() + " is closed");
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
        throw_errno("Cannot write inventory file " + path_.string());
}

void InventoryFile::flush() {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    errno = 0;
    if (std::fflush(file_) != 0) throw_errno("Cannot write inventory file " + path_.string());
}

void InventoryFile::close() {
    std::lock_guard lock(mutex_);
    if (!file_) return;
    // Cleared before fclose, because the stream is unusable afterwards even when closing fails;
    // otherwise the destructor would close it a second time.
    std::FILE* f = std::exchange(file_, nullptr);
    errno = 0;
    if (std::fclose(f) != 0) throw_errno("Cannot close inventory file " + path_.string());
}

bool InventoryFile::closed() const {
    std::lock_guard lock(mutex_);
    return file_ == nullptr;
}

std::pair<std::shared_ptr<CsvWriter>, std::shared_ptr<InventoryFile>> setup_inventory_csv(
    BackupState& state, const std::filesystem::path& folder) {
    (void)state;
    auto file = std::make_shared<InventoryFile>(folder / std::string(kInventoryTempName));
    auto writer = std::make_shared<CsvWriter>(file);
    // Written before the pair is handed out, so the header comes ahead of the item rows.
    writer->writerow(INVENTORY_COLUMNS);
    return {writer, file};
}

void write_to_inv(BackupState& state, const PortalItem& item, const std::string& item_id, const std::string& result,
                  CsvWriter& csv_writer, InventoryFile& csv_file) {
    // The id is already recorded when the flush runs, so a flush that throws leaves the item
    // marked as inventoried.
    write_to_inv(state, item, item_id, result, csv_writer);
    csv_file.flush();
}

void write_to_inv(BackupState& state, const PortalItem& item, const std::string& item_id, const std::string& result,
                  CsvWriter& csv_writer) {
    const std::string id = item_id.empty() ? item.id.str() : item_id;
    // The row goes out before the id is recorded: if writing throws, the item is not marked as
    // inventoried. It also keeps file work outside threadLock.
    csv_writer.writerow({
        id,
        item.title,
        item.type,
        item.owner,
        result,
        std::to_string(item.size),
        redact_url(item.url),
        join(item.tags, ", "),
    });
    std::lock_guard lock(state.threadLock);
    // The item's own id shares its record; another id gets a block of its own.
    if (id == item.id)
        state.ids_inventoried.insert(item.id);
    else
        state.ids_inventoried.insert(RecordText(id));
}

// Answers the result text for the inventory row but does not write that row itself. The text is
// returned even when an earlier success keeps the failure from being recorded; in that case the
// registry is left alone too.
std::string total_fail(BackupState& state, const PortalItem& item, std::string_view error_text, std::string_view tag) {
    std::string reason = sanitize_for_log(error_text);
    // Cut by characters, not bytes, so a multi-byte character is not split: a reason of 250
    // characters becomes 200 plus "...".
    if (utf8::length(reason) > kMaxReasonChars) reason = utf8::prefix(reason, kMaxReasonChars) + "...";
    if (reason.empty()) reason = fmt::format("unexpected failure at {}", tag);
    const std::string result = "Backup error - " + reason;

    logging::root().error(fmt::format("{} {} ({}) failed: {}", tag, item.title, item.id, reason));

    {
        std::lock_guard lock(state.threadLock);
        // A success recorded by another attempt stands; the caller still gets its result text.
        if (is_success(state, item.id)) return result;
        state.failure_reasons[item.id] = result;
        // An item that already counts as processed does not advance the item number again.
        if (!is_processed(state, item.id)) state.increment_item_no();
        // The item leaves the work lists and the status maps under the same lock as its failure is
        // set, so other holders of the lock do not see it both failed and in progress.
        for (auto* list : {&state.replica_in_process, &state.export_f_in_process, &state.active_downloads,
                           &state.run_through_try_shp_csv, &state.in_dl_func})
            remove_item(*list, item.id);
        state.api_status.erase(item.id);
        state.last_replica_status.erase(item.id);
        state.timeout_info.erase(item.id);
    }
    // Runs after threadLock is released; the registry is optional.
    if (state.item_registry)
        state.item_registry->update_status(item.id, ItemStatus::FAILED,
                                           {.error_category = ErrorCategory::UNKNOWN,
                                            .error_message = result,
                                            .is_final = true});
    return result;
}

ItemInfo get_item_info(BackupState& state, const std::string& item_id, const PortalItem& item) {
    // A copy, so that a fresh lookup can replace the whole item: size, tags and the rest then come
    // from the portal as well, not the title alone.
    PortalItem source = item;
    if (source.title.empty()) {
        // The item we were handed is incomplete; ask the portal once. A failure leaves the
        // title unknown so that the caller can try again later.
        try {
            auto gis = state.gis.get();
            std::optional<PortalItem> fresh;
            if (gis)
                fresh = call_past_refusals([&] { return gis->get_item(item_id.empty() ? item.id.str() : item_id); },
                                           [&state] { return state.is_cancelled(); }, kRequestRefusalTries);
            if (fresh) source = std::move(*fresh);
        } catch (const std::exception& e) {
            logging::root().debug(
                fmt::format("Item lookup for {} failed: {}", item_id, sanitize_for_log(e.what())));
        }
    }
    ItemInfo info;
    info.size = source.size;
    // Without a title the field keeps its default, which is how the caller can tell that it is
    // still unknown.
    if (!source.title.empty()) info.title = source.title;
    info.name = source.raw.text("name").str();
    info.owner = source.owner;
    info.type = source.type;
    info.url = source.url;
    info.extent = source.raw.value("extent", nlohmann::json());
    info.type_keywords = source.typeKeywords;
    info.spatial_reference = source.raw.value("spatialReference", nlohmann::json());
    info.tags = source.tags;
    return info;
}

}  // namespace vellumir
