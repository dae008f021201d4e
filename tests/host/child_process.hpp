#pragma once
// Runs a program of the build as a child process with its output in files, for tests that drive
// the command line. Each child is ended only through its own process id.
//
// The stop signals start at their defaults, in the test program and in every child it runs: a
// test started under nohup (SIGHUP ignored), or as a shell's background job (SIGINT ignored),
// would otherwise pass that on to the command, which keeps an ignored hang-up ignored by design.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

extern char** environ;

namespace vellumir::testing {

// The time a child running a whole backup of the sample organization gets: a run of about a
// minute under the sanitizers takes close to three at a load of 35 on 8 cores. The limit stays
// under the test's own (300 s; 600 s under ThreadSanitizer, which makes the command several times
// slower) so a hung child is stopped and its output shown instead of the test being killed.
inline std::chrono::seconds whole_run_limit() {
#if defined(__SANITIZE_THREAD__)
    return std::chrono::seconds(560);
#else
    return std::chrono::seconds(270);
#endif
}

// SIGHUP, SIGINT and SIGTERM.
inline sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, sig);
    return set;
}

// Puts the stop signals back to their default actions and unblocks them in this process.
inline void restore_default_stop_signals() {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) sigaction(sig, &defaults, nullptr);
    const sigset_t set = stop_signal_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Before the first test of any program that runs commands (a death test's child inherits it).
class DefaultStopSignals : public ::testing::Environment {
public:
    void SetUp() override { restore_default_stop_signals(); }
};
inline ::testing::Environment* const kDefaultStopSignals = ::testing::AddGlobalTestEnvironment(new DefaultStopSignals);

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> args, const std::filesystem::path& out_file, const std::filesystem::path& err_file) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The child starts with its stop signals at their defaults and no signal blocked, whatever
        // this process has.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        const sigset_t stops = stop_signal_set();
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attributes, &stops);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~ChildProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }

    // The exit status, or -1 when the process did not end within the limit.
    int wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                if (WIFEXITED(status)) return WEXITSTATUS(status);
                return 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs the programs started in its scope with `library` preloaded, writing its notes to `file`,
// which it reads from the variable `record_variable`. The address sanitizer's runtime then is not
// the first library loaded, which it accepts when told. The environment is changed while it
// lives: no other thread may read it meanwhile.
class ScopedPreload {
public:
    ScopedPreload(const char* library, const char* record_variable, const std::filesystem::path& file)
        : names_{"LD_PRELOAD", "ASAN_OPTIONS", record_variable} {
        for (const auto& name : names_)
            if (const char* value = std::getenv(name.c_str())) saved_.emplace_back(name, value);
        const char* asan = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS", ((asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0").c_str(), 1);
        ::setenv("LD_PRELOAD", library, 1);
        ::setenv(record_variable, file.c_str(), 1);
    }
    ~ScopedPreload() {
        for (const auto& name : names_) ::unsetenv(name.c_str());
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ScopedPreload(const ScopedPreload&) = delete;
    ScopedPreload& operator=(const ScopedPreload&) = delete;

private:
    std::vector<std::string> names_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

// The first line a child writes to `file` (a server's address), or empty when none comes within
// the limit. A sanitized build of a server linked against every library takes seconds to start on
// a busy machine.
inline std::string wait_for_first_line(const std::filesystem::path& file,
                                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const std::string text = read_file(file);
        if (const auto nl = text.find('\n'); nl != std::string::npos) return text.substr(0, nl);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

}  // namespace vellumir::testing
