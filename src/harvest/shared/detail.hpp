#pragma once
// Internals shared by the harvest sources and reached by its tests. Not for other deliverables.

#include "companions/net/session.hpp"
#include "companions/item/portal_item.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vellumir {
class BackupState;
}

namespace vellumir::harvest::detail {

// Python truthiness of a decoded JSON value: null, false, 0, "", [] and {} are false.
bool truthy(const nlohmann::json& value);
bool truthy(const nlohmann::ordered_json& value);
// The names of a comma-separated list, in order; empty names are kept.
std::vector<std::string> split_names(std::string_view joined);
// The text form of a value: a text as itself, null as "", anything else as the language prints it.
std::string text_of(const nlohmann::json& value);
// Leading and trailing white space removed.
std::string trim(std::string_view text);
std::string ascii_lower(std::string_view text);
// The first `n` code points of a UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t n);

// ---- Console line pieces the routes share ----

// The local time of day, "HH:MM:SS".
std::string now_text();
// The same in brackets, "[HH:MM:SS]".
std::string clock_text();
// The run's item counter, "N of M".
std::string position(const BackupState& state);
// The same as a line's suffix, " (N of M)".
std::string progress(const BackupState& state);

// "&token=<token>" (or `sep` + "token=<token>", the token percent-encoded) with the token the
// run's token router gives `url` (`token` where the portal token goes, a server token on a
// server proven federated with the portal), else "".
std::string token_param(const BackupState& state, const std::string& url, const std::string& token,
                        std::string_view sep = "&");
// Item data and files may answer a redirect to a cloud store: the request follows it, a token
// going on only where the run's token router gives the new address one.
void follow_redirects(const BackupState& state, HttpRequest& req);
// GET through the run's shared session with the given time-outs; raises for a transport
// failure or a body that is not JSON, answers the decoded body whatever the HTTP status.
nlohmann::json get_json(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout);
// The same, and whether the server asked for a token or refused the one it got (see
// refused_for_token): `refused` is set then, and left alone otherwise.
nlohmann::json get_json(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout,
                        bool& refused);
// Whether an answer is a refusal that a token could change: HTTP status or error code 401, 403,
// 498 or 499 (the code as a number or as digits in a text).
bool refused_for_token(int http_status, const nlohmann::json& answer);

// ---- Detail files ----

// "<portal>/sharing/rest/content/items/<id>": the public online portal on ArcGIS Online, else
// the run's portal; the id encoded as one path segment.
std::string sharing_item_url(const BackupState& state, const std::string& item_id);
// `url` followed by "?" and the non-empty fields joined by "&".
std::string with_query(const std::string& url, std::initializer_list<std::string> fields);
// "token=<token>" with the token the run's token router gives `url`, else "".
std::string token_field(const BackupState& state, const std::string& url);
// One GET through the run's session; transport failures raise HttpError. A refusal for now (429,
// 503) is asked again within three tries, each after the wait it asked (at least 5 s).
HttpResponse get(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout);
// The same for a file (a thumbnail, the metadata document), which may be served through a
// redirect: followed as `follow_redirects` says.
HttpResponse get_file(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout);
// A body decoded as JSON with its members in the order received (parse_answer); raises on a body
// that is not, or is nested past the answer bound.
nlohmann::ordered_json parse_ordered(std::string_view body);
// The detail files' JSON text: indent 3, ASCII only, no final line break.
std::string json_file_text(const nlohmann::ordered_json& value);
// Writes the whole file (created or truncated) while holding the target's path lock, so that
// two attempts at one item never interleave their bytes. The wait for the lock ends as a
// stream's does, on the run's cancellation and at the time limit of the route it runs for, and
// after kDetailLockWaitSeconds in any case. Raises std::system_error, also when the wait ended
// without the lock (nothing written then).
void write_detail_file(const BackupState& state, const std::string& path, std::string_view bytes);
// A detail file is written in well under a second: an attempt that holds one for longer is stuck,
// and the file is no reason to stay stuck behind it.
inline constexpr double kDetailLockWaitSeconds = 60.0;
// The "error" member of an error envelope, or null when the body is none.
const nlohmann::ordered_json* error_object(const nlohmann::ordered_json& body);
// The error line of a detail file that could not be written: "Could not write item <what> for
// <title> (<id>). Exception: <redacted error>".
void log_write_failure(const PortalItem& item, std::string_view what, const std::exception& e);
// Whether an error code is one of `codes`, compared as numbers (a code given as text is none).
bool code_in(const nlohmann::ordered_json* code, std::initializer_list<int> codes);
// The code as the log lines show it: "None" when absent.
std::string code_text(const nlohmann::ordered_json* code);
// The member's text lower-cased; "" when absent or null.
std::string lower_text(const nlohmann::ordered_json& object, const char* key);
// A throttling pause on the replaceable clock, in one-second slices that end early once the run
// is cancelled.
void throttle_pause(const BackupState& state, double seconds);

// ---- Small helpers of several routes ----

// `name` in `folder`, as a path text.
std::string path_join(const std::string& folder, const std::string& name);
// The names with `sep` between each two.
std::string join(const std::vector<std::string>& names, std::string_view sep);
bool contains(std::string_view text, std::string_view part);
// Every `from` replaced by `to`, left to right, the replacements not searched again; an empty
// `from` changes nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to);
// Whether the type keywords hold `keyword` exactly.
bool has_keyword(const std::vector<std::string>& keywords, std::string_view keyword);
// The text lower-cased (A-Z) with its first byte upper-cased: "FAILED" as "Failed".
std::string capitalized(const std::string& text);
// The same value in an object type without member order.
nlohmann::json plain(const nlohmann::ordered_json& value);
// Removes the first entry of the item `id` only: two attempts at one item each registered it once.
void erase_first(std::vector<PortalItem>& list, const std::string& id);
// The portal that sharing requests go to: the public online portal on ArcGIS Online, else the
// run's portal.
std::string portal_base(const BackupState& state);
// The item's export status text, set under the run's lock.
void set_api_status(BackupState& state, const std::string& id, const std::string& text);
// Whether a file operation failed for want of access rights.
bool is_permission_error(const std::system_error& e);
// A console line, redacted, on verbose runs only.
void print_verbose(const BackupState& state, const std::string& text);

}  // namespace vellumir::harvest::detail
