// The fake portal's OAuth token endpoint: the refresh_token, exchange_refresh_token and
// authorization_code grants, refresh-token lives, and both forms a refusal may take.

#include "support/fake_portal.hpp"

#include <algorithm>
#include <random>

namespace vellumir::testing {
namespace {

using nlohmann::json;

constexpr const char* kOutOfBandRedirect = "urn:ietf:wg:oauth:2.0:oob";

// Picks 48 characters out of 62 letters and digits. The array holds 63 bytes with its closing NUL
// and the distribution includes its upper bound, so the last index is 63 - 2 = 61. The generator
// is per thread, so callers need no lock.
std::string random_oauth_secret() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof alphabet - 2);
    std::string t;
    for (int i = 0; i < 48; ++i) t += alphabet[pick(rng)];
    return t;
}

// Cuts off the fraction: 1999 ms is answered as 1.
std::int64_t whole_seconds(std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

void FakePortal::set_oauth_error_form(OAuthErrorForm form) {
    std::lock_guard lock(mutex_);
    oauth_error_form_ = form;
}

void FakePortal::set_refresh_token_rotation(bool on) {
    std::lock_guard lock(mutex_);
    rotate_refresh_tokens_ = on;
}

void FakePortal::set_exchange_keeps_old_token(bool on) {
    std::lock_guard lock(mutex_);
    exchange_keeps_old_ = on;
}

void FakePortal::set_refresh_token_lifetime(std::chrono::seconds lifetime) {
    std::lock_guard lock(mutex_);
    refresh_token_lifetime_ = lifetime;
}

// Sets only the expiry; the token must also be in org_.refresh_tokens to be accepted. Zero or
// negative time left makes it expired at once, since a live token needs an expiry later than
// token_now().
void FakePortal::set_refresh_token_expires_in(const std::string& token, std::chrono::seconds left) {
    std::lock_guard lock(mutex_);
    refresh_expiry_[token] = token_now() + left;
}

// The expiry entry stays behind in refresh_expiry_ without effect, because the checks look for the
// token in the organization's list first.
void FakePortal::revoke_refresh_token(const std::string& token) {
    std::lock_guard lock(org_mutex_);
    std::erase_if(org_.refresh_tokens, [&](const FakeRefreshToken& r) { return r.token == token; });
}

// The token list is guarded by org_mutex_ and the expiries by mutex_. The first lock is released
// before the second is taken, so the two are not nested here and no lock order has to be kept.
bool FakePortal::refresh_token_valid(const std::string& token) const {
    {
        std::lock_guard lock(org_mutex_);
        if (std::none_of(org_.refresh_tokens.begin(), org_.refresh_tokens.end(),
                         [&](const FakeRefreshToken& r) { return r.token == token; }))
            return false;
    }
    std::lock_guard lock(mutex_);
    const auto it = refresh_expiry_.find(token);
    // A token without a recorded expiry does not lapse.
    return it == refresh_expiry_.end() || it->second > token_now();
}

// The minutes are stored with the code until oauth_code_grant redeems it; 0 leaves the portal's
// own refresh-token life in force.
std::string FakePortal::issue_authorization_code(const std::string& client_id, const std::string& username,
                                                 int expiration_minutes) {
    auto code = random_oauth_secret();
    std::lock_guard lock(mutex_);
    codes_[code] = {client_id, username, expiration_minutes, token_now() + kAuthorizationCodeLife};
    return code;
}

FakePortal::OAuthGrants FakePortal::oauth_grants() const {
    std::lock_guard lock(mutex_);
    return grants_;
}

// Takes mutex_ to read the form, so callers must have left their own locked block before refusing.
FakeResponse FakePortal::oauth_refused(const std::string& error, const std::string& description) const {
    OAuthErrorForm form;
    {
        std::lock_guard lock(mutex_);
        form = oauth_error_form_;
    }
    if (form == OAuthErrorForm::Envelope) return FakeResponse::error(400, description);
    return FakeResponse::json({{"error", error}, {"error_description", description}}, 400);
}

// Returns nothing when the token may be used, otherwise the refusal to send. A token issued to
// another client id is refused like an unknown one. The username is copied out under the lock, so
// it stays usable after the token is revoked.
std::optional<FakeResponse> FakePortal::check_refresh_token(const std::string& token, const std::string& client_id,
                                                            std::string& username) {
    bool known;
    {
        std::lock_guard lock(org_mutex_);
        const auto it = std::find_if(org_.refresh_tokens.begin(), org_.refresh_tokens.end(), [&](const FakeRefreshToken& r) {
            return r.token == token && r.client_id == client_id;
        });
        // A request without a token arrives here as an empty string, which must not match a
        // fixture entry that has no token text.
        known = !token.empty() && it != org_.refresh_tokens.end();
        if (known) username = it->username;
    }
    if (!known) return oauth_refused("invalid_grant", "Invalid refresh_token");
    bool lapsed;
    {
        std::lock_guard lock(mutex_);
        const auto it = refresh_expiry_.find(token);
        lapsed = it != refresh_expiry_.end() && it->second <= token_now();
    }
    if (lapsed) return oauth_refused("invalid_grant", "refresh_token expired");
    return std::nullopt;
}

// Lists the token for its user and client, then records when it lapses. The returned seconds are
// what the grants answer as refresh_token_expires_in.
std::int64_t FakePortal::add_refresh_token(const std::string& token, const std::string& username,
                                           const std::string& client_id, std::chrono::seconds life) {
    {
        std::lock_guard lock(org_mutex_);
        org_.refresh_tokens.push_back({token, username, client_id});
    }
    std::lock_guard lock(mutex_);
    refresh_expiry_[token] = token_now() + life;
    return life.count();
}

FakeResponse FakePortal::oauth_token(const FakeRequest& req) {
    const auto grant = req.param_or("grant_type", "");
    if (grant == "refresh_token") return oauth_refresh_grant(req);
    if (grant == "exchange_refresh_token") return oauth_exchange_grant(req);
    if (grant == "authorization_code") return oauth_code_grant(req);
    return oauth_refused("unsupported_grant_type", "Unsupported grant_type");
}

// Trades a refresh token for an access token. The settings are copied under one lock, so a setter
// called meanwhile cannot change them halfway through the answer.
FakeResponse FakePortal::oauth_refresh_grant(const FakeRequest& req) {
    const auto presented = req.param_or("refresh_token", "");
    const auto client_id = req.param_or("client_id", "");
    bool rotate;
    std::chrono::milliseconds lifetime;
    std::chrono::seconds refresh_life;
    {
        std::lock_guard lock(mutex_);
        // Counted before any check, so refused calls are included in what oauth_grants reports.
        ++grants_.refreshes;
        rotate = rotate_refresh_tokens_;
        lifetime = token_lifetime_;
        refresh_life = refresh_token_lifetime_;
    }
    std::string username;
    if (auto refused = check_refresh_token(presented, client_id, username)) return *refused;
    json answer = {{"access_token", new_token(username, "", lifetime)},
                   {"expires_in", whole_seconds(lifetime)},
                   {"username", username}};
    if (rotate) {
        // The old one stops working, as after a real rotation.
        revoke_refresh_token(presented);
        // The replacement gets a full refresh life from now, not what was left of the old token's.
        const auto rotated = random_oauth_secret();
        answer["refresh_token"] = rotated;
        answer["refresh_token_expires_in"] = add_refresh_token(rotated, username, client_id, refresh_life);
    }
    return FakeResponse::json(answer);
}

// Trades a refresh token for a new one and gives no access token. With exchange_keeps_old_ set,
// the presented token goes on working beside the new one.
FakeResponse FakePortal::oauth_exchange_grant(const FakeRequest& req) {
    const auto presented = req.param_or("refresh_token", "");
    const auto client_id = req.param_or("client_id", "");
    bool keep_old;
    std::chrono::seconds refresh_life;
    {
        std::lock_guard lock(mutex_);
        ++grants_.exchanges;
        keep_old = exchange_keeps_old_;
        refresh_life = refresh_token_lifetime_;
    }
    // Checked before the token is touched, so a wrong redirect leaves the presented token in
    // force.
    if (req.param_or("redirect_uri", "") != kOutOfBandRedirect) return oauth_refused("invalid_request", "Invalid redirect_uri");
    std::string username;
    if (auto refused = check_refresh_token(presented, client_id, username)) return *refused;
    if (!keep_old) revoke_refresh_token(presented);
    const auto renewed = random_oauth_secret();
    const auto life = add_refresh_token(renewed, username, client_id, refresh_life);
    return FakeResponse::json({{"refresh_token", renewed}, {"refresh_token_expires_in", life}, {"username", username}});
}

// Redeems a code from issue_authorization_code for an access token and a refresh token.
FakeResponse FakePortal::oauth_code_grant(const FakeRequest& req) {
    const auto client_id = req.param_or("client_id", "");
    AuthorizationCode code;
    bool known = false;
    bool lapsed = false;
    std::chrono::milliseconds lifetime;
    std::chrono::seconds refresh_life;
    {
        std::lock_guard lock(mutex_);
        ++grants_.code_grants;
        lifetime = token_lifetime_;
        refresh_life = refresh_token_lifetime_;
        // Finding and erasing the code happen under the same lock, so of two simultaneous requests
        // only one can redeem it. A request with another client id does not match and leaves the
        // code in place.
        if (auto it = codes_.find(req.param_or("code", "")); it != codes_.end() && it->second.client_id == client_id) {
            code = it->second;
            known = true;
            lapsed = code.expires <= token_now();
            codes_.erase(it);  // one use, whatever the outcome
        }
    }
    // Comes after the code was taken out, so a request with the wrong redirect still uses it up.
    if (req.param_or("redirect_uri", "") != kOutOfBandRedirect) return oauth_refused("invalid_request", "Invalid redirect_uri");
    if (!known) return oauth_refused("invalid_grant", "Invalid authorization code");
    if (lapsed) return oauth_refused("invalid_grant", "Authorization code expired");
    // Minutes asked for at sign-in replace the portal's refresh life: 60 gives 3600 seconds in
    // refresh_token_expires_in. The access token's lifetime is not affected.
    if (code.expiration_minutes > 0) refresh_life = std::chrono::minutes(code.expiration_minutes);
    const auto refresh = random_oauth_secret();
    const auto life = add_refresh_token(refresh, code.username, client_id, refresh_life);
    return FakeResponse::json({{"access_token", new_token(code.username, "", lifetime)},
                               {"expires_in", whole_seconds(lifetime)},
                               {"refresh_token", refresh},
                               {"refresh_token_expires_in", life},
                               {"username", code.username}});
}

}  // namespace vellumir::testing
