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
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    ids_.shrink_to_fit();
}

}  // namespace vellumir
