#pragma once
// A log handler that keeps every record it is given, and a scope that hangs one on the root
// logger at DEBUG.

#include "companions/runtime/logging.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir::testing {

class LogCapture : public logging::Handler {
public:
    void emit(const logging::LogRecord& r) override {
        std::lock_guard lock(mutex_);
        records_.push_back(r);
    }
    std::vector<logging::LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    // Messages at `level` (any level when 0) that contain `needle`.
    std::vector<std::string> find(const std::string& needle, int level = 0) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if ((level == 0 || r.level == level) && r.message.find(needle) != std::string::npos) out.push_back(r.message);
        return out;
    }
    bool has(const std::string& needle, int level = 0) const { return !find(needle, level).empty(); }
    // Messages at exactly `level`, in order.
    std::vector<std::string> at(int level) const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.level == level) out.push_back(r.message);
        return out;
    }
    // A message at `level` that is exactly `message`.
    bool has_exact(int level, const std::string& message) const {
        for (const auto& m : at(level))
            if (m == message) return true;
        return false;
    }
    // `fragment` in any message or error trace.
    bool any_contains(const std::string& fragment) const {
        for (const auto& r : records())
            if (r.message.find(fragment) != std::string::npos || (r.exc_text && r.exc_text->find(fragment) != std::string::npos))
                return true;
        return false;
    }
    // "LEVEL message" lines, for a failure message.
    std::string all() const {
        std::string s;
        for (const auto& r : records()) s += std::string(logging::level_name(r.level)) + " " + r.message + "\n";
        return s;
    }
    // The records as the log file writes them.
    std::string text() const {
        std::string out;
        for (const auto& r : records()) out += logging::format_line(r) + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<logging::LogRecord> records_;
};

// Attaches a capture to the root logger at DEBUG for the scope. With VELLUMIR_TEST_LOGS set it
// prints what it caught on the way out, to see what a failing test logged.
class ScopedLogCapture {
public:
    ScopedLogCapture() : capture_(std::make_shared<LogCapture>()), previous_(logging::root().level()) {
        logging::root().set_level(logging::DEBUG);
        logging::root().add_handler(capture_);
    }
    ~ScopedLogCapture() {
        logging::root().remove_handler(capture_);
        if (std::getenv("VELLUMIR_TEST_LOGS"))
            for (const auto& r : capture_->records()) std::fprintf(stderr, "[log %d] %s\n", r.level, r.message.c_str());
        logging::root().set_level(previous_);
    }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    LogCapture* operator->() const { return capture_.get(); }
    const LogCapture& operator*() const { return *capture_; }

private:
    std::shared_ptr<LogCapture> capture_;
    int previous_;
};

}  // namespace vellumir::testing
