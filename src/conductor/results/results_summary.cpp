// The run's end figures, computed once and shared by the console summary and the report, and
// phase 6's results step around them.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "companions/files/cleanup.hpp"
#include "companions/files/destination_probes.hpp"
#include "companions/files/path_utils.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/allocator.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/timeout.hpp"
#include "companions/text/localization.hpp"
#include "companions/text/pyfmt.hpp"
#include "conductor/results/results.hpp"
#include "conductor/steps.hpp"
#include "discovery/portal_access.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {

// The skip category behind each short key of the excluded counts, in report order.
const std::vector<std::pair<const char*, SkipCategory>>& excluded_keys() {
    static const auto* keys = new std::vector<std::pair<const char*, SkipCategory>>{
        {"type_excl", SkipCategory::EXCLUDED_TYPE},
        {"id_excl", SkipCategory::EXCLUDED_ID},
        {"group_excl", SkipCategory::EXCLUDED_GROUP},
        {"tag_excl", SkipCategory::EXCLUDED_TAG},
        {"cat_excl", SkipCategory::EXCLUDED_CATEGORY},
        {"deprecated", SkipCategory::DEPRECATED},
        {"not_authoritative", SkipCategory::NOT_AUTHORITATIVE},
        {"ref", SkipCategory::REFERENCED_SERVICE},
        {"sd", SkipCategory::SD_FILE},
        {"nonexist", SkipCategory::NONEXISTENT},
        {"no_file", SkipCategory::NO_FILE},
        {"invalid", SkipCategory::INVALID},
        {"ba", SkipCategory::BA_CONFIG},
        {"unsup", SkipCategory::UNSUPPORTED_TYPE},
        {"nonexp", SkipCategory::NON_EXPORTABLE},
        {"empty_svc", SkipCategory::EMPTY_SERVICE},
        {"empty_form", SkipCategory::EMPTY_FORM},
        {"too_many_tiles", SkipCategory::TOO_MANY_TILES},
        {"empty_item", SkipCategory::EMPTY_ITEM},
        {"offline_relic", SkipCategory::OFFLINE_RELIC},
        {"skip", SkipCategory::SKIPPED_OTHER},
    };
    return *keys;
}

// Discovery records these itself; the report lists them apart from the excluded items.
bool is_discovery_skip_key(std::string_view key) { return key == "offline_relic" || key == "not_authoritative"; }

// Plain assignment into an insertion-ordered mapping: an existing key keeps its place.
void assign(tally::Counts& counts, const std::string& key, std::int64_t value) {
    for (auto& [k, v] : counts)
        if (k == key) {
            v = value;
            return;
        }
    counts.emplace_back(key, value);
}

IdSet intersect(const IdSet& a, const SortedIds& b) {
    IdSet out;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}

// The id of a list's entry: the run keeps some lists as items, some as ids alone.
const RecordText& id_of(const PortalItem& item) { return item.id; }
const RecordText& id_of(const RecordText& id) { return id; }

template <class Entry>
std::int64_t count_in(const std::vector<Entry>& items, const SortedIds& ids) {
    return std::count_if(items.begin(), items.end(), [&](const Entry& i) { return ids.contains(id_of(i)); });
}

template <class Entry>
IdSet ids_in(const std::vector<Entry>& items, const SortedIds& ids) {
    IdSet out;
    for (const auto& i : items)
        if (ids.contains(id_of(i))) out.insert(id_of(i));
    return out;
}

// One entry per id, at the id's first place, holding the entry seen last for it; in place, so
// that a large list is never held twice.
template <class Entry>
void dedupe_by_id(std::vector<Entry>& items) {
    constexpr auto kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> last(items.size(), kNone);  // at an id's first place: its last place
    bool repeated = false;
    {
        std::unordered_map<std::string_view, std::size_t> first;
        first.reserve(items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto [it, fresh] = first.emplace(id_of(items[i]), i);
            repeated = repeated || !fresh;
            last[it->second] = i;
        }
    }
    if (!repeated) return;
    // An id's last place is never before its first, and every earlier write went before it.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (last[i] == kNone) continue;
        Entry chosen = std::move(items[last[i]]);
        items[kept++] = std::move(chosen);
    }
    items.resize(kept);
}

// The throughput advisory of a finished run, appended to the report header's advisories.
void add_throughput_advisory(BackupState& state, std::uint64_t size_bytes) {
    const double start = state._export_window_start, end = state._export_window_end;
    if (start <= 0 || end <= 0 || end <= start || state._cancelled.load() || state.disk_stop.load()) return;
    const std::string base = !state._av_base_dir.empty() ? state._av_base_dir : state.dirName;
    Advisory advisory;
    if (state._av_local) {
        // The probe's answer is part of the judgement: wait for it only when the size can be judged.
        if (size_bytes >= kMinJudgedBytes && state._av_status.get().is_null() && state._av_thread) {
            try {
                state._av_thread->join_for(results_limits().probe_thread_wait);
            } catch (const std::exception&) {
            }
        }
        const nlohmann::json status = state._av_status.get();
        if (const auto [slow, rate] = assess_throughput(size_bytes, end - start, &status); slow)
            advisory = slow_backup_advisory(status, base, rate);
    } else if (state._av_network_share) {
        if (const auto [slow, rate] = assess_throughput(size_bytes, end - start, nullptr); slow)
            advisory = slow_network_destination_advisory(base, rate);
    }
    if (!advisory) return;
    std::lock_guard lock(state.threadLock);
    state.discovery_advisories.push_back(advisory->first + "\n" + advisory->second);
}

// The backup folder's size in bytes: 0 without a folder, none when the walk ran out of time.
std::optional<std::uint64_t> backup_size(const StatePtr& state) {
    const std::string dir = state->dirName;
    std::error_code ec;
    if (dir.empty() || !fs::is_directory(dir, ec)) return 0;
    const ResultsLimits limits = results_limits();
    const std::string root_path = to_extended_path(dir);
    auto answer = run_bounded(
        "compute backup size", [root_path] { return _dir_size_bytes(root_path); }, limits.size_walk_budget,
        limits.size_walk_heartbeat, "abandon", [state] { state->register_log_thread(); });
    if (!answer) return std::nullopt;
    return *answer;
}

}  // namespace

KindTables _kind_tables(BackupState& state, const SortedIds& success_ids) {
    KindTables kinds;
    std::lock_guard lock(state.threadLock);
    kinds.tracking_succeeded = count_in(state.tracking_services, success_ids);
    kinds.confirmed_empty_services = state.confirmed_empty_services.size();
    kinds.types.reserve(state.items_by_type.size());
    for (const auto& [name, ids] : state.items_by_type)
        kinds.types.push_back({name, ids.size(), std::count_if(ids.begin(), ids.end(), [&](const RecordText& id) {
                                   return success_ids.contains(id);
                               })});
    return kinds;
}

std::string _format_duration(StartTime start, StartTime now) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    const std::int64_t seconds = std::max<std::int64_t>(whole, 0);  // a clock set back reads as no time
    const std::int64_t hours = seconds / 3600, minutes = seconds % 3600 / 60, rest = seconds % 60;
    if (hours > 0) return fmt::format("{}h {}m {}s", hours, minutes, rest);
    return fmt::format("{}m {}s", minutes, rest);
}

std::string _format_size(std::uint64_t bytes) {
    const double mb = pyfmt::py_round(static_cast<double>(bytes) * 0.000001, 2);
    if (mb >= 1000) return pyfmt::py_float(pyfmt::py_round(mb / 1000, 2)) + " GB";
    return pyfmt::py_float(mb) + " MB";
}

tally::Counts _compute_excluded_counts(const BackupState& state) {
    const auto registry = state.item_registry;
    const auto count = [&](SkipCategory category) -> std::int64_t {
        return registry ? static_cast<std::int64_t>(registry->skip_category_count(category)) : 0;
    };
    tally::Counts counts;
    std::int64_t total = 0;
    for (const auto& [key, category] : excluded_keys()) {
        const std::int64_t n = count(category);
        counts.emplace_back(key, n);
        if (!is_discovery_skip_key(key)) total += n;
    }
    counts.emplace_back("subcategory_total", total);
    return counts;
}

tally::Counts _build_type_counts(BackupState& state, const SortedIds& success_ids, std::int64_t fs_count,
                                 const IdSet& gpkg_ids, const IdSet& shp_ids, const IdSet& csv_ids,
                                 std::int64_t webmap_count, std::int64_t webapp_count, std::int64_t form_count,
                                 std::int64_t view_count) {
    tally::Counts counts;
    const std::pair<const char*, std::int64_t> fixed[] = {
        {"Feature Service", fs_count},
        {"Feature Service (GeoPackage fallback)", static_cast<std::int64_t>(gpkg_ids.size())},
        {"Feature Service (SHP fallback)", static_cast<std::int64_t>(shp_ids.size())},
        {"Feature Service (CSV fallback)", static_cast<std::int64_t>(csv_ids.size())},
        {"Web Map", webmap_count},
        {"Web Application", webapp_count},
        {"Survey123 Form", form_count},
        {"Hosted Feature Layer View", view_count},
    };
    for (const auto& [label, value] : fixed)
        if (value != 0) counts.emplace_back(label, value);

    const KindTables kinds = _kind_tables(state, success_ids);
    if (kinds.tracking_succeeded != 0) counts.emplace_back("Location Tracking Service", kinds.tracking_succeeded);
    if (kinds.confirmed_empty_services != 0)
        counts.emplace_back("Empty Feature Service (schema only)",
                            static_cast<std::int64_t>(kinds.confirmed_empty_services));
    for (const auto& type : kinds.types)
        if (type.succeeded > 0) assign(counts, type.name, type.succeeded);
    return counts;
}

void _build_results_summary(const StatePtr& state_ptr, const ConfigPtr& config, StartTime start_time) {
    BackupState& state = *state_ptr;

    // 1. Timing.
    const std::string duration_str = _format_duration(start_time, wall_clock_now());
    const std::string now_formatted = format_datetime_short(wall_clock_now());
    const std::string start_formatted = format_datetime_short(start_time);

    // 2-4. Registry figures, then the feature services once each and the per-type counts,
    // counted in the run's lists without copying them.
    const auto registry = state.item_registry;
    const SortedIds success_ids = registry ? registry->success_list() : SortedIds{};
    const auto success_count = static_cast<std::int64_t>(success_ids.size());
    const std::int64_t failed_count = registry ? static_cast<std::int64_t>(registry->failed_count()) : 0;
    const auto successful_with = [&](const char* flag) {
        return registry ? intersect(registry->warning_ids(flag), success_ids) : IdSet{};
    };
    const IdSet gpkg_ids = successful_with("gpkg_only");
    const IdSet shp_ids = successful_with("shp_only");
    const IdSet csv_ids = successful_with("csv_only");

    std::int64_t fs_count = 0, webmap_count = 0, webapp_count = 0, form_count = 0, view_count = 0;
    {
        std::lock_guard lock(state.threadLock);
        dedupe_by_id(state.fs_items);
        const IdSet view_ids = ids_in(state.view_items, success_ids);
        const IdSet tracking_ids = ids_in(state.tracking_services, success_ids);
        const auto& empty_svc_ids = state.confirmed_empty_services;
        fs_count = std::count_if(state.fs_items.begin(), state.fs_items.end(), [&](const RecordText& id) {
            return success_ids.contains(id) && !gpkg_ids.contains(id) && !shp_ids.contains(id) &&
                   !csv_ids.contains(id) && !view_ids.contains(id) && !tracking_ids.contains(id) &&
                   !empty_svc_ids.contains(id);
        });
        const auto ids_counted = [&](const std::vector<RecordText>& ids) {
            return static_cast<std::int64_t>(
                std::count_if(ids.begin(), ids.end(), [&](const RecordText& id) { return success_ids.contains(id); }));
        };
        webmap_count = ids_counted(state.webmap_items);
        webapp_count = ids_counted(state.webapp_items);
        form_count = count_in(state.form_items, success_ids);
        view_count = count_in(state.view_items, success_ids);
    }

    // 5. Size.
    const std::optional<std::uint64_t> size_bytes = backup_size(state_ptr);
    const std::string size_str = size_bytes ? _format_size(*size_bytes) : "unknown";

    // 6. Throughput advisory (not for a size the walk could not finish).
    try {
        if (size_bytes) add_throughput_advisory(state, *size_bytes);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "Antivirus advisory build failed");
    }

    // 7. Exclusions and types.
    tally::ReportFigures figures;
    figures.start_formatted = start_formatted;
    figures.now_formatted = now_formatted;
    figures.duration_str = duration_str;
    figures.size_str = size_str;
    figures.success_count = success_count;
    figures.failed_count = failed_count;
    figures.excl_counts = _compute_excluded_counts(state);
    figures.excluded_count = state.item_count.load() - success_count - failed_count;
    figures.type_counts = _build_type_counts(state, success_ids, fs_count, gpkg_ids, shp_ids, csv_ids, webmap_count,
                                             webapp_count, form_count, view_count);

    // 8. Final memory probe; its advisories reach the header through discovery_advisories.
    try {
        discovery::_check_memory_pressure(state_ptr, "post-backup (final)");
    } catch (const std::exception& e) {
        root().debug(std::string("Final memory check failed: ") + e.what());
    }

    // 9. Console summary.
    _print_console_summary(state, start_formatted, now_formatted, duration_str, size_str, fs_count, gpkg_ids, shp_ids,
                           csv_ids, webmap_count, webapp_count, form_count, view_count, failed_count, success_ids,
                           figures.excluded_count, tally::_run_scope_lines(state, *config));

    // 10. Report sections, in report order. What the console summary's texts freed goes back
    // first: the sections' texts would take fresh pages all over it, raising the run's peak.
    release_free_memory();
    for (const auto& writer : tally::report_writers()) writer.write(state, *config, figures);

    // 11. Closing warnings, from the registry's full flag sets.
    if (!registry) return;
    const auto warn = [](std::size_t n, const char* text) {
        if (n > 0) root().warning(std::to_string(n) + text);
    };
    warn(registry->warning_ids("gpkg_only").size(), " feature services exported to GeoPackage only");
    warn(registry->warning_ids("csv_only").size(), " feature services exported to CSV only");
    warn(registry->warning_ids("shp_only").size(), " feature services exported to shapefile only");
    warn(registry->failed_count(), " items failed to export");
    warn(registry->warning_ids("conn_failure_warning").size(), " items failed due to connection issues");
}

void _rb_build_results(const StatePtr& state, const ConfigPtr& config, StartTime start_time) {
    try {
        run_services().build_results_summary(state, config, start_time);
    } catch (const std::exception& e) {
        const std::string text = _sanitize_error(e.what());
        root().error("Results summary generation failed: " + text);
        _print(*state, "\nResults summary generation failed: " + text);
        bool empty;
        {
            std::lock_guard lock(state->threadLock);
            empty = state->results_log.empty();
        }
        if (empty) {
            const auto registry = state->item_registry;
            std::size_t full = 0, degraded = 0, failed = 0, unverified = 0;
            if (registry) {
                full = registry->fully_successful_count();
                degraded = registry->degraded_success_count();
                failed = registry->failed_count();
                try {
                    unverified = registry->unverified_success_ids().size();
                } catch (const std::exception&) {
                    unverified = 0;
                }
            }
            std::vector<std::string> chunks = {
                "Backup completed but summary generation failed: " + text + "\n",
                "Items discovered: " + std::to_string(state->item_count.load()) + "\n",
                "Successfully exported: " + std::to_string(full > unverified ? full - unverified : 0) +
                    " (full-fidelity)\n",
            };
            if (unverified != 0) chunks.push_back("Contents not confirmed: " + std::to_string(unverified) + "\n");
            if (degraded != 0) chunks.push_back("Exported in a degraded state: " + std::to_string(degraded) + "\n");
            chunks.push_back("Failed: " + std::to_string(failed) + "\n");
            std::lock_guard lock(state->threadLock);
            state->results_log = std::move(chunks);
        } else {
            note_incomplete_report(*state, text);
        }
        if (state->zip_validation_incomplete.load()) {
            std::lock_guard lock(state->threadLock);
            const bool present = std::any_of(state->results_log.begin(), state->results_log.end(), [](const std::string& c) {
                return c.find("validation did not complete") != std::string::npos;
            });
            if (!present)
                state->results_log.push_back(
                    "\nWARNING: Backup integrity (zip) validation did not complete, so this backup is NOT verified as "
                    "intact. Inspect the backup before relying on it.\n");
        }
    }
    _finalize_inventory(state, *config);
    try {
        _write_results_txt(*state);
    } catch (const std::exception& e) {
        _print(*state, std::string("\nResults.txt could not be written. Exception: ") + _sanitize_error(e.what()) + "\n");
    }
    try {
        remove_empty_folders(state->dirName);
    } catch (const std::exception&) {
        root().log_exception(logging::DEBUG, "remove_empty_folders failed");
    }
}

}  // namespace vellumir::conductor
