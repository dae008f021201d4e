#include "companions/text/localization.hpp"

#include <array>
#include <cctype>
#include <ctime>
#include <utility>

namespace vellumir {

std::string format_datetime_short(std::chrono::system_clock::time_point value) {
    std::time_t t = std::chrono::system_clock::to_time_t(value);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

namespace {

// The labels whose spelling differs between the English variants, as the product writes them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kSpellings{{
    {"Organization", "Organization"},
    {"Organisation", "Organization"},
}};

bool ends_with_ci(std::string_view text, std::string_view tail) {
    if (text.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - tail.size() + i])) != tail[i]) return false;
    return true;
}

bool is_ascii_consonant(char c) {
    const auto lc = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lc >= 'a' && lc <= 'z' && std::string_view("aeiou").find(lc) == std::string_view::npos;
}

}  // namespace

std::string spell(std::string_view word) {
    for (const auto& [from, to] : kSpellings)
        if (word == from) return std::string(to);
    return std::string(word);
}

std::string pluralize_type(std::string_view type_name) {
    // Split off a parenthesised suffix (with the blanks before it): "Map Service (hosted)".
    std::string_view head = type_name;
    std::string_view suffix;
    if (!type_name.empty() && type_name.back() == ')') {
        const auto open = type_name.rfind('(');
        if (open != std::string_view::npos) {
            auto cut = open;
            while (cut > 0 && type_name[cut - 1] == ' ') --cut;
            head = type_name.substr(0, cut);
            suffix = type_name.substr(cut);
        }
    }
    if (head.empty()) return std::string(type_name);

    std::string plural(head);
    if (ends_with_ci(head, "s") || ends_with_ci(head, "x") || ends_with_ci(head, "z") || ends_with_ci(head, "ch") ||
        ends_with_ci(head, "sh")) {
        plural += "es";
    } else if (head.size() >= 2 && (head.back() == 'y' || head.back() == 'Y') &&
               is_ascii_consonant(head[head.size() - 2])) {
        plural.pop_back();
        plural += "ies";
    } else {
        plural += "s";
    }
    return plural + std::string(suffix);
}

}  // namespace vellumir
