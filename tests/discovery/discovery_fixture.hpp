#pragma once
// Shared pieces of the discovery tests: log and console capture, a run state signed in to a
// fake portal, and a token renewer that counts its calls.

#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "discovery/portal_access_detail.hpp"
#include "support/fake_portal.hpp"
#include "support/log_capture.hpp"
#include "support/org_listing_fakes.hpp"
#include "support/signed_in.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vellumir::testing {

namespace dd = vellumir::discovery::detail;

// Console lines the run printed through its standard-output hook.
class Console {
public:
    explicit Console(BackupState& state) : lines_(std::make_shared<Lines>()) {
        auto lines = lines_;
        state._stdout_callback = [lines](const std::string& text) {
            std::lock_guard lock(lines->mutex);
            lines->text.push_back(text);
        };
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->text;
    }
    bool has(const std::string& needle) const {
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> text;
    };
    std::shared_ptr<Lines> lines_;
};

// A status writer that ignores everything but the progress of long passes, which a test's
// subclass reads by overriding set_scan_progress.
class ProgressOnlyWriter : public StatusWriter {
public:
    void set_backup_dir(const std::string&, const std::string&) override {}
    void set_username(const std::string&) override {}
    void update(const std::optional<std::string>&, const std::optional<std::string>&,
                const std::optional<std::string>&) override {}
};

// Replaces the forced token renewal for the scope: each call answers a fresh valid token from
// the portal (or "" / an error when told so) and is counted with its source label.
class ScopedTokenRenewer {
public:
    enum class Mode { Fresh, Empty, Throw };
    explicit ScopedTokenRenewer(FakePortal& portal, Mode mode = Mode::Fresh) : data_(std::make_shared<Data>()) {
        data_->mode = mode;
        auto data = data_;
        dd::set_token_renewer([data, &portal](const dd::StatePtr&, const std::string& source) -> std::string {
            std::lock_guard lock(data->mutex);
            data->sources.push_back(source);
            if (data->mode == Mode::Throw) throw std::runtime_error("sign-in failed");
            if (data->mode == Mode::Empty) return "";
            data->issued.push_back(portal.issue_token("admin"));
            return data->issued.back();
        });
    }
    ~ScopedTokenRenewer() { dd::set_token_renewer({}); }
    ScopedTokenRenewer(const ScopedTokenRenewer&) = delete;
    ScopedTokenRenewer& operator=(const ScopedTokenRenewer&) = delete;

    std::vector<std::string> sources() const {
        std::lock_guard lock(data_->mutex);
        return data_->sources;
    }
    std::vector<std::string> issued() const {
        std::lock_guard lock(data_->mutex);
        return data_->issued;
    }

private:
    struct Data {
        std::mutex mutex;
        Mode mode = Mode::Fresh;
        std::vector<std::string> sources;
        std::vector<std::string> issued;
    };
    std::shared_ptr<Data> data_;
};

inline FakeOrg admin_org() {
    FakeOrg org;
    org.self = {{"id", "Org0123456789abc"}, {"name", "Test Org"}, {"isPortal", false}};
    FakeUser admin;
    admin.username = "admin";
    admin.password = "pw";
    admin.role = "org_admin";
    org.users.push_back(admin);
    return org;
}

// Sum of the fake clock's sleeps since `from` entries were recorded.
inline double slept_since(FakeClock& clock, std::size_t from) {
    const auto s = clock.sleeps();
    double total = 0;
    for (std::size_t i = from; i < s.size(); ++i) total += s[i];
    return total;
}

}  // namespace vellumir::testing
