#pragma once
// Per-run logging. Every component logs to the process's root logger; one routing handler on
// the root logger hands each record to the run that owns the thread which logged it, so that
// simultaneous runs in one process keep their "Full_Log.log" files apart. Each run writes its
// file through an unbounded queue and a listener thread, so logging threads never wait for the disk.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companions/runtime/logging.hpp"

namespace vellumir {
class BackupState;
}

namespace vellumir::conductor {

// The single process-wide handler on the root logger that routes records by thread.
class RoutingHandler : public logging::Handler, public logging::ThreadRouter {
public:
    struct UnroutedStats {
        long fallbacks = 0;
        long drops = 0;
        std::vector<std::pair<std::string, long>> by_thread;  // in order of first count
    };

    // Creates the instance and attaches it to the root logger on the first call.
    static std::shared_ptr<RoutingHandler> get_instance();

    void register_thread(std::uint64_t thread_id, std::shared_ptr<logging::Handler> queue_handler) override;
    void unregister_thread(std::uint64_t thread_id, const std::shared_ptr<logging::Handler>& queue_handler) override;
    void unregister_backup(const std::shared_ptr<logging::Handler>& queue_handler);
    bool has_route(std::uint64_t thread_id) const;
    UnroutedStats consume_unrouted_stats();
    void emit(const logging::LogRecord& record) override;

private:
    RoutingHandler() = default;
    mutable std::mutex route_lock_;
    std::map<std::uint64_t, std::shared_ptr<logging::Handler>> routes_;
    long unrouted_fallbacks_ = 0;
    long unrouted_drops_ = 0;
    std::vector<std::pair<std::string, long>> unrouted_by_thread_;
};

// The run's unbounded queue of records; many producers, one consumer. An empty optional is
// the end marker.
class LogQueue {
public:
    void put(std::optional<logging::LogRecord> record);
    std::optional<logging::LogRecord> get();  // blocks
    // The consumer has handled the record it took last.
    void task_done();
    // Waits up to `seconds` (replaceable clock) until every record put so far has been handled;
    // true when it has.
    bool join_for(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::optional<logging::LogRecord>> items_;
    std::size_t unfinished_ = 0;  // records put and not yet handled
};

// Puts the run's records on its queue; never raises to the code that logged.
class QueueHandler : public logging::Handler {
public:
    explicit QueueHandler(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
    void emit(const logging::LogRecord& record) override;
    // Waits up to `seconds` until the listener has written everything queued so far.
    bool flush(double seconds) { return queue_->join_for(seconds); }
    std::string backup_log_file;

private:
    std::shared_ptr<LogQueue> queue_;
};

// Appends formatted lines to a file, flushing after each record. Bytes that are not valid
// UTF-8 are written as backslash escapes instead of failing the write.
class FileHandler : public logging::Handler {
public:
    explicit FileHandler(const std::filesystem::path& path);  // opens for append; throws if it cannot
    void emit(const logging::LogRecord& record) override;
    void flush();
    void close();
    bool is_open() const;

private:
    mutable std::mutex mutex_;
    std::ofstream out_;
};

// Takes records off the queue on its own thread and passes them to its handlers; a record
// whose handling fails is lost, and the listener goes on with the next.
class ResilientListener {
public:
    ResilientListener(std::shared_ptr<LogQueue> queue, std::vector<std::shared_ptr<logging::Handler>> handlers);
    ~ResilientListener();
    void start();
    // Puts the end marker and waits until everything queued before it has been handled.
    void stop();
    void handle(const logging::LogRecord& record);
    void clear_handlers();

private:
    std::shared_ptr<LogQueue> queue_;
    std::mutex handlers_mutex_;
    std::vector<std::shared_ptr<logging::Handler>> handlers_;
    std::mutex thread_mutex_;
    std::thread thread_;
};

// The run's log holder, filled by phase 1 and emptied as the end of the run shuts logging down.
struct LogRefs {
    std::shared_ptr<ResilientListener> listener;
    std::shared_ptr<FileHandler> file_handler;
    logging::Logger* logger = nullptr;
    std::shared_ptr<QueueHandler> queue_handler;
};

struct LoggingSetup {
    logging::Logger* logger;
    std::shared_ptr<ResilientListener> listener;
    std::shared_ptr<FileHandler> file_handler;
    std::shared_ptr<LogQueue> queue;
    std::shared_ptr<QueueHandler> queue_handler;
};

inline constexpr const char* kLogFileName = "Full_Log.log";

// Builds the run's pipeline in `dir_name` and routes the calling thread to it.
LoggingSetup _setup_logging(const std::string& dir_name, BackupState& state);

// Takes a run's pipeline down; any piece may be null. Never raises an ordinary error.
void _shutdown_logging(const std::shared_ptr<ResilientListener>& listener,
                       const std::shared_ptr<FileHandler>& file_handler, logging::Logger* logger = nullptr,
                       const std::optional<std::string>& log_file = std::nullopt,
                       const std::shared_ptr<QueueHandler>& queue_handler = nullptr);

}  // namespace vellumir::conductor
