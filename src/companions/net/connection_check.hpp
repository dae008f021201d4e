#pragma once
// Whether the portal can still be reached, for telling a lost connection from an item's own error.

#include <string>

namespace vellumir {

class HttpSession;

// One GET of `portal_url` + "/sharing/rest?f=json" through the run's session (10 s to connect,
// 10 s to read). False only when no answer arrived (a transport failure); any HTTP answer, an
// error status included, means the portal is reachable. Without a session or address there is
// nothing to test, which counts as reachable.
bool check_connection(HttpSession* session, const std::string& portal_url);

}  // namespace vellumir
