// Writing a rotated OAuth refresh token back to where the next run reads it, and reading it there.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/run/config.hpp"
#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/schedule_store.hpp"
#include "companions/run/state.hpp"

namespace vellumir::auth {

namespace {

constexpr const char* kTokenUser = "refresh_token";
constexpr const char* kScheduleField = "encrypted_oauth_refresh_token";

std::string schedule_service(const std::string& schedule_id) { return "Vellumir_OAuth_" + schedule_id; }

}  // namespace

void _persist_rotated_refresh_token(const std::shared_ptr<BackupState>& state, const std::string& new_refresh_token) {
    using detail::_sanitize_error;
    try {
        const auto config = state ? state->_config : nullptr;
        if (!config) return;
        const auto schedule_id = config->schedule_id.value_or("");
        const auto on_demand_service = config->oauth_keyring_service.value_or("");
        if (!schedule_id.empty()) {
            try {
                store_secret(schedule_service(schedule_id), kTokenUser, new_refresh_token);
                logging::root().info("Persisted rotated OAuth refresh token to keyring");
            } catch (const std::exception& e) {
                logging::root().debug("Keyring persist skipped (expected for SYSTEM/gMSA): " + _sanitize_error(e.what()));
            }
            try {
                ScheduleStore store(get_schedules_path());
                if (auto schedule = store.get(schedule_id)) {
                    (*schedule)[kScheduleField] = encrypt_credential(new_refresh_token);
                    store.update(*schedule);
                    logging::root().info("Persisted rotated OAuth refresh token to DPAPI");
                }
            } catch (const std::exception& e) {
                logging::root().debug("DPAPI persist failed: " + _sanitize_error(e.what()));
            }
        } else if (!on_demand_service.empty()) {
            try {
                store_secret(on_demand_service, kTokenUser, new_refresh_token);
                logging::root().info("Persisted rotated OAuth refresh token to on-demand keyring");
            } catch (const std::exception& e) {
                logging::root().debug("On-demand keyring persist failed: " + _sanitize_error(e.what()));
            }
        }
    } catch (const std::exception& e) {
        logging::root().warning("Could not persist rotated refresh token: " + _sanitize_error(e.what()));
    }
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

}  // namespace vellumir::auth
