#pragma once
// The run's item dependency graph in compact form: every id is held once, end to end in one text,
// and an edge is two small numbers. A large organization records an edge or more per item, so a
// per-edge object with its own strings would cost far more than the edge says.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {

class DependencyEdges {
public:
    using Id = std::uint32_t;  // an id's number in this graph, in order of first appearance
    struct Edge {
        Id source;
        Id target;
        bool operator==(const Edge&) const = default;
    };

    // The edges in recorded order, as (source, target) texts.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::pair<std::string_view, std::string_view>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        value_type operator*() const { return {graph_->id(graph_->edges_[at_].source), graph_->id(graph_->edges_[at_].target)}; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            auto was = *this;
            ++at_;
            return was;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        friend class DependencyEdges;
        const_iterator(const DependencyEdges* graph, std::size_t at) : graph_(graph), at_(at) {}
        const DependencyEdges* graph_ = nullptr;
        std::size_t at_ = 0;
    };

    // Records an edge from `source` to each of `targets`, in their order and each target once in
    // this call; an empty id makes no edge. Edges of earlier calls are not looked up, so the same
    // edge recorded by two calls is held twice.
    void add(std::string_view source, const std::vector<std::string>& targets);

    std::size_t size() const noexcept { return edges_.size(); }
    bool empty() const noexcept { return edges_.empty(); }
    // Every edge recorded, in order.
    const std::vector<Edge>& edges() const noexcept { return edges_; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, edges_.size()}; }

    // The number of distinct ids the edges name, and the text of one.
    std::size_t id_count() const noexcept { return ends_.size(); }
    std::string_view id(Id id) const;
    // The number of an id the edges name, or none.
    std::optional<Id> find(std::string_view id) const;

private:
    static constexpr Id kFree = UINT32_MAX;

    Id intern(std::string_view id);
    std::size_t slot_of(std::string_view id) const;
    void grow_slots();

    std::string text_;          // every id once, end to end
    std::vector<std::uint32_t> ends_;  // id n is text_[ends_[n - 1], ends_[n]) (from 0 for the first)
    std::vector<Id> slots_;            // open-addressing index of ids by text; kFree marks a free slot
    std::vector<Edge> edges_;
};

}  // namespace vellumir
