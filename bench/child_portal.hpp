#pragma once
// What the benchmarks against the fake portal share: a clock whose waits pass at once, and the
// fake portal served by a child process, so that the server's CPU and memory are charged to
// none of the figures.

#include "companions/runtime/clock.hpp"
#include "support/fake_portal.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vellumir::bench {

// Waits pass at once, as on the tests' fake clock, but without its record of every sleep (which
// would grow with the run and be counted as the engine's memory). With `real_below` > 0, time
// runs as the real one does and shorter sleeps are slept for real, so that a time limit on real
// work (a search, a download) runs out when it would on a real portal; a longer pause passes a
// thousand times faster (in 20 ms at least), for the thread that sleeps it alone. Were it to move
// the time of every thread, a background thread pausing in a loop (the token refresh) would run
// the clock thousands of times faster than real and expire the limits of the calls that other
// threads wait on.
class BenchClock : public Clock {
public:
    explicit BenchClock(double real_below = 0)
        : real_below_(real_below),
          start_(std::chrono::steady_clock::now()),
          // Running as the real one, the wall time starts at the real one: the portal dates its
          // tokens' expiry by it, and a month's gap had the token refresh renew at every pause.
          start_wall_(real_below > 0 ? std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()
                                     : 1'800'000'000.0) {}
    double monotonic() override {
        if (real_below_ > 0) return real_elapsed() + own_skipped_;
        std::lock_guard lock(mutex_);
        return offset_;
    }
    double time() override { return start_wall_ + monotonic(); }
    void sleep(double seconds) override {
        if (seconds > 0 && seconds < real_below_) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            return;
        }
        if (seconds > 0 && real_below_ > 0) {
            // A thousand times faster than real, but never under a floor: a thread that waits in
            // a loop of short pauses (the token refresh's 5 s slices) would otherwise wake every
            // few milliseconds, and its spinning would be counted as the engine's CPU.
            own_skipped_ += seconds;
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(kPauseFloor, seconds / 1000)));
            return;
        }
        if (seconds > 0) {
            std::lock_guard lock(mutex_);
            offset_ += seconds;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the other threads move on
    }

private:
    double real_elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }

    static constexpr double kPauseFloor = 0.02;  // seconds of real time a skipped pause takes at least

    // One clock is in force at a time; a thread's skipped pauses are its own.
    static inline thread_local double own_skipped_ = 0.0;
    std::mutex mutex_;
    double real_below_;
    std::chrono::steady_clock::time_point start_;
    double start_wall_;
    double offset_ = 0.0;
};

inline bool write_all(int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size) == static_cast<ssize_t>(size);
}

inline bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct ChildPortal {
    pid_t pid = -1;
    std::string base_url;
    std::string token;  // an administrator's, issued by the child

    // Stops the child and waits for it.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

// Forks a child that builds `make_org()`, serves it over HTTPS with what `serve` adds to the
// portal (the fakes, kept alive by the returned holder) until it is stopped, and forgets its
// request log as it goes. Call it before the parent starts any thread: the child must not
// inherit a half-held lock. HTTPS is always on, whatever `options` says.
inline ChildPortal start_child_portal(const std::function<testing::FakeOrg()>& make_org,
                                      const std::function<std::shared_ptr<void>(testing::FakePortal&)>& serve,
                                      const std::string& admin, testing::FakePortal::Options options = {}) {
    options.https = true;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) {
        ::close(pipe_fds[1]);
        ChildPortal portal;
        portal.pid = pid;
        std::uint32_t sizes[2];
        if (!read_all(pipe_fds[0], sizes, sizeof sizes)) std::exit(1);
        portal.base_url.resize(sizes[0]);
        portal.token.resize(sizes[1]);
        if (!read_all(pipe_fds[0], portal.base_url.data(), sizes[0]) || !read_all(pipe_fds[0], portal.token.data(), sizes[1]))
            std::exit(1);
        ::close(pipe_fds[0]);
        return portal;
    }
    ::close(pipe_fds[0]);
    auto org = make_org();
    // Blocked before the server's threads exist, so that only the wait below takes the stop signal.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    {
        testing::FakePortal portal(std::move(org), options);
        const auto fakes = serve(portal);
        const std::string base = portal.base_url();
        const std::string token = portal.issue_token(admin);
        const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(base.size()), static_cast<std::uint32_t>(token.size())};
        if (!write_all(pipe_fds[1], sizes, sizeof sizes) || !write_all(pipe_fds[1], base.data(), base.size()) ||
            !write_all(pipe_fds[1], token.data(), token.size()))
            std::_Exit(1);
        ::close(pipe_fds[1]);
        // The request log would grow with every answer: the server forgets it as it goes.
        const timespec slice{0, 200'000'000};
        while (sigtimedwait(&stop, nullptr, &slice) < 0) portal.clear_requests();
    }
    std::_Exit(0);
}

}  // namespace vellumir::bench
