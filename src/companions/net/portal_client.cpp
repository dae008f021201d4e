/*
 * Talks to a portal's REST interface and turns its answers into items, users, groups and folders.
 * Construction checks the address, obtains or takes over a token and loads the portal's
 * description of itself, so a client that exists has had at least one request with its token
 * answered. Every request then goes through one method, which adds the format and token, masks
 * secrets in error texts and turns each kind of failure into a PortalError of a matching kind. The
 * lookups rely on that kind and code to tell a missing object from a failed request, and the item
 * listings share one paging loop.
 */
#include "companions/net/portal_client.hpp"

#include "companions/net/retry_after.hpp"
#include "companions/net/trusted_host.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/redact.hpp"
#include "companions/item/item_id.hpp"
#include "companions/runtime/server_words.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>

namespace vellumir {
namespace {

using nlohmann::json;

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// the two apart.
std::string text_of(const json& j, const char* key) {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Error texts may quote what the portal answered, and a portal may echo what it was sent.
std::string clean(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        // An empty secret would match at every position.
        if (s.empty()) continue;
        // The marker "<redacted>" is 10 characters long, so the search resumes just behind it.
        // Without that step a secret such as "act" would be found again inside the marker, and the
        // loop would not end.
        for (auto pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 10))
            text.replace(pos, s.size(), "<redacted>");
    }
    return sanitize_for_log(text);
}

const char* transport_words(HttpFailureKind kind) {
    switch (kind) {
        case HttpFailureKind::ConnectTimeout: return "connection timed out";
        case HttpFailureKind::ReadTimeout: return "read timed out";
        case HttpFailureKind::Connection: return "connection error";
        case HttpFailureKind::Proxy: return "proxy connection error";
        case HttpFailureKind::Tls: return "TLS certificate or handshake failure";
        case HttpFailureKind::ChunkedEncoding: return "connection broken during a chunked transfer";
        case HttpFailureKind::HttpStatus: return "HTTP error";
        case HttpFailureKind::Other: break;
    }
    return "request failed";
}

// One path segment from a portal-supplied name; a name that could leave its place in the path
// is refused rather than encoded into something the portal might still resolve.
std::string segment(const std::string& name, const char* what) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw PortalError(PortalError::Kind::Refused, fmt::format("Not a valid {} for a portal request: '{}'", what, name));
    return url_encode(name);
}

// Looks only at errors the portal reported in a JSON body. A bare HTTP 404 without such a body has
// the kind Http and is not taken as a missing object.
bool is_missing(const PortalError& e) {
    return e.kind() == PortalError::Kind::Portal && (e.code() == 400 || e.code() == 403 || e.code() == 404);
}

}  // namespace

// Splits the address without throwing and reports the first fault found. With "Host:7443/portal"
// after the scheme, the authority is "Host:7443" and the host "host". Without "://" the rest stays
// empty, which ends as a missing host.
PortalAddress read_portal_address(const std::string& url) {
    PortalAddress address;
    const auto scheme_end = url.find("://");
    address.scheme = scheme_end == std::string::npos ? std::string() : ascii::lower(url.substr(0, scheme_end));
    const auto rest = scheme_end == std::string::npos ? std::string() : url.substr(scheme_end + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string host = authority;
    if (!host.empty() && host.front() == '[') {
        // In "[a::b]:7443" the closing bracket is at position 5, so 4 characters are taken:
        // "a::b". Brackets are handled first because the colons inside them do not start a port.
        host = host.substr(1, host.find(']') - 1);
    } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
        host = host.substr(0, colon);
    }
    address.host = ascii::lower(host);
    // The order matters: the colon cut above reads "a:b@host" as host "a", so the '@' check has to
    // come before the scheme check, which relies on the host.
    if (address.host.empty())
        address.fault = PortalAddressFault::kNoHost;
    else if (authority.find('@') != std::string::npos)
        address.fault = PortalAddressFault::kUserInfo;
    else if (rest.find_first_of("?#") != std::string::npos)
        address.fault = PortalAddressFault::kQueryOrFragment;
    // The token must never travel in the clear; only a loopback test portal may speak plain http.
    else if (!(address.scheme == "https" || (address.scheme == "http" && is_loopback_host(address.host))))
        address.fault = PortalAddressFault::kNotHttps;
    return address;
}

std::string sign_in_referer(std::string portal_address) {
    while (!portal_address.empty() && portal_address.back() == '/') portal_address.pop_back();
    return portal_address;
}

PortalUser PortalUser::from_json(const json& j) {
    PortalUser u;
    u.username = text_of(j, "username");
    u.fullName = text_of(j, "fullName");
    u.email = text_of(j, "email");
    u.role = text_of(j, "role");
    u.roleId = text_of(j, "roleId");
    // Entries that are not strings are skipped, and a missing list leaves the user without
    // privileges; the whole answer stays available in raw.
    if (auto it = j.find("privileges"); it != j.end() && it->is_array())
        for (const auto& p : *it)
            if (p.is_string()) u.privileges.push_back(p.get<std::string>());
    u.raw = j;
    return u;
}

PortalGroup PortalGroup::from_json(const json& j) {
    PortalGroup g;
    g.id = text_of(j, "id");
    g.title = text_of(j, "title");
    g.owner = text_of(j, "owner");
    g.access = text_of(j, "access");
    g.raw = j;
    return g;
}

PortalClient::PortalClient(std::string url, const std::string& username, const std::string& password,
                           PortalClientOptions options) {
    // Has to come first: the form below needs referer_, and the request needs the session and the
    // REST root.
    init_transport(std::move(url), options);
    // The token is asked for by referer, so it belongs to the same text that each later request
    // sends in its Referer header.
    Params form = {{"username", username},
                   {"password", password},
                   {"client", "referer"},
                   {"referer", referer_},
                   {"expiration", std::to_string(options.token_expiration_minutes)},
                   {"f", "json"}};
    json answer;
    try {
        // No token exists yet, so none is attached; the password is passed as a secret to be
        // masked in error texts.
        answer = call("POST", "generateToken", std::move(form), false, {password});
    } catch (const PortalError& e) {
        // generateToken answers every refusal with code 400 and says little more.
        if (e.kind() != PortalError::Kind::Portal || e.code() != 400) throw;
        // Only the portal's own code 400 becomes a credentials error. Throttling, transport and
        // other failures were rethrown above with their kind, so a caller does not mistake them
        // for a wrong password.
        throw PortalError(PortalError::Kind::Credentials,
                          clean(fmt::format("Invalid username or password for '{}' at {} (the portal answered: {})",
                                            username, host_, e.portal_text()),
                                {password}),
                          400, std::nullopt, std::nullopt, e.portal_text());
    }
    auto token = text_of(answer, "token");
    if (token.empty())
        throw PortalError(PortalError::Kind::BadAnswer, fmt::format("The portal at {} answered generateToken without a token", host_));
    // Stored before the portal's description is loaded, because that request already carries the
    // token.
    token_.set(std::move(token));
    load_self();
}

PortalClient::PortalClient(TokenTag, std::string url, std::string token, PortalClientOptions options) {
    init_transport(std::move(url), options);
    // Refused here, before any request is sent with an empty token parameter.
    if (token.empty()) throw PortalError(PortalError::Kind::Refused, "An empty access token cannot open a portal connection");
    token_.set(std::move(token));
    // Also puts the token to use: if the portal answers this request with an error, the
    // constructor throws and no client comes into being.
    load_self();
}

std::shared_ptr<PortalClient> PortalClient::from_token(std::string url, std::string token, PortalClientOptions options) {
    return std::shared_ptr<PortalClient>(new PortalClient(TokenTag{}, std::move(url), std::move(token), std::move(options)));
}

// Trailing slashes go first because the REST root is appended with its own: an address ending in
// "/portal//" is kept as "/portal", and the root ends in "/portal/sharing/rest/". Nothing is
// stored until the address has passed the checks.
void PortalClient::init_transport(std::string url, PortalClientOptions& options) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    const auto address = read_portal_address(url);
    if (address.fault == PortalAddressFault::kNotHttps)
        throw PortalError(PortalError::Kind::Refused,
                          fmt::format("Refusing to connect to {} over {}: the portal must be reached over https",
                                      address.host, address.scheme.empty() ? "an unknown scheme" : address.scheme));
    // The remaining faults include user information and query strings, so the address is redacted
    // before it enters the error text.
    if (address.fault != PortalAddressFault::kUsable)
        throw PortalError(PortalError::Kind::Refused, "Not a usable portal address: " + redact_url(url));
    url_ = url;
    resturl_ = url_ + "/sharing/rest/";
    host_ = address.host;
    referer_ = options.referer.empty() ? sign_in_referer(url_) : options.referer;
    session_ = options.session ? options.session : std::make_shared<HttpSession>();
    // A session handed in through the options is shared, not copied, so these proxies are set on
    // the caller's session as well.
    if (!options.proxies.empty()) session_->set_proxies(options.proxies);
    connect_timeout_ = options.connect_timeout;
    read_timeout_ = options.read_timeout;
    refused_tries_.set(options.refused_tries);
    stop_ = options.stop;
}

void PortalClient::set_refused_tries(RefusalTries tries) { refused_tries_.set(tries); }

void PortalClient::load_self() { self_ = rest_get("portals/self"); }

bool PortalClient::is_portal() const {
    // A missing or non-boolean member counts as false.
    auto it = self_.find("isPortal");
    return it != self_.end() && it->is_boolean() && it->get<bool>();
}

json PortalClient::rest_get(const std::string& path, Params params) {
    return call("GET", path, std::move(params), true, {});
}

json PortalClient::rest_post(const std::string& path, Params form) {
    return call("POST", path, std::move(form), true, {});
}

// Sends one request and returns its JSON object, or throws PortalError. The answer is judged in a
// fixed order: throttling, redirect, unreadable body, error reported inside the body, bad status,
// and last a body that is not an object. `secrets_in` names texts to mask besides the token that
// is added here.
json PortalClient::call(const std::string& method, const std::string& path, Params params, bool with_token,
                        const std::vector<std::string>& secrets_in, Body body_kind) {
    // Relative paths only: every request stays on the portal's own host.
    if (path.empty() || path.front() == '/' || path.find("://") != std::string::npos || path.find('?') != std::string::npos)
        throw PortalError(PortalError::Kind::Refused, "Not a path below the portal's REST root: " + sanitize_for_log(path));
    auto secrets = secrets_in;
    const auto has = [&](const char* key) {
        return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == key; });
    };
    // A format or token the caller already put in the parameters is kept and not sent twice.
    if (!has("f")) params.emplace_back("f", "json");
    if (with_token && !has("token")) {
        // Read once, so the value sent and the value masked are the same even if the stored token
        // changes meanwhile.
        auto token = token_.get();
        secrets.push_back(token);
        params.emplace_back("token", std::move(token));
    }

    HttpRequest req;
    req.method = method;
    req.url = resturl_ + path;
    (method == "POST" ? req.form : req.params) = std::move(params);
    req.headers = {{"Referer", referer_}};
    req.connect_timeout = connect_timeout_;
    req.read_timeout = read_timeout_;

    HttpResponse resp;
    try {
        const auto tries = refused_tries_.get();
        if (tries.tries <= 1) {
            resp = session_->request(req);
        } else {
            // An unset stop function counts as "do not stop"; calling an empty std::function would
            // throw.
            const auto& stop = stop_;
            resp = request_past_refusals(*session_, req, [&stop] { return stop && stop(); }, tries);
        }
    } catch (const HttpError& e) {
        // The original HttpError stays nested inside, and its kind is passed on for callers that
        // decide by it. The text is masked because a GET carries the token among its query
        // parameters.
        std::throw_with_nested(PortalError(
            PortalError::Kind::Transport,
            clean(fmt::format("Request to {} ({}) failed: {} ({})", host_, path, transport_words(e.kind()), e.what()), secrets),
            0, e.kind()));
    }

    // Seconds or a date; a throttled or unavailable answer's failure carries it for the wait.
    const std::optional<double> retry_after = retry_after_of(resp);
    // Only a 503 passes the wait on: with a retry time of 30 s its error carries 30, while a 500
    // with the same header carries none.
    const std::optional<double> unavailable_for = resp.status == 503 ? retry_after : std::nullopt;
    // Built in one place because throttling can show up as the HTTP status or as an error inside
    // the body.
    const auto throttled = [&] {
        return PortalError(PortalError::Kind::Throttled,
                           fmt::format("Too many requests: the portal at {} answered HTTP 429 for {}{}", host_, path,
                                       retry_after ? fmt::format(" (retry after {} s)", *retry_after) : std::string()),
                           429, std::nullopt, retry_after);
    };
    // Decided before the body is read, so a 429 is recognised whatever its body holds.
    if (resp.status == 429) throw throttled();
    if (resp.status >= 300 && resp.status < 400)
        throw PortalError(PortalError::Kind::Http,
                          fmt::format("The portal at {} answered HTTP {} (a redirect) for {}; redirects are not followed",
                                      host_, resp.status, path),
                          resp.status);

    json body;
    try {
        body = body_kind == Body::ItemPage ? parse_item_page(resp.body) : resp.json();
    } catch (const AnswerNestedTooDeep& e) {
        throw PortalError(PortalError::Kind::BadAnswer,
                          fmt::format("The portal at {} answered {} with JSON it cannot take (HTTP {}): {}", host_, path,
                                      resp.status, e.what()));
    } catch (const json::exception&) {
        // With an error status the status is the useful fact, for instance when a gateway sends an
        // HTML page; with a good status the unreadable body is itself the failure.
        if (!resp.ok())
            throw PortalError(PortalError::Kind::Http,
                              fmt::format("The portal at {} answered HTTP {} for {}", host_, resp.status, path), resp.status,
                              std::nullopt, unavailable_for);
        throw PortalError(PortalError::Kind::BadAnswer,
                          fmt::format("The portal at {} answered {} with something that is not JSON (HTTP {})", host_, path,
                                      resp.status));
    }
    // Looked at before the status, because a portal can report an error in the body of an HTTP 200
    // answer, and because the portal's own code and words say more than the status does.
    if (auto env = find_error_envelope(body)) {
        std::string detail;
        for (const auto& d : env->details) detail += " " + d;
        const auto whole = env->message + detail;
        // The wording counts as well as the code: an error 400 that says "Too many requests" is
        // reported as throttled, so callers can wait instead of treating it as a missing object.
        if (env->code == 429 || ascii::lower(whole).find("too many requests") != std::string::npos) throw throttled();
        const auto said = server_words(clean(whole, secrets));
        // The masked words are also handed over on their own as the portal text, which the strict
        // item lookup searches.
        throw PortalError(PortalError::Kind::Portal,
                          clean(fmt::format("The portal at {} answered {} with error {}: {}", host_, path, env->code, said), secrets),
                          env->code, std::nullopt, unavailable_for, said);
    }
    // Reached when the body is valid JSON but holds no recognised error, although the status says
    // the request failed.
    if (!resp.ok())
        throw PortalError(PortalError::Kind::Http, fmt::format("The portal at {} answered HTTP {} for {}", host_, resp.status, path),
                          resp.status, std::nullopt, unavailable_for);
    // Callers search the result by key, so anything but an object is turned away here.
    if (!body.is_object())
        throw PortalError(PortalError::Kind::BadAnswer,
                          fmt::format("The portal at {} answered {} with JSON that is not an object", host_, path));
    return body;
}

PortalUser PortalClient::me() {
    // Held during the request, so threads that ask at the same time cause one lookup. If it
    // throws, nothing is stored and the next call tries again.
    std::lock_guard lock(me_mutex_);
    if (!me_) me_ = PortalUser::from_json(rest_get("community/self"));
    return *me_;
}

std::optional<PortalItem> PortalClient::get_item(const std::string& id) {
    try {
        return item_from_portal(rest_get("content/items/" + segment(id, "item id")));
    } catch (const PortalError& e) {
        // Codes 400, 403 and 404 all give nullopt, so an empty result can also mean an item this
        // user may not see. Other failures, a refused id among them, reach the caller.
        if (is_missing(e)) return std::nullopt;
        throw;
    }
}

std::optional<PortalItem> PortalClient::get_item_strict(const std::string& id) {
    try {
        return item_from_portal(rest_get("content/items/" + segment(id, "item id")));
    } catch (const PortalError& e) {
        // Only a 400 whose text says the item does not exist counts as gone. A 403, a 404 or a 400
        // with other words is thrown, so a caller that must be sure of a deletion does not take a
        // denied lookup for one.
        if (e.kind() == PortalError::Kind::Portal && e.code() == 400) {
            if (ascii::lower(e.portal_text()).find("does not exist") != std::string::npos) return std::nullopt;
        }
        throw;
    }
}

std::optional<PortalUser> PortalClient::get_user(const std::string& username) {
    try {
        return PortalUser::from_json(rest_get("community/users/" + segment(username, "user name")));
    } catch (const PortalError& e) {
        // As with items, a denied or malformed lookup gives nullopt just like an unknown user
        // name.
        if (is_missing(e)) return std::nullopt;
        throw;
    }
}

std::optional<PortalGroup> PortalClient::get_group(const std::string& id) {
    try {
        return PortalGroup::from_json(rest_get("community/groups/" + segment(id, "group id")));
    } catch (const PortalError& e) {
        // A group the user may not see is answered like one that does not exist.
        if (is_missing(e)) return std::nullopt;
        throw;
    }
}

std::vector<PortalFolder> PortalClient::user_folders(const std::string& username) {
    auto answer = rest_get("content/users/" + segment(username, "user name"));
    std::vector<PortalFolder> out;
    // A missing or malformed list gives no folders instead of an error; only entries that are
    // objects are taken.
    if (auto it = answer.find("folders"); it != answer.end() && it->is_array())
        for (const auto& f : *it)
            if (f.is_object()) out.push_back({text_of(f, "id"), text_of(f, "title")});
    return out;
}

// Each property becomes one form field, its text chosen by its JSON type. The call returns only
// when the portal has confirmed the update.
void PortalClient::update_item(const std::string& owner, const std::string& item_id, const json& item_properties) {
    Params form;
    for (const auto& [key, value] : item_properties.items()) {
        if (value.is_string()) {
            form.emplace_back(key, value.get<std::string>());
        } else if (value.is_array() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); })) {
            // A list of strings is sent as one comma-separated field: ["water", "roads"] becomes
            // "water,roads". An empty list also comes here and sends an empty value.
            std::string joined;
            for (const auto& v : value) joined += (joined.empty() ? "" : ",") + v.get<std::string>();
            form.emplace_back(key, joined);
        } else {
            // Numbers, booleans, objects and mixed lists go out as JSON text, so 5 becomes "5" and
            // true becomes "true".
            form.emplace_back(key, value.dump());
        }
    }
    const auto path = "content/users/" + segment(owner, "user name") + "/items/" + segment(item_id, "item id") + "/update";
    auto answer = rest_post(path, std::move(form));
    // An answer without an error is not enough: "success" must be present and be the boolean true,
    // otherwise the update counts as unconfirmed.
    if (auto it = answer.find("success"); it == answer.end() || !it->is_boolean() || !it->get<bool>())
        throw PortalError(PortalError::Kind::BadAnswer, fmt::format("The portal at {} did not confirm the update of item {}", host_,
                                                                    sanitize_for_log(item_id)));
}

void PortalClient::set_item_protection(const std::string& owner, const std::string& item_id, bool enable) {
    const auto path = "content/users/" + segment(owner, "user name") + "/items/" + segment(item_id, "item id") +
                      (enable ? "/protect" : "/unprotect");
    auto answer = rest_post(path);
    // The same strict confirmation as for an update, so a change of protection that was not
    // acknowledged is not taken as done.
    if (auto it = answer.find("success"); it == answer.end() || !it->is_boolean() || !it->get<bool>())
        throw PortalError(PortalError::Kind::BadAnswer,
                          fmt::format("The portal at {} did not confirm the {} of item {}", host_,
                                      enable ? "protection" : "unprotection", sanitize_for_log(item_id)));
}

// Returns a single page as the portal answered it; following "nextStart" is left to the caller.
json PortalClient::search(const std::string& q, int start, int num) {
    return call("GET", "search", {{"q", q}, {"start", std::to_string(start)}, {"num", std::to_string(num)}}, true, {},
                Body::ItemPage);
}

std::vector<PortalItem> PortalClient::content_search(const std::string& q, const std::vector<std::string>& categories,
                                                     int max_items) {
    std::string category_filter;
    // The categories travel as one comma-separated parameter, which is left out when there are
    // none.
    for (const auto& c : categories) category_filter += (category_filter.empty() ? "" : ",") + c;
    Params params{{"q", q}};
    if (!category_filter.empty()) params.emplace_back("categories", category_filter);
    return read_item_pages("search", std::move(params), "results", "search", max_items);
}

// Collects items page by page until the portal names no next page or `max_items` is reached; a
// limit of zero or less sends no request. `results_key` is the member that holds the entries, and
// `what` only names the listing in error texts. A listing that cannot be continued properly
// throws, so a caller does not take a partial list for a full one.
std::vector<PortalItem> PortalClient::read_item_pages(const std::string& path, const Params& params,
                                                      const std::string& results_key, const std::string& what,
                                                      int max_items) {
    std::vector<PortalItem> items;
    // The first entry of a listing has number 1, not 0.
    long long start = 1;
    while (static_cast<long long>(items.size()) < max_items) {
        // At most 100 per page, and no more than are still wanted: a limit of 250 asks for 100,
        // 100 and then 50.
        const long long num = std::min<long long>(100, max_items - static_cast<long long>(items.size()));
        Params page_params = params;
        page_params.emplace_back("start", std::to_string(start));
        page_params.emplace_back("num", std::to_string(num));
        const auto page = call("GET", path, std::move(page_params), true, {}, Body::ItemPage);
        const auto results = page.find(results_key);
        if (results != page.end() && !results->is_null() && !results->is_array())
            throw PortalError(PortalError::Kind::BadAnswer,
                              fmt::format("The portal at {} answered a {} page whose {} are not a list", host_, what,
                                          results_key));
        std::size_t count = 0;
        if (results != page.end() && results->is_array())
            for (const auto& r : *results) {
                // Counts entries that are not objects too, so a page holding only such entries is
                // not mistaken for an empty one.
                ++count;
                if (r.is_object()) items.push_back(item_from_portal(r));
            }
        const auto next_it = page.find("nextStart");
        // A missing, non-integer or unreadable "nextStart" becomes -1 and so ends the listing.
        const long long next =
            next_it != page.end() && next_it->is_number_integer() ? json_integer(*next_it).value_or(-1) : -1;
        const long long total = json_integer_member(page, "total").value_or(0);
        // The normal end is a next start of zero or less. An empty page also ends the listing when
        // its total is zero or absent, even if it names a next start.
        if (next <= 0 || (count == 0 && total <= 0)) break;
        // Here the page is empty although the total is positive and a next page is named; stopping
        // quietly would pass off a partial list as complete.
        if (count == 0)
            throw PortalError(PortalError::Kind::BadAnswer,
                              fmt::format("The portal at {} answered an empty {} page at start={} that points to "
                                          "start={}; the listing would be cut short",
                                          host_, what, start, next));
        // A page at start 101 that names 101 again would be fetched over and over, and one that
        // names 1 would add the same items twice.
        if (next <= start)
            throw PortalError(PortalError::Kind::BadAnswer,
                              fmt::format("The portal at {} answered a {} page at start={} that points back to "
                                          "start={}; paging does not advance",
                                          host_, what, start, next));
        start = next;
    }
    return items;
}

std::vector<PortalItem> PortalClient::search_items(const std::string& query, const std::string& item_type, int max_items) {
    // The type is added as a quoted clause so that a name with spaces stays together: "roads" with
    // type "Web Map" becomes roads type:"Web Map".
    return content_search(item_type.empty() ? query : query + " type:\"" + item_type + "\"", {}, max_items);
}

// Sends one request and follows no further pages, so the result is limited to what the portal puts
// into a single answer. The size check in the loop keeps the limit even if the portal returns more
// groups than asked for.
std::vector<PortalGroup> PortalClient::search_groups(const std::string& q, int max_groups) {
    const auto answer = rest_get("community/groups", {{"q", q}, {"start", "1"}, {"num", std::to_string(max_groups)}});
    std::vector<PortalGroup> out;
    if (auto it = answer.find("results"); it != answer.end() && it->is_array())
        for (const auto& g : *it)
            if (g.is_object() && static_cast<int>(out.size()) < max_groups) out.push_back(PortalGroup::from_json(g));
    return out;
}

std::vector<PortalItem> PortalClient::group_content(const std::string& group_id, int max_items) {
    // Reads the group through the item search, so it pages and fails just as any other search
    // does.
    return content_search("group:" + group_id, {}, max_items);
}

std::vector<PortalGroup> PortalClient::my_groups() {
    // Asks the portal each time instead of using the user kept by me(), so changes in membership
    // since that first lookup are seen.
    const auto answer = rest_get("community/self");
    std::vector<PortalGroup> out;
    if (auto it = answer.find("groups"); it != answer.end() && it->is_array())
        for (const auto& g : *it)
            if (g.is_object()) out.push_back(PortalGroup::from_json(g));
    return out;
}

std::vector<PortalItem> PortalClient::folder_items(const std::string& username, const std::string& folder_id,
                                                   int max_items) {
    const auto path = "content/users/" + segment(username, "user name") + "/" + segment(folder_id, "folder id");
    // A folder listing holds its entries under "items", where a search uses "results"; the paging
    // rules are the same.
    return read_item_pages(path, {}, "items", "folder", max_items);
}

}  // namespace vellumir
