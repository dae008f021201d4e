/*
 * Turns exceptions into text, recognises a full disk, and remembers which exceptions have already
 * been reported. Descriptions come from rethrowing the pointer and letting the matching catch
 * choose the text. The table of handled exceptions is shared by all threads under one mutex;
 * marking and asking must use pointers to the same exception object.
 */
#include "companions/runtime/errors.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>
#include <cerrno>
#include <deque>
#include <mutex>

namespace vellumir {

std::system_error disk_full_error(const std::string& what) {
    return std::system_error(std::make_error_code(std::errc::no_space_on_device), what);
}

std::string demangled_type_name(const std::exception& e) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled) ? demangled : typeid(e).name();
    std::free(demangled);
    // The search for the last "::" stops at the first '<', so namespaces inside template arguments
    // are not cut: "ns::Foo<std::string>" gives "Foo<std::string>". Without a '<', the whole name
    // is searched.
    const auto template_start = name.find('<');
    const auto last_colon = name.rfind("::", template_start);
    return last_colon == std::string::npos ? name : name.substr(last_colon + 2);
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
    // Comparing with std::errc goes through error conditions, so ENOSPC from the system category
    // matches as well as the generic code made by disk_full_error.
    return se != nullptr && se->code() == std::errc::no_space_on_device;
}

namespace {
// A rethrown exception keeps its identity through std::exception_ptr, so the few
// exceptions marked recently are enough; the table stays small.
std::mutex g_handled_mutex;
// Under g_handled_mutex; never destroyed: failing workers may outlive main.
std::deque<std::exception_ptr>& handled() {
    static NeverDestroyed<std::deque<std::exception_ptr>> value;
    return *value;
}
constexpr std::size_t kHandledKept = 64;
}  // namespace

void mark_failure_handled(const std::exception_ptr& e) {
    if (!e) return;
    std::lock_guard lock(g_handled_mutex);
    auto& table = handled();
    // Equality here means the same exception object, not equal text. Each stored pointer keeps its
    // object alive, so a new exception cannot reuse its address and look handled.
    if (std::find(table.begin(), table.end(), e) != table.end()) return;
    table.push_back(e);
    // Marking a 65th distinct exception drops the oldest one, which then counts as unhandled
    // again.
    if (table.size() > kHandledKept) table.pop_front();
}

bool is_failure_handled(const std::exception_ptr& e) {
    if (!e) return false;
    std::lock_guard lock(g_handled_mutex);
    const auto& table = handled();
    return std::find(table.begin(), table.end(), e) != table.end();
}

}  // namespace vellumir
