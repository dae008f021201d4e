/*
 * Turns log calls into records and delivers them synchronously on the calling thread. A call is
 * first checked against the logger's effective threshold, then goes to the logger's own handlers
 * and, for a named logger, to the root's as well. Each logger guards its level and handler list
 * with its own mutex, which is released before a handler runs. Loggers are created on first use
 * and never destroyed, so references to them stay usable until the process ends. Exception traces
 * are built by rethrowing and following nested causes.
 */
#include "companions/runtime/logging.hpp"

#include <cxxabi.h>

#include <atomic>
#include <ctime>
#include <map>
#include <typeinfo>

#include "companions/runtime/errors.hpp"
#include "companions/text/redact.hpp"
#include "companions/runtime/threads.hpp"

namespace vellumir::logging {

const char* level_name(int level) {
    switch (level) {
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        case NOTSET: return "NOTSET";
        default: return "Level";
    }
}

std::uint64_t current_thread_id() {
    static std::atomic<std::uint64_t> next{1};
    // Each thread draws its number once, on its first call; numbers start at 1 and are not reused
    // after a thread ends, unlike system thread ids.
    thread_local std::uint64_t id = next.fetch_add(1);
    return id;
}

std::string format_asctime(std::chrono::system_clock::time_point t) {
    // The cast truncates instead of rounding, so the remainder stays within 0 to 999 for times
    // since 1970: 12.345 s splits into second 12 and ",345".
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return fmt::format("{},{:03d}", buf, static_cast<int>(ms));
}

std::string format_line(const LogRecord& record) {
    std::string line = fmt::format("{} - {} - {}", format_asctime(record.created), level_name(record.level), record.message);
    if (record.exc_text && !record.exc_text->empty()) {
        line += '\n';
        line += *record.exc_text;
    }
    return line;
}

Logger::Logger(std::string name) : name_(std::move(name)) {}

void Logger::set_level(int level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

int Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

int Logger::effective_level() const {
    const int own = level();
    // NOTSET on a named logger means "use the root's threshold"; on the root itself it stays 0 and
    // lets DEBUG and above through. level() unlocks before root().level() locks, so two logger
    // mutexes are never held together.
    if (own != NOTSET || this == &root()) return own;
    return root().level();
}

bool Logger::is_enabled_for(int level) const { return level >= effective_level(); }

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    // Adding the same handler twice has no effect, otherwise it would receive each record twice.
    for (const auto& h : handlers_)
        if (h == handler) return;
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so log() can walk it unlocked while handlers are added or removed, even by a
    // handler itself. The shared pointers keep a handler alive through the call, and one just
    // removed may still get a record already under way.
    return handlers_;
}

void Logger::log(int level, std::string_view message, std::optional<std::string> exc_text) {
    if (!is_enabled_for(level)) return;
    LogRecord record;
    record.level = level;
    record.logger_name = name_;
    record.message = std::string(message);
    record.exc_text = std::move(exc_text);
    record.created = std::chrono::system_clock::now();
    record.thread_id = current_thread_id();
    record.thread_name = current_thread_name();
    // Handlers are called outside any lock; a named logger's records propagate to the root.
    for (const auto& h : handlers()) h->handle(record);
    // The root's handlers are reached without checking the root's own threshold: a named logger
    // set to DEBUG passes level 10 records to them even while the root is at WARNING. Only each
    // handler's own level can still drop them.
    if (this != &root())
        for (const auto& h : root().handlers()) h->handle(record);
}

void Logger::log_exception(int level, std::string_view message, std::exception_ptr e) {
    // Checked here as well as in log(), so that a dropped record does not cost the rethrowing and
    // formatting of its trace.
    if (!is_enabled_for(level)) return;
    log(level, message, e ? std::optional<std::string>(format_exception(e)) : std::nullopt);
}

Logger& root() {
    static auto* logger = [] {
        auto* l = new Logger("root");  // outlives detached threads that log at exit
        l->set_level(WARNING);
        return l;
    }();
    return *logger;
}

Logger& get_logger(std::string_view name) {
    static std::mutex mutex;
    static auto* table = new std::map<std::string, std::unique_ptr<Logger>, std::less<>>();
    // An empty name and "root" both lead to the one root logger, so the table never holds a second
    // logger under that name.
    if (name.empty() || name == "root") return root();
    std::lock_guard lock(mutex);
    auto it = table->find(name);
    // The table owns loggers through unique_ptr, so returned references stay valid as it grows.
    if (it == table->end()) it = table->emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
    return *it->second;
}

namespace {

std::string demangle(const char* name) {
    int status = 0;
    char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string result = (status == 0 && out) ? out : name;
    // __cxa_demangle allocates its result with malloc, so it must be freed here; freeing null
    // after a failure is harmless.
    std::free(out);
    return result;
}

// Appends one exception and then its nested causes, outermost first. A depth of 0 marks the
// outermost one, which gets no "Caused by:" prefix.
void describe_exception(const std::exception_ptr& e, std::string& out, int depth) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        out += fmt::format("{}{}: {}", depth ? "\nCaused by: " : "", demangle(typeid(ex).name()), sanitize_for_log(ex.what()));
        try {
            std::rethrow_if_nested(ex);
        } catch (...) {
            // Inside this catch the current exception is the nested one. The limit ends the
            // recursion at depth 16, so a trace shows at most 17 exceptions, even for a very long
            // chain.
            if (depth < 16) describe_exception(std::current_exception(), out, depth + 1);
        }
    } catch (const CancelledInterrupt& c) {
        out += fmt::format("{}CancelledInterrupt: {}", depth ? "\nCaused by: " : "", c.message());
    } catch (const ExitRequest& x) {
        out += fmt::format("{}ExitRequest: {}", depth ? "\nCaused by: " : "", x.code());
    } catch (...) {
        out += depth ? "\nCaused by: unknown error" : "unknown error";
    }
}

}  // namespace

std::string format_exception(const std::exception_ptr& e) {
    if (!e) return {};
    std::string out = "Traceback: ";
    describe_exception(e, out, 0);
    return out;
}

}  // namespace vellumir::logging
