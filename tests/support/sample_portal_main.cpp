// vellumir-sample-portal: serves a demo organization on 127.0.0.1 so that a backup can be tried
// without a real portal, the sign-in of a nightly run included (its oauth2/authorize page and
// token grants for the demo application). Prints its base address as the first line, then runs
// until SIGTERM or SIGINT.

#include "support/fake_portal.hpp"
#include "support/sample_faults.hpp"
#include "support/sample_org_fakes.hpp"
#include "support/test_env.hpp"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <pthread.h>

int main(int argc, char** argv) {
    CLI::App app{"Serves a sample organization for trying Vellumir out"};
    int port = 0;
    std::filesystem::path org_file = "examples/sample-org.json";
    bool https = false;
    std::string announce_version;
    app.add_option("--port", port, "TCP port on 127.0.0.1; 0 picks a free one")->required()->check(CLI::Range(0, 65535));
    app.add_option("--org", org_file, "organization fixture (JSON)");
    app.add_flag("--https", https, "serve HTTPS with the test certificate authority's server certificate");
    app.add_option("--announce-version", announce_version,
                   "also serve an update feed (under /sampleorg) that announces this version");
    // A nightly run's sign-in rehearsed: a portal that rotates its refresh tokens or retires the
    // ones it exchanged, and token lives short enough to see them renewed within minutes.
    bool rotate = false;
    bool retire_exchanged = false;
    int access_token_seconds = 0;
    int refresh_token_minutes = 0;
    app.add_flag("--rotate-refresh-tokens", rotate,
                 "answer every refresh of an access token with a new refresh token; the old one stops working");
    app.add_flag("--retire-exchanged-refresh-tokens", retire_exchanged,
                 "a refresh token exchanged for a new one (grant_type=exchange_refresh_token) stops working at once; "
                 "by default it keeps working until its own life ends");
    app.add_option("--access-token-seconds", access_token_seconds,
                   "life of the access tokens (and sign-in tokens) it issues, in seconds (default: the organization's "
                   "token_expiry_seconds, 7200 in the sample)")
        ->check(CLI::Range(1, 86400 * 365));
    app.add_option("--refresh-token-minutes", refresh_token_minutes,
                   "life of the refresh tokens it issues, in minutes: an exchange's, a rotation's, and a code's whose "
                   "authorize page asked no expiration (default 20160, two weeks)")
        ->check(CLI::Range(1, 525600));
    CLI11_PARSE(app, argc, argv);

    // The default fixture is found from the source tree when not run from it.
    if (app.count("--org") == 0 && !std::filesystem::exists(org_file))
        org_file = vellumir::testing::source_dir() / "examples" / "sample-org.json";

    // Block the stop signals before any server thread exists, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        auto org = vellumir::testing::FakeOrg::load(org_file);
        vellumir::testing::FakePortal portal(std::move(org), {https, port});
        portal.set_refresh_token_rotation(rotate);
        portal.set_exchange_keeps_old_token(!retire_exchanged);
        if (access_token_seconds > 0) portal.set_token_expiry(std::chrono::seconds(access_token_seconds));
        if (refresh_token_minutes > 0) portal.set_refresh_token_lifetime(std::chrono::minutes(refresh_token_minutes));
        // Everything beyond the portal API that a backup of every item kind reads.
        vellumir::testing::SampleOrgFakes fakes(portal);
        // The first-attempt faults some items name, which a backup's retries must recover.
        std::ifstream fixture_in(org_file);
        vellumir::testing::SampleFaults faults(portal, fakes.item_exports, nlohmann::json::parse(fixture_in));
        if (!announce_version.empty()) {
            // The update feed is a public feature-layer query; point a run at it with
            // VELLUMIR_UPDATE_FEED=http://127.0.0.1:PORT/sampleorg.
            const nlohmann::json feed = {
                {"features",
                 {{{"attributes",
                    {{"idd", 1},
                     {"current_version", announce_version},
                     {"message_new", "This sample feed announces a newer version."},
                     {"message_all", "Sample notice shown to every version."}}}}}}};
            portal.add_route(
                "GET", "^/sampleorg/ArcGIS/rest/services/Layer_1/FeatureServer/0/query$",
                [feed](const vellumir::testing::FakeRequest&) { return vellumir::testing::FakeResponse::json(feed); },
                false);
        }
        std::cout << portal.base_url() << std::endl;  // endl: the caller waits for this line
        int sig = 0;
        sigwait(&stop_signals, &sig);
    } catch (const std::exception& e) {
        std::cerr << "vellumir-sample-portal: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
