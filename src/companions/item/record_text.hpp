#pragma once
// Texts an item reads out of its portal record (its id, title, type, owner, url, tags and type
// keywords), held as views into the record's shared, immutable block instead of copies. Every
// list of a run holds items, some items sit in several lists, and the copied texts were a large
// part of what a big run held. A text assigned in code gets a small block of its own.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vellumir {

namespace detail {

// An immutable block of bytes, freed with the last holder: an item's packed record, or a text.
struct SharedBytes {
    mutable std::atomic<std::uint32_t> refs{1};
    std::uint32_t members = 0;  // an object's member count
    std::uint32_t length = 0;   // of the bytes
    nlohmann::json::value_t type = nlohmann::json::value_t::object;

    const char* data() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view bytes() const { return {data(), length}; }

    // A block holding `bytes`, held once by the caller.
    static const SharedBytes* make(std::string_view bytes, nlohmann::json::value_t type, std::uint32_t members = 0);
    static void retain(const SharedBytes* block) noexcept {
        if (block) block->refs.fetch_add(1, std::memory_order_relaxed);
    }
    static void release(const SharedBytes* block) noexcept;
};

// One hold on a block, or none.
class BlockRef {
public:
    BlockRef() = default;
    explicit BlockRef(const SharedBytes* taken) noexcept : block_(taken) {}  // takes the caller's hold
    BlockRef(const BlockRef& other) noexcept : block_(other.block_) { SharedBytes::retain(block_); }
    BlockRef(BlockRef&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    BlockRef& operator=(const BlockRef& other) noexcept {
        BlockRef copy(other);
        std::swap(block_, copy.block_);
        return *this;
    }
    BlockRef& operator=(BlockRef&& other) noexcept {
        BlockRef taken(std::move(other));
        std::swap(block_, taken.block_);
        return *this;
    }
    ~BlockRef() { SharedBytes::release(block_); }
    const SharedBytes* get() const noexcept { return block_; }
    // A new hold on the same block.
    static BlockRef share(const SharedBytes* block) noexcept {
        SharedBytes::retain(block);
        return BlockRef(block);
    }

private:
    const SharedBytes* block_ = nullptr;
};

}  // namespace detail

// One text, read like a `const std::string`. It is not terminated by a NUL: a C interface gets
// `str().c_str()`.
class RecordText {
public:
    using size_type = std::size_t;
    using const_iterator = std::string_view::const_iterator;
    static constexpr size_type npos = std::string_view::npos;

    RecordText() = default;
    RecordText(std::string_view text) { assign(text); }  // NOLINT: stands in for a string
    RecordText(const std::string& text) : RecordText(std::string_view(text)) {}  // NOLINT
    RecordText(const char* text) : RecordText(std::string_view(text)) {}        // NOLINT
    RecordText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    RecordText& operator=(const std::string& text) { return *this = std::string_view(text); }
    RecordText& operator=(const char* text) { return *this = std::string_view(text); }

    // A view of `length` bytes at `offset` in `block`, holding the block.
    RecordText(detail::BlockRef block, std::uint32_t offset, std::uint32_t length) noexcept
        : block_(std::move(block)), offset_(offset), length_(length) {}

    std::string_view view() const noexcept {
        return block_.get() ? std::string_view(block_.get()->data() + offset_, length_) : std::string_view();
    }
    std::string str() const { return std::string(view()); }
    operator std::string_view() const noexcept { return view(); }  // NOLINT: read like a string
    operator std::string() const { return str(); }                 // NOLINT

    bool empty() const noexcept { return length_ == 0; }
    size_type size() const noexcept { return length_; }
    size_type length() const noexcept { return length_; }
    const char* data() const noexcept { return view().data(); }
    const_iterator begin() const noexcept { return view().begin(); }
    const_iterator end() const noexcept { return view().end(); }
    char operator[](size_type at) const noexcept { return view()[at]; }
    char front() const noexcept { return view().front(); }
    size_type find(std::string_view what, size_type from = 0) const noexcept { return view().find(what, from); }
    size_type find(char what, size_type from = 0) const noexcept { return view().find(what, from); }
    size_type rfind(char what, size_type from = npos) const noexcept { return view().rfind(what, from); }
    std::string substr(size_type from, size_type count = npos) const { return std::string(view().substr(from, count)); }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
    void clear() noexcept { *this = RecordText(); }

    friend bool operator==(const RecordText& a, const RecordText& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const RecordText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const RecordText& a, const std::string& b) noexcept { return a.view() == b; }
    friend bool operator==(const RecordText& a, const char* b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const RecordText& a, const RecordText& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const RecordText& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::strong_ordering operator<=>(const RecordText& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const RecordText& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }

    friend std::string operator+(const RecordText& a, std::string_view b) { return join(a.view(), b); }
    friend std::string operator+(const RecordText& a, const std::string& b) { return join(a.view(), b); }
    friend std::string operator+(const RecordText& a, const char* b) { return join(a.view(), b); }
    friend std::string operator+(const RecordText& a, char b) { return join(a.view(), std::string_view(&b, 1)); }
    friend std::string operator+(const RecordText& a, const RecordText& b) { return join(a.view(), b.view()); }
    friend std::string operator+(std::string_view a, const RecordText& b) { return join(a, b.view()); }
    friend std::string operator+(const std::string& a, const RecordText& b) { return join(a, b.view()); }
    friend std::string operator+(std::string&& a, const RecordText& b) { return std::move(a.append(b.view())); }
    friend std::string operator+(const char* a, const RecordText& b) { return join(a, b.view()); }
    friend std::string operator+(char a, const RecordText& b) { return join(std::string_view(&a, 1), b.view()); }

    friend std::ostream& operator<<(std::ostream& out, const RecordText& text);
    friend void to_json(nlohmann::json& j, const RecordText& text) { j = text.str(); }

private:
    static std::string join(std::string_view a, std::string_view b) {
        std::string out;
        out.reserve(a.size() + b.size());
        out.append(a).append(b);
        return out;
    }
    void assign(std::string_view text);

    detail::BlockRef block_;
    std::uint32_t offset_ = 0;
    std::uint32_t length_ = 0;
};

// A list of texts (tags, type keywords), read like a `const std::vector<std::string>`: a view of
// a MessagePack array of strings in the record's block, or in a block of its own.
class RecordTexts {
public:
    using value_type = std::string_view;
    using size_type = std::size_t;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::string_view*;
        using reference = std::string_view;

        const_iterator() = default;
        const_iterator(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) { read(); }
        std::string_view operator*() const noexcept { return current_; }
        const std::string_view* operator->() const noexcept { return &current_; }
        const_iterator& operator++() {
            at_ = next_;
            read();
            return *this;
        }
        const_iterator operator++(int) {
            auto before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const noexcept { return at_ == other.at_; }

    private:
        void read();
        std::string_view bytes_;
        std::size_t at_ = 0;
        std::size_t next_ = 0;
        std::string_view current_;
    };
    using iterator = const_iterator;

    RecordTexts() = default;
    RecordTexts(const std::vector<std::string>& texts);    // NOLINT: stands in for a vector
    RecordTexts(std::initializer_list<std::string_view> texts);
    // A view of the elements of a MessagePack array, `length` bytes at `offset` in `block`, all
    // of them strings.
    RecordTexts(detail::BlockRef block, std::uint32_t offset, std::uint32_t length) noexcept
        : block_(std::move(block)), offset_(offset), length_(length) {}

    const_iterator begin() const { return const_iterator(elements(), 0); }
    const_iterator end() const { return const_iterator(elements(), elements().size()); }
    // Counted by walking the texts: every item holds two lists in each of the run's lists that
    // hold it, and a count kept beside each was 8 of their 24 bytes.
    size_type size() const { return static_cast<size_type>(std::distance(begin(), end())); }
    bool empty() const noexcept { return length_ == 0; }
    std::string_view operator[](size_type at) const { return *std::next(begin(), static_cast<std::ptrdiff_t>(at)); }
    std::string_view front() const { return *begin(); }
    std::vector<std::string> vec() const { return {begin(), end()}; }
    operator std::vector<std::string>() const { return vec(); }  // NOLINT: read like a vector
    void push_back(std::string_view text);

    friend bool operator==(const RecordTexts& a, const RecordTexts& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator==(const RecordTexts& a, const std::vector<std::string>& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    friend std::ostream& operator<<(std::ostream& out, const RecordTexts& texts);
    friend void to_json(nlohmann::json& j, const RecordTexts& texts) { j = texts.vec(); }

private:
    std::string_view elements() const;  // the array's elements, after its header

    detail::BlockRef block_;
    std::uint32_t offset_ = 0;
    std::uint32_t length_ = 0;
};

namespace detail {
// The text, or the texts, of a member's MessagePack `value` lying in `block`, viewed in place:
// empty when the value is not a text (not an array). Elements that are not texts are left out.
RecordText text_in(const SharedBytes* block, std::string_view value);
RecordTexts texts_in(const SharedBytes* block, std::string_view value);
}  // namespace detail

}  // namespace vellumir

template <>
struct fmt::formatter<vellumir::RecordText> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const vellumir::RecordText& text, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(text.view(), ctx);
    }
};

template <>
struct std::hash<vellumir::RecordText> {
    std::size_t operator()(const vellumir::RecordText& text) const noexcept {
        return std::hash<std::string_view>()(text.view());
    }
};
