#pragma once
// UTF-8 text measured and cut in characters (code points), the way the reports count them, and
// bytes from outside made into valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumir::utf8 {

// The bytes as valid UTF-8: every maximal ill-formed subsequence becomes U+FFFD, as a decoder
// with replacement reads them (a truncated sequence is one replacement, a stray byte one each).
std::string replace_invalid(std::string_view bytes);
// Whether the bytes are valid UTF-8 already (replace_invalid would answer them unchanged).
bool is_valid(std::string_view bytes);

// The number of characters of valid UTF-8 text.
std::size_t length(std::string_view text);
// The first `chars` characters (the whole text when it is shorter).
std::string prefix(std::string_view text, std::size_t chars);
// The text without its last `chars` characters (empty when it is not longer).
std::string drop_last(std::string_view text, std::size_t chars);
// The character that stands `n` characters from the end (n >= 1), or empty when there is none.
std::string nth_from_end(std::string_view text, std::size_t n);

}  // namespace vellumir::utf8
