#pragma once
// A routing queue of items: the items in the order they were queued, an id as often as it was
// queued, and beside them an index from each id to its entries, so that "is it queued?" and
// "take its first entry off" are look-ups. Every export's success asks both of the retry queue,
// which a large organization can fill with thousands of items; walking it for each made the
// downloads' cost grow with the square of the items. Not synchronised: the run state's queues
// are read and changed under threadLock.

#include "companions/item/portal_item.hpp"

#include <cstddef>
#include <initializer_list>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vellumir {

class ItemQueue {
    using Entries = std::list<PortalItem>;

public:
    using value_type = PortalItem;
    using const_iterator = Entries::const_iterator;

    ItemQueue() = default;
    ItemQueue(std::initializer_list<PortalItem> items);  // NOLINT: filled like the list it replaced
    ItemQueue(const ItemQueue& other);
    ItemQueue& operator=(const ItemQueue& other);
    ItemQueue(ItemQueue&& other) noexcept;
    ItemQueue& operator=(ItemQueue&& other) noexcept;
    ~ItemQueue() = default;

    void push_back(const PortalItem& item);
    void push_back(PortalItem&& item);

    bool contains(std::string_view id) const { return index_.contains(id); }
    // How many entries the id has.
    std::size_t count(std::string_view id) const;
    // Takes the id's first entry off (two overlapping attempts each take their own); false when
    // the id has none.
    bool remove_first(std::string_view id);
    // Takes every entry of the id off; answers how many there were.
    std::size_t remove_all(std::string_view id);
    // Takes off every entry `drop` holds true for, the others keeping their order; answers how
    // many went. `drop` sees each entry once, in order.
    template <class Drop>
    std::size_t erase_if(Drop drop) {
        std::size_t removed = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (drop(static_cast<const PortalItem&>(*it))) {
                it = erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    void clear() noexcept;
    void swap(ItemQueue& other) noexcept;

    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }
    // A copy of the entries in their order.
    std::vector<PortalItem> items() const { return {entries_.begin(), entries_.end()}; }

private:
    void link(Entries::iterator entry);
    Entries::iterator erase(Entries::iterator entry);

    Entries entries_;
    // Id -> its entries in queue order. The key views the id of the first of them (a list keeps
    // its elements in place, and a moved or swapped list keeps them), and moves on to the next
    // one when that entry goes.
    std::unordered_map<std::string_view, std::vector<Entries::iterator>> index_;
};

inline void swap(ItemQueue& a, ItemQueue& b) noexcept { a.swap(b); }

// The queue helpers of the run state's lists, for a queue.
inline bool contains_item(const ItemQueue& queue, std::string_view item_id) { return queue.contains(item_id); }
inline bool append_if_absent(ItemQueue& queue, const PortalItem& item) {
    if (queue.contains(item.id)) return false;
    queue.push_back(item);
    return true;
}
inline std::size_t remove_item(ItemQueue& queue, std::string_view item_id) { return queue.remove_all(item_id); }
inline bool remove_one_item(ItemQueue& queue, std::string_view item_id) { return queue.remove_first(item_id); }
// Found beside std::erase_if of a vector, so that code written for either reads the same.
template <class Drop>
std::size_t erase_if(ItemQueue& queue, Drop drop) {
    return queue.erase_if(std::move(drop));
}

}  // namespace vellumir
