/*
 * Builds the graph of which item uses which from the recorded edges and writes it as an HTML page.
 * resolve_external_items looks up the items outside the backup and answers a JSON index by id;
 * dependency_report_html reads such an index from state->external_item_index, so the keys and
 * status texts must stay the same in both. write_dependency_report renders the page and puts it in
 * a folder. The state's items and edges are read under threadLock, while portal requests and page
 * building run after it is released.
 */
#include "companions/run/dependency_report.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/net/portal_client.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/text/pyfmt.hpp"
#include "companions/text/redact.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

namespace vellumir {

namespace {

namespace fs = std::filesystem;
using Edge = std::pair<std::string, std::string>;  // source, target

// The graph's edges once each, in recorded order. An item attempted twice records its edges
// twice; an entry that is not two non-empty texts is no edge.
std::vector<Edge> edge_list(const nlohmann::json& edges) {
    std::vector<Edge> out;
    if (!edges.is_array()) return out;
    std::set<Edge> seen;
    for (const auto& e : edges) {
        if (!e.is_object()) continue;
        const auto source = e.find("source");
        const auto target = e.find("target");
        if (source == e.end() || target == e.end() || !source->is_string() || !target->is_string()) continue;
        Edge edge{source->get<std::string>(), target->get<std::string>()};
        if (edge.first.empty() || edge.second.empty()) continue;
        // The set gets a copy first, so moving the edge into the list afterwards is harmless; the
        // list alone keeps the recorded order.
        if (seen.insert(edge).second) out.push_back(std::move(edge));
    }
    return out;
}

// Takes the ids by value and adds those of state->items to that copy. The lock ends with this
// function, so the portal lookups that follow do not hold up threads that need it.
std::set<std::string> backed_up_ids(const std::shared_ptr<BackupState>& state, std::set<std::string> ids) {
    std::lock_guard lock(state->threadLock);
    for (const auto& item : state->items) ids.insert(item.id);
    return ids;
}

nlohmann::json status(const char* text) { return {{"status", text}}; }

// Texts that cannot be part of an item's address are not items; asking for them would only be refused.
bool cannot_be_an_id(const std::string& id) { return id == "." || id == ".." || id.find('/') != std::string::npos; }

// ---- the page ----

std::string escape_html(std::string_view text) {
    // A single pass over the input, so the ampersand of an inserted entity is not escaped again:
    // a<b&c becomes a&lt;b&amp;c.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A text from the portal or an item's data, made safe for the page.
std::string shown(std::string_view text) { return escape_html(sanitize_for_log(text)); }

// Outside is the starting value and also covers a lookup that gave no answer. NotFound is set only
// when the index says "not found", and still counts as outside the backup.
enum class Where { InBackup, Outside, NotFound };

// One item of the graph, stored in a map under its id. `uses` and `used_by` hold ids that are
// themselves keys of that map, and `anchor` is a number that stands for the id in the page's link
// targets, so an id never has to be fit for an HTML attribute.
struct Node {
    std::string title, type, owner;
    Where where = Where::Outside;
    std::size_t anchor = 0;
    std::vector<std::string> uses, used_by;
};

// Orders by title without regard to case, then by id, so equal titles keep a fixed order. The line
// feed sorts before a blank, which puts "Map" ahead of "Map 2", and items without a title come
// first.
std::string sort_key(const std::string& id, const Node& node) { return pyfmt::py_lower(node.title) + '\n' + id; }

std::vector<std::string> sorted_ids(std::vector<std::string> ids, const std::map<std::string, Node>& nodes) {
    std::sort(ids.begin(), ids.end(), [&](const auto& a, const auto& b) {
        // at() throws for an id without a node, so the map must hold both ends of the edges before
        // anything is sorted.
        return sort_key(a, nodes.at(a)) < sort_key(b, nodes.at(b));
    });
    return ids;
}

// One item's line: its title (a link to `link_prefix` + its anchor), type, id and marks.
std::string describe(const std::string& id, const Node& node, const char* link_prefix) {
    std::string title = node.title.empty() ? "<em>(title unknown)</em>" : shown(node.title);
    // With prefix "used-by-" and anchor 7 the link goes to #used-by-7. A null prefix leaves the
    // title plain, as the heading of an item's own entry needs.
    if (link_prefix) title = fmt::format("<a href=\"#{}{}\">{}</a>", link_prefix, node.anchor, title);
    std::string line = title;
    if (!node.type.empty()) line += " <span class=\"type\">" + shown(node.type) + "</span>";
    line += " <code>" + shown(id) + "</code>";
    if (node.where == Where::Outside) {
        line += " <span class=\"outside\">outside this backup";
        if (!node.owner.empty()) line += ", owner " + shown(node.owner);
        line += "</span>";
    } else if (node.where == Where::NotFound) {
        line += " <span class=\"missing\">outside this backup, not found in the portal</span>";
    }
    return line;
}

// One section: an entry per item with a list (what it uses, or what uses it); each listed item
// links to its entry in the other section.
void write_section(std::string& page, const char* heading, const char* own_prefix, const char* other_prefix,
                   const std::map<std::string, Node>& nodes, std::vector<std::string> Node::*list) {
    // `list` picks uses or used_by, so both sections share this code. Links between them always
    // have a target: if A uses B, then B has a non-empty used_by and therefore an entry in the
    // other section.
    std::vector<std::string> ids;
    for (const auto& [id, node] : nodes)
        if (!(node.*list).empty()) ids.push_back(id);
    page += fmt::format("<h2>{}</h2>\n", heading);
    for (const auto& id : sorted_ids(std::move(ids), nodes)) {
        const Node& node = nodes.at(id);
        page += fmt::format("<div class=\"item\" id=\"{}{}\">\n<h3>{}</h3>\n<ul>\n", own_prefix, node.anchor,
                            describe(id, node, nullptr));
        for (const auto& other : sorted_ids(node.*list, nodes))
            page += "<li>" + describe(other, nodes.at(other), other_prefix) + "</li>\n";
        page += "</ul>\n</div>\n";
    }
}

constexpr const char* kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Dependency report</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #222; }
h2 { border-bottom: 1px solid #ccc; padding-bottom: 0.2em; margin-top: 2em; }
h3 { font-size: 1em; margin: 0.2em 0; }
.item { margin: 1em 0; }
.type { color: #555; }
code { color: #555; }
.outside { color: #8a5a00; }
.missing { color: #b00020; }
</style>
</head>
<body>
<h1>Dependency report</h1>
)";

// Writes beside the target, syncs, then moves it over the target: a reader never sees half a page.
void write_atomically(const fs::path& target, const std::string& text) {
    // The temporary file sits in the target's own folder, because a rename can replace a file in
    // one step only within one file system.
    const fs::path tmp = to_extended_path(target.string() + ".tmp");
    std::FILE* file = std::fopen(tmp.c_str(), "wb");
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
    // Cleared so that a failure which sets no errno is reported as EIO below, not as some older
    // error.
    errno = 0;
    // The order matters: fflush hands the buffered bytes to the system, and only then can fsync
    // put them on the disk.
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fflush(file) == 0 &&
              ::fsync(::fileno(file)) == 0;
    int err = errno;
    // The file is closed on failure too, but a close error counts only when the steps before it
    // succeeded, so the first cause is the one reported.
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    std::error_code ec;
    if (ok) fs::rename(tmp, to_extended_path(target.string()), ec);
    if (!ok || ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        // `ok` is still true when only the rename failed, and then `ec` holds the cause; otherwise
        // it is the errno saved from writing or closing.
        throw std::system_error(ok ? ec : std::error_code(err ? err : EIO, std::generic_category()),
                                "cannot write " + target.string());
    }
}

}  // namespace

// Answers an object keyed by item id, with a status of "found", "not found" or "unknown"; only
// "found" carries title, type and owner. Ids in `all_ids` or in the state's items are left out.
nlohmann::json resolve_external_items(const std::shared_ptr<BackupState>& state, const nlohmann::json& edges,
                                      const std::set<std::string>& all_ids) {
    const auto inside = backed_up_ids(state, all_ids);
    auto gis = state->gis.get();
    bool asking = gis != nullptr;
    nlohmann::json index = nlohmann::json::object();
    const auto resolve = [&](const std::string& id) -> nlohmann::json {
        // Checked before anything else, so such an id is "not found" even without a portal
        // connection or after a cancel.
        if (cannot_be_an_id(id)) return status("not found");
        if (!asking || state->is_cancelled()) return status("unknown");
        try {
            const auto item = gis->get_item(id);
            // A null item is an answer, not a failure, so the lookups go on.
            if (!item) return status("not found");
            return {{"status", "found"}, {"title", item->title}, {"type", item->type}, {"owner", item->owner}};
        } catch (const std::exception& e) {
            // The first exception ends the asking for good: the remaining ids become "unknown"
            // without a request, so a portal that is down costs one failed call, not one per item.
            asking = false;
            logging::root().info("External item lookup stopped at " + sanitize_for_log(id) + ": " +
                                 sanitize_for_log(e.what()));
            return status("unknown");
        }
    };
    for (const auto& [source, target] : edge_list(edges))
        for (const auto* id : {&source, &target})
            if (!inside.contains(*id) && !index.contains(*id)) index[*id] = resolve(*id);
    return index;
}

// Answers nullopt when there are no usable edges. Everything needed is copied into local nodes
// under the lock, and the HTML is made from those copies.
std::optional<std::string> dependency_report_html(const std::shared_ptr<BackupState>& state) {
    std::map<std::string, Node> nodes;
    std::vector<Edge> edges;
    {
        std::lock_guard lock(state->threadLock);
        edges = edge_list(state->dependency_edges);
        if (edges.empty()) return std::nullopt;
        for (const auto& [source, target] : edges) {
            // Both ends get a node here. Edges A to B and A to C give A.uses = [B, C], and
            // B.used_by and C.used_by = [A].
            nodes[source].uses.push_back(target);
            nodes[target].used_by.push_back(source);
        }
        for (const auto& item : state->items) {
            auto it = nodes.find(item.id);
            if (it == nodes.end()) continue;
            it->second.title = item.title;
            it->second.type = item.type;
            it->second.where = Where::InBackup;
        }
        for (auto& [id, node] : nodes) {
            if (node.where == Where::InBackup) continue;
            // Here only the id is known, so the item counts as backed up but shows as "(title
            // unknown)".
            if (state->all_item_ids.contains(id)) {
                node.where = Where::InBackup;
                continue;
            }
            if (!state->external_item_index.is_object()) continue;
            const auto entry = state->external_item_index.find(id);
            // Without a usable index entry the node stays Outside, with no title, type or owner.
            if (entry == state->external_item_index.end() || !entry->is_object()) continue;
            const auto text = [&](const char* key) {
                const auto v = entry->find(key);
                return v != entry->end() && v->is_string() ? v->get<std::string>() : std::string();
            };
            node.title = text("title");
            node.type = text("type");
            node.owner = text("owner");
            if (text("status") == "not found") node.where = Where::NotFound;
        }
    }
    std::size_t anchor = 0, users = 0, used = 0, outside = 0, missing = 0;
    for (auto& [id, node] : nodes) {
        node.anchor = anchor++;
        users += node.uses.empty() ? 0 : 1;
        used += node.used_by.empty() ? 0 : 1;
        // Missing items are counted as outside too, which is why the sentence below can say "of
        // them". If A is backed up and uses B (found outside) and C (not found), the counts are 1
        // user, 2 used, 2 outside and 1 missing.
        outside += node.where == Where::InBackup ? 0 : 1;
        missing += node.where == Where::NotFound ? 1 : 0;
    }
    std::string page = kHead;
    page += fmt::format(
        "<p>{} items use other items, and {} items are used by others. {} of the items named here are outside this "
        "backup (not backed up by this run), {} of them not found in the portal.</p>\n",
        users, used, outside, missing);
    write_section(page, "What each item uses", "uses-", "used-by-", nodes, &Node::uses);
    write_section(page, "What uses each item", "used-by-", "uses-", nodes, &Node::used_by);
    page += "</body>\n</html>\n";
    return page;
}

// Writes no file and answers nullopt when there are no edges. The folder must already exist, as
// nothing here creates it; a failed write throws std::system_error.
std::optional<std::string> write_dependency_report(const std::shared_ptr<BackupState>& state, const std::string& folder) {
    const auto page = dependency_report_html(state);
    if (!page) return std::nullopt;
    const fs::path path = fs::path(folder) / kDependencyReportName;
    write_atomically(path, *page);
    return path.string();
}

}  // namespace vellumir
