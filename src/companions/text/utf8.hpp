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

// Words from a server or portal made into data for one line of a log, a row or a report: invalid
// UTF-8 replaced, and every control character (C0, DEL, C1) and line or paragraph separator
// written as an escape ("\n", "\r", "\t", "\x1b", "\u0085", "\u2028"), so that no text can
// break a line, forge one, or steer a terminal.
std::string escape_controls(std::string_view bytes);
// The same, cut to its first `max_chars` characters (then "..." marks the cut): what a cause,
// a row or a report line carries of a server's message.
constexpr std::size_t kServerWordsChars = 200;
std::string one_line(std::string_view bytes, std::size_t max_chars = kServerWordsChars);

}  // namespace vellumir::utf8
