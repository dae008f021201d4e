/*
 * Holds one process-wide map from a run state's address to its list of items, and each call works
 * on it under the same mutex. The state serves only as a key and is never read through. Its list
 * must be forgotten when the state goes, or a later state at the same address would find the old
 * items.
 */
#include "companions/run/temp_items_left.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace vellumir {

namespace {

struct Lists {
    std::mutex mutex;
    std::map<const BackupState*, std::vector<PortalItem>> by_state;
};

// Reached by abandoned clean-up workers too: built on first use and never destroyed.
Lists& lists() {
    static auto* holder = new Lists();
    return *holder;
}

}  // namespace

void note_temp_item_left(const BackupState& state, const PortalItem& item) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    auto& left = l.by_state[&state];
    // Only the id is compared, so a second note with the same id keeps the first item and its
    // place.
    if (std::none_of(left.begin(), left.end(), [&](const PortalItem& p) { return p.id == item.id; }))
        left.push_back(item);
}

void note_temp_item_deleted(const BackupState& state, const std::string& item_id) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    const auto it = l.by_state.find(&state);
    if (it == l.by_state.end()) return;
    std::erase_if(it->second, [&](const PortalItem& p) { return p.id == item_id; });
    if (it->second.empty()) l.by_state.erase(it);
}

std::vector<PortalItem> temp_items_left(const BackupState& state) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    const auto it = l.by_state.find(&state);
    // Returns a copy, so a caller can walk it and report deletions meanwhile.
    return it == l.by_state.end() ? std::vector<PortalItem>{} : it->second;
}

void forget_temp_items_left(const BackupState& state) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    l.by_state.erase(&state);
}

}  // namespace vellumir
