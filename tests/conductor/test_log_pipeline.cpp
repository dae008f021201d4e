// Log routing by thread and the per-run "Full_Log.log" pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "companions/run/state.hpp"
#include "companions/runtime/threads.hpp"
#include "conductor/log_pipeline.hpp"
#include "support/test_env.hpp"

namespace vellumir::conductor {
namespace {

using vellumir::testing::read_file;
using vellumir::testing::TempDir;

// Keeps messages in the order they are emitted. Both methods take the mutex, and snapshot()
// returns a copy, so a test can compare it while other threads might still emit.
class Capture : public logging::Handler {
public:
    void emit(const logging::LogRecord& r) override {
        std::lock_guard lock(m);
        messages.push_back(r.message);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return messages;
    }
    std::mutex m;
    std::vector<std::string> messages;
};

// Builds a record with a chosen thread id, which lets one test thread play several threads without
// starting them. Routing goes by this id, while the name only labels the unrouted counts.
logging::LogRecord record_from(std::uint64_t thread_id, std::string thread_name, std::string message) {
    logging::LogRecord r;
    r.thread_id = thread_id;
    r.thread_name = std::move(thread_name);
    r.message = std::move(message);
    r.created = std::chrono::system_clock::now();
    return r;
}

// The routing handler is process-wide; each test unregisters what it registered and drains
// the counters first so that tests do not see each other's counts.
class Routing : public ::testing::Test {
protected:
    void SetUp() override {
        routing = RoutingHandler::get_instance();
        routing->consume_unrouted_stats();
    }
    // gtest runs this after a failed assertion too, so no route is left behind to change the
    // fallback seen by the next test. Not every test registers both runs, so unregistering an
    // unknown one has to be harmless.
    void TearDown() override {
        routing->unregister_backup(run_a);
        routing->unregister_backup(run_b);
        routing->consume_unrouted_stats();
    }
    std::shared_ptr<RoutingHandler> routing;
    // A run is identified by its handler pointer: the one passed when registering is the one that
    // unregistering must be given. The fixture is rebuilt for each test, so both start with no
    // messages.
    std::shared_ptr<Capture> run_a = std::make_shared<Capture>();
    std::shared_ptr<Capture> run_b = std::make_shared<Capture>();
};

// Walks through the three cases for a record from an unknown thread. With no run registered it is
// neither delivered nor counted, with one run it goes there as a fallback, and with two it is
// dropped because its owner cannot be told.
TEST_F(Routing, UnregisteredRecordsFallBackToTheOnlyRunOrAreDroppedAndCounted) {
    const std::uint64_t stranger = 9'000'001;
    routing->emit(record_from(stranger, "lonely", "nobody registered"));
    auto stats = routing->consume_unrouted_stats();
    EXPECT_EQ(stats.fallbacks, 0);
    EXPECT_EQ(stats.drops, 0);
    EXPECT_TRUE(stats.by_thread.empty());

    routing->register_thread(9'000'010, run_a);
    routing->register_thread(9'000'011, run_a);  // one run on two threads is still one run
    routing->emit(record_from(stranger, "worker", "to the only run"));
    routing->emit(record_from(stranger, "", "nameless"));
    EXPECT_EQ(run_a->snapshot(), (std::vector<std::string>{"to the only run", "nameless"}));

    // From here two runs are registered, so the same stranger that reached run_a above no longer
    // reaches either. The record from 9'000'020 has its own route and is not counted.
    routing->register_thread(9'000'020, run_b);
    routing->emit(record_from(stranger, "worker", "ambiguous"));
    routing->emit(record_from(9'000'020, "b-thread", "own run"));
    EXPECT_EQ(run_a->snapshot().size(), 2u);
    EXPECT_EQ(run_b->snapshot(), std::vector<std::string>{"own run"});

    stats = routing->consume_unrouted_stats();
    EXPECT_EQ(stats.fallbacks, 2);
    EXPECT_EQ(stats.drops, 1);
    // "worker" was counted once as a fallback and once as a drop, which makes 2; the record with
    // an empty name is listed under "?". Comparing vectors checks the order of the entries as
    // well.
    const std::vector<std::pair<std::string, long>> expected{{"worker", 2}, {"?", 1}};
    EXPECT_EQ(stats.by_thread, expected);
    // Reading the counters also resets them, so a second read right away finds zeros.
    auto again = routing->consume_unrouted_stats();
    EXPECT_EQ(again.fallbacks + again.drops, 0);
    EXPECT_EQ(stats.fallbacks, 2);  // the first snapshot keeps its values
}

TEST_F(Routing, ReRegistrationMovesAThreadAndUnregisterRemovesOnlyThatRun) {
    routing->register_thread(9'100'001, run_a);
    routing->register_thread(9'100'002, run_b);
    // A thread id has one route at a time, so this replaces the route to run_a instead of adding a
    // second receiver.
    routing->register_thread(9'100'001, run_b);
    routing->emit(record_from(9'100'001, "t", "moved"));
    EXPECT_TRUE(run_a->snapshot().empty());
    EXPECT_EQ(run_b->snapshot(), std::vector<std::string>{"moved"});

    // Gives run_a a route again, since its only thread has moved away; without it the step below
    // could not show that removing run_b leaves run_a alone.
    routing->register_thread(9'100'003, run_a);
    routing->unregister_backup(run_b);
    routing->unregister_backup(run_b);  // a second call changes nothing
    routing->emit(record_from(9'100'003, "t", "still a"));
    EXPECT_EQ(run_a->snapshot(), std::vector<std::string>{"still a"});
}

TEST_F(Routing, UnregisteringAThreadDropsItsRouteOnlyWhileItLeadsToThatRun) {
    routing->register_thread(9'200'001, run_a);
    routing->unregister_thread(9'200'001, run_b);  // another run's thread now: the route stays
    routing->emit(record_from(9'200'001, "t", "still routed"));
    EXPECT_EQ(run_a->snapshot(), std::vector<std::string>{"still routed"});
    EXPECT_TRUE(routing->has_route(9'200'001));

    routing->unregister_thread(9'200'001, run_a);
    EXPECT_FALSE(routing->has_route(9'200'001));
    routing->unregister_thread(9'200'001, run_a);  // a second call changes nothing
    EXPECT_FALSE(routing->has_route(9'200'001));
}

// Each thread writes only its own slot of the presized vector, so no lock is needed, and the joins
// make the results visible before they are compared.
TEST(RoutingInstance, ConcurrentFirstRequestsShareOneInstanceAttachedOnce) {
    std::vector<std::shared_ptr<RoutingHandler>> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = RoutingHandler::get_instance(); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
    // Compares addresses through the base class, as the root logger holds its handlers by that
    // type. A second entry for the same handler would pass each root record to it twice.
    int attached = 0;
    for (const auto& h : logging::root().handlers())
        if (h.get() == static_cast<logging::Handler*>(seen[0].get())) ++attached;
    EXPECT_EQ(attached, 1);
}

// Splits text at newlines. A final newline adds no empty entry, so "a\nb\n" gives a and b, while
// an empty line in the middle is kept. Text after the last newline still counts as a line, and
// empty text gives no lines.
std::vector<std::string> log_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(LogPipeline, ThresholdsLineFormatEscapesAndAppend) {
    TempDir dir;
    // The file exists before logging is set up, so a handler that truncated it would lose
    // lines[0].
    vellumir::testing::write_file(dir / "Full_Log.log", "earlier line\n");
    BackupState state;
    auto setup = _setup_logging(dir.path().string(), state);
    auto& root = logging::root();
    root.debug("debug is below the threshold");
    // The pool logger has a stricter threshold than the root: info is dropped here, although root
    // info lines do reach the file in the tests below.
    logging::get_logger(logging::kConnectionPoolLogger).info("pool info is filtered");
    logging::get_logger(logging::kConnectionPoolLogger).error("pool error passes");
    // A lone 0xff byte is not valid UTF-8. The file must hold the four characters \xff in its
    // place, which is why the expected literal doubles the backslash.
    logging::get_logger("harvest").warning(std::string("bad byte \xff here"));
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // Has to be called inside the catch block, because the traceback text comes from the
        // exception being handled and is not passed in.
        root.exception("with trace");
    }
    // Records pass through a queue to a listener, so the file is read only after shutdown. The
    // record logged next must not appear, which the count of five lines confirms.
    _shutdown_logging(setup.listener, setup.file_handler, setup.logger, std::nullopt, setup.queue_handler);
    root.info("after shutdown");
    EXPECT_FALSE(setup.file_handler->is_open());

    const auto lines = log_lines(read_file(dir / "Full_Log.log"));
    // ASSERT stops the test here on a wrong count, so the indexing below stays in range.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "earlier line");
    // The timestamp takes 23 characters: 10 for the date, 1 space and 12 for the time with
    // milliseconds. The traceback line carries no such prefix and is compared whole.
    EXPECT_EQ(lines[1].substr(23), " - ERROR - pool error passes");
    EXPECT_EQ(lines[2].substr(23), " - WARNING - bad byte \\xff here");
    EXPECT_EQ(lines[3].substr(23), " - ERROR - with trace");
    EXPECT_EQ(lines[4], "Traceback: std::runtime_error: boom");
    // "YYYY-MM-DD HH:MM:SS,mmm"
    EXPECT_EQ(lines[1][4], '-');
    EXPECT_EQ(lines[1][10], ' ');
    EXPECT_EQ(lines[1][19], ',');

    // A second shutdown with the same pieces raises nothing and adds nothing.
    const auto size_before = read_file(dir / "Full_Log.log").size();
    _shutdown_logging(setup.listener, setup.file_handler, setup.logger, std::nullopt, setup.queue_handler);
    _shutdown_logging(nullptr, nullptr);
    EXPECT_EQ(read_file(dir / "Full_Log.log").size(), size_before);
}

// Throws for the message "poison" alone, before taking the lock, and keeps the others.
class FailingOnce : public logging::Handler {
public:
    void emit(const logging::LogRecord& r) override {
        if (r.message == "poison") throw std::runtime_error("disk said no");
        std::lock_guard lock(m);
        written.push_back(r.message);
    }
    std::mutex m;
    std::vector<std::string> written;
};

TEST(LogPipeline, AFailedWriteDoesNotStopTheListener) {
    auto queue = std::make_shared<LogQueue>();
    auto sink = std::make_shared<FailingOnce>();
    ResilientListener listener(queue, {sink});
    listener.start();
    for (const char* m : {"one", "poison", "two"}) queue->put(record_from(1, "t", m));
    // Stopping handles what is still queued before it returns, so written can then be read without
    // the lock. Finding "two" proves that the loop went on after the exception; the poisoned
    // record is lost, not retried.
    listener.stop();
    EXPECT_EQ(sink->written, (std::vector<std::string>{"one", "two"}));
}

TEST(LogPipeline, TwoRunsOnTwoThreadsWriteOnlyTheirOwnLinesAndCountStrangers) {
    TempDir dir_a, dir_b;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, strangers_done{false};
    // Body of one run. The setup call also routes the calling thread to this run, so the main
    // lines below need no registration of their own.
    auto run = [&](const TempDir& dir, const std::string& tag) {
        auto state = std::make_shared<BackupState>();
        auto setup = _setup_logging(dir.path().string(), *state);
        // A worker of this run registers itself before logging.
        auto worker = start_named_thread(tag + "-worker", [state, tag] {
            // Must come before the first log call: with both runs open, an unregistered worker's
            // lines would be dropped as ambiguous and the count of 100 would fail.
            state->register_log_thread();
            for (int i = 0; i < 50; ++i) logging::get_logger("worker").info(tag + " worker line");
        });
        // Raised only after setup, so once it reaches 2 both runs are registered.
        ++ready;
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) logging::root().info(tag + " main line");
        // After this join the run still waits for the stranger before shutting down. If one run
        // closed earlier, the stranger's record would go to the remaining run as a fallback
        // instead of being dropped.
        worker.join();
        while (!strangers_done) std::this_thread::yield();
        _shutdown_logging(setup.listener, setup.file_handler, setup.logger, std::nullopt, setup.queue_handler);
    };
    std::thread a(run, std::cref(dir_a), "A");
    std::thread b(run, std::cref(dir_b), "B");
    while (ready < 2) std::this_thread::yield();
    go = true;
    auto stranger = start_named_thread("stranger", [] { logging::root().info("from nobody's thread"); });
    stranger.join();
    strangers_done = true;
    a.join();
    b.join();

    const std::string log_a = read_file(dir_a / "Full_Log.log");
    const std::string log_b = read_file(dir_b / "Full_Log.log");
    // The trailing space in each tag matches the start of "A main line" and "A-worker" is a thread
    // name, not part of the text.
    for (const auto& [log, own, other] : {std::tuple{log_a, "A ", "B "}, std::tuple{log_b, "B ", "A "}}) {
        int own_lines = 0;
        for (const auto& line : log_lines(log)) {
            EXPECT_EQ(line.find(std::string(" - INFO - ") + other), std::string::npos) << line;
            EXPECT_EQ(line.find("from nobody's thread"), std::string::npos) << line;
            if (line.find(std::string(" - INFO - ") + own) != std::string::npos) ++own_lines;
        }
        // 50 lines from the run's own thread plus 50 from its worker.
        EXPECT_EQ(own_lines, 100);
    }
    // The first run to shut down reports the dropped stranger record in its own log.
    const std::string summary =
        "Log routing: 0 record(s) from unregistered threads were written via single-backup fallback; 1 dropped as "
        "ambiguous during simultaneous backups. By thread: {'stranger': 1}";
    // Reporting uses up the shared counters, so the run that closes second has nothing left to
    // report. Which one closes first is not fixed, hence the check that exactly one file has the
    // summary.
    const bool in_a = log_a.find(summary) != std::string::npos;
    const bool in_b = log_b.find(summary) != std::string::npos;
    EXPECT_TRUE(in_a != in_b) << log_a << "\n----\n" << log_b;
}

// A run starts a short thread for every timed call: each one's route and id must go with it,
// while what it logged still reaches the run's file.
TEST(LogPipeline, ThreadsThatEndedLeaveNoRouteAndOnlyLiveThreadsStayRegistered) {
    TempDir dir;
    auto routing = RoutingHandler::get_instance();
    auto state = std::make_shared<BackupState>();
    auto setup = _setup_logging(dir.path().string(), *state);
    routing->consume_unrouted_stats();  // counts left by earlier tests are not this run's
    const auto run_thread = logging::current_thread_id();

    // Zero means that the long worker has not stored its id yet; the loop further down waits for
    // it to change.
    std::atomic<std::uint64_t> live_id{0};
    std::atomic<bool> live_may_end{false};
    auto live = start_named_thread("long-worker", [&, state] {
        state->register_log_thread();
        live_id = logging::current_thread_id();
        while (!live_may_end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    constexpr int kShortThreads = 300;
    std::vector<std::uint64_t> ended(kShortThreads);
    for (int i = 0; i < kShortThreads; ++i) {
        // The body registers but never unregisters, so the cleanup has to come with the end of the
        // thread and be complete when join returns. Joining inside the loop means that one short
        // thread runs at a time.
        start_named_thread("timed-call", [&, state, i] {
            state->register_log_thread();
            ended[static_cast<std::size_t>(i)] = logging::current_thread_id();
            logging::root().info(fmt::format("short line {}", i));
        }).join();
    }
    while (live_id == 0) std::this_thread::yield();

    for (auto id : ended) EXPECT_FALSE(routing->has_route(id)) << id;
    EXPECT_TRUE(routing->has_route(run_thread));
    EXPECT_TRUE(routing->has_route(live_id));
    // An exact match: of 302 registered threads only the run's own and the long worker remain, so
    // the 300 short ones left no id behind.
    EXPECT_EQ(state->log_thread_ids->get(), (std::set<std::uint64_t>{run_thread, live_id}));

    live_may_end = true;
    live.join();
    EXPECT_FALSE(routing->has_route(live_id));
    EXPECT_EQ(state->log_thread_ids->get(), std::set<std::uint64_t>{run_thread});
    _shutdown_logging(setup.listener, setup.file_handler, setup.logger, std::nullopt, setup.queue_handler);

    const std::string log = read_file(dir / "Full_Log.log");
    int short_lines = 0;
    for (const auto& line : log_lines(log))
        if (line.find(" - INFO - short line ") != std::string::npos) ++short_lines;
    // Losing its route must not cost an ended thread the lines it had already logged, so all 300
    // are expected after shutdown.
    EXPECT_EQ(short_lines, kShortThreads);
    // Each thread registered before logging, so nothing was counted as unrouted, and with zero
    // counts no summary is written.
    EXPECT_EQ(log.find("Log routing:"), std::string::npos) << log;
}

}  // namespace
}  // namespace vellumir::conductor
