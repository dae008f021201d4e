// Opening web pages in the desktop browser, without a shell.

#include "auth/auth.hpp"
#include "auth/detail.hpp"

#include "companions/runtime/errors.hpp"
#include "companions/text/redact.hpp"
#include "companions/runtime/threads.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

// Checks an address and hands it to the desktop's launcher or to a replacement installed through
// set_browser_launcher. open_url_no_ie first lets url_scheme extract the scheme, refuses whatever
// is not http or https, and then calls launch. launch picks the installed launcher, or xdg_open
// when the slot is empty. The slot is the shared state, read and written under g_launcher_mutex,
// so a replacement takes effect from the next launch on.
extern char** environ;

namespace vellumir::auth {
namespace {

// Characters that some launchers and shells treat as syntax.
constexpr std::string_view kDangerous = "&|;`$(){}<>\n\r";

std::mutex g_launcher_mutex;
// The replaceable launcher (under g_launcher_mutex), never destroyed: sign-in workers may outlive main.
detail::BrowserLauncher& launcher_slot() {
    static NeverDestroyed<detail::BrowserLauncher> value;
    return *value;
}

// The desktop's launcher: xdg-open with an argument vector, reaped in the background so the
// caller never waits for the browser.
void xdg_open(const std::string& url) {
    // The argv pointers refer into these strings, so the vector must be complete before they are
    // taken and must stay unchanged until the spawn returns.
    std::vector<std::string> args = {detail::kBrowserLauncherName, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns its error code instead of setting errno, hence rc goes into the
    // exception.
    if (rc != 0) throw std::system_error(rc, std::generic_category(), std::string("Could not start ") + detail::kBrowserLauncherName);
    start_detached_thread("browser-reaper", [pid] {
        int status = 0;
        // A signal can interrupt the wait; only EINTR repeats it, so the child is still reaped and
        // leaves no zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    });
}

void launch(const std::string& url) {
    detail::BrowserLauncher launcher;
    {
        // The launcher is copied under the lock and called after it is released, so a slow
        // launcher blocks nobody and may itself call set_browser_launcher.
        std::lock_guard lock(g_launcher_mutex);
        launcher = launcher_slot();
    }
    if (launcher)
        launcher(url);
    else
        xdg_open(url);
}

}  // namespace

namespace detail {

void set_browser_launcher(BrowserLauncher launcher) {
    std::lock_guard lock(g_launcher_mutex);
    launcher_slot() = std::move(launcher);
}

std::string url_scheme(const std::string& url) {
    std::string scheme;
    const auto colon = url.find(':');
    if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
            return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        })) {
        scheme = url.substr(0, colon);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // An authority with an unclosed or stray IPv6 bracket is not an address at all.
    const auto start = url.find("//");
    if (start != std::string::npos) {
        const auto authority = url.substr(start + 2, url.find_first_of("/?#", start + 2) - (start + 2));
        const bool open = authority.find('[') != std::string::npos;
        const bool close = authority.find(']') != std::string::npos;
        if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
    }
    return scheme;
}

}  // namespace detail

void open_url_no_ie(const std::string& url) {
    const auto shown = redact_url(url);
    try {
        const auto scheme = detail::url_scheme(url);
        if (scheme != "http" && scheme != "https") {
            logging::root().warning("Refusing to open non-HTTP URL: " + shown);
            return;
        }
        // An ordinary query such as "?a=1&b=2" matches too, because of the "&". The address is
        // still opened: it travels as a single argument that no shell parses.
        if (url.find_first_of(kDangerous) != std::string::npos) {
            logging::root().warning(std::string("URL contains potentially dangerous characters, using ") +
                                    detail::kBrowserLauncherName + ": " + shown);
            launch(url);
            return;
        }
    } catch (const std::exception& e) {
        logging::root().warning("URL validation failed: " + detail::_sanitize_error(e.what()));
        return;
    }
    try {
        launch(url);
    } catch (const std::exception& e) {
        logging::root().debug("Failed to open URL via subprocess: " + detail::_sanitize_error(e.what()) +
                              ", falling back to " + detail::kBrowserLauncherName);
        launch(url);
    }
}

}  // namespace vellumir::auth
