/*
 * Holds service URL keys with their item ids in a sorted array and finds a key by binary search.
 * The constructors gather entries with a parallel list of flags, and settle() sorts both and drops
 * repeated keys. A flagged entry keeps the item's URL as written and is lowered byte by byte
 * whenever it is compared or read out; an unflagged one already holds its key. entries_ and
 * lowered_ must therefore stay the same length and in the same order.
 */
#include "companions/run/service_url_index.hpp"

#include "companions/text/pyfmt.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>

namespace vellumir {

namespace {

// Works on A to Z alone, whatever the locale, so a lowered text keeps its length.
unsigned char lowered_byte(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// Compares two texts as bytes (as std::string does), each lowered (ASCII letters only) where asked.
int compare_texts(std::string_view a, bool lower_a, std::string_view b, bool lower_b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t at = 0; at < common; ++at) {
        const unsigned char x = lower_a ? lowered_byte(a[at]) : static_cast<unsigned char>(a[at]);
        const unsigned char y = lower_b ? lowered_byte(b[at]) : static_cast<unsigned char>(b[at]);
        if (x != y) return x < y ? -1 : 1;
    }
    // With equal leading bytes the shorter text sorts first: "h/a" comes before "h/a/0".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Whether service_url_key(url) is the URL with its ASCII letters lowered: nothing past ASCII, no
// query string, no trailing "/".
bool key_is_lowered_url(std::string_view url) noexcept {
    // The empty check must come first, as back() needs at least one character.
    if (url.empty() || url.back() == '/') return false;
    return std::none_of(url.begin(), url.end(),
                        [](char c) { return c == '?' || static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

std::string service_url_key(const std::string& url) {
    std::string key = pyfmt::py_lower(url.substr(0, url.find('?')));
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

ServiceUrlIndex::ServiceUrlIndex(const std::vector<PortalItem>& items) {
    std::vector<Entry> entries;
    std::vector<bool> lowered;
    entries.reserve(static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const PortalItem& item) { return !item.url.empty(); })));
    for (const auto& item : items) {
        if (item.url.empty()) continue;
        const bool view = key_is_lowered_url(item.url.view());
        // A URL that differs from its key only in ASCII case is stored as it is and flagged; any
        // other gets a key text of its own.
        entries.push_back({view ? item.url : RecordText(service_url_key(item.url.str())), item.id});
        lowered.push_back(view);
    }
    settle(std::move(entries), std::move(lowered));
}

ServiceUrlIndex::ServiceUrlIndex(std::initializer_list<std::pair<std::string, RecordText>> entries) {
    std::vector<Entry> given;
    given.reserve(entries.size());
    for (const auto& [key, id] : entries) given.push_back({RecordText(key), id});
    // With every flag false, given keys are compared exactly as written, capitals included.
    settle(std::move(given), std::vector<bool>(entries.size(), false));
}

ServiceUrlIndex::ServiceUrlIndex(const std::map<std::string, RecordText>& entries) {
    std::vector<Entry> given;
    given.reserve(entries.size());
    for (const auto& [key, id] : entries) given.push_back({RecordText(key), id});
    settle(std::move(given), std::vector<bool>(entries.size(), false));
}

void ServiceUrlIndex::settle(std::vector<Entry> entries, std::vector<bool> lowered) {
    // The sort works on 32-bit positions, which bounds the number of entries.
    if (entries.size() > UINT32_MAX) throw std::length_error("too many service URLs for the index");
    std::vector<std::uint32_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0u);
    // Stable: of the entries of one key, the first given stays first and is the one kept.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return compare_texts(entries[a].text.view(), lowered[a], entries[b].text.view(), lowered[b]) < 0;
    });
    const auto repeats_the_last = [&](std::size_t at) {
        if (at == 0) return false;
        const auto a = order[at - 1], b = order[at];
        return compare_texts(entries[a].text.view(), lowered[a], entries[b].text.view(), lowered[b]) == 0;
    };
    // Counting the distinct keys first lets both vectors reserve exactly what they will hold.
    // Nothing has been moved yet, so neighbours in `order` can be compared directly.
    std::size_t kept = 0;
    for (std::size_t at = 0; at < order.size(); ++at)
        if (!repeats_the_last(at)) ++kept;
    entries_.clear();
    lowered_.clear();
    entries_.reserve(kept);
    lowered_.reserve(kept);
    // For example, keys "b", "a", "a" at positions 0, 1, 2 give the order 1, 2, 0: entry 1 is
    // kept, 2 is skipped as its repeat, and 0 follows.
    for (const auto from : order) {
        // Compared with the entry kept last, not the one before in order: that one may be moved out.
        if (!entries_.empty() && compare_texts(entries_.back().text.view(), lowered_.back(), entries[from].text.view(),
                                               lowered[from]) == 0)
            continue;
        entries_.push_back(std::move(entries[from]));
        lowered_.push_back(lowered[from]);
    }
}

// Only the stored side is lowered, so `key` must already be in the index's form to match.
int ServiceUrlIndex::compare(std::size_t at, std::string_view key) const noexcept {
    return compare_texts(entries_[at].text.view(), lowered_[at], key, false);
}

const RecordText* ServiceUrlIndex::find(std::string_view key) const {
    // Entries before `low` sort below the key and those from `high` on do not, so the loop ends at
    // the first entry not below it. For a key past the last one that is entries_.size(), hence the
    // bounds test before the final compare.
    std::size_t low = 0, high = entries_.size();
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        if (compare(middle, key) < 0) low = middle + 1;
        else high = middle;
    }
    return low < entries_.size() && compare(low, key) == 0 ? &entries_[low].id : nullptr;
}

std::string ServiceUrlIndex::key(std::size_t at) const {
    const std::string_view text = entries_[at].text.view();
    std::string out(text);
    if (lowered_[at])
        for (auto& c : out) c = static_cast<char>(lowered_byte(c));
    return out;
}

}  // namespace vellumir
