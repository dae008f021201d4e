// The lower-fidelity export copies on large payloads:
//  - the CSV export's row check on an archive whose one member is a 1 GiB CSV (deflated), and on
//    one whose 1 GiB member is a single line without an end (a zip bomb: the whole member must be
//    read to learn there is no second line): wall time and resident peak growth;
//  - the one-format copy's download (the temporary item's lookup, its data streamed under our own
//    name, the copy's check) of 256 MiB and 1 GiB archives from a loopback HTTPS portal in a child
//    process: wall time and resident peak growth, which must not depend on the size.
// Every archive is written streamed, never held; all files are removed at the end.
//
//   bench_fallback [work_dir=/tmp] [rounds=5]

#include "https_child.hpp"
#include "proc_memory.hpp"

#include "companions/net/portal_client.hpp"
#include "companions/net/session.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "harvest/fallback/fallback_route.hpp"
#include "harvest/verification/verification.hpp"

#include <zlib.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace fs = std::filesystem;
using namespace vellumir;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

void put16(std::string& s, std::uint32_t v) { s += static_cast<char>(v & 0xFF), s += static_cast<char>((v >> 8) & 0xFF); }
void put32(std::string& s, std::uint32_t v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }

// Fills the next piece of a member (any length); answers false once the member is complete.
using MemberSource = std::function<bool(std::string& piece)>;

// Writes one archive member by member, each streamed from its source (deflated or stored), so
// that no member is ever held whole. Members stay below 4 GiB: no zip64 records.
class StreamedZip {
public:
    explicit StreamedZip(const fs::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        if (!out_) throw std::runtime_error("cannot write " + path.string());
    }

    void add(const std::string& name, bool deflate, const MemberSource& source) {
        const std::uint64_t offset = static_cast<std::uint64_t>(out_.tellp());
        const std::uint32_t method = deflate ? 8 : 0;
        std::string local = "PK\x03\x04";
        put16(local, 20), put16(local, 0), put16(local, method), put16(local, 0), put16(local, 0x21);
        put32(local, 0), put32(local, 0), put32(local, 0);  // crc and sizes, written once known
        put16(local, static_cast<std::uint32_t>(name.size())), put16(local, 0);
        out_ << local << name;

        z_stream z{};
        if (deflate && deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflateInit2 failed");
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        std::uint64_t raw = 0, packed = 0;
        std::string piece, buf(4 * kMiB, '\0');
        bool more = true;
        while (more) {
            piece.clear();
            more = source(piece);
            crc = static_cast<std::uint32_t>(
                crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
            raw += piece.size();
            if (!deflate) {
                out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                packed += piece.size();
                continue;
            }
            z.next_in = reinterpret_cast<Bytef*>(piece.data());
            z.avail_in = static_cast<uInt>(piece.size());
            int rc = Z_OK;
            do {
                z.next_out = reinterpret_cast<Bytef*>(buf.data());
                z.avail_out = static_cast<uInt>(buf.size());
                rc = deflate_step(z, more ? Z_NO_FLUSH : Z_FINISH);
                const std::size_t n = buf.size() - z.avail_out;
                out_.write(buf.data(), static_cast<std::streamsize>(n));
                packed += n;
            } while (z.avail_out == 0 || (!more && rc != Z_STREAM_END));
        }
        if (deflate) deflateEnd(&z);
        if (raw >= 0xFFFFFFFFULL || packed >= 0xFFFFFFFFULL) throw std::runtime_error("member too large for this writer");

        const auto end = out_.tellp();
        out_.seekp(static_cast<std::streamoff>(offset + 14));
        std::string sizes;
        put32(sizes, crc), put32(sizes, static_cast<std::uint32_t>(packed)), put32(sizes, static_cast<std::uint32_t>(raw));
        out_ << sizes;
        out_.seekp(end);

        std::string c = "PK\x01\x02";
        put16(c, 20), put16(c, 20), put16(c, 0), put16(c, method), put16(c, 0), put16(c, 0x21), put32(c, crc);
        put32(c, static_cast<std::uint32_t>(packed)), put32(c, static_cast<std::uint32_t>(raw));
        put16(c, static_cast<std::uint32_t>(name.size())), put16(c, 0), put16(c, 0), put16(c, 0), put16(c, 0);
        put32(c, 0), put32(c, static_cast<std::uint32_t>(offset));
        directory_ += c + name;
        ++members_;
    }

    void close() {
        const std::uint64_t offset = static_cast<std::uint64_t>(out_.tellp());
        std::string end = "PK\x05\x06";
        put16(end, 0), put16(end, 0), put16(end, members_), put16(end, members_);
        put32(end, static_cast<std::uint32_t>(directory_.size())), put32(end, static_cast<std::uint32_t>(offset)),
            put16(end, 0);
        out_ << directory_ << end;
        out_.close();
        if (!out_) throw std::runtime_error("archive write failed");
    }

private:
    static int deflate_step(z_stream& z, int flush) {
        const int rc = ::deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        return rc;
    }

    std::ofstream out_;
    std::string directory_;
    std::uint32_t members_ = 0;
};

// A source of exactly `size` bytes, made of pieces that `fill` appends (at least one byte each).
MemberSource sized(std::uint64_t size, std::function<void(std::string&)> fill) {
    auto done = std::make_shared<std::uint64_t>(0);
    return [size, done, fill = std::move(fill)](std::string& piece) {
        while (piece.size() < kMiB && *done + piece.size() < size) fill(piece);
        if (*done + piece.size() > size) piece.resize(static_cast<std::size_t>(size - *done));
        *done += piece.size();
        return *done < size;
    };
}

// An attribute table export: a header line, then numbered rows.
MemberSource csv_rows(std::uint64_t size) {
    auto row = std::make_shared<std::uint64_t>(0);
    bool header = true;
    return sized(size, [row, header](std::string& piece) mutable {
        if (header) {
            piece += "OBJECTID,NAME,STATUS,INSTALLED,X,Y\n";
            header = false;
            return;
        }
        const auto n = static_cast<unsigned long long>(++*row);
        char line[160];
        const int len = std::snprintf(line, sizeof line, "%llu,Hydrant %llu,%s,2019-%02llu-%02llu,%.6f,%.6f\n", n, n,
                                      n % 3 ? "In service" : "Retired", n % 12 + 1, n % 28 + 1,
                                      -117.0 + static_cast<double>(n % 100000) * 1e-5,
                                      34.0 + static_cast<double>(n % 70001) * 1e-5);
        piece.append(line, static_cast<std::size_t>(len));
    });
}

// One line that never ends: the check has to read all of it.
MemberSource one_endless_line(std::uint64_t size) {
    return sized(size, [](std::string& piece) { piece.append(kMiB, 'a'); });
}

// Bytes that do not compress (a shapefile's coordinates are close to that).
MemberSource noise(std::uint64_t size) {
    auto x = std::make_shared<std::uint32_t>(12345);
    return sized(size, [x](std::string& piece) {
        const std::size_t start = piece.size();
        piece.resize(start + 64 * 1024);
        for (std::size_t i = start; i < piece.size(); ++i)
            piece[i] = static_cast<char>((*x = *x * 1664525u + 1013904223u) >> 24);
    });
}

// A shapefile export of about `size` bytes: four stored members of noise.
void write_shapefile_zip(const fs::path& path, std::uint64_t size) {
    StreamedZip zip(path);
    for (const char* ext : {"shp", "shx", "dbf", "prj"}) zip.add(std::string("Hydrants.") + ext, false, noise(size / 4));
    zip.close();
}

struct Figure {
    double seconds;
    long peak_growth_kb;
};

// The best wall time of `rounds` calls and the largest resident peak growth over them;
// `settle` runs after each timing.
template <class F>
Figure measure(int rounds, F&& call, const std::function<void()>& settle = {}) {
    Figure best{1e9, 0};
    for (int i = 0; i < rounds; ++i) {
        bench::reset_peak();
        const long base = bench::status_kb("VmRSS");
        const auto t0 = SteadyClock::now();
        call();
        best.seconds = std::min(best.seconds, seconds_since(t0));
        best.peak_growth_kb = std::max(best.peak_growth_kb, bench::status_kb("VmHWM") - base);
        if (settle) settle();
    }
    return best;
}

// The portal, over HTTPS on loopback in a child process: its self record, a temporary item's
// record and its data: item "bench<N>" holds the file "<work>/<N>.zip".
std::pair<pid_t, int> start_portal(const fs::path& work, const fs::path& ca) {
    return bench::start_https_child(ca, [&work](httplib::SSLServer& server) {
        server.Get("/portal/sharing/rest/portals/self", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"id": "BenchOrg", "name": "Bench", "isPortal": true, "currentVersion": "11.3"})",
                            "application/json");
        });
        server.Get(R"(/portal/sharing/rest/content/items/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"id": ")" + req.matches[1].str() +
                                R"(", "title": "Hydrants_TEMP", "type": "Shapefile", "owner": "bench"})",
                            "application/json");
        });
        server.Get(R"(/portal/sharing/rest/content/items/bench(\d+)/data)",
                   [work](const httplib::Request& req, httplib::Response& res) {
                       bench::serve_file(res, work / (req.matches[1].str() + ".zip"), "application/zip");
                   });
    });
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = fs::path(argc > 1 ? argv[1] : "/tmp") / ("vellumir-bench-fallback-" + std::to_string(::getpid()));
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    fs::create_directories(work);
    logging::root().set_level(logging::WARNING);
    const fs::path ca = fs::path(VELLUMIR_TEST_CA_DIR);
    bool ok = true;

    // ---- the CSV row check ----
    const fs::path rows_zip = work / "csv_rows.zip";
    const fs::path bomb_zip = work / "csv_one_line.zip";
    {
        StreamedZip zip(rows_zip);
        zip.add("Hydrants.csv", true, csv_rows(kGiB));
        zip.close();
    }
    {
        StreamedZip zip(bomb_zip);
        zip.add("Hydrants.csv", true, one_endless_line(kGiB));
        zip.close();
    }
    std::pair<bool, std::string> answer;
    const Figure rows = measure(rounds, [&] { answer = harvest::_csv_zip_has_data(rows_zip.string()); });
    std::printf("_csv_zip_has_data, one 1 GiB CSV member (archive %.0f MiB): %.2f ms (best of %d), peak growth %ld KiB "
                "-> %s, \"%s\"\n",
                static_cast<double>(fs::file_size(rows_zip)) / kMiB, rows.seconds * 1e3, rounds, rows.peak_growth_kb,
                answer.first ? "has data" : "no data", answer.second.c_str());
    const bool rows_ok = answer.first && rows.seconds < 0.050 && rows.peak_growth_kb < 16 * 1024;
    std::printf("  target: under 50 ms and 16 MiB peak growth: %s\n", rows_ok ? "PASS" : "FAIL");
    ok = ok && rows_ok;
    const Figure bomb = measure(rounds, [&] { answer = harvest::_csv_zip_has_data(bomb_zip.string()); });
    std::printf("_csv_zip_has_data, one 1 GiB line without an end (archive %.1f MiB): %.2f ms (best of %d), peak growth "
                "%ld KiB -> %s, \"%s\"\n",
                static_cast<double>(fs::file_size(bomb_zip)) / kMiB, bomb.seconds * 1e3, rounds, bomb.peak_growth_kb,
                answer.first ? "has data" : "no data", answer.second.c_str());
    std::fflush(stdout);
    fs::remove(rows_zip);
    fs::remove(bomb_zip);

    // ---- the one-format copy's download ----
    const std::uint64_t sizes_mib[] = {256, 1024};
    for (const auto mib : sizes_mib) write_shapefile_zip(work / (std::to_string(mib) + ".zip"), mib * kMiB);
    // Before any thread of ours exists: the child must not inherit a half-held lock.
    const auto [portal_pid, port] = start_portal(work, ca);

    auto state = bench::child_portal_state(ca, port);
    PortalClientOptions options;
    options.session = state->session;
    state->gis.set(PortalClient::from_token(state->portal_url, "bench-token", options));

    Figure download[2];
    const long base_kb = bench::status_kb("VmRSS");
    for (int i = 0; i < 2; ++i) {
        const std::string payload = std::to_string(sizes_mib[i]);
        harvest::FormatJob job;
        job.fmt_id = "Shapefile";
        job.title = "Hydrants";
        job.temp_id = "bench" + payload;
        const fs::path copy = work / ("Hydrants_" + payload + "_copy.zip");
        bool usable = true;
        download[i] = measure(rounds, [&] {
            harvest::download_format_copy(state, job, copy.string());
            usable = usable && harvest::copy_is_usable(copy.string(), true, "zip") &&
                     fs::file_size(copy) == fs::file_size(work / (payload + ".zip"));
        }, [&] {
            // The copy's pages leave the cache before the next round.
            fs::remove(copy);
            ::sync();
        });
        std::printf("one-format download of %s MiB (lookup, stream, check): %.2f s (best of %d, %.0f MiB/s), peak growth "
                    "%ld KiB (%ld KiB above the resident size before the first download), copy %s\n",
                    payload.c_str(), download[i].seconds, rounds,
                    static_cast<double>(sizes_mib[i]) / download[i].seconds, download[i].peak_growth_kb,
                    bench::status_kb("VmHWM") - base_kb, usable ? "complete" : "WRONG");
        ok = ok && usable;
    }
    const long diff_kb = std::labs(download[1].peak_growth_kb - download[0].peak_growth_kb);
    const bool equal = diff_kb <= 2 * 1024;
    std::printf("  target: equal peak growth for 256 MiB and 1 GiB (within 2 MiB): %ld KiB apart: %s\n", diff_kb,
                equal ? "PASS" : "FAIL");
    ok = ok && equal;

    ::kill(portal_pid, SIGTERM);
    ::waitpid(portal_pid, nullptr, 0);
    fs::remove_all(work);
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
