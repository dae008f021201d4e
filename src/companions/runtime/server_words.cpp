/*
 * Redaction comes before escaping and measuring; an overlong text is logged whole at DEBUG and
 * then cut from the redacted form, not from the already escaped one.
 */
#include "companions/runtime/server_words.hpp"

#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"
#include "companions/text/utf8.hpp"

namespace vellumir {

std::string server_words(std::string_view words) {
    const std::string redacted = sanitize_for_log(words);
    std::string whole = utf8::escape_controls(redacted);
    if (utf8::length(whole) <= utf8::kServerWordsChars) return whole;
    logging::root().debug("A server's words, cut where they are reported, in full: " + whole);
    return utf8::one_line(redacted);
}

}  // namespace vellumir
