/*
 * Picks the proxy for a request and decides which hosts bypass one. proxy_for tries three sources
 * in order: the caller's own mapping, the process-wide mapping kept behind a mutex, then the
 * environment. The bypass list is consulted only once the two mappings have given nothing, so it
 * cannot override a proxy set in either. parse_proxy_setting stands apart from that path: it
 * splits a setting into its parts and leaves judging them to ProxySetting::usable.
 */
#include "companions/net/proxies.hpp"

#include "companions/net/trusted_host.hpp"
#include "companions/runtime/environment.hpp"
#include "companions/runtime/never_destroyed.hpp"
#include "companions/text/ascii.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace vellumir {

namespace {

struct Configured {
    std::mutex mutex;
    std::map<std::string, std::string> proxies;
};
// Read by every request, also by abandoned workers during exit.
Configured& configured() {
    static NeverDestroyed<Configured> held;
    return *held;
}

std::string_view scheme_as_written(std::string_view url) {
    const auto p = url.find("://");
    return p == std::string_view::npos ? std::string_view() : url.substr(0, p);
}

// An address in network order, 4 or 16 bytes; none for a text that is no IP address.
struct IpAddress {
    std::array<std::uint8_t, 16> bytes{};
    int bits = 0;
};
std::optional<IpAddress> parse_ip_address(const std::string& text) {
    IpAddress a;
    // IPv4 is tried first; the length set here later keeps an IPv4 host from being compared with
    // an IPv6 network.
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.bits = 32;
        return a;
    }
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.bits = 128;
        return a;
    }
    return std::nullopt;
}

bool in_range(const IpAddress& host, const std::string& entry) {
    const auto slash = entry.find('/');
    // Without a slash, substr takes the whole entry, so a plain address is compared over all its
    // bits.
    const auto network = parse_ip_address(entry.substr(0, slash));
    if (!network || network->bits != host.bits) return false;
    int prefix = host.bits;
    if (slash != std::string::npos) {
        const auto digits = entry.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        prefix = std::stoi(digits);
        if (prefix > host.bits) return false;
    }
    for (int bit = 0; bit < prefix; ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((host.bytes[static_cast<std::size_t>(bit / 8)] & mask) != (network->bytes[static_cast<std::size_t>(bit / 8)] & mask))
            return false;
    }
    return true;
}

}  // namespace

ProxySetting parse_proxy_setting(std::string_view setting) {
    ProxySetting parts;
    const auto b = setting.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return parts;
    parts.text = std::string(setting.substr(b, setting.find_last_not_of(" \t\r\n\f\v") - b + 1));
    parts.url = parts.text.find("://") != std::string::npos ? parts.text : "http://" + parts.text;
    // Split the way standard URL parsing does: the host without user information and port; a
    // port that is not a whole number from 0 to 65535 counts as none.
    const auto sep = parts.url.find("://");
    parts.scheme = parts.url.substr(0, sep);
    std::string authority = parts.url.substr(sep + 3);
    // The path is cut off before the search for "@", so an "@" in the path is not taken for the
    // end of user information.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last "@" ends the user information, so one inside it does no harm.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string port_text;
    // An IPv6 address has colons of its own, so its brackets mark the host: "[::1]:3128" gives
    // host "::1" and port 3128.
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
    parts.host = ascii::lower(parts.host);
    // Five digits at most keep stoi in range; 99999 passes here and is dropped by the bound below,
    // leaving the port unset.
    if (!port_text.empty() && port_text.size() <= 5 && port_text.find_first_not_of("0123456789") == std::string::npos) {
        const int port = std::stoi(port_text);
        if (port <= 65535) parts.port = port;
    }
    return parts;
}

void set_configured_proxies(std::map<std::string, std::string> proxies) {
    std::lock_guard lock(configured().mutex);
    configured().proxies = std::move(proxies);
}

std::map<std::string, std::string> configured_proxies() {
    // The copy is made under the lock, so the caller can read it while another thread sets a new
    // mapping.
    std::lock_guard lock(configured().mutex);
    return configured().proxies;
}

bool no_proxy_names(std::string_view no_proxy, std::string_view host_in) {
    std::string host = ascii::lower(host_in);
    // Brackets come off an IPv6 host because inet_pton does not accept them.
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.find(']') - 1);
    while (!host.empty() && host.back() == '.') host.pop_back();
    std::string list = ascii::lower(no_proxy);
    const auto first = list.find_first_not_of(" \t");
    if (first == std::string::npos || host.empty()) return false;
    list = list.substr(first, list.find_last_not_of(" \t") - first + 1);
    // The star counts only as the whole list; in "*, example.com" it is an ordinary entry.
    if (list == "*") return true;
    const auto address = parse_ip_address(host);
    std::size_t start = 0;
    while (start < list.size()) {
        const auto end = std::min(list.find_first_of(", \t", start), list.size());
        std::string entry = list.substr(start, end - start);
        // Moved on before the checks below, so that an entry skipped with continue still advances
        // the loop.
        start = end + 1;
        if (entry.empty()) continue;
        // An address is never matched by name suffix: the entry "0.1" does not cover 10.0.0.1.
        if (address) {
            if (in_range(*address, entry)) return true;
            continue;
        }
        if (entry.front() == '.') entry.erase(0, 1);
        while (!entry.empty() && entry.back() == '.') entry.pop_back();
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The character before the suffix must be a dot: "example.com" covers "api.example.com"
        // but not "badexample.com".
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') return true;
    }
    return false;
}

std::string proxy_for(std::string_view url, const std::map<std::string, std::string>& own) {
    const std::string scheme = ascii::lower(scheme_as_written(url));
    // An empty value does not mean a direct connection here; the search goes on to the next
    // source.
    if (const auto it = own.find(scheme); it != own.end() && !it->second.empty()) return it->second;
    {
        std::lock_guard lock(configured().mutex);
        const auto& run = configured().proxies;
        if (const auto it = run.find(scheme); it != run.end() && !it->second.empty()) return it->second;
    }
    auto no_proxy = get_environment("no_proxy");
    if (!no_proxy) no_proxy = get_environment("NO_PROXY");
    if (no_proxy && no_proxy_names(*no_proxy, url_host(std::string(url)))) return {};
    std::optional<std::string> proxy;
    if (scheme == "https") {
        proxy = get_environment("https_proxy");
        if (!proxy) proxy = get_environment("HTTPS_PROXY");
    } else if (scheme == "http") {
        proxy = get_environment("http_proxy");
    }
    // Tests for unset, not empty: an https_proxy set to nothing stops the fallback and gives a
    // direct connection.
    if (!proxy) proxy = get_environment("all_proxy");
    if (!proxy) proxy = get_environment("ALL_PROXY");
    return proxy.value_or("");
}

}  // namespace vellumir
