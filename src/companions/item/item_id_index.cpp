/*
 * Keeps item ids in sorted vectors and answers lookups by binary search. ItemIdIndex is filled
 * once and settled, while GrowingIdSet takes new ids into a small ordered set and merges that into
 * its vector when full. An id is in at most one of the two, which keeps size and erase simple.
 */
#include "companions/item/item_id_index.hpp"

#include <algorithm>
#include <functional>

namespace vellumir {

ItemIdIndex::ItemIdIndex(const std::vector<PortalItem>& items) {
    ids_.reserve(items.size());
    for (const auto& item : items) ids_.push_back(item.id);
    settle();
}

ItemIdIndex::ItemIdIndex(std::initializer_list<std::string_view> ids) : ids_(ids.begin(), ids.end()) { settle(); }

bool ItemIdIndex::contains(std::string_view id) const {
    return std::binary_search(ids_.begin(), ids_.end(), id, std::less<>());
}

void ItemIdIndex::settle() {
    std::erase_if(ids_, [](const RecordText& id) { return id.empty(); });
    std::sort(ids_.begin(), ids_.end());
    // unique removes only neighbouring repeats, so it depends on the sort before it.
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    ids_.shrink_to_fit();
}

GrowingIdSet::GrowingIdSet(std::initializer_list<std::string_view> ids) {
    for (const auto id : ids) insert(RecordText(id));
}

bool GrowingIdSet::insert(const RecordText& id) {
    if (std::binary_search(sorted_.begin(), sorted_.end(), id.view(), std::less<>())) return false;
    if (!latest_.insert(id).second) return false;
    if (latest_.size() >= kLatest) merge_latest();
    return true;
}

void GrowingIdSet::merge_latest() {
    // Kept as an index because the reserve and the appends can invalidate iterators.
    const auto middle = static_cast<std::ptrdiff_t>(sorted_.size());
    // Grown by a quarter at a time: by doubling, the list's spare room was as large as the list.
    if (const std::size_t needed = sorted_.size() + latest_.size(); needed > sorted_.capacity())
        sorted_.reserve(std::max(needed, sorted_.capacity() + sorted_.capacity() / 4));
    // The iterator moves on before its node is extracted. The set yields its ids in order, so the
    // appended tail is sorted as inplace_merge needs, and latest_ ends up empty.
    for (auto node = latest_.begin(); node != latest_.end();) sorted_.push_back(std::move(latest_.extract(node++).value()));
    std::inplace_merge(sorted_.begin(), sorted_.begin() + middle, sorted_.end());
}

std::size_t GrowingIdSet::erase(std::string_view id) {
    if (latest_.erase(id) != 0) return 1;
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), id, std::less<>());
    if (at == sorted_.end() || at->view() != id) return 0;
    sorted_.erase(at);
    return 1;
}

// The pointer leads into the set's own storage, so a later insert that merges, or an erase, can
// invalidate it.
const RecordText* GrowingIdSet::find(std::string_view id) const {
    if (const auto it = latest_.find(id); it != latest_.end()) return &*it;
    const auto at = std::lower_bound(sorted_.begin(), sorted_.end(), id, std::less<>());
    return at != sorted_.end() && at->view() == id ? &*at : nullptr;
}

bool GrowingIdSet::contains(std::string_view id) const { return find(id) != nullptr; }

}  // namespace vellumir
