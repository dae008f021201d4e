// Process exit while detached workers still run: the globals they reach (clock, target-lock
// table, regexes, marker texts, memory cache, loggers) must outlive them. The child program
// returns from main while its workers sleep, lock, log and read those tables.

#include "host/child_process.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace vellumir::testing;

namespace {

constexpr int kRuns = 30;

TEST(ExitWhileWorking, DetachedWorkersNeverMeetFreedGlobals) {
    TempDir dir("vellumir-exit");
    for (int run = 0; run < kRuns; ++run) {
        const auto out = dir / "out.txt";
        const auto err = dir / "err.txt";
        ChildProcess child({VELLUMIR_EXIT_CHILD, dir.path().string()}, out, err);
        const int status = child.wait(std::chrono::seconds(20));
        const std::string errors = read_file(err);
        ASSERT_EQ(status, 0) << "run " << run << ":\n" << errors;
        ASSERT_EQ(errors.find("Sanitizer"), std::string::npos) << "run " << run << ":\n" << errors;
    }
}

}  // namespace
