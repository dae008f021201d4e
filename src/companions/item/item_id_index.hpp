#pragma once
// The ids of a run's discovered items, for the lookups that tell an item of the backup from one
// outside it. Built once after discovery and only read: a sorted list of views into the items'
// own records costs a few bytes an id, where a set of copied texts cost a node and a block each.

#include "companions/item/portal_item.hpp"
#include "companions/item/record_text.hpp"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <set>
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

// A set of ids that grows while the run goes on (the ids whose inventory row is written): a sorted
// list of views into the items' records and a small set of the latest ids, merged into the list
// each time it fills. A set of texts cost a node of 64 bytes an id; this costs the view's 16
// bytes and the room the list grows by.
class GrowingIdSet {
public:
    GrowingIdSet() = default;
    GrowingIdSet(std::initializer_list<std::string_view> ids);

    // False when the id is there already.
    bool insert(const RecordText& id);
    std::size_t erase(std::string_view id);
    bool contains(std::string_view id) const;
    std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
    // The id as the set holds it, or null.
    const RecordText* find(std::string_view id) const;
    std::size_t size() const noexcept { return sorted_.size() + latest_.size(); }
    bool empty() const noexcept { return size() == 0; }

private:
    // Latest ids held apart before a merge: a merge moves the whole list, so merging at every
    // insert would cost the square of the ids.
    static constexpr std::size_t kLatest = 1024;
    void merge_latest();

    std::vector<RecordText> sorted_;
    std::set<RecordText, std::less<>> latest_;
};

}  // namespace vellumir
