#pragma once
// TEMPORARY: the memory manager's answers and the path utilities the download engine needs,
// which no companion offers yet (see standins.cpp). Tests steer the memory manager's answers
// through set_memory_hooks.

#include "companions/portal_item.hpp"

#include <functional>
#include <string>
#include <tuple>

namespace vellumir::download::standin {

struct MemoryHooks {
    std::function<bool()> pressure_ok;  // memory_pressure_ok(); true when unset
    std::function<bool()> critical;     // memory_critical(); false when unset
    std::function<int()> chunk_kb;      // get_chunk_size_kb(); 256 when unset
};
void set_memory_hooks(MemoryHooks hooks);

// Asked once per piece of every running download: cheap when no hooks are set.
bool memory_pressure_ok();
bool memory_critical();
int get_chunk_size_kb();
void collect_garbage(int generation);

// (directory, file name, modified): the path fitted to the platform's length limit.
std::tuple<std::string, std::string, bool> ensure_path_fits(const std::string& directory, const std::string& file_name,
                                                            const PortalItem& item);
void safe_makedirs(const std::string& path, bool exist_ok = true);

}  // namespace vellumir::download::standin
