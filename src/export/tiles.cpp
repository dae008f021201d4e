// Putting back the tile export settings a tile export raised: per service right after its export,
// and as a batch at the end of the run.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/state.hpp"
#include "companions/ledgers/tile_settings_left.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/redact.hpp"
#include "export/detail.hpp"
#include "export/finalize.hpp"

namespace vellumir::export_ {

using namespace detail;
using logging::root;

namespace {

constexpr double kTileBatchLimit = 300;
// Pauses before the end-of-run batch asks again for a restore the portal did not act on (the last
// one repeats); a longer Retry-After is honoured up to the cap. The batch asks again only while its
// pauses together stay inside the retry window, which leaves room for the requests within its time
// limit.
constexpr double kUnansweredRetryPauses[] = {5, 15, 30, 60};
constexpr double kTileRetryAfterCap = 60;
constexpr double kRetryWindow = 200;

// A restore step the service did not act on: no answer could be read (a dropped connection, a
// time-out, a cut body) or the server was throttled or failing (HTTP 429 or 5xx). Asking again
// may still put the service back; a refusal in the answer stands.
struct NotActedOn {
    bool any = false;
    double retry_after = 0;  // the longest Retry-After seen, in seconds
    std::vector<std::string> done;  // the settings the portal put back
};

// One admin edit request. True when the portal answered success.
bool send_edit(const StatePtr& state, const std::string& item_id, const std::string& edit_url, const char* setting,
               const char* label, const std::string& value, NotActedOn* not_acted) {
    Params form;
    if (auto token = token_for(*state, edit_url)) form.emplace_back("token", *token);
    form.emplace_back(setting, value);
    form.emplace_back("f", "json");
    const HttpResponse resp = post(*state, edit_url, std::move(form));
    if (not_acted && (resp.status == 429 || resp.status >= 500)) {
        not_acted->any = true;
        if (const auto seconds = retry_after_of(resp); seconds && *seconds > 0)
            not_acted->retry_after = std::max(not_acted->retry_after, *seconds);
    }
    const json answer = json_or_report(resp, std::string(label) + ":non_json:" + item_id, edit_url);
    if (is_success(answer)) {
        root().info(fmt::format("Reset {} for {}", setting, item_id));
        return true;
    }
    log_http_failure(component_logger(), std::string(label) + ":not_success:" + item_id,
                     {.method = "POST", .url = edit_url, .response = &resp});
    root().warning(
        sanitize_for_log(fmt::format("Failed to reset {} for {}: {}", setting, item_id, json_dumps(answer))));
    return false;
}

}  // namespace

namespace {

// One service's restore; `not_acted` notes the steps the service did not act on.
std::optional<bool> reset_one(const StatePtr& state, const std::string& item_id, const nlohmann::json& settings,
                              NotActedOn* not_acted) {
    if (!settings.is_object()) throw std::invalid_argument("tile settings entry for " + item_id + " is not a table");
    // The stored address still carries the token of the moment it was written; the current one
    // travels in the form instead.
    const std::string edit_url = without_token(text_of(member(settings, "edit_url")));
    if (edit_url.empty()) return std::nullopt;

    // Each step has its own guard: a failed first step never keeps the limit raised.
    bool failed = false;
    const auto step = [&](const std::string& setting, const char* label, const std::string& value) {
        try {
            if (!send_edit(state, item_id, edit_url, setting.c_str(), label, value, not_acted)) failed = true;
            else if (not_acted) not_acted->done.push_back(setting);
        } catch (const std::exception& e) {
            root().error("Failed to reset tile settings for " + item_id + ": " + sanitize_for_log(e.what()));
            failed = true;
            if (not_acted) not_acted->any = true;
        }
    };
    for (const auto& setting : tile_settings_to_restore(settings))
        step(setting, setting == "exportTilesAllowed" ? "reset_tile_export_allowed" : "reset_max_tiles",
             tile_setting_restore_value(settings, setting));
    return !failed;
}

}  // namespace

std::optional<bool> _reset_one_tile_service(const StatePtr& state, const std::string& item_id,
                                            const nlohmann::json& settings) {
    return reset_one(state, item_id, settings, nullptr);
}

namespace {

// The settings the portal put back are cleared in the run's table, so that the table says what is
// still raised: a later restore sends only the rest, and the report names only the rest.
void clear_restored(BackupState& state, const std::string& item_id, const std::vector<std::string>& done) {
    if (done.empty()) return;
    std::lock_guard lock(_capability_lock(state));
    auto& table = state.reset_tile_settings_dict;
    if (!table.is_object()) return;
    const auto entry = table.find(item_id);
    if (entry == table.end() || !entry->is_object()) return;
    for (const auto& setting : done) (*entry)[setting] = nullptr;
}

}  // namespace

namespace detail {

void _reset_tile_settings(const StatePtr& state) {
    std::vector<std::pair<std::string, json>> entries;
    {
        std::lock_guard lock(_capability_lock(*state));
        const auto& table = state->reset_tile_settings_dict;
        if (table.is_null() || table.empty()) return;
        if (!table.is_object()) throw std::invalid_argument("the tile settings table is not a table");
        for (auto it = table.begin(); it != table.end(); ++it) entries.emplace_back(it.key(), it.value());
    }
    int succeeded = 0;
    int failed = 0;
    // The end of the run is the last chance to put a service back: the services whose restore the
    // portal did not act on are asked again, all together, after a pause (or the server's
    // Retry-After, capped), for as long as the retry window allows; a refusal stands. A throttled
    // portal answers a few calls at a time, so a setting already put back is not sent again.
    // The window counts the batch's own pauses: time other threads move on a shared clock does not
    // shorten it.
    double paused = 0;
    std::vector<std::size_t> pending(entries.size());
    for (std::size_t i = 0; i < pending.size(); ++i) pending[i] = i;
    for (std::size_t round = 0; !pending.empty(); ++round) {
        const double pause = kUnansweredRetryPauses[std::min(round, std::size(kUnansweredRetryPauses) - 1)];
        std::vector<std::size_t> again;
        double retry_after = 0;
        std::vector<std::pair<std::size_t, NotActedOn>> unanswered;
        for (const std::size_t i : pending) {
            const auto& [item_id, settings] = entries[i];
            NotActedOn not_acted;
            const auto result = reset_one(state, item_id, settings, &not_acted);
            clear_restored(*state, item_id, not_acted.done);
            if (result == false && not_acted.any) {
                retry_after = std::max(retry_after, not_acted.retry_after);
                unanswered.emplace_back(i, std::move(not_acted));
                continue;
            }
            if (result == true) ++succeeded;
            if (result == false) ++failed;
        }
        const double wait = std::max(pause, std::min(retry_after, kTileRetryAfterCap));
        const bool ask_again = paused + wait <= kRetryWindow;
        for (auto& [i, not_acted] : unanswered) {
            if (!ask_again) {
                ++failed;
                continue;
            }
            for (const auto& setting : not_acted.done) entries[i].second[setting] = nullptr;
            again.push_back(i);
        }
        if (!again.empty()) {
            sleep_for(wait);
            paused += wait;
        }
        pending = std::move(again);
    }
    if (succeeded > 0 || failed > 0)
        root().info(fmt::format("Tile settings reset: {} succeeded, {} failed", succeeded, failed));
}

}  // namespace detail

TimedResult<void> reset_tile_settings(const StatePtr& state) {
    {
        std::lock_guard lock(_capability_lock(*state));
        const auto& table = state->reset_tile_settings_dict;
        if (table.is_null() || table.empty()) return TimedResult<void>{true};
    }
    return run_with_timeout<void>(timeout(kTileBatchLimit), timed_call(state, "reset_tile_settings"),
                                  [state](const CancelToken&) { _reset_tile_settings(state); });
}

}  // namespace vellumir::export_
