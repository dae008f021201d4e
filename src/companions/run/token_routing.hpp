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
// For a request that follows redirects (HttpRequest::token_for_redirect): the token each hop's
// address takes, from the same router.
TokenForRedirect redirect_tokens(const BackupState& state);

// Whether the run refused a token for `url`, and the reason in the words the report uses.
bool token_withheld(const BackupState& state, const std::string& url);
std::optional<std::string> token_withheld_reason(const BackupState& state, const std::string& url);
std::vector<std::string> withheld_hosts(const BackupState& state);
// "<host>: <cause>" for each host withheld_hosts names.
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
