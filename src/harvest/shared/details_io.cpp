// What the detail-file operations share: their portal addresses, requests, JSON reading and
// writing, and the one way they put a file on disk.

#include "harvest/shared/detail.hpp"
#include "harvest/shared/trace.hpp"

#include "auth/auth.hpp"
#include "companions/text/answer_json.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"
#include "download/body_stream.hpp"
#include "download/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace vellumir::harvest::detail {

// Only the id is encoded, so an id such as "a/b" cannot add a path segment of its own; the base
// goes in as it stands.
std::string sharing_item_url(const BackupState& state, const std::string& item_id) {
    const auto base = state.is_agol ? auth::online_endpoints().portal_base_url : state.portal_url;
    return base + "/sharing/rest/content/items/" + url_encode_path_segment(item_id);
}

// The separator turns to "&" only once a field was really added, so skipped fields leave no stray
// mark: "u" with "", "f=json" and "token=t" gives "u?f=json&token=t". The url must not carry a
// query yet, and values must arrive encoded, since fields are appended untouched.
std::string with_query(const std::string& url, std::initializer_list<std::string> fields) {
    std::string out = url;
    char sep = '?';
    for (const auto& field : fields) {
        if (field.empty()) continue;
        out += sep;
        out += field;
        sep = '&';
    }
    return out;
}

// The empty separator makes the answer a bare field for with_query, which sets its own separator
// and drops the empty text of a request without a token.
std::string token_field(const BackupState& state, const std::string& url) {
    return token_param(state, url, state.global_token.get(), "");
}

HttpResponse get(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout) {
    if (!state.session) throw std::runtime_error("the run has no HTTP session");
    HttpRequest req;
    req.url = url;
    req.connect_timeout = connect_timeout;
    req.read_timeout = read_timeout;
    return request_past_refusals(*state.session, req, [&state] { return state.is_cancelled(); });
}

HttpResponse get_file(const BackupState& state, const std::string& url, double connect_timeout, double read_timeout) {
    if (!state.session) throw std::runtime_error("the run has no HTTP session");
    HttpRequest req;
    req.url = url;
    req.connect_timeout = connect_timeout;
    req.read_timeout = read_timeout;
    // Has to come before the request is sent, as it changes `req`; this step is all that sets the
    // call apart from `get`.
    follow_redirects(state, req);
    return request_past_refusals(*state.session, req, [&state] { return state.is_cancelled(); });
}

nlohmann::ordered_json parse_ordered(std::string_view body) { return parse_answer<nlohmann::ordered_json>(body); }

std::string json_file_text(const nlohmann::ordered_json& value) { return json_dumps(value, 3); }

// The lock lives until the function returns, so it covers everything from truncation to close.
void write_detail_file(const BackupState& state, const std::string& path, std::string_view bytes) {
    // Bounded and stoppable: an attempt its route gave up on, or a cancelled run, must not wait on
    // behind another attempt that holds the file.
    const auto lock = download::download_target_lock(path, kDetailLockWaitSeconds,
                                                     [&state] { return download::stream_must_stop(state); });
    // A second look at the stop condition picks the code: ECANCELED when the run or route ended,
    // EBUSY when the wait merely ran out.
    if (!lock.acquired())
        throw std::system_error(download::stream_must_stop(state) ? ECANCELED : EBUSY, std::generic_category(),
                                "Cannot write " + path + ": another attempt holds it");
    // Opening empties the file, so it must follow the lock check; earlier, a losing attempt would
    // wipe what the holder is writing.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + path);
    std::size_t done = 0;
    // One write may take fewer bytes than offered: if 4096 of 10000 are taken, the next pass
    // offers the remaining 5904. Empty input skips the loop and leaves an empty file.
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal came before any byte was taken, so `done` still holds and the same range is
            // offered again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "Cannot write " + path);
        }
        done += static_cast<std::size_t>(n);
    }
    // Close can be the first to report a delayed write error, so its failure counts as a failed
    // write.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + path);
}

void log_write_failure(const PortalItem& item, std::string_view what, const std::exception& e) {
    logger().error(sanitize_for_log("Could not write item " + std::string(what) + " for " + item.title + " (" + item.id +
                                    "). Exception: ") +
                   _sanitize_error(e));
}

const nlohmann::ordered_json* error_object(const nlohmann::ordered_json& body) {
    if (!body.is_object()) return nullptr;
    const auto it = body.find("error");
    // The pointer leads into `body` and is good only while that value lives unchanged. An "error"
    // member that is a plain text yields null.
    return it != body.end() && it->is_object() ? &*it : nullptr;
}

bool code_in(const nlohmann::ordered_json* code, std::initializer_list<int> codes) {
    if (!code || !code->is_number()) return false;
    const double value = code->get<double>();
    for (int c : codes)
        if (value == c) return true;
    return false;
}

std::string code_text(const nlohmann::ordered_json* code) {
    if (!code) return std::string(pyfmt::kNone);
    return pyfmt::py_str_value(nlohmann::json::parse(code->dump()));
}

// A member that is no text is lower-cased in its JSON form, so true gives "true".
std::string lower_text(const nlohmann::ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return pyfmt::py_lower(it->is_string() ? it->get<std::string>() : json_dumps(*it));
}

// A return does not prove that the full time passed; a caller that must stop has to check for
// cancellation itself.
void throttle_pause(const BackupState& state, double seconds) {
    sleep_interruptible(seconds, 1.0, [&state] { return state.is_cancelled(); });
}

}  // namespace vellumir::harvest::detail
