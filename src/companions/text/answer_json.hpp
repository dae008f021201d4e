#pragma once
// Reading JSON that came from outside (portal, service, job and download answers): the one parse
// every answer goes through, with a bound on its nesting, and the one read of a whole number.
//
// The parser itself is iterative, but much of what a parsed tree meets afterwards is not (copies,
// comparisons, MessagePack packing, conversions between the two JSON kinds): an answer nested
// 100,000 deep overflows a worker's stack there. Answers are therefore refused past
// kMaxAnswerNesting levels before a tree exists, so every later walk stays shallow.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vellumir {

// Containers around the deepest value of an accepted answer (`[]` is 1, `[[1]]` is 2). The
// deepest answers a portal gives legitimately stay below 40: a web map's feature collection
// reaches a coordinate pair at about 13 levels, renderers with layered symbols at 25 to 30,
// style expressions and application layouts at 20 or so. 256 leaves a wide margin above those,
// and keeps the recursive walks a record meets shallow enough for a worker thread's stack (a
// record at the bound is tested on one).
inline constexpr std::size_t kMaxAnswerNesting = 256;

// An answer nested deeper than the bound. It is a parse error, so every caller that treats an
// answer it cannot read as such still does; its text says why.
class AnswerNestedTooDeep : public nlohmann::json::parse_error {
public:
    AnswerNestedTooDeep();
    const char* what() const noexcept override;
};

// The answer's tree; throws nlohmann::json::parse_error for a text that is not JSON and
// AnswerNestedTooDeep past the bound.
template <class Json = nlohmann::json>
Json parse_answer(std::string_view body);

// As parse_answer, but a text that is not JSON or is nested too deep gives a discarded value
// (`is_discarded()`), as nlohmann's parse without exceptions does.
template <class Json = nlohmann::json>
Json parse_answer_or_discarded(std::string_view body);

// A page of item records (a search, a folder listing): the page is read whole even when one of
// its records is nested past the bound, so that one hostile record does not take the others
// with it. Each container that would pass the bound is replaced by a marker (a binary value,
// which no JSON text can produce), for `item_from_portal` to refuse that record alone. Throws
// nlohmann::json::parse_error for a text that is not JSON.
template <class Json = nlohmann::json>
Json parse_item_page(std::string_view body);

// The marker itself.
template <class Json = nlohmann::json>
Json nesting_marker() {
    return Json::binary(typename Json::binary_t::container_type{});
}

// Whether `value` is, or holds at any depth, the marker parse_item_page leaves.
template <class Json>
bool holds_nesting_marker(const Json& value);

// The whole number a JSON value holds when it is a finite number within [lo, hi] (by default the
// range of `Int`); none for anything else: a text, null, NaN, or a number out of range, where a
// plain get<> would be undefined or wrap around. A fraction is cut toward zero.
template <class Int = std::int64_t, class Json>
std::optional<Int> json_integer(const Json& value, std::type_identity_t<Int> lo = std::numeric_limits<Int>::min(),
                                std::type_identity_t<Int> hi = std::numeric_limits<Int>::max()) {
    static_assert(std::is_signed_v<Int> && sizeof(Int) <= sizeof(std::int64_t));
    std::int64_t n = 0;
    if (value.is_number_unsigned()) {
        const auto u = value.template get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        n = static_cast<std::int64_t>(u);
    } else if (value.is_number_integer()) {
        n = value.template get<std::int64_t>();
    } else if (value.is_number_float()) {
        // -2^63 and 2^63 are exact as doubles; every whole double between them converts exactly.
        const double d = std::trunc(value.template get<double>());
        if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;  // NaN and the infinities fail too
        n = static_cast<std::int64_t>(d);
    } else {
        return std::nullopt;
    }
    if (n < lo || n > hi) return std::nullopt;
    return static_cast<Int>(n);
}

// json_integer of a member; none when `object` is not an object or has no such member.
template <class Int = std::int64_t, class Json>
std::optional<Int> json_integer_member(const Json& object, const std::string& key,
                                       std::type_identity_t<Int> lo = std::numeric_limits<Int>::min(),
                                       std::type_identity_t<Int> hi = std::numeric_limits<Int>::max()) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return json_integer<Int>(*it, lo, hi);
}

}  // namespace vellumir
