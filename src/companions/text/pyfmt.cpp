#include "companions/text/pyfmt.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace vellumir::pyfmt {

namespace {

// Decodes one UTF-8 sequence at text[i]; answers the code point and its length, or -1 for a
// malformed sequence (the caller then escapes the single byte).
std::pair<long, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len;
    long cp;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {-1, 1};
    }
    if (i + len > text.size()) return {-1, 1};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return {-1, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past the Unicode range are malformed.
    static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
    return {cp, len};
}

// The language treats as non-printable: control characters, separators other than the plain
// space, format characters, private-use characters and non-characters. Unassigned code points
// are not tracked (they print as themselves).
bool is_printable(long cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
    if (cp < 0x300) return true;
    if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD || cp == 0x70F || cp == 0x890 ||
        cp == 0x891 || cp == 0x8E2 || cp == 0x180E || cp == 0x1680)
        return false;
    if ((cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x2064) ||
        (cp >= 0x2066 && cp <= 0x206F) || cp == 0x3000)
        return false;
    if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xFDD0 && cp <= 0xFDEF) || cp == 0xFEFF ||
        (cp >= 0xFFF9 && cp <= 0xFFFB))
        return false;
    if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF of every plane
    if (cp == 0x110BD || cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F) || (cp >= 0x1BCA0 && cp <= 0x1BCA3) ||
        (cp >= 0x1D173 && cp <= 0x1D17A) || cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F))
        return false;
    if (cp >= 0xF0000) return false;  // supplementary private use
    return true;
}

// Shortest round-trip digits and the decimal exponent of the first digit.
struct Shortest {
    bool negative = false;
    std::string digits;  // no leading zeros, at least one digit
    int exponent = 0;    // value = d.ddd x 10^exponent
};

Shortest shortest(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    if (ec != std::errc()) throw std::runtime_error("float formatting failed");
    std::string_view s(buf, static_cast<std::size_t>(end - buf));
    Shortest out;
    if (!s.empty() && s.front() == '-') {
        out.negative = true;
        s.remove_prefix(1);
    }
    const auto e = s.find('e');
    for (char c : s.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    out.exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
    return out;
}

std::string group_digits(std::string_view digits) {
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

// Inserts separators into the whole-number part of an already formatted number.
std::string group_formatted(const std::string& formatted) {
    std::size_t start = (!formatted.empty() && formatted[0] == '-') ? 1 : 0;
    std::size_t stop = start;
    while (stop < formatted.size() && formatted[stop] >= '0' && formatted[stop] <= '9') ++stop;
    return formatted.substr(0, start) + group_digits(std::string_view(formatted).substr(start, stop - start)) +
           formatted.substr(stop);
}

}  // namespace

std::string py_bool(bool value) { return value ? "True" : "False"; }

std::string py_repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < text.size();) {
        auto [cp, len] = decode_utf8(text, i);
        if (cp < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
        } else if (cp == quote || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (!is_printable(cp)) {
            if (cp < 0x100)
                out += fmt::format("\\x{:02x}", cp);
            else if (cp < 0x10000)
                out += fmt::format("\\u{:04x}", cp);
            else
                out += fmt::format("\\U{:08x}", cp);
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    out.push_back(quote);
    return out;
}

std::string py_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(items[i]);
    }
    out += "]";
    return out;
}

std::string py_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    const Shortest s = shortest(value);
    std::string out = s.negative ? "-" : "";
    const int n = static_cast<int>(s.digits.size());
    if (s.exponent >= -5 + 1 && s.exponent < 16) {
        // Plain notation, always with a fractional part.
        if (s.exponent < 0) {
            out += "0." + std::string(static_cast<std::size_t>(-s.exponent - 1), '0') + s.digits;
        } else if (s.exponent + 1 >= n) {
            out += s.digits + std::string(static_cast<std::size_t>(s.exponent + 1 - n), '0') + ".0";
        } else {
            out += s.digits.substr(0, static_cast<std::size_t>(s.exponent + 1)) + "." +
                   s.digits.substr(static_cast<std::size_t>(s.exponent + 1));
        }
        return out;
    }
    out += s.digits.substr(0, 1);
    if (n > 1) out += "." + s.digits.substr(1);
    out += fmt::format("e{}{:02d}", s.exponent < 0 ? '-' : '+', std::abs(s.exponent));
    return out;
}

double py_round(double value, int ndigits) {
    if (!std::isfinite(value) || value == 0.0) return value;
    if (ndigits >= 0) {
        if (ndigits > 323) return value;
        // printf rounds the exact binary value, ties to even; reading it back gives the
        // nearest double, as the language's round() does.
        std::string text = fmt::format("{:.{}f}", value, ndigits);
        double out = std::strtod(text.c_str(), nullptr);
        return out == 0.0 ? std::copysign(0.0, value) : out;
    }
    if (ndigits < -308) return std::copysign(0.0, value);
    const double scale = std::pow(10.0, -ndigits);
    const double q = std::nearbyint(value / scale);
    return q == 0.0 ? std::copysign(0.0, value) : q * scale;
}

std::int64_t py_round_int(double value) {
    if (!std::isfinite(value)) throw std::domain_error("cannot round a non-finite number to an integer");
    return static_cast<std::int64_t>(std::nearbyint(value));
}

std::string py_thousands(std::int64_t value) { return group_formatted(fmt::format("{}", value)); }

std::string py_thousands(double value) {
    if (!std::isfinite(value)) return py_float(value);
    return group_formatted(py_float(value));
}

std::string py_thousands_fixed(double value, int decimals) {
    if (!std::isfinite(value)) return py_float(value);
    return group_formatted(fmt::format("{:.{}f}", value, decimals));
}

namespace {

// Applies an ICU case mapping to UTF-8 text through UTF-16. Plain ASCII maps alike under every
// rule set and takes a short path; most titles and names do.
template <class Map>
std::string map_case(std::string_view text, const char* what, Map map) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    auto check = [what](UErrorCode status, const char* step) {
        if (U_FAILURE(status)) throw std::runtime_error(std::string(what) + ": " + step + ": " + u_errorName(status));
    };
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) throw std::length_error(std::string(what) + ": text too long");
    const auto length = static_cast<int32_t>(text.size());

    // UTF-16 never needs more units than UTF-8 has bytes.
    std::u16string wide(text.size(), u'\0');
    int32_t wide_len = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), length, &wide_len, text.data(), length, 0xFFFD, nullptr, &status);
    check(status, "decode");

    std::u16string mapped(static_cast<std::size_t>(wide_len) + 8, u'\0');
    status = U_ZERO_ERROR;
    int32_t mapped_len = map(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(), wide_len, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        mapped.assign(static_cast<std::size_t>(mapped_len), u'\0');
        status = U_ZERO_ERROR;
        mapped_len = map(mapped.data(), mapped_len, wide.data(), wide_len, &status);
    }
    check(status, "map");

    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &out_len, mapped.data(), mapped_len, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR) check(status, "encode");
    std::string out(static_cast<std::size_t>(out_len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_len, nullptr, mapped.data(), mapped_len, &status);
    check(status, "encode");
    return out;
}

}  // namespace

std::string py_lower(std::string_view text) {
    return map_case(text, "py_lower", [](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
        return u_strToLower(dest, cap, src, len, "", status);
    });
}

std::string casefold(std::string_view text) {
    return map_case(text, "casefold", [](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* status) {
        return u_strFoldCase(dest, cap, src, len, U_FOLD_CASE_DEFAULT, status);
    });
}

std::string py_repr_value(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return std::string(kNone);
        case nlohmann::json::value_t::boolean: return py_bool(value.get<bool>());
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_float: return py_float(value.get<double>());
        case nlohmann::json::value_t::string: return py_repr(std::string_view(value.get_ref<const std::string&>()));
        case nlohmann::json::value_t::binary: return "b''";
        case nlohmann::json::value_t::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + py_repr_value(value[i]);
            return out + "]";
        }
        case nlohmann::json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, member] : value.items()) {
                out += (first ? "" : ", ") + py_repr(std::string_view(key)) + ": " + py_repr_value(member);
                first = false;
            }
            return out + "}";
        }
    }
    return std::string(kNone);
}

std::string py_str_value(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : py_repr_value(value);
}

std::string py_bytes_repr(std::string_view bytes) {
    const bool has_single = bytes.find('\'') != std::string_view::npos;
    const bool has_double = bytes.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out = "b";
    out.push_back(quote);
    for (unsigned char c : bytes) {
        if (c == static_cast<unsigned char>(quote) || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back(quote);
    return out;
}

std::string utf8_decode_ignore(std::string_view bytes, std::size_t max_chars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < bytes.size() && chars < max_chars;) {
        auto [cp, len] = decode_utf8(bytes, i);
        if (cp >= 0) {
            out.append(bytes.substr(i, len));
            ++chars;
        }
        i += len;
    }
    return out;
}

}  // namespace vellumir::pyfmt
