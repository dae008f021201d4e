// The run's proxy: the process environment (for facilities that read it there), the run state,
// the shared HTTP session and the process's proxy rule, so that every request of the run takes it.

#include <cstdlib>
#include <map>
#include <optional>

#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/environment.hpp"
#include "companions/net/proxies.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace {

constexpr const char* kProxyFormatMessage =
    "Proxy URL/port in unsupported format. Use format: proxy.example.com:8080 or http://proxy.example.com:8080";

struct ProxyParts {
    std::string scheme;
    std::string host;
    std::optional<int> port;
};

// Splits a URL the way standard URL parsing does: the host without user information and port;
// a port that is not a whole number from 0 to 65535 counts as none.
ProxyParts parse_proxy_url(const std::string& url) {
    ProxyParts parts;
    const auto sep = url.find("://");
    parts.scheme = url.substr(0, sep);
    std::string authority = url.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        parts.host = authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        if (close != std::string::npos && close + 1 < authority.size() && authority[close + 1] == ':')
            port_text = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        parts.host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    } else {
        parts.host = authority;
    }
    for (auto& c : parts.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!port_text.empty() && port_text.size() <= 5 &&
        port_text.find_first_not_of("0123456789") == std::string::npos) {
        const int port = std::stoi(port_text);
        if (port <= 65535) parts.port = port;
    }
    return parts;
}

std::string strip(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace

void _setup_proxy(const BackupConfig& config, BackupState& state) {
    const std::string proxy = strip(config.proxy_string.reveal());
    if (proxy.empty()) {
        state.proxy_dict.clear();
    } else {
        const std::string url = proxy.find("://") != std::string::npos ? proxy : "http://" + proxy;
        const ProxyParts parts = parse_proxy_url(url);
        // Built from the parts alone: user information never reaches the log.
        std::string shown = parts.scheme + "://" + parts.host;
        if (parts.port) shown += ":" + std::to_string(*parts.port);
        logging::root().info("Proxy configured: " + shown);
        if (parts.host.empty() || !parts.port || *parts.port == 0) {
            _print(state, kProxyFormatMessage);
            logging::root().error("Invalid proxy format");
            throw ConfigurationError(kProxyFormatMessage);
        }
        // Checked before it is written: a bad setting changes nothing in the shared environment.
        {
            std::lock_guard lock(environment_mutex());
            for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
                ::setenv(name, proxy.c_str(), 1);
        }
        state.proxy_dict = {{"http", url}, {"https", url}};
    }
    // Also the sessions the run makes apart from its shared one; a no_proxy list does not apply.
    set_configured_proxies(state.proxy_dict);
    if (state.session) state.session->set_proxies(state.proxy_dict);
}

}  // namespace vellumir::conductor
