// The incremental window: which discovered items were created or edited in the last
// incremental_days days, judging hosted feature services by the newest edit of their layers
// (REST descriptions, then editor tracking) and everything else by the item's modified time.

#include "discovery/filters_detail.hpp"

#include "companions/item/item_types.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/run/token_routing.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/localization.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <ctime>
#include <stdexcept>

namespace vellumir::discovery::detail {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // therefore belong to the year before. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306
    // and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    // Integer division truncates toward zero, so negative years are shifted by 399 first to round
    // down: -1 gives era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before the month: 0 for March,
    // 31 for April, 61 for May.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The Gregorian calendar repeats every 400 years, which is 146097 days.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The machine's local calendar fields of an instant, as seconds of plain date-time arithmetic:
// two local date-times compare as their wall-clock readings do, across a change of UTC offset.
double local_fields_seconds(double epoch_seconds) {
    // floor, not truncation, keeps the fraction positive for instants before 1970: -0.5 splits
    // into -1 and 0.5. The fraction is added back at the end, so milliseconds survive.
    const double whole = std::floor(epoch_seconds);
    const auto t = static_cast<std::time_t>(whole);
    std::tm tm{};
    // localtime_r writes to the caller's own buffer, so threads do not overwrite each other's
    // fields.
    if (!localtime_r(&t, &tm)) throw std::runtime_error("the time cannot be converted to a local date-time");
    // From noon to the next noon is always 86400 here, even when the clocks went forward overnight
    // and only 23 hours passed. The result is not an epoch time and may only be compared with
    // other results of this function.
    return static_cast<double>(days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                               static_cast<unsigned>(tm.tm_mday))) *
               86400.0 +
           tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + (epoch_seconds - whole);
}

double edit_local(std::int64_t epoch_ms) { return local_fields_seconds(static_cast<double>(epoch_ms) / 1000.0); }

std::string date_text(std::int64_t epoch_ms) {
    return format_datetime_short(std::chrono::system_clock::time_point(std::chrono::milliseconds(epoch_ms)));
}

// A value as the messages write it: the text itself, "None" when missing.
std::string shown(const PortalItem& item, const std::string& value, const char* key) {
    if (!value.empty()) return value;
    const auto& raw = raw_field(item, key);
    return raw.is_null() ? "None" : pyfmt::py_str_value(raw);
}
std::string title_of(const PortalItem& item) { return shown(item, item.title, "title"); }
std::string type_of(const PortalItem& item) { return shown(item, item.type, "type"); }

std::string item_line(const PortalItem& item, const std::string& ending) {
    // The opening bracket is closed by the caller, so every `ending` has to begin with ")", as in
    // "Incremental: Roads (Feature Service) undetermined".
    return "Incremental: " + title_of(item) + " (" + type_of(item) + ending;
}

bool has_keyword(const PortalItem& item, const char* keyword) {
    return std::find(item.typeKeywords.begin(), item.typeKeywords.end(), keyword) != item.typeKeywords.end();
}

std::optional<std::int64_t> as_int(const nlohmann::json& v) { return json_integer(v); }

const nlohmann::json& member(const nlohmann::json& obj, const char* key) {
    // One shared null stands for anything missing, so lookups can be nested without checks: an
    // absent "editingInfo" makes its "lastEditDate" null too. Otherwise the answer refers into
    // `obj`, which has to outlive it.
    static const auto* null_value = new nlohmann::json();  // never destroyed
    if (!obj.is_object()) return *null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? *null_value : *it;
}

// The portal token goes to the portal's own hosts only (and never in the clear); a server proven
// federated with the portal gets its own server token, any other host none.
HttpResponse service_get(const StatePtr& state, const std::string& url, const Params& params, double limit) {
    auto gis = state->gis.get();
    const std::string portal = gis ? gis->url() : state->portal_url;
    // The test for an empty host keeps two addresses without a readable host from comparing equal
    // and being taken for the same server.
    const bool same_host = !url_host(url).empty() && url_host(url) == url_host(portal);
    const auto token = choose_token(*state, url, gis ? gis->token() : state->global_token.get());
    if (same_host || token.kind == TokenChoice::Kind::Portal) return _rest_get(state, url, params, limit);
    HttpSession standalone(1);
    HttpRequest req;
    req.url = url;
    req.params = params;
    // A server token is sent together with its Referer header. With any other kind the request
    // leaves with neither, so it can read only what that server gives to anonymous callers.
    if (token.kind == TokenChoice::Kind::Server) {
        req.params.emplace_back("token", token.token);
        req.headers = {{"Referer", token_referer(*state)}};
    }
    // Connecting and reading each get the full limit, so the whole call may take longer than
    // `limit`.
    req.connect_timeout = limit;
    req.read_timeout = limit;
    return standalone.request(req);
}

// One layer description read for its edit facts; the response is kept for the failure log.
struct LayerRead {
    std::optional<HttpResponse> response;
    nlohmann::json body;
};
void read_layer(const StatePtr& state, const std::string& layer_url, double limit, LayerRead& out) {
    // The response is stored before its body is parsed, so when json() throws the caller still has
    // it for the failure log. A return value would be lost with the exception, hence the out
    // parameter.
    out.response = service_get(state, layer_url, {{"f", "json"}}, limit);
    out.body = out.response->json();
}

void log_failure(const std::string& label, const std::string& url, const std::optional<HttpResponse>& response,
                 const std::exception& error) {
    HttpFailure failure;
    failure.method = "GET";
    failure.url = url;
    // A null response tells the log that the call failed before any answer arrived. Both pointers
    // borrow from the caller and are needed only during the log call.
    failure.response = response ? &*response : nullptr;
    failure.exception = &error;
    log_http_failure(module_logger(), label, failure);
}

std::string layer_url_of(const std::string& url, std::int64_t id) { return url + "/" + std::to_string(id); }

}  // namespace

std::optional<PortalItem> fetch_item(const StatePtr& state, const std::string& id, const std::string& description) {
    return _call_with_timeout(
        [state, id]() -> std::optional<PortalItem> {
            // The connection is read inside the task, so the call uses the one held when it runs.
            // A missing connection throws, which the incremental filter turns into keeping the
            // item.
            auto gis = state->gis.get();
            if (!gis) throw std::runtime_error("the run has no portal connection");
            return gis->get_item(id);
        },
        description, _API_TIMEOUT, state);
}

bool is_search_result_wrapper(const PortalItem& item) {
    // The deep scan's wrapped records carry the content status under this name, which the
    // portal's own item records never use.
    return item.raw.is_object() && item.raw.contains("content_status");
}

// Finds the newest edit of a service by listing its layers, reading each layer's lastEditDate and,
// when some layer lacks one, asking for the maximum of its edit date field. `last_edit` is the
// newest date seen, `partial` says that some layer stayed undated, and `no_layers` that nothing
// could be read. The finding carries its own copy of the item, so `given` stays intact if this
// throws.
LastEditFinding _determine_last_edit(const StatePtr& state, const PortalItem& given, const std::string& url) {
    auto& log = module_logger();
    LastEditFinding f;
    f.item = given;
    f.url = url;
    std::vector<std::int64_t> times;

    // A wrapped search record is swapped for the portal's full record, and the address is taken
    // from that record too. When the fetch answers nothing, the given record and address are used.
    if (is_search_result_wrapper(given)) {
        auto full = fetch_item(state, given.id, "content.get for date check (" + given.title + ")");
        if (full) {
            f.item = std::move(*full);
            f.url = f.item.url.empty() ? std::nullopt : std::optional<std::string>(f.item.url);
        }
    }
    const std::string title = f.item.title.empty() ? "?" : f.item.title;
    const std::string service = f.url.value_or("");

    // Client-library pass: this engine has no vendor object model, so the item offers no layer
    // objects and the REST pass does the work.
    log.debug("Incremental: checking " + title_of(f.item) + " via SDK");
    log.debug("Incremental: " + title_of(f.item) + " - no layers from SDK, trying REST");
    f.partial = true;

    // REST pass.
    if (!f.last_edit) {
        if (f.layer_ids.empty()) {
            std::optional<HttpResponse> response;
            try {
                response = service_get(state, service, {{"f", "json"}}, 30.0);
                const auto body = response->json();
                // Tables count as much as layers: an edit made only in a related table still makes
                // the service recent.
                for (const char* key : {"layers", "tables"}) {
                    const auto& list = member(body, key);
                    // An answer without these lists, such as an error body, adds no ids and leads
                    // to the no-layers exit below.
                    if (!list.is_array()) continue;
                    for (const auto& entry : list)
                        if (auto id = as_int(member(entry, "id"))) f.layer_ids.push_back(*id);
                }
            } catch (const std::exception& e) {
                log_failure("deep_scan_service_root:" + title, service, response, e);
            }
        }
        if (!f.layer_ids.empty()) {
            times.clear();
            // Starts out complete; a single layer without a date, or one that fails to read, turns
            // it back to partial.
            f.partial = false;
            for (const auto id : f.layer_ids) {
                // A fresh object for each layer keeps a failure from being logged with the
                // response of the layer before.
                LayerRead read;
                try {
                    read_layer(state, layer_url_of(service, id), 30.0, read);
                    if (auto t = as_int(member(member(read.body, "editingInfo"), "lastEditDate")))
                        times.push_back(*t);
                    else
                        f.partial = true;
                } catch (const std::exception& e) {
                    log_failure(fmt::format("deep_scan_layer_editing_info:{}:lid_{}", title, id),
                                layer_url_of(service, id), read.response, e);
                    f.partial = true;
                }
            }
            // Undated layers do not hold this back: with dates 1000 and 5000 and a third layer
            // undated, last_edit is 5000 and partial stays true.
            if (!times.empty()) f.last_edit = *std::max_element(times.begin(), times.end());
        }
        if (f.layer_ids.empty()) {
            log.warning(sanitize_for_log(item_line(f.item, ") undetermined - no layer IDs from SDK or REST")));
            // Set apart from partial because there are no layers to query or describe; the caller
            // keeps the item without comparing dates.
            f.no_layers = true;
            return f;
        }
    }

    // Editor-tracking pass.
    if (f.partial) {
        int undated = 0;
        for (const auto id : f.layer_ids) {
            const std::string layer_url = layer_url_of(service, id);
            LayerRead read;
            std::optional<HttpResponse> stats;
            try {
                read_layer(state, layer_url, 30.0, read);
                if (auto t = as_int(member(member(read.body, "editingInfo"), "lastEditDate"))) {
                    times.push_back(*t);
                    continue;
                }
                const auto& field_value = member(member(read.body, "editFieldsInfo"), "editDateField");
                const std::string field = field_value.is_string() ? field_value.get<std::string>() : "";
                // Without an edit date field there is nothing to query, so the layer counts as
                // undated straight away.
                if (field.empty()) {
                    ++undated;
                    continue;
                }
                // The server computes the maximum over all rows, so one small row comes back
                // instead of every feature.
                const nlohmann::json out_statistics = nlohmann::json::array(
                    {{{"statisticType", "max"}, {"onStatisticField", field}, {"outStatisticFieldName", "max_edit"}}});
                stats = service_get(state, layer_url + "/query",
                                    {{"where", "1=1"}, {"outStatistics", out_statistics.dump()}, {"f", "json"}}, 30.0);
                const auto answer = stats->json();
                const auto& features = member(answer, "features");
                std::optional<std::int64_t> max_edit;
                if (features.is_array() && !features.empty())
                    max_edit = as_int(member(member(features.front(), "attributes"), "max_edit"));
                // A layer without rows has no maximum, so a missing or null value counts as
                // undated.
                if (!max_edit) {
                    ++undated;
                    continue;
                }
                times.push_back(*max_edit);
                log.info(sanitize_for_log(
                    fmt::format("Incremental: {} layer {} - used MAX({})={}", title_of(f.item), id, field, *max_edit)));
            } catch (const std::exception& e) {
                const std::string label = fmt::format("deep_scan_editor_tracking:{}:lid_{}", title, id);
                // `stats` is filled once the query has been answered, so a later failure is logged
                // against the query address and an earlier one against the layer's.
                if (stats)
                    log_failure(label, layer_url + "/query", stats, e);
                else
                    log_failure(label, layer_url, read.response, e);
                ++undated;
            }
        }
        if (!times.empty()) f.last_edit = *std::max_element(times.begin(), times.end());
        // Replaces the verdict of the REST pass. If two of three layers had dates and the third
        // now gets one from its maximum, `undated` is 0 and the finding is complete.
        f.partial = undated > 0;
    }
    return f;
}

// Serves the log only: it reads the layers once more, with a shorter limit, to show why a service
// stayed undetermined. Nothing it finds changes whether the item is kept.
void _describe_layer_dates(const StatePtr& state, const PortalItem& item, const std::string& url,
                           const std::vector<std::int64_t>& layer_ids) {
    auto& log = module_logger();
    try {
        std::string detail;
        for (const auto id : layer_ids) {
            std::string entry;
            try {
                LayerRead read;
                read_layer(state, layer_url_of(url, id), 15.0, read);
                const auto edit = as_int(member(member(read.body, "editingInfo"), "lastEditDate"));
                const auto& field = member(member(read.body, "editFieldsInfo"), "editDateField");
                // The type is tested first because get<std::string>() throws on any other kind of
                // value.
                const bool tracking = field.is_string() && !field.get<std::string>().empty();
                entry = fmt::format("layer {}: lastEditDate={}, editorTracking={}", id,
                                    edit ? std::to_string(*edit) : "None", pyfmt::py_bool(tracking));
            } catch (const std::exception&) {
                entry = fmt::format("layer {}: query failed", id);
            }
            detail += (detail.empty() ? "" : "; ") + entry;
        }
        log.warning(sanitize_for_log(item_line(
            item, fmt::format(") has {} layer(s), partial/no lastEditDate. Detail: {}", layer_ids.size(), detail))));
    } catch (const std::exception& e) {
        log.warning(sanitize_for_log(item_line(item, ") undetermined (diagnostic failed: " + _sanitize_error(e) + ")")));
    }
}

// Works within the vector it is given and returns it shortened. An item whose date cannot be
// established is kept, so a failed lookup makes the backup larger, not incomplete. The helpers
// build on each other: retain_dated and undetermined_item go through include, which refreshes the
// record on a full scan, and include ends in keep.
Items _apply_incremental_filter(const StatePtr& state, const BackupConfig& config, Items items) {
    auto& log = module_logger();
    const std::string days = seconds_text(config.incremental_days);
    // With NaN every comparison against the cutoff would be false, and old and recent items alike
    // would be dropped as outside the window.
    if (!std::isfinite(config.incremental_days)) throw std::invalid_argument("incremental_days is not a number");
    // A quarter of a day is added as slack: 7 days reach back 7.25 * 86400 = 626400 seconds, so an
    // edit 7 days and 5 hours old still counts. Both sides of the comparison must come from
    // local_fields_seconds, or they would differ by the UTC offset.
    const double cutoff = local_fields_seconds(wall_now()) - (config.incremental_days + 0.25) * 86400.0;

    // Items that stay are compacted to the front of `items` (see _filter_only_authoritative):
    // `kept` counts them, and the slots before `kept` never hold an item not yet visited.
    std::size_t kept = 0;
    auto keep = [&](PortalItem&& item) {
        // While nothing has been dropped, the item already sits in its target slot, and moving it
        // onto itself could empty it. If item 0 was dropped, item 1 moves to slot 0.
        if (&item != &items[kept]) items[kept] = std::move(item);
        ++kept;
    };
    print_console(state, "\nSearching for items created or edited in the past " + days + " days.");
    log.info("Differential backup for items edited in past " + days + " days");
    log.info(fmt::format("Incremental settings: full_scan={}, backup_hflv_data={}, item_types={}, total_items={}",
                         pyfmt::py_bool(config.full_scan), pyfmt::py_bool(config.backup_hflv_data), config.item_types,
                         items.size()));

    // Title and type of each undetermined item, for the closing list; the items themselves move on.
    std::vector<std::pair<std::string, std::string>> undetermined;
    // Counts the items kept without a date check, so the closing total does not present them as
    // matches.
    std::size_t pass_through = 0;
    bool hosted_seen = false, hosted_dated = false;
    const std::size_t total = items.size();
    double last_heartbeat = wall_now();

    // Taken by value so that the item has left its slot before keep writes to the vector, possibly
    // to that same slot.
    auto include = [&](PortalItem item) {
        if (config.full_scan) {
            try {
                log.debug(sanitize_for_log("Incremental: content.get refresh for " + item.title + " (" + item.id + ")"));
                auto fresh = fetch_item(state, item.id, "content.get(" + item.id + ")");
                // A refresh that answers nothing or fails leaves the record at hand in place; the
                // item is kept either way.
                if (fresh) item = std::move(*fresh);
            } catch (const std::exception& e) {
                log.warning("Full scan refresh failed for " + item.id + ": " + _sanitize_error(e));
            }
        }
        keep(std::move(item));
    };
    auto undetermined_item = [&](PortalItem&& item) {
        // The texts are taken before the item is moved on, because they cannot be read from it
        // afterwards.
        undetermined.emplace_back(title_of(item), type_of(item));
        include(std::move(item));
    };
    auto retain_dated = [&](PortalItem&& item, std::int64_t edit_ms) {
        const std::string line = title_of(item) + " (" + type_of(item) + ") [last edit " + date_text(edit_ms) + "]";
        print_console(state, line);
        if (log.is_enabled_for(logging::INFO)) log.info(sanitize_for_log(line));
        include(std::move(item));
    };
    // Settings read for every item, lowered once.
    const bool sd_as_items = lower(config.get_sd) == "yes";
    const bool feature_services_only = lower(config.item_types) == "feature services only";

    std::size_t p = 0;
    std::string progress;  // one buffer for every item's progress text
    // However an item leaves the loop (a drop is a `continue`), its slot is freed at once unless
    // it now holds a kept item: see release_dropped.
    struct ReleaseUnlessKept {
        PortalItem& item;
        std::size_t index;
        const std::size_t& kept;
        ~ReleaseUnlessKept() {
            if (index >= kept) release_dropped(item);
        }
    };
    for (auto& item : items) {
        ++p;
        // Declared ahead of every `continue`, so each way out of the body passes through it. The
        // index is p - 1 because p has already been advanced.
        const ReleaseUnlessKept release{item, p - 1, kept};
        // Stands outside the try block below, whose handler would otherwise risk counting a
        // cancellation as one more undetermined item.
        if (_is_cancelled(state)) throw CancelledInterrupt("Cancelled during incremental filter");
        progress.clear();
        fmt::format_to(std::back_inserter(progress), "Scanning items {}/{}", p, total);
        publish_scan_progress(state, progress,
                              "Both set_scan_progress and direct attribute fallback failed during incremental filter");
        if (wall_now() - last_heartbeat >= kHeartbeatSeconds) {
            log.info(sanitize_for_log(fmt::format("Incremental scan progress: {}/{} (current: {} [{}])", p, total,
                                                  item.title.empty() ? "?" : item.title,
                                                  item.type.empty() ? "?" : item.type)));
            last_heartbeat = wall_now();
        }
        try {
            // Comes before the exclusion tests, so an item with the marker in its title is dropped
            // even when its id or type is excluded.
            if (item.title.find(kTempMarker) != std::string::npos) continue;
            const std::string& type = item.type;
            // Only the item's type is lowered here, so the entries of exclude_types must already
            // be lower case to match.
            const bool excluded_type = !state->exclude_types.empty() &&
                                       std::find(state->exclude_types.begin(), state->exclude_types.end(), lower(type)) !=
                                           state->exclude_types.end();
            const bool sd_pass = same_item_type(type, "Service Definition") && !sd_as_items;
            const bool excluded_id = !config.exclude_ids.empty() && std::find(config.exclude_ids.begin(),
                                                                              config.exclude_ids.end(),
                                                                              item.id) != config.exclude_ids.end();
            // Excluded items stay in the list: this step judges dates only. They use keep directly
            // and so skip both the date check and the full-scan refresh.
            if (excluded_type || sd_pass || excluded_id) {
                keep(std::move(item));
                ++pass_through;
                continue;
            }
            const bool hosted = same_item_type(type, "Feature Service") && has_keyword(item, "Hosted Service");
            const bool view = hosted && has_keyword(item, "View Service");
            // A view is judged by its layers only when backup_hflv_data is set; otherwise it falls
            // through to the modified date, as services that are not hosted do.
            if (hosted && (!view || config.backup_hflv_data)) {
                if (item.url.empty()) {
                    log.warning(sanitize_for_log(item_line(item, ") undetermined - no service URL")));
                    undetermined_item(std::move(item));
                    continue;
                }
                hosted_seen = true;
                // The item stays in its slot during this call, so the outer handler can still keep
                // it if the call throws. From here on `finding.item` is the one to use, as it may
                // be the refreshed record.
                auto finding = _determine_last_edit(state, item, item.url);
                if (finding.no_layers) {
                    undetermined_item(std::move(finding.item));
                    continue;
                }
                const bool recent = finding.last_edit && edit_local(*finding.last_edit) > cutoff;
                // One recent layer settles the matter, because an undated layer could only make
                // the service newer. With a 7-day window, one layer edited 30 days ago and another
                // undated, the newer edit may be hidden, so the item is kept as undetermined.
                if (finding.partial && !recent) {
                    _describe_layer_dates(state, finding.item, finding.url.value_or(""), finding.layer_ids);
                    undetermined_item(std::move(finding.item));
                    continue;
                }
                if (!finding.last_edit) {
                    log.warning(sanitize_for_log(item_line(finding.item, ") undetermined - no layer edit dates were collected")));
                    undetermined_item(std::move(finding.item));
                    continue;
                }
                // Set for old services as well, since it records that dates are available at all.
                // A fully dated service without a recent edit is dropped by the `continue` that
                // follows.
                hosted_dated = true;
                if (recent) retain_dated(std::move(finding.item), *finding.last_edit);
                continue;
            }
            // Modification-date rule.
            if (!same_item_type(type, "Feature Service") && feature_services_only) continue;
            try {
                const auto& modified = raw_field(item, "modified");
                // These throws land in the handler just below, which keeps the item. Reading a
                // missing date as 0 would instead place it in 1970 and drop it silently.
                if (modified.is_null()) throw std::runtime_error("No modified date available");
                if (!modified.is_number()) throw std::runtime_error("modified is not a number: " + modified.dump());
                const auto read = json_integer(modified);
                if (!read) throw std::runtime_error("modified is out of range: " + modified.dump());
                const auto ms = *read;
                // An item that fails this test is dropped simply by not being kept. A Map Area is
                // dropped here even when it was modified recently.
                if (edit_local(ms) > cutoff && !same_item_type(type, "Map Area")) retain_dated(std::move(item), ms);
            } catch (const std::exception& e) {
                log.warning(sanitize_for_log(item_line(item, ") undetermined - modified date check failed: " +
                                                                  _sanitize_error(e))));
                undetermined_item(std::move(item));
            }
        } catch (const std::exception& e) {
            log.warning(sanitize_for_log(item_line(item, ") undetermined - outer exception: " + _sanitize_error(e))));
            undetermined_item(std::move(item));
        }
    }

    publish_scan_progress(state, "", "Could not clear scan_progress on incremental filter exit");
    // Stored even when it is zero, so the state always carries the count of the latest filter run.
    state->incremental_undetermined_count.store(static_cast<int>(undetermined.size()));
    if (!undetermined.empty()) {
        // With 20 items kept, 3 undetermined and 5 passed through, 12 matched. The counts are made
        // signed first because a size_t difference would wrap instead of going negative.
        const auto matched = static_cast<std::int64_t>(kept) -
                             static_cast<std::int64_t>(undetermined.size()) - static_cast<std::int64_t>(pass_through);
        print_console(state, fmt::format("\n{} item(s) matched the incremental window. {} item(s) could not be "
                                         "date-checked and were included as a precaution.",
                                         matched, undetermined.size()));
        log.info(fmt::format("Incremental filter: {} matched, {} undetermined (included defensively)", matched,
                             undetermined.size()));
        for (const auto& [title, type] : undetermined) {
            // Each line has its own handler, so one entry that fails to print does not suppress
            // the rest of the list.
            try {
                const std::string line =
                    "***Last edit date could not be determined for: " + title + " (" + type + "), added to backup list.";
                print_console(state, line);
                log.warning(sanitize_for_log(line));
            } catch (const std::exception&) {
            }
        }
    }
    // A single hosted service with a date is enough to suppress this warning, and a run without
    // hosted services says nothing about the portal.
    if (!config.is_agol && hosted_seen && !hosted_dated) {
        const std::string text =
            "WARNING: No hosted Feature Services returned edit dates. Your Portal may not have an object store "
            "configured. All Feature Services will be included in every incremental backup regardless of when they "
            "were last edited.";
        print_console(state, "\n" + text);
        log.warning(text);
    }
    // Cuts off the slots behind the kept items, which hold only moved-from or released records.
    items.resize(kept);
    // Passed-through and undetermined items count too, so the exception below means that nothing
    // at all was kept, not merely that no edit fell within the window.
    if (!items.empty()) return items;
    const std::string message =
        "No items matching the parameters have been created or edited in the past " + days + " days.";
    print_console(state, message);
    log.info(message);
    throw NoItemsWarning(message);
}

}  // namespace vellumir::discovery::detail
