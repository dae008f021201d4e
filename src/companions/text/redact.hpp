#pragma once
// The redactor: everything that may reach a log, the console, a report or an e-mail goes
// through sanitize_for_log first.

#include <string>
#include <string_view>

namespace vellumir {

// What a masked value is replaced by.
inline constexpr std::string_view kRedacted = "<redacted>";

// Masks tokens ("token=" in URLs and JSON), passwords, bearer tokens, SAS signatures and cloud
// keys. Never throws: on an internal failure it answers a fixed placeholder, never the input.
//
// Masked: values of secret-named keys written key=value (query strings, form bodies, connection
// strings), "key": "value" (JSON, also JSON escaped inside a string) or 'key': 'value'; the
// word after "Bearer"; the password of user:password@ in URLs; AWS access key ids (AKIA/ASIA).
// Secret names, case-insensitive: token and anything ending in "token", password and anything
// ending in "password", passwd, pwd, from_pass, secret and anything ending in "secret", sig,
// authorization, accountkey, sharedaccesskey, aws_secret_access_key, secretaccesskey,
// x-amz-signature, x-amz-credential.
std::string sanitize_for_log(std::string_view text) noexcept;

// A URL for the log: its token query parameter replaced by "token=<redacted>".
std::string redact_url(std::string_view url) noexcept;

// Console output is redacted where it is produced; see the definition for why nothing is
// installed on the process's standard streams.
void install_stream_filters() noexcept;

}  // namespace vellumir
