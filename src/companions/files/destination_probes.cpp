/*
 * Judges a backup's destination at both ends of a run: what file system it sits on and how fast it
 * syncs small files, then whether the finished backup was slow. The timings from
 * measure_write_profile are plain JSON that assess_throughput and slow_backup_advisory read back
 * by the key "avg_ms", so that key must stay the same in all three. The rate from
 * assess_throughput is what the two advisory builders put into their text.
 */
#include "companions/files/destination_probes.hpp"

#include <fmt/format.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "companions/runtime/clock.hpp"

namespace vellumir {

namespace fs = std::filesystem;

bool is_network_path(const std::string& path) {
    if (path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0) return true;
    // The folder may not exist yet: ask about the nearest one that does.
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return false;
    while (!p.empty() && !fs::exists(p, ec)) {
        // The root is its own parent, so without this test the climb would not end when even the
        // root cannot be confirmed to exist.
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    struct statfs info {};
    if (statfs(p.c_str(), &info) != 0) return false;
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969UL:      // NFS
        case 0x517BUL:      // SMB
        case 0xFF534D42UL:  // CIFS
        case 0xFE534D42UL:  // SMB2
        case 0x564c:        // NCP
        case 0x5346414FUL:  // AFS
        case 0x73757245UL:  // Coda
        case 0x01021997UL:  // 9P
            return true;
        default:
            return false;
    }
}

nlohmann::json measure_write_profile(const std::string& path) {
    constexpr int kFiles = 5;
    const std::string chunk(64 * 1024, 'x');
    double total = 0, worst = 0;
    for (int i = 0; i < kFiles; ++i) {
        // Process id, clock reading and index together keep the name apart from files already
        // there and from another process probing the same folder, since "wb" would truncate an
        // existing file.
        const fs::path probe = fs::path(path) / fmt::format(".vellumir_probe_{}_{}_{}.tmp", ::getpid(),
                                                           std::chrono::steady_clock::now().time_since_epoch().count(), i);
        const double t0 = monotonic_now();
        std::FILE* f = std::fopen(probe.c_str(), "wb");
        if (f == nullptr) throw std::system_error(errno, std::generic_category(), "write probe");
        // fflush hands the stdio buffer to the kernel and fsync pushes it to the device; without
        // both, the timing would mostly measure memory.
        const bool written = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0 &&
                             ::fsync(::fileno(f)) == 0;
        std::fclose(f);
        std::error_code ec;
        // Removal comes before the failure is raised, so a failed write does not leave its probe
        // file behind, and it counts towards the measured time.
        fs::remove(probe, ec);
        // EIO is given because fclose and remove may have changed errno since the write failed.
        if (!written) throw std::system_error(EIO, std::generic_category(), "write probe");
        const double ms = (monotonic_now() - t0) * 1000.0;
        total += ms;
        worst = std::max(worst, ms);
    }
    return {{"files", kFiles}, {"avg_ms", total / kFiles}, {"max_ms", worst}, {"total_ms", total}};
}

}  // namespace vellumir

namespace vellumir {

std::pair<bool, double> assess_throughput(std::uint64_t bytes, double seconds, const nlohmann::json* write_profile) {
    // The comparison is negated so that a NaN duration is turned away too; the 0.0 means no rate
    // was worked out.
    if (!(seconds >= kMinJudgedWindowSeconds) || bytes < kMinJudgedBytes) return {false, 0.0};
    // For example, 1,200,000,000 bytes in 300 seconds is 4.0 MB/s, which is under the limit of 5.
    const double rate = static_cast<double>(bytes) / 1'000'000.0 / seconds;
    if (write_profile != nullptr) {
        // A profile that is null, is no object or lacks the key ends up at end(), so slow_writes
        // is false and the rate is returned without being called slow.
        const auto avg = write_profile->is_object() ? write_profile->find("avg_ms") : write_profile->end();
        const bool slow_writes = avg != write_profile->end() && avg->is_number() && avg->get<double>() >= kSlowProbeFileMs;
        if (!slow_writes) return {false, rate};
    }
    return {rate < kSlowBackupMBps, rate};
}

Advisory slow_backup_advisory(const nlohmann::json& status, const std::string& base, double rate) {
    std::string body = fmt::format(
        "The backup wrote {:.1f} MB/s on average to {}, a local disk. Real-time antivirus scanning of the backup "
        "folder is the most common cause; consider excluding {} from scanning while backups run.",
        rate, base, base);
    if (status.is_object() && status.contains("avg_ms") && status["avg_ms"].is_number()) {
        body += fmt::format(" A write test of small files before the backup took {:.0f} ms per file on average.",
                            status["avg_ms"].get<double>());
    }
    return std::make_pair(fmt::format("Slow backup: {:.1f} MB/s to a local disk", rate), body);
}

Advisory slow_network_destination_advisory(const std::string& base, double rate) {
    return std::make_pair(
        fmt::format("Slow backup: {:.1f} MB/s to a network share", rate),
        fmt::format("The backup wrote {:.1f} MB/s on average to {}, a network share. Backing up to a local disk and "
                    "copying the finished backup to the share is usually much faster.",
                    rate, base));
}

}  // namespace vellumir
