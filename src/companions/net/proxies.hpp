#pragma once
// Which proxy a request goes through. One rule for every request of the process, sign-in
// included: a session's own mapping for the address's scheme; else the proxy the run configured
// (`proxy_string`); else the standard environment variables, read as curl reads them.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellumir {

// The run's configured proxy by scheme ("http", "https"); an empty mapping: none configured, the
// environment decides. Process-wide, like the environment variables it stands beside.
void set_configured_proxies(std::map<std::string, std::string> proxies);
std::map<std::string, std::string> configured_proxies();

// A proxy setting (`proxy_string`) as the run reads it: a host, a colon and a port, or a URL with a
// scheme, "://", the host (user information may come before it) and the port.
struct ProxySetting {
    std::string text;    // the setting without white space at either end; empty: no proxy
    std::string url;     // the text, with "http://" in front when it names no scheme
    std::string scheme;
    std::string host;    // lower-cased, without user information and port
    std::optional<int> port;  // none unless a whole number from 0 to 65535
    // A host and a port other than 0: the only form the run takes.
    bool usable() const { return !host.empty() && port && *port != 0; }
};
ProxySetting parse_proxy_setting(std::string_view setting);
// What the run says of a proxy setting it cannot use.
inline constexpr const char* kProxyFormatMessage =
    "Proxy URL/port in unsupported format. Use format: proxy.example.com:8080 or http://proxy.example.com:8080";

// The proxy for `url`, empty for a direct connection. `own` is a session's own mapping by scheme.
//
// From the environment, as curl reads it: an address named by `no_proxy` (else `NO_PROXY`) goes
// direct; otherwise an https address takes `https_proxy` (else `HTTPS_PROXY`), an http address
// `http_proxy` (never `HTTP_PROXY`, which a web server sets from a request's Proxy header), and
// either one without its own falls back to `all_proxy` (else `ALL_PROXY`). A lower-case variable
// that is set, even empty, hides its upper-case form; an empty value means no proxy.
std::string proxy_for(std::string_view url, const std::map<std::string, std::string>& own = {});

// Whether a no_proxy list names `host`, as curl matches it: "*" alone names every host; otherwise
// entries separated by commas or blanks, each a host name that also names every host below it
// (a leading dot changes nothing), an IP address, or an address range in CIDR form ("10.0.0.0/8",
// "fd00::/8"). Letter case does not matter; ports are not compared.
bool no_proxy_names(std::string_view no_proxy, std::string_view host);

}  // namespace vellumir
