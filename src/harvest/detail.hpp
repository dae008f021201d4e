#pragma once
// Internals shared by the harvest sources and reached by its tests. Not for other deliverables.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vellumir {
class BackupState;
}

namespace vellumir::harvest::detail {

// Python truthiness of a decoded JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const nlohmann::json& value);
// The text form of a value: a text as itself, null as "", anything else as the language prints it.
std::string text_of(const nlohmann::json& value);
// Leading and trailing white space removed.
std::string trim(std::string_view text);
std::string ascii_lower(std::string_view text);
// The first `n` code points of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);

// "&token=<token>" (or `sep` + "token=<token>") when the run's token may travel to `url` under
// the trusted-host rule, else "".
std::string token_param(const BackupState& state, const std::string& url, const std::string& token,
                        std::string_view sep = "&");
// GET through the run's shared session with the given time-outs; raises for a transport
// failure or a body that is not JSON, answers the decoded body whatever the HTTP status.
nlohmann::json get_json(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout);

}  // namespace vellumir::harvest::detail
