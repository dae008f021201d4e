// A sign-in whose token endpoint answers 404 (a portal address without its web adaptor's path)
// says so in one line after its own texts; a sign-in that fails otherwise does not.
#include <gtest/gtest.h>

#include "companions/run/config.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/state.hpp"
#include "conductor/signin/signin.hpp"
#include "support/auth_fakes.hpp"
#include "support/log_capture.hpp"

#include <string>
#include <vector>

namespace vellumir::conductor {
namespace {

using vellumir::testing::Fault;

// One row of the table: the fault scripted on one endpoint, and what the resulting error message
// must and must not contain.
struct NotFoundCase {
    const char* name;
    bool oauth;
    const char* endpoint;  // the path the fault answers on
    Fault fault;
    // Compared as a prefix only, so a hint may follow it without the row having to spell it out.
    const char* failure_start;  // the sign-in's own text, kept as it was
    // True for a 404 from the token endpoint itself, whether as an HTTP status or inside an
    // envelope; a 404 from community/self stays false.
    bool hinted;
};

// Counts non-overlapping matches, since each search resumes behind the last match: "aa" in "aaaa"
// gives 2. The part must not be empty, or the position would never advance and the loop would not
// end.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(SignInNotFound, A404AtTheTokenEndpointNamesTheWebAdaptorsPath) {
    const NotFoundCase cases[] = {
        // A web server without the portal behind the path answers its own page.
        {"password, generateToken answers a 404 page", false, "/generateToken", Fault::status(404),
         "Authentication failed: The portal at 127.0.0.1 answered HTTP 404 for generateToken", true},
        {"password, generateToken answers a 404 envelope", false, "/generateToken", Fault::envelope(404, "Not found."),
         "Authentication failed: The portal at 127.0.0.1 answered generateToken with error 404: Not found.", true},
        {"OAuth, oauth2/token answers a 404 page", true, "/oauth2/token", Fault::status(404),
         "OAuth authentication failed: Authentication server returned a non-JSON response (HTTP 404).", true},
        {"OAuth, oauth2/token answers a 404 envelope", true, "/oauth2/token", Fault::envelope(404, "Not found."),
         "OAuth authentication failed: OAuth authentication failed: Not found.", true},
        // Other failures keep their texts alone.
        {"password, generateToken answers 500", false, "/generateToken", Fault::status(500),
         "Authentication failed: The portal at 127.0.0.1 answered HTTP 500 for generateToken", false},
        {"password, a 404 after the sign-in itself", false, "/community/self", Fault::status(404),
         "Authentication failed: The portal at 127.0.0.1 answered HTTP 404 for community/self", false},
        {"OAuth, the refresh token refused", true, "/oauth2/token",
         Fault::envelope(400, "Invalid refresh_token"), "OAuth authentication failed: OAuth refresh token is expired or invalid.",
         false},
        {"OAuth, oauth2/token answers 502", true, "/oauth2/token", Fault::status(502),
         "OAuth authentication failed: Authentication server returned a non-JSON response (HTTP 502).", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own clock, log capture and portal, so no scripted fault or request
        // count carries over to the next. Locals are destroyed in reverse order, which makes the
        // clock the last to go.
        ScopedFakeClock clock;
        vellumir::testing::ScopedLogCapture logs;
        vellumir::testing::OnlinePortal online;
        auto state = online.make_state(false);
        auto config = std::make_shared<BackupConfig>();
        config->username = "admin";
        config->org_name = "Test Org";
        config->is_agol = false;
        config->portal_url = online.portal_url();
        state->portal_url = config->portal_url;
        // Only one kind of credential is set per case; the other stays unset, so the row decides
        // which sign-in runs.
        if (c.oauth) {
            config->oauth_refresh_token = Secret(vellumir::testing::kStoredRefreshToken);
            config->oauth_client_id = Secret(vellumir::testing::kClientId);
        } else {
            config->password = Secret(vellumir::testing::kAdminPassword);
        }
        // The endpoint becomes the end of a pattern that accepts any prefix. The fault is queued
        // twice, so a repeated request would meet it again.
        online->script(std::string(".*") + c.endpoint, {c.fault, c.fault});

        std::string failure;
        try {
            // Only GeneralRuntimeError is caught, so another exception type fails the test. If
            // nothing is thrown, the text stays empty and the assertion below ends the whole test,
            // later cases included.
            signin::_rb_phase2_authenticate(config, state, nullptr);
        } catch (const GeneralRuntimeError& e) {
            failure = e.what();
        }
        ASSERT_FALSE(failure.empty()) << "the sign-in was expected to fail";
        EXPECT_EQ(failure.rfind(c.failure_start, 0), 0u) << failure;
        const std::string token_path = c.oauth ? "/sharing/rest/oauth2/token" : "/sharing/rest/generateToken";
        // The expected line repeats the address that was asked, then gives the portal address as
        // the example to follow.
        const std::string hint = "The portal answered HTTP 404 (not found) at " + online.portal_url() + token_path +
                                 ": the portal_url of a Portal for ArcGIS portal ends in its web adaptor's path, such as " +
                                 online.portal_url() + "\n";
        // The added newline lets the hint match as the message's last line, and the leading two
        // demand a blank line before it.
        EXPECT_EQ(count_of(failure + "\n", "\n\n" + hint), c.hinted ? 1u : 0u) << failure;
        // Counting the bare phrase also catches a hint that is worded differently or given twice.
        EXPECT_EQ(count_of(failure, "web adaptor"), c.hinted ? 1u : 0u) << failure;
        if (c.hinted) {
            // Nothing asked again: a missing endpoint is no passing network trouble.
            EXPECT_EQ(online->requests(c.oauth ? "oauth2/token" : "generateToken").size(), 1u);
        }
        // Raises the cancel flag while the portal and clock still exist, so work that watches it
        // is told to stop before they are torn down.
        state->_cancelled.store(true);
    }
}

}  // namespace
}  // namespace vellumir::conductor
