#pragma once
// Service URL key -> item id, for the dependency mapping's look-ups of layer URLs. Nearly every
// other item of an organization has a service URL: a tree node with a lowered copy of each URL
// cost about 170 bytes a service. An entry here is two views, 32 bytes: of the item's id and,
// where lowering the URL changes ASCII letters only, of the item's URL itself, lowered as it is
// compared. Any other key (a URL with a query string, a trailing "/" or bytes past ASCII, a key
// given as it is) is a text of its own. Built once and only read.

#include "companions/item/portal_item.hpp"
#include "companions/item/record_text.hpp"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumir {

// A service URL in the form the index compares: lower-cased, without query string or trailing "/".
std::string service_url_key(const std::string& url);

class ServiceUrlIndex {
    struct Entry {
        RecordText text;  // the key, or the URL whose ASCII lowering is the key
        RecordText id;
    };

public:
    ServiceUrlIndex() = default;
    // Every item with a URL, by service_url_key(url), the ids viewing the items' records (so the
    // index holds no copy of them while the run keeps the items); the first item of a key wins.
    explicit ServiceUrlIndex(const std::vector<PortalItem>& items);
    // Keys as they are given (in service_url_key's form to be found); the first of a key wins.
    ServiceUrlIndex(std::initializer_list<std::pair<std::string, RecordText>> entries);
    ServiceUrlIndex(const std::map<std::string, RecordText>& entries);  // NOLINT: read like that map

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    // The id of a key, or null.
    const RecordText* find(std::string_view key) const;
    // The entry at a place in key order (compared as bytes, as a std::string is).
    std::string key(std::size_t at) const;
    std::size_t key_size(std::size_t at) const noexcept { return entries_[at].text.size(); }
    const RecordText& id(std::size_t at) const noexcept { return entries_[at].id; }

    // (key, id) in key order.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::pair<std::string, const RecordText&>;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = value_type;

        const_iterator() = default;
        const_iterator(const ServiceUrlIndex* index, std::size_t at) : index_(index), at_(at) {}
        value_type operator*() const { return {index_->key(at_), index_->id(at_)}; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            auto before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& other) const noexcept { return at_ == other.at_; }

    private:
        const ServiceUrlIndex* index_ = nullptr;
        std::size_t at_ = 0;
    };
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, entries_.size()}; }

private:
    // Sorts the entries by key and keeps the first of each key (the entries come in their order).
    void settle(std::vector<Entry> entries, std::vector<bool> lowered);
    int compare(std::size_t at, std::string_view key) const noexcept;

    std::vector<Entry> entries_;
    std::vector<bool> lowered_;  // entries whose text is a URL, lowered as it is read
};

}  // namespace vellumir
