// Passing refusals: a portal that answers 429 or 503 asks for patience, not for the item to be
// given up. What it asked is noted on the item, so that the next attempt comes no sooner, and its
// words become the item's reason and row should every attempt meet one.

#include "harvest/outcomes/outcomes.hpp"

#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"

#include <algorithm>
#include <cctype>

namespace vellumir::harvest {

namespace {

constexpr std::string_view kBareRow = "Backup error";

std::string capitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

std::string uncapitalised(std::string text) {
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

int _note_passing_refusal(const std::shared_ptr<BackupState>& state, const PortalItem& item, const Refusal& refusal) {
    const double wait = refusal.asked ? std::clamp(*refusal.asked, 0.0, kRetryAfterCap) : 0.0;
    const std::string id = item.id;
    std::lock_guard lock(state->threadLock);
    auto& note = state->passing_refusals[id];
    const int handed = note.handed++;
    note.status = refusal.status;
    note.asked = refusal.asked;
    note.not_before = monotonic_now() + wait;
    state->failure_reasons[id] = _refusal_reason(refusal);
    return handed;
}

std::string _refusal_reason(const Refusal& refusal) { return capitalised(refusal_text(refusal)); }

bool _wait_out_refusal(const std::shared_ptr<BackupState>& state, const std::string& item_id) {
    double not_before = 0;
    {
        std::lock_guard lock(state->threadLock);
        const auto it = state->passing_refusals.find(item_id);
        if (it == state->passing_refusals.end()) return true;
        not_before = it->second.not_before;
    }
    const double left = std::min(not_before - monotonic_now(), kRetryAfterCap);
    if (left <= 0) return !state->is_cancelled();
    return wait_retry(left, [&state] { return state->is_cancelled(); });
}

std::optional<std::string> _refusal_row(BackupState& state, const std::string& item_id) {
    std::string reason;
    {
        std::lock_guard lock(state.threadLock);
        const auto it = state.failure_reasons.find(item_id);
        if (it == state.failure_reasons.end()) return std::nullopt;
        reason = it->second;
    }
    if (!is_refusal_text(reason)) return std::nullopt;
    return std::string(kBareRow) + " (" + uncapitalised(reason) + ")";
}

std::string _row_with_refusal(BackupState& state, const std::string& item_id, const std::string& row) {
    if (row != kBareRow) return row;
    return _refusal_row(state, item_id).value_or(row);
}

}  // namespace vellumir::harvest
