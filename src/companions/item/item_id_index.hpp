#pragma once
// The ids of a run's discovered items, for the lookups that tell an item of the backup from one
// outside it. Built once after discovery and only read: a sorted list of views into the items'
// own records costs a few bytes an id, where a set of copied texts cost a node and a block each.

#include "companions/item/portal_item.hpp"
#include "companions/item/record_text.hpp"

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace vellumir {

class ItemIdIndex {
public:
    using const_iterator = std::vector<RecordText>::const_iterator;

    ItemIdIndex() = default;
    // The items' non-empty ids, each once, sharing the items' records.
    explicit ItemIdIndex(const std::vector<PortalItem>& items);
    ItemIdIndex(std::initializer_list<std::string_view> ids);

    bool contains(std::string_view id) const;
    std::size_t size() const noexcept { return ids_.size(); }
    bool empty() const noexcept { return ids_.empty(); }
    // In id order.
    const_iterator begin() const noexcept { return ids_.begin(); }
    const_iterator end() const noexcept { return ids_.end(); }

private:
    void settle();  // sorts, drops empty and repeated ids

    std::vector<RecordText> ids_;
};

}  // namespace vellumir
