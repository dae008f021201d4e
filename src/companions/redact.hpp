#pragma once
// The redactor: everything that may reach a log, the console, a report or an e-mail goes
// through sanitize_for_log first.

#include <string>
#include <string_view>

namespace vellumir {

// Masks tokens ("token=" in URLs and JSON), passwords, bearer tokens, SAS signatures and cloud
// keys. Never throws: on an internal failure it answers a fixed placeholder, never the input.
std::string sanitize_for_log(std::string_view text) noexcept;

// A URL for the log: its token query parameter replaced by "token=<redacted>".
std::string redact_url(std::string_view url) noexcept;

}  // namespace vellumir
