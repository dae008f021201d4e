// E-mail notices over SMTP, received by a real SMTP server on the loopback interface.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "companions/files/cloud_transfer.hpp"
#include "companions/notify/notifications.hpp"
#include "companions/text/utf8.hpp"
#include "conductor/smtp_sink.hpp"

namespace vellumir {
namespace {

using testing::SmtpSink;

bool contains_text(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

Notice base_notice(int port) {
    Notice n;
    n.msg = "Something went wrong: token=abc123SECRET";
    n.to_emails = {"ops@example.com", "lead@example.com"};
    n.from_email = Secret("backup@example.com");
    n.from_pass = Secret("Sender-Pass-77");
    n.smtp_server = "127.0.0.1";
    n.smtp_port = port;
    n.org_name = "Acme GIS";
    return n;
}

TEST(Notifications, FailureAndWarningNoticesArriveWithLoginSubjectAndRedactedBody) {
    SmtpSink sink("backup@example.com", "Sender-Pass-77");
    Notice failure = base_notice(sink.port());
    failure.dir_name = "/backups/Acme_2025-03-05_14-07-09";
    failure.schedule_name = "Nightly";
    send_failure_email(failure);
    send_warning_email(base_notice(sink.port()));

    const auto got = sink.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["from"], "backup@example.com");
    EXPECT_EQ(got[0]["to"], (nlohmann::json{"ops@example.com", "lead@example.com"}));
    EXPECT_EQ(got[0]["login"], "backup@example.com");
    const std::string fail_data = got[0]["data"];
    EXPECT_NE(fail_data.find("Subject: Vellumir backup FAILED - Acme GIS (Nightly)"), std::string::npos) << fail_data;
    EXPECT_NE(fail_data.find("Backup folder: /backups/Acme_2025-03-05_14-07-09"), std::string::npos);
    EXPECT_NE(fail_data.find("token=<redacted>"), std::string::npos);
    const std::string warn_data = got[1]["data"];
    EXPECT_NE(warn_data.find("Subject: Vellumir backup warning - Acme GIS"), std::string::npos) << warn_data;
    for (const auto& m : got) {
        const std::string data = m["data"];
        EXPECT_EQ(data.find("abc123SECRET"), std::string::npos);
        EXPECT_EQ(data.find("Sender-Pass-77"), std::string::npos);
    }
}

TEST(Notifications, SmtpAccountIsUsedForLoginWhenConfigured) {
    SmtpSink sink("relay-user", "Relay-Pass-9");
    Notice n = base_notice(sink.port());
    n.smtp_username = Secret("relay-user");
    n.smtp_password = Secret("Relay-Pass-9");
    send_failure_email(n);
    const auto got = sink.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["login"], "relay-user");
}

TEST(Notifications, RefusedLoginAndBadSettingsRaiseWithoutSecrets) {
    SmtpSink sink("backup@example.com", "right-password");
    struct Case {
        const char* name;
        std::function<void(Notice&)> change;
    };
    const std::vector<Case> cases = {
        {"wrong password", [](Notice& n) { n.from_pass = Secret("Wrong-Pass-123"); }},
        {"no sender", [](Notice& n) { n.from_email = Secret(""); }},
        {"no server", [](Notice& n) { n.smtp_server.clear(); }},
        {"injected recipient", [](Notice& n) { n.to_emails = {"ops@example.com\r\nBcc: evil@example.com"}; }},
        {"no recipients", [](Notice& n) { n.to_emails.clear(); }},
    };
    for (const auto& c : cases) {
        Notice n = base_notice(sink.port());
        n.from_pass = Secret("right-password");
        c.change(n);
        try {
            send_failure_email(n);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const NotificationError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.find("Wrong-Pass-123"), std::string::npos) << c.name;
            EXPECT_EQ(text.find("right-password"), std::string::npos) << c.name;
        }
    }
    EXPECT_TRUE(sink.messages().empty());
}

TEST(Notifications, HeaderInjectionThroughOrganizationNameIsFlattened) {
    SmtpSink sink;
    Notice n = base_notice(sink.port());
    n.from_pass = Secret();
    n.org_name = "Acme\r\nBcc: evil@example.com";
    send_warning_email(n);
    const auto got = sink.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    const std::string data = got[0]["data"];
    const std::string headers = data.substr(0, data.find("\r\n\r\n"));
    EXPECT_EQ(headers.find("\nBcc:"), std::string::npos) << headers;
    EXPECT_TRUE(contains_text(headers, "Subject: Vellumir backup warning - Acme  Bcc: evil@example.com"));
    EXPECT_EQ(got[0]["to"], (nlohmann::json{"ops@example.com", "lead@example.com"}));
}

// The Subject header of a received message, its folded lines kept apart.
std::vector<std::string> subject_lines(const std::string& data) {
    const std::string headers = data.substr(0, data.find("\r\n\r\n") + 2);
    std::vector<std::string> out;
    auto pos = headers.find("\r\nSubject: ");
    if (pos == std::string::npos) return out;
    pos += 2;
    while (pos < headers.size()) {
        const auto end = headers.find("\r\n", pos);
        out.push_back(headers.substr(pos, end - pos));
        pos = end + 2;
        if (pos >= headers.size() || (headers[pos] != ' ' && headers[pos] != '\t')) break;
    }
    return out;
}

TEST(Notifications, SubjectDropsControlsAndEncodesOtherTextInWholeCharacters) {
    SmtpSink sink;
    const std::string e_acute = "\xC3\xA9", kanji = "\xE6\x97\xA5", emoji = "\xF0\x9F\x97\xBA";
    std::string long_name = "Ville de Montr" + e_acute + "al ";
    for (int i = 0; i < 12; ++i) long_name += kanji + e_acute + emoji + "x";
    struct Case {
        std::string org_name;
        std::string shown;  // the organization's part of the subject as a mail reader shows it
        bool encoded;
        std::size_t lines;  // of the Subject header, at least: one encoded word holds 39 bytes
    };
    const std::vector<Case> cases = {
        {"Acme\x01\x1b[31m GIS\x7f\t", "Acme[31m GIS", false, 1},
        {"Acme \xC2\x85GIS\xC2\x9F", "Acme GIS", false, 1},
        {"Stadt Z\xC3\xBCrich", "Stadt Z\xC3\xBCrich", true, 1},
        {"Bad \xFF byte", "Bad \xEF\xBF\xBD byte", true, 1},
        {"=?UTF-8?B?SGk=?=", "=?UTF-8?B?SGk=?=", true, 2},
        {long_name, long_name, true, 5},
    };
    Notice n = base_notice(sink.port());
    n.from_pass = Secret();
    for (const auto& c : cases) {
        n.org_name = c.org_name;
        send_warning_email(n);
    }
    const auto got = sink.wait_for(cases.size());
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(got[i]["subject"], "Vellumir backup warning - " + c.shown);
        const auto lines = subject_lines(got[i]["data"]);
        ASSERT_FALSE(lines.empty());
        EXPECT_GE(lines.size(), c.lines);
        for (const auto& line : lines) {
            EXPECT_LE(line.size(), 76u) << line;
            EXPECT_TRUE(std::ranges::all_of(line, [](char ch) { return ch >= 0x20 && ch < 0x7F; })) << line;
        }
        const std::string joined = [&] {
            std::string all;
            for (const auto& line : lines) all += line;
            return all;
        }();
        EXPECT_EQ(joined.find("=?UTF-8?B?") != std::string::npos, c.encoded) << joined;
        // Every encoded word holds whole characters, so a reader may decode each on its own.
        for (auto at = joined.find("=?UTF-8?B?"); at != std::string::npos; at = joined.find("=?UTF-8?B?", at + 1)) {
            const auto end = joined.find("?=", at + 10);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end + 2 - at, 75u);
            const auto text = cloud::base64_decode(std::string_view(joined).substr(at + 10, end - at - 10));
            ASSERT_TRUE(text.has_value());
            EXPECT_EQ(utf8::replace_invalid(*text), *text) << "a character cut between two encoded words";
            at = end;
        }
    }
}

// A server that accepts the connection and never says a word must not hold the sender longer
// than the time limit.
TEST(Notifications, HungServerIsAbandonedAtTheTimeLimit) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    const double previous = mail_timeout();
    set_mail_timeout(0.5);
    Notice n = base_notice(ntohs(addr.sin_port));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(send_failure_email(n), NotificationError);
    const auto waited = std::chrono::steady_clock::now() - t0;
    set_mail_timeout(previous);
    ::close(listener);
    EXPECT_LT(waited, std::chrono::seconds(10)) << "a third of the default limit: the setting was applied";
}

}  // namespace
}  // namespace vellumir
