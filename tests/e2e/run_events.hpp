#pragma once
// The events of one whole run as its log records them, each at its time on the run's clock: the
// records of the threads that take part in the run's clock. A record of a thread outside it (the
// test's own checks once the run has returned, a server of the fakes) has no place in the run's
// time: it is logged at whatever instant the run's threads have reached in real time. With
// VELLUMIR_E2E_EVENTS naming a folder, a world writes them there when it ends, one file per run
// of a test, for tests/e2e/compare_event_order to set the runs of one test side by side.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companions/runtime/logging.hpp"
#include "companions/runtime/virtual_clock.hpp"

namespace vellumir::testing::e2e {

class RunEvents : public logging::Handler {
public:
    struct Event {
        double at;  // seconds on the run's clock
        int level;
        std::string message;
    };

    explicit RunEvents(std::shared_ptr<VirtualClock> clock) : clock_(std::move(clock)) {}

    void emit(const logging::LogRecord& r) override {
        if (virtual_clock_of_this_thread() != clock_) return;
        const double at = clock_->monotonic();
        std::lock_guard lock(mutex_);
        events_.push_back({at, r.level, r.message});
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // Writes the events out when VELLUMIR_E2E_EVENTS asks for them: "<folder>/<test>.<n>.events",
    // n counting the runs of the test in this process.
    void write_if_asked() const {
        const char* folder = std::getenv("VELLUMIR_E2E_EVENTS");
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        if (!folder || !*folder || !test) return;
        static std::mutex counter_mutex;
        static std::string last_test;
        static int ordinal = 0;
        std::string name = std::string(test->test_suite_name()) + "." + test->name();
        for (auto& ch : name)
            if (ch == '/') ch = '_';
        {
            std::lock_guard lock(counter_mutex);
            ordinal = name == last_test ? ordinal + 1 : 0;
            last_test = name;
            name += "." + std::to_string(ordinal);
        }
        std::filesystem::create_directories(folder);
        std::ofstream out(std::filesystem::path(folder) / (name + ".events"));
        std::lock_guard lock(mutex_);
        for (const auto& e : events_)
            out << std::to_string(e.at) << "\t" << logging::level_name(e.level) << "\t" << one_line(e.message) << "\n";
    }

private:
    static std::string one_line(const std::string& text) {
        std::string out;
        for (const char ch : text) out += ch == '\n' ? std::string("\\n") : ch == '\r' ? std::string("\\r") : std::string(1, ch);
        return out;
    }

    std::shared_ptr<VirtualClock> clock_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace vellumir::testing::e2e
