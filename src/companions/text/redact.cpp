#include "companions/text/redact.hpp"

#include "companions/text/ascii.hpp"

#include <algorithm>
#include <array>
#include <exception>

namespace vellumir {

namespace {

// Fits the small-string buffer, so answering it cannot itself fail for lack of memory.
constexpr const char* kFailedPlaceholder = "<redact failed>";

// A hand-written single pass instead of std::regex: this runs on every logged error, and the
// standard library's regex engine recurses per character, which overflows the stack on the
// multi-megabyte bodies that sometimes get logged.

bool is_ident(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lower_letter(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_letter(a[i]) != lower_letter(b[i])) return false;
    return true;
}

bool iends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool is_secret_key(std::string_view key) {
    static constexpr std::array<std::string_view, 12> exact = {
        "passwd",          "pwd",         "from_pass",        "sig",
        "authorization",   "accountkey",  "sharedaccesskey",  "aws_secret_access_key",
        "secretaccesskey", "x-amz-signature", "x-amz-credential", "client_secret",
    };
    if (key.size() > 64) return false;
    for (auto e : exact)
        if (iequals(key, e)) return true;
    return iends_with(key, "token") || iends_with(key, "password") || iends_with(key, "secret");
}

bool is_aws_access_key_id(std::string_view ident) {
    if (ident.size() != 20) return false;
    if (ident.substr(0, 4) != "AKIA" && ident.substr(0, 4) != "ASIA") return false;
    for (char c : ident.substr(4))
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Ends an unquoted value (query strings, form bodies, connection strings, free text).
bool ends_unquoted(char c) {
    switch (c) {
        case '&': case ';': case '"': case '\'': case '<': case '>': case ',':
        case ')': case ']': case '}': case '\\': case '#':
            return true;
        default:
            return is_space(c);
    }
}

bool is_bearer_char(char c) {
    return is_ident(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

std::size_t skip_blanks(std::string_view s, std::size_t k) {
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) ++k;
    return k;
}

std::size_t end_of_line(std::string_view s, std::size_t k) {
    while (k < s.size() && s[k] != '\n' && s[k] != '\r') ++k;
    return k;
}

// The length of the character `hex` percent-encoded once ("%3D") or twice ("%253D") at `k`, or 0.
std::size_t encoded_length(std::string_view s, std::size_t k, std::string_view hex) {
    if (k >= s.size() || s[k] != '%') return 0;
    if (iequals(s.substr(k + 1, 2), hex)) return 3;
    if (s.substr(k + 1, 2) == "25" && iequals(s.substr(k + 3, 2), hex)) return 5;
    return 0;
}

// How many leading characters of an identifier belong to a percent-encoded character before
// it ("%3Ftoken" scans as "3Ftoken", "%253Fpwd" as "253Fpwd"): 0, 2 or 4.
std::size_t encoded_prefix(std::string_view s, std::size_t i) {
    if (i == 0 || s[i - 1] != '%' || i + 2 > s.size() || !ascii::is_hex(s[i]) || !ascii::is_hex(s[i + 1])) return 0;
    if (s.substr(i, 2) == "25" && i + 4 <= s.size() && ascii::is_hex(s[i + 2]) && ascii::is_hex(s[i + 3])) return 4;
    return 2;
}

// After a secret-named key ending at `k`: finds the value that belongs to it. On success sets
// [value_begin, value_end) and the position where scanning resumes (after a closing quote).
struct Assignment {
    std::size_t value_begin = 0, value_end = 0, resume = 0;
};

bool find_assignment(std::string_view s, std::size_t k, bool authorization, Assignment& a) {
    const std::size_t n = s.size();
    // The closing quote of a quoted key: ", ' or an escaped \".
    if (k < n && (s[k] == '"' || s[k] == '\'')) {
        ++k;
    } else if (k + 1 < n && s[k] == '\\' && s[k + 1] == '"') {
        k += 2;
    }
    k = skip_blanks(s, k);
    // "key%3Dvalue": a query string carried inside another URL's parameter (a sign-in page's
    // returnUrl), encoded once or twice. Its value ends at the next "&" or encoded "&".
    if (const std::size_t sep_len = encoded_length(s, k, "3D"); sep_len != 0) {
        std::size_t j = k + sep_len;
        const std::size_t begin = j;
        while (j < n && !ends_unquoted(s[j]) && encoded_length(s, j, "26") == 0) ++j;
        a.value_begin = begin;
        a.value_end = j;
        a.resume = j;
        return j > begin;
    }
    if (k >= n || (s[k] != '=' && s[k] != ':')) return false;
    const char sep = s[k++];
    if (k < n && s[k] == '=') return false;  // "==" is a comparison, not an assignment
    k = skip_blanks(s, k);
    if (k >= n) return false;

    if (k + 1 < n && s[k] == '\\' && s[k + 1] == '"') {  // JSON escaped inside a JSON string
        const std::size_t begin = k + 2;
        const std::size_t close = s.find("\\\"", begin);
        a.value_begin = begin;
        a.value_end = close == std::string_view::npos ? end_of_line(s, begin) : close;
        a.resume = a.value_end;
        return a.value_end > a.value_begin;
    }
    if (s[k] == '"' || s[k] == '\'') {
        const char quote = s[k];
        std::size_t j = k + 1;
        while (j < n && s[j] != quote && s[j] != '\n') {
            if (s[j] == '\\' && j + 1 < n) ++j;
            ++j;
        }
        if (j > n) j = n;
        a.value_begin = k + 1;
        a.value_end = j;  // an unterminated value is masked to the end of its line
        a.resume = j;
        return a.value_end > a.value_begin;
    }
    if (authorization && sep == ':') {  // a header line: keep the scheme, mask the credentials
        std::size_t j = k;
        while (j < n && is_ident(s[j])) ++j;
        std::size_t begin = k;
        if (j > k && j < n && s[j] == ' ') begin = skip_blanks(s, j);
        a.value_begin = begin;
        a.value_end = end_of_line(s, begin);
        a.resume = a.value_end;
        return a.value_end > a.value_begin;
    }
    if (sep != '=') return false;  // "key: value" unquoted is prose ("Invalid password: ...")
    std::size_t j = k;
    while (j < n && !ends_unquoted(s[j])) ++j;
    a.value_begin = k;
    a.value_end = j;
    a.resume = j;
    return j > k;
}

// "scheme://user:password@host": returns the end of the password, or npos.
std::size_t userinfo_password(std::string_view s, std::size_t after_slashes, std::size_t& colon) {
    colon = std::string_view::npos;
    for (std::size_t j = after_slashes; j < s.size(); ++j) {
        const char c = s[j];
        if (c == '@') return colon == std::string_view::npos || colon + 1 == j ? std::string_view::npos : j;
        if (c == ':' && colon == std::string_view::npos) colon = j;
        if (c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' || is_space(c))
            return std::string_view::npos;
    }
    return std::string_view::npos;
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 16);
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = s[i];
        if (is_ident(c) && (i == 0 || !is_ident(s[i - 1]))) {
            std::size_t j = i;
            while (j < n && is_ident(s[j])) ++j;
            const std::string_view ident = s.substr(i, j - i);
            if (is_aws_access_key_id(ident)) {
                out += kRedacted;
                i = j;
                continue;
            }
            if (iequals(ident, "bearer")) {
                std::size_t k = j;
                while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
                std::size_t e = k;
                while (e < n && is_bearer_char(s[e])) ++e;
                if (k > j && e > k) {
                    out.append(s.substr(i, k - i));
                    out += kRedacted;
                    i = e;
                    continue;
                }
            } else if (is_secret_key(ident) || is_secret_key(ident.substr(std::min(ident.size(), encoded_prefix(s, i))))) {
                Assignment a;
                if (find_assignment(s, j, iequals(ident, "authorization"), a)) {
                    out.append(s.substr(i, a.value_begin - i));
                    out += kRedacted;
                    i = a.resume;
                    continue;
                }
            }
            out.append(ident);
            i = j;
            continue;
        }
        if (c == ':' && i + 2 < n && s[i + 1] == '/' && s[i + 2] == '/') {
            std::size_t colon = 0;
            const std::size_t at = userinfo_password(s, i + 3, colon);
            if (at != std::string_view::npos) {
                out.append(s.substr(i, colon + 1 - i));
                out += kRedacted;
                i = at;  // the '@' and the host follow unchanged
                continue;
            }
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace

std::string sanitize_for_log(std::string_view text) noexcept {
    try {
        return sanitize(text);
    } catch (const std::exception&) {  // out of memory on a huge text: never fall back to the input
        return kFailedPlaceholder;
    }
}

std::string redact_url(std::string_view url) noexcept {
    try {
        constexpr std::string_view key = "token=";
        std::string out;
        out.reserve(url.size());
        const std::size_t n = url.size();
        std::size_t i = 0;
        while (i < n) {
            const char c = url[i];
            if ((c == '?' || c == '&') && i + 1 + key.size() < n && iequals(url.substr(i + 1, key.size()), key)) {
                std::size_t j = i + 1 + key.size();
                const std::size_t begin = j;
                while (j < n && url[j] != '&' && !is_space(url[j])) ++j;
                if (j > begin) {
                    out += c;
                    out += "token=";
                    out += kRedacted;
                    i = j;
                    continue;
                }
            }
            out += c;
            ++i;
        }
        return out;
    } catch (const std::exception&) {
        return kFailedPlaceholder;
    }
}

void install_stream_filters() noexcept {
    // Deliberately installs nothing. Every console line is built from texts that have already
    // been through sanitize_for_log, and swapping the buffers of std::cout/std::cerr for a
    // filtering one would turn the many threads that print progress into a data race (the
    // standard guarantees concurrent use only for the synchronised standard buffers).
}

}  // namespace vellumir
