// The replica route's compatibility ladder: capability stages tried in a fixed order, each with
// up to three request variants (as planned, with the service extent as geometry, holding the
// temporary capabilities until the job completes), every temporary change undone after its
// attempt, and the hand-over to Item Export when no variant produced a replica.

#include "harvest/replica/replica_route.hpp"

#include "companions/run/state.hpp"
#include "companions/runtime/server_words.hpp"
#include "companions/text/pyfmt.hpp"
#include "export/capabilities.hpp"
#include "harvest/outcomes/outcomes.hpp"
#include "harvest/shared/trace.hpp"

#include <mutex>
#include <set>
#include <sstream>

namespace vellumir::harvest {

namespace {

// The requested names are what the stage wants present, not what it adds; planning subtracts those
// the service already has.
struct StageCandidate {
    const char* name;
    std::vector<std::string> requested;
};

// The order of the rows is the order of the attempts, with the stage that changes nothing first.
// The table is never destroyed, so references to it stay valid until the process ends.
const std::vector<StageCandidate>& stage_candidates() {
    static const auto* table = new std::vector<StageCandidate>{
        {"unchanged", {}},
        {"Extract only", {"Extract"}},
        {"Sync only", {"Sync"}},
        {"Extract + Sync", {"Extract", "Sync"}},
    };
    return *table;
}

std::string trim_blanks(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// One signal is enough, including the closing of capability changes, since a stage may need one.
// cancel_event may be null and is tested before use.
bool ladder_cancelled(const ReplicaContext& ctx) {
    const auto& st = *ctx.state;
    return st._capability_mutations_closed.load() || st._cancelled.load() ||
           (ctx.cancel_event && ctx.cancel_event->is_set()) || st.is_cancelled();
}

// Ends the in-flight entry before throwing. Unlike the ladder's normal end, it does not put the
// item on the Item Export queue.
[[noreturn]] void cancelled_exit(ReplicaContext& ctx, const char* outcome) {
    _cleanup_in_process(ctx);
    _trace(logger(), ctx.item, "EXIT_REPLICA", outcome);
    throw EarlyReturn{RouteResult::queued()};
}

}  // namespace

// Nothing is ever removed from the original capabilities, so "only" in a stage name means that
// only this name is asked for. With "Query,Extract", "Extract only" leads to the same set as
// "unchanged" and is dropped, "Sync only" adds Sync, and "Extract + Sync" then repeats that set
// and is dropped, leaving two stages. With "Query" alone all four remain. The parsed names are
// also handed back through original_tokens.
std::vector<ReplicaStage> plan_replica_stages(const std::optional<std::string>& capabilities_initial,
                                              std::set<std::string>& original_tokens) {
    original_tokens.clear();
    if (capabilities_initial) {
        std::stringstream names(*capabilities_initial);
        // Blank parts are dropped and the rest trimmed, so "Query, ,Sync " gives two names.
        for (std::string name; std::getline(names, name, ',');)
            if (auto t = trim_blanks(name); !t.empty()) original_tokens.insert(t);
    }
    std::vector<ReplicaStage> stages;
    std::set<std::set<std::string>> seen_targets;
    for (const auto& candidate : stage_candidates()) {
        ReplicaStage stage{candidate.name, {}};
        std::set<std::string> target = original_tokens;
        for (const auto& name : candidate.requested)
            if (!original_tokens.contains(name)) {
                stage.additions.push_back(name);
                target.insert(name);
            }
        // The sets compare by content, so a stage that would leave the service as an earlier one
        // did is skipped. It follows that each stage after the first has at least one addition.
        if (!seen_targets.insert(target).second) continue;
        stages.push_back(std::move(stage));
    }
    return stages;
}

// Returns the finished response, or nullopt once the item has been handed to Item Export, so the
// caller must not queue it again. Cancellation and other endings of the route leave as exceptions.
std::optional<nlohmann::ordered_json> _run_replica_ladder(ReplicaContext& ctx, std::string item_url,
                                                          const std::string& item_title, const ReplicaPlan& plan) {
    auto& st = *ctx.state;
    const PortalItem& item = ctx.item;
    const std::string service_url = plan.service_url.value_or("");
    const auto stages = plan_replica_stages(plan.capabilities_initial, ctx.original_tokens);
    bool env_valid = false;
    if (plan.env && plan.env->is_object() && !plan.env->empty()) {
        env_valid = true;
        // Planning can deliver an extent whose corners are null, so having the keys is not enough;
        // one null corner makes the geometry variant unavailable.
        for (const char* key : {"xmin", "ymin", "xmax", "ymax"})
            if (!plan.env->contains(key) || (*plan.env)[key].is_null()) env_valid = false;
    }

    std::optional<nlohmann::ordered_json> completed_response;
    std::string last_compatibility;
    bool mutation_permission_failure = false;
    bool stop_ladder = false;

    for (const auto& stage : stages) {
        // These three flags belong to one stage and start afresh for the next, whereas item_url is
        // carried on from attempt to attempt.
        bool include_geometry = false;
        bool held_retry_used = false;
        // Where is_agol is false, the added capabilities are held from the first attempt.
        // Otherwise they are first given back once the job is accepted, and held only on a retry.
        bool hold_until_completion = !st.is_agol;
        // Each continue below can happen once per stage, because it sets a flag that its own
        // condition excludes. That bounds the loop to three attempts.
        for (;;) {
            if (ladder_cancelled(ctx)) cancelled_exit(ctx, "outcome=cancelled_before_capability_stage");
            std::string internal_sync_changed;
            bool mutation_applied = false;
            if (!stage.additions.empty()) {
                const CapabilityStage applied = _ensure_capabilities(ctx, service_url, plan.capabilities_initial.value_or(""),
                                                                     plan.sync_enabled, stage.additions);
                internal_sync_changed = applied.internal_sync_changed;
                // Both accepted results mean that the capabilities are there; any other result
                // ends this stage without a submit. A lack of permission ends the whole ladder,
                // because each later stage would need a change too.
                if (applied.reset != "changed" && applied.reset != "already available") {
                    last_compatibility = stage.name + " could not be applied: " + server_words(applied.reset);
                    mutation_permission_failure = applied.permission_failure;
                    if (applied.permission_failure) stop_ladder = true;
                    break;
                }
                // "already available" leaves this false: nothing was changed here, so there is no
                // early reset that a later failure could be put down to.
                mutation_applied = applied.reset == "changed";
                if (mutation_applied) export_::touch_capability_change(ctx.state, ctx.item_id);
            }
            logger().info(item.title + ": createReplica compatibility stage=" + stage.name +
                          " geometry=" + pyfmt::py_bool(include_geometry) +
                          " hold_until_completion=" + pyfmt::py_bool(hold_until_completion));

            std::optional<ReplicaCompatibilityRetry> compatibility_retry;
            bool early_reset_completed = false;
            // Whatever ends the attempt, this call's temporary change is undone before it is acted on.
            auto restore = [&] {
                // Without a capability record of its own, this attempt has nothing to undo, and
                // the call does nothing.
                if (_holds_own_capability_record(ctx))
                    internal_sync_changed = _reset_capabilities(ctx, internal_sync_changed, service_url);
            };
            try {
                // Cancellation may have arrived while the capabilities were being changed. Being
                // inside the try, this exit passes through the handler that restores them.
                if (ladder_cancelled(ctx)) cancelled_exit(ctx, "outcome=cancelled_before_replica_submit");
                const SubmittedJob job = _build_and_send_replica(
                    ctx, item_url, item_title, plan.replica_layers, plan.query_all_table_ids, plan.env,
                    internal_sync_changed, service_url,
                    {.include_geometry = include_geometry, .allow_compatibility_retry = true,
                     .reset_after_acceptance = !hold_until_completion});
                item_url = job.item_url;
                internal_sync_changed = job.internal_sync_changed;
                // True only if this attempt changed something, asked for the reset after
                // acceptance, and has no Sync change left over. Only then can a later failure be
                // answered by holding the capabilities longer.
                early_reset_completed = mutation_applied && !hold_until_completion && internal_sync_changed.empty();
                completed_response = _poll_replica_status(ctx, job.json_response, job.response_url, job.url, ctx.item_type,
                                                          {.allow_compatibility_retry = true,
                                                           .hold_capabilities = hold_until_completion});
            } catch (const ReplicaCompatibilityRetry& retry) {
                // The exception is copied because the decision about it is made after the handler
                // has ended and the service has been restored.
                compatibility_retry.emplace(retry);
                last_compatibility = stage.name + ": " + retry.kind + ": " + server_words(replica_response_text(retry.response));
                logger().info(item.title + ": compatibility stage " + stage.name + " needs another path (" + retry.kind + ")");
            } catch (...) {
                // Every way out, cancellation and route endings included, restores first.
                restore();
                throw;
            }
            restore();

            if (completed_response) break;
            // Neither a replica nor a compatibility problem: this leaves only the inner loop, so
            // the next stage is still tried.
            if (!compatibility_retry) break;
            if (compatibility_retry->kind == "geometry") {
                // Geometry was already sent, or there is no full extent to send, so the ladder
                // stops here instead of going through more capabilities.
                if (include_geometry || !env_valid) {
                    stop_ladder = true;
                    break;
                }
                include_geometry = true;
                continue;
            }
            if (compatibility_retry->kind == "geometry_unavailable") {
                stop_ladder = true;
                break;
            }
            // A stage without additions has nothing to hold, so repeating it would send the same
            // request.
            if (stage.additions.empty()) break;
            // For example, Sync is added to an online service, the job is accepted, Sync is taken
            // away again, and the job then fails. The same stage runs once more with Sync kept
            // until completion.
            if (compatibility_retry->after_acceptance && early_reset_completed && !hold_until_completion &&
                !held_retry_used) {
                held_retry_used = true;
                hold_until_completion = true;
                continue;
            }
            break;
        }
        if (completed_response || stop_ladder) break;
    }
    if (completed_response) return completed_response;

    std::string reason = mutation_permission_failure
                             ? "The account could create/read the service but could not temporarily update replica "
                               "capabilities; trying the alternate full-fidelity export method."
                             : "createReplica compatibility paths were exhausted";
    // Each failing attempt overwrites this text, so the reason names the last one, not the first.
    if (!last_compatibility.empty()) reason += ": " + last_compatibility;
    logger().warning(item.title + " (" + ctx.item_id + "): " + reason);
    hand_to_item_export(ctx, {.outcome = "outcome=compatibility_ladder_to_export_fs", .reason = reason,
                               .unless_queued = true});
    return std::nullopt;
}

}  // namespace vellumir::harvest
