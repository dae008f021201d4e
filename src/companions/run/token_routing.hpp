#pragma once
// The run's token questions: the router the run's state owns (BackupState::token_router), asked
// with the run's portal address, token, session and cancellation. The router itself (net/) knows
// nothing of the run; these are the glue that hands it those few values.

#include "companions/net/token_router.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vellumir {

class BackupState;

// ---- The run's questions (state.token_router; a fresh state answers as the trusted-host rule) ----

// The token for `url`, with the run's current portal token or the one the caller holds.
TokenChoice choose_token(const BackupState& state, const std::string& url);
TokenChoice choose_token(const BackupState& state, const std::string& url, const std::string& portal_token);
// The same, as the token text ("" for none).
std::string token_for_url(const BackupState& state, const std::string& url);
std::string token_for_url(const BackupState& state, const std::string& url, const std::string& portal_token);
// The same, waiting for the next try of an undecided root however far off it is (see
// TokenRouter::settle).
TokenChoice settle_token(const BackupState& state, const std::string& url);
// Whether what went without a token under `url` may yet be had: its root is undecided with a try
// still to come.
bool token_may_come(const BackupState& state, const std::string& url);
// For a request that follows redirects (HttpRequest::token_for_redirect): the token each hop's
// address takes, from the same router.
TokenForRedirect redirect_tokens(const BackupState& state);

// Whether the run refused a token for `url`, and the reason in the words the report uses.
bool token_withheld(const BackupState& state, const std::string& url);
std::optional<std::string> token_withheld_reason(const BackupState& state, const std::string& url);
std::vector<std::string> withheld_hosts(const BackupState& state);
// "<host>: <how it stands>" for every host a request went without a token to at any time in the
// run: the cause while its requests still go without, else "a server token was issued later, at
// <HH:MM:SS>".
std::vector<std::string> withheld_hosts_with_causes(const BackupState& state);
// A reason noted earlier ("token withheld from <host>: <cause>") with the cause the run holds for
// that host now, so that a verdict reached on a later try is the one every report names; any
// other text as it is.
std::string current_withheld_reason(const BackupState& state, std::string reason);

// The referer of the run's tokens: the one sign-in used, or, before sign-in, the one it would use
// at the configured portal address.
std::string token_referer(const BackupState& state);

// Sign-in: the run's tokens are bound to `referer`. The run's session sends it with every request
// that carries a token, and tells the router of the answers.
void open_token_routes(const BackupState& state, const std::string& referer);
// The run has ended (see TokenRouter::forget).
void close_token_routes(const BackupState& state);

}  // namespace vellumir
