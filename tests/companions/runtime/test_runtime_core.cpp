// The replaceable clock, named threads and the log framework.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/threads.hpp"

namespace vellumir {
namespace {

TEST(Clock, FakeClockAdvancesOnSleepAndInterruptibleSleepStopsEarly) {
    ScopedFakeClock fake(0);
    const double t0 = monotonic_now();
    sleep_for(1200);
    EXPECT_DOUBLE_EQ(monotonic_now() - t0, 1200);

    int polls = 0;
    // The stop condition is asked before each slice. Three refusals are each followed by 5 s of
    // sleep and the fourth call stops it, so 15 of the 60 seconds pass.
    const bool stopped = sleep_interruptible(60, 5, [&] { return ++polls == 4; });
    EXPECT_TRUE(stopped);
    EXPECT_DOUBLE_EQ(monotonic_now() - t0, 1200 + 15);  // three 5 s slices before the stop

    // Never stopped, 12 s are slept as 5, 5 and 2.
    const bool stopped2 = sleep_interruptible(12, 5, [] { return false; });
    EXPECT_FALSE(stopped2);
    auto sleeps = fake->sleeps();
    ASSERT_GE(sleeps.size(), 3u);
    EXPECT_DOUBLE_EQ(sleeps.back(), 2);  // the last slice is cut to what is left
}

// Linux keeps at most 15 characters of a thread's name. This one has 24, so it can only be read
// back whole if it is also stored elsewhere.
TEST(Threads, NamesLongerThanTheSystemLimitAreKept) {
    std::string seen;
    // The thread writes `seen` and the test reads it only after join(), so no lock is needed.
    auto t = start_named_thread("capability-reset-sweeper", [&] { seen = current_thread_name(); });
    t.join();
    EXPECT_EQ(seen, "capability-reset-sweeper");
}

class CaptureHandler : public logging::Handler {
public:
    void emit(const logging::LogRecord& r) override {
        // Handlers can be called from several threads at once, and the lock keeps the growing
        // vector consistent.
        std::lock_guard lock(m);
        records.push_back(r);
    }
    std::mutex m;
    std::vector<logging::LogRecord> records;
};

TEST(Logging, ThresholdsOfRootAndNamedLoggersDecideWhatHandlersSee) {
    // Shared with the root logger, so the records can still be read after the handler is removed.
    auto capture = std::make_shared<CaptureHandler>();
    logging::root().add_handler(capture);
    logging::root().set_level(logging::INFO);
    // A named logger's own level applies before the root's handlers see a record: the pool's info
    // is dropped although the root lets INFO through. With the root's debug dropped as well, three
    // of the five records arrive.
    logging::get_logger(logging::kConnectionPoolLogger).set_level(logging::ERROR);

    logging::root().debug("below");
    logging::get_logger("component").info("from component");
    logging::get_logger(logging::kConnectionPoolLogger).info("pool info");
    logging::get_logger(logging::kConnectionPoolLogger).error("pool error");
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // Has to be called inside the catch block, where the current exception can still be found
        // and described in exc_text.
        logging::root().exception("failed");
    }
    // Removed before the checks, because a failing ASSERT returns at once and would leave the
    // handler attached for later tests.
    logging::root().remove_handler(capture);

    ASSERT_EQ(capture->records.size(), 3u);
    EXPECT_EQ(capture->records[0].message, "from component");
    EXPECT_EQ(capture->records[1].message, "pool error");
    ASSERT_TRUE(capture->records[2].exc_text.has_value());
    EXPECT_NE(capture->records[2].exc_text->find("std::runtime_error: boom"), std::string::npos);
    EXPECT_EQ(capture->records[0].thread_id, logging::current_thread_id());
}

TEST(Logging, LineFormatHasMillisecondsAndLevelName) {
    logging::LogRecord r;
    r.level = logging::WARNING;
    r.message = "hello";
    // The last three digits are the milliseconds: 42 must be padded to ",042".
    r.created = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'042));
    const std::string line = logging::format_line(r);
    // "YYYY-MM-DD HH:MM:SS,mmm - WARNING - hello"
    ASSERT_EQ(line.size(), 23u + std::string(" - WARNING - hello").size());
    // Date and time take 19 characters and the milliseconds four more, so the rest starts at 23.
    // The date itself is not compared.
    EXPECT_EQ(line.substr(19, 4), ",042");
    EXPECT_EQ(line.substr(23), " - WARNING - hello");
}

}  // namespace
}  // namespace vellumir
