#pragma once
// Values rendered the way the dynamic language the reports imitate prints them: True/False/None,
// quoted texts with its repr escaping, lists as ['a', 'b'], floats in the shortest round-trip
// form, round() half to even and {:,} thousands separators. Every report and log text that shows
// a value in that form goes through here.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir::pyfmt {

std::string py_bool(bool value);    // "True" / "False"
inline constexpr std::string_view kNone = "None";

// repr() of a text (UTF-8 in): single quotes unless the text holds a single quote and no double
// quote; backslash escapes for the quote, \\, \t, \n, \r; \xNN, \uNNNN or \UNNNNNNNN for
// characters that are not printable. Bytes that are not valid UTF-8 come out as \xNN.
std::string py_repr(std::string_view text);

// repr() of a list of texts: "['a', 'b']", "[]".
std::string py_list(const std::vector<std::string>& items);

// repr()/str() of a float: "1.0", "0.1", "1e-05", "1e+16", "inf", "nan", "-0.0".
std::string py_float(double value);

// round(value, ndigits): the exact binary value rounded half to even at ndigits decimals.
double py_round(double value, int ndigits);
// round(value) without ndigits: the nearest whole number, ties to even.
std::int64_t py_round_int(double value);

// format(value, ","): "1,234,567", "-1,000", "1,234.5".
std::string py_thousands(std::int64_t value);
std::string py_thousands(double value);
// format(value, ",.Nf"): "1,234.50".
std::string py_thousands_fixed(double value, int decimals);

// str.lower(): full Unicode lower-casing with the root locale's rules (no language-specific
// mappings), UTF-8 in and out, so titles in any script compare alike; a result may be longer
// than its input ("İ" gives "i̇"). Bytes that are not valid UTF-8 come out as U+FFFD.
std::string py_lower(std::string_view text);

// repr() and str() of a decoded JSON value: None/True/False, numbers, quoted texts, lists as
// [..], objects as {'k': v} in the value's key order. str() of a text is the text itself.
std::string py_repr_value(const nlohmann::json& value);
std::string py_str_value(const nlohmann::json& value);

// repr() of a byte string: b'...' with \t, \n, \r, \\ and the quote escaped, printable ASCII as
// itself and every other byte as \xNN.
std::string py_bytes_repr(std::string_view bytes);

// bytes.decode("utf-8", errors="ignore"): every byte that does not start a well-formed sequence
// is dropped. Stops after `max_chars` code points.
std::string utf8_decode_ignore(std::string_view bytes, std::size_t max_chars = std::string_view::npos);

// str.casefold(): full Unicode case folding ("ß" and "SS" both give "ss"), for comparing names
// without regard to letter case. Bytes that are not valid UTF-8 come out as U+FFFD.
std::string casefold(std::string_view text);

}  // namespace vellumir::pyfmt
