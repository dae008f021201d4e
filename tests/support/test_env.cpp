/*
 * Gives tests their configured folders, scratch folders and whole-file reads and writes, and
 * clears the proxy variables before the tests run. Failures to create, open or read are thrown,
 * while clean-up failures are ignored.
 */
#include "support/test_env.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

namespace vellumir::testing {

namespace {

// Every request follows the standard proxy variables: no test, and no command a test starts, goes
// through the machine's own proxy. Cleared as each test program starts.
[[maybe_unused]] const bool kMachineProxyCleared = [] {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
    return true;
}();

}  // namespace

std::filesystem::path test_ca_dir() { return VELLUMIR_TEST_CA_DIR; }
std::filesystem::path source_dir() { return VELLUMIR_SOURCE_DIR; }
std::filesystem::path binary_dir() { return VELLUMIR_BINARY_DIR; }

TempDir::TempDir(const std::string& prefix) {
    static std::atomic<int> counter{0};
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A name looks like "vellumir-test-4321-0-57310": prefix, process id, a counter shared by
        // the whole process, and a random part. The process id keeps parallel test programs apart.
        auto candidate = base / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                 std::to_string(rd() % 100000));
        std::error_code ec;
        // True only when this call made the folder, so an existing one is never adopted and later
        // deleted. A taken name or an error leads to the next attempt, up to 100.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
    // The error_code form does not throw on a failed removal, which would end the program inside a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    // A bare file name has no parent folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out << content;
}

}  // namespace vellumir::testing
