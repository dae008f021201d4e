/*
 * Turns id texts into small consecutive numbers and records edges as pairs of those numbers. add
 * sends the source and each non-empty target through intern, which asks find first and, for a new
 * id, extends text_, ends_ and slots_ together. The slots hold numbers only, so slot_of compares
 * by reading the text back through id(); the three must stay in step.
 */
#include "companions/ledgers/dependency_edges.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace vellumir {

void DependencyEdges::add(std::string_view source, const std::vector<std::string>& targets) {
    // A call that records no edge leaves no id behind.
    if (source.empty() || std::all_of(targets.begin(), targets.end(), [](const auto& t) { return t.empty(); })) return;
    const Id from = intern(source);
    std::unordered_set<Id> seen;
    for (const auto& target : targets) {
        if (target.empty()) continue;
        const Id to = intern(target);
        if (seen.insert(to).second) edges_.push_back({from, to});
    }
}

// The view points into text_, so adding a new id may invalidate it.
std::string_view DependencyEdges::id(Id id) const {
    if (id >= ends_.size()) throw std::out_of_range("no such id in the dependency graph");
    // With "ab" and "cde" stored, text_ is "abcde" and ends_ is {2, 5}; id 1 starts at 2 and has
    // length 3.
    const std::uint32_t start = id == 0 ? 0 : ends_[id - 1];
    return std::string_view(text_).substr(start, ends_[id] - start);
}

std::size_t DependencyEdges::slot_of(std::string_view id) const {
    // Needs a non-empty table whose size is a power of two (16, then doubled), so the mask wraps
    // the probe.
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = std::hash<std::string_view>{}(id) & mask;
    while (slots_[at] != kFree && this->id(slots_[at]) != id) at = (at + 1) & mask;
    return at;
}

std::optional<DependencyEdges::Id> DependencyEdges::find(std::string_view id) const {
    if (slots_.empty()) return std::nullopt;
    const Id found = slots_[slot_of(id)];
    if (found == kFree) return std::nullopt;
    return found;
}

void DependencyEdges::grow_slots() {
    // Kept at most half full, so a lookup probes few slots.
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, kFree);
    for (Id n = 0; n < ends_.size(); ++n) slots_[slot_of(id(n))] = n;
}

DependencyEdges::Id DependencyEdges::intern(std::string_view id) {
    if (const auto known = find(id)) return *known;
    if (ends_.size() >= kFree - 1 || text_.size() + id.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("the dependency graph holds too many ids");
    // Eight ids fit 16 slots; a ninth makes 18 > 16 and doubles the table, which moves slots, so
    // slot_of must run afterwards.
    if (2 * (ends_.size() + 1) > slots_.size()) grow_slots();
    // The slot is taken before the text grows: `id` may be a view of this graph's own text.
    const std::size_t at = slot_of(id);
    text_.append(id);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
    slots_[at] = static_cast<Id>(ends_.size() - 1);
    return slots_[at];
}

}  // namespace vellumir
