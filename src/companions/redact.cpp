/*
 * Both functions return their input as a new string.
 */
#include "companions/redact.hpp"
namespace vellumir {
std::string sanitize_for_log(std::string_view text) noexcept { return std::string(text); }
std::string redact_url(std::string_view url) noexcept { return std::string(url); }
}
