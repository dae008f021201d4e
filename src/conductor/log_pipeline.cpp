/*
 * Carries a log record from the thread that logged it to the log file of the run that thread
 * belongs to. The routing handler looks the thread up and hands the record to that run's
 * QueueHandler, which queues it; the run's listener thread takes it off and passes it to
 * FileHandler, which escapes, writes and flushes the line. Set-up builds this chain from the file
 * end backwards, so a route exists only once something drains its queue. Shut-down goes the other
 * way: report, remove routes, drain the queue, close the file. Routes and unrouted counts are
 * shared by the whole process, while queue, listener and file belong to one run.
 */
#include "conductor/log_pipeline.hpp"

#include <algorithm>
#include <cstdio>
#include <set>

#include "companions/runtime/clock.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/threads.hpp"
#include "companions/runtime/virtual_clock.hpp"

namespace vellumir::conductor {

// ---------------------------------------------------------------- routing

std::shared_ptr<RoutingHandler> RoutingHandler::get_instance() {
    static std::mutex instance_lock;
    static std::shared_ptr<RoutingHandler>* instance = nullptr;  // lives until the process ends
    std::lock_guard lock(instance_lock);
    if (instance == nullptr) {
        // The constructor is private, so std::make_shared cannot reach it. Creation and attachment
        // share one lock, so two first callers cannot attach two handlers and have records written
        // twice.
        instance = new std::shared_ptr<RoutingHandler>(new RoutingHandler());
        logging::root().add_handler(*instance);
    }
    return *instance;
}

void RoutingHandler::register_thread(std::uint64_t thread_id, std::shared_ptr<logging::Handler> queue_handler) {
    // Registering an id again replaces its route, so a thread feeds one run at a time.
    std::lock_guard lock(route_lock_);
    routes_[thread_id] = std::move(queue_handler);
}

void RoutingHandler::unregister_thread(std::uint64_t thread_id, const std::shared_ptr<logging::Handler>& queue_handler) {
    std::lock_guard lock(route_lock_);
    // The route goes only if it still points to the caller's handler. If the id has since been
    // registered for another run, a late call from the earlier run leaves the new route alone.
    if (auto it = routes_.find(thread_id); it != routes_.end() && it->second == queue_handler) routes_.erase(it);
}

bool RoutingHandler::has_route(std::uint64_t thread_id) const {
    std::lock_guard lock(route_lock_);
    return routes_.contains(thread_id);
}

void RoutingHandler::unregister_backup(const std::shared_ptr<logging::Handler>& queue_handler) {
    std::lock_guard lock(route_lock_);
    // Removes the run's routes on all its threads at once, including threads that did not
    // unregister themselves.
    std::erase_if(routes_, [&](const auto& entry) { return entry.second == queue_handler; });
}

RoutingHandler::UnroutedStats RoutingHandler::consume_unrouted_stats() {
    std::lock_guard lock(route_lock_);
    // Copy and reset happen under one lock, so no count is lost or reported twice. The counts are
    // process-wide: the run that asks first also gets what arose during other runs.
    UnroutedStats snapshot{unrouted_fallbacks_, unrouted_drops_, unrouted_by_thread_};
    unrouted_fallbacks_ = 0;
    unrouted_drops_ = 0;
    unrouted_by_thread_.clear();
    return snapshot;
}

// A registered thread's record goes to its own run. For an unregistered thread, the number of
// distinct handlers decides: three threads all routed to run A make one target, so the record goes
// to A as a fallback; with routes to both A and B the owner is unclear and the record is dropped.
// With no routes at all, nothing is forwarded or counted.
void RoutingHandler::emit(const logging::LogRecord& record) {
    // This shared pointer keeps the handler alive after the lock is released, even if its route is
    // removed in between.
    std::shared_ptr<logging::Handler> target;
    {
        std::lock_guard lock(route_lock_);
        if (auto it = routes_.find(record.thread_id); it != routes_.end()) {
            target = it->second;
        } else if (!routes_.empty()) {
            // Count runs, not threads: one run registered on many threads is still one target.
            std::set<logging::Handler*> distinct;
            for (const auto& [id, handler] : routes_) distinct.insert(handler.get());
            const std::string name = record.thread_name.empty() ? "?" : record.thread_name;
            // Fallbacks and drops are both counted here, so the per-thread numbers add up to the
            // two totals. A linear search in a vector keeps the names in order of first
            // appearance.
            auto named = std::find_if(unrouted_by_thread_.begin(), unrouted_by_thread_.end(),
                                      [&](const auto& e) { return e.first == name; });
            if (named == unrouted_by_thread_.end())
                unrouted_by_thread_.emplace_back(name, 1);
            else
                ++named->second;
            if (distinct.size() == 1) {
                target = routes_.begin()->second;
                ++unrouted_fallbacks_;
            } else {
                ++unrouted_drops_;
            }
        }
    }
    // The hand-off happens outside the lock so that registrations never wait for it.
    if (target) target->emit(record);
}

// ---------------------------------------------------------------- queue and handlers

void LogQueue::put(std::optional<logging::LogRecord> record) {
    {
        std::lock_guard lock(mutex_);
        // The end marker is not counted, because the listener leaves its loop on it without
        // calling task_done, and join_for would otherwise never see zero.
        if (record) ++unfinished_;
        items_.push_back(std::move(record));
    }
    cv_.notify_one();
}

void LogQueue::task_done() {
    std::lock_guard lock(mutex_);
    // The count is unsigned, so a surplus call must not take it below zero, where it would wrap to
    // a huge value.
    if (unfinished_ > 0) --unfinished_;
}

bool LogQueue::join_for(double seconds) {
    const auto done = [&] {
        std::lock_guard lock(mutex_);
        return unfinished_ == 0;
    };
    // The last check catches a queue that became empty just as the time ran out.
    return sleep_interruptible(seconds, 0.01, done) || done();
}

std::optional<logging::LogRecord> LogQueue::get() {
    std::unique_lock lock(mutex_);
    wait_idle(cv_, lock, [&] { return !items_.empty(); });
    auto record = std::move(items_.front());
    items_.pop_front();
    return record;
}

void QueueHandler::emit(const logging::LogRecord& record) {
    try {
        queue_->put(record);
    } catch (...) {
        // Losing one record is better than failing the code that logged it.
    }
}

namespace {

// Valid UTF-8 passes unchanged; every byte of an invalid sequence becomes "\xNN".
std::string escape_invalid_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        // The length test comes first, so a sequence cut off at the end of the text is never read
        // past its end.
        bool valid = len > 0 && i + len <= n;
        for (std::size_t k = 1; valid && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (valid) {
            // Indexed by sequence length: a value below the minimum for its length is an overlong
            // form. Surrogates and values above 0x10FFFF are rejected too.
            static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (valid) {
            out.append(text, i, len);
            i += len;
        } else {
            // Four characters, such as "\xff", and the terminating zero.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
            ++i;
        }
    }
    return out;
}

}  // namespace

FileHandler::FileHandler(const std::filesystem::path& path) {
    out_.open(path, std::ios::out | std::ios::app | std::ios::binary);
    // The stream need not set errno, so EIO stands in when it is zero.
    if (!out_) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot open log file " + path.string());
    set_level(logging::INFO);
}

void FileHandler::emit(const logging::LogRecord& record) {
    // Formatting and escaping are done before taking the lock, which then covers only the file
    // access.
    const std::string line = escape_invalid_utf8(logging::format_line(record)) + "\n";
    std::lock_guard lock(mutex_);
    // A record that arrives after close is silently ignored.
    if (!out_.is_open()) return;
    out_ << line;
    out_.flush();
    if (!out_) {
        // The error state would make later writes fail as well, so it is cleared before throwing.
        // The listener swallows the exception and the next record gets a fresh try.
        out_.clear();
        throw std::runtime_error("log write failed");
    }
}

void FileHandler::flush() {
    std::lock_guard lock(mutex_);
    if (out_.is_open()) out_.flush();
}

void FileHandler::close() {
    std::lock_guard lock(mutex_);
    if (out_.is_open()) out_.close();
}

bool FileHandler::is_open() const {
    std::lock_guard lock(mutex_);
    return out_.is_open();
}

// ---------------------------------------------------------------- listener

ResilientListener::ResilientListener(std::shared_ptr<LogQueue> queue,
                                     std::vector<std::shared_ptr<logging::Handler>> handlers)
    : queue_(std::move(queue)), handlers_(std::move(handlers)) {}

// The thread's function uses this object, so it must be joined before the members go.
ResilientListener::~ResilientListener() { stop(); }

void ResilientListener::start() {
    std::lock_guard lock(thread_mutex_);
    // A second start while the thread exists does nothing, so the queue keeps its single consumer.
    if (thread_.joinable()) return;
    thread_ = start_named_thread("log-listener", [this] {
        while (auto record = queue_->get()) {
            handle(*record);
            // Called after the handlers have run, so that a successful join_for means handled, not
            // merely taken off the queue.
            queue_->task_done();
        }
    });
}

void ResilientListener::stop() {
    std::lock_guard lock(thread_mutex_);
    if (!thread_.joinable()) return;
    // The queue is first in, first out, so the listener reaches the marker after the records
    // already waiting.
    queue_->put(std::nullopt);
    join_thread(thread_);
    thread_ = std::thread();
}

void ResilientListener::handle(const logging::LogRecord& record) {
    std::vector<std::shared_ptr<logging::Handler>> handlers;
    {
        std::lock_guard lock(handlers_mutex_);
        // Working on a copy keeps a slow write from blocking clear_handlers. A handler cleared
        // meanwhile stays alive until this record is done.
        handlers = handlers_;
    }
    for (const auto& h : handlers) {
        try {
            h->handle(record);
        } catch (const std::exception&) {
            // A failed write loses this record only; the listener goes on.
        }
    }
}

void ResilientListener::clear_handlers() {
    std::lock_guard lock(handlers_mutex_);
    handlers_.clear();
}

// ---------------------------------------------------------------- set-up and shut-down

LoggingSetup _setup_logging(const std::string& dir_name, BackupState& state) {
    const auto log_file = std::filesystem::path(dir_name) / kLogFileName;
    logging::root().set_level(logging::INFO);
    logging::get_logger(logging::kConnectionPoolLogger).set_level(logging::ERROR);
    auto queue = std::make_shared<LogQueue>();
    auto queue_handler = std::make_shared<QueueHandler>(queue);
    queue_handler->backup_log_file = log_file.string();
    // Opening the file may throw. It comes before the thread starts and the route is registered,
    // so a failure here leaves neither behind.
    auto file_handler = std::make_shared<FileHandler>(log_file);
    auto listener = std::make_shared<ResilientListener>(queue, std::vector<std::shared_ptr<logging::Handler>>{file_handler});
    listener->start();
    auto routing = RoutingHandler::get_instance();
    const auto id = logging::current_thread_id();
    // Only the calling thread is routed here; other threads of the run need their own
    // registration, or their records count as unrouted.
    routing->register_thread(id, queue_handler);
    state._queue_handler.set(queue_handler);
    state._routing_handler.set(routing);
    state.log_thread_ids->set(std::set<std::uint64_t>{id});
    return {&logging::root(), listener, file_handler, queue, queue_handler};
}

// Each stage has its own try block, so that a failure in one does not keep the later ones from
// running.
void _shutdown_logging(const std::shared_ptr<ResilientListener>& listener,
                       const std::shared_ptr<FileHandler>& file_handler, logging::Logger* /*logger*/,
                       const std::optional<std::string>& /*log_file*/,
                       const std::shared_ptr<QueueHandler>& queue_handler) {
    try {
        // Comes before the routes are removed, so that the summary, logged from a registered
        // thread, still reaches this run's file.
        const auto stats = RoutingHandler::get_instance()->consume_unrouted_stats();
        if (stats.fallbacks != 0 || stats.drops != 0) {
            std::string by_thread = "{";
            for (std::size_t i = 0; i < stats.by_thread.size(); ++i) {
                if (i) by_thread += ", ";
                by_thread += pyfmt::py_repr(stats.by_thread[i].first) + ": " + std::to_string(stats.by_thread[i].second);
            }
            by_thread += "}";
            logging::root().info(fmt::format(
                "Log routing: {} record(s) from unregistered threads were written via single-backup fallback; {} "
                "dropped as ambiguous during simultaneous backups. By thread: {}",
                stats.fallbacks, stats.drops, by_thread));
        }
    } catch (const std::exception&) {
    }
    try {
        // Removing the routes before stopping the listener keeps later log calls from finding a
        // queue that nobody drains.
        if (queue_handler) RoutingHandler::get_instance()->unregister_backup(queue_handler);
    } catch (const std::exception&) {
    }
    try {
        if (listener) {
            // Must come before the file is closed, because stop waits for the queued records and
            // FileHandler ignores what arrives after close.
            listener->stop();
            listener->clear_handlers();
        }
    } catch (const std::exception&) {
    }
    try {
        if (file_handler) {
            file_handler->flush();
            try {
                file_handler->close();
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
    }
}

}  // namespace vellumir::conductor
