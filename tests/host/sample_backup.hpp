#pragma once
// `vellumir backup` against the sample organization served in the test's own process over HTTPS,
// so that a test can read the portal's state once the run has ended.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/child_process.hpp"
#include "support/fake_portal.hpp"
#include "support/sample_org_fakes.hpp"
#include "support/test_env.hpp"

namespace vellumir::testing {

// The sample portal's endpoints, as the sample portal program serves them.
struct SamplePortal {
    FakePortal portal{FakeOrg::load(source_dir() / "examples" / "sample-org.json"), {.https = true}};
    SampleOrgFakes fakes{portal};
    FakeTiles& tiles = fakes.tiles;
};

// What one run left: its exit status (-1 when it did not end in time), its console, and the one
// backup folder it made (empty unless it made exactly one).
struct SampleBackup {
    int status = -1;
    std::string out, err;
    std::filesystem::path folder;
};

inline std::filesystem::path sample_config() { return source_dir() / "examples" / "sample-portal.json"; }

// The environment of a run against the sample portal: the update check kept on loopback (nothing
// listens on port 9) and the test CA trusted.
struct SampleRunEnvironment {
    SampleRunEnvironment() {
        setenv("VELLUMIR_UPDATE_FEED", "http://127.0.0.1:9/none", 1);
        setenv("SSL_CERT_FILE", (test_ca_dir() / "ca.pem").c_str(), 1);
    }
    ~SampleRunEnvironment() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("VELLUMIR_UPDATE_FEED");
    }
    SampleRunEnvironment(const SampleRunEnvironment&) = delete;
    SampleRunEnvironment& operator=(const SampleRunEnvironment&) = delete;
};

// `vellumir backup` with the sample configuration (or `config`) against `sample`, saving under
// `tmp`, with `sets` as further "--set" options; its output goes to "out.txt" and "err.txt" in `tmp`.
inline std::unique_ptr<ChildProcess> start_sample_backup(const TempDir& tmp, const SamplePortal& sample,
                                                         const std::vector<std::string>& sets = {},
                                                         const std::filesystem::path& config = sample_config()) {
    const auto save = tmp.path() / "backups";
    std::filesystem::create_directories(save);
    std::vector<std::string> args = {std::string(VELLUMIR_BINARY_DIR) + "/bin/vellumir", "backup",
                                     "--config", config.string(),
                                     "--set", "portal_url=" + sample.portal.base_url(),
                                     "--set", "save_path=" + save.string(),
                                     "--set", "thread_count=64"};
    for (const auto& s : sets) args.insert(args.end(), {"--set", s});
    // A state folder of the run's own, unless the test chose one: a token kept by another test's
    // run (a portal on the same port) would stand in for the configuration's.
    const bool own_state = std::getenv("STATE_DIRECTORY") == nullptr;
    if (own_state) setenv("STATE_DIRECTORY", (tmp.path() / "state").c_str(), 1);
    auto child = std::make_unique<ChildProcess>(args, tmp.path() / "out.txt", tmp.path() / "err.txt");
    if (own_state) unsetenv("STATE_DIRECTORY");
    return child;
}

// What a run started by start_sample_backup left, once it ended with `status`.
inline SampleBackup sample_backup_result(const TempDir& tmp, int status) {
    namespace fs = std::filesystem;
    SampleBackup run;
    run.status = status;
    run.out = read_file(tmp.path() / "out.txt");
    run.err = read_file(tmp.path() / "err.txt");
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(tmp.path() / "backups"))
        if (e.is_directory()) folders.push_back(e.path());
    if (folders.size() == 1) run.folder = folders[0];
    return run;
}

// Runs `vellumir backup` with the sample configuration (or `config`) against `sample`, saving
// under `tmp`, with `sets` as further "--set" options.
inline SampleBackup run_sample_backup(const TempDir& tmp, const SamplePortal& sample, const std::vector<std::string>& sets = {},
                                      const std::filesystem::path& config = sample_config()) {
    const SampleRunEnvironment environment;
    int status = -1;
    {
        const auto child = start_sample_backup(tmp, sample, sets, config);
        status = child->wait(whole_run_limit());
    }
    return sample_backup_result(tmp, status);
}

}  // namespace vellumir::testing
