// Text forms of feed values for the log, and the UTF-8 character counting the notice needs.
// The log shows the feed's answer as a table in the project's value form: {'key': 'text', 'flag': True}.

#include <cstdint>
#include <string>
#include <string_view>

#include "beacon/update_notice_detail.hpp"
#include "beacon/utf8.hpp"
#include "companions/text/pyfmt.hpp"

namespace vellumir::beacon {

namespace utf8 {

// The lead byte fixes the length and gives the top bits of the code point; each following byte
// adds six more. For C3 A9 the lead gives 3, then (3 << 6) | 0x29 is 0xE9, two bytes long.
std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((lead & 0xE0) == 0xC0) {
        // min is the smallest value that needs this many bytes. C0 AF decodes to 0x2F, below 0x80,
        // and is refused further down as an overlong form.
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return std::nullopt;
    }
    // Tested before the loop reads on, so a character cut off at the end of the text is refused,
    // not read past.
    if (pos + len > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < len; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    return Decoded{cp, len};
}

// Stricter than length: the first undecodable byte ends the scan with false. Empty text is valid.
bool valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = decode(text, pos);
        if (!d) return false;
        pos += d->length;
    }
    return true;
}

std::size_t length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count) {
        const auto d = decode(text, pos);
        pos += d ? d->length : 1;  // a stray byte counts as one character
    }
    return count;
}

}  // namespace utf8

namespace detail {

// Recurses into arrays and objects, so nested values take the same form; object members keep the
// order they were received in, since ordered_json does not sort keys.
std::string render_value(const nlohmann::ordered_json& value) {
    using T = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case T::null:
        case T::discarded: return "None";
        case T::boolean: return value.get<bool>() ? "True" : "False";
        case T::number_integer: return std::to_string(value.get<std::int64_t>());
        case T::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case T::number_float: return pyfmt::py_float(value.get<double>());
        case T::string: return pyfmt::py_repr(value.get_ref<const std::string&>());
        case T::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + render_value(value[i]);
            return out + "]";
        }
        case T::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                out += (first ? "" : ", ") + pyfmt::py_repr(k) + ": " + render_value(v);
                first = false;
            }
            return out + "}";
        }
        case T::binary: return "b''";
    }
    return "None";
}

// Steps by the same rule as length, a stray byte counting as one character, so the cut never falls
// inside a valid character. A count of 2 on "éab" gives "éa", three bytes.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        const auto d = utf8::decode(text, pos);
        pos += d ? d->length : 1;
    }
    return std::string(text.substr(0, pos));
}

}  // namespace detail

}  // namespace vellumir::beacon
