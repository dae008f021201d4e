#include "companions/text/utf8.hpp"

namespace vellumir::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The byte length a lead byte announces and the range its second byte must fall in (the
// well-formed sequences of the Unicode standard); 0 for a byte that cannot start a character.
struct Lead {
    std::size_t length;
    unsigned char second_lo;
    unsigned char second_hi;
};

Lead lead_of(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Byte offset of the character boundary `chars` characters into valid text.
std::size_t offset_of(std::string_view text, std::size_t chars) {
    std::size_t i = 0, seen = 0;
    while (i < text.size()) {
        if (!is_continuation(static_cast<unsigned char>(text[i]))) {
            if (seen == chars) break;
            ++seen;
        }
        ++i;
    }
    return i;
}

}  // namespace

namespace {

// Walks the bytes one character at a time: well_formed(bytes of one character) or ill_formed()
// once per maximal ill-formed subsequence; stops early when a call answers false.
template <class WellFormed, class IllFormed>
void walk(std::string_view bytes, WellFormed&& well_formed, IllFormed&& ill_formed) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const Lead lead = lead_of(static_cast<unsigned char>(bytes[i]));
        if (lead.length == 0) {
            if (!ill_formed()) return;
            ++i;
            continue;
        }
        // Count the bytes that still fit the sequence; a sequence cut short is replaced whole.
        std::size_t good = 1;
        while (good < lead.length && i + good < n) {
            const auto c = static_cast<unsigned char>(bytes[i + good]);
            const bool fits = good == 1 ? (c >= lead.second_lo && c <= lead.second_hi) : is_continuation(c);
            if (!fits) break;
            ++good;
        }
        if (!(good == lead.length ? well_formed(bytes.substr(i, good)) : ill_formed())) return;
        i += good;
    }
}

}  // namespace

std::string replace_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    walk(
        bytes,
        [&](std::string_view character) {
            out.append(character);
            return true;
        },
        [&] {
            out += kReplacement;
            return true;
        });
    return out;
}

bool is_valid(std::string_view bytes) {
    bool valid = true;
    walk(
        bytes, [](std::string_view) { return true; },
        [&] {
            valid = false;
            return false;
        });
    return valid;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if (!is_continuation(static_cast<unsigned char>(c))) ++count;
    return count;
}

std::string prefix(std::string_view text, std::size_t chars) { return std::string(text.substr(0, offset_of(text, chars))); }

std::string drop_last(std::string_view text, std::size_t chars) {
    const std::size_t total = length(text);
    return total <= chars ? std::string() : prefix(text, total - chars);
}

std::string nth_from_end(std::string_view text, std::size_t n) {
    const std::size_t total = length(text);
    if (n == 0 || n > total) return {};
    const std::size_t from = offset_of(text, total - n);
    const std::size_t to = offset_of(text, total - n + 1);
    return std::string(text.substr(from, to - from));
}

namespace {

// The escape of a character that must not reach a line as it is; empty for any other.
std::string escape_of(std::string_view character) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto b0 = static_cast<unsigned char>(character[0]);
    if (character.size() == 1) {
        switch (b0) {
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            default: break;
        }
        if (b0 < 0x20 || b0 == 0x7F) return std::string("\\x") + kHex[b0 >> 4] + kHex[b0 & 0xF];
        return {};
    }
    const auto b1 = static_cast<unsigned char>(character[1]);
    if (character.size() == 2 && b0 == 0xC2 && b1 <= 0x9F)  // C1: U+0080 to U+009F
        return std::string("\\u00") + kHex[b1 >> 4] + kHex[b1 & 0xF];
    if (character == "\xE2\x80\xA8") return "\\u2028";
    if (character == "\xE2\x80\xA9") return "\\u2029";
    return {};
}

std::string escaped(std::string_view bytes, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    bool cut = false;
    const auto add = [&](std::string_view text) {
        const std::size_t n = length(text);
        if (chars + n > max_chars) {
            cut = true;
            return false;
        }
        out.append(text);
        chars += n;
        return true;
    };
    walk(
        bytes,
        [&](std::string_view character) {
            const auto escape = escape_of(character);
            return add(escape.empty() ? character : std::string_view(escape));
        },
        [&] { return add(kReplacement); });
    if (cut) out += "...";
    return out;
}

}  // namespace

std::string escape_controls(std::string_view bytes) { return escaped(bytes, static_cast<std::size_t>(-1)); }

std::string one_line(std::string_view bytes, std::size_t max_chars) { return escaped(bytes, max_chars); }

}  // namespace vellumir::utf8
