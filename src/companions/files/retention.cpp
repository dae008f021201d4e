// Removal of the local backup folder, retention of older backups under the save path, the
// record of how a backup's night ended, and the partial archives an ended run left there.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "companions/files/cleanup.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"

namespace vellumir {

namespace fs = std::filesystem;

// An empty path does nothing. A failed removal throws filesystem_error to the caller before the
// log line is written; a folder that is already gone is no error.
void cleanup_local_directory(const std::string& folder_path, logging::Logger* logger) {
    logging::Logger& log = logger ? *logger : logging::root();
    if (folder_path.empty()) return;
    // remove_all removes a link itself, never what it points to.
    fs::remove_all(folder_path);
    log.info("Removed local backup folder: " + folder_path);
}

namespace {

// One backup under the save path: its run folder and/or its archive.
struct Backup {
    // Taken from the stamp in the name, read as local time, not from the file's modification time,
    // so copying or touching a backup does not change its age.
    std::time_t stamp = 0;
    int year = 0;
    int month = 0;
    std::vector<fs::path> entries;
};

// "YYYY-MM-DD_HH-MM-SS" as local time; false when the text is not exactly that.
bool parse_stamp(const std::string& text, std::tm& tm) {
    // A 'd' stands for one digit and every other character for itself. Checking length and pattern
    // first means the std::stoi calls below see digits only and cannot throw.
    static const char kPattern[] = "dddd-dd-dd_dd-dd-dd";
    if (text.size() != sizeof kPattern - 1) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
    }
    auto num = [&](std::size_t at, std::size_t len) { return std::stoi(text.substr(at, len)); };
    tm = {};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    // Lets mktime work out whether daylight saving time applied at that moment.
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return false;
    return true;
}

// The seconds since the epoch at which `path` was last written.
double mtime_seconds(const fs::path& path) {
    // The file clock's epoch differs between implementations, so the time is moved to the system
    // clock before remove_partial_archives subtracts it from wall_now().
    const auto sys = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

// The record's text is our own, but an archive is read as any archive is: capped.
constexpr std::size_t kMaxStandingBytes = 4096;

std::optional<BackupStanding> standing_from_text(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value, which is no object and
    // so yields no standing. Only "complete" is required; the other fields keep their defaults
    // when missing or of another type.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("complete") || !j["complete"].is_boolean()) return std::nullopt;
    BackupStanding standing;
    standing.complete = j["complete"].get<bool>();
    if (j.contains("status") && j["status"].is_number_integer()) standing.status = j["status"].get<int>();
    if (j.contains("stopped_during") && j["stopped_during"].is_string())
        standing.stopped_during = j["stopped_during"].get<std::string>();
    return standing;
}

std::optional<BackupStanding> standing_in_archive(const fs::path& archive) {
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    if (!za) return std::nullopt;
    // Closes the archive on every return path, and zip_discard does so without writing anything
    // back.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
    const std::string leaf = std::string("/") + kBackupStatusFile;
    // The archive's top folder keeps the backup's first name, whatever the archive is called now.
    zip_int64_t index = zip_name_locate(za, (archive.stem().string() + leaf).c_str(), 0);
    // Runs only when the direct lookup under the archive's own stem failed, as after a rename.
    // Setting index ends the loop.
    for (zip_int64_t i = 0, n = zip_get_num_entries(za, 0); index < 0 && i < n; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        const std::string_view text(name);
        // The first slash must be the one right before the record's name, so the record counts one
        // folder deep: top/<record> matches, while top/sub/<record> does not because its first
        // slash comes earlier.
        if (text.ends_with(leaf) && text.find('/') == text.size() - leaf.size()) index = i;
    }
    if (index < 0) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    // The size is checked before the buffer is allocated, and it can be relied on only when libzip
    // flags the field as valid.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(index), 0, &st) < 0 || !(st.valid & ZIP_STAT_SIZE) ||
        st.size > kMaxStandingBytes)
        return std::nullopt;
    zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(index), 0);
    if (!file) return std::nullopt;
    std::string text(static_cast<std::size_t>(st.size), '\0');
    const zip_int64_t got = zip_fread(file, text.data(), text.size());
    zip_fclose(file);
    // A short read is treated as no record rather than parsing part of one.
    if (got < 0 || static_cast<std::uint64_t>(got) != st.size) return std::nullopt;
    return standing_from_text(text);
}

// A partial archive's name: "<prefix>_<stamp>.zip.tmp", perhaps followed by ".<anything>".
std::optional<std::string> partial_archive_stamp(const std::string& name, const std::string& prefix) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const auto at = name.find(".zip.tmp", prefix.size());
    if (at == std::string::npos) return std::nullopt;
    // 8 is the length of ".zip.tmp". What follows must be empty or start with a dot:
    // "<prefix>_<stamp>.zip.tmp.a1" is accepted, "<prefix>_<stamp>.zip.tmpx" is not.
    const std::string rest = name.substr(at + 8);
    if (!rest.empty() && rest.front() != '.') return std::nullopt;
    const std::string stamp = name.substr(prefix.size(), at - prefix.size());
    std::tm tm{};
    if (!parse_stamp(stamp, tm)) return std::nullopt;
    return stamp;
}

// Unknown is kept apart from No because remove_partial_archives removes at once on No but falls
// back to the file's age on Unknown.
enum class Held { Yes, No, Unknown };

// Whether a running process holds the backup folder of a partial archive locked.
Held folder_held(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return Held::No;  // no folder, no writer
    // O_CLOEXEC keeps a child process started meanwhile from inheriting the descriptor and, with
    // it, the lock taken below.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Held::Unknown;
    Held held = Held::No;
    // Works only as long as a writer holds a flock on its run folder while it writes the archive.
    // LOCK_NB makes the call fail with EWOULDBLOCK instead of waiting for that writer.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) held = errno == EWOULDBLOCK ? Held::Yes : Held::Unknown;
    ::close(fd);  // a lock taken here goes with it
    return held;
}

}  // namespace

// Writes to a dot-named file in the same folder and renames it into place, so a reader finds
// either the previous record or the whole new one. Failures throw.
void write_backup_standing(const std::string& folder, const BackupStanding& standing) {
    nlohmann::ordered_json j = {{"complete", standing.complete}, {"status", standing.status}};
    if (!standing.stopped_during.empty()) j["stopped_during"] = standing.stopped_during;
    const fs::path path = fs::path(folder) / kBackupStatusFile;
    const fs::path temp = fs::path(folder) / (std::string(".") + kBackupStatusFile + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << j.dump(2) << "\n";
        // Buffered write errors may surface only on the flush, so it must come before the stream
        // is tested; the enclosing block then closes the file before the rename.
        out.flush();
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "write " + temp.string());
    }
    fs::rename(temp, path);
}

// Answers from a run folder or from an archive. Anything unreadable, malformed or thrown on the
// way becomes nullopt, so callers cannot tell a damaged record from an absent one.
std::optional<BackupStanding> read_backup_standing(const std::string& path) {
    try {
        std::error_code ec;
        // Links are not followed here or for the record below, so a link at either place gives no
        // standing.
        const auto status = fs::symlink_status(path, ec);
        if (fs::is_directory(status)) {
            const fs::path record = fs::path(path) / kBackupStatusFile;
            // When file_size fails it returns the largest possible value, which is over the cap
            // and so is rejected as well.
            if (!fs::is_regular_file(fs::symlink_status(record, ec)) || fs::file_size(record, ec) > kMaxStandingBytes)
                return std::nullopt;
            std::ifstream in(record, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return standing_from_text(text);
        }
        if (fs::is_regular_file(status)) return standing_in_archive(path);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Scans the save path's direct entries for partial archives of this prefix and checks, for each,
// the run folder with the same stamp. A free or absent folder means removal whatever the file's
// age; max_age_seconds matters only when the lock could not be tested. Problems are logged, not
// thrown, and the count covers files really removed.
std::size_t remove_partial_archives(const std::string& save_path, const std::string& filename_prefix,
                                    logging::Logger* logger, double max_age_seconds) {
    logging::Logger& log = logger ? *logger : logging::root();
    std::size_t removed = 0;
    try {
        if (save_path.empty()) return 0;
        const std::string prefix = filename_prefix + "_";
        const double now = wall_now();
        std::error_code ec;
        for (fs::directory_iterator it(save_path, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path path = it->path();
            const std::string name = path.filename().string();
            const auto stamp = partial_archive_stamp(name, prefix);
            // Kept separate from ec, which controls the loop: a failure on one file must not end
            // the scan.
            std::error_code own;
            if (!stamp || !fs::is_regular_file(it->symlink_status(own))) continue;
            const Held held = folder_held(fs::path(save_path) / (prefix + *stamp));
            if (held == Held::Yes) {
                log.info("Kept a partial archive that a running backup is writing: " + path.string());
                continue;
            }
            if (held == Held::Unknown) {
                double age = 0;
                try {
                    age = now - mtime_seconds(path);
                } catch (const std::exception&) {
                    // With neither lock nor age known, the file stays.
                    continue;
                }
                if (age <= max_age_seconds) continue;
            }
            // When the file has vanished in the meantime, remove returns false without an error,
            // so it is neither counted nor reported.
            if (fs::remove(path, own) && !own) {
                log.info("Removed a partial archive an earlier run left unfinished: " + path.string());
                ++removed;
            } else if (own) {
                log.warning("Could not remove the partial archive " + path.string() + ": " + own.message());
            }
        }
    } catch (const std::exception& e) {
        log.warning(std::string("Could not look for partial archives: ") + e.what());
    }
    return removed;
}

// Works in three steps: group the entries by stamp, collect the stamps to keep, then delete what
// is neither kept nor young enough. New reasons to keep a backup belong in the middle step,
// because the last one consults only the kept set and the age. A limit of zero or less days turns
// retention off, and errors from listing or deleting reach the caller.
std::size_t delete_old_backups(const std::string& save_path, std::int64_t days_to_delete, bool keep_monthly,
                               logging::Logger* logger, const RetentionOptions& options) {
    logging::Logger& log = logger ? *logger : logging::root();
    if (days_to_delete <= 0 || save_path.empty()) return 0;
    const std::string prefix = options.filename_prefix + "_";
    std::string current = options.current_backup;
    // The current backup may be given as folder or archive name; dropping the 4 characters of
    // ".zip" makes both lead to the same stamp.
    if (current.size() > 4 && current.ends_with(".zip")) current.resize(current.size() - 4);

    // Only entries directly under the save path, named exactly as a run names them, count.
    std::map<std::string, Backup> backups;  // by stamp text
    for (const auto& entry : fs::directory_iterator(save_path)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string rest = name.substr(prefix.size());
        const auto status = entry.symlink_status();
        if (rest.ends_with(".zip")) {
            rest.resize(rest.size() - 4);
            if (!fs::is_regular_file(status)) continue;
        } else if (!fs::is_directory(status)) {
            continue;  // links and other kinds are never touched
        }
        std::tm tm{};
        if (!parse_stamp(rest, tm)) continue;
        // A run folder and its archive share the stamp text, so they land in one Backup and are
        // kept or deleted together.
        Backup& b = backups[rest];
        // Year and month are read before mktime, which may rewrite the fields of tm.
        b.year = tm.tm_year + 1900;
        b.month = tm.tm_mon + 1;
        b.stamp = std::mktime(&tm);
        b.entries.push_back(entry.path());
    }
    // Also guards the max_element call below, whose result could not be dereferenced for an empty
    // map.
    if (backups.empty()) return 0;

    const auto now = options.now.value_or(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(wall_now()))));
    const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
    // For example, 30 days give 2,592,000 seconds.
    const double max_age = static_cast<double>(days_to_delete) * 86400.0;

    std::set<std::string> kept;
    // The newest backup always stays, whatever its age.
    kept.insert(std::max_element(backups.begin(), backups.end(), [](const auto& a, const auto& b) {
                    return a.second.stamp < b.second.stamp;
                })->first);
    // So does the newest complete one: through nights of failed items the last backup that holds
    // everything must not age out. What each backup holds is read from the backup itself, newest
    // first, until one is complete; a folder and its archive are complete only when neither says
    // otherwise.
    std::vector<const std::pair<const std::string, Backup>*> newest_first;
    for (const auto& entry : backups) newest_first.push_back(&entry);
    std::sort(newest_first.begin(), newest_first.end(),
              [](const auto* a, const auto* b) { return a->second.stamp > b->second.stamp; });
    for (const auto* entry : newest_first) {
        bool any = false, complete = true;
        for (const auto& path : entry->second.entries) {
            const auto standing = read_backup_standing(path.string());
            // An entry without a readable record has no vote. If the folder says complete and the
            // archive says nothing, the backup counts as complete; if neither has a record, the
            // search moves on to the next older one.
            if (!standing) continue;
            any = true;
            complete = complete && standing->complete;
        }
        if (!any || !complete) continue;
        // insert reports false when this is also the newest backup, already kept above, so the
        // message appears only when this rule is what saves a backup past the age limit.
        if (kept.insert(entry->first).second && std::difftime(now_t, entry->second.stamp) > max_age)
            log.info("Kept " + entry->second.entries.front().string() +
                     ": the newest complete backup (its night ended with every item saved), kept whatever its age "
                     "until a later night is complete");
        break;
    }
    // The stamp is added even if no such entry was found; the set is only ever looked up, so an
    // extra stamp changes nothing.
    if (!current.empty() && current.starts_with(prefix)) kept.insert(current.substr(prefix.size()));
    if (keep_monthly) {
        std::map<std::pair<int, int>, std::string> first_of_month;
        for (const auto& [stamp_text, b] : backups) {
            auto [it, inserted] = first_of_month.emplace(std::make_pair(b.year, b.month), stamp_text);
            // Leaves the earliest backup of each calendar month: of backups on the 3rd, 10th and
            // 28th, the one from the 3rd stays.
            if (!inserted && backups.at(it->second).stamp > b.stamp) it->second = stamp_text;
        }
        for (const auto& [month, stamp_text] : first_of_month) kept.insert(stamp_text);
    }

    std::size_t removed = 0;
    for (const auto& [stamp_text, b] : backups) {
        if (kept.contains(stamp_text)) continue;
        // A backup exactly as old as the limit is still kept.
        if (std::difftime(now_t, b.stamp) <= max_age) continue;
        // Asked once per backup that is due to go, not between its entries, so a stop does not
        // remove a folder and leave its archive.
        if (options.stop && options.stop()) {
            log.warning("Retention stopped with the backup run: the older backups not yet removed were kept");
            break;
        }
        for (const auto& path : b.entries) {
            if (options.dry_run) {
                log.info("Retention dry run: would delete " + path.string());
            } else {
                fs::remove_all(path);
                log.info("Deleted old backup: " + path.string());
            }
            // Counts entries, not backups, so a folder with its archive adds 2; a dry run counts
            // what it would have deleted.
            ++removed;
        }
    }
    return removed;
}

}  // namespace vellumir
