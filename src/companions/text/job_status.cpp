#include "companions/text/job_status.hpp"

#include <algorithm>

namespace vellumir {

namespace {

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

template <class Json>
bool text_is_word(const Json& status, std::string_view word) {
    return status.is_string() && is_status_word(std::string_view(status.template get_ref<const std::string&>()), word);
}

}  // namespace

bool is_status_word(std::string_view status, std::string_view word) {
    return std::ranges::equal(status, word, [](char a, char b) { return folded(a) == folded(b); });
}

bool is_status_word(const nlohmann::json& status, std::string_view word) { return text_is_word(status, word); }

bool is_status_word(const nlohmann::ordered_json& status, std::string_view word) { return text_is_word(status, word); }

}  // namespace vellumir
