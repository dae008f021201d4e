// TEMPORARY local stand-ins for companion services the download engine calls that do not exist
// in the tree yet: the memory manager's pressure tests, piece size and collection, and the path
// utilities' fitting and folder creation. Each is replaced by the companion's own function once
// it lands; the call sites in the driver do not change.

#include "download/standins.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>

namespace vellumir::download::standin {

namespace {
std::mutex g_memory_mutex;
std::shared_ptr<const MemoryHooks> g_memory;  // under g_memory_mutex
// Whether any hook is set, so that the common case takes no lock.
std::atomic<bool> g_hooked{false};

std::shared_ptr<const MemoryHooks> hooks() {
    if (!g_hooked.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(g_memory_mutex);
    return g_memory;
}
}  // namespace

void set_memory_hooks(MemoryHooks hooks) {
    const bool any = hooks.pressure_ok || hooks.critical || hooks.chunk_kb;
    std::lock_guard lock(g_memory_mutex);
    g_memory = any ? std::make_shared<const MemoryHooks>(std::move(hooks)) : nullptr;
    g_hooked.store(any, std::memory_order_release);
}

bool memory_pressure_ok() {
    auto h = hooks();
    return h && h->pressure_ok ? h->pressure_ok() : true;
}

bool memory_critical() {
    auto h = hooks();
    return h && h->critical ? h->critical() : false;
}

int get_chunk_size_kb() {
    auto h = hooks();
    return h && h->chunk_kb ? h->chunk_kb() : 256;
}

// C++ has no collector to ask; the real memory manager may trim its own pools here.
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

}  // namespace vellumir::download::standin
