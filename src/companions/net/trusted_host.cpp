/*
 * Decides whether the portal token may be put on a URL by cutting scheme, host and port out of the
 * text and comparing them with the portal's. scheme_of and url_host return lower-case text, so
 * plain string equality is enough, and an empty result means that part was not found.
 * should_add_token holds the https rule; should_add_token_to_portal_call asks it first, then
 * widens it for a plain-http loopback portal. FederatedServers is a separate fixed set of
 * lower-cased hosts, which neither function consults.
 */
#include "companions/net/trusted_host.hpp"

#include "companions/text/ascii.hpp"

#include <cctype>
#include <string_view>

namespace vellumir {

namespace {

// The domain under which ArcGIS Online serves its hosts, and the cloud stores' host suffixes.
constexpr std::string_view kOnlineDomain = "arcgis.com";
constexpr std::string_view kS3Suffix = "s3.amazonaws.com";
constexpr std::string_view kAzureBlobSuffix = "blob.core.windows.net";

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap for a host
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string scheme_of(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.')) return {};
    }
    return ascii::lower(url.substr(0, colon));
}

// The authority's port, or the scheme's default port when the URL names none.
std::string port_of(const std::string& url, const std::string& scheme) {
    const auto start = url.find("//");
    if (start == std::string::npos) return {};
    std::string netloc = url.substr(start + 2);
    netloc = netloc.substr(0, netloc.find_first_of("/?#"));
    if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
    // An IPv6 address has colons of its own, so the bracketed part goes before the port is sought:
    // "[::1]:8443" leaves ":8443", which yields "8443".
    if (!netloc.empty() && netloc.front() == '[') {
        const auto close = netloc.find(']');
        netloc = close == std::string::npos ? std::string() : netloc.substr(close + 1);
    }
    if (auto colon = netloc.rfind(':'); colon != std::string::npos && colon + 1 < netloc.size())
        return netloc.substr(colon + 1);
    return scheme == "https" ? "443" : scheme == "http" ? "80" : std::string();
}

bool in_online_domain(const std::string& host) {
    return host == kOnlineDomain || ends_with(host, std::string(".") + std::string(kOnlineDomain));
}

}  // namespace

std::shared_ptr<FederatedServers> FederatedServers::listed(const std::vector<std::string>& hosts) {
    std::set<std::string> kept;
    for (const auto& h : hosts)
        if (!h.empty()) kept.insert(ascii::lower(h));
    return std::shared_ptr<FederatedServers>(new FederatedServers(std::move(kept)));
}

std::shared_ptr<FederatedServers> FederatedServers::unread() {
    // With an empty set, admits answers false for every host.
    return std::shared_ptr<FederatedServers>(new FederatedServers({}));
}

bool FederatedServers::admits(const std::string& host) const { return hosts_.contains(host); }

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    if (host.rfind("127.", 0) != 0) return false;
    for (char c : host)
        if (c != '.' && !std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string url_host(const std::string& url) {
    std::string rest = url;
    if (!scheme_of(url).empty()) rest = url.substr(url.find(':') + 1);
    if (rest.rfind("//", 0) != 0) return {};
    rest = rest.substr(2);
    auto end = rest.find_first_of("/?#");
    std::string netloc = rest.substr(0, end);
    if (auto at = netloc.rfind('@'); at != std::string::npos) netloc = netloc.substr(at + 1);
    if (!netloc.empty() && netloc.front() == '[') {
        auto close = netloc.find(']');
        // For "[::1]:8443" the bracket closes at index 4, so three characters from index 1 give
        // "::1".
        return ascii::lower(netloc.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }
    if (auto colon = netloc.find(':'); colon != std::string::npos) netloc = netloc.substr(0, colon);
    return ascii::lower(netloc);
}

bool is_cloud_store_host(const std::string& host) {
    const std::string h = ascii::lower(host);
    return h.find(kS3Suffix) != std::string::npos || h.find(kAzureBlobSuffix) != std::string::npos;
}

bool should_add_token(const std::string& url, const std::string& portal_url) {
    if (scheme_of(url) != "https") return false;
    const std::string target = url_host(url);
    const std::string portal = url_host(portal_url);
    // Empty hosts must be refused before the comparison, or two URLs without an authority would
    // count as the same host. The cloud store test also precedes it, so it holds even when the
    // portal has that very host.
    if (target.empty() || portal.empty() || is_cloud_store_host(target)) return false;
    if (target == portal) return true;
    // An ArcGIS Online organization's content is served from hosts under the same domain.
    return in_online_domain(portal) && in_online_domain(target);
}

bool should_add_token_to_portal_call(const std::string& url, const std::string& portal_url) {
    if (should_add_token(url, portal_url)) return true;
    const std::string scheme = scheme_of(url);
    if (scheme != "http" || scheme_of(portal_url) != "http") return false;
    const std::string host = url_host(url);
    return !host.empty() && is_loopback_host(host) && host == url_host(portal_url) &&
           port_of(url, scheme) == port_of(portal_url, scheme);
}

}  // namespace vellumir
