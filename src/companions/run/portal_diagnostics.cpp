/*
 * Sends two read requests through the signed-in portal client, one after the other, and reports
 * each with its elapsed time on the console and in the log. A request that throws a standard
 * exception becomes a FAILED line, so the next one still runs.
 */
#include "companions/run/portal_diagnostics.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "companions/net/retry_after.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/run/console.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/redact.hpp"

namespace vellumir {

void run_portal_diagnostics(BackupState& state, const BackupConfig& /*config*/) {
    auto gis = state.gis.get();
    if (!gis) {
        print_line(&state, "  Portal diagnostics: not signed in; nothing to probe.");
        return;
    }
    const std::pair<const char*, const char*> probes[] = {
        {"Portal self", "portals/self"}, {"Signed-in user", "community/self"}};
    for (const auto& [label, path] : probes) {
        // The clock covers the whole call_past_refusals call, so the printed milliseconds include
        // everything it does before returning or throwing.
        const double t0 = monotonic_now();
        std::string line;
        try {
            call_past_refusals([&] { return gis->rest_get(path); }, [&state] { return state.is_cancelled(); }, kRequestRefusalTries);
            line = fmt::format("  {}: OK ({:.0f} ms)", label, (monotonic_now() - t0) * 1000.0);
        } catch (const std::exception& e) {
            line = fmt::format("  {}: FAILED after {:.0f} ms - {}", label, (monotonic_now() - t0) * 1000.0,
                               sanitize_for_log(e.what()));
        }
        print_line(&state, line);
        // Dropping one of the two leading spaces makes the log read "Portal diagnostic Portal
        // self: OK (12 ms)".
        logging::root().info("Portal diagnostic" + line.substr(1));
    }
}

}  // namespace vellumir
