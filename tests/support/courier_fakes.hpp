#pragma once
// Endpoints of a fake portal for the item pipeline, registered through its route hook:
// "POST content/users/<owner>/items/<id>/protect" and ".../unprotect", which set the item's
// "protected" field (visible in content/items/<id> and in the request log). Script a refusal with
// FakePortal::script on the same path.

#include "support/fake_portal.hpp"

namespace vellumir::testing {

void add_protect_endpoints(FakePortal& portal);

}  // namespace vellumir::testing
