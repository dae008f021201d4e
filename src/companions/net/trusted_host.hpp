#pragma once
// The one rule that decides where the portal token may travel. Every component that adds the
// token to a URL asks here; none keeps a rule of its own.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vellumir {

// The URL's host, lower-cased, without user info, port or IPv6 brackets; empty when the URL has
// no authority.
std::string url_host(const std::string& url);

// A literal loopback address or "localhost" (a host name such as "127.example.com" is not one).
bool is_loopback_host(const std::string& host);

// True for a cloud object store (Amazon S3, Azure Blob Storage): a presigned URL there is its own
// credential and must never carry the portal token.
bool is_cloud_store_host(const std::string& host);

// What one sign-in on a Portal for ArcGIS learned of the servers federated with it. A portal
// and its hosting server often answer under different host names; the server's services need
// the portal's token all the same.
class FederatedServers {
public:
    // The portal listed its servers: the token may also go to these hosts.
    static std::shared_ptr<FederatedServers> listed(const std::vector<std::string>& hosts);
    // The listing could not be read: no host beyond the portal's own takes the token, and each
    // host refused is named once in a warning, so an administrator sees why.
    static std::shared_ptr<FederatedServers> unread();

    // Whether `host` (lower-case, not the portal's own) may take the token; warns as above.
    bool admits(const std::string& host) const;

private:
    FederatedServers(std::set<std::string> hosts, bool read) : hosts_(std::move(hosts)), read_(read) {}

    const std::set<std::string> hosts_;
    const bool read_;
    mutable std::mutex warned_mutex_;
    mutable std::set<std::string> warned_;
};

// What the rule below knows of the servers federated with the portal at this address, from the
// latest sign-in there on; none forgets what the address had (a sign-in that learned nothing).
void trust_federated_servers(const std::string& portal_url, std::shared_ptr<const FederatedServers> servers);

// The portal token goes only over https, to the portal's own host or, when the portal is an
// ArcGIS Online organization, to hosts under the online domain, or, for a Portal for ArcGIS, to
// the hosts of the servers federated with it; never to a cloud store.
bool should_add_token(const std::string& url, const std::string& portal_url);

// The portal client's own calls to the configured portal address. The rule above, and one more
// case: when the configured portal is a plain-http loopback address (a test portal on this
// machine), a call to exactly that scheme, host and port. Service, job and download URLs never
// use this; they ask should_add_token.
bool should_add_token_to_portal_call(const std::string& url, const std::string& portal_url);

// For a request that follows redirects (HttpRequest::token_for_redirect): `token` for an address
// the rule above admits, none elsewhere.
std::function<std::optional<std::string>(const std::string&)> token_for_redirects(std::string portal_url,
                                                                                 std::string token);

}  // namespace vellumir
