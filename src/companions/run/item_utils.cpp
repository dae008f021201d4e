#include "companions/run/item_utils.hpp"

#include "companions/run/state.hpp"

#include <mutex>
#include <set>
#include <stdexcept>

namespace vellumir {

void add_dependency_edges(const std::shared_ptr<BackupState>& state, const std::string& item_id,
                          const std::vector<std::string>& targets) {
    if (!state) throw std::invalid_argument("add_dependency_edges needs a run state");
    if (item_id.empty()) return;
    std::set<std::string> seen;
    std::lock_guard lock(state->threadLock);
    auto& edges = state->dependency_edges;
    if (!edges.is_array()) edges = nlohmann::json::array();
    for (const auto& target : targets)
        if (!target.empty() && seen.insert(target).second) edges.push_back({{"source", item_id}, {"target", target}});
}

}  // namespace vellumir
