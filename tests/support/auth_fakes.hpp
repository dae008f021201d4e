#pragma once
// Test support for sign-in and token work: an online-looking fake portal reached under ArcGIS
// Online host names over HTTPS, a capture of log records, and a Secret Service for tests that
// need the credential store.

#include "auth/auth.hpp"
#include "companions/runtime/logging.hpp"
#include "support/fake_portal.hpp"
#include "support/log_capture.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumir {
class BackupState;
}

namespace vellumir::testing {

inline constexpr const char* kOrgHost = "myorg.maps.arcgis.com";
inline constexpr const char* kPublicHost = "www.arcgis.com";
inline constexpr const char* kAdminPassword = "Adm1n-pa55-Secret!";
inline constexpr const char* kClientId = "vellumir-app";
inline constexpr const char* kStoredRefreshToken = "rt-stored-0001";

// An organization with a built-in administrator ("admin") and a member ("alice"), and a stored
// refresh token for the administrator.
FakeOrg auth_org();

// The fake portal over HTTPS, with the organization's host and the public online host both
// mapped to it, and the online endpoints pointed at it for the fixture's lifetime.
class OnlinePortal {
public:
    explicit OnlinePortal(FakeOrg org = auth_org());
    // `options` with https forced on (keep_alive off makes every dropped answer one failure).
    OnlinePortal(FakeOrg org, FakePortal::Options options);
    ~OnlinePortal();
    OnlinePortal(const OnlinePortal&) = delete;
    OnlinePortal& operator=(const OnlinePortal&) = delete;

    FakePortal& portal() { return *portal_; }
    FakePortal* operator->() { return portal_.get(); }
    std::string org_url() const;     // "https://myorg.maps.arcgis.com:PORT"
    std::string public_url() const;  // "https://www.arcgis.com:PORT"
    std::string portal_url() const;  // "https://127.0.0.1:PORT/portal" (a Portal for ArcGIS address)
    // A run state with a shared session that trusts the test CA and knows the host mappings.
    std::shared_ptr<BackupState> make_state(bool is_agol = true) const;

private:
    std::unique_ptr<FakePortal> portal_;
    auth::OnlineEndpoints previous_;
};

// Makes sure a Secret Service answers on the session bus: uses one that does, else starts
// gnome-keyring-daemon with a throw-away keyring. Answers why it cannot, or none when ready.
std::optional<std::string> ensure_secret_service();

// A missing store is a reason to skip only where the test command gave no session bus; where it
// gave one, as scripts/test does, a store that does not answer fails.
bool secret_service_optional();

// No Secret Service while it lives, as for a system service or a cron job: every request to the
// credential store fails as it does without a session bus. (The store's connection, once made,
// outlives a change of the bus address, so the failure is the store's own test seam.) The state
// folder, where the run then keeps its token, is `state_folder` meanwhile.
class ScopedNoSecretService {
public:
    explicit ScopedNoSecretService(const std::filesystem::path& state_folder);
    ~ScopedNoSecretService();
    ScopedNoSecretService(const ScopedNoSecretService&) = delete;
    ScopedNoSecretService& operator=(const ScopedNoSecretService&) = delete;
};

// The run's state folder is `folder` while it lives.
class ScopedStateFolder {
public:
    explicit ScopedStateFolder(const std::filesystem::path& folder);
    ~ScopedStateFolder();
    ScopedStateFolder(const ScopedStateFolder&) = delete;
    ScopedStateFolder& operator=(const ScopedStateFolder&) = delete;
};

#define VELLUMIR_REQUIRE_SECRET_SERVICE()                                          \
    do {                                                                          \
        if (const auto why = ::vellumir::testing::ensure_secret_service()) {      \
            if (::vellumir::testing::secret_service_optional()) GTEST_SKIP() << *why; \
            FAIL() << *why;                                                       \
        }                                                                         \
    } while (0)

}  // namespace vellumir::testing
