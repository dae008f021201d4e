// The background threads that keep a run's token fresh for as long as the run lasts.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/text/answer_json.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/text/redact.hpp"
#include "companions/run/console.hpp"
#include "companions/run/state.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace vellumir::auth {
namespace {

// Two thread bodies keep the token in the shared BackupState fresh until the run is cancelled.
// token_refresh waits for a first connection, then calls create_token in cycles and times each
// sleep by the expiry in the state. refresh_token_if_needed trades the OAuth refresh token for a
// new access token once the expiry comes near, then replaces the token, the expiry, the token
// record and the portal client in the state. Both register with the log first and turn a failed
// exchange into a wait of a minute, so one bad answer does not end the thread.
constexpr double kPasswordRefreshMargin = 300;
constexpr double kPasswordMinSleep = 60;
// Also the whole sleep when the state holds no expiry, so it bounds how long a token of unknown
// life goes without renewal.
constexpr double kPasswordMaxSleep = 3500;
// Serves twice: as the shortest sleep before a known expiry, and as the least time between two
// token requests of the OAuth thread.
constexpr double kOAuthMinSleep = 30;
constexpr double kOAuthMaxSleep = 300;
constexpr double kOAuthValidityPoll = 60;
constexpr double kFailedCycleWait = 60;
constexpr double kConnectionPoll = 3;
// Bounds how long a cancelled run waits for a sleeping thread to notice.
constexpr double kSleepSlice = 5;

// "[HH:MM:SS]" in local time, from the replaceable clock.
std::string clock_stamp() {
    const auto t = static_cast<std::time_t>(wall_now());
    std::tm local{};
    // localtime_r fills the caller's own tm; localtime would share one static buffer between
    // threads that stamp lines at the same moment.
    localtime_r(&t, &local);
    return fmt::format("[{:%H:%M:%S}]", local);
}

// Rounds down, so a remaining time worked out from it is too long by less than one second.
std::int64_t now_whole_seconds() { return static_cast<std::int64_t>(std::floor(wall_now())); }

}  // namespace

namespace detail {

// Sleeps in slices and tests cancellation before each one. For 12 seconds the slices are 5, 5 and
// 2; zero or a negative length returns at once. The caller is not told why the sleep ended, so
// each loop here tests is_cancelled again at its top.
void _cancellable_sleep(const BackupState& state, double seconds) {
    double elapsed = 0;
    while (elapsed < seconds) {
        if (state.is_cancelled()) return;
        sleep_for(std::min(kSleepSlice, seconds - elapsed));
        elapsed += kSleepSlice;
    }
}

}  // namespace detail

namespace {

void token_refresh_cycles(const std::shared_ptr<BackupState>& state) {
    state->register_log_thread();
    // The first token is requested only after some other part of the run has set a connection;
    // until then this loop polls, and a cancelled run leaves it.
    while (!state->gis.get()) {
        if (state->is_cancelled()) return;
        sleep_for(kConnectionPoll);
    }
    for (;;) {
        if (state->is_cancelled()) return;
        double wait;
        try {
            const auto token = create_token(state, "refresh thread");
            // Thrown so that an empty token takes the same path as a failed request: it is logged,
            // retried after a minute, and never overwrites the token in use.
            if (token.empty()) throw std::runtime_error("create_token returned no token");
            state->global_token.set(token);
            // Read after create_token, so that the sleep follows the expiry the state holds once
            // the new token is there.
            const auto expires_ms = state->token_expires_epoch_ms.load();
            if (expires_ms > 0) {
                const auto now_ms = static_cast<std::int64_t>(wall_now() * 1000);
                const double remaining = static_cast<double>(expires_ms - now_ms) / 1000.0;
                // Wakes 300 seconds before the expiry, within 60 to 3500 seconds. With 3600
                // seconds left the sleep is 3300; with 7200 left, 6900 is cut to 3500; with 200
                // left, -100 is raised to 60, which keeps short-lived tokens from causing a tight
                // loop.
                wait = std::max(kPasswordMinSleep, std::min(remaining - kPasswordRefreshMargin, kPasswordMaxSleep));
            } else {
                wait = kPasswordMaxSleep;
            }
            logging::root().info(fmt::format("Token refreshed. Next refresh in {}s.", static_cast<long long>(wait)));
        } catch (const std::exception& e) {
            // The 60s in this text is written out by hand; change it together with
            // kFailedCycleWait.
            logging::root().error("Token refresh failed: " + detail::_sanitize_error(e.what()) + ". Retrying in 60s.");
            wait = kFailedCycleWait;
        }
        detail::_cancellable_sleep(*state, wait);
    }
}

}  // namespace

void token_refresh(std::shared_ptr<BackupState> state) {
    // An error outside a cycle's guard ends the thread; it must not end the process.
    try {
        token_refresh_cycles(state);
    } catch (const std::exception& e) {
        logging::root().debug("Token refresh thread ended: " + detail::_sanitize_error(e.what()));
    } catch (const CancelledInterrupt&) {
    }
}

// Each turn of the loop either finds the token good and sleeps, or refreshes it under the shared
// lock. Errors in the exchange itself are caught inside the turn and retried; an error anywhere
// else reaches the outer handler and ends the thread.
void refresh_token_if_needed(std::shared_ptr<BackupState> state) {
    state->register_log_thread();
    try {
        // The life of the last token this thread obtained (0 before its first refresh, or when
        // the answer gave none). The buffer is at most half of it: with the full buffer, a portal
        // whose tokens live REFRESH_BUFFER or less would be asked again at once after every refresh.
        double issued_life = 0;
        // When this thread last asked for a token (monotonic seconds; none before its first
        // refresh). Whatever an answer held, or lacked, the next request waits the shortest sleep.
        std::optional<double> last_refresh;
        for (;;) {
            if (state->is_cancelled()) return;
            // A token issued for 600 seconds gets a buffer of at most 300, so at least half its
            // life passes before the next request. An unknown life falls back to the full buffer.
            const double buffer = issued_life > 0 ? std::min(REFRESH_BUFFER, issued_life / 2) : REFRESH_BUFFER;
            const auto now = now_whole_seconds();
            const double expires_at = state->expires_at.load();
            // Zero means the expiry is unknown. The token itself is then tested once a minute, and
            // a refresh follows only when it is empty or no longer valid.
            if (expires_at == 0) {
                const auto current = state->global_token.get();
                if (!current.empty() && is_token_valid(state, state->portal_url, current)) {
                    detail::_cancellable_sleep(*state, kOAuthValidityPoll);
                    continue;
                }
            } else {
                const double left = expires_at - static_cast<double>(now);
                if (left > buffer) {
                    // Sleeps up to the start of the buffer, within 30 to 300 seconds. With 1000
                    // seconds left and a buffer of 300, 700 is cut to 300, so a changed expiry in
                    // the state is seen within about five minutes.
                    detail::_cancellable_sleep(*state, std::max(kOAuthMinSleep, std::min(left - buffer, kOAuthMaxSleep)));
                    continue;
                }
            }
            if (last_refresh) {
                // If the last request was 12 seconds ago, the thread sleeps the other 18 and then
                // judges the token afresh. The monotonic clock keeps a change of the system time
                // from stretching or skipping this gap.
                if (const double since = monotonic_now() - *last_refresh; since < kOAuthMinSleep) {
                    detail::_cancellable_sleep(*state, kOAuthMinSleep - since);
                    continue;
                }
            }

            double wait = 0;
            {
                std::unique_lock lock(detail::_oauth_refresh_lock());
                const double again = state->expires_at.load();
                // The expiry is read again under the lock, because another holder may have
                // refreshed the token while this thread waited for it. The continue releases the
                // lock and skips a second exchange.
                if (again != 0 && again - static_cast<double>(now_whole_seconds()) > buffer) continue;
                // Set before the exchange, so failed attempts count towards the spacing as well.
                last_refresh = monotonic_now();
                print_line(state.get(), clock_stamp() + " Refreshing token...");
                logging::root().info("Refreshing token [02]");
                const auto init = state->init_token.get();
                if (init.is_null() || init.empty()) {
                    logging::root().warning("Cannot refresh OAuth token: init_token is None");
                    wait = kFailedCycleWait;
                } else if (!init.is_object() || !init.contains("client_id") || !init["client_id"].is_string() ||
                           init["client_id"].get<std::string>().empty()) {
                    // This throw lies outside the inner try, so a record of the wrong type ends
                    // the thread, while a missing client_id is only logged and looked for again a
                    // minute later.
                    if (!init.is_object()) throw std::runtime_error("init_token is not a mapping");
                    logging::root().warning("Cannot refresh OAuth token: client_id not found");
                    wait = kFailedCycleWait;
                } else {
                    const auto client_id = init["client_id"].get<std::string>();
                    detail::OAuthClient client(client_id, detail::kRedirectUri, state->session);
                    detail::_mount_oauth_retry(client);
                    client.watch_cancellation([state] { return state->is_cancelled(); });
                    try {
                        const auto endpoint = (state->is_agol ? online_endpoints().portal_base_url : state->portal_url) +
                                              "/sharing/rest/oauth2/token";
                        const auto answer = client.refresh_token(endpoint, state->refresh_token.get(), {10, 60});
                        // Gives a null value for an absent key or an answer that is no object, so
                        // the type checks below cover those cases too.
                        const auto member = [&](const char* key) {
                            return answer.is_object() && answer.contains(key) ? answer[key] : nlohmann::json();
                        };
                        const auto access = member("access_token");
                        if (!access.is_string() || access.get<std::string>().empty()) {
                            logging::root().error("OAuth token refresh returned no access_token");
                            wait = kFailedCycleWait;
                        } else {
                            state->global_token.set(access.get<std::string>());
                            const auto new_rt = member("refresh_token");
                            if (new_rt.is_string() && !new_rt.get<std::string>().empty()) {
                                // The comparison must come before the state takes the new token
                                // below; after that the two would be equal and a rotated token
                                // would not be persisted.
                                if (new_rt.get<std::string>() != state->refresh_token.get())
                                    _persist_rotated_refresh_token(
                                        state, new_rt.get<std::string>(),
                                        detail::stated_seconds(answer, "refresh_token_expires_in"));
                                state->refresh_token.set(new_rt.get<std::string>());
                            }
                            const auto exp = member("expires_at");
                            // An answer without a usable expires_at stores 0, which moves the next
                            // turn to the validity test.
                            state->expires_at.store(static_cast<double>(json_integer(exp).value_or(0)));
                            // Built after both tokens are in the state, so the record matches
                            // them. It replaces the old record whole and must keep client_id,
                            // which the next refresh reads from it.
                            state->init_token.set(nlohmann::json{{"client_id", client_id},
                                                                 {"refresh_token", state->refresh_token.get()},
                                                                 {"access_token", state->global_token.get()}});
                            std::string suffix;
                            if (const double e = state->expires_at.load(); e != 0) {
                                // Rounds down and stops at zero: 1799 seconds left shows as 29
                                // minutes.
                                const auto minutes = std::max<long long>(
                                    0, static_cast<long long>(std::floor((e - static_cast<double>(now_whole_seconds())) / 60)));
                                suffix = fmt::format(" (expires in ~{} min)", minutes);
                            }
                            print_line(state.get(), clock_stamp() + " Token refreshed" + suffix);
                            logging::root().info("NEW TOKEN ISSUED [02]");
                            const double expiry = state->expires_at.load();
                            issued_life = expiry != 0 ? expiry - static_cast<double>(now_whole_seconds()) : 0;
                            const auto base = state->is_agol ? online_endpoints().portal_base_url : state->portal_url;
                            PortalClientOptions options;
                            options.session = state->session;
                            // The client is replaced as well, since the one already in the state
                            // was made with an earlier token.
                            state->gis.set(PortalClient::from_token(base, state->global_token.get(), options));
                        }
                    } catch (const std::exception& e) {
                        const auto text = detail::_sanitize_error(e.what());
                        print_line(state.get(), clock_stamp() + " Token refresh failed: " + text);
                        logging::root().error("Failed to refresh token: " + text);
                        wait = kFailedCycleWait;
                    }
                }
            }
            // Sleeps after the lock's scope has closed, so others can refresh during the wait.
            // After a success wait is still 0, and the next turn works from the new expiry at
            // once.
            if (wait != 0) detail::_cancellable_sleep(*state, wait);
        }
    } catch (const std::exception&) {
        const auto text = sanitize_for_log(logging::format_exception(std::current_exception()));
        print_line(state.get(), "Unexpected error occurred: " + text);
        logging::root().error("Unexpected error occurred: " + text);
    } catch (const CancelledInterrupt&) {
    }
}

}  // namespace vellumir::auth
