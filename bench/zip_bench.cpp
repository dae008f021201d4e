// The backup archive: a generated 2 GiB backup folder of 20,000 files (File Geodatabase zips,
// item JSON, CSV exports, in type folders) packed by create_zip_archive, against `zip -r -q` of
// the same folder. Reports both wall times, their ratio (zip's time over ours: at least 1.0 is the
// target) and the peak memory growth of the packing (target under 64 MiB); fails (exit 1) when
// either target is missed. The folder is made under $TMPDIR (or /tmp) and removed at the end.
//   bench_zip [total MiB, default 2048] [files, default 20000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>
#include <string>

#include <fmt/format.h>

#include "companions/files/cleanup.hpp"
#include "companions/runtime/logging.hpp"
#include "proc_memory.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {"hydrant", "valve", "main", "parcel", "zoning", "street", "tree", "inspection",
                              "district", "north", "south", "river", "survey", "status", "active", "retired"};

// Text that compresses about as well as real exports: repeated structure, varying values.
std::string json_text(std::mt19937_64& rng, std::size_t size) {
    std::string out = "{\"operationalLayers\":[";
    while (out.size() < size) {
        out += fmt::format("{{\"id\":\"{:016x}\",\"title\":\"{} {}\",\"opacity\":{:.2f},\"visibility\":{},"
                           "\"extent\":[{:.6f},{:.6f},{:.6f},{:.6f}]}},",
                           rng(), kWords[rng() % 16], kWords[rng() % 16], (rng() % 100) / 100.0,
                           rng() % 2 ? "true" : "false", (rng() % 3600000) / 10000.0 - 180,
                           (rng() % 1800000) / 10000.0 - 90, (rng() % 3600000) / 10000.0 - 180,
                           (rng() % 1800000) / 10000.0 - 90);
    }
    out += "{}]}";
    return out;
}

std::string csv_text(std::mt19937_64& rng, std::size_t size) {
    std::string out = "OBJECTID,ASSETID,STATUS,INSTALLED,DIAMETER,X,Y\n";
    for (std::uint64_t row = 1; out.size() < size; ++row)
        out += fmt::format("{},{}-{:06d},{},{}-{:02d}-{:02d},{},{:.6f},{:.6f}\n", row, kWords[rng() % 16], rng() % 1000000,
                           kWords[rng() % 16], 1950 + rng() % 75, 1 + rng() % 12, 1 + rng() % 28, 4 + rng() % 20,
                           (rng() % 3600000) / 10000.0 - 180, (rng() % 1800000) / 10000.0 - 90);
    return out;
}

// Incompressible bytes, as the archives the export routes saved are.
std::string zip_bytes(std::mt19937_64& rng, std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

std::uint64_t make_folder(const fs::path& root, std::uint64_t total_bytes, int files) {
    std::mt19937_64 rng(20261215);
    const char* const kinds[] = {"Feature Service", "Web Map", "CSV"};
    for (const char* k : kinds) fs::create_directories(root / k / "Descriptions");
    const std::uint64_t mean = total_bytes / static_cast<std::uint64_t>(files);
    std::uint64_t written = 0;
    for (int i = 0; i < files; ++i) {
        // Half the bytes in archives, the rest text; sizes spread from a tenth to twice the mean.
        const std::size_t size = static_cast<std::size_t>(mean / 10 + rng() % (mean * 19 / 10 + 1));
        const int kind = i % 4 == 0 ? 0 : (i % 4 == 1 ? 2 : 1);
        fs::path path;
        std::string bytes;
        if (kind == 0) {
            path = root / kinds[0] / fmt::format("Service {}_{:032x}.zip", i, i);
            bytes = zip_bytes(rng, size * 2);
        } else if (kind == 2) {
            path = root / kinds[2] / fmt::format("Export {}_{:032x}.csv", i, i);
            bytes = csv_text(rng, size);
        } else {
            path = root / kinds[1] / (i % 2 ? "Descriptions" : "") / fmt::format("Map {}_{:032x}.json", i, i);
            bytes = json_text(rng, size / 2);
        }
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        written += bytes.size();
    }
    return written;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
    const int files = argc > 2 ? std::atoi(argv[2]) : 20000;
    if (mib == 0 || files <= 0) {
        std::fprintf(stderr, "usage: bench_zip [total MiB] [files]\n");
        return 2;
    }
    vellumir::logging::root().set_level(vellumir::logging::WARNING);
    const char* tmp = std::getenv("TMPDIR");
    const fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("vellumir-bench-zip-{}", ::getpid());
    const fs::path folder = base / "Backup_2026-12-15_01-00-00";
    fs::create_directories(folder);
    const std::uint64_t bytes = make_folder(folder, mib << 20, files);
    std::printf("folder: %d files, %.0f MiB\n", files, static_cast<double>(bytes) / (1 << 20));

    // The reference tool first, so both read the folder from a warm page cache.
    const auto zip_start = Clock::now();
    const std::string command =
        fmt::format("cd '{}' && zip -r -q '{}' '{}'", base.string(), (base / "reference.zip").string(), folder.filename().string());
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "zip failed\n");
        fs::remove_all(base);
        return 2;
    }
    const double zip_seconds = seconds_since(zip_start);

    vellumir::bench::reset_peak();
    const long base_kb = vellumir::bench::status_kb("VmRSS");
    const auto ours_start = Clock::now();
    const std::string archive = vellumir::create_zip_archive(folder.string(), nullptr);
    const double ours_seconds = seconds_since(ours_start);
    const long growth_kb = vellumir::bench::status_kb("VmHWM") - base_kb;
    if (archive.empty()) {
        std::fprintf(stderr, "create_zip_archive made no archive\n");
        fs::remove_all(base);
        return 2;
    }
    std::printf("zip -r -q:          %.2f s, %.0f MiB\n", zip_seconds,
                static_cast<double>(fs::file_size(base / "reference.zip")) / (1 << 20));
    std::printf("create_zip_archive: %.2f s, %.0f MiB (checked and synced)\n", ours_seconds,
                static_cast<double>(fs::file_size(archive)) / (1 << 20));
    const double ratio = zip_seconds / ours_seconds;
    std::printf("speed against zip: %.2fx (target at least 1.0x)\n", ratio);
    std::printf("peak memory growth: %.1f MiB (target under 64 MiB)\n", static_cast<double>(growth_kb) / 1024);
    fs::remove_all(base);
    const bool ok = ratio >= 1.0 && growth_kb < 64 * 1024;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
