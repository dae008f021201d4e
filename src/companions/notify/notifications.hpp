#pragma once
// Failure and warning notices by e-mail (SMTP through libcurl). Every setting comes from the run
// configuration: there is no built-in sender or account. Every send is bounded in time so that
// a mail server that hangs cannot hold up the end of a run.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "companions/secrets/secret.hpp"

namespace vellumir {

// The keyword arguments of a notice.
struct Notice {
    std::string msg;
    std::vector<std::string> to_emails;
    Secret from_email;
    Secret from_pass;
    std::string smtp_server;
    std::int64_t smtp_port = 587;
    Secret smtp_username;
    Secret smtp_password;
    std::string org_name;
    std::optional<std::string> dir_name;       // failure notices; left out by the disk-full notice
    std::optional<std::string> schedule_name;  // failure notices
};

// A notice that could not be sent. The text names the step and never holds a secret.
class NotificationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each sends one message or throws NotificationError.
void send_failure_email(const Notice& notice);
void send_warning_email(const Notice& notice);
// The results e-mail: the report as its body, the subject "[TAG] ... Backup results: <org_name>",
// and the local backup folder named when dir_name is non-empty.
void send_email(const Notice& notice, const std::vector<std::string>& subject_tags);

// The Subject header's value: line breaks made blanks, other control characters dropped, and a
// subject that is not plain ASCII as UTF-8 encoded words, folded onto several lines when long.
std::string mail_subject(std::string_view subject);

// The whole-send time limit in seconds (30 by default); connecting gets at most half of it.
void set_mail_timeout(double seconds);
double mail_timeout();

}  // namespace vellumir
