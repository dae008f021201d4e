#include "host/stop_signals.hpp"

#include <csignal>

namespace vellumir::host {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Set before the handler is installed and never changed afterwards. The handler only stores to
// lock-free atomics and calls sigaction and raise, all of which are safe inside a handler.
std::atomic<bool>* g_cancel_flag = nullptr;
std::atomic<int> g_first_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int sig) {
    int none = 0;
    if (g_first_signal.compare_exchange_strong(none, sig)) {
        if (g_cancel_flag != nullptr) g_cancel_flag->store(true);
        return;
    }
    // The user or the service manager will not wait for the clean-up: the signal's default action
    // ends the process. The signal is blocked while its handler runs, so it arrives as soon as
    // the handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    raise(sig);
}

}  // namespace

void install_stop_handlers(std::atomic<bool>& cancel_flag) {
    g_cancel_flag = &cancel_flag;
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int sig : kStopSignals) {
        // A run started under nohup was told to outlive its terminal: a hang-up it inherited as
        // ignored stays ignored.
        struct sigaction inherited {};
        if (sig == SIGHUP && sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        sigaction(sig, &action, nullptr);
    }
}

int first_stop_signal() { return g_first_signal.load(); }

}  // namespace vellumir::host
