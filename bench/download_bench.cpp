// Download throughput against `curl -o` (and `curl -o` followed by a sync of its file, since
// the engine syncs before it reports completion) of the same file from a loopback HTTPS server
// in a child process, the engine's peak memory growth for two file sizes, and
// validate_zip_file against `unzip -tq` on a large archive of many members.
//
//   bench_download [size_mib=1024] [work_dir=/tmp] [rounds=3]

#include "companions/runtime/clock.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "download/download.hpp"
#include "https_child.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>

namespace fs = std::filesystem;
using namespace vellumir;
using SteadyClock = std::chrono::steady_clock;

namespace {

long vm_hwm_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void write_pattern(const fs::path& p, std::uint64_t size) {
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::uint32_t x = 12345;
    for (auto& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    for (std::uint64_t done = 0; done < size; done += block.size())
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - done)));
}

double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// CPU seconds (user + system) of this process so far; the server runs in a child of its own.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

void put16(std::string& s, std::uint32_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>((v >> 8) & 0xFF); }
void put32(std::string& s, std::uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

std::uint32_t crc32_of(const std::string& data) {
    static std::uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
            table[i] = c;
        }
        ready = true;
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// A stored archive of `members` members of `member_size` bytes each.
void write_archive(const fs::path& p, int members, std::size_t member_size) {
    std::ofstream out(p, std::ios::binary);
    std::string data(member_size, 'z');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7) % 26);
    const std::uint32_t crc = crc32_of(data);
    std::string cd;
    std::uint64_t offset = 0;
    for (int i = 0; i < members; ++i) {
        const std::string name = "gdb/member" + std::to_string(i) + ".bin";
        std::string h = "PK\x03\x04";
        put16(h, 20), put16(h, 0), put16(h, 0), put16(h, 0), put16(h, 0), put32(h, crc);
        put32(h, static_cast<std::uint32_t>(member_size)), put32(h, static_cast<std::uint32_t>(member_size));
        put16(h, static_cast<std::uint32_t>(name.size())), put16(h, 0);
        out << h << name;
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        std::string c = "PK\x01\x02";
        put16(c, 20), put16(c, 20), put16(c, 0), put16(c, 0), put16(c, 0), put16(c, 0), put32(c, crc);
        put32(c, static_cast<std::uint32_t>(member_size)), put32(c, static_cast<std::uint32_t>(member_size));
        put16(c, static_cast<std::uint32_t>(name.size())), put16(c, 0), put16(c, 0), put16(c, 0), put16(c, 0);
        put32(c, 0), put32(c, static_cast<std::uint32_t>(offset));
        cd += c + name;
        offset += h.size() + name.size() + member_size;
    }
    std::string end = "PK\x05\x06";
    put16(end, 0), put16(end, 0), put16(end, static_cast<std::uint32_t>(members)), put16(end, static_cast<std::uint32_t>(members));
    put32(end, static_cast<std::uint32_t>(cd.size())), put32(end, static_cast<std::uint32_t>(offset)), put16(end, 0);
    out << cd << end;
}

// Serves the files of `work` over HTTPS on loopback in a child process, so that the server's
// memory and CPU are charged neither to the engine nor to curl. Answers the child's pid and port.
std::pair<pid_t, int> start_server(const fs::path& work, const fs::path& ca) {
    return bench::start_https_child(ca, [&work](httplib::SSLServer& server) {
        server.Get(R"(/(.+))", [work](const httplib::Request& req, httplib::Response& res) {
            bench::serve_file(res, work / req.matches[1].str(), "application/octet-stream");
        });
    });
}

void sync_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) std::cerr << "sync of " << p << " failed\n";
    if (fd >= 0) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size_mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const fs::path work = fs::path(argc > 2 ? argv[2] : "/tmp") / ("vellumir-bench-" + std::to_string(::getpid()));
    const int rounds = argc > 3 ? std::max(1, std::stoi(argv[3])) : 3;
    fs::create_directories(work);
    const fs::path ca = fs::path(VELLUMIR_TEST_CA_DIR);

    const std::uint64_t small_mib = std::max<std::uint64_t>(size_mib / 4, 1);
    write_pattern(work / "small.bin", small_mib << 20);
    write_pattern(work / "big.bin", size_mib << 20);
    // Before any thread of ours exists: the child must not inherit a half-held lock.
    const auto [server_pid, port] = start_server(work, ca);
    const std::string base = "https://localhost:" + std::to_string(port) + "/";

    auto state = std::make_shared<BackupState>();
    state->session = std::make_shared<HttpSession>(4);
    state->session->set_ca_bundle((ca / "ca.pem").string());
    state->portal_url = "https://localhost:" + std::to_string(port) + "/portal";
    state->global_token.set("bench-token");
    PortalItem item;
    item.id = "bench";
    item.title = "Bench";
    item.type = "File";

    // Removing a written file waits for its pages to leave the cache; not part of any timing.
    auto settle = [&](const fs::path& p) {
        fs::remove(p);
        ::sync();
    };
    double engine_cpu = 1e9;
    auto run_engine = [&](const std::string& name) {
        // The fixed pause before the completion check is not transfer time.
        ScopedFakeClock fake;
        const fs::path out = work / ("engine_" + name);
        const double cpu0 = cpu_seconds();
        const auto t0 = SteadyClock::now();
        const auto status = download::download_with_resume(state, base + name, out.string(), item);
        const double secs = seconds_since(t0);
        engine_cpu = std::min(engine_cpu, cpu_seconds() - cpu0);
        settle(out);
        if (status != "completed") std::cerr << "engine download of " << name << ": " << status << "\n";
        return secs;
    };
    // curl -o, and curl -o followed by a sync of its file (the engine syncs before it reports).
    auto run_curl = [&](const std::string& name, bool then_sync) {
        const fs::path out = work / ("curl_" + name);
        const std::string cmd = "curl -s --cacert " + (ca / "ca.pem").string() + " -o " + out.string() + " " + base + name;
        const auto t0 = SteadyClock::now();
        const int rc = std::system(cmd.c_str());
        if (then_sync) sync_file(out);
        const double secs = seconds_since(t0);
        settle(out);
        if (rc != 0) std::cerr << "curl failed\n";
        return secs;
    };

    const long hwm0 = vm_hwm_kb();
    run_engine("small.bin");
    const long hwm_small = vm_hwm_kb();
    engine_cpu = 1e9;
    double engine = 1e9, curl = 1e9, curl_sync = 1e9;
    for (int i = 0; i < rounds; ++i) {
        curl = std::min(curl, run_curl("big.bin", false));
        curl_sync = std::min(curl_sync, run_curl("big.bin", true));
        engine = std::min(engine, run_engine("big.bin"));
    }
    const long hwm_big = vm_hwm_kb();
    const double mib = static_cast<double>(size_mib);
    std::printf("download %llu MiB (best of %d): engine %.2f s (%.0f MiB/s); curl -o %.2f s (%.0f MiB/s), ratio %.3f; "
                "curl -o + sync %.2f s (%.0f MiB/s), ratio %.3f\n",
                static_cast<unsigned long long>(size_mib), rounds, engine, mib / engine, curl, mib / curl,
                curl / engine, curl_sync, mib / curl_sync, curl_sync / engine);
    std::printf("engine CPU time (best run): %.2f s\n", engine_cpu);
    std::printf("peak memory growth: %ld KiB after %llu MiB, %ld KiB after %llu MiB\n", hwm_small - hwm0,
                static_cast<unsigned long long>(small_mib), hwm_big - hwm0, static_cast<unsigned long long>(size_mib));
    ::kill(server_pid, SIGTERM);
    ::waitpid(server_pid, nullptr, 0);
    fs::remove(work / "small.bin");
    fs::remove(work / "big.bin");

    // ---- archive validation ----
    const int members = 10000;
    const std::size_t member_size = static_cast<std::size_t>((size_mib << 20) / members);
    const fs::path archive = work / "archive.zip";
    write_archive(archive, members, member_size);
    auto t0 = SteadyClock::now();
    const bool valid = download::validate_zip_file(archive.string());
    const double ours = seconds_since(t0);
    t0 = SteadyClock::now();
    const int rc = std::system(("unzip -tq " + archive.string() + " > /dev/null").c_str());
    const double unzip = seconds_since(t0);
    std::printf("validate_zip_file on %llu MiB, %d members: %.3f s (valid=%d); unzip -tq %.3f s (rc=%d); %.1fx faster\n",
                static_cast<unsigned long long>(size_mib), members, ours, valid ? 1 : 0, unzip, rc, unzip / ours);

    fs::remove_all(work);
    return 0;
}
