/*
 * Builds and frees the shared byte blocks, and reads MessagePack strings straight out of them. A
 * member's value is checked once by `text_in` or `texts_in`, which answer an offset and length
 * plus a new hold on the block; the list iterator later walks the same bytes through
 * `take_string`. Texts that cannot be viewed in place are copied into a new block. A block's bytes
 * stay as `make` wrote them, so a change swaps in another block and other holders keep theirs.
 */
#include "companions/item/record_text.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace vellumir {

namespace detail {

const SharedBytes* SharedBytes::make(std::string_view bytes, nlohmann::json::value_t type, std::uint32_t members) {
    // Lengths and view offsets are 32-bit, so the casts would cut a longer block short. Checked
    // before allocating, so the throw leaks nothing.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("item record too large to keep");
    // The header and its bytes in one block, freed by `release`.
    void* block = ::operator new(sizeof(SharedBytes) + bytes.size());
    auto* made = new (block) SharedBytes;
    made->type = type;
    made->members = members;
    made->length = static_cast<std::uint32_t>(bytes.size());
    if (!bytes.empty()) std::memcpy(static_cast<char*>(block) + sizeof(SharedBytes), bytes.data(), bytes.size());
    return made;
}

void SharedBytes::release(const SharedBytes* block) noexcept {
    // `fetch_sub` answers the count before the decrement: 1 means this was the last hold. The
    // acquire-release order makes other threads' reads finish before the block is freed.
    if (!block || block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    block->~SharedBytes();
    ::operator delete(const_cast<SharedBytes*>(block));
}

}  // namespace detail

namespace {

// The big-endian number of `width` bytes at `at`.
std::size_t big_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::size_t n = 0;
    // Bytes 01 2c give 1, then (1 << 8) | 0x2c = 300. The unsigned cast keeps bytes from 0x80 up
    // from sign-extending.
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[at + i]);
    return n;
}

// A MessagePack string at `at`: its text and where the next value starts; false for anything else
// or a buffer that ends early.
bool take_string(std::string_view bytes, std::size_t at, std::string_view& text, std::size_t& next) {
    if (at >= bytes.size()) return false;
    const auto b = static_cast<unsigned char>(bytes[at]);
    std::size_t width = 0, n = 0;
    // Short strings carry their length in the low five bits: 0xa3 is three bytes of text.
    if ((b & 0xe0) == 0xa0) {
        n = b & 0x1f;
    } else if (b >= 0xd9 && b <= 0xdb) {
        // 0xd9, 0xda and 0xdb are followed by a length of 1, 2 or 4 bytes.
        width = std::size_t{1} << (b - 0xd9);
        if (bytes.size() - at - 1 < width) return false;
        n = big_endian(bytes, at + 1, width);
    } else {
        return false;
    }
    const std::size_t start = at + 1 + width;
    if (bytes.size() - start < n) return false;
    text = bytes.substr(start, n);
    next = start + n;
    return true;
}

void put_string(std::string& out, std::string_view text) {
    nlohmann::json::to_msgpack(nlohmann::json(std::string(text)), out);
}

}  // namespace

void RecordText::assign(std::string_view text) {
    offset_ = 0;
    if (text.empty()) {
        block_ = detail::BlockRef();
        length_ = 0;
        return;
    }
    // `make` copies before the old hold is dropped, so `text` may be a view into this object's own
    // block.
    block_ = detail::BlockRef(detail::SharedBytes::make(text, nlohmann::json::value_t::string));
    length_ = static_cast<std::uint32_t>(text.size());
}

std::ostream& operator<<(std::ostream& out, const RecordText& text) { return out << text.view(); }

namespace detail {

RecordText text_in(const SharedBytes* block, std::string_view value) {
    std::string_view text;
    std::size_t next = 0;
    if (!block || !take_string(value, 0, text, next) || next != value.size()) return {};
    if (text.empty()) return {};
    // The offset is a pointer difference, so `value` must lie inside `block`, not in a copy.
    return RecordText(BlockRef::share(block), static_cast<std::uint32_t>(text.data() - block->data()),
                      static_cast<std::uint32_t>(text.size()));
}

RecordTexts texts_in(const SharedBytes* block, std::string_view value) {
    if (!block || value.empty()) return {};
    const auto b = static_cast<unsigned char>(value[0]);
    std::size_t width = 0, count = 0;
    if ((b & 0xf0) == 0x90) {
        count = b & 0x0f;
    } else if (b == 0xdc || b == 0xdd) {
        width = b == 0xdc ? 2 : 4;
        if (value.size() - 1 < width) return {};
        count = big_endian(value, 1, width);
    } else {
        return {};
    }
    const std::size_t first = 1 + width;
    std::size_t at = first, strings = 0;
    std::string_view text;
    std::size_t next = 0;
    while (strings < count && take_string(value, at, text, next)) {
        at = next;
        ++strings;
    }
    // For ["a", "bc"], bytes 92 a1 61 a2 62 63, `at` goes 1, 3, 6 and meets the size; the view is
    // the five bytes after the header.
    if (strings == count && at == value.size())
        return RecordTexts(BlockRef::share(block), static_cast<std::uint32_t>(value.data() + first - block->data()),
                           static_cast<std::uint32_t>(value.size() - first));
    // Not all texts: keep the texts only, in a block of their own.
    std::vector<std::string> kept;
    for (const auto& element : nlohmann::json::from_msgpack(value.begin(), value.end()))
        if (element.is_string()) kept.push_back(element.get<std::string>());
    return RecordTexts(kept);
}

}  // namespace detail

void RecordTexts::const_iterator::read() {
    current_ = {};
    next_ = at_;
    // An unreadable element moves the iterator to the end position, so it equals `end()` and loops
    // stop.
    if (at_ < bytes_.size() && !take_string(bytes_, at_, current_, next_)) next_ = at_ = bytes_.size();
}

RecordTexts::RecordTexts(const std::vector<std::string>& texts) {
    if (texts.empty()) return;
    std::string bytes;
    // Elements are packed without an array header, the same layout `texts_in` views; `length_`
    // counts bytes, not texts.
    for (const auto& text : texts) put_string(bytes, text);
    block_ = detail::BlockRef(detail::SharedBytes::make(bytes, nlohmann::json::value_t::array));
    length_ = static_cast<std::uint32_t>(bytes.size());
}

RecordTexts::RecordTexts(std::initializer_list<std::string_view> texts)
    : RecordTexts(std::vector<std::string>(texts.begin(), texts.end())) {}

void RecordTexts::push_back(std::string_view text) {
    // Every text is copied out and repacked on each call, so appending costs the whole list.
    auto texts = vec();
    texts.emplace_back(text);
    *this = RecordTexts(texts);
}

std::string_view RecordTexts::elements() const {
    return block_.get() ? std::string_view(block_.get()->data() + offset_, length_) : std::string_view();
}

std::ostream& operator<<(std::ostream& out, const RecordTexts& texts) {
    out << '[';
    bool first = true;
    for (const auto text : texts) {
        out << (first ? "\"" : ", \"") << text << '"';
        first = false;
    }
    return out << ']';
}

}  // namespace vellumir
