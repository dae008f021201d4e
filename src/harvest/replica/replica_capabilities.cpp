// The replica route's temporary capabilities: what one compatibility stage adds to the service
// for one attempt, through the capability ledger, and the immediate undoing of a stage that
// could not be applied. Records carry this call's owner token, so a restore never undoes the
// change of another attempt at the same item.

#include "harvest/replica/replica_route.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"
#include "export/capabilities.hpp"
#include "harvest/shared/detail.hpp"
#include "harvest/shared/trace.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vellumir::harvest {

namespace {

constexpr double kServerErrorPauseS = 2;  // also the pause between two restore attempts

// Judges the answer by its wording. The text is lowercased first, so the markers must be lowercase
// too. The two code forms match a 403 printed with single or with double quotes, each with one
// space after the colon: "{'Code': 403}" counts, a message with none of the words does not.
bool is_permission_refusal(const std::string& answer) {
    const std::string lowered = detail::ascii_lower(answer);
    for (const char* marker : {"permission", "privilege", "not authorized", "forbidden", "'code': 403", "\"code\": 403"})
        if (lowered.find(marker) != std::string::npos) return true;
    return false;
}

// The restore of this call's own record (the ledger takes its own lock).
void restore_own_change(ReplicaContext& ctx, const std::string& service_url) {
    export_::inline_sync_extract_reset(ctx.state, ctx.state->reset_capabilities_dict, ctx.item_id, service_url,
                                       ctx.owner_token);
}

}  // namespace

// The counter keeps two tokens apart even when one item gets both in the same millisecond. For
// item "ab" at 1700000000.5 s the first token is "replica:ab:1700000000500:1" and the next ends in
// ":2".
std::string new_replica_owner_token(const std::string& item_id) {
    static std::atomic<std::uint64_t> next{0};
    return "replica:" + item_id + ":" + std::to_string(static_cast<std::int64_t>(wall_now() * 1000)) + ":" +
           std::to_string(++next);
}

// Tries the stage once, and a second time only if the service answered with a 500. A stage that
// took effect returns at once; otherwise this call's own change is restored and the result carries
// the last answer, an empty change mark and whether that answer was a permission refusal.
CapabilityStage _ensure_capabilities(ReplicaContext& ctx, const std::string& service_url,
                                     const std::string& capabilities_initial, std::optional<bool> sync_enabled,
                                     const std::vector<std::string>& additional_capabilities) {
    // The sorted copy serves the log text alone; the service call gets the names in the caller's
    // order.
    std::vector<std::string> sorted_names = additional_capabilities;
    std::ranges::sort(sorted_names);
    const std::string names = pyfmt::py_list(sorted_names);
    // An empty return means the stage is not in place, with the reason left in ctx.reset, where
    // the retry test and the permission test below read it.
    auto attempt = [&](const char* sep) -> std::optional<CapabilityStage> {
        try {
            ctx.reset = export_::enable_replica_capabilities(ctx.state, ctx.item_id, service_url, capabilities_initial,
                                                             sync_enabled, additional_capabilities, ctx.owner_token);
        } catch (const std::exception& e) {
            // This text holds neither "500" nor a permission marker, so an exception leads
            // straight to the final restore, with no retry and no permission verdict.
            ctx.reset = "req exception";
            logger().error("Could not apply replica capabilities " + names + " for " + ctx.item.title + sep +
                           demangled_type_name(e) + ": " + _sanitize_error(e));
            return std::nullopt;
        }
        // Only a real change yields a mark; "already available" gives an empty one, since there is
        // nothing to undo later.
        if (ctx.reset == "changed") return CapabilityStage{ctx.reset, "changed_" + ctx.item_id, false};
        if (ctx.reset == "already available") return CapabilityStage{ctx.reset, "", false};
        return std::nullopt;
    };

    if (auto done = attempt(": ")) return *done;
    if (ctx.reset.find("500") != std::string::npos) {
        // Cancellation skips the pause only; the restore below still runs, so a half-applied
        // change is not left because the run is ending.
        if (!ctx.state->is_cancelled()) sleep_for(kServerErrorPauseS);
        try {
            restore_own_change(ctx, service_url);
        } catch (const std::exception& e) {
            logger().debug("Capability reset before the retry failed for " + ctx.item_id + ": " + _sanitize_error(e));
        }
        if (auto done = attempt(" on retry: ")) return *done;
    }
    // Also reached after a failed retry. An error here is only logged, so the caller still gets
    // the service's answer to the stage rather than the restore's error.
    try {
        restore_own_change(ctx, service_url);
    } catch (const std::exception& e) {
        logger().debug("Capability reset after stage-update failure failed for " + ctx.item_id + ": " +
                       demangled_type_name(e) + ": " + _sanitize_error(e));
    }
    return {ctx.reset, "", is_permission_refusal(ctx.reset)};
}

// The ledger lock covers just this look and is released on return, before a caller goes on to the
// restore.
bool _holds_own_capability_record(const ReplicaContext& ctx) {
    auto& st = *ctx.state;
    std::lock_guard ledger(st.capability_ledger_lock);
    const auto it = st.reset_capabilities_dict.find(ctx.item_id);
    if (it == st.reset_capabilities_dict.end()) return false;
    // A plain legacy text, or a record without an owner, belongs to nobody in particular.
    if (!it->is_object()) return true;
    const auto owner = it->find("owner_token");
    // The end test must come first, as it guards both dereferences. A record with another
    // attempt's token gives false.
    return owner == it->end() || owner->is_null() || *owner == ctx.owner_token;
}

// Returns an empty text when nothing of this call's is left to undo, else the caller's own mark
// unchanged, so that the change still counts as pending.
std::string _reset_capabilities(ReplicaContext& ctx, const std::string& internal_sync_changed,
                                const std::string& service_url) {
    if (!_holds_own_capability_record(ctx)) return "";
    std::optional<std::string> status;
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            status = export_::inline_sync_extract_reset(ctx.state, ctx.state->reset_capabilities_dict, ctx.item_id,
                                                        service_url, ctx.owner_token);
        } catch (const std::exception& e) {
            status = "req exception";
            logger().debug("Exact capability reset attempt failed for " + ctx.item_id + ": " + demangled_type_name(e) +
                           ": " + _sanitize_error(e));
        }
        // The ledger decides before the status does: once the record is gone the restore is done,
        // even if the attempt threw.
        if (!_holds_own_capability_record(ctx) || status == "reset success") return "";
        // A second try is kept for other failures; these two answers end the loop at once.
        if (status == "reset conflict" || status == "reset in progress") break;
        if (attempt == 0 && !ctx.state->is_cancelled()) sleep_for(kServerErrorPauseS);
    }
    if (status == "reset conflict")
        logger().error(ctx.item.title +
                       ": exact capability restoration was skipped because the service no longer matches the temporary "
                       "state this backup applied; the current administrator change was preserved.");
    return internal_sync_changed;
}

}  // namespace vellumir::harvest
