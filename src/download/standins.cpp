// TEMPORARY local stand-ins for companion services the download engine calls that do not exist
// in the tree yet: the memory manager, the path utilities and the session utilities' HTTP
// failure record. Each is replaced by the companion's own function once it lands; the call
// sites in the driver do not change.

#include "companions/logging.hpp"
#include "companions/redact.hpp"
#include "download/standins.hpp"

#include <filesystem>
#include <mutex>

namespace vellumir::download::standin {

namespace {
std::mutex g_memory_mutex;
MemoryHooks g_memory;
}  // namespace

void set_memory_hooks(MemoryHooks hooks) {
    std::lock_guard lock(g_memory_mutex);
    g_memory = std::move(hooks);
}

static MemoryHooks hooks() {
    std::lock_guard lock(g_memory_mutex);
    return g_memory;
}

bool memory_pressure_ok() {
    auto h = hooks();
    return h.pressure_ok ? h.pressure_ok() : true;
}

bool memory_critical() {
    auto h = hooks();
    return h.critical ? h.critical() : false;
}

int get_chunk_size_kb() {
    auto h = hooks();
    return h.chunk_kb ? h.chunk_kb() : 256;
}

void collect_garbage(int /*generation*/) {}

std::tuple<std::string, std::string, bool> ensure_path_fits(const std::string& directory, const std::string& file_name,
                                                            const PortalItem& /*item*/) {
    return {directory, file_name, false};
}

void safe_makedirs(const std::string& path, bool exist_ok) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec) && exist_ok) return;
    std::filesystem::create_directories(path);
}

void log_http_failure(logging::Logger& logger, const std::string& label, const std::string& method,
                      const std::string& url, const HttpResponse* response, const std::exception* error) {
    std::string line = "HTTP failure [" + label + "] " + method + " " + redact_url(url);
    if (response) line += " -> HTTP " + std::to_string(response->status);
    if (error) line += " -> " + std::string(error->what());
    logger.warning(sanitize_for_log(line));
}

}  // namespace vellumir::download::standin
