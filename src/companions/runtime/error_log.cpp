#include "companions/runtime/error_log.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/never_destroyed.hpp"
#include "companions/text/redact.hpp"

namespace vellumir {

namespace {

std::mutex g_write_mutex;  // one writer at a time, so entries never interleave

// Failing workers write here until the process ends (under g_write_mutex).
std::string& save_path() {
    static NeverDestroyed<std::string> path;
    return *path;
}

std::filesystem::path temp_folder() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path(".") : dir;
}

std::string timestamp() {
    const auto t = static_cast<std::time_t>(wall_now());
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// One line per entry: line breaks inside a message (a traceback) become " | ".
std::string joined_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n') out += " | ";
        else if (c != '\r') out += c;
    }
    return out;
}

bool append_to_file(const std::filesystem::path& file, const std::string& line) {
    std::FILE* f = std::fopen(file.c_str(), "ab");
    if (!f) return false;
    const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

void set_error_log_save_path(const std::string& path) noexcept {
    try {
        std::lock_guard lock(g_write_mutex);
        save_path() = path;
    } catch (const std::exception&) {
        // Out of memory: the previous path stays in force.
    }
}

std::filesystem::path error_log_path() {
    std::lock_guard lock(g_write_mutex);
    const auto& path = save_path();
    return (path.empty() ? temp_folder() : std::filesystem::path(path)) / kErrorLogName;
}

void write_error_log(std::string_view message, std::string_view org_name) noexcept {
    try {
        const std::string line = joined_lines(sanitize_for_log(
            fmt::format("{} [{}] {}", timestamp(), org_name.empty() ? std::string_view("-") : org_name, message)));
        const auto primary = error_log_path();
        std::lock_guard lock(g_write_mutex);
        if (!append_to_file(primary, line + "\n")) append_to_file(temp_folder() / kErrorLogName, line + "\n");
    } catch (const std::exception&) {
        // The error log is the last resort of failure reporting; losing one entry is accepted.
    }
}

}  // namespace vellumir
