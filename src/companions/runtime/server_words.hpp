#pragma once
// A server's or portal's words as they may enter a cause, an item's row or a report line.

#include <string>
#include <string_view>

namespace vellumir {

// The words as one line of data: redacted, every control character and line separator escaped,
// and at most utf8::kServerWordsChars characters of them ("..." marks the cut). Where they are
// cut, the whole text, redacted and escaped the same way, goes to the log at DEBUG only.
std::string server_words(std::string_view words);

}  // namespace vellumir
