#pragma once
// What every export route of the harvest deliverable shares: its constants, the three
// fallback-format records, the time limits the routes run under, and the result a route answers.

#include "companions/run/item_state.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/runtime/timeout.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {
class BackupState;
}

namespace vellumir::harvest {

// Why Item Export is refused for a service the account does not own.
inline constexpr std::string_view ITEM_EXPORT_NONOWNER_REASON =
    "ArcGIS restricts Export Item for a non-owned service to the item owner or a member assigned the default "
    "Administrator role";

// Every relationship type a relationship query asks for, joined by "," (45 names, in the
// portal's published order).
inline constexpr std::string_view ALL_RELATIONSHIP_TYPES =
    "Map2Service,WMA2Code,Map2FeatureCollection,MobileApp2Code,App2DependentApp,Data2App,Data2Map,Data2Scene,"
    "Data2Survey,Data2SurveyAddIn,FeatureService2WorkforceMap,Item2Mission,Item2Solution,Listed2ImplicitlyListed,"
    "Map2App,Map2StoryMapTheme,Scene2App,Service2Survey,Widget2App,Service2Data,Service2Report,Service2Service,"
    "Map2AppConfig,Map2IndoorsConfig,Item2Attachment,Item2Report,Listed2Provisioned,Style2Style,Service2Style,"
    "Survey2Service,Survey2Data,Service2Route,Area2Package,Map2Area,Service2Layer,Area2CustomPackage,TrackView2Map,"
    "SurveyAddIn2Data,WorkforceMap2FeatureService,Theme2Story,WebStyle2DesktopStyle,Solution2Item,APIKey2Item,"
    "Mission2Item,Notebook2WebTool";

// Job polling: how long an unfinished export job of an item that ran the server out of memory
// is watched, and how long any job may hang before the item goes to the other route.
inline constexpr double OOM_HANG_CAP_SECONDS = 1800;
inline constexpr double WEDGE_CROSS_ROUTE_SECONDS = 7200;

// Server error texts that explain nothing; never stored as an item's server error.
inline constexpr std::array<std::string_view, 6> CONTENTLESS_SERVER_ERRORS = {"failed", "fail",    "failure",
                                                                              "error",  "unknown", "unknown error"};

// Record-count parity: a shortfall is material above max(floor, min(pct of the live total,
// ceiling)) rows.
inline constexpr std::int64_t COUNT_ABS_FLOOR = 5;
inline constexpr double COUNT_PCT = 0.02;
inline constexpr std::int64_t COUNT_ABS_CEILING = 2000;
// Seconds before the live total is read again after a first count difference, and before a
// failed verification read of the live service is tried again.
inline constexpr double PARITY_RECOUNT_DELAY_S = 15;
inline constexpr double VERIFY_RETRY_DELAY_S = 10;

// The failure reason of an item the portal no longer has.
inline constexpr std::string_view ITEM_GONE_REASON =
    "No longer exists on the portal - found during discovery, but the portal now reports the item does not exist "
    "(deleted, or a stale search-index entry)";

// One fallback format's settings, so that one export step drives all three.
struct FallbackFormat {
    std::string_view fmt_id;         // the export format name passed to Export Item
    std::string_view label;          // the name in console and log lines
    std::string_view folder_name;    // the fallback folder that receives the files
    std::string_view file_ext;       // written after a "."
    bool is_zip;                     // the download must be a valid zip archive
    std::string_view count_attr;     // the run-state list a success appends the item to ...
    std::vector<PortalItem> BackupState::*count_list;  // ... which is this member
    std::string_view flag_attr;      // the warning flag set on success ...
    std::atomic<bool> ItemState::*flag;                // ... which is this member
    std::string_view result_label;   // the item's result text on success
    std::string_view trace_outcome;  // written after "outcome=" in the trace line
    int max_minutes;                 // the export job's time budget
};

extern const FallbackFormat FMT_SHP;
extern const FallbackFormat FMT_CSV;
extern const FallbackFormat FMT_GPKG;

// The time limit each export route runs under: the run's limit times `factor`, with `cancels`
// naming the routes whose workers for the same item the wrapper stops.
struct RouteTimeLimit {
    std::string_view operation;
    std::vector<std::string> cancels;
    double factor = 1.0;
};
const std::vector<RouteTimeLimit>& route_time_limits();
// The wrapper settings of one route; throws std::out_of_range for an operation not listed.
TimeLimit route_time_limit(std::string_view operation);

// What an export route answers: a final outcome text (the item's inventory result), or nothing
// when the item went onto a retry queue or another attempt already resolved it. Under the
// time-limit wrapper a caller may also receive "timeout".
class RouteResult {
public:
    static RouteResult queued() { return RouteResult(std::nullopt); }
    static RouteResult outcome(std::string text) { return RouteResult(std::move(text)); }
    static RouteResult timed_out() { return RouteResult(std::string(kTimeoutText)); }

    bool is_queued() const { return !text_.has_value(); }
    bool is_timeout() const { return text_ && *text_ == kTimeoutText; }
    // The outcome text; empty when queued.
    std::string text() const { return text_.value_or(std::string()); }
    const std::optional<std::string>& value() const { return text_; }

private:
    explicit RouteResult(std::optional<std::string> text) : text_(std::move(text)) {}
    std::optional<std::string> text_;
};

// Ends a route from one of its nested steps with the result it carries. Thrown and caught
// inside one route call only; not an ordinary error, so error guards inside the route let it pass.
struct EarlyReturn {
    RouteResult result;
};

}  // namespace vellumir::harvest
