#pragma once
// A signed-in run with a backup folder for the detail-file operations, and helpers to read what
// they wrote and asked.

#include "harvest/harvest_fixture.hpp"

#include "companions/run/config.hpp"
#include "companions/runtime/clock.hpp"
#include "support/test_env.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vellumir::testing {

namespace fs = std::filesystem;

class DetailRun {
public:
    explicit DetailRun(FakeOrg org = auth_org(), bool is_agol = true) : run(std::move(org), is_agol) {
        run.state->dirName = (dir_.path() / "backup").string();
        fs::create_directories(run.state->dirName);
    }

    // Adds the item to the organization and answers it as the portal describes it.
    PortalItem add(FakeItem item) {
        const auto id = item.id;
        run.add_item(std::move(item));
        return fetch(id);
    }
    PortalItem fetch(const std::string& id) {
        auto item = *run.state->gis.get()->get_item(id);
        run->clear_requests();
        return item;
    }

    fs::path backup() const { return run.state->dirName; }
    // Every regular file below the backup folder, relative to it, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(backup()))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), backup()).generic_string());
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string read(const std::string& relative) const { return read_file(backup() / relative); }

    std::vector<FakeRequest> calls(const std::string& pattern) { return run.portal().requests(pattern); }

    HarvestRun run;
    BackupConfig config;

private:
    TempDir dir_{"vellumir-details"};
};

// The fake clock's time at each call of one endpoint, for tests of the waits between attempts.
// The endpoint answers `answer(n)` to its n-th call (from 0), or `answer` every time.
class CallTimes {
public:
    using Answer = std::function<FakeResponse(std::size_t call)>;
    CallTimes(FakePortal& portal, const std::string& path_regex, Answer answer) : data_(std::make_shared<Data>()) {
        // The route may outlive this object: it shares the record instead of pointing here.
        portal.add_route("GET", path_regex, [data = data_, answer = std::move(answer)](const FakeRequest&) {
            std::size_t n;
            {
                std::lock_guard lock(data->mutex);
                n = data->times.size();
                data->times.push_back(monotonic_now());
            }
            return answer(n);
        });
    }
    CallTimes(FakePortal& portal, const std::string& path_regex, FakeResponse answer)
        : CallTimes(portal, path_regex, [answer](std::size_t) { return answer; }) {}

    // Seconds between successive calls.
    std::vector<double> gaps() const {
        std::lock_guard lock(data_->mutex);
        std::vector<double> out;
        for (std::size_t i = 1; i < data_->times.size(); ++i) out.push_back(data_->times[i] - data_->times[i - 1]);
        return out;
    }
    std::size_t count() const {
        std::lock_guard lock(data_->mutex);
        return data_->times.size();
    }

private:
    struct Data {
        std::mutex mutex;
        std::vector<double> times;
    };
    std::shared_ptr<Data> data_;
};

// Log lines of token renewals asked under `label`.
inline std::size_t renewals(const LogCapture& logs, const std::string& label) {
    return logs.find("Create token called from source '" + label + "'").size();
}

}  // namespace vellumir::testing
