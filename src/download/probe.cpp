// The size probe: the total size of a resource from a HEAD answer or, failing that, from a
// one-byte range request whose body is never read beyond its first bytes.

#include "companions/net/http_failure.hpp"
#include "companions/net/retry_after.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/ascii.hpp"
#include "companions/text/redact.hpp"
#include "companions/net/session.hpp"
#include "download/download.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace vellumir::download {

namespace {

std::string strip(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A plain (not chunked) positive Content-Length.
std::optional<std::uint64_t> plain_length(const HttpResponse& r) {
    const std::string te = ascii::lower(r.header("transfer-encoding").value_or(""));
    const std::string cl = strip(r.header("content-length").value_or(""));
    if (cl.empty() || cl.size() > 19 || !std::all_of(cl.begin(), cl.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const std::uint64_t v = std::stoull(cl);
    if (v == 0 || te.find("chunked") != std::string::npos) return std::nullopt;
    return v;
}

// "…/<total>" at the end: the header is the server's, so a plain scan (a recursive matcher runs out
// of stack on a long run of digits or blanks).
std::optional<std::uint64_t> content_range_total(const HttpResponse& r) {
    auto cr = r.header("content-range");
    if (!cr) return std::nullopt;
    const auto slash = cr->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::string_view rest = std::string_view(*cr).substr(slash + 1);
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
    if (rest.empty() || rest.size() > 19 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(std::string(rest));
}

}  // namespace

std::optional<std::uint64_t> probe_total_size(const std::string& url, HttpSession* session,
                                              const TokenForRedirect& token_for_redirect, double connect_timeout,
                                              double read_timeout, const std::function<bool()>& stop) {
    // With a stop, a refusal for now (429, 503) is asked again after the wait it asked, so that the
    // download that follows never comes sooner than the portal asked.
    const auto send = [&](const std::function<HttpResponse()>& once) {
        return stop ? ask_past_refusals(once, kRequestRefusalTries, stop).response : once();
    };
    std::optional<HttpResponse> last;
    try {
        std::unique_ptr<HttpSession> one_off;
        if (!session) {
            one_off = std::make_unique<HttpSession>(1);
            session = one_off.get();
        }
        HttpRequest head;
        head.method = "HEAD";
        head.url = url;
        head.headers = {{"Accept-Encoding", "identity"}};
        head.connect_timeout = connect_timeout;
        head.read_timeout = read_timeout;
        head.follow_redirects = true;
        head.token_for_redirect = token_for_redirect;
        last = send([&] { return session->request(head); });
        // Only a successful HEAD states the resource's length; an error page's length is its own.
        if (last->ok())
            if (auto v = plain_length(*last)) return v;

        HttpRequest get;
        get.url = url;
        get.headers = {{"Accept-Encoding", "identity"}, {"Range", "bytes=0-0"}};
        get.connect_timeout = connect_timeout;
        get.read_timeout = read_timeout;
        get.follow_redirects = true;
        get.token_for_redirect = token_for_redirect;
        // The answer's status and headers are all that matter; a server that ignores the
        // range must not pour the whole resource into memory.
        HttpResponse seen;
        get.on_headers = [&](const HttpResponse& r) {
            seen = r;
            return true;
        };
        get.on_data = [](const char*, std::size_t) { return false; };
        seen = send([&] {
            seen = HttpResponse();
            try {
                HttpResponse r = session->request(get);
                if (seen.status == 0) seen = r;
            } catch (const HttpError&) {
                if (seen.status == 0) throw;  // stopping the body on purpose is no failure
            }
            return seen;
        });
        last = seen;
        if (seen.status == 206 || seen.status == 416) return content_range_total(seen);
        if (seen.ok()) return plain_length(seen);
        return std::nullopt;
    } catch (const std::exception& e) {
        log_http_failure(logging::get_logger("download"), "probe_total_size",
                         {.method = "HEAD/GET", .url = url, .response = last ? &*last : nullptr, .exception = &e});
        logging::root().debug("Failed to probe total size: " + sanitize_for_log(e.what()));
        return std::nullopt;
    }
}

}  // namespace vellumir::download
