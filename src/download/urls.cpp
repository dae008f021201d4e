// Download URLs: where the portal token may go, how it is put into a URL, and how URLs are
// shown in the log.

#include "companions/net/session.hpp"
#include "companions/net/trusted_host.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace vellumir::download {

namespace {

// The cloud stores' host suffixes.
constexpr std::string_view kS3Suffix = "s3.amazonaws.com";
// Must stay in lower case: it is searched for in a lowered copy of the URL.
constexpr std::string_view kAzureBlobSuffix = "blob.core.windows.net";


// The cast to unsigned char comes first because std::tolower is undefined for negative values,
// which bytes above 0x7F may have as plain char.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Returns -1 for anything but a hex digit; form_decode relies on that to leave a malformed escape
// as it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string fix_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
        // stray continuation byte (0x80 to 0xBF).
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 0x2;
        if (ok && len > 1) {
            // Overlong forms and surrogates are not valid either.
            std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
            // Example: C0 AF decodes to 0x2F, which fits in one byte, so the two-byte form is
            // refused.
            if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                ok = false;
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            // Only one byte is skipped, so reading resumes at the very next one: E2 82 followed by
            // 'A' gives two U+FFFD and keeps the 'A'.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Form-field decoding: "+" is a space, percent escapes are bytes read as UTF-8.
std::string form_decode(std::string_view s) {
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            bytes += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, a literal '+'; decoded bytes are not looked at again,
            // so it does not turn into a space.
            bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            bytes += s[i];
        }
    }
    // Repaired only once all bytes are gathered, since one character may span several escapes, as
    // in "%C3%A9".
    return fix_utf8(bytes);
}

}  // namespace

// Every non-empty "token=" value after a '?' or '&' (the name in any case). A plain scan: URLs can
// be the server's, and a recursive matcher runs out of stack on a long value.
std::string _sanitize_url(const std::string& url) {
    static constexpr std::string_view name = "token=";
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    std::string out;
    out.reserve(url.size());
    std::size_t i = 0;
    while (i < url.size()) {
        const char c = url[i];
        out += c;
        ++i;
        if (c != '?' && c != '&') continue;
        // At least one character must follow "token=", which also keeps url[i + k] and url[value]
        // below within the string.
        if (url.size() - i <= name.size()) continue;
        bool named = true;
        // Setting bit 0x20 lowers an ASCII letter ('T' 0x54 becomes 't' 0x74). The '=' is compared
        // unchanged, as 0x1D would otherwise pass for it.
        for (std::size_t k = 0; k < name.size() && named; ++k)
            named = (url[i + k] | (name[k] == '=' ? 0 : 0x20)) == name[k];
        const auto value = i + name.size();
        if (!named || url[value] == '&' || blank(url[value])) continue;
        out += "token=<redacted>";
        // Skips the value but stops at '&', so the outer loop sees that '&' as the start of the
        // next field: "?Token=abc&x=1" becomes "?token=<redacted>&x=1".
        i = value;
        while (i < url.size() && url[i] != '&' && !blank(url[i])) ++i;
    }
    return out;
}

namespace detail {

std::string _host_of(const std::string& url) { return url_host(url); }

bool _is_cloud_host(const std::string& host) { return is_cloud_store_host(host); }

bool _should_add_token(const std::string& url, const std::string& portal_url) {
    return should_add_token(url, portal_url);
}

// Splits off the fragment before the query, so a '?' after '#' is not taken for the query's start,
// then decodes, regroups and re-encodes the fields with the new token last.
std::string _rebuild_url_with_token(const std::string& original_url, const std::string& token) {
    std::string fragment;
    std::string head = original_url;
    if (auto hash = head.find('#'); hash != std::string::npos) {
        fragment = head.substr(hash + 1);
        head = head.substr(0, hash);
    }
    std::string query;
    if (auto q = head.find('?'); q != std::string::npos) {
        query = head.substr(q + 1);
        head = head.substr(0, q);
    }

    // Fields gathered by name, names in the order each first stands.
    std::vector<std::pair<std::string, std::vector<std::string>>> fields;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        auto amp = query.find('&', start);
        std::string_view part(query.data() + start, (amp == std::string::npos ? query.size() : amp) - start);
        auto eq = part.find('=');
        // Fields without '=' or with an empty value are dropped: "a=1&b=&c" keeps only a.
        if (eq != std::string_view::npos && eq + 1 < part.size()) {
            std::string name = form_decode(part.substr(0, eq));
            std::string value = form_decode(part.substr(eq + 1));
            // Repeated names are gathered at their first place: "a=1&b=2&a=3" comes out as
            // "a=1&a=3&b=2".
            auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
            if (it == fields.end())
                fields.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
            else
                it->second.push_back(std::move(value));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    // Names are compared after decoding, so an escaped spelling such as "tok%65n" is removed too.
    fields.erase(std::remove_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "token"; }),
                 fields.end());
    fields.emplace_back("token", std::vector<std::string>{token});

    std::string new_query;
    for (const auto& [name, values] : fields)
        for (const auto& value : values) {
            if (!new_query.empty()) new_query += '&';
            new_query += url_encode(name) + "=" + url_encode(value);
        }
    // The token field is always present, so the '?' never stands before an empty query.
    std::string out = head + "?" + new_query;
    if (!fragment.empty()) out += "#" + fragment;
    return out;
}

bool _is_cloud_url(const std::string& u) {
    return u.find(kS3Suffix) != std::string::npos || u.find("azure") != std::string::npos ||
           lower(u).find(kAzureBlobSuffix) != std::string::npos;
}

// Token values are masked, so two URLs that differ only in a non-empty token value share one
// identity, and _claim_download_target keeps the partial file when the token has been renewed.
std::string _download_identity(const std::string& url) {
    if (url.empty()) return {};
    return _sanitize_url(url);
}

}  // namespace detail
}  // namespace vellumir::download
