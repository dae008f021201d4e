/*
 * Loads an organization from a JSON fixture, rejects one that contradicts itself, and answers
 * lookups of users, groups and items and who may view them. Item lookups scan the list until
 * index_lookups turns indexes on; these are then built at the first lookup that needs them. Each
 * indexed lookup first runs State::check, which drops indexes that no longer fit the list or the
 * items handed out by edit. Even const lookups write this shared state, so threads sharing one
 * FakeOrg need a common lock around them.
 */
#include "support/fake_org.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace vellumir::testing {
namespace {

// A value of another type counts as absent. On something that is not an object, find gives end, so
// the fallback is returned there too.
std::string text(const nlohmann::json& j, const char* key, const std::string& fallback = "") {
    auto it = j.find(key);
    return (it != j.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

// Entries that are not strings are skipped, so the result can be shorter than the array.
std::vector<std::string> texts(const nlohmann::json& j, const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it != j.end() && it->is_array())
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

std::int64_t number(const nlohmann::json& j, const char* key, std::int64_t fallback) {
    auto it = j.find(key);
    return (it != j.end() && it->is_number()) ? it->get<std::int64_t>() : fallback;
}

// Everything the typed fields did not take is answered as given.
nlohmann::json rest_of(const nlohmann::json& j, std::initializer_list<const char*> known) {
    nlohmann::json extra = nlohmann::json::object();
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::none_of(known.begin(), known.end(), [&](const char* k) { return it.key() == k; }))
            extra[it.key()] = it.value();
    return extra;
}

void require(bool ok, const std::string& message) {
    if (!ok) throw std::runtime_error("organization fixture: " + message);
}

}  // namespace

// Given contents win; otherwise file_size bytes are generated, and a size of 0 or less gives an
// empty file. The seed is fixed, so repeated calls return the same bytes, and a smaller file is a
// prefix of a larger one.
std::string FakeItem::file_bytes() const {
    if (file) return *file;
    std::string out;
    if (file_size > 0) {
        out.resize(static_cast<std::size_t>(file_size));
        // Deterministic, non-repeating-looking bytes so that a truncated copy never compares equal.
        std::uint32_t x = 2463534242u;
        for (auto& c : out) {
            // A shift-and-xor generator: from a nonzero start the state never becomes zero, so the
            // bytes do not run into an endless row of zeros.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x & 0xff);
        }
    }
    return out;
}

// The first source present decides, with file_size before the data fields. A file_size of 0 counts
// as given, while -1 means not given. JSON data is measured in its compact form: an object with
// key a and value 1 counts 7 bytes.
std::int64_t FakeItem::size() const {
    if (file) return static_cast<std::int64_t>(file->size());
    if (file_size >= 0) return file_size;
    if (data_bytes) return static_cast<std::int64_t>(data_bytes->size());
    if (data) return static_cast<std::int64_t>(data->dump().size());
    return 0;
}

// Fills the typed fields list by list, then checks the references between them. Missing keys
// mostly keep the defaults of the types; a broken rule throws std::runtime_error, and the JSON
// library's own exceptions pass through.
FakeOrg FakeOrg::from_json(const nlohmann::json& j) {
    require(j.is_object(), "the top level must be an object");
    FakeOrg org;
    if (auto it = j.find("self"); it != j.end()) org.self = *it;
    if (auto it = j.find("category_schema"); it != j.end()) org.category_schema = *it;
    if (auto it = j.find("servers"); it != j.end()) org.servers = *it;
    org.token_expiry_seconds = static_cast<int>(number(j, "token_expiry_seconds", org.token_expiry_seconds));

    for (const auto& u : j.value("users", nlohmann::json::array())) {
        FakeUser user;
        user.username = text(u, "username");
        user.password = text(u, "password");
        user.role = text(u, "role", user.role);
        user.roleId = text(u, "roleId");
        user.privileges = texts(u, "privileges");
        user.fullName = text(u, "fullName");
        user.email = text(u, "email");
        for (const auto& f : u.value("folders", nlohmann::json::array()))
            user.folders.push_back({text(f, "id"), text(f, "title")});
        user.extra = rest_of(u, {"username", "password", "role", "roleId", "privileges", "fullName", "email", "folders"});
        require(!user.username.empty(), "a user without username");
        org.users.push_back(std::move(user));
    }
    for (const auto& g : j.value("groups", nlohmann::json::array())) {
        FakeGroup group;
        group.id = text(g, "id");
        group.title = text(g, "title");
        group.owner = text(g, "owner");
        group.access = text(g, "access", group.access);
        group.members = texts(g, "members");
        group.extra = rest_of(g, {"id", "title", "owner", "access", "members"});
        org.groups.push_back(std::move(group));
    }
    for (const auto& i : j.value("items", nlohmann::json::array())) {
        FakeItem item;
        item.id = text(i, "id");
        item.title = text(i, "title");
        item.type = text(i, "type");
        item.owner = text(i, "owner");
        item.folder = text(i, "folder");
        item.url = text(i, "url");
        item.name = text(i, "name");
        item.access = text(i, "access", item.access);
        item.tags = texts(i, "tags");
        item.typeKeywords = texts(i, "typeKeywords");
        item.categories = texts(i, "categories");
        item.groups = texts(i, "groups");
        item.created = fixture_time_ms(i.value("created", nlohmann::json()), 0);
        // Uses item.created, so created has to be read first.
        item.modified = fixture_time_ms(i.value("modified", nlohmann::json()), item.created);
        if (auto it = i.find("data"); it != i.end()) item.data = *it;
        if (auto it = i.find("file"); it != i.end() && it->is_string()) item.file = it->get<std::string>();
        // The -1 lets size() go on to data_bytes and data when the fixture names no size.
        item.file_size = number(i, "file_size", -1);
        if (auto it = i.find("service"); it != i.end()) item.service = FakeService::from_json(*it);
        item.thumbnail = text(i, "thumbnail");
        if (auto it = i.find("metadata"); it != i.end() && it->is_string()) item.metadata = it->get<std::string>();
        for (const auto& r : i.value("related", nlohmann::json::array())) item.related.push_back({text(r, "type"), text(r, "id")});
        if (auto it = i.find("service_settings"); it != i.end() && it->is_object()) item.service_settings = *it;
        if (auto it = i.find("tile"); it != i.end() && it->is_object()) item.tile = *it;
        if (auto it = i.find("resources"); it != i.end() && it->is_object())
            for (const auto& [name, value] : it->items())
                item.resources.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
        item.resources_export = text(i, "resources_export", item.resources_export);
        if (auto it = i.find("data_bytes"); it != i.end() && it->is_string()) item.data_bytes = it->get<std::string>();
        // A key read above must also be named here, or it would be kept a second time in extra.
        item.extra = rest_of(i, {"id", "title", "type", "owner", "folder", "url", "name", "access", "tags", "typeKeywords",
                                 "categories", "groups", "created", "modified", "data", "file", "file_size", "service",
                                 "thumbnail", "metadata", "related", "service_settings", "tile", "resources",
                                 "resources_export", "data_bytes"});
        org.items.push_back(std::move(item));
    }
    for (const auto& h : j.value("server_hosts", nlohmann::json::array())) {
        FakeServerHost server;
        server.host = text(h, "host");
        server.root = text(h, "root", server.root);
        // null: the key absent from the answer; missing: the default claim.
        if (auto it = h.find("owningSystemUrl"); it != h.end())
            server.owning_system_url = it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
        server.token_services_url = text(h, "tokenServicesUrl", server.token_services_url);
        server.federated = h.value("federated", server.federated);
        require(!server.host.empty(), "a server host without host");
        org.server_hosts.push_back(std::move(server));
    }
    // Only the token, its user and its client are read. FakePortal keeps expiries apart from this
    // list and treats a token without one as unexpired.
    for (const auto& r : j.value("refresh_tokens", nlohmann::json::array()))
        org.refresh_tokens.push_back({text(r, "token"), text(r, "username"), text(r, "client_id")});

    // A fixture that contradicts itself would make tests pass for the wrong reason.
    for (const auto& g : org.groups) {
        require(!g.id.empty(), "a group without id");
        require(org.find_user(g.owner), "group " + g.id + " has an unknown owner");
        for (const auto& m : g.members) require(org.find_user(m), "group " + g.id + " has an unknown member " + m);
    }
    std::set<std::string> ids;
    // Runs after the whole list is loaded, so an item may relate to one that stands later in the
    // fixture.
    for (const auto& item : org.items) {
        require(!item.id.empty() && ids.insert(item.id).second, "item ids must be present and unique");
        auto* owner = org.find_user(item.owner);
        require(owner, "item " + item.id + " has an unknown owner");
        if (!item.folder.empty())
            require(std::any_of(owner->folders.begin(), owner->folders.end(),
                                [&](const FakeFolder& f) { return f.id == item.folder; }),
                    "item " + item.id + " is in a folder its owner does not have");
        for (const auto& g : item.groups) require(org.find_group(g), "item " + item.id + " is shared with unknown group " + g);
        for (const auto& r : item.related)
            require(!r.type.empty() && org.find_item(r.id), "item " + item.id + " has a relationship to an unknown item");
    }
    return org;
}

// Throws when the file cannot be opened; malformed JSON throws from the parser.
FakeOrg FakeOrg::load(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read organization fixture " + path.string());
    return from_json(nlohmann::json::parse(in));
}

// Returns the first match or null. The pointer leads into the users vector and is no longer valid
// once that vector reallocates.
FakeUser* FakeOrg::find_user(const std::string& username) {
    for (auto& u : users)
        if (u.username == username) return &u;
    return nullptr;
}

FakeGroup* FakeOrg::find_group(const std::string& id) {
    for (auto& g : groups)
        if (g.id == id) return &g;
    return nullptr;
}

const FakeUser* FakeOrg::find_user(const std::string& username) const {
    // Borrows the non-const overload, which only reads, so the cast changes nothing.
    return const_cast<FakeOrg&>(*this).find_user(username);
}

const FakeGroup* FakeOrg::find_group(const std::string& id) const {
    return const_cast<FakeOrg&>(*this).find_group(id);
}

namespace {

// What an item is found by, to tell whether a change through FakeOrg::edit moved it in an index.
struct ItemShape {
    // A key function for items_by must read only fields recorded here. One that read the tags, for
    // example, would leave its index stale after an edit, because fits would see no difference.
    std::string id, type, owner, folder, url;
    std::vector<std::pair<std::string, std::string>> related;
    bool service = false;

    explicit ItemShape(const FakeItem& item)
        : id(item.id), type(item.type), owner(item.owner), folder(item.folder), url(item.url),
          service(item.service.has_value()) {
        for (const auto& r : item.related) related.emplace_back(r.type, r.id);
    }
    // Only the presence of a service is compared, not its contents. The related counts are
    // compared first, which keeps the indexing in the loop within both lists.
    bool fits(const FakeItem& item) const {
        if (std::tie(id, type, owner, folder, url) != std::tie(item.id, item.type, item.owner, item.folder, item.url) ||
            service != item.service.has_value() || related.size() != item.related.size())
            return false;
        for (std::size_t k = 0; k < related.size(); ++k)
            if (related[k].first != item.related[k].type || related[k].second != item.related[k].id) return false;
        return true;
    }
};

}  // namespace

// The indexes and the watch behind the item lookups. Entries are positions in the items vector
// rather than pointers, so they survive a reallocation; data and size tell which list they were
// taken from.
struct ItemLookups::State {
    bool on = false;
    // The item list the indexes were built over: another one (items added or removed by a holder
    // that did not say so) is never answered from them.
    const FakeItem* data = nullptr;
    std::size_t size = 0;
    std::optional<std::unordered_map<std::string, std::size_t>> by_id;  // the first position of each id
    // One index per key function. Each position list is ascending and holds a position once, which
    // add_keys and forget_from both rely on.
    std::map<ItemKeys, std::unordered_map<std::string, std::vector<std::size_t>>> by_key;
    std::vector<std::pair<std::size_t, ItemShape>> edits;  // items handed out by edit, as they were
    // Remembered search results by the caller's key, as positions.
    std::map<std::string, std::vector<std::size_t>> memos;

    // Leaves the edits alone, so check can call it while walking through them.
    void drop() {
        by_id.reset();
        by_key.clear();
        memos.clear();
    }
    // Drops the indexes when the items are not those they were built over, or an edited item
    // changed what it is found by; `forget` also ends the watch over the edited items.
    void check(const std::vector<FakeItem>& items, bool forget) {
        // A reallocation or a changed number of items shows here; the next lookup then builds its
        // index anew.
        if (data != items.data() || size != items.size()) {
            drop();
            data = items.data();
            size = items.size();
        }
        // An edited item may still change in any way: nothing worked out from it holds.
        if (!edits.empty()) memos.clear();
        for (auto& [at, shape] : edits)
            if (at >= items.size() || !shape.fits(items[at])) {
                // The shape is taken again after the drop, so the next check compares with the
                // item as it is now and does not drop fresh indexes for the same change.
                drop();
                if (at < items.size()) shape = ItemShape(items[at]);
            }
        if (forget) edits.clear();
    }
    // Takes the items from position `from` on out of the indexes (the list is about to lose one
    // of them); `appended` puts back what follows the indexed part.
    void forget_from(const std::vector<FakeItem>& items, std::size_t from) {
        // The keys are computed again from the items, so this has to run before the erase and
        // after a check; otherwise they might not be the keys the items were indexed under.
        std::vector<std::string> keys;
        for (std::size_t k = from; k < items.size(); ++k) {
            // Erases the entry only if it points at this position. When an earlier item has the
            // same id, the entry belongs to that one and stays.
            if (by_id)
                if (const auto it = by_id->find(items[k].id); it != by_id->end() && it->second == k) by_id->erase(it);
            for (auto& [fn, index] : by_key) {
                keys.clear();
                fn(items[k], keys);
                // Positions are kept in order: those from `from` on are each list's tail.
                for (const auto& key : keys)
                    if (const auto it = index.find(key); it != index.end()) {
                        while (!it->second.empty() && it->second.back() >= from) it->second.pop_back();
                        if (it->second.empty()) index.erase(it);
                    }
            }
        }
        // Marks where the indexed part now ends, which is where appended takes up again.
        size = from;
    }
    // Indexes the items past the `size` indexed so far, as if they had been there when built.
    void appended(const std::vector<FakeItem>& items) {
        std::vector<std::string> keys;
        for (std::size_t k = size; k < items.size(); ++k) {
            // emplace keeps an existing entry, so the first item with an id goes on being the one
            // found.
            if (by_id) by_id->emplace(items[k].id, k);
            for (auto& [fn, index] : by_key) add_keys(fn, index, items[k], k, keys);
        }
        // Adding an item may have moved the vector. Without the new address and size the next
        // check would throw away the indexes just extended.
        data = items.data();
        size = items.size();
    }
    // An item may give the same key twice. As positions arrive in ascending order, a look at the
    // last entry is enough to keep it from being listed twice.
    static void add_keys(ItemKeys fn, std::unordered_map<std::string, std::vector<std::size_t>>& index, const FakeItem& item,
                         std::size_t k, std::vector<std::string>& keys) {
        keys.clear();
        fn(item, keys);
        for (const auto& key : keys) {
            auto& at = index[key];
            if (at.empty() || at.back() != k) at.push_back(k);
        }
    }
};

ItemLookups::ItemLookups() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to destroy it.
ItemLookups::~ItemLookups() = default;
// A copied organization has its own items vector, so the source's positions and address mean
// nothing to it. The copy starts with lookups unindexed, whatever the source had.
ItemLookups::ItemLookups(const ItemLookups&) : state_(std::make_unique<State>()) {}
// Resets this object's state as the copy constructor does, since the items are replaced as well;
// assigning to itself keeps it.
ItemLookups& ItemLookups::operator=(const ItemLookups& other) {
    if (this != &other) state_ = std::make_unique<State>();
    return *this;
}

void owner_folder_keys(const FakeItem& item, std::vector<std::string>& keys) {
    keys.push_back(owner_folder_key(item.owner, item.folder));
}

// The separator keeps different pairs apart: without it, owner "ann" with folder "x1" and owner
// "annx" with folder "1" would give the same key. An empty folder gives the owner followed by the
// NUL.
std::string owner_folder_key(const std::string& owner, const std::string& folder) {
    // No user name holds a NUL.
    return owner + '\0' + folder;
}

// Looking up an id with this function finds the items that point to it, not the item with that id.
void related_id_keys(const FakeItem& item, std::vector<std::string>& keys) {
    for (const auto& r : item.related) keys.push_back(r.id);
}

// With indexes on, each call puts the item under watch through edit, and remembered results are
// cleared at each check until settle_edits. Code that only reads does better with the const
// overload.
FakeItem* FakeOrg::find_item(const std::string& id) {
    const auto* found = std::as_const(*this).find_item(id);
    if (!found) return nullptr;
    // Indexed, the caller may still change what it is found by.
    return lookups_.state_->on ? &edit(*found) : const_cast<FakeItem*>(found);
}

// With or without the index, the first item with the id is returned, or null when there is none.
const FakeItem* FakeOrg::find_item(const std::string& id) const {
    auto& st = *lookups_.state_;
    if (!st.on) {
        for (const auto& i : items)
            if (i.id == id) return &i;
        return nullptr;
    }
    st.check(items, false);
    if (!st.by_id) {
        st.by_id.emplace();
        st.by_id->reserve(items.size());
        for (std::size_t k = 0; k < items.size(); ++k) st.by_id->emplace(items[k].id, k);
    }
    const auto it = st.by_id->find(id);
    return it == st.by_id->end() ? nullptr : &items[it->second];
}

// Both paths return the matches in list order, each item once, so turning indexes on does not
// change an answer.
std::vector<const FakeItem*> FakeOrg::items_by(ItemKeys keys, const std::string& key) const {
    std::vector<const FakeItem*> out;
    auto& st = *lookups_.state_;
    std::vector<std::string> found;
    if (!st.on) {
        for (const auto& i : items) {
            found.clear();
            keys(i, found);
            if (std::find(found.begin(), found.end(), key) != found.end()) out.push_back(&i);
        }
        return out;
    }
    st.check(items, false);
    auto index = st.by_key.find(keys);
    if (index == st.by_key.end()) {
        index = st.by_key.emplace(keys, std::unordered_map<std::string, std::vector<std::size_t>>{}).first;
        // Here found only serves as a scratch buffer, which add_keys clears for each item.
        for (std::size_t k = 0; k < items.size(); ++k) ItemLookups::State::add_keys(keys, index->second, items[k], k, found);
    }
    if (const auto hit = index->second.find(key); hit != index->second.end())
        for (const auto k : hit->second) out.push_back(&items[k]);
    return out;
}

const FakeItem* FakeOrg::first_item_by(ItemKeys keys, const std::string& key) const {
    const auto found = items_by(keys, key);
    return found.empty() ? nullptr : found.front();
}

// Builds nothing itself and starts from an empty state. Items handed out before this call are not
// watched, so callers that mean to change one must get it again afterwards.
void FakeOrg::index_lookups(bool on) const {
    auto& st = *lookups_.state_;
    st = ItemLookups::State{};
    st.on = on;
}

// Records the item's shape before the caller can change it; a later check compares against that.
// An item outside this list, such as a copy, is returned without a watch. The cast needs a FakeOrg
// that was not itself defined const.
FakeItem& FakeOrg::edit(const FakeItem& item) const {
    auto& st = *lookups_.state_;
    auto& mine = const_cast<FakeItem&>(item);
    if (st.on && &item >= items.data() && &item < items.data() + items.size())
        st.edits.emplace_back(static_cast<std::size_t>(&item - items.data()), ItemShape(item));
    return mine;
}

const FakeItem& FakeOrg::add_item(FakeItem item) const {
    auto& list = const_cast<std::vector<FakeItem>&>(items);
    auto& st = *lookups_.state_;
    // Must come before the push: appended records the new address and size, which would hide that
    // the indexes were already out of date.
    if (st.on) st.check(items, false);
    list.push_back(std::move(item));
    // The new item might belong in a remembered result.
    st.memos.clear();
    if (st.on) st.appended(items);
    return list.back();
}

// Removes each item with the id and returns how many there were. Only the part from the first
// match on is indexed again: with A, B, C and B removed, A keeps position 0 and C is entered anew
// at 1.
std::size_t FakeOrg::remove_items(const std::string& id) const {
    auto& list = const_cast<std::vector<FakeItem>&>(items);
    const auto* found = find_item(id);
    if (!found) return 0;
    const auto first = list.begin() + (found - items.data());
    auto& st = *lookups_.state_;
    if (st.on) {
        st.check(items, false);
        // Needs the items still in place, so it comes before the erase, and appended follows once
        // they have moved up.
        st.forget_from(items, static_cast<std::size_t>(first - list.begin()));
    }
    st.memos.clear();
    const auto before = list.size();
    list.erase(std::remove_if(first, list.end(), [&](const FakeItem& i) { return i.id == id; }), list.end());
    if (st.on) st.appended(items);
    return before - list.size();
}

// Null means not known, either because indexes are off or because nothing is stored; a pointer to
// an empty list means a search that found nothing. The pointer must not be kept past the next call
// that may clear the results.
const std::vector<std::size_t>* FakeOrg::remembered(const std::string& key) const {
    auto& st = *lookups_.state_;
    if (!st.on) return nullptr;
    st.check(items, false);
    const auto it = st.memos.find(key);
    return it == st.memos.end() ? nullptr : &it->second;
}

void FakeOrg::remember(const std::string& key, std::vector<std::size_t> positions) const {
    auto& st = *lookups_.state_;
    if (!st.on) return;
    // Run before storing, so results from an older state of the list are gone first. While edits
    // are still watched, the next check clears the new entry too.
    st.check(items, false);
    // A few at a time: a run pages through one search after another.
    if (st.memos.size() >= 8) st.memos.clear();
    st.memos[key] = std::move(positions);
}

// Compares the edited items one last time and then stops watching them. Call it only when the
// changes are finished, as later writes through the same references go unnoticed.
void FakeOrg::settle_edits() const {
    auto& st = *lookups_.state_;
    if (st.on) st.check(items, true);
}

FakeServerHost* FakeOrg::find_server_host(const std::string& host) {
    for (auto& s : server_hosts)
        if (s.host == host) return &s;
    return nullptr;
}

// A null viewer is someone not signed in and sees only public items. Administrators, the owner
// and, for "org" items, anyone signed in come next. For other access values, the viewer must be a
// member of a group the item is shared with.
bool FakeOrg::can_view(const FakeUser* viewer, const FakeItem& item) const {
    if (item.access == "public") return true;
    if (!viewer) return false;
    if (viewer->is_admin() || viewer->username == item.owner || item.access == "org") return true;
    for (const auto& gid : item.groups)
        for (const auto& g : groups)
            if (g.id == gid && std::find(g.members.begin(), g.members.end(), viewer->username) != g.members.end())
                return true;
    return false;
}

bool FakeOrg::can_view(const FakeUser* viewer, const FakeGroup& group) const {
    if (group.access == "public") return true;
    if (!viewer) return false;
    if (viewer->is_admin() || group.access == "org") return true;
    return std::find(group.members.begin(), group.members.end(), viewer->username) != group.members.end();
}

}  // namespace vellumir::testing
