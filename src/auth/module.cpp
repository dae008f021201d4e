// The deliverable's shared pieces: the online endpoints, its logger, the process-wide OAuth
// refresh lock, the redactor and address helpers.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <algorithm>
#include <cctype>

namespace vellumir::auth {
namespace {

// Holds the process-wide settings and small helpers on which the sign-in code relies. The online
// endpoints sit behind a mutex and are handed out as copies, so online_portal_host and
// _is_agol_host follow a change made by set_online_endpoints at their next call. _host_of does the
// address parsing for the host lookup and for secure_destination, and an empty host means that
// none was found.
std::mutex g_endpoints_mutex;
// Under g_endpoints_mutex; never destroyed: token workers may outlive main.
OnlineEndpoints& endpoints_slot() {
    static NeverDestroyed<OnlineEndpoints> value;
    return *value;
}

}  // namespace

OnlineEndpoints online_endpoints() {
    std::lock_guard lock(g_endpoints_mutex);
    // The return value is copied before the lock is released, so callers never hold a reference
    // that a later set_online_endpoints could change.
    return endpoints_slot();
}

void set_online_endpoints(OnlineEndpoints endpoints) {
    std::lock_guard lock(g_endpoints_mutex);
    endpoints_slot() = std::move(endpoints);
}

std::string online_portal_host() { return detail::_host_of(online_endpoints().portal_base_url); }

namespace detail {

logging::Logger& auth_logger() { return logging::get_logger("vellumir.auth"); }

std::mutex& _oauth_refresh_lock() {
    static std::mutex lock;
    return lock;
}

std::string _sanitize_error(const std::exception_ptr& e) { return sanitize_for_log(describe_error(e)); }
std::string _sanitize_error(std::string_view text) { return sanitize_for_log(text); }

std::string py_str(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string(pyfmt::kNone);
    if (v.is_boolean()) return pyfmt::py_bool(v.get<bool>());
    if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
    if (v.is_number_float()) return pyfmt::py_float(v.get<double>());
    if (v.is_array()) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            // Texts inside an array go through py_repr, unlike a text on its own; other elements
            // recurse, so nested arrays work too.
            out += v[i].is_string() ? pyfmt::py_repr(v[i].get<std::string>()) : py_str(v[i]);
        }
        return out + "]";
    }
    return json_dumps(v);
}

std::string _host_of(const std::string& url) {
    auto rest = url;
    if (auto p = rest.find("://"); p != std::string::npos) rest = rest.substr(p + 3);
    else if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
    else return {};
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    // A bracketed IPv6 host contains colons, so it ends at the bracket: "[::1]:7443" gives "::1".
    if (!authority.empty() && authority.front() == '[') return ascii::lower(authority.substr(1, authority.find(']') - 1));
    return ascii::lower(authority.substr(0, authority.find(':')));
}

bool _is_agol_host(const std::string& host_in) {
    const auto host = ascii::lower(host_in);
    const auto domain = ascii::lower(online_endpoints().domain);
    if (host.empty() || domain.empty()) return false;
    return host == domain || (host.size() > domain.size() + 1 && host.ends_with("." + domain));
}

bool secure_destination(const std::string& url) {
    const auto l = ascii::lower(url);
    if (l.rfind("https://", 0) == 0) return !_host_of(url).empty();
    if (l.rfind("http://", 0) != 0) return false;
    // Only a literal loopback address or "localhost" may be spoken to in the clear.
    const auto host = _host_of(url);
    if (host == "localhost" || host == "::1") return true;
    // The prefix alone would also accept a name such as "127.example.org"; requiring digits and
    // dots throughout rejects it.
    return host.rfind("127.", 0) == 0 &&
           std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::shared_ptr<HttpSession> environment_session() { return std::make_shared<HttpSession>(2); }

PortalClientOptions environment_client_options() {
    PortalClientOptions options;
    options.session = environment_session();
    return options;
}

}  // namespace detail
}  // namespace vellumir::auth
