/*
 * Builds plain-text notices and sends them over SMTP with libcurl. The three public senders differ
 * only in the subject and body they compose; each hands them to send_notice, which checks the
 * settings, formats the whole message in memory, and lets libcurl pull it through read_payload.
 * Problems found on the way, from a malformed address to a failed transfer, surface as
 * NotificationError. The only state shared between sends is the time limit, an atomic that
 * set_mail_timeout changes and each send reads once.
 */
#include "companions/notify/notifications.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>

#include "companions/files/cloud_transfer.hpp"
#include "companions/text/redact.hpp"
#include "companions/text/utf8.hpp"

namespace vellumir {

namespace {

std::atomic<double> g_timeout{30.0};

// Header values must stay on one line: a CR or LF from a setting would start a new header.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) out += (c == '\r' || c == '\n') ? ' ' : c;
    return out;
}

// A filter for text that goes into headers and the SMTP envelope, not a full address check. Commas
// would split the To list, angle brackets would break the "<address>" form, and line breaks would
// start another header.
bool plausible_address(std::string_view address) {
    if (address.empty() || address.size() > 254) return false;
    if (address.find('@') == std::string_view::npos) return false;
    return std::none_of(address.begin(), address.end(), [](char c) {
        return c == '\r' || c == '\n' || c == '<' || c == '>' || c == ',' || c == ' ' || c == '\t';
    });
}

std::string rfc2822_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S %z", &tm);
    return buf;
}

// Lines end in CRLF on the wire.
std::string crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 20);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Existing CRs are dropped and each LF then brings its own, so "a\nb" and "a\r\nb" both
        // become "a\r\nb" and no CR is doubled.
        if (text[i] == '\r') continue;
        if (text[i] == '\n') {
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

// The message and how much of it libcurl has already taken; it must outlive the transfer, since
// libcurl holds only a pointer to it.
struct Payload {
    std::string data;
    std::size_t offset = 0;
};

// libcurl calls this repeatedly until it returns 0, which marks the end of the message. With 100
// bytes left and room for 64, it hands over 64, then 36, then 0.
size_t read_payload(char* buffer, size_t size, size_t count, void* user) {
    auto* p = static_cast<Payload*>(user);
    const std::size_t room = size * count;
    const std::size_t n = std::min(room, p->data.size() - p->offset);
    std::memcpy(buffer, p->data.data() + p->offset, n);
    p->offset += n;
    return n;
}

// Settings are checked before any connection is opened, and one malformed recipient stops the
// whole send, so nobody gets a partial mailing.
void send_notice(const Notice& n, const std::string& subject, const std::string& body) {
    if (n.smtp_server.empty()) throw NotificationError("No SMTP server is configured");
    const std::string& from = n.from_email.reveal();
    if (!plausible_address(from)) throw NotificationError("The sender address is missing or malformed");
    std::vector<std::string> recipients;
    for (const auto& to : n.to_emails) {
        if (!plausible_address(to)) throw NotificationError("Malformed recipient address: " + sanitize_for_log(one_line(to)));
        recipients.push_back(to);
    }
    if (recipients.empty()) throw NotificationError("No recipients");
    if (n.smtp_port <= 0 || n.smtp_port > 65535) throw NotificationError("Invalid SMTP port");

    std::string to_header;
    for (std::size_t i = 0; i < recipients.size(); ++i) to_header += (i ? ", " : "") + recipients[i];
    const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    Payload payload;
    // The empty line in the format ends the headers. crlf runs over the finished text, so the
    // folds that mail_subject writes as a bare LF also become CRLF.
    payload.data = crlf(fmt::format(
        "Date: {}\nTo: {}\nFrom: {}\nSubject: {}\nMessage-ID: <{}.vellumir@{}>\nMIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n{}\n",
        rfc2822_now(), to_header, from, mail_subject(subject), stamp, one_line(n.smtp_server), body));

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) throw NotificationError("Could not start the mail client");
    // Port 465 speaks TLS from the first byte; other ports upgrade with STARTTLS when offered.
    const std::string scheme = n.smtp_port == 465 ? "smtps" : "smtp";
    const std::string url = fmt::format("{}://{}:{}", scheme, one_line(n.smtp_server), n.smtp_port);
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    if (scheme == "smtp") curl_easy_setopt(curl.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_SSL_VERIFYHOST, 2L);
    // The login is the SMTP account when one is configured, else the sender's own.
    const Secret& user = n.smtp_username.empty() ? n.from_email : n.smtp_username;
    // User and password are chosen by the same test, so an account name is not paired with the
    // sender's password. An empty password means no login is attempted, even if a user name is
    // set.
    const Secret& pass = n.smtp_username.empty() ? n.from_pass : n.smtp_password;
    if (!pass.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_USERNAME, user.reveal().c_str());
        curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, pass.reveal().c_str());
    }
    const std::string mail_from = "<" + from + ">";
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, mail_from.c_str());
    curl_slist* rcpt = nullptr;
    for (const auto& r : recipients) rcpt = curl_slist_append(rcpt, ("<" + r + ">").c_str());
    // libcurl keeps the list pointer without copying the list, so the guard must live until the
    // transfer has ended; it also frees the list when the failure below throws.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpt, &curl_slist_free_all);
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, &read_payload);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &payload);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const double limit = g_timeout.load();
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit * 1000));
    // Connecting gets half the limit but at least one second: a limit of 30 gives 15000 ms, a
    // limit of 1.5 gives 1000 ms.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1.0, limit / 2) * 1000));
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        // libcurl may fail without filling the buffer; the general text for the code then stands
        // in.
        const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw NotificationError(sanitize_for_log(fmt::format("E-mail to {} failed: {}", one_line(n.smtp_server), detail)));
    }
}

std::string org_label(const Notice& n) { return n.org_name.empty() ? std::string("your organization") : n.org_name; }

}  // namespace

std::string mail_subject(std::string_view subject) {
    // Invalid bytes are replaced first, because the two-byte control test and the cutting below
    // both rely on well-formed UTF-8.
    const std::string text = utf8::replace_invalid(subject);
    std::string clean;
    bool ascii = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            clean += ' ';  // a line break would start a new header
        } else if (c < 0x20 || c == 0x7F) {
            continue;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;  // U+0080..U+009F: control characters too
        } else {
            ascii = ascii && c < 0x80;
            clean += static_cast<char>(c);
        }
    }
    // Plain ASCII goes as it is, unless it would read as an encoded word itself.
    if (ascii && clean.find("=?") == std::string::npos) return clean;
    // Encoded words of at most 39 bytes of text each (64 characters), cut between characters, one
    // per folded line, so that even the first line with "Subject: " stays within 76 characters.
    constexpr std::size_t kWordBytes = 39;
    std::string out;
    for (std::size_t start = 0; start < clean.size();) {
        // The cut moves back while it would fall on a continuation byte. For thirty two-byte
        // letters (60 bytes), 39 lies inside a letter, so the first word takes 38 bytes and the
        // second the remaining 22.
        std::size_t end = std::min(start + kWordBytes, clean.size());
        while (end < clean.size() && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
        if (!out.empty()) out += "\n ";
        out += "=?UTF-8?B?" + cloud::base64_encode(std::string_view(clean).substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

// Zero, negative and NaN values all fail the comparison and restore 30 seconds.
void set_mail_timeout(double seconds) { g_timeout.store(seconds > 0 ? seconds : 30.0); }
double mail_timeout() { return g_timeout.load(); }

void send_failure_email(const Notice& n) {
    std::string subject = "Vellumir backup FAILED - " + org_label(n);
    if (n.schedule_name && !n.schedule_name->empty()) subject += " (" + *n.schedule_name + ")";
    std::string body = "The backup of " + org_label(n) + " did not complete.\n\n" + n.msg + "\n";
    if (n.dir_name && !n.dir_name->empty()) body += "\nBackup folder: " + *n.dir_name + "\n";
    if (n.schedule_name && !n.schedule_name->empty()) body += "Schedule: " + *n.schedule_name + "\n";
    send_notice(n, subject, sanitize_for_log(body));
}

// Reads neither dir_name nor schedule_name, so a caller may leave both unset.
void send_warning_email(const Notice& n) {
    const std::string subject = "Vellumir backup warning - " + org_label(n);
    const std::string body = "The backup of " + org_label(n) + " finished with a warning.\n\n" + n.msg + "\n";
    send_notice(n, subject, sanitize_for_log(body));
}

void send_email(const Notice& n, const std::vector<std::string>& subject_tags) {
    std::string subject;
    // Tags keep the caller's order: "A" and "B" give "[A] [B] Backup results: ...".
    for (const auto& tag : subject_tags) subject += "[" + tag + "] ";
    subject += "Backup results: " + n.org_name;
    std::string body = n.msg;
    if (n.dir_name && !n.dir_name->empty()) body += "\nLocal backup folder: " + *n.dir_name + "\n";
    send_notice(n, sanitize_for_log(subject), sanitize_for_log(body));
}

}  // namespace vellumir
