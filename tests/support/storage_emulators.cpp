/*
 * Starts local S3 and Azure Blob servers as child processes and reads back what a test stored in
 * them. Each emulator picks its port first and then builds its process member, whose constructor
 * returns only once that port accepts a connection, so the endpoints and connection strings lead
 * to a listening server. The read-back methods send their own signed requests and tell an absent
 * object (no value) from a failed read (an exception). Destroying an emulator stops its child and
 * waits for it to end.
 */
#include "support/storage_emulators.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "companions/files/azure_backend.hpp"
#include "companions/files/cloud_transfer.hpp"
#include "companions/net/session.hpp"
#include "support/loopback_server.hpp"

extern char** environ;

namespace vellumir::testing {

namespace {

std::filesystem::path emulator_bin(const std::string& name) {
    return source_dir() / "tests" / "emulators" / "node_modules" / ".bin" / name;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::optional<std::string> emulators_missing() {
    for (const char* name : {"s3rver", "azurite-blob"})
        if (!std::filesystem::exists(emulator_bin(name)))
            return std::string("storage emulator '") + name + "' is not installed (run scripts/install-deps --tests)";
    return std::nullopt;
}

bool emulators_required() {
    const char* value = std::getenv("VELLUMIR_REQUIRE_EMULATORS");
    // Unset, empty and "0" mean no. Other text means yes, so "1" and even "false" make a missing
    // emulator a failure.
    return value && *value && std::string(value) != "0";
}

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& args, int port) : port_(port) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // posix_spawn wants writable char pointers, so they point into this copy. Its strings are all
    // in place before the first pointer is taken, and it lives until the child is started.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args.front());
    // Node takes a moment to start, and on a loaded machine more than 20 s: look every 20 ms for up
    // to two minutes of real time (it goes on as soon as the port answers).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts(port_)) return;
        int status = 0;
        // WNOHANG gives 0 while the child runs and its pid once it has ended. Without this look, a
        // program that fails at start would hold the test for the whole two minutes. The child is
        // reaped here, so its pid must be forgotten.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(args.front() + " ended before it listened");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A constructor that throws gets no destructor call, so the child has to be killed and reaped
    // right here.
    pid_ = -1;
    throw std::runtime_error(args.front() + " did not listen on its port");
}

EmulatorProcess::~EmulatorProcess() {
    // The guard is needed because kill with -1 signals every process the user may signal, and with
    // 0 the caller's own process group. The wait after SIGTERM lasts until the child has gone and
    // leaves no zombie.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

// Members are built in declared order: folder, bucket, port, then the process that needs all
// three. They are destroyed in reverse, so the server has ended before its data folder is removed.
S3Emulator::S3Emulator(const std::string& bucket)
    : dir_("s3-emulator"),
      bucket_(bucket),
      port_(refused_port()),
      process_({emulator_bin("s3rver").string(), "-d", dir_.path().string(), "-a", "127.0.0.1", "-p",
                std::to_string(port_), "-s", "--no-vhost-buckets", "--configure-bucket", bucket},
               port_) {}

std::string S3Emulator::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::optional<std::string> S3Emulator::get_object(const std::string& key) const {
    const std::string path = cloud::encode_object_path(key);
    HttpSession session(1);
    HttpRequest req;
    req.url = endpoint() + "/" + bucket_ + "/" + path;
    req.headers = {{"x-amz-content-sha256", cloud::sha256_hex("")}};
    req.aws_sigv4 = "aws:amz:us-east-1:s3";
    req.aws_credentials = std::string(kAccessKey) + ":" + kSecretKey;
    const auto response = session.request(req);
    // Only a 404 means absent. Other failures throw, so a refused signature cannot pass for a
    // missing object.
    if (response.status == 404) return std::nullopt;
    if (!response.ok()) throw std::runtime_error("GET " + key + ": HTTP " + std::to_string(response.status) + " " + response.body);
    return response.body;
}

AzuriteEmulator::AzuriteEmulator()
    : port_(refused_port()),
      process_({emulator_bin("azurite-blob").string(), "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port_),
                "--inMemoryPersistence", "--silent", "--disableTelemetry"},
               port_) {}

std::string AzuriteEmulator::blob_endpoint(int port) const {
    return "http://127.0.0.1:" + std::to_string(port ? port : port_) + "/" + kAccount;
}

std::string AzuriteEmulator::key_connection_string(int port) const {
    return std::string("DefaultEndpointsProtocol=http;AccountName=") + kAccount + ";AccountKey=" + kKey +
           ";BlobEndpoint=" + blob_endpoint(port) + ";";
}

std::string AzuriteEmulator::sas() const {
    const std::string sp = "rwdlac", ss = "b", srt = "sco", se = "2099-01-01T00:00:00Z", spr = "https,http",
                      sv = "2019-12-12";
    // The fields follow the fixed order of an Azure account signature, one per line. The two empty
    // lines stand for the optional start time and address range; without their line breaks the
    // server would compute another signature.
    const std::string to_sign = std::string(kAccount) + "\n" + sp + "\n" + ss + "\n" + srt + "\n\n" + se + "\n\n" +
                                spr + "\n" + sv + "\n";
    const std::string sig = cloud::base64_encode(cloud::hmac_sha256(*cloud::base64_decode(kKey), to_sign));
    // Values are signed in plain form and encoded only for the query, where the +, / and = of a
    // base64 signature could be misread.
    return "sv=" + sv + "&ss=" + ss + "&srt=" + srt + "&sp=" + sp + "&se=" + url_encode(se) + "&spr=" + url_encode(spr) +
           "&sig=" + url_encode(sig);
}

std::string AzuriteEmulator::sas_connection_string(int port) const {
    return "BlobEndpoint=" + blob_endpoint(port) + ";SharedAccessSignature=" + sas();
}

void AzuriteEmulator::create_container(const std::string& name) const {
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"x-ms-date", cloud::http_date_now()}, {"x-ms-version", kAzureBlobVersion}, {"Content-Type", "application/octet-stream"}};
    HttpSession session(1);
    HttpRequest req;
    req.method = "PUT";
    req.url = blob_endpoint() + "/" + name + "?restype=container";
    req.body = std::string();
    req.content_type = "application/octet-stream";
    // Content-Type belongs to what is signed but travels through req.content_type, so it is left
    // out of the header list here.
    for (const auto& h : headers)
        if (h.first != "Content-Type") req.headers.push_back(h);
    req.headers.emplace_back("Authorization", azure_shared_key(kAccount, kKey, "PUT", "/" + std::string(kAccount) + "/" + name,
                                                               {{"restype", "container"}}, headers));
    const auto response = session.request(req);
    if (response.status != 201) throw std::runtime_error("create container: HTTP " + std::to_string(response.status) + " " + response.body);
}

std::optional<std::string> AzuriteEmulator::get_blob(const std::string& container, const std::string& blob) const {
    // The encoded path goes into both the URL and the signature, so the two cannot differ.
    const std::string path = "/" + std::string(kAccount) + "/" + container + "/" + cloud::encode_object_path(blob);
    const std::vector<std::pair<std::string, std::string>> headers = {{"x-ms-date", cloud::http_date_now()},
                                                                      {"x-ms-version", kAzureBlobVersion}};
    HttpSession session(1);
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    req.headers = headers;
    req.headers.emplace_back("Authorization", azure_shared_key(kAccount, kKey, "GET", path, {}, headers));
    const auto response = session.request(req);
    if (response.status == 404) return std::nullopt;
    if (!response.ok()) throw std::runtime_error("GET " + blob + ": HTTP " + std::to_string(response.status) + " " + response.body);
    return response.body;
}

}  // namespace vellumir::testing
