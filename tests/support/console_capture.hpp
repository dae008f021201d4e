#pragma once
// What a run printed to the console, caught through its standard-output hook. The hook holds the
// capture by shared_ptr: a worker the run abandoned keeps the run state and may print after the
// test that made the capture has ended, so the capture must not die with the test's fixture.

#include "companions/run/state.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir::testing {

class ConsoleCapture {
public:
    // A new capture, hung on `state`'s standard-output hook. `also` (optional) sees every line
    // first; it must own what it uses, for the same reason.
    static std::shared_ptr<ConsoleCapture> attach(BackupState& state, StdoutCallback also = nullptr) {
        auto capture = std::make_shared<ConsoleCapture>();
        state._stdout_callback = [capture, also = std::move(also)](const std::string& line) {
            if (also) also(line);
            capture->add(line);
        };
        return capture;
    }

    void add(const std::string& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    // Every printed text, in order, as printed.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The same without a line's final newline.
    std::vector<std::string> trimmed_lines() const {
        auto out = lines();
        for (auto& l : out)
            if (!l.empty() && l.back() == '\n') l.pop_back();
        return out;
    }
    // Everything printed, joined.
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vellumir::testing
