#pragma once
// The cloud storage emulators (installed under tests/emulators by scripts/install-deps --tests), each
// started on 127.0.0.1 on a free port for one fixture and stopped with it. When they are not
// installed, tests skip, except under scripts/test (VELLUMIR_REQUIRE_EMULATORS), where they fail.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace vellumir::testing {

// Why the emulators cannot run here (not installed), or none when they can.
std::optional<std::string> emulators_missing();
// Whether a missing emulator is a failure (scripts/test) rather than a skip.
bool emulators_required();

// Use at the top of a test or SetUp(): skips or fails when the emulators are missing.
#define VELLUMIR_REQUIRE_EMULATORS()                                                     \
    do {                                                                                \
        if (const auto why = ::vellumir::testing::emulators_missing()) {                \
            if (::vellumir::testing::emulators_required()) FAIL() << *why;              \
            GTEST_SKIP() << *why;                                                       \
        }                                                                               \
    } while (0)

// A child process that listens on 127.0.0.1:port once it is up.
class EmulatorProcess {
public:
    EmulatorProcess(const std::vector<std::string>& argv, int port);
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// The S3 emulator with one bucket; it checks every request's signature against its fixed keys.
class S3Emulator {
public:
    explicit S3Emulator(const std::string& bucket = "backups");
    std::string endpoint() const;  // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    const std::string& bucket() const { return bucket_; }
    static constexpr const char* kAccessKey = "S3RVER";
    static constexpr const char* kSecretKey = "S3RVER";

    // Reads an object back through a signed GET (none when it is not there).
    std::optional<std::string> get_object(const std::string& key) const;

private:
    TempDir dir_;
    std::string bucket_;
    int port_;
    EmulatorProcess process_;
};

// The Azure Blob emulator (in memory) with its well-known development account.
class AzuriteEmulator {
public:
    AzuriteEmulator();
    static constexpr const char* kAccount = "devstoreaccount1";
    static constexpr const char* kKey =
        "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
    int port() const { return port_; }
    // "http://127.0.0.1:<port>/devstoreaccount1", or the same path on another port (a proxy).
    std::string blob_endpoint(int port = 0) const;
    // Connection strings with the account key, or with an account signature (blob service,
    // read/write) made from it.
    std::string key_connection_string(int port = 0) const;
    std::string sas_connection_string(int port = 0) const;
    std::string sas() const;

    void create_container(const std::string& name) const;
    std::optional<std::string> get_blob(const std::string& container, const std::string& blob) const;

private:
    int port_;
    EmulatorProcess process_;
};

}  // namespace vellumir::testing
