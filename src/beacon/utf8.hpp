#pragma once
// UTF-8 decoding for the beacon's own use: the feed body must be valid UTF-8, and the notice's
// box is measured in characters, not bytes.

#include <cstddef>
#include <optional>
#include <string_view>

namespace vellumir::beacon::utf8 {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes
};

// The character starting at `pos` (pos < text.size()), or none when the bytes there are not UTF-8.
std::optional<Decoded> decode(std::string_view text, std::size_t pos);
bool valid(std::string_view text);
std::size_t length(std::string_view text);  // characters

}  // namespace vellumir::beacon::utf8
