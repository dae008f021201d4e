/*
 * Keeps the remembered export choices and gives the run a set of small services: environment
 * reads, memory, destination and portal probes, and category paths. load_preferences fills the
 * in-memory JSON from a file and save_preferences writes it back, both at the path
 * preferences_path() answers, so a different path has to be set before loading. State shared
 * between threads sits behind mutexes or Synchronized holders.
 */
#include "companions/run/export_preferences.hpp"

#include <fmt/format.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "companions/clock.hpp"
#include "companions/config.hpp"
#include "companions/logging.hpp"
#include "companions/portal_client.hpp"
#include "companions/redact.hpp"
#include "companions/state.hpp"
#include "companions/synchronized.hpp"

namespace vellumir {

namespace fs = std::filesystem;

std::mutex& environment_mutex() {
    static auto* m = new std::mutex();  // outlives detached threads
    return *m;
}

// getenv answers a pointer into storage that a later change may replace, so the text is copied
// while the lock is held. This helps only against writers that take the same mutex. An unset
// variable gives nullopt, a set but empty one gives "".
std::optional<std::string> get_environment(const char* name) {
    std::lock_guard lock(environment_mutex());
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

void print_line(const BackupState* state, std::string_view text) {
    std::string line(text);
    line += '\n';
    if (state != nullptr && state->_stdout_callback) {
        state->_stdout_callback(line);
        return;
    }
    static std::mutex out_mutex;
    std::lock_guard lock(out_mutex);
    std::cout << line << std::flush;
}

// ---------------------------------------------------------------- memory manager

namespace {
constexpr std::size_t kPaddingBytes = 8u << 20;
std::mutex g_padding_mutex;
std::unique_ptr<char[]> g_padding;

// Resident set size in kB from /proc; 0 when unknown.
long resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}
}  // namespace

// Holds 8 MiB until the process ends. A second call does nothing once the block exists; when the
// allocation fails the pointer stays null, so a later call tries again.
void allocate_padding() {
    std::lock_guard lock(g_padding_mutex);
    if (g_padding) return;
    g_padding.reset(new (std::nothrow) char[kPaddingBytes]);
    // Touch the pages so the reserve is really held.
    if (g_padding)
        for (std::size_t i = 0; i < kPaddingBytes; i += 4096) g_padding[i] = 1;
}

void log_memory_status(std::string_view label) {
    // The figure is in kB, so 51200 prints as 50.0 MB, and an unreadable status as 0.0 MB.
    logging::root().info(fmt::format("Memory status ({}): resident {:.1f} MB", label, resident_kb() / 1024.0));
}

// ---------------------------------------------------------------- localization

std::string format_datetime_short(std::chrono::system_clock::time_point value) {
    std::time_t t = std::chrono::system_clock::to_time_t(value);
    std::tm tm{};
    // Local time, through the variant that fills the caller's own struct, since localtime shares
    // one result between threads.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// ---------------------------------------------------------------- destination probes

bool is_network_path(const std::string& path) {
    // A path that starts with two slashes or two backslashes counts as a network path without a
    // look at the disk.
    if (path.rfind("\\\\", 0) == 0 || path.rfind("//", 0) == 0) return true;
    // The folder may not exist yet: ask about the nearest one that does.
    std::error_code ec;
    fs::path p = fs::absolute(path, ec);
    if (ec) return false;
    // For /mnt/nas/new/run where only /mnt/nas exists, the file system of /mnt/nas is asked.
    while (!p.empty() && !fs::exists(p, ec)) {
        // The root is its own parent, so without this check the walk might not end.
        if (p == p.parent_path()) break;
        p = p.parent_path();
    }
    struct statfs info {};
    if (statfs(p.c_str(), &info) != 0) return false;
    // Unsigned, because values such as 0xFF534D42 do not fit a signed 32-bit number.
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

// Times five files of 64 KiB each in `path`, which must exist. Times of 10, 10, 10, 10 and 60 ms
// give avg_ms 20, max_ms 60 and total_ms 100. A file that cannot be created or written ends the
// measurement with std::system_error.
nlohmann::json measure_write_profile(const std::string& path) {
    constexpr int kFiles = 5;
    const std::string chunk(64 * 1024, 'x');
    double total = 0, worst = 0;
    for (int i = 0; i < kFiles; ++i) {
        // Process id, clock and index keep probes that run side by side from using the same file.
        const fs::path probe = fs::path(path) / fmt::format(".vellumir_probe_{}_{}_{}.tmp", ::getpid(),
                                                           std::chrono::steady_clock::now().time_since_epoch().count(), i);
        const double t0 = monotonic_now();
        std::FILE* f = std::fopen(probe.c_str(), "wb");
        if (f == nullptr) throw std::system_error(errno, std::generic_category(), "write probe");
        // Without fsync the time would mostly be that of the memory cache, not of the destination.
        const bool written = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0 &&
                             ::fsync(::fileno(f)) == 0;
        std::fclose(f);
        std::error_code ec;
        fs::remove(probe, ec);
        // Thrown only after the close and the removal, so a failed probe does not leave its file
        // open.
        if (!written) throw std::system_error(EIO, std::generic_category(), "write probe");
        const double ms = (monotonic_now() - t0) * 1000.0;
        total += ms;
        worst = std::max(worst, ms);
    }
    return {{"files", kFiles}, {"avg_ms", total / kFiles}, {"max_ms", worst}, {"total_ms", total}};
}

// ---------------------------------------------------------------- path utilities

std::pair<std::string, bool> resolve_mapped_drive(const std::string& path) { return {path, false}; }

std::string to_extended_path(const std::string& path) { return path; }

// ---------------------------------------------------------------- categories

namespace {
// Appends parents before their children: title "Water" with child "Pipes" gives "/Water" and
// "/Water/Pipes". A node without a text title is skipped together with everything below it.
void flatten_schema(const nlohmann::json& nodes, const std::string& prefix, std::vector<std::string>& out) {
    if (!nodes.is_array()) return;
    for (const auto& node : nodes) {
        if (!node.is_object() || !node.contains("title") || !node["title"].is_string()) continue;
        const std::string path = prefix + "/" + node["title"].get<std::string>();
        out.push_back(path);
        if (node.contains("categories")) flatten_schema(node["categories"], path, out);
    }
}

std::string lower(std::string s) {
    // Goes through unsigned char, because tolower is undefined for a negative char. Works byte by
    // byte.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}
}  // namespace

// nullopt means there is no portal connection or the answer has no schema; an empty list means the
// schema names no categories. An exception from the request passes on to the caller.
std::optional<std::vector<std::string>> fetch_category_schema(const BackupState& state) {
    auto gis = state.gis.get();
    if (!gis) return std::nullopt;
    const auto answer = gis->rest_get("portals/self/categorySchema");
    if (!answer.is_object() || !answer.contains("categorySchema")) return std::nullopt;
    std::vector<std::string> paths;
    flatten_schema(answer["categorySchema"], "", paths);
    return paths;
}

std::string normalize_category_input(std::string_view text) {
    std::string s(text);
    std::replace(s.begin(), s.end(), '\\', '/');
    std::string out;
    for (char c : s) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    // Blanks around the separators are typing noise, not part of a name.
    std::string tidy;
    std::size_t i = 0;
    while (i < out.size()) {
        if (out[i] == '/') {
            while (!tidy.empty() && std::isspace(static_cast<unsigned char>(tidy.back()))) tidy.pop_back();
            tidy += '/';
            ++i;
            while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
        } else {
            tidy += out[i++];
        }
    }
    auto b = tidy.find_first_not_of(" \t\r\n");
    // Blank input answers an empty text and does not become the root category.
    if (b == std::string::npos) return {};
    tidy = tidy.substr(b, tidy.find_last_not_of(" \t\r\n") - b + 1);
    while (tidy.size() > 1 && tidy.back() == '/') tidy.pop_back();
    if (tidy.front() != '/') tidy.insert(tidy.begin(), '/');
    const std::string root = "/categories";
    // The root is matched in any letter case and kept as typed. It must be a whole name:
    // "/categories/Water" stays as it is, while "/CategoriesOld" becomes
    // "/Categories/CategoriesOld".
    if (!(lower(tidy).rfind(root, 0) == 0 && (tidy.size() == root.size() || tidy[root.size()] == '/')))
        tidy = "/Categories" + tidy;
    return tidy;
}

// ---------------------------------------------------------------- export-method preferences

namespace {
// An empty path means that none was set and the default applies.
Synchronized<fs::path> g_prefs_path;
Synchronized<nlohmann::json> g_prefs{nlohmann::json::object()};

fs::path default_preferences_path() {
    // A variable that is set but empty is passed over like an unset one, as it would give a
    // relative path.
    if (auto xdg = get_environment("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return fs::path(*xdg) / "vellumir" / "export_preferences.json";
    if (auto home = get_environment("HOME"); home && !home->empty())
        return fs::path(*home) / ".config" / "vellumir" / "export_preferences.json";
    return fs::temp_directory_path() / "vellumir_export_preferences.json";
}
}  // namespace

fs::path preferences_path() {
    auto p = g_prefs_path.get();
    // The default is worked out anew at each call and is not stored.
    return p.empty() ? default_preferences_path() : p;
}

void set_preferences_path(fs::path path) { g_prefs_path.set(std::move(path)); }

nlohmann::json export_preferences() { return g_prefs.get(); }

// Replaces whatever was in memory. A missing file is normal and gives an empty object without a
// warning.
void load_preferences(BackupState& /*state*/) {
    const auto path = preferences_path();
    std::ifstream in(path);
    if (!in) {
        g_prefs.set(nlohmann::json::object());
        return;
    }
    // A damaged file costs only the remembered choices, never the run.
    auto parsed = nlohmann::json::parse(in, nullptr, false);
    // Parsing runs without exceptions, so bad JSON arrives as a discarded value. Valid JSON of
    // another kind, such as [1], is refused too, which leaves an object in memory after loading.
    if (parsed.is_discarded() || !parsed.is_object()) {
        logging::root().warning("Export preferences file is unreadable; starting with defaults.");
        parsed = nlohmann::json::object();
    }
    g_prefs.set(std::move(parsed));
}

// Writes a temporary file beside the real one and renames it over that, so a failed write leaves
// the earlier preferences in place. Failures are thrown to the caller.
void save_preferences(BackupState& /*state*/) {
    const auto path = preferences_path();
    fs::create_directories(path.parent_path());
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << g_prefs.get().dump(2);
        // Flushed before the check, since a full disk may show only when the buffer is written
        // out. The block then closes the file ahead of the rename.
        out.flush();
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write preferences");
    }
    fs::rename(tmp, path);
}

// ---------------------------------------------------------------- feature switches

std::atomic<bool> PORTAL_DIAGNOSTIC{[] {
    const char* v = std::getenv("VELLUMIR_PORTAL_DIAGNOSTIC");  // read once, before any thread runs
    // Only the exact text "1" turns this on; "true" or "yes" leaves it off.
    return v != nullptr && std::string_view(v) == "1";
}()};

// ---------------------------------------------------------------- Portal diagnostics

void run_portal_diagnostics(BackupState& state, const BackupConfig& /*config*/) {
    auto gis = state.gis.get();
    if (!gis) {
        print_line(&state, "  Portal diagnostics: not signed in; nothing to probe.");
        return;
    }
    const std::pair<const char*, const char*> probes[] = {
        {"Portal self", "portals/self"}, {"Signed-in user", "community/self"}};
    for (const auto& [label, path] : probes) {
        const double t0 = monotonic_now();
        std::string line;
        // Caught per probe, so a failed first request still lets the second one run and does not
        // stop the caller.
        try {
            gis->rest_get(path);
            line = fmt::format("  {}: OK ({:.0f} ms)", label, (monotonic_now() - t0) * 1000.0);
        } catch (const std::exception& e) {
            line = fmt::format("  {}: FAILED after {:.0f} ms - {}", label, (monotonic_now() - t0) * 1000.0,
                               sanitize_for_log(e.what()));
        }
        print_line(&state, line);
        // Drops one of the line's two leading blanks; the other separates the words, as in "Portal
        // diagnostic Portal self: OK (12 ms)".
        logging::root().info("Portal diagnostic" + line.substr(1));
    }
}

}  // namespace vellumir
