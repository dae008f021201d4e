/*
 * Runs a Python helper script as a child process for as long as one object lives. The constructor
 * spawns the child and blocks until it prints its port as one line on standard output. After that
 * the two sides share only the temporary directory: messages() parses the .json files found there,
 * and wait_for() polls it. Destruction ends and reaps the child before the directory goes.
 */
#pragma once
// A real SMTP server on 127.0.0.1 for tests (aiosmtpd), started and stopped by the fixture that
// owns it. Each message it receives is kept as JSON: "from", "to", "login" and "data".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_env.hpp"

extern char** environ;

namespace vellumir::testing {

class SmtpSink {
public:
    SmtpSink(const std::string& user = "backup@example.com", const std::string& password = "")
        : dir_("smtp-sink") {
        const std::string script = (source_dir() / "tests" / "conductor" / "smtp_sink.py").string();
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"/usr/bin/python3", script, dir_.path().string(), user, password};
        // These pointers refer into the strings of args, so args must stay unchanged until
        // posix_spawn returns.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start the SMTP sink");
        }
        // The parent has closed its write end by now, so a child that exits without printing gives
        // end of file and an empty line, not a hang.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        // A constructor that throws never reaches the destructor, so the child is stopped here.
        if (line.empty()) {
            stop();
            throw std::runtime_error("the SMTP sink did not start");
        }
        port_ = std::stoi(line);
    }
    ~SmtpSink() { stop(); }
    SmtpSink(const SmtpSink&) = delete;
    SmtpSink& operator=(const SmtpSink&) = delete;

    int port() const { return port_; }

    // Every message received so far, in arrival order.
    std::vector<nlohmann::json> messages() const {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            if (e.path().extension() == ".json") files.push_back(e.path());
        // Directory iteration has no fixed order; arrival order comes from how the file names
        // sort.
        std::sort(files.begin(), files.end());
        std::vector<nlohmann::json> out;
        for (const auto& f : files) out.push_back(nlohmann::json::parse(read_file(f)));
        return out;
    }

    // Waits (up to five seconds) until at least `n` messages have arrived.
    std::vector<nlohmann::json> wait_for(std::size_t n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto got = messages();
        // On timeout the shorter list is returned without an error, so callers must check its
        // size.
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            got = messages();
        }
        return got;
    }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Makes a second call a no-op, so a reaped process id is never signalled.
        pid_ = -1;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace vellumir::testing
