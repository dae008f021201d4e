#include "support/sample_org_fakes.hpp"

#include "support/group_folder_fakes.hpp"
#include "support/item_json_fakes.hpp"
#include "support/item_search.hpp"
#include "support/retry_fakes.hpp"

namespace vellumir::testing {

SampleOrgFakes::SampleOrgFakes(FakePortal& portal)
    : services(portal), listings(portal), capabilities(portal), replicas(portal), item_exports(portal), tiles(portal), files(portal), leftovers(portal) {
    serve_org_listings(portal, listings);
    // The group search and the folder listings, as group and folder backups read them.
    serve_groups_and_folders(portal);
    // Item resources of apps, maps and stories: bulk export, listing and single resources.
    install_item_json_routes(portal);
    // Replica jobs fail on the features and layers the services mark as broken.
    add_broken_data_jobs(replicas);
}

}  // namespace vellumir::testing
