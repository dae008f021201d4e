#pragma once
// The one rule that decides where the portal token may travel. Every component that adds the
// token to a URL asks here; none keeps a rule of its own.

#include <string>

namespace vellumir {

// The URL's host, lower-cased, without user info, port or IPv6 brackets; empty when the URL has
// no authority.
std::string url_host(const std::string& url);

// A literal loopback address or "localhost" (a host name such as "127.example.com" is not one).
bool is_loopback_host(const std::string& host);

// True for a cloud object store (Amazon S3, Azure Blob Storage): a presigned URL there is its own
// credential and must never carry the portal token.
bool is_cloud_store_host(const std::string& host);

// The portal token goes only over https, to the portal's own host or, when the portal is an
// ArcGIS Online organization, to hosts under the online domain; never to a cloud store.
bool should_add_token(const std::string& url, const std::string& portal_url);

// The portal client's own calls to the configured portal address. The rule above, and one more
// case: when the configured portal is a plain-http loopback address (a test portal on this
// machine), a call to exactly that scheme, host and port. Service, job and download URLs never
// use this; they ask should_add_token.
bool should_add_token_to_portal_call(const std::string& url, const std::string& portal_url);

}  // namespace vellumir
