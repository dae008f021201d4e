/*
 * Registers a POST route that replaces the tags of one item on a fake portal. The handler takes
 * owner and id from the path, looks up item and caller inside with_org, and either refuses with
 * 400 or writes the tags and answers success. A request without "tags" succeeds and changes
 * nothing.
 */
#include "support/fake_item_update.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vellumir::testing {

namespace {

// Cuts at commas, trims spaces and drops empty pieces: "a, b,,c" gives a, b and c. An empty text
// gives no tags, which clears the item's list.
std::vector<std::string> split_tags(const std::string& text) {
    std::vector<std::string> tags;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(',', start), text.size());
        std::string tag = text.substr(start, end - start);
        const auto b = tag.find_first_not_of(' ');
        tag = b == std::string::npos ? std::string() : tag.substr(b, tag.find_last_not_of(' ') - b + 1);
        if (!tag.empty()) tags.push_back(tag);
        start = end + 1;
    }
    return tags;
}

}  // namespace

void add_item_update_route(FakePortal& portal) {
    portal.add_route(
        "POST", R"(^/sharing/rest/content/users/([^/]+)(?:/([^/]+))?/items/([^/]+)/update$)",
        [&portal](const FakeRequest& req) {
            const std::string owner = req.matches.at(0);
            const std::string id = req.matches.at(2);
            return portal.with_org([&](FakeOrg& org) {
                FakeItem* item = org.find_item(id);
                const FakeUser* user = req.user.empty() ? nullptr : org.find_user(req.user);
                if (item == nullptr || item->owner != owner || user == nullptr ||
                    !(user->is_admin() || user->username == item->owner))
                    return FakeResponse::error(400, "Item does not exist or is inaccessible.");
                if (const auto tags = req.param("tags")) item->tags = split_tags(*tags);
                return FakeResponse::json({{"success", true}, {"id", id}});
            });
        });
}

}  // namespace vellumir::testing
