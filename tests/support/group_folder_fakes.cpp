/*
 * Answers two portal listing calls from the organization a FakePortal holds: a search for groups
 * and the contents of one user's folder. Both handlers first read start and num through paging,
 * gather their matches inside with_org and shape the reply with page_of. The group search drops
 * groups the caller may not view before it applies the query, so total counts visible matches
 * only. The folder listing settles the caller's rights and the folder's existence before it
 * collects items.
 */
#include "support/group_folder_fakes.hpp"

#include "support/item_search.hpp"

#include <algorithm>
#include <functional>
#include <cctype>
#include <cstdint>
#include <string>

namespace vellumir::testing {

namespace {

using nlohmann::json;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string group_org(const FakeOrg& org, const FakeGroup& g) {
    const auto it = g.extra.find("orgId");
    return it != g.extra.end() && it->is_string() ? it->get<std::string>() : org.self.value("id", "");
}

// The orgid, id and owner branches lower only the group's side, so they match only when value
// arrives in lower case. A term without a field counts as a title search, and an unknown field
// matches nothing.
bool group_matches(const FakeOrg& org, const FakeGroup& g, const std::string& q) {
    return query_matches(q, [&](const std::string& field, const std::string& value, bool prefix) {
        if (field == "title" || field.empty()) return phrase_matches(g.title, value, prefix);
        if (field == "orgid") return lower(group_org(org, g)) == value;
        if (field == "id") return lower(g.id) == value;
        if (field == "owner") return lower(g.owner) == value;
        return false;
    });
}

// start/num of a listing request; num defaults to the portal's 10.
bool paging(const FakeRequest& req, std::int64_t& start, std::int64_t& num) {
    // std::stoll throws on text that is no number or does not fit, which becomes false here and a
    // 400 in the handlers. Numbers outside the range are pulled in instead: start=0 becomes 1 and
    // num=500 becomes 100.
    try {
        start = std::max<std::int64_t>(1, std::stoll(req.param_or("start", "1")));
        num = std::clamp<std::int64_t>(std::stoll(req.param_or("num", "10")), 0, 100);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// One page of `total` records: the records from `start` on (1-based) that `record` makes.
json page_of(std::int64_t total, std::int64_t start, std::int64_t num, const char* key,
             const std::function<json(std::size_t)>& record) {
    // With 25 records, start 11 and num 10, indexes 10 to 19 are made and nextStart is 21; with
    // start 21, indexes 20 to 24 are made and nextStart is -1, as nothing follows.
    json records = json::array();
    for (std::int64_t i = start - 1; i < total && i < start - 1 + num; ++i) records.push_back(record(static_cast<std::size_t>(i)));
    json body = {{"total", total}, {"start", start}, {"num", num}, {"nextStart", start - 1 + num < total ? start + num : -1}};
    body[key] = std::move(records);
    return body;
}

json page_of(json all, std::int64_t start, std::int64_t num, const char* key) {
    return page_of(static_cast<std::int64_t>(all.size()), start, num, key, [&](std::size_t i) { return all[i]; });
}

}  // namespace

void serve_groups_and_folders(FakePortal& portal) {
    portal.add_route("GET", "/sharing/rest/community/groups", [&portal](const FakeRequest& req) {
        std::int64_t start = 1, num = 10;
        if (!paging(req, start, num)) return FakeResponse::error(400, "Invalid paging parameters.");
        const std::string q = req.param_or("q", "");
        json all = json::array();
        bool bad_query = false;
        portal.with_org([&](const FakeOrg& org) {
            const FakeUser* viewer = req.user.empty() ? nullptr : org.find_user(req.user);
            for (const auto& g : org.groups) {
                if (!org.can_view(viewer, g)) continue;
                // The query is evaluated anew for each visible group, so its exceptions surface
                // here. The lambda returns nothing, so the flag carries the failure out and the
                // handler answers 400 instead of a partial list.
                try {
                    if (!group_matches(org, g, q)) continue;
                } catch (const std::exception&) {
                    bad_query = true;
                    return;
                }
                json j = {{"id", g.id}, {"title", g.title}, {"owner", g.owner}, {"access", g.access},
                          {"orgId", group_org(org, g)}, {"tags", json::array()}};
                // Merged last, so a group's extra fields replace the defaults above, such as the
                // empty tags.
                j.update(g.extra);
                all.push_back(std::move(j));
            }
        });
        if (bad_query) return FakeResponse::error(400, "Unable to perform query. Please check your parameters.");
        return FakeResponse::json(page_of(std::move(all), start, num, "results"));
    });

    portal.add_route("GET", "/sharing/rest/content/users/([^/]+)/([^/]+)", [&portal](const FakeRequest& req) {
        std::int64_t start = 1, num = 10;
        if (!paging(req, start, num)) return FakeResponse::error(400, "Invalid paging parameters.");
        const std::string username = req.matches.at(0), folder_id = req.matches.at(1);
        const std::string base = std::string(portal.https() ? "https://" : "http://") + req.host + "/portal";
        return portal.with_org([&](const FakeOrg& org) {
            const FakeUser* me = req.user.empty() ? nullptr : org.find_user(req.user);
            const FakeUser* user = org.find_user(username);
            // An unknown user name gets the same 403 as a caller who is neither that user nor an
            // administrator; past this check both pointers are set.
            if (!me || !user || !(me->is_admin() || me->username == user->username))
                return FakeResponse::error(403, "You do not have permissions to access this resource or perform this operation.");
            const auto folder = std::find_if(user->folders.begin(), user->folders.end(),
                                             [&](const FakeFolder& f) { return f.id == folder_id; });
            if (folder == user->folders.end()) return FakeResponse::error(400, "Folder not found.");
            // Only the page's records are made: a folder of many items is read in many pages.
            const auto found = org.items_by(owner_folder_keys, owner_folder_key(user->username, folder_id));
            auto body = page_of(static_cast<std::int64_t>(found.size()), start, num, "items",
                                [&](std::size_t i) { return item_json(org, *found[i], base); });
            body["username"] = user->username;
            body["currentFolder"] = {{"username", user->username}, {"id", folder->id}, {"title", folder->title}};
            return FakeResponse::json(body);
        });
    });
}

}  // namespace vellumir::testing
