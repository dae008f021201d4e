// Writing a rotated OAuth refresh token back to where the next run reads it.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/run/config.hpp"
#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/schedule_store.hpp"
#include "companions/run/state.hpp"

namespace vellumir::auth {

void _persist_rotated_refresh_token(const std::shared_ptr<BackupState>& state, const std::string& new_refresh_token) {
    using detail::_sanitize_error;
    try {
        const auto config = state ? state->_config : nullptr;
        if (!config) return;
        const auto schedule_id = config->schedule_id.value_or("");
        const auto on_demand_service = config->oauth_keyring_service.value_or("");
        if (!schedule_id.empty()) {
            try {
                store_secret("Vellumir_OAuth_" + schedule_id, "refresh_token", new_refresh_token);
                logging::root().info("Persisted rotated OAuth refresh token to keyring");
            } catch (const std::exception& e) {
                logging::root().debug("Keyring persist skipped (expected for SYSTEM/gMSA): " + _sanitize_error(e.what()));
            }
            try {
                ScheduleStore store(get_schedules_path());
                if (auto schedule = store.get(schedule_id)) {
                    (*schedule)["encrypted_oauth_refresh_token"] = encrypt_credential(new_refresh_token);
                    store.update(*schedule);
                    logging::root().info("Persisted rotated OAuth refresh token to DPAPI");
                }
            } catch (const std::exception& e) {
                logging::root().debug("DPAPI persist failed: " + _sanitize_error(e.what()));
            }
        } else if (!on_demand_service.empty()) {
            try {
                store_secret(on_demand_service, "refresh_token", new_refresh_token);
                logging::root().info("Persisted rotated OAuth refresh token to on-demand keyring");
            } catch (const std::exception& e) {
                logging::root().debug("On-demand keyring persist failed: " + _sanitize_error(e.what()));
            }
        }
    } catch (const std::exception& e) {
        logging::root().warning("Could not persist rotated refresh token: " + _sanitize_error(e.what()));
    }
}

}  // namespace vellumir::auth
