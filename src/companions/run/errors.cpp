/*
 * Turns exceptions into text, recognises a full disk, and remembers which failures were already
 * dealt with. mark_failure_handled and is_failure_handled share one small table behind a mutex.
 */
#include "companions/run/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>

namespace vellumir {

std::system_error disk_full_error(const std::string& what) {
    return std::system_error(std::make_error_code(std::errc::no_space_on_device), what);
}

std::string describe_error(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const CancelledInterrupt& c) {
        return c.message();
    } catch (const ExitRequest& x) {
        return std::to_string(x.code());
    } catch (...) {  // only describing it
        return "unknown error";
    }
}

bool is_disk_full(const std::exception& e) noexcept {
    const auto* se = dynamic_cast<const std::system_error*>(&e);
    // Compared with the portable condition, so ENOSPC matches from the system category as well as
    // from disk_full_error.
    return se != nullptr && se->code() == std::errc::no_space_on_device;
}

namespace {
// A rethrown exception keeps its identity through std::exception_ptr, so the few
// exceptions marked recently are enough; the table stays small.
std::mutex g_handled_mutex;
// Holding the pointers keeps the exceptions alive, so a new one cannot take the address of a
// marked one and pass for it.
std::deque<std::exception_ptr> g_handled;
constexpr std::size_t kHandledKept = 64;
}  // namespace

void mark_failure_handled(const std::exception_ptr& e) {
    if (!e) return;
    std::lock_guard lock(g_handled_mutex);
    if (std::find(g_handled.begin(), g_handled.end(), e) != g_handled.end()) return;
    g_handled.push_back(e);
    // The 65th mark drops the oldest, which from then on answers as not handled.
    if (g_handled.size() > kHandledKept) g_handled.pop_front();
}

bool is_failure_handled(const std::exception_ptr& e) {
    if (!e) return false;
    std::lock_guard lock(g_handled_mutex);
    return std::find(g_handled.begin(), g_handled.end(), e) != g_handled.end();
}

}  // namespace vellumir
