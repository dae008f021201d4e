#pragma once
// The update notice: asks the maker's update feed (one record of a hosted feature layer)
// whether a newer version exists, keeps the answer for an hour for every run in the process,
// and formats the notice the run prints and puts at the top of its report.
//
// Nothing here fails its caller on network or feed problems: those end as a logged warning
// and a failure record, and the notice is then none.

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellumir {
class HttpSession;
}

namespace vellumir::beacon {

// The information table: the shared cache after a successful check, or a failure record.
// Feed values are kept as received (null when missing), so a value of the wrong kind is
// noticed where it is used.
struct UpdateInfo {
    bool checked = false;
    bool update_available = false;
    nlohmann::ordered_json current_version;  // the published version, as received
    nlohmann::ordered_json message;          // the feed's message_new: shown only with an update
    nlohmann::ordered_json message_all;      // shown to every user
    double last_check = 0.0;                 // wall-clock seconds of the check
    std::optional<std::string> error;        // set only in a failure record: kind and message

    bool operator==(const UpdateInfo&) const = default;
};

// Where the feed lives and how long the check may wait. The defaults are build settings;
// tests point the feed at a loopback server over http and shorten the time-out.
struct UpdateFeedSettings {
    std::string scheme;         // "https" for the real feed
    std::string host;           // may carry a port ("127.0.0.1:8443")
    std::string org_id;         // the publishing organisation's id, first segment of the path
    std::string download_site;  // the notice points at download_site + "/downloads"
    double timeout_seconds = 30.0;
};

UpdateFeedSettings default_update_feed_settings();
UpdateFeedSettings update_feed_settings();
void set_update_feed_settings(UpdateFeedSettings settings);

// The feed's query address for the given settings.
std::string update_feed_url(const UpdateFeedSettings& settings);

// The notice for the running `version`, or none when there is nothing to tell. `session` is
// not used (the check has a connection of its own); callers may pass nullptr.
std::optional<std::string> check_for_update(const std::shared_ptr<HttpSession>& session, std::string_view version,
                                            bool boxed = true);

// The cached information when a successful check is less than an hour old, else a new check
// (cached when it succeeds) or a failure record (never cached); an empty, unchecked table without
// asking when no feed is configured (no host or no organisation id). `session` is not used.
UpdateInfo get_update_info(const std::shared_ptr<HttpSession>& session, std::string_view version);

// The notice text for `info`, framed by "=" rules when `boxed`; none when there is nothing to
// tell. Throws std::invalid_argument when a message to show is not text.
std::optional<std::string> format_update_notice(const UpdateInfo& info, bool boxed = true);

}  // namespace vellumir::beacon
