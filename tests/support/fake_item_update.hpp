#pragma once
// Item updates on a FakePortal: POST "content/users/<owner>[/<folderId>]/items/<id>/update" with
// the item's new tags ("tags", comma-separated), answered {"success": true, "id": ...} as the
// portal does. The item's owner and administrators may update it; a missing item (or one the
// caller may not change) gets the portal's 400 "Item does not exist or is inaccessible.".
// Faults per call come from FakePortal::script.
//
//   add_item_update_route(portal);
//   portal.script("/items/" + id + "/update", {Fault::status(429)});

#include "support/fake_portal.hpp"

namespace vellumir::testing {

void add_item_update_route(FakePortal& portal);

}  // namespace vellumir::testing
