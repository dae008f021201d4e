/*
 * One regular-expression route serves both POST actions on an item: it looks up the item and the
 * caller in the fake organization, then either refuses with 400 or 403 or writes the new flag into
 * the item.
 */
#include "support/courier_fakes.hpp"

namespace vellumir::testing {

void add_protect_endpoints(FakePortal& portal) {
    // The handler keeps this pointer, so the portal must outlive the route.
    FakePortal* p = &portal;
    portal.add_route("POST", R"(/sharing/rest/content/users/([^/]+)/items/([^/]+)/(protect|unprotect))",
                     [p](const FakeRequest& req) {
                         const auto& owner = req.matches.at(0);
                         const auto& id = req.matches.at(1);
                         const bool enable = req.matches.at(2) == "protect";
                         return p->with_org([&](const FakeOrg& org) -> FakeResponse {
                             const auto* user = req.user.empty() ? nullptr : org.find_user(req.user);
                             const auto* item = org.find_item(id);
                             // The item is checked before the caller, so a wrong owner in the path
                             // gives 400 even to an administrator.
                             if (!item || item->owner != owner)
                                 return FakeResponse::error(400, "Item does not exist or is inaccessible.");
                             if (!user || !(user->is_admin() || user->username == item->owner))
                                 return FakeResponse::error(403, "You do not have permissions to access this resource or "
                                                                 "perform this operation.");
                             org.edit(*item).extra["protected"] = enable;
                             return FakeResponse::json({{"success", true}});
                         });
                     });
}

}  // namespace vellumir::testing
