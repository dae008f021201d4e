/*
 * Recomputes the signature of an HTTP request from its raw head and a secret key, and compares it
 * with the one the request carries. signature_matches drives the other functions: it splits the
 * head into request line and headers, rebuilds path and query through percent_decode and
 * aws_encode, and takes the claimed credential, header list and signature out with auth_field.
 * From these it forms the canonical request, then the string to sign, and signs that with a key
 * derived through a chain of HMACs. The functions share no state, so their one order is the order
 * of calls in signature_matches.
 */
#pragma once
// An independent check of an AWS Signature V4 request as a store computes it: the path decoded
// and encoded again segment by segment, the query decoded, encoded and sorted, the signed headers
// as the Authorization header lists them. The S3 emulator accepts any V4 signature, so this is
// what tells a request the real service would refuse.

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "companions/files/cloud_transfer.hpp"

namespace vellumir::sigv4_check {

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char can hold.
inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Turns "%XX" into one byte: "a%20b" becomes "a b". A "%" with fewer than two characters after it
// is copied as it stands, and "+" stays "+", not a space. Two characters that do not start with a
// hex digit make std::stoi throw.
inline std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Leaves letters, digits and "-_.~" alone and writes other bytes as "%" with upper-case hex, the
// form V4 prescribes, so "ü" in UTF-8 gives "%C3%BC". keep_slash is true for a path and false for
// query names and values, where "/" must become "%2F".
inline std::string aws_encode(const std::string& s, bool keep_slash) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Lower-case digits, because the result is compared as text with the signature in the header.
inline std::string hex(const std::string& raw) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The value after "<name>=" in the Authorization header, up to the next "," (or the end).
inline std::string auth_field(const std::string& authorization, const std::string& name) {
    const auto at = authorization.find(name + "=");
    if (at == std::string::npos) return {};
    const auto from = at + name.size() + 1;
    // Without a further comma find gives npos, and substr then cuts at the end of the string; this
    // is how the last field is read.
    return authorization.substr(from, authorization.find(',', from) - from);
}

// Whether the request (its head as it went over the wire) carries the signature `secret` gives.
inline bool signature_matches(const std::string& head, const std::string& secret, const std::string& region) {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string request_line;
    std::size_t start = 0;
    while (start < head.size()) {
        auto end = head.find("\r\n", start);
        // A last line without CRLF still counts; start then lies past the end and the loop stops.
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(start, end - start);
        start = end + 2;
        // The blank line ends the head, so nothing after it is taken for a header.
        if (line.empty()) break;
        if (request_line.empty()) {
            request_line = line;
            continue;
        }
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        // Spaces around the value go, as the canonical form wants them trimmed; a value of spaces
        // alone becomes empty.
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        // Names are lowered to match the lower-case names in SignedHeaders and the lookups below.
        headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    // Gives the first header of that name, or an empty string when the request has none.
    auto header = [&](const std::string& name) {
        for (const auto& [k, v] : headers)
            if (k == name) return v;
        return std::string();
    };
    const std::string method = request_line.substr(0, request_line.find(' '));
    const auto target_start = request_line.find(' ') + 1;
    const std::string target = request_line.substr(target_start, request_line.rfind(' ') - target_start);
    const auto q = target.find('?');
    // Decoding first gives one spelling whatever the client sent: "%c3" and "%C3" both end as
    // "%C3", and an unescaped byte ends up escaped.
    const std::string uri = aws_encode(percent_decode(target.substr(0, q)), true);
    std::vector<std::pair<std::string, std::string>> params;
    if (q != std::string::npos) {
        std::string query = target.substr(q + 1);
        std::size_t from = 0;
        while (from <= query.size()) {
            auto amp = query.find('&', from);
            if (amp == std::string::npos) amp = query.size();
            const std::string pair = query.substr(from, amp - from);
            const auto eq = pair.find('=');
            // A parameter without "=" gets an empty value, so "uploads" is signed as "uploads=".
            params.emplace_back(aws_encode(percent_decode(pair.substr(0, eq)), false),
                                eq == std::string::npos ? "" : aws_encode(percent_decode(pair.substr(eq + 1)), false));
            from = amp + 1;
        }
    }
    // Sorted after encoding, by name and then by value, since V4 orders the encoded forms.
    std::sort(params.begin(), params.end());
    std::string canonical_query;
    for (const auto& [k, v] : params) canonical_query += (canonical_query.empty() ? "" : "&") + k + "=" + v;

    const std::string authorization = header("authorization");
    const std::string credential = auth_field(authorization, "Credential");
    const std::string signed_headers = auth_field(authorization, "SignedHeaders");
    const std::string signature = auth_field(authorization, "Signature");
    // A request that lacks one of the three fields, such as an unsigned one, does not match.
    if (credential.empty() || signed_headers.empty() || signature.empty()) return false;
    std::string canonical_headers;
    for (std::size_t from = 0; from <= signed_headers.size();) {
        auto semi = signed_headers.find(';', from);
        if (semi == std::string::npos) semi = signed_headers.size();
        const std::string name = signed_headers.substr(from, semi - from);
        // Headers follow the order of the signed list; one that is listed but not sent enters with
        // an empty value.
        canonical_headers += name + ":" + header(name) + "\n";
        from = semi + 1;
    }
    // The payload hash is the one the request states in its header; the body is not hashed here.
    const std::string canonical = method + "\n" + uri + "\n" + canonical_query + "\n" + canonical_headers + "\n" +
                                  signed_headers + "\n" + header("x-amz-content-sha256");
    const std::string date = header("x-amz-date");
    // "20260102T030405Z" gives the day "20260102".
    const std::string day = date.substr(0, 8);
    const std::string scope = day + "/" + region + "/s3/aws4_request";
    // The credential must name the same day, region and service as the scope, or the key derived
    // below would belong to another scope.
    if (credential.find("/" + scope) == std::string::npos) return false;
    const std::string to_sign = "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + cloud::sha256_hex(canonical);
    // Each HMAC's raw result is the key of the next: day, region, service, then the closing
    // literal.
    std::string key = cloud::hmac_sha256("AWS4" + secret, day);
    key = cloud::hmac_sha256(key, region);
    key = cloud::hmac_sha256(key, "s3");
    key = cloud::hmac_sha256(key, "aws4_request");
    return hex(cloud::hmac_sha256(key, to_sign)) == signature;
}

}  // namespace vellumir::sigv4_check
