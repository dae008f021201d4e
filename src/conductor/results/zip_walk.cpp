// The re-validation of every zip archive in the backup folder before the report is built: bad
// archives are listed for the report and their items become failures; placeholders saved for
// items that cannot be downloaded are removed and their items reclassified.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "companions/files/path_utils.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/utf8.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {

constexpr std::size_t kIdTail = 33;  // "_" and a 32-character item id

// Only these folder components below the backup folder mark an archive for special handling;
// a save path or a title that happens to hold the words does not.
constexpr const char* kShpOnly = "SHP ONLY";
// A failing archive below a folder of this name is passed over in silence: it is not listed as bad
// and its item keeps its status.
constexpr const char* kDefinitions = "Definitions";
constexpr const char* kCsvCollection = "CSV Collection";

// Either letter case passes. The lambda takes unsigned char because isxdigit is undefined for
// negative values, which the bytes of a UTF-8 name can be where char is signed.
bool is_hex_id(const std::string& text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The item id a file name carries: 32 hex characters after its last "_" (cut before the first
// "." that follows); none otherwise, so that a stray name is reported, never acted on.
std::optional<std::string> item_id_of(const std::string& text) {
    // Callers pass the name with or without ".zip"; the cut at the first "." makes both give the
    // same id. "Roads_2020.zip" leaves "2020", which is too short for an id, and so gives none.
    const auto underscore = text.rfind('_');
    if (underscore == std::string::npos) return std::nullopt;
    std::string tail = text.substr(underscore + 1);
    tail = tail.substr(0, tail.find('.'));
    if (!is_hex_id(tail)) return std::nullopt;
    return tail;
}

std::string whole_seconds(double s) { return fmt::format("{:.0f}", s); }

// State of one pass over the backup folder, filled by check_archive and read by
// _validate_zip_files. The times are readings of monotonic_now, the deadline included, so that is
// a point in time and not a length. The count takes in archives skipped untested, and
// stopped_early ends both the file loop and the folder loop.
struct Walk {
    fs::path root;
    std::optional<double> deadline;
    double start = 0;
    double last_heartbeat = 0;
    std::size_t count = 0;
    bool stopped_early = false;
    std::vector<BadZip> bad;

    bool past_deadline() const { return deadline && monotonic_now() > *deadline; }
};

// The report's label of an archive: its stem without the item id, and the top-level folder.
std::string display_label(const fs::path& root, const fs::path& dir, const std::string& file_name) {
    // The tail is cut only when "_" stands 33 characters from the end and something is left before
    // it; whether hex digits follow is not checked here. "Roads_" with a 32-character id and
    // ".zip" in Layers/2024 becomes "Roads (Layers)"; directly in the backup folder it is just
    // "Roads".
    std::string stem = utf8::drop_last(file_name, 4);
    if (utf8::length(stem) > kIdTail && utf8::nth_from_end(stem, kIdTail) == "_") stem = utf8::drop_last(stem, kIdTail);
    std::string rel = dir.lexically_relative(root).generic_string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (rel.empty() || rel == ".") return stem;
    return stem + " (" + rel.substr(0, rel.find('/')) + ")";
}

bool has_component(const fs::path& root, const fs::path& dir, const char* name) {
    // Whole components are compared, case included, at any depth: "Definitions/old" matches
    // kDefinitions, "Definitions old" does not.
    for (const auto& part : dir.lexically_relative(root))
        if (part == name) return true;
    return false;
}

// The server's response saved in place of the archive, for the report.
std::optional<std::string> error_detail(const std::string& path) {
    std::optional<std::string> detail;
    try {
        // The JSON reading comes first; when it throws or yields nothing, the head of the file as
        // plain text is tried instead. Neither failure leaves this function, so an unreadable
        // archive is still listed, just without a detail.
        detail = download::_extract_json_info(path);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, fmt::format("_extract_json_info failed for {}", path));
    }
    if (detail && !detail->empty()) return _sanitize_error(*detail);
    try {
        std::string snippet = download::detail::_read_text_head(path, 512);
        const auto* ws = " \t\n\r\f\v";
        const auto b = snippet.find_first_not_of(ws);
        snippet = b == std::string::npos ? std::string() : snippet.substr(b, snippet.find_last_not_of(ws) - b + 1);
        // A leading NUL means binary content rather than a message, so no detail is given; the
        // same goes for a file that holds nothing but white space.
        if (!snippet.empty() && snippet.front() != '\0') return server_words(snippet);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, fmt::format("Could not read snippet from {} for error detail", path));
    }
    return std::nullopt;
}

// A placeholder saved for an item of a type the portal will not let anyone download.
void handle_csv_collection(BackupState& state, const std::string& path, const std::string& item_id,
                           const std::string& label) {
    std::error_code ec;
    // A placeholder that cannot be removed is only logged; the item is reclassified all the same.
    if (!fs::remove(path, ec) || ec)
        root().debug(fmt::format("Could not remove CSV Collection placeholder zip {}: {}", path, ec.message()));
    try {
        // Only the item of the archive is copied, not the run's whole list.
        std::vector<PortalItem> items;
        {
            std::lock_guard lock(state.threadLock);
            for (const auto& item : state.items)
                if (item.id == item_id) items.push_back(item);
        }
        // The loop works on the copies, so the registry is called without threadLock held; the
        // lock is taken again just for the reason.
        for (const auto& item : items) {
            {
                std::lock_guard lock(state.threadLock);
                // A reason recorded earlier is kept, unlike in reclassify, which overwrites it.
                state.failure_reasons.try_emplace(item.id, "CSV Collection - server returned non-downloadable content");
            }
            if (const auto registry = state.item_registry) {
                try {
                    registry->update_status(item.id, ItemStatus::SKIPPED,
                                            {.skip_category = SkipCategory::NON_EXPORTABLE,
                                             .error_message = "CSV Collection - non-downloadable content",
                                             .force = true});
                } catch (const std::exception&) {
                    root().log_exception(logging::DEBUG, "ItemRegistry update_status failed for CSV Collection reclassify");
                }
            }
        }
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "CSV Collection reclassification block failed");
    }
    root().info(label + " - CSV Collection not downloadable (known ArcGIS limitation); reclassified as skipped");
}

// One archive: counted, tested, and when it fails, classified.
void check_archive(BackupState& state, Walk& walk, const fs::path& dir, const std::string& name) {
    const double now = monotonic_now();
    // Tested before the count goes up, so the number in the closing message leaves out the archive
    // the walk stopped at.
    if (walk.deadline && now > *walk.deadline) {
        walk.stopped_early = true;
        return;
    }
    // The message depends on an archive being reached: a long test or a long run of folders
    // without archives delays it. last_heartbeat begins at the start of the walk, so the first
    // message comes after a full interval.
    if (now - walk.last_heartbeat >= results_limits().zip_walk_heartbeat) {
        walk.last_heartbeat = now;
        root().info(fmt::format("[phase] validate zip files: still scanning ({} zips checked, {}s elapsed)", walk.count,
                                whole_seconds(now - walk.start)));
    }
    ++walk.count;
    const std::string path = (dir / name).string();
    // Returns before the file is opened, yet after the count, so these archives are part of the
    // "zips checked" total.
    if (has_component(walk.root, dir, kShpOnly)) return;
    std::string test_path = path;
    // Only the test gets the extended form; removal, the error detail and the bad list go on using
    // the plain path.
    if (path.size() > 260) test_path = to_extended_path(path);
    if (download::is_zip_archive(test_path)) return;
    if (has_component(walk.root, dir, kDefinitions)) return;
    const std::string label = display_label(walk.root, dir, name);
    if (has_component(walk.root, dir, kCsvCollection)) {
        // Without an id in the name there is no item to reclassify, so the archive falls through
        // and is listed as bad; nothing is deleted.
        if (const auto id = item_id_of(utf8::drop_last(name, 4))) {
            handle_csv_collection(state, path, *id, label);
            return;
        }
    }
    walk.bad.push_back({path, label, error_detail(path)});
}

// Archives whose item already failed are of no use: removed and not reported.
void prune_known_failures(BackupState& state, std::vector<BadZip>& bad) {
    // This has to run over the whole list before reclassify marks any item FAILED; otherwise
    // archives found bad in this very walk would be deleted here and never reported. Without a
    // registry or an id the entry is kept.
    const auto registry = state.item_registry;
    std::vector<BadZip> kept;
    for (const auto& entry : bad) {
        try {
            const auto id = item_id_of(fs::path(entry.path).filename().string());
            if (registry && id && registry->is_failed(*id)) {
                std::error_code ec;
                if (!fs::remove(entry.path, ec) || ec)
                    root().debug(fmt::format("Could not remove known-failed zip {}: {}", entry.path, ec.message()));
                // The entry leaves the report even when its file could not be removed. An
                // exception skips this line, so in that case the entry is kept and reported.
                continue;
            }
        } catch (const std::exception&) {
            root().log_exception(logging::DEBUG, fmt::format("Bad-zip prune block failed for {}", entry.path));
        }
        kept.push_back(entry);
    }
    bad = std::move(kept);
}

// The items of a bad archive become failures: the registry first, then the reason.
void reclassify(BackupState& state, const BadZip& entry) {
    try {
        const auto id = item_id_of(fs::path(entry.path).filename().string());
        if (!id) return;
        // The detail is shortened for the reason; the entry itself keeps the full text for the log
        // and the console.
        const std::string reason = entry.detail ? "Invalid zip file - " + utf8::prefix(*entry.detail, 100) : "Invalid zip file";
        const auto registry = state.item_registry;
        // Guards items and failure_reasons, and stays held over the registry call too. The caller
        // must not hold it already.
        std::lock_guard lock(state.threadLock);
        for (const auto& item : state.items) {
            if (item.id != *id) continue;
            if (registry) {
                try {
                    registry->update_status(item.id, ItemStatus::FAILED,
                                            {.error_category = ErrorCategory::UNKNOWN,
                                             .error_message = "Invalid zip file (post-validation)",
                                             .is_final = true,
                                             .force = true});
                } catch (const std::exception&) {
                    root().log_exception(logging::DEBUG, "ItemRegistry update_status failed for bad-zip reclassify");
                }
            }
            // Replaces any earlier reason, and is reached even when the registry update threw. The
            // server's words go here, while the registry gets a fixed message.
            state.failure_reasons[item.id] = reason;
        }
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, fmt::format("Bad-zip reclassification block failed for {}", entry.path));
    }
}

}  // namespace

// Walks the folder and collects bad archives, prunes those of items that had already failed, then
// publishes the rest and reclassifies their items. A missing or unset backup folder ends it
// quietly.
void _validate_zip_files(const StatePtr& state_ptr, std::optional<double> deadline) {
    BackupState& state = *state_ptr;
    const std::string dir = state.dirName;
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return;

    Walk walk;
    walk.root = dir;
    // The deadline is a monotonic_now reading; zero means no limit, just as none does.
    walk.deadline = deadline && *deadline != 0 ? deadline : std::nullopt;
    walk.start = walk.last_heartbeat = monotonic_now();

    // Top down, depth first, each folder's files in listing order; links to folders are not
    // followed and a folder that cannot be listed is passed over.
    std::vector<fs::path> pending{walk.root};
    while (!pending.empty() && !walk.stopped_early) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        // Checked for each folder as well, because a folder without archives never reaches the
        // test in check_archive.
        if (walk.past_deadline()) {
            walk.stopped_early = true;
            break;
        }
        // Names are gathered before any archive is checked, since handle_csv_collection may delete
        // files from this folder and that should not happen in the middle of its listing.
        std::vector<std::string> files;
        std::vector<fs::path> subdirs;
        fs::directory_iterator it(current, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            // A listing that breaks off keeps the names read so far, and those are still checked.
            if (ec) break;
            std::error_code entry_ec;
            // is_directory follows links, so a link to a folder lands here and is then dropped. An
            // entry whose status cannot be read counts as a file.
            if (it->is_directory(entry_ec)) {
                if (!it->is_symlink(entry_ec)) subdirs.push_back(it->path());
            } else {
                files.push_back(it->path().filename().string());
            }
        }
        for (const auto& name : files) {
            // The match is case-sensitive, so "a.ZIP" is not taken for an archive.
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".zip") != 0) continue;
            check_archive(state, walk, current, name);
            if (walk.stopped_early) break;
        }
        // Pushed in reverse because the stack hands back the last one first: for A and B, B goes
        // on before A, and A with all its subfolders is walked before B.
        for (auto sub = subdirs.rbegin(); sub != subdirs.rend(); ++sub) pending.push_back(*sub);
    }

    const std::string elapsed = whole_seconds(monotonic_now() - walk.start);
    if (walk.stopped_early) {
        // Marks the result as partial for the rest of the run; the bad archives found up to here
        // are still handled below.
        state.zip_validation_incomplete.store(true);
        root().error(fmt::format(
            "[phase] validate zip files: deadline reached after {} zips ({}s) -- stopped early, remaining zips NOT "
            "verified (backup integrity not fully checked)",
            walk.count, elapsed));
    } else {
        root().info(fmt::format("[phase] validate zip files: done -- {} zips checked in {}s", walk.count, elapsed));
    }
    if (walk.bad.empty()) return;
    prune_known_failures(state, walk.bad);
    if (walk.bad.empty()) return;

    root().info("The following zip files failed the validity check.");
    {
        std::lock_guard lock(state.threadLock);
        // A copy is stored, so the loop below can go through walk.bad without the lock, which
        // reclassify takes for itself.
        state.bad_zips = walk.bad;
    }
    _print(state, "The following zip files failed the validity check.");
    for (const auto& entry : walk.bad) {
        if (entry.detail) {
            root().info(entry.label + " - " + *entry.detail);
            _print(state, "  " + entry.label);
            _print(state, "    Server response: " + *entry.detail);
        } else {
            root().info(entry.label);
            _print(state, "  " + entry.label);
        }
        reclassify(state, entry);
    }
}

void _rb_validate_zips(const StatePtr& state) {
    _print(*state, "Finishing: Validating zip files...");
    try {
        // Turns the budget, a length in seconds, into the point in time the walk expects. A
        // failure is logged and printed but not passed on, so the steps after it still run.
        _validate_zip_files(state, monotonic_now() + results_limits().zip_walk_budget);
    } catch (const std::exception& e) {
        const std::string text = "Zip validation failed: " + _sanitize_error(e.what());
        root().error(text);
        _print(*state, text);
    }
}

}  // namespace vellumir::conductor
