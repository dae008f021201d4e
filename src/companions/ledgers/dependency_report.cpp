#include "companions/ledgers/dependency_report.hpp"

#include "companions/files/path_utils.hpp"
#include "companions/item/record_text.hpp"
#include "companions/net/retry_after.hpp"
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
#include <functional>
#include <numeric>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vellumir {

namespace {

namespace fs = std::filesystem;
using Id = DependencyEdges::Id;
using Place = DependencyEdges::Id;  // a node's place in the report, as many as the graph has ids

nlohmann::json status(const char* text) { return {{"status", text}}; }

// Texts that cannot be part of an item's address are not items; asking for them would only be refused.
bool cannot_be_an_id(const std::string& id) { return id == "." || id == ".." || id.find('/') != std::string::npos; }

// ---- the page ----

std::string escape_html(std::string_view text) {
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

enum class Where { InBackup, Outside, NotFound };

// One item the graph names. The report's nodes are in id order; a node's place is its anchor, and
// the lists name other nodes by place.
struct Node {
    std::string id;
    // A backed-up item's texts are views into its record; a large graph's page is made at the
    // run's end, and copies of every title were a good part of the run's peak.
    RecordText title, type, owner;
    Where where = Where::Outside;
    std::vector<Place> uses, used_by;
};

// Each node's rank in the order the page lists items: by lower-cased title, then id.
std::vector<std::size_t> listing_ranks(const std::vector<Node>& nodes) {
    std::vector<std::string> keys;
    keys.reserve(nodes.size());
    for (const auto& node : nodes) keys.push_back(pyfmt::py_lower(node.title) + '\n' + node.id);
    std::vector<std::size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<std::size_t> rank(nodes.size());
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
    return rank;
}

// A node's list: each other node once (an item attempted twice records its edges twice), in
// listing order.
void settle(std::vector<Place>& list, const std::vector<std::size_t>& rank) {
    std::sort(list.begin(), list.end(), [&](Place a, Place b) { return rank[a] < rank[b]; });
    list.erase(std::unique(list.begin(), list.end()), list.end());
    list.shrink_to_fit();
}

// One item's line: its title (a link to `link_prefix` + its anchor), type, id and marks.
std::string describe(std::size_t place, const Node& node, const char* link_prefix) {
    std::string title = node.title.empty() ? "<em>(title unknown)</em>" : shown(node.title);
    if (link_prefix) title = fmt::format("<a href=\"#{}{}\">{}</a>", link_prefix, place, title);
    std::string line = title;
    if (!node.type.empty()) line += " <span class=\"type\">" + shown(node.type) + "</span>";
    line += " <code>" + shown(node.id) + "</code>";
    if (node.where == Where::Outside) {
        line += " <span class=\"outside\">outside this backup";
        if (!node.owner.empty()) line += ", owner " + shown(node.owner);
        line += "</span>";
    } else if (node.where == Where::NotFound) {
        line += " <span class=\"missing\">outside this backup, not found in the portal</span>";
    }
    return line;
}

// Where the page goes, a part at a time as it is made: a large graph's page is never held whole.
using Put = std::function<void(std::string_view)>;

// One section: an entry per item with a list (what it uses, or what uses it), in listing order;
// each listed item links to its entry in the other section.
void write_section(const Put& put, const char* heading, const char* own_prefix, const char* other_prefix,
                   const std::vector<Node>& nodes, const std::vector<std::size_t>& listing,
                   std::vector<Place> Node::*list) {
    put(fmt::format("<h2>{}</h2>\n", heading));
    for (const std::size_t place : listing) {
        const Node& node = nodes[place];
        if ((node.*list).empty()) continue;
        put(fmt::format("<div class=\"item\" id=\"{}{}\">\n<h3>{}</h3>\n<ul>\n", own_prefix, place,
                        describe(place, node, nullptr)));
        for (const Place other : node.*list) put("<li>" + describe(other, nodes[other], other_prefix) + "</li>\n");
        put("</ul>\n</div>\n");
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

// Writes what `fill` puts beside the target, syncs, then moves it over the target: a reader never
// sees half a page.
void write_atomically(const fs::path& target, const std::function<void(const Put&)>& fill) {
    const fs::path tmp = to_extended_path(target.string() + ".tmp");
    std::FILE* file = std::fopen(tmp.c_str(), "wb");
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot create " + tmp.string());
    bool ok = true;
    int err = 0;
    const Put put = [&](std::string_view text) {
        if (ok && std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
            ok = false;
            err = errno;
        }
    };
    try {
        fill(put);
    } catch (...) {
        std::fclose(file);
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw;
    }
    if (ok && (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0)) {
        ok = false;
        err = errno;
    }
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    std::error_code ec;
    if (ok) fs::rename(tmp, to_extended_path(target.string()), ec);
    if (!ok || ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw std::system_error(ok ? ec : std::error_code(err ? err : EIO, std::generic_category()),
                                "cannot write " + target.string());
    }
}

}  // namespace

nlohmann::json resolve_external_items(const std::shared_ptr<BackupState>& state, const DependencyEdges& edges,
                                      const ItemIdIndex& all_ids) {
    // The ids outside the backup, in the order the graph first names them; read under the lock,
    // which is let go before the portal is asked.
    std::vector<std::string> outside;
    {
        std::lock_guard lock(state->threadLock);
        std::vector<bool> settled(edges.id_count(), false);
        for (const auto& item : state->items)
            if (const auto id = edges.find(item.id)) settled[*id] = true;
        for (const auto& edge : edges.edges())
            for (const Id id : {edge.source, edge.target}) {
                if (settled[id]) continue;
                settled[id] = true;
                const std::string_view text = edges.id(id);
                if (!all_ids.contains(text)) outside.emplace_back(text);
            }
    }
    auto gis = state->gis.get();
    bool asking = gis != nullptr;
    nlohmann::json index = nlohmann::json::object();
    const auto resolve = [&](const std::string& id) -> nlohmann::json {
        if (cannot_be_an_id(id)) return status("not found");
        if (!asking || state->is_cancelled()) return status("unknown");
        try {
            const auto item = call_past_refusals([&] { return gis->get_item(id); }, [&state] { return state->is_cancelled(); }, kRequestRefusalTries);
            if (!item) return status("not found");
            return {{"status", "found"}, {"title", item->title}, {"type", item->type}, {"owner", item->owner}};
        } catch (const std::exception& e) {
            asking = false;
            logging::root().info("External item lookup stopped at " + sanitize_for_log(id) + ": " +
                                 sanitize_for_log(e.what()));
            return status("unknown");
        }
    };
    for (const auto& id : outside) index[id] = resolve(id);
    return index;
}

namespace {

// The items the state's dependency graph names, in id order, with what the run and the external
// index know of them; none when the graph has no edges.
std::optional<std::vector<Node>> report_nodes(const std::shared_ptr<BackupState>& state) {
    std::vector<Node> nodes;
    {
        std::lock_guard lock(state->threadLock);
        const DependencyEdges& graph = state->dependency_edges;
        if (graph.empty()) return std::nullopt;
        // Every id the graph holds is named by one of its edges; the nodes take them in id order.
        std::vector<Id> by_text(graph.id_count());
        std::iota(by_text.begin(), by_text.end(), Id{0});
        std::sort(by_text.begin(), by_text.end(), [&](Id a, Id b) { return graph.id(a) < graph.id(b); });
        std::vector<Place> place(graph.id_count());
        nodes.resize(graph.id_count());
        for (Place p = 0; p < by_text.size(); ++p) {
            place[by_text[p]] = p;
            nodes[p].id = graph.id(by_text[p]);
        }
        for (const auto& edge : graph.edges()) {
            nodes[place[edge.source]].uses.push_back(place[edge.target]);
            nodes[place[edge.target]].used_by.push_back(place[edge.source]);
        }
        for (const auto& item : state->items) {
            const auto id = graph.find(item.id);
            if (!id) continue;
            Node& node = nodes[place[*id]];
            node.title = item.title;
            node.type = item.type;
            node.where = Where::InBackup;
        }
        for (auto& node : nodes) {
            if (node.where == Where::InBackup) continue;
            if (state->all_item_ids.contains(node.id)) {
                node.where = Where::InBackup;
                continue;
            }
            if (!state->external_item_index.is_object()) continue;
            const auto entry = state->external_item_index.find(node.id);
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
    return nodes;
}

// The page for `nodes`, whose lists it puts in listing order.
void put_page(std::vector<Node>& nodes, const Put& put) {
    const auto rank = listing_ranks(nodes);
    std::vector<std::size_t> listing(nodes.size());
    for (std::size_t p = 0; p < rank.size(); ++p) listing[rank[p]] = p;
    std::size_t users = 0, used = 0, outside = 0, missing = 0;
    for (auto& node : nodes) {
        settle(node.uses, rank);
        settle(node.used_by, rank);
        users += node.uses.empty() ? 0 : 1;
        used += node.used_by.empty() ? 0 : 1;
        outside += node.where == Where::InBackup ? 0 : 1;
        missing += node.where == Where::NotFound ? 1 : 0;
    }
    put(kHead);
    put(fmt::format(
        "<p>{} items use other items, and {} items are used by others. {} of the items named here are outside this "
        "backup (not backed up by this run), {} of them not found in the portal.</p>\n",
        users, used, outside, missing));
    write_section(put, "What each item uses", "uses-", "used-by-", nodes, listing, &Node::uses);
    write_section(put, "What uses each item", "used-by-", "uses-", nodes, listing, &Node::used_by);
    put("</body>\n</html>\n");
}

}  // namespace

std::optional<std::string> write_dependency_report(const std::shared_ptr<BackupState>& state, const std::string& folder) {
    auto nodes = report_nodes(state);
    if (!nodes) return std::nullopt;
    const fs::path path = fs::path(folder) / kDependencyReportName;
    write_atomically(path, [&](const Put& put) { put_page(*nodes, put); });
    return path.string();
}

}  // namespace vellumir
