// Renewing the stored OAuth refresh token before it lapses: the portal's refresh grant never
// answers a new one, so a token used every night would still end at its fixed lifetime.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/run/state.hpp"

namespace vellumir::auth {
namespace {

// How old a refresh token may get before the run renews it, however long it lives.
constexpr double kRenewAfterSeconds = 24 * 3600;

bool renewal_due(const std::optional<RefreshTokenLife>& life, double now) {
    if (!life) return true;  // an age the run cannot tell counts as old
    const double age = now - life->received_at;
    if (age > kRenewAfterSeconds) return true;
    return life->expires_in && age > *life->expires_in / 2;
}

// "on YYYY-MM-DD" (UTC) when the lapse date is known.
std::string lapse_text(const std::optional<RefreshTokenLife>& life) {
    if (!life || !life->expires_in) return "on a date the portal did not give";
    return "on " + detail::lapse_date(*life);
}

// The token endpoint the sign-in used: ArcGIS Online signs in at the public portal.
std::string token_endpoint(std::string portal_url) {
    if (detail::_is_agol_host(detail::_host_of(portal_url)))
        return online_endpoints().portal_base_url + "/sharing/rest/oauth2/token";
    while (!portal_url.empty() && portal_url.back() == '/') portal_url.pop_back();
    return portal_url + "/sharing/rest/oauth2/token";
}

std::string joined(const std::vector<std::string>& parts, const char* with) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : with) + p;
    return out;
}

}  // namespace

void renew_refresh_token_if_due(const std::shared_ptr<BackupState>& state) {
    const auto token = state->refresh_token.get();
    auto init = state->init_token.get();
    const auto client_id = init.is_object() ? init.value("client_id", nlohmann::json()) : nlohmann::json();
    if (token.empty() || !client_id.is_string() || client_id.get<std::string>().empty()) return;
    const auto config = state->_config;
    const auto life = config ? read_kept_refresh_token_life(*config, token) : std::nullopt;
    const double now = wall_now();
    if (!renewal_due(life, now)) {
        if (life) detail::warn_if_lapse_near(state, *life);
        return;
    }
    const auto lapses = lapse_text(life);
    // An exchange whose answer nothing keeps would only spend the token, where the portal retires
    // the one it exchanged: the next night would sign in with a token that no longer works.
    if (const auto why = detail::where_nothing_keeps(state); !why.empty()) {
        const auto lapse = life && life->expires_in ? "on " + detail::lapse_date(*life)
                                                    : std::string("at the end of the life it was authorized for, a date "
                                                                  "this run cannot tell");
        detail::warn_for_next_run(
            state, "The OAuth refresh token was not renewed, as nothing could keep a new one (" + why +
                       "). The token in use lapses " + lapse +
                       ", and the runs after that cannot sign in; to keep renewed tokens, give the run a state folder "
                       "it can write: StateDirectory=vellumir in its systemd unit, or a writable XDG_STATE_HOME or "
                       "home folder (docs/scheduling.md)");
        return;
    }

    std::string renewed;
    std::optional<double> expires_in;
    try {
        detail::OAuthClient client(client_id.get<std::string>(), detail::kRedirectUri, state->session);
        detail::_mount_oauth_retry(client);
        client.watch_cancellation([state] { return state->is_cancelled(); });
        const auto answer = client.exchange_refresh_token(token_endpoint(state->portal_url), token, {10, 60});
        const auto it = answer.find("refresh_token");
        if (it == answer.end() || !it->is_string() || it->get<std::string>().empty())
            throw std::runtime_error("the portal answered no refresh_token");
        renewed = it->get<std::string>();
        expires_in = detail::stated_seconds(answer, "refresh_token_expires_in");
    } catch (const std::exception& e) {
        const auto* refusal = dynamic_cast<const detail::TokenEndpointRefusal*>(&e);
        const auto cause = refusal && !refusal->description().empty() ? "refused: " + refusal->description() : e.what();
        detail::warn_for_next_run(state, "Could not renew the OAuth refresh token (" + detail::_sanitize_error(cause) +
                                             "); the stored one stays in use and lapses " + lapses);
        return;
    }

    // The run goes on with the new one: the refresh thread reads it from the state, a renewal
    // through token creation from the token record.
    init["refresh_token"] = renewed;
    state->init_token.set(init);
    state->refresh_token.set(renewed);
    const RefreshTokenLife renewed_life{wall_now(), expires_in};
    const auto kept = detail::keep_refresh_token(state, renewed, renewed_life);
    if (!kept.empty()) {
        logging::root().info("Renewed the OAuth refresh token; the new one is kept in " + joined(kept, " and "));
        detail::warn_if_lapse_near(state, renewed_life);
    } else {
        detail::warn_for_next_run(
            state,
            "Renewed the OAuth refresh token but could not keep it (no credential store or saved schedule took it); the "
            "next run signs in with the old one, which lapses " + lapses);
    }
}

}  // namespace vellumir::auth
