#pragma once
// Detail-file entries of the route table that write nothing and keep no call log, for the
// benchmarks whose stand-in routes answer at once: the engine's own cost is what they measure.

#include "harvest/routes.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vellumir::bench {

inline void quiet_detail_files(harvest::Routes& r) {
    r._get_item_description = [](const harvest::StatePtr&, const BackupConfig&, const PortalItem&, const std::string&,
                                 const std::string&, const std::string&) {};
    r._download_thumbnail = [](const harvest::StatePtr&, const BackupConfig&, const PortalItem&, const std::string&) {};
    r._get_definitions = [](const harvest::StatePtr&, const BackupConfig&, const PortalItem&, const std::string&,
                            const std::string&, const std::string&, const std::vector<std::string>&, const std::string&,
                            std::vector<bool>*) -> std::optional<bool> { return std::nullopt; };
}

}  // namespace vellumir::bench
