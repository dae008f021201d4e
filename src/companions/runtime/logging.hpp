#pragma once
// The process's log framework: a root logger that every component logs to, named loggers with
// thresholds of their own, and handlers attached to the root logger that receive every record
// that passes, on the thread that logged.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vellumir::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

const char* level_name(int level);

struct LogRecord {
    int level = INFO;
    std::string logger_name;
    std::string message;                    // already formatted
    std::optional<std::string> exc_text;    // error trace, printed after the message
    std::chrono::system_clock::time_point created;
    std::uint64_t thread_id = 0;            // same value as current_thread_id() on the logging thread
    std::string thread_name;
};

// Stable integer identifier of the calling thread (what routing tables are keyed by).
std::uint64_t current_thread_id();

class Handler {
public:
    virtual ~Handler() = default;
    void set_level(int level) { level_ = level; }
    int level() const { return level_; }
    // Threshold check, then emit. The root logger calls this.
    void handle(const LogRecord& record) {
        if (record.level >= level_) emit(record);
    }
    virtual void emit(const LogRecord& record) = 0;

private:
    int level_ = NOTSET;
};

// Routes records by the thread that logged them (the process-wide routing handler is one);
// the run state registers each of its threads through this.
class ThreadRouter {
public:
    virtual ~ThreadRouter() = default;
    virtual void register_thread(std::uint64_t thread_id, std::shared_ptr<Handler> queue_handler) = 0;
    // Drops the thread's route only while it still leads to `queue_handler`, so that a later
    // registration of the same thread keeps its route.
    virtual void unregister_thread(std::uint64_t thread_id, const std::shared_ptr<Handler>& queue_handler) = 0;
};

// "%(asctime)s - %(levelname)s - %(message)s" with "YYYY-MM-DD HH:MM:SS,mmm" in local time,
// the error trace (if any) on the following lines.
std::string format_line(const LogRecord& record);
std::string format_asctime(std::chrono::system_clock::time_point t);

class Logger {
public:
    explicit Logger(std::string name);
    const std::string& name() const { return name_; }

    void set_level(int level);
    int level() const;
    int effective_level() const;  // own threshold, else the root's
    bool is_enabled_for(int level) const;

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    std::vector<std::shared_ptr<Handler>> handlers() const;

    void log(int level, std::string_view message, std::optional<std::string> exc_text = std::nullopt);
    void debug(std::string_view m) { log(DEBUG, m); }
    void info(std::string_view m) { log(INFO, m); }
    void warning(std::string_view m) { log(WARNING, m); }
    void error(std::string_view m) { log(ERROR, m); }
    void critical(std::string_view m) { log(CRITICAL, m); }
    // Logs at `level` with the trace of the given (or the current) exception appended.
    void log_exception(int level, std::string_view message, std::exception_ptr e = std::current_exception());
    void exception(std::string_view message, std::exception_ptr e = std::current_exception()) {
        log_exception(ERROR, message, std::move(e));
    }

    template <class... A>
    void infof(fmt::format_string<A...> f, A&&... a) {
        if (is_enabled_for(INFO)) log(INFO, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void warningf(fmt::format_string<A...> f, A&&... a) {
        if (is_enabled_for(WARNING)) log(WARNING, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void errorf(fmt::format_string<A...> f, A&&... a) {
        if (is_enabled_for(ERROR)) log(ERROR, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A>
    void debugf(fmt::format_string<A...> f, A&&... a) {
        if (is_enabled_for(DEBUG)) log(DEBUG, fmt::format(f, std::forward<A>(a)...));
    }

private:
    std::string name_;
    mutable std::mutex mutex_;
    int level_ = NOTSET;
    std::vector<std::shared_ptr<Handler>> handlers_;
};

// The root logger (threshold WARNING until a run sets it) and named loggers, created on first use.
Logger& root();
Logger& get_logger(std::string_view name);

// The name of the HTTP client's connection-pool logger.
inline constexpr std::string_view kConnectionPoolLogger = "http.connectionpool";

// "Traceback": the exception's type and message and every nested exception, redacted.
std::string format_exception(const std::exception_ptr& e);

}  // namespace vellumir::logging
