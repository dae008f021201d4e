// Asking the portal whether a token is still accepted.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/runtime/clock.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/run/state.hpp"

#include <fmt/format.h>

namespace vellumir::auth {

// Asks the portal's self resource with the token attached and reduces the reply to yes or no.
// Passing statuses and transport errors are tried again after a growing wait, up to the given
// number of attempts, while other replies decide at once. False therefore means "not confirmed",
// not "rejected": it also covers a missing address, an insecure one and attempts that ran out. The
// waits block the calling thread.
bool is_token_valid(const std::shared_ptr<BackupState>& state, const std::string& portal_url, const std::string& token,
                    int retries, double delay, double backoff_factor, std::pair<double, double> timeout) {
    if (!state) throw std::invalid_argument("is_token_valid needs a run state");
    auto session = state->session ? state->session : detail::environment_session();
    std::string base;
    if (state->is_agol) {
        base = online_endpoints().portal_base_url;
    } else {
        if (portal_url.empty()) return false;
        base = portal_url;
        // An address without a scheme is taken as https; an explicit scheme is kept.
        if (base.find("://") == std::string::npos) base = "https://" + base;
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Trailing slashes are gone by now, so a base ending in "portal//" gives "portal/sharing" with
    // a single slash.
    const std::string url = base + "/sharing/rest/community/self";
    // Has to precede the request, because the token travels in the query parameters.
    if (!detail::secure_destination(url)) {
        logging::root().warning("Not checking the token against " + detail::_host_of(url) +
                                ": a token is sent only over https");
        return false;
    }

    auto& log = detail::auth_logger();
    HttpRequest req;
    req.url = url;
    req.params = {{"token", token}, {"f", "json"}};
    req.connect_timeout = timeout.first;
    req.read_timeout = timeout.second;

    for (int attempt = 1; attempt <= retries; ++attempt) {
        // A 429 or 503 may ask for longer than the back-off's step: the longer wait holds.
        double wait = delay;
        try {
            const auto resp = session->request(req);
            const int s = resp.status;
            if (s == 429 || s == 500 || s == 502 || s == 503 || s == 504) {
                // Replaces the wait for this attempt alone; delay keeps its own course.
                if (is_passing_refusal(s)) wait = retry_wait(delay, retry_after_of(resp));
                logging::root().warning(
                    fmt::format("Transient status {} on attempt {}; retrying after {:g}s", s, attempt, wait));
            } else if (s != 200) {
                // Other statuses, a 401 or 404 for example, are not expected to change on a
                // repeat, so they end the check.
                log_http_failure(log, "is_token_valid:non_200", {.method = "GET", .url = url, .response = &resp});
                return false;
            } else {
                nlohmann::json body;
                try {
                    body = resp.json();
                } catch (const nlohmann::json::exception& e) {
                    log_http_failure(log, "is_token_valid:non_json",
                                     {.method = "GET", .url = url, .response = &resp, .exception = &e});
                    return false;
                }
                // A 200 is not enough: the portal can report a bad token inside a successful
                // reply, so the absence of "error" is what confirms it.
                if (!body.is_object() || !body.contains("error")) return true;
                const auto& error = body["error"];
                // Gives null when the error is plain text or lacks the key, so the code test and
                // the log line below work for any shape.
                const auto member = [&](const char* key) {
                    return error.is_object() && error.contains(key) ? error[key] : nlohmann::json();
                };
                const auto code = member("code");
                // 498 is the ordinary answer for a token no longer accepted and is logged quietly;
                // other codes are logged as errors. Both return false.
                if (code.is_number() && code.get<double>() == 498) {
                    logging::root().info("Token invalid (498).");
                } else {
                    logging::root().error(detail::_sanitize_error(fmt::format(
                        "Token check error payload: code={}, details={}", detail::py_str(code), detail::py_str(member("details")))));
                }
                return false;
            }
        } catch (const HttpError& e) {
            // Not final: the loop goes on to the wait below, which is still the plain delay since
            // no reply could lengthen it.
            log_http_failure(log, "is_token_valid:network_attempt_" + std::to_string(attempt),
                             {.method = "GET", .url = url, .exception = &e});
        }
        sleep_for(wait);
        // With a delay of 1 and a factor of 2 the steps are 1, 2 and 4 seconds, even if one
        // attempt waited longer at the server's request.
        delay *= backoff_factor;
    }
    return false;
}

}  // namespace vellumir::auth
