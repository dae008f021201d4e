// Removal of the local backup folder and retention of older backups under the save path.

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "companions/files/cleanup.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"

namespace vellumir {

namespace fs = std::filesystem;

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
    std::time_t stamp = 0;
    int year = 0;
    int month = 0;
    std::vector<fs::path> entries;
};

// "YYYY-MM-DD_HH-MM-SS" as local time; false when the text is not exactly that.
bool parse_stamp(const std::string& text, std::tm& tm) {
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
    tm.tm_isdst = -1;
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return false;
    return true;
}

}  // namespace

std::size_t delete_old_backups(const std::string& save_path, std::int64_t days_to_delete, bool keep_monthly,
                               logging::Logger* logger, const RetentionOptions& options) {
    logging::Logger& log = logger ? *logger : logging::root();
    if (days_to_delete <= 0 || save_path.empty()) return 0;
    const std::string prefix = options.filename_prefix + "_";
    std::string current = options.current_backup;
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
        Backup& b = backups[rest];
        b.year = tm.tm_year + 1900;
        b.month = tm.tm_mon + 1;
        b.stamp = std::mktime(&tm);
        b.entries.push_back(entry.path());
    }
    if (backups.empty()) return 0;

    const auto now = options.now.value_or(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(wall_now()))));
    const std::time_t now_t = std::chrono::system_clock::to_time_t(now);
    const double max_age = static_cast<double>(days_to_delete) * 86400.0;

    std::set<std::string> kept;
    // The newest backup always stays, whatever its age.
    kept.insert(std::max_element(backups.begin(), backups.end(), [](const auto& a, const auto& b) {
                    return a.second.stamp < b.second.stamp;
                })->first);
    if (!current.empty() && current.starts_with(prefix)) kept.insert(current.substr(prefix.size()));
    if (keep_monthly) {
        std::map<std::pair<int, int>, std::string> first_of_month;
        for (const auto& [stamp_text, b] : backups) {
            auto [it, inserted] = first_of_month.emplace(std::make_pair(b.year, b.month), stamp_text);
            if (!inserted && backups.at(it->second).stamp > b.stamp) it->second = stamp_text;
        }
        for (const auto& [month, stamp_text] : first_of_month) kept.insert(stamp_text);
    }

    std::size_t removed = 0;
    for (const auto& [stamp_text, b] : backups) {
        if (kept.contains(stamp_text)) continue;
        if (std::difftime(now_t, b.stamp) <= max_age) continue;
        for (const auto& path : b.entries) {
            if (options.dry_run) {
                log.info("Retention dry run: would delete " + path.string());
            } else {
                fs::remove_all(path);
                log.info("Deleted old backup: " + path.string());
            }
            ++removed;
        }
    }
    return removed;
}

}  // namespace vellumir
