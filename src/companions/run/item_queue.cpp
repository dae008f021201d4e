/*
 * Keeps a list of items and a hash index from each id to its list entries in step. Both pushes end
 * in link(), which enters the new entry in the index; removals take an entry out of both
 * containers. The index keys are views of ids stored in the list, so a key must be moved on or
 * dropped before its entry is destroyed.
 */
#include "companions/run/item_queue.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace vellumir {

ItemQueue::ItemQueue(std::initializer_list<PortalItem> items) {
    for (const auto& item : items) push_back(item);
}

// Items are queued again one by one, since the other queue's index points into its own list.
ItemQueue::ItemQueue(const ItemQueue& other) {
    for (const auto& item : other.entries_) push_back(item);
}

ItemQueue& ItemQueue::operator=(const ItemQueue& other) {
    if (this != &other) {
        // The copy is finished before the swap, so a throw while copying leaves this queue as it
        // was.
        ItemQueue copy(other);
        swap(copy);
    }
    return *this;
}

ItemQueue::ItemQueue(ItemQueue&& other) noexcept { swap(other); }

ItemQueue& ItemQueue::operator=(ItemQueue&& other) noexcept {
    if (this != &other) {
        clear();
        swap(other);
    }
    return *this;
}

void ItemQueue::push_back(const PortalItem& item) {
    entries_.push_back(item);
    link(std::prev(entries_.end()));
}

void ItemQueue::push_back(PortalItem&& item) {
    entries_.push_back(std::move(item));
    link(std::prev(entries_.end()));
}

void ItemQueue::link(Entries::iterator entry) {
    // Views the id inside the list, not the caller's item, because it may become the key.
    const std::string_view id = entry->id;
    try {
        if (const auto found = index_.find(id); found != index_.end())
            found->second.push_back(entry);
        else
            index_.emplace(id, std::vector<Entries::iterator>{entry});
    } catch (const std::exception&) {
        entries_.erase(entry);  // no entry the index does not know
        throw;
    }
}

std::size_t ItemQueue::count(std::string_view id) const {
    const auto found = index_.find(id);
    return found == index_.end() ? 0 : found->second.size();
}

bool ItemQueue::remove_first(std::string_view id) {
    const auto found = index_.find(id);
    if (found == index_.end()) return false;
    erase(found->second.front());
    return true;
}

std::size_t ItemQueue::remove_all(std::string_view id) {
    const auto found = index_.find(id);
    if (found == index_.end()) return 0;
    // The key goes before the entries do, as it views the first one's id.
    const std::vector<Entries::iterator> entries = std::move(found->second);
    index_.erase(found);
    for (const auto entry : entries) entries_.erase(entry);
    return entries.size();
}

ItemQueue::Entries::iterator ItemQueue::erase(Entries::iterator entry) {
    const auto found = index_.find(std::string_view(entry->id));
    auto& entries = found->second;
    const auto at = std::find(entries.begin(), entries.end(), entry);
    const bool was_first = at == entries.begin();
    entries.erase(at);
    if (entries.empty()) {
        index_.erase(found);
    } else if (was_first) {
        // The key views the entry about to go: let it view the id's next entry instead.
        auto node = index_.extract(found);
        // With entries A1, B, A2, where A1 and A2 share an id, erasing A1 makes the key view A2's
        // equal text.
        node.key() = std::string_view(node.mapped().front()->id);
        index_.insert(std::move(node));
    }
    return entries_.erase(entry);
}

void ItemQueue::clear() noexcept {
    index_.clear();
    entries_.clear();
}

void ItemQueue::swap(ItemQueue& other) noexcept {
    entries_.swap(other.entries_);
    index_.swap(other.index_);
}

}  // namespace vellumir
