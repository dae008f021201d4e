#pragma once
// The connection to one portal over its REST API: signs in (password or access token), holds
// the token, and answers the read calls the engine needs. Every call goes through the run's
// HttpSession, asks for f=json, carries the token as a parameter (in the form for a POST) and is
// examined for the portal's error envelope, also in an HTTP 200 answer.
//
// The token goes only to the portal's own host, over https; plain http is accepted only for a
// portal on the loopback interface (test and sample portals).

#include "companions/item/portal_item.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/runtime/synchronized.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumir {

// A failed portal call. The text never carries a token or a password. Refused credentials say
// "Invalid username or password"; transport failures name their kind ("timed out",
// "connection error", ...); throttling says "HTTP 429" and "Too many requests".
class PortalError : public std::runtime_error {
public:
    enum class Kind {
        Credentials,  // generateToken refused the user name or password
        Transport,    // no answer: see transport_kind()
        Throttled,    // HTTP 429 or a "too many requests" answer
        Portal,       // the portal's error envelope (code() holds its code, e.g. 498)
        Http,         // another HTTP error status without an envelope
        BadAnswer,    // an answer that is not the JSON object expected
        Refused,      // the client refused to send the request (insecure address)
    };

    PortalError(Kind kind, const std::string& message, int code = 0,
                std::optional<HttpFailureKind> transport = std::nullopt, std::optional<double> retry_after = std::nullopt,
                std::string portal_text = {})
        : std::runtime_error(message),
          kind_(kind),
          code_(code),
          transport_(transport),
          retry_after_(retry_after),
          portal_text_(std::move(portal_text)) {}

    Kind kind() const noexcept { return kind_; }
    // The envelope's code for Portal and Credentials, the HTTP status for Http and Throttled.
    int code() const noexcept { return code_; }
    // The expired-token case callers renew on.
    bool is_invalid_token() const noexcept { return kind_ == Kind::Portal && (code_ == 498 || code_ == 499); }
    std::optional<HttpFailureKind> transport_kind() const noexcept { return transport_; }
    // The seconds a throttled (429) or unavailable (503) answer asked to wait with Retry-After.
    std::optional<double> retry_after() const noexcept { return retry_after_; }
    // The envelope's message and details as the portal worded them, as server_words makes them
    // (redacted, one line, at most 200 characters of it).
    const std::string& portal_text() const noexcept { return portal_text_; }

private:
    Kind kind_;
    int code_;
    std::optional<HttpFailureKind> transport_;
    std::optional<double> retry_after_;
    std::string portal_text_;
};

struct PortalUser {
    std::string username;
    std::string fullName;
    std::string email;
    std::string role;
    std::string roleId;
    std::vector<std::string> privileges;
    nlohmann::json raw = nlohmann::json::object();  // the record as the portal answered it

    static PortalUser from_json(const nlohmann::json& j);
};

struct PortalGroup {
    std::string id;
    std::string title;
    std::string owner;
    std::string access;
    nlohmann::json raw = nlohmann::json::object();

    static PortalGroup from_json(const nlohmann::json& j);
};

struct PortalFolder {
    std::string id;
    std::string title;
};

struct PortalClientOptions {
    std::shared_ptr<HttpSession> session;         // the run's shared session; a private one when null
    std::map<std::string, std::string> proxies;   // by scheme; applied to the session when non-empty
    double connect_timeout = 10.0;                // seconds
    double read_timeout = 60.0;                   // seconds
    int token_expiration_minutes = 1430;          // asked of generateToken
    // The referer the token is asked for and every call sends; empty: sign_in_referer(url).
    std::string referer;
    // A passing refusal (HTTP 429 or 503) is asked again within these tries, each after the own
    // wait or the Retry-After when longer; one try: the refusal is raised at once. `stop` ends a
    // wait (the refusal is then raised).
    RefusalTries refused_tries{1, 0};
    std::function<bool()> stop;
};

// What keeps a text from being the portal's address. Usable: https with a host name and no
// user name, query or fragment; or plain http to this machine (a test or sample portal on the
// loopback interface). The portal client refuses every other address, and the command refuses
// it as a setting before it runs.
enum class PortalAddressFault { kUsable, kNoHost, kUserInfo, kQueryOrFragment, kNotHttps };
struct PortalAddress {
    std::string scheme;  // lower-case; empty when the text has no "://"
    std::string host;    // lower-case, without user name, port or IPv6 brackets
    PortalAddressFault fault = PortalAddressFault::kUsable;
};
PortalAddress read_portal_address(const std::string& url);

// The referer a password sign-in at `portal_address` binds its token to: the address without
// its trailing slashes. A run keeps the one its sign-in used (token_referer, run/token_routing.hpp).
std::string sign_in_referer(std::string portal_address);

class PortalClient {
public:
    // Signs in with a user name and password through generateToken (a referer-bound token),
    // then reads the portal's self record. Throws PortalError.
    PortalClient(std::string url, const std::string& username, const std::string& password,
                 PortalClientOptions options = {});
    // Uses an access token obtained elsewhere (OAuth); reads the portal's self record with it.
    static std::shared_ptr<PortalClient> from_token(std::string url, std::string token, PortalClientOptions options = {});

    PortalClient(const PortalClient&) = delete;
    PortalClient& operator=(const PortalClient&) = delete;

    std::string url() const { return url_; }          // the portal's base URL, without a trailing "/"
    std::string resturl() const { return resturl_; }  // url() + "/sharing/rest/"
    std::string token() const { return token_.get(); }
    std::string referer() const { return referer_; }  // the referer the token was asked for
    bool is_portal() const;                           // Portal for ArcGIS rather than ArcGIS Online
    const nlohmann::json& portal_self() const { return self_; }

    // The signed-in user's own record (community/self), read once and kept.
    PortalUser me();

    // Lookups answer nothing when the portal says the object does not exist or is not visible;
    // every other failure (an invalid token included) is raised.
    std::optional<PortalItem> get_item(const std::string& id);
    std::optional<PortalUser> get_user(const std::string& username);
    std::optional<PortalGroup> get_group(const std::string& id);
    // The item, or nothing only when the portal says it does not exist (the code-400 envelope
    // naming "does not exist"); a refusal (403) and every other failure is raised.
    std::optional<PortalItem> get_item_strict(const std::string& id);
    std::vector<PortalFolder> user_folders(const std::string& username);

    // Changes item properties through content/users/<owner>/items/<id>/update: a text is sent as
    // it is, a list of texts joined by "," (as "tags" travels), anything else as JSON text.
    // Raises PortalError, also when the portal does not answer "success": true.
    void update_item(const std::string& owner, const std::string& item_id, const nlohmann::json& item_properties);

    // Turns the item's delete protection on or off through content/users/<owner>/items/<id>/
    // protect (or /unprotect). Raises PortalError, also when the portal does not confirm it.
    void set_item_protection(const std::string& owner, const std::string& item_id, bool enable);

    // One page of the content search, as the portal answered it (results, total, nextStart); a
    // record nested past the answer bound is marked for item_from_portal to refuse
    // (parse_item_page).
    nlohmann::json search(const std::string& q, int start = 1, int num = 100);
    // The content search read page by page (100 a page) up to max_items results, in the portal's
    // order; `categories` (full category paths) narrows it with the portal's category filter,
    // and `q` may then be empty. Null results are dropped. A page that claims more results but
    // holds none, or whose nextStart does not move forward, raises BadAnswer instead of ending
    // the listing short or looping.
    std::vector<PortalItem> content_search(const std::string& q, const std::vector<std::string>& categories = {},
                                           int max_items = 10000);
    // The items of one type that `query` finds: the query with type:"<item_type>" added (nothing
    // added for an empty type), read in pages of 100 until `max_items` results or the last page.
    std::vector<PortalItem> search_items(const std::string& query, const std::string& item_type, int max_items);

    // Groups, folders and memberships, for the group and folder searches.
    // The group search (community/groups) for `q`, the first `max_groups` groups in the portal's order.
    std::vector<PortalGroup> search_groups(const std::string& q, int max_groups = 50);
    // A group's items (read through the content search), up to max_items; records keep "orgId".
    std::vector<PortalItem> group_content(const std::string& group_id, int max_items = 10000);
    // The signed-in user's member groups, read afresh (community/self).
    std::vector<PortalGroup> my_groups();
    // The items of one of a user's folders, page by page up to max_items.
    std::vector<PortalItem> folder_items(const std::string& username, const std::string& folder_id,
                                         int max_items = 10000);

    // A REST call relative to resturl() ("community/self"), with f=json and the token added.
    // Answers the JSON body; raises PortalError for every failure, an error envelope included.
    nlohmann::json rest_get(const std::string& path, Params params = {});
    nlohmann::json rest_post(const std::string& path, Params form = {});

    std::shared_ptr<HttpSession> session() const { return session_; }
    // From now on a passing refusal is raised at once (or asked again within `tries`).
    void set_refused_tries(RefusalTries tries);

private:
    struct TokenTag {};
    PortalClient(TokenTag, std::string url, std::string token, PortalClientOptions options);

    void init_transport(std::string url, PortalClientOptions& options);
    // How an answer's body is read: every answer through parse_answer, a page of item records
    // through parse_item_page.
    enum class Body { Answer, ItemPage };
    nlohmann::json call(const std::string& method, const std::string& path, Params params, bool with_token,
                        const std::vector<std::string>& secrets, Body body = Body::Answer);
    void load_self();
    // Pages `path` (start/num/nextStart) for the item records under `results_key`; `what` names the
    // listing in errors. Raises BadAnswer for a page that would cut the listing short or loop.
    std::vector<PortalItem> read_item_pages(const std::string& path, const Params& params,
                                            const std::string& results_key, const std::string& what, int max_items);

    std::string url_;
    std::string resturl_;
    std::string host_;
    std::string referer_;
    std::shared_ptr<HttpSession> session_;
    double connect_timeout_ = 10.0;
    double read_timeout_ = 60.0;
    Synchronized<RefusalTries> refused_tries_;
    std::function<bool()> stop_;
    Synchronized<std::string> token_;
    nlohmann::json self_ = nlohmann::json::object();
    std::mutex me_mutex_;
    std::optional<PortalUser> me_;
};

}  // namespace vellumir
