// Keeping a rotated or renewed OAuth refresh token, and its age, where the next run reads them:
// the credential store where one answers, else a token file in the run's own state folder.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/files/cloud_transfer.hpp"
#include "companions/run/config.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/schedule_store.hpp"
#include "companions/secrets/state_files.hpp"
#include "companions/run/state.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace vellumir::auth {

namespace {

using LifeRecord = nlohmann::ordered_json;

constexpr const char* kTokenUser = "refresh_token";
// Beside the token, under the same service: when it was received and the life the server stated.
constexpr const char* kLifeUser = "refresh_token_life";
constexpr const char* kScheduleField = "encrypted_oauth_refresh_token";
constexpr const char* kScheduleLifeField = "oauth_refresh_token_life";
constexpr const char* kTokenFilePrefix = "oauth-refresh-token-";

std::string schedule_service(const std::string& schedule_id) { return "Vellumir_OAuth_" + schedule_id; }

// Ties a life record to the token it describes without keeping the token a second time: a token
// put in its place by hand (or by the host) has no age of its own yet.
std::string fingerprint(const std::string& token) { return cloud::sha256_hex(token).substr(0, 16); }

LifeRecord life_record(const std::string& token, const RefreshTokenLife& life) {
    LifeRecord record = {{"token_sha256", fingerprint(token)}, {"received_at", life.received_at}};
    if (life.expires_in) record["expires_in"] = *life.expires_in;
    return record;
}

std::optional<RefreshTokenLife> life_in(const LifeRecord& record) {
    const auto at = record.find("received_at");
    if (at == record.end() || !at->is_number()) return std::nullopt;
    RefreshTokenLife life{at->get<double>(), std::nullopt};
    if (const auto in = record.find("expires_in"); in != record.end() && in->is_number() && in->get<double>() > 0)
        life.expires_in = in->get<double>();
    return life;
}

std::optional<RefreshTokenLife> life_of(const LifeRecord& record, const std::string& token) {
    if (!record.is_object()) return std::nullopt;
    const auto mark = record.find("token_sha256");
    if (mark == record.end() || !mark->is_string() || mark->get<std::string>() != fingerprint(token)) return std::nullopt;
    return life_in(record);
}

// ---- The token file: one per schedule id, else per portal, application and account ----

std::string token_file_key(const BackupConfig& config) {
    if (const auto id = config.schedule_id.value_or(""); !id.empty()) return "schedule_id\n" + id;
    auto portal = config.portal_url;
    while (!portal.empty() && portal.back() == '/') portal.pop_back();
    return "portal_url\n" + portal + "\nclient_id\n" + config.oauth_client_id.reveal() + "\nusername\n" + config.username;
}

std::string token_file_name(const BackupConfig& config) {
    return kTokenFilePrefix + cloud::sha256_hex(token_file_key(config)).substr(0, 16) + ".json";
}

std::string token_file_path(const BackupConfig& config) { return (state_folder() / token_file_name(config)).string(); }

struct TokenFileEntry {
    std::string token;
    std::optional<RefreshTokenLife> life;
    std::string file_token_mark;  // the fingerprint of the configuration's token when it was written
    double modified = 0;
};

// Throws UnsafeStateFile for a file the run must not trust; a file that cannot be read or holds
// no token counts as none.
std::optional<TokenFileEntry> read_token_file(const BackupConfig& config) {
    const auto folder = state_folder();
    if (folder.empty()) return std::nullopt;
    std::optional<StateFile> file;
    try {
        file = read_state_file(folder, token_file_name(config));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (!file) return std::nullopt;
    const auto record = LifeRecord::parse(file->text, nullptr, false);
    if (!record.is_object()) return std::nullopt;
    const auto token = record.find("refresh_token");
    if (token == record.end() || !token->is_string() || token->get<std::string>().empty()) return std::nullopt;
    TokenFileEntry entry{token->get<std::string>(), life_in(record), {}, file->modified};
    if (const auto mark = record.find("file_token_sha256"); mark != record.end() && mark->is_string())
        entry.file_token_mark = mark->get<std::string>();
    return entry;
}

void write_token_file(const BackupConfig& config, const std::string& token, const RefreshTokenLife& life) {
    LifeRecord record = {{"refresh_token", token}, {"received_at", life.received_at}};
    if (life.expires_in) record["expires_in"] = *life.expires_in;
    // Which token of the configuration file this one followed: a file whose token changed since
    // then holds one pasted after this was written.
    if (const auto& in_file = config.oauth_refresh_token_in_file.reveal(); !in_file.empty())
        record["file_token_sha256"] = fingerprint(in_file);
    // For whoever looks into the folder; the application's id is a secret setting and stays out.
    if (const auto id = config.schedule_id.value_or(""); !id.empty()) {
        record["schedule_id"] = id;
    } else {
        record["portal_url"] = config.portal_url;
        record["username"] = config.username;
    }
    const auto folder = state_folder();
    if (folder.empty())
        throw std::runtime_error("no state folder: none of STATE_DIRECTORY, XDG_STATE_HOME and HOME is set");
    write_state_file(folder, token_file_name(config), record.dump(2) + "\n");
}

// The configuration file wins over the token file only with a token pasted into it after the
// token file was written: a file edited for another setting still holds the token the kept one
// replaced.
bool token_file_wins(const TokenFileEntry& entry, const BackupConfig& config, std::optional<double> file_written) {
    const auto& in_file = config.oauth_refresh_token.reveal();
    if (!file_written || in_file.empty() || in_file == entry.token) return true;
    if (!entry.file_token_mark.empty() && entry.file_token_mark == fingerprint(in_file)) return true;
    return entry.modified >= *file_written;
}

std::string date_text(double at) {
    const auto t = static_cast<std::time_t>(std::floor(at));
    std::tm utc{};
    gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
}

}  // namespace

namespace detail {

std::string lapse_date(const RefreshTokenLife& life) {
    return life.expires_in ? date_text(life.received_at + *life.expires_in) : std::string();
}

void warn_for_next_run(const std::shared_ptr<BackupState>& state, const std::string& text) {
    const auto safe = _sanitize_error(text);
    logging::root().warning(safe);
    if (!state) return;
    print_line(state.get(), safe);
    std::lock_guard lock(state->threadLock);
    state->sign_in_warnings.push_back(safe);
}

std::string where_nothing_keeps(const std::shared_ptr<BackupState>& state) {
    const auto config = state ? state->_config : nullptr;
    if (!config) return "the run has no configuration to keep it for";
    std::vector<std::string> reasons;
    const auto schedule_id = config->schedule_id.value_or("");
    const auto service = !schedule_id.empty() ? schedule_service(schedule_id) : config->oauth_keyring_service.value_or("");
    if (!service.empty()) {
        try {
            get_secret(service, kTokenUser);
            return {};
        } catch (const std::exception& e) {
            reasons.push_back("no credential store answered: " + _sanitize_error(e.what()));
        }
    }
    const auto unwritable = state_folder_unwritable(state_folder());
    if (!unwritable) return {};
    reasons.push_back(*unwritable);
    std::string out;
    for (const auto& r : reasons) out += (out.empty() ? "" : "; ") + r;
    return out;
}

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
        const auto keep_in_file = [&] {
            const auto path = token_file_path(*config);
            try {
                write_token_file(*config, token, life);
                logging::root().info("Kept the OAuth refresh token in the token file " + path);
                kept.emplace_back("the token file " + path);
            } catch (const std::exception& e) {
                logging::root().warning("Could not write the token file " + path + ": " + _sanitize_error(e.what()));
            }
        };
        // A token file left by a night without a credential store would hand a later such night
        // a token this one replaced: it follows the credential store's entry.
        const auto follow_in_file = [&] {
            try {
                if (read_token_file(*config)) keep_in_file();
            } catch (const UnsafeStateFile& e) {
                logging::root().warning(_sanitize_error(e.what()));
            }
        };
        const auto schedule_id = config->schedule_id.value_or("");
        const auto on_demand_service = config->oauth_keyring_service.value_or("");
        if (!schedule_id.empty()) {
            try {
                store_secret(schedule_service(schedule_id), kTokenUser, token);
                logging::root().info("Persisted rotated OAuth refresh token to keyring");
                kept.emplace_back("the credential store");
                keep_life(schedule_service(schedule_id));
                follow_in_file();
            } catch (const std::exception& e) {
                logging::root().debug("Keyring persist skipped (expected for SYSTEM/gMSA): " + _sanitize_error(e.what()));
                keep_in_file();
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
                follow_in_file();
            } catch (const std::exception& e) {
                logging::root().debug("On-demand keyring persist failed: " + _sanitize_error(e.what()));
                keep_in_file();
            }
        } else {
            keep_in_file();
        }
    } catch (const std::exception& e) {
        logging::root().warning("Could not persist rotated refresh token: " + _sanitize_error(e.what()));
    }
    return kept;
}

void warn_if_lapse_near(const std::shared_ptr<BackupState>& state, const RefreshTokenLife& life) {
    constexpr double kWarnWithin = 7 * 24 * 3600;
    if (!life.expires_in || life.received_at + *life.expires_in - wall_now() >= kWarnWithin) return;
    warn_for_next_run(state, "The OAuth refresh token kept for the next run lapses on " + lapse_date(life) +
                                 ", within 7 days: a run before then renews it; after that day the run cannot sign in "
                                 "until steps 2 to 4 of docs/scheduling.md give it a new one");
}

}  // namespace detail

void _persist_rotated_refresh_token(const std::shared_ptr<BackupState>& state, const std::string& new_refresh_token,
                                    std::optional<double> expires_in) {
    const RefreshTokenLife life{wall_now(), expires_in};
    const auto kept = detail::keep_refresh_token(state, new_refresh_token, life);
    if (!kept.empty()) {
        detail::warn_if_lapse_near(state, life);
        return;
    }
    // The old token stops working once the server rotated it: the next run has nothing to sign in with.
    if (state && state->_config)
        detail::warn_for_next_run(
            state,
            "Received a rotated OAuth refresh token but could not keep it (no credential store or saved schedule took "
            "it); the next run cannot sign in with the old one");
}

std::optional<std::string> read_kept_refresh_token(const BackupConfig& config, std::optional<double> file_written) {
    const auto schedule_id = config.schedule_id.value_or("");
    const auto on_demand_service = config.oauth_keyring_service.value_or("");
    // Every failure means the same here: no token is kept where this machine can read it, and the
    // configuration's own token stands. A token file the run must not trust is not such a
    // failure: it stops the run before anything is sent.
    const auto attempt = [](const auto& read) -> std::optional<std::string> {
        try {
            auto token = read();
            if (token && !token->empty()) return token;
        } catch (const UnsafeStateFile&) {
            throw;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    };
    const auto from_file = [&]() -> std::optional<std::string> {
        const auto entry = read_token_file(config);
        if (!entry || !token_file_wins(*entry, config, file_written)) return std::nullopt;
        return entry->token;
    };
    if (!schedule_id.empty()) {
        if (auto kept = attempt([&] { return get_secret(schedule_service(schedule_id), kTokenUser); })) return kept;
        if (auto kept = attempt(from_file)) return kept;
        return attempt([&]() -> std::optional<std::string> {
            const auto schedule = ScheduleStore(get_schedules_path()).get(schedule_id);
            if (!schedule || !schedule->contains(kScheduleField) || !(*schedule)[kScheduleField].is_string())
                return std::nullopt;
            return decrypt_credential((*schedule)[kScheduleField].get<std::string>());
        });
    }
    if (!on_demand_service.empty())
        if (auto kept = attempt([&] { return get_secret(on_demand_service, kTokenUser); })) return kept;
    return attempt(from_file);
}

void use_kept_refresh_token(BackupConfig& config, std::optional<double> file_written) {
    config.oauth_refresh_token_in_file = config.oauth_refresh_token;
    if (!config.password.empty()) return;
    if (auto kept = read_kept_refresh_token(config, file_written)) config.oauth_refresh_token = Secret(*kept);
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
    const auto from_file = [&]() -> std::optional<RefreshTokenLife> {
        const auto entry = read_token_file(config);
        if (!entry || entry->token != token) return std::nullopt;
        return entry->life;
    };
    if (!schedule_id.empty()) {
        if (auto life = attempt([&] { return from_entry(schedule_service(schedule_id)); })) return life;
        if (auto life = attempt(from_file)) return life;
        return attempt([&]() -> std::optional<RefreshTokenLife> {
            const auto schedule = ScheduleStore(get_schedules_path()).get(schedule_id);
            if (!schedule || !schedule->contains(kScheduleLifeField)) return std::nullopt;
            return life_of((*schedule)[kScheduleLifeField], token);
        });
    }
    if (!on_demand_service.empty())
        if (auto life = attempt([&] { return from_entry(on_demand_service); })) return life;
    return attempt(from_file);
}

std::string refresh_token_lapse_cause(const BackupConfig& config, const std::string& token) {
    if (const auto life = read_kept_refresh_token_life(config, token)) {
        if (life->expires_in && life->received_at + *life->expires_in <= wall_now())
            return "The refresh token's stated life ended on " + detail::lapse_date(*life) + ".";
        return {};
    }
    const auto& in_file = config.oauth_refresh_token_in_file.reveal();
    if (token == (in_file.empty() ? config.oauth_refresh_token.reveal() : in_file))
        return "The refresh token is the configuration file's, and this run cannot tell its life: it may have reached "
               "the end of the life it was authorized for.";
    return "The refresh token was put in the credential store by hand, and this run cannot tell its life: it may have "
           "reached the end of the life it was authorized for.";
}

}  // namespace vellumir::auth
