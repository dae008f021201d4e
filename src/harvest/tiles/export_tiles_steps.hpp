#pragma once
// The tile route's steps, shared by its two source files: one TileRoute per call of the route.

#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/text/pyfmt.hpp"
#include "export/detail.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/tiles/export_tiles.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <tuple>

namespace vellumir::harvest::tiles {

using nlohmann::json;
using pyfmt::py_lower;
using pyfmt::py_thousands;

// Ends the route at once with its value; never leaves the route's call.
struct EarlyReturn : std::exception {
    explicit EarlyReturn(RouteAnswer v = std::nullopt) : value(std::move(v)) {}
    const char* what() const noexcept override { return "tile route ended early"; }
    RouteAnswer value;
};

// The platform's tile-count ceiling, and the cache size above which the route does not try.
inline constexpr std::int64_t kPlatformTileLimit = 500000;
inline constexpr std::int64_t kPrecheckTileLimit = 1000000;

struct Definition {
    json resp;
    json export_tiles_allowed;
    json max_export_tiles_count;
    std::string edit_url;
};

struct Levels {
    std::string levels;
    std::int64_t start = 0;
    std::int64_t end = 23;
};

struct Submission {
    HttpResponse rsp;     // the response of the last submission
    json response;        // its decoded answer
    std::string levels;
    Params data;
    bool max_tiles_change = false;
};

class TileRoute {
public:
    TileRoute(StatePtr state, ConfigPtr config, PortalItem item, std::string folder_for_path)
        : state(std::move(state)), config(std::move(config)), item(std::move(item)),
          folder_for_path(std::move(folder_for_path)) {}

    RouteAnswer run();

    // ---- pre-checks ----
    void _check_referenced_service_agol();
    void _check_duplicate_and_non_hosted(const std::string& item_title);
    // ---- definition and temporary settings ----
    Definition _fetch_service_definition(const std::string& item_url);
    static Levels _determine_levels(const json& resp);
    bool _enable_export_if_needed(const json& export_tiles_allowed, const json& max_export_tiles_count,
                                  const std::string& edit_url);
    static std::string _tile_edit_result(const HttpResponse& response);
    std::string _allow_disallow(const std::string& value, const std::string& edit_url);
    std::string _max_tiles(const std::string& value, const std::string& edit_url);
    // ---- submission ----
    Submission _adjust_levels_and_submit(const std::string& url, Levels levels, const json& export_tiles_allowed,
                                         const json& max_export_tiles_count, const std::string& edit_url);
    static bool _is_unexportable_tile_error(const json& detail);
    static bool _is_unexportable_tile_error(const std::string& detail);
    void _save_metadata_only_for_unexportable_tile(const std::string& reason);
    // ---- status and polling ----
    // The submission's status; `sub.response` becomes the answer whose job the poller follows.
    std::string _get_export_status(Submission& sub, const std::string& url, bool export_allowed_change,
                                   const json& max_export_tiles_count, const std::string& edit_url);
    std::string _poll_for_job_completion(const json& response, const std::string& url, const Params& data);
    // A succeeded map-service job's package address: the "value" of the result resource that
    // results -> out_service_url -> paramUrl names, relative to the job's address.
    std::string _package_from_job_result(const json& job, const std::string& job_url);
    // ---- package ----
    std::pair<std::string, std::string> _build_download_path(const std::string& item_title);
    std::string _download_tile_package(const std::string& dl_url, const std::string& save_path);
    RouteAnswer _handle_download_result(const std::string& dl_result, const std::string& save_path);

    StatePtr state;
    ConfigPtr config;
    PortalItem item;
    std::string folder_for_path;

private:
    RouteAnswer guarded();
    RouteAnswer handle_error(const std::exception& err);
    void exit_cleanup();
    void fail_final(const std::string& console, bool console_locked, const std::string& warning,
                    const std::string& reason, const std::string& detail, const std::string& outcome);
    Params export_form(const std::string& url, const std::string& levels) const;
    // One submission within its tries: a passing refusal (429, 503) is asked again after the wait
    // it asked; one still refused hands the item on (hand_on_refusal) and ends the route.
    HttpResponse post_past_refusals(const std::string& url, const Params& form);
    // The first refusal queues the whole item for a later pass; another one fails it, its row
    // saying what the portal said.
    [[noreturn]] void hand_on_refusal(const Refusal& refusal);
    [[noreturn]] void stopped_on_refusal();
    std::string edit(const char* setting, const std::string& value, const std::string& edit_url, const char* source);
    void record_setting(const std::string& edit_url, const json& allowed, const json& limit, bool limit_only);
    std::string progress() const;  // "<item_no> of <item_count>"
};

// Helpers of both files.
using detail::replace_all;
// The answer's body as JSON; a response that declares no character set is read as UTF-8 (the
// decoder reads UTF-8 either way).
json decode(const HttpResponse& response);

}  // namespace vellumir::harvest::tiles
