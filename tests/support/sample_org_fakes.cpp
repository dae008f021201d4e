#include "support/sample_org_fakes.hpp"

#include "support/group_folder_fakes.hpp"
#include "support/item_json_fakes.hpp"
#include "support/item_search.hpp"
#include "support/retry_fakes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vellumir::testing {

SampleOrgFakes::SampleOrgFakes(FakePortal& portal)
    : services(portal),
      listings(portal),
      capabilities(portal),
      replicas(portal),
      item_exports(portal),
      fallbacks(portal, item_exports),
      tiles(portal),
      files(portal),
      leftovers(portal) {
    serve_org_listings(portal, listings);
    // The group search and the folder listings, as group and folder backups read them.
    serve_groups_and_folders(portal);
    // Item resources of apps, maps and stories: bulk export, listing and single resources.
    install_item_json_routes(portal);
    // Replica jobs and File Geodatabase exports fail on the features and layers the services
    // mark as broken.
    add_broken_data_jobs(replicas);
    add_broken_data_jobs(item_exports);
    std::vector<std::pair<std::string, std::string>> failing;  // (item, format)
    portal.with_org([&](const FakeOrg& org) {
        for (const auto& item : org.items)
            if (item.service)
                for (const auto& format : item.service->extra.value("failing_export_formats", nlohmann::json::array()))
                    failing.emplace_back(item.id, format.get<std::string>());
    });
    for (const auto& [id, format] : failing)
        fallbacks.script(id, format, {.statuses = {nlohmann::json{{"status", "failed"}}}});
}

}  // namespace vellumir::testing
