#pragma once
// The portal's group search and folder listings on a FakePortal, as the group and folder
// searches read them:
//   "community/groups" answers `q` in the search language of item_search.hpp over the groups a
//   caller may see: `title:"..."` matches the title's words as the index tokenises them (Roads
//   also finds Roads Maintenance), `orgid:<id>` a group's organization ("orgId" of its extra
//   fields, else the portal's own) and `*` every visible group, other organizations' public
//   groups included; paged by start/num.
//   "content/users/<name>/<folderId>" pages the items of one of a user's folders.
// Faults per call come from FakePortal::script. Replaces any earlier "community/groups" route.

#include "support/fake_portal.hpp"

namespace vellumir::testing {

void serve_groups_and_folders(FakePortal& portal);

}  // namespace vellumir::testing
