#pragma once
// Endpoints of a fake portal beyond its sharing API, registered through its route hook:
//
// - the feature service of every item that has a `service` model, under the path of the item's
//   URL on any host name that reaches the fake: the root ("?f=json": layers, tables and the
//   model's further members, such as "capabilities" and "syncEnabled"),
//   "/<lid>", "/<lid>/query" and "/<lid>/queryAttachments" with returnCountOnly, "/<lid>/query" with
//   outStatistics (the layer's max_edit), and the admin
//   layer document under ".../rest/admin/services/.../FeatureServer/<lid>" (administrators and
//   the owner only);
// - "POST content/users/<owner>/items/<id>/update", which changes the item's tags (the change
//   is visible in content/items/<id> and in the request log);
//   "rest/admin/services/.../FeatureServer" answers the service's admin definition: the item's id
//   as serviceItemId and each layer's hasAttachments (FakeService::admin_extra adds or replaces
//   members);
// - "content/items/<id>/relatedItems", which refuses a relationship type the portal does not
//   know with the code-400 "Invalid relationship type" envelope, and answers the items related
//   to the item (FakeItem::related) under the asked types in the asked direction;
// - "content/items/<id>/info/<path>": the item's thumbnail (a small image of the format its
//   extension names, typed by it; no Content-Type for an unknown one) and
//   "info/metadata/metadata.xml", its metadata document; HTTP 400 for a file the item lacks and
//   HTTP 498 for an expired token.
//
//   FakePortal portal(org, {.https = true});
//   FakeServices services(portal);
//   services.set_known_relationship_types(...);

#include "support/fake_portal.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vellumir::testing {

class FakeServices {
public:
    explicit FakeServices(FakePortal& portal);

    // Relationship type names the portal accepts; none set: every name.
    void set_known_relationship_types(std::optional<std::set<std::string>> names);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vellumir::testing
