/*
 * Turns the run's configuration and one message text into a Notice that holds the recipients,
 * sender, server, login data and organization name, so the sending code need not be given the
 * configuration.
 */
#pragma once
// The run's notices, built from the configuration's mail settings.

#include <string>

#include "companions/run/config.hpp"
#include "companions/notify/notifications.hpp"

namespace vellumir::conductor {

inline Notice notice_from(const BackupConfig& config, std::string msg) {
    Notice n;
    n.msg = std::move(msg);
    n.to_emails = config.email_list;
    n.from_email = config.from_email;
    n.from_pass = config.from_pass;
    n.smtp_server = config.smtp_server;
    n.smtp_port = config.smtp_port;
    n.smtp_username = config.smtp_username;
    n.smtp_password = config.smtp_password;
    n.org_name = config.org_name;
    return n;
}

}  // namespace vellumir::conductor
