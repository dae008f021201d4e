// The run's proxy: the process environment (for facilities that read it there), the run state,
// the shared HTTP session and the process's proxy rule, so that every request of the run takes it.

#include <cstdlib>
#include <map>

#include "companions/run/config.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/environment.hpp"
#include "companions/net/proxies.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

void _setup_proxy(const BackupConfig& config, BackupState& state) {
    const ProxySetting parts = parse_proxy_setting(config.proxy_string.reveal());
    const std::string& proxy = parts.text;
    if (proxy.empty()) {
        state.proxy_dict.clear();
    } else {
        const std::string& url = parts.url;
        // Built from the parts alone: user information never reaches the log.
        std::string shown = parts.scheme + "://" + parts.host;
        if (parts.port) shown += ":" + std::to_string(*parts.port);
        logging::root().info("Proxy configured: " + shown);
        if (!parts.usable()) {
            _print(state, kProxyFormatMessage);
            logging::root().error("Invalid proxy format");
            throw ConfigurationError(kProxyFormatMessage);
        }
        // Checked before it is written: a bad setting changes nothing in the shared environment.
        {
            std::lock_guard lock(environment_mutex());
            for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
                ::setenv(name, proxy.c_str(), 1);
        }
        state.proxy_dict = {{"http", url}, {"https", url}};
    }
    // Also the sessions the run makes apart from its shared one; a no_proxy list does not apply.
    set_configured_proxies(state.proxy_dict);
    if (state.session) state.session->set_proxies(state.proxy_dict);
}

}  // namespace vellumir::conductor
