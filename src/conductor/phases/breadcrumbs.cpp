// Crash breadcrumbs: one line per early milestone, on the device before the run goes on, so that
// the host can tell how far a run got when the process dies before its own log survives.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "companions/run/state.hpp"
#include "conductor/steps.hpp"

namespace vellumir::conductor {

namespace {

// "2025-03-05T14:07:09.123456" in local time; the fraction only when it is not zero.
std::string iso_now() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return micros == 0 ? std::string(buf) : fmt::format("{}.{:06d}", buf, micros);
}

}  // namespace

void _write_breadcrumb(const BackupState& state, const std::string& prefix, const std::string& message) {
    const std::string path = state._breadcrumb_path;
    if (path.empty()) return;
    try {
        // O_APPEND without O_CREAT's parents: the host owns the file and its folder.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return;
        const std::string line = fmt::format("{} [runner/{}] {}{}\n", iso_now(), ::getpid(), prefix, message);
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
        ::close(fd);
    } catch (const std::exception&) {
        // A breadcrumb may never fail the run.
    }
}

void _rb_write_early_breadcrumb(const StatePtr& state) {
    if (state) _write_breadcrumb(*state, "", "run_backup ENTERED (line 1)");
}

std::pair<Breadcrumb, Breadcrumb> _rb_make_breadcrumb_helpers(const StatePtr& state) {
    std::weak_ptr<BackupState> weak = state;
    Breadcrumb eb = [weak](const std::string& msg) {
        if (auto s = weak.lock()) _write_breadcrumb(*s, "P1: ", msg);
    };
    Breadcrumb bc = [weak](const std::string& msg) {
        if (auto s = weak.lock()) _write_breadcrumb(*s, "", msg);
    };
    return {eb, bc};
}

}  // namespace vellumir::conductor
