#include "support/auth_fakes.hpp"

#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/state_files.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "support/test_env.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace vellumir::testing {

FakeOrg auth_org() {
    FakeOrg org;
    org.self = {{"id", "ORG1"}, {"name", "Test Org"}, {"isPortal", false}, {"currentVersion", "11.3"}};
    org.users.push_back({.username = "admin", .password = kAdminPassword, .role = "org_admin", .fullName = "Ada"});
    org.users.push_back({.username = "alice", .password = "alice-pw-7", .role = "org_user", .fullName = "Alice"});
    org.refresh_tokens.push_back({kStoredRefreshToken, "admin", kClientId});
    return org;
}

OnlinePortal::OnlinePortal(FakeOrg org) : OnlinePortal(std::move(org), FakePortal::Options{.https = true}) {}

OnlinePortal::OnlinePortal(FakeOrg org, FakePortal::Options options)
    : portal_(std::make_unique<FakePortal>(std::move(org), (options.https = true, options))),
      previous_(auth::online_endpoints()) {
    // One-off sessions (the headless sign-in, the OAuth client) take these process defaults.
    set_default_ca_bundle((test_ca_dir() / "ca.pem").string());
    add_default_resolve(portal_->resolve_entry(kOrgHost));
    add_default_resolve(portal_->resolve_entry(kPublicHost));
    auth::set_online_endpoints({.portal_base_url = public_url(), .domain = "arcgis.com", .org_suffix = ".maps.arcgis.com"});
}

OnlinePortal::~OnlinePortal() { auth::set_online_endpoints(previous_); }

std::string OnlinePortal::org_url() const { return portal_->root_url(kOrgHost); }
std::string OnlinePortal::public_url() const { return portal_->root_url(kPublicHost); }
std::string OnlinePortal::portal_url() const { return portal_->base_url("127.0.0.1"); }

std::shared_ptr<BackupState> OnlinePortal::make_state(bool is_agol) const {
    auto state = std::make_shared<BackupState>();
    state->session = std::make_shared<HttpSession>(8);
    state->is_agol = is_agol;
    state->portal_url = is_agol ? org_url() : portal_url();
    state->username = "admin";
    return state;
}

namespace {

// The last reason a probe failed, so a failing test says what the store answered.
std::string last_probe_error;

bool store_answers() {
    try {
        store_secret("vellumir-test-probe", "probe", "ok");
        const bool ok = get_secret("vellumir-test-probe", "probe") == std::optional<std::string>("ok");
        delete_secret("vellumir-test-probe", "probe");
        if (!ok) last_probe_error = "the probe secret did not read back";
        return ok;
    } catch (const CredentialStoreError& e) {
        last_probe_error = e.what();
        return false;
    }
}

// Polls the store for up to 30 s: on a loaded machine a fresh daemon takes seconds to answer.
bool store_answers_within_30s() {
    for (int i = 0; i < 1500; ++i) {
        reset_credential_store_connection();
        if (store_answers()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts the keyring daemon with a keyring of its own under a fresh data folder, in place of one
// the bus may have started on demand without a usable keyring; the daemon ends with the bus. This keyring version cannot create a login keyring with an empty
// password without a prompt, so a fixed test password unlocks it.
bool start_keyring_daemon() {
    static const auto data_home = std::filesystem::temp_directory_path() / ("vellumir-keyring-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_home / "keyrings");
    int in[2];
    if (::pipe(in) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env_store.emplace_back(*e);
    env_store.push_back("XDG_DATA_HOME=" + data_home.string());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = "gnome-keyring-daemon", a1 = "--replace", a2 = "--unlock", a3 = "--components=secrets";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return false;
    }
    const std::string password = "vellumir-test-keyring";
    (void)!::write(in[1], password.data(), password.size());
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);  // the daemon forks; this process returns once it is up
    return store_answers_within_30s();
}

}  // namespace

std::optional<std::string> ensure_secret_service() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return std::string("No D-Bus session bus: run the tests inside dbus-run-session to reach a Secret Service");
    // Test processes run side by side on one bus: the first starts the daemon and leaves a mark;
    // the others must never replace it (that would cut a running test off), so they wait for it.
    const auto bus = std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    const auto tag = std::to_string(std::hash<std::string>{}(bus));
    const auto dir = std::filesystem::temp_directory_path();
    const auto mark = dir / ("vellumir-test-keyring-" + tag + ".up");
    const int fd = ::open((dir / "vellumir-test-keyring.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    bool ready = false;
    if (std::filesystem::exists(mark)) {
        // The first process's daemon may still be starting on a loaded machine.
        ready = store_answers_within_30s();
    } else {
        // Every probe happens under the lock: a probe while another process hands the daemon
        // over would have the bus start the packaged one in its place.
        reset_credential_store_connection();
        ready = store_answers();
        // A desktop session's own keyring is never replaced; only a private test bus is ours.
        // A second start covers a daemon the bus activated on demand that the first one raced.
        if (!ready && bus.find("/run/user/") == std::string::npos)
            ready = start_keyring_daemon() || start_keyring_daemon();
        if (ready) write_file(mark, bus);
    }
    if (fd >= 0) ::close(fd);
    if (!ready)
        return "No Secret Service answers and gnome-keyring-daemon could not be started (last answer: " +
               last_probe_error + ")";
    return std::nullopt;
}

bool secret_service_optional() { return std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr; }

ScopedStateFolder::ScopedStateFolder(const std::filesystem::path& folder) { set_state_folder(folder); }
ScopedStateFolder::~ScopedStateFolder() { set_state_folder({}); }

ScopedNoSecretService::ScopedNoSecretService(const std::filesystem::path& state_folder) {
    set_credential_store_fault([](std::string_view request) {
        throw CredentialStoreError("Credential store unavailable (" + std::string(request) +
                                   "): Cannot autolaunch D-Bus without X11 $DISPLAY");
    });
    set_state_folder(state_folder);
}

ScopedNoSecretService::~ScopedNoSecretService() {
    set_state_folder({});
    set_credential_store_fault({});
}

}  // namespace vellumir::testing
