#pragma once
// Internals shared by the courier sources and reached by its tests. Not for other deliverables.

#include "courier/courier.hpp"
#include "companions/run/item_state.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellumir::courier::detail {

// ---- Item fields as the pipeline reads them ----

// "None" for an item field: the portal's record (`raw`) lacks it or holds null. An item built
// without a record (raw empty) has every field.
bool field_is_none(const PortalItem& item, const char* key);
// A line's time stamp: "[HH:MM:SS]" in local time on the replaceable clock.
std::string stamp();
// "(item <n> of <N>)" with the progress counter as it stands.
std::string position(const BackupState& state);
// The first `n` characters of a text.
std::string first_chars(const std::string& text, std::size_t n);
// An "ITEM_TRACE: " line for the item on the courier's logger.
void trace(const PortalItem& item, std::string_view event, std::string_view detail_text = {});
// Writes the item's inventory row and flushes it to the file.
void write_row(const StatePtr& state, const PortalItem& item, const std::string& result, const CsvWriterPtr& csv_writer,
               const CsvFilePtr& csv_file);

// ---- Stages of process_item, in order ----

std::optional<PortalItem> _process_item_setup(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                              const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file);
ContentCategory _get_content_category(const PortalItem& item);
bool _process_item_exclusions(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                              const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file, const GroupItems& group_items_to_exclude);
std::optional<PortalItem> _process_item_full_scan_refresh(const StatePtr& state, const ConfigPtr& config,
                                                          const PortalItem& item, const CsvWriterPtr& csv_writer,
                                                          const CsvFilePtr& csv_file);
bool _process_item_post_refresh_exclusions(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                           const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file,
                                           const GroupItems& group_items_to_exclude, const std::string& folder_for_path);
void _process_item_protect(const StatePtr& state, const PortalItem& item);
std::optional<std::string> _process_item_type_routing(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                                      int turn, const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file,
                                                      const std::string& folder_for_path);
std::optional<std::string> _route_feature_service(const StatePtr& state, const ConfigPtr& config, const PortalItem& item,
                                                  int turn, const CsvWriterPtr& csv_writer, const CsvFilePtr& csv_file,
                                                  const std::string& folder_for_path);
// The handler of an ordinary error that escaped a stage; `error` is the in-flight exception.
void _process_item_error(const StatePtr& state, const PortalItem& item, int turn, const std::exception_ptr& error);

// ---- The export loop ----

// What one export loop shares with its tasks, which may outlive it.
struct LoopContext {
    StatePtr state;
    ConfigPtr config;
    CsvWriterPtr csv_writer;
    CsvFilePtr csv_file;
    GroupItems group_items_to_exclude;
    std::function<bool()> cancel_check;  // the host's check as it stood when the loop started
    // The host's standard-output hooks, read once when the pool is set up.
    std::function<void(const std::string&)> stdout_callback;
    std::function<std::optional<std::uint64_t>(std::function<void(const std::string&)>)> register_stdout;
    std::function<void(std::uint64_t)> unregister_stdout;

    bool is_cancelled() const;
    // Runs `fn` with the calling thread's standard output attached to the host for its duration.
    void with_stdout_routing(const std::function<void()>& fn) const;
};

// The early-retry steps, one task each on the loop's pool.
void _early_retry_static_json(const LoopContext& ctx, const PortalItem& item);
void _escalate_to_find_bad_features(const LoopContext& ctx, const PortalItem& item);
void _early_retry_export_fs(const LoopContext& ctx, const PortalItem& item);
void _early_retry_replica(const LoopContext& ctx, const PortalItem& item);
void _early_retry_find_bad_features(const LoopContext& ctx, const PortalItem& item);
void _early_retry_shp_csv(const LoopContext& ctx, const PortalItem& item);

// ---- Shared with the export loop ----

bool _disk_should_stop(const StatePtr& state, const ConfigPtr& config);
GroupItems _effective_group_exclusions(const StatePtr& state, const GroupItems& group_items_to_exclude);

}  // namespace vellumir::courier::detail
