#pragma once
// The one rule that decides where the portal token may travel. Every component that adds the
// token to a URL asks here, through the run's token router for service, job and download
// addresses; none keeps a rule of its own.

#include <memory>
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
// the portal's token all the same. The run's token router (token_router.hpp) holds it.
class FederatedServers {
public:
    // The portal listed its servers: the token may also go to these hosts.
    static std::shared_ptr<FederatedServers> listed(const std::vector<std::string>& hosts);
    // The listing could not be read: no host beyond the portal's own is listed.
    static std::shared_ptr<FederatedServers> unread();

    // Whether the portal listed `host` (lower-case) as one of its servers' hosts.
    bool admits(const std::string& host) const;

private:
    explicit FederatedServers(std::set<std::string> hosts) : hosts_(std::move(hosts)) {}

    const std::set<std::string> hosts_;
};

// The portal token goes only over https, to the portal's own host or, when the portal is an
// ArcGIS Online organization, to hosts under the online domain; never to a cloud store. The
// servers federated with a Portal for ArcGIS are the run's to decide: its token router
// (token_router.hpp) answers for every service, job and download address.
bool should_add_token(const std::string& url, const std::string& portal_url);

// The portal client's own calls to the configured portal address. The rule above, and one more
// case: when the configured portal is a plain-http loopback address (a test portal on this
// machine), a call to exactly that scheme, host and port. Service, job and download URLs never
// use this; they ask should_add_token.
bool should_add_token_to_portal_call(const std::string& url, const std::string& portal_url);

}  // namespace vellumir
