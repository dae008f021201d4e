#pragma once
// A job's status words. Servers write the documented words ("Completed", "esriJobSucceeded", ...)
// in letter cases of their own ("completed", "COMPLETED"), so every job poll compares them here,
// without letter case.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vellumir {

// True when `status` is `word` in any letter case. Status words are ASCII: no other letters fold.
bool is_status_word(std::string_view status, std::string_view word);
inline bool is_status_word(const std::string& status, std::string_view word) {
    return is_status_word(std::string_view(status), word);
}
inline bool is_status_word(const char* status, std::string_view word) { return is_status_word(std::string_view(status), word); }
// The same for a status read from a JSON answer: only a text can be the word.
bool is_status_word(const nlohmann::json& status, std::string_view word);
bool is_status_word(const nlohmann::ordered_json& status, std::string_view word);

}  // namespace vellumir
