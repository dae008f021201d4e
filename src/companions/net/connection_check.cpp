/*
 * Sends one GET below the portal address, trimmed of trailing slashes, and looks only at whether
 * HttpError was thrown; the answer itself is dropped, and other exceptions pass to the caller.
 */
#include "companions/net/connection_check.hpp"

#include "companions/net/session.hpp"

namespace vellumir {

bool check_connection(HttpSession* session, const std::string& portal_url) {
    if (!session || portal_url.empty()) return true;
    std::string base = portal_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    HttpRequest req;
    req.url = base + "/sharing/rest";
    req.params = {{"f", "json"}};
    req.connect_timeout = 10.0;
    req.read_timeout = 10.0;
    try {
        session->request(req);
        return true;
    } catch (const HttpError&) {
        return false;
    }
}

}  // namespace vellumir
