// Keeping a rotated or renewed OAuth refresh token, and its age, where the next run reads them.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/files/cloud_transfer.hpp"
#include "companions/run/config.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/schedule_store.hpp"
#include "companions/run/state.hpp"

namespace vellumir::auth {

namespace {

using LifeRecord = nlohmann::ordered_json;

constexpr const char* kTokenUser = "refresh_token";
// Beside the token, under the same service: when it was received and the life the server stated.
constexpr const char* kLifeUser = "refresh_token_life";
constexpr const char* kScheduleField = "encrypted_oauth_refresh_token";
constexpr const char* kScheduleLifeField = "oauth_refresh_token_life";

std::string schedule_service(const std::string& schedule_id) { return "Vellumir_OAuth_" + schedule_id; }

// Ties a life record to the token it describes without keeping the token a second time: a token
// put in its place by hand (or by the host) has no age of its own yet.
std::string fingerprint(const std::string& token) { return cloud::sha256_hex(token).substr(0, 16); }

LifeRecord life_record(const std::string& token, const RefreshTokenLife& life) {
    LifeRecord record = {{"token_sha256", fingerprint(token)}, {"received_at", life.received_at}};
    if (life.expires_in) record["expires_in"] = *life.expires_in;
    return record;
}

std::optional<RefreshTokenLife> life_of(const LifeRecord& record, const std::string& token) {
    if (!record.is_object()) return std::nullopt;
    const auto mark = record.find("token_sha256");
    const auto at = record.find("received_at");
    if (mark == record.end() || !mark->is_string() || mark->get<std::string>() != fingerprint(token) ||
        at == record.end() || !at->is_number())
        return std::nullopt;
    RefreshTokenLife life{at->get<double>(), std::nullopt};
    if (const auto in = record.find("expires_in"); in != record.end() && in->is_number() && in->get<double>() > 0)
        life.expires_in = in->get<double>();
    return life;
}

}  // namespace

namespace detail {

std::vector<std::string> keep_refresh_token(const std::shared_ptr<BackupState>& state, const std::string& token,
                                            const RefreshTokenLife& life) {
    std::vector<std::string> kept;
    // The life is kept best effort: without it the next run takes the token for an old one and
    // renews it once more.
    const auto keep_life = [&](const std::string& service) {
        try {
            store_secret(service, kLifeUser, life_record(token, life).dump());
        } catch (const std::exception& e) {
            logging::root().debug("Could not keep the refresh token's age beside it: " + _sanitize_error(e.what()));
        }
    };
    try {
        const auto config = state ? state->_config : nullptr;
        if (!config) return kept;
        const auto schedule_id = config->schedule_id.value_or("");
        const auto on_demand_service = config->oauth_keyring_service.value_or("");
        if (!schedule_id.empty()) {
            try {
                store_secret(schedule_service(schedule_id), kTokenUser, token);
                logging::root().info("Persisted rotated OAuth refresh token to keyring");
                kept.emplace_back("the credential store");
                keep_life(schedule_service(schedule_id));
            } catch (const std::exception& e) {
                logging::root().debug("Keyring persist skipped (expected for SYSTEM/gMSA): " + _sanitize_error(e.what()));
            }
            try {
                ScheduleStore store(get_schedules_path());
                if (auto schedule = store.get(schedule_id)) {
                    (*schedule)[kScheduleField] = encrypt_credential(token);
                    (*schedule)[kScheduleLifeField] = life_record(token, life);
                    store.update(*schedule);
                    logging::root().info("Persisted rotated OAuth refresh token to DPAPI");
                    kept.emplace_back("the saved schedule");
                }
            } catch (const std::exception& e) {
                logging::root().debug("DPAPI persist failed: " + _sanitize_error(e.what()));
            }
        } else if (!on_demand_service.empty()) {
            try {
                store_secret(on_demand_service, kTokenUser, token);
                logging::root().info("Persisted rotated OAuth refresh token to on-demand keyring");
                kept.emplace_back("the on-demand credential store entry " + on_demand_service);
                keep_life(on_demand_service);
            } catch (const std::exception& e) {
                logging::root().debug("On-demand keyring persist failed: " + _sanitize_error(e.what()));
            }
        }
    } catch (const std::exception& e) {
        logging::root().warning("Could not persist rotated refresh token: " + _sanitize_error(e.what()));
    }
    return kept;
}

}  // namespace detail

void _persist_rotated_refresh_token(const std::shared_ptr<BackupState>& state, const std::string& new_refresh_token,
                                    std::optional<double> expires_in) {
    const auto kept = detail::keep_refresh_token(state, new_refresh_token, {wall_now(), expires_in});
    // The old token stops working once the server rotated it: the next run has nothing to sign in with.
    if (kept.empty() && state && state->_config)
        logging::root().warning(
            "Received a rotated OAuth refresh token but could not keep it (no credential store or saved schedule took "
            "it); the next run cannot sign in with the old one");
}

std::optional<std::string> read_kept_refresh_token(const BackupConfig& config) {
    const auto schedule_id = config.schedule_id.value_or("");
    const auto on_demand_service = config.oauth_keyring_service.value_or("");
    // Every failure means the same here: no token is kept where this machine can read it, and the
    // configuration's own token stands.
    const auto attempt = [](const auto& read) -> std::optional<std::string> {
        try {
            auto token = read();
            if (token && !token->empty()) return token;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    if (!schedule_id.empty()) {
        if (auto kept = attempt([&] { return get_secret(schedule_service(schedule_id), kTokenUser); })) return kept;
        return attempt([&]() -> std::optional<std::string> {
            const auto schedule = ScheduleStore(get_schedules_path()).get(schedule_id);
            if (!schedule || !schedule->contains(kScheduleField) || !(*schedule)[kScheduleField].is_string())
                return std::nullopt;
            return decrypt_credential((*schedule)[kScheduleField].get<std::string>());
        });
    }
    if (!on_demand_service.empty()) return attempt([&] { return get_secret(on_demand_service, kTokenUser); });
    return std::nullopt;
}


std::optional<RefreshTokenLife> read_kept_refresh_token_life(const BackupConfig& config, const std::string& token) {
    if (token.empty()) return std::nullopt;
    const auto schedule_id = config.schedule_id.value_or("");
    const auto on_demand_service = config.oauth_keyring_service.value_or("");
    // As for the token itself: a store that cannot be read leaves the age unknown.
    const auto attempt = [](const auto& read) -> std::optional<RefreshTokenLife> {
        try {
            return read();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    const auto from_entry = [&](const std::string& service) -> std::optional<RefreshTokenLife> {
        const auto text = get_secret(service, kLifeUser);
        if (!text) return std::nullopt;
        return life_of(LifeRecord::parse(*text, nullptr, false), token);
    };
    if (!schedule_id.empty()) {
        if (auto life = attempt([&] { return from_entry(schedule_service(schedule_id)); })) return life;
        return attempt([&]() -> std::optional<RefreshTokenLife> {
            const auto schedule = ScheduleStore(get_schedules_path()).get(schedule_id);
            if (!schedule || !schedule->contains(kScheduleLifeField)) return std::nullopt;
            return life_of((*schedule)[kScheduleLifeField], token);
        });
    }
    if (!on_demand_service.empty()) return attempt([&] { return from_entry(on_demand_service); });
    return std::nullopt;
}

}  // namespace vellumir::auth
