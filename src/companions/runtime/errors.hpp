#pragma once
// Run-level exception kinds shared by every deliverable.
//
// The cancellation interrupt and the exit request deliberately do not derive from
// std::exception: every best-effort step guards itself with catch (const std::exception&),
// and such a guard must never swallow a user's cancellation or a request to end the process.

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vellumir {

// Raised when the user cancels; carries "Cancelled by user" unless a step says otherwise.
class CancelledInterrupt {
public:
    explicit CancelledInterrupt(std::string message = "Cancelled by user") : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept { return message_.c_str(); }

private:
    std::string message_;
};

// A request to end the process with a status code (what a headless run's disk-full path raises).
class ExitRequest {
public:
    explicit ExitRequest(int code = 0) : code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Base for the run-level conditions that carry a human-readable message.
class RunError : public std::runtime_error {
public:
    explicit RunError(const std::string& message) : std::runtime_error(message), message_(message) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Discovery found nothing to back up.
class NoItemsWarning : public RunError {
public:
    using RunError::RunError;
};

// A setting or filter makes the run impossible.
class ConfigurationError : public RunError {
public:
    using RunError::RunError;
};

// One setting the run cannot use, named, so that the command can say where its value came from
// (the settings file or --set). The two forms every refusal of a setting takes:
// "Invalid value for setting "<name>": <why>" and "Setting "<name>" is missing or empty: <what>".
class SettingError : public ConfigurationError {
public:
    SettingError(std::string setting, const std::string& message)
        : ConfigurationError(message), setting_(std::move(setting)) {}
    const std::string& setting() const noexcept { return setting_; }

    static SettingError invalid(const std::string& setting, const std::string& why) {
        return SettingError(setting, "Invalid value for setting \"" + setting + "\": " + why);
    }
    static SettingError missing(const std::string& setting, const std::string& what) {
        return SettingError(setting, "Setting \"" + setting + "\" is missing or empty: " + what);
    }

private:
    std::string setting_;
};

// The memory manager's circuit breaker ended the run.
class MemoryCircuitBreakerTripped : public RunError {
public:
    using RunError::RunError;
};

// The plain error kind for a failure that is only a message (a refused sign-in, say).
class GeneralRuntimeError : public RunError {
public:
    using RunError::RunError;
};

// The error's own text, as str() of it reads: what() of an ordinary error, the cancellation's
// message, the exit request's status code, "unknown error" for anything else; empty for none.
std::string describe_error(const std::exception_ptr& e);

// The error's dynamic type name, demangled, without namespaces ("HttpError", "system_error").
std::string demangled_type_name(const std::exception& e);

// A full disk, as every step raises it.
std::system_error disk_full_error(const std::string& what);
bool is_disk_full(const std::exception& e) noexcept;

// Handlers that have already logged and reported a failure mark the in-flight exception
// before re-raising it, so that the host does not report it a second time.
void mark_failure_handled(const std::exception_ptr& e);
bool is_failure_handled(const std::exception_ptr& e);

}  // namespace vellumir
