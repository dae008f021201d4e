// The error log: redacted one-line entries, appended safely, never failing its caller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/error_log.hpp"
#include "support/test_env.hpp"

namespace vellumir {
namespace {

using testing::TempDir;

// Splits the log into one string per entry. getline drops each newline, and the one that ends the
// file adds no empty string, so the size of the result is the number of entries.
std::vector<std::string> log_file_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Points the temporary folder (the fallback) at a scratch folder for the test's lifetime.
class ErrorLog : public ::testing::Test {
protected:
    // Keeps the caller's TMPDIR before replacing it, since TearDown() has to put back the same
    // value.
    void SetUp() override {
        if (const char* t = std::getenv("TMPDIR")) previous_tmp_ = t;
        ::setenv("TMPDIR", fallback_.path().c_str(), 1);
    }
    void TearDown() override {
        if (previous_tmp_) ::setenv("TMPDIR", previous_tmp_->c_str(), 1);
        else ::unsetenv("TMPDIR");
        // The save path outlives the fixture object, so it is cleared here. The fallback test
        // starts without setting one and expects the temporary folder.
        set_error_log_save_path("");
    }
    // Two separate folders, so that a test can tell whether an entry went to the save path or to
    // the fallback.
    TempDir save_;
    TempDir fallback_;
    // Empty when TMPDIR was not set at all; TearDown() then unsets it instead of setting it to an
    // empty value.
    std::optional<std::string> previous_tmp_;
};

TEST_F(ErrorLog, AppendsRedactedTimestampedLines) {
    // The fake clock does not move between the writes, so a single expected stamp fits all three
    // entries.
    ScopedFakeClock clock;
    set_error_log_save_path(save_.path().string());
    EXPECT_EQ(error_log_path(), save_ / "error_log.txt");

    write_error_log("Configuration error: bad URL https://h/x?token=abc123", "Acme Org");
    // The newline inside this message must come out as " | ". Left as it is, it would split the
    // entry and the file would hold four lines instead of three.
    write_error_log("Fatal backup error: Traceback\nline two", "Acme Org");
    write_error_log("no org given");

    // The expected stamp is built from the same fake time, in local time to whole seconds.
    const std::time_t t = static_cast<std::time_t>(clock->time());
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);

    const auto lines = log_file_lines(save_ / "error_log.txt");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(stamp) + " [Acme Org] Configuration error: bad URL https://h/x?token=<redacted>");
    EXPECT_EQ(lines[1], std::string(stamp) + " [Acme Org] Fatal backup error: Traceback | line two");
    EXPECT_EQ(lines[2], std::string(stamp) + " [-] no org given");
}

TEST_F(ErrorLog, FallsBackToTheTemporaryFolderAndNeverThrows) {
    // Unset: the temporary folder.
    EXPECT_EQ(error_log_path(), fallback_ / "error_log.txt");
    EXPECT_NO_THROW(write_error_log("first", "Org"));

    // A save path that cannot hold the file (it is a file itself): the entry still lands.
    testing::write_file(save_ / "not-a-folder", "x");
    // No file can be created below a path that is itself a regular file, so "second" has to land
    // in the fallback, next to "first".
    set_error_log_save_path((save_ / "not-a-folder").string());
    EXPECT_NO_THROW(write_error_log("second", "Org"));

    const auto lines = log_file_lines(fallback_ / "error_log.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[Org] first"), std::string::npos);
    EXPECT_NE(lines[1].find("[Org] second"), std::string::npos);
}

// Eight threads write 50 entries each, so 400 whole lines are expected. A torn entry would change
// the count or leave a line that does not end in the full 300-character body; for a line shorter
// than the body, substr() throws, which fails the test too.
TEST_F(ErrorLog, ConcurrentWritersNeverInterleave) {
    set_error_log_save_path(save_.path().string());
    const std::string body(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &body] {
            for (int i = 0; i < 50; ++i) write_error_log("writer " + std::to_string(t) + " " + body, "Org");
        });
    for (auto& th : threads) th.join();
    const auto lines = log_file_lines(save_ / "error_log.txt");
    ASSERT_EQ(lines.size(), 400u);
    for (const auto& l : lines) EXPECT_EQ(l.substr(l.size() - body.size()), body);
}

}  // namespace
}  // namespace vellumir
