// Cancellation, cancellable waits, the discovery budget, the retry status and the run stop.

#include "discovery_fixture.hpp"

#include "companions/runtime/errors.hpp"
#include "support/test_env.hpp"

#include <filesystem>

namespace vellumir::testing {
namespace {

// A 12 second wait is slept as 5, 5 and 2, with the cancel test before each slice. True comes back
// only when that test cut the wait short. A zero or negative wait has no slice, so it returns
// false even on a cancelled run.
TEST(CancellableSleep, SlicesAndCancellation) {
    struct Case {
        const char* name;
        double seconds;
        bool with_state;
        bool cancelled;
        bool expect_cut;
        std::vector<double> slices;
    };
    const Case cases[] = {
        {"zero on a cancelled run", 0, true, true, false, {}},
        {"negative on a cancelled run", -3, true, true, false, {}},
        {"cancelled before the first slice", 12, true, true, true, {}},
        {"live run", 12, true, false, false, {5, 5, 2}},
        {"no state ignores the flag", 12, false, true, false, {5, 5, 2}},
        {"fractional", 0.5, true, false, false, {0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each case, so that sleeps() holds this case's slices alone.
        ScopedFakeClock clock;
        auto state = std::make_shared<BackupState>();
        state->_cancelled = c.cancelled;
        // With a null state there is no flag to look at: the fourth table value decides only what
        // is set on a state that is then not passed.
        EXPECT_EQ(dd::_cancellable_sleep(c.seconds, c.with_state ? state : nullptr), c.expect_cut);
        EXPECT_EQ(clock->sleeps(), c.slices);
    }
}

TEST(CancellableSleep, CancelDuringLastSliceIsNotReported) {
    ScopedFakeClock clock;
    auto state = std::make_shared<BackupState>();
    int calls = 0;
    // Tested before each of the three slices; the cancel arrives after the last test.
    state->cancel_check = [&] { return ++calls > 3; };
    // The tests make calls 1, 2 and 3, all answered false. A fourth call would answer true, but
    // nothing asks again after the last slice.
    EXPECT_FALSE(dd::_cancellable_sleep(12, state));
    EXPECT_EQ(calls, 3);
    calls = 0;
    // Now the third call answers true, so two slices of 5 are slept and the closing 2 is not. The
    // clock was not reset, so they follow the first wait's 5, 5, 2.
    state->cancel_check = [&] { return ++calls > 2; };
    EXPECT_TRUE(dd::_cancellable_sleep(12, state));
    EXPECT_EQ(clock->sleeps(), (std::vector<double>{5, 5, 2, 5, 5}));
}

TEST(IsCancelled, FlagFirstThenCallable) {
    auto state = std::make_shared<BackupState>();
    EXPECT_FALSE(dd::_is_cancelled(state));
    bool asked = false;
    state->cancel_check = [&] {
        asked = true;
        return true;
    };
    EXPECT_TRUE(dd::_is_cancelled(state));
    EXPECT_TRUE(asked);
    asked = false;
    // With the flag set the callable must not be asked at all; asked staying false shows the order
    // of the two.
    state->_cancelled = true;
    EXPECT_TRUE(dd::_is_cancelled(state));
    EXPECT_FALSE(asked);
    // A failing host check is the caller's to see.
    state->_cancelled = false;
    state->cancel_check = []() -> bool { throw std::runtime_error("host gone"); };
    EXPECT_THROW(dd::_is_cancelled(state), std::runtime_error);
}

// Six hours are 21600 seconds. Exactly that much elapsed time still passes, and half a second more
// stops the run and removes the backup folder.
TEST(DiscoveryBudget, StopsOnlyWhenStrictlyOverSixHours) {
    ScopedFakeClock clock;
    ScopedLogCapture logs;
    TempDir dir;
    auto state = std::make_shared<BackupState>();
    const auto folder = dir / "backup";
    std::filesystem::create_directories(folder / "Feature Service");
    // A file beside the subfolder makes the folder non-empty, so the later removal has to be
    // recursive.
    write_file(folder / "Full_Log.log", "x");
    state->dirName = folder.string();
    Console console(*state);

    dd::_check_discovery_budget(state, "user enumeration");  // no start recorded
    // An elapsed time that crept above 21600 would stop the run, so this case needs a clock that
    // stands still between these two lines.
    state->discovery_start_time = wall_now() - 21600;
    dd::_check_discovery_budget(state, "user enumeration");
    EXPECT_TRUE(std::filesystem::exists(folder));

    state->discovery_start_time = wall_now() - 21600.5;
    try {
        // An empty step name is put into the text as it is, hence "Most recent step: ." in the
        // message. The 21600.5 seconds appear as 6.0 hours because of rounding to one decimal.
        dd::_check_discovery_budget(state, "");
        FAIL() << "expected the run to stop";
    } catch (const ConfigurationError& e) {
        const std::string expected =
            "Discovery waited on the portal for 6.0 hours (limit 6h), which points to a sustained portal problem, not "
            "a transient blip, so the backup was stopped. Most recent step: . Re-run later; if the portal is up, "
            "contact us for support.";
        EXPECT_EQ(e.message(), expected);
        EXPECT_TRUE(logs->has(expected, logging::CRITICAL));
        EXPECT_TRUE(console.has(expected));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(FailAndExit, UnremovableFolderIsLoggedAndTheErrorStillRaised) {
    ScopedLogCapture logs;
    TempDir dir;
    auto state = std::make_shared<BackupState>();
    // A folder inside a file cannot be removed: remove_all reports the failure.
    write_file(dir / "plain", "x");
    state->dirName = (dir / "plain" / "sub").string();
    Console console(*state);
    // The folder is cleaned up on the way to the throw, and a failed cleanup must not replace the
    // ConfigurationError that the caller waits for.
    EXPECT_THROW(dd::_fail_and_exit(state, "stop now"), ConfigurationError);
    EXPECT_TRUE(logs->has("Could not rmtree state.dirName during critical-error cleanup; orphan directory may remain.",
                          logging::DEBUG));
    // The console shows the stop message alone; the cleanup failure goes only to the debug log.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"stop now\n"});
}

struct RecordingWriter : StatusWriter {
    std::vector<std::string> phases;
    bool fail = false;
    void set_backup_dir(const std::string&, const std::string&) override {}
    void set_username(const std::string&) override {}
    void update(const std::optional<std::string>& phase, const std::optional<std::string>&,
                const std::optional<std::string>&) override {
        if (fail) throw std::runtime_error("status file locked");
        phases.push_back(phase.value_or("<none>"));
    }
};

TEST(RetryStatus, PublishesAndNeverFails) {
    ScopedLogCapture logs;
    auto state = std::make_shared<BackupState>();
    // No status_writer is set yet, and the call has to return quietly.
    dd::_set_retry_status(state, "ignored on an interactive run");

    auto writer = std::make_shared<RecordingWriter>();
    state->status_writer = writer;
    dd::_set_retry_status(state, "Retrying user enumeration (1/5, 1m wait)");
    EXPECT_EQ(writer->phases, std::vector<std::string>{"Retrying user enumeration (1/5, 1m wait)"});

    writer->fail = true;
    EXPECT_NO_THROW(dd::_set_retry_status(state, "it's waiting"));
    // The writer's exception ends as a debug line. The phase contains an apostrophe, and the
    // expected text has it in double quotes.
    EXPECT_TRUE(logs->has("status_writer.set_phase(\"it's waiting\") failed; GUI status may lag.", logging::DEBUG));
}

}  // namespace
}  // namespace vellumir::testing
