// The dependency data of the discovered items: which web maps and scenes use which layers,
// which web maps use each service, and what views, data items and notebooks refer to. Runs
// under a time limit; once abandoned it stops at its next check point and writes nothing more.

#include "discovery/filters_detail.hpp"

#include "companions/item/item_types.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/run/item_utils.hpp"
#include "companions/runtime/timeout.hpp"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>

namespace vellumir::discovery::detail {

namespace {

constexpr const char* kFailedOrTimedOut = "Dependencies function failed or timed out.";

// Thrown at a check point of an abandoned step. Not an ordinary error: no guard of the step
// catches it, so nothing more is logged or written.
struct Abandoned {};

using Flag = std::shared_ptr<std::atomic<bool>>;

// One organization-wide query for an item type, paged by the portal client.
Items org_query(const StatePtr& state, const std::string& query, const std::string& type, const Flag& abandoned) {
    auto gis = state->gis.get();
    if (!gis) throw std::runtime_error("the run has no portal connection");
    const std::string q = query + " AND " + search_term("type", type);
    auto answer = _retry_query(
        gis, [gis, q] { return gis->content_search(q, {}, 10000); }, 6, state,
        [abandoned] {
            if (abandoned->load()) throw Abandoned{};
        });
    return answer ? std::move(*answer) : Items{};
}

// One entry per id in the order of first appearance, holding the object seen last.
Items by_id(Items list) { return unique_by_id(std::move(list)); }

void dep_warning(const StatePtr& state, const std::string& sentence) {
    module_logger().warning(sentence);
    add_discovery_warning(state, sentence);
}

bool _get_deps(const StatePtr& state, const std::string& owner_clause, const Flag& abandoned) {
    auto& log = module_logger();
    const auto check = [&] {
        if (abandoned->load()) throw Abandoned{};
    };
    try {
        print_console(state,
                      "\nBuilding dependency data for inventory file. This may take some time for large portals.");
        log.info("Building dependency data...");
        try {
            // Read in place: nothing changes the list once discovery has published it, and a copy
            // would hold a large organization's items twice while the mapping runs.
            const Items& items = state->items;
            Items webmaps, webscenes;
            bool maps_discovered = true;  // the maps' records are the run's own, kept to its end
            for (const auto& item : items) {
                if (same_item_type(item.type, "Web Map")) webmaps.push_back(item);
                if (same_item_type(item.type, "Web Scene")) webscenes.push_back(item);
            }
            if (webmaps.empty() && webscenes.empty()) {
                const std::string query = owner_clause.empty() ? "*" : owner_clause;
                print_console(state, "  Web maps not in main discovery set (item_types restricted backup to "
                                     "non-Web-Map types); querying org separately for dep mapping...");
                maps_discovered = false;
                webmaps = org_query(state, query, "Web Map", abandoned);
                webscenes = org_query(state, query, "Web Scene", abandoned);
                check();
                if (webmaps.size() >= 10000)
                    dep_warning(state, "Dependency graph incomplete: web maps are excluded from this backup and the org "
                                       "has at least 10,000 of them, so some web-map links in dependencies.html may "
                                       "not have been drawn. Feature service data is fully backed up; only the graph "
                                       "is affected.");
                if (webscenes.size() >= 10000)
                    dep_warning(state, "Dependency graph incomplete: web scenes are excluded from this backup and the "
                                       "org has at least 10,000 of them, so some web-scene links in dependencies.html "
                                       "may not have been drawn. Feature service data is fully backed up; only the "
                                       "graph is affected.");
            }
            webmaps = by_id(std::move(webmaps));
            webscenes = by_id(std::move(webscenes));

            {
                auto url_index = build_service_url_index(items);
                ItemIdIndex id_set(items);
                check();
                auto lock = state->lock();
                state->service_url_index = std::move(url_index);
                state->service_url_ids = {};
                state->all_item_ids = std::move(id_set);
            }
            // Read in place from here on, as the list: set once, here, and never changed.
            const auto& url_index = state->service_url_index;
            const auto& id_set = state->all_item_ids;
            print_console(state, fmt::format("  Found {} web maps and {} web scenes. Mapping layers...", webmaps.size(),
                                             webscenes.size()));
            get_webmap_layer_lists_and_write_to_dict(state, webmaps, webscenes);

            // Built once: asking each service's question of every map's layers, or each notebook's
            // of every service's URL, is quadratic.
            const WebMapLayerIndex map_index(state, webmaps);
            const ServiceUrlMatcher service_urls(url_index);
            const std::size_t total = items.size();
            std::size_t k = 0;
            for (const auto& item : items) {
                ++k;
                check();
                state->set_scan_progress(fmt::format("Mapping dependencies {}/{}", k, total));
                if (same_item_type(item.type, "Feature Service") || same_item_type(item.type, "Vector Tile Service") || same_item_type(item.type, "Map Service")) {
                    try {
                        auto maps = map_index.map_ids_using(item);
                        check();
                        // A queried map's record goes with this step: its id must not hold it.
                        if (!maps_discovered)
                            for (auto& id : maps) id = RecordText(id.view());
                        if (!maps.empty()) {
                            auto lock = state->lock();
                            state->fs_map_dict[item.id] = std::move(maps);
                        }
                    } catch (const std::exception& e) {
                        log.warning("Could not map dependencies for " + item.id + ": " + _sanitize_error(e));
                    }
                    try {
                        auto sources = get_view_sources(state, item);
                        check();
                        if (!sources.empty()) add_dependency_edges(state, item.id, sources);
                    } catch (const std::exception& e) {
                        log.debug("Could not map view sources for " + item.id + ": " + _sanitize_error(e));
                    }
                }
                try {
                    auto refs = scrape_data_item_deps(state, item, id_set);
                    check();
                    if (!refs.empty()) add_dependency_edges(state, item.id, refs);
                } catch (const std::exception& e) {
                    log.debug("Could not scrape data deps for " + item.id + ": " + _sanitize_error(e));
                }
                if (same_item_type(item.type, "Notebook")) {
                    try {
                        auto refs = get_notebook_deps(state, item, id_set, service_urls);
                        check();
                        if (!refs.empty()) add_dependency_edges(state, item.id, refs);
                    } catch (const std::exception& e) {
                        log.debug("Could not map notebook deps for " + item.id + ": " + _sanitize_error(e));
                    }
                }
            }
            check();
            std::size_t unreadable = 0;
            {
                auto lock = state->lock();
                unreadable = state->dep_scrape_failures.size();
            }
            if (unreadable > 0) {
                const std::string sentence = fmt::format(
                    "Dependency mapping incomplete: could not read /data for {} item(s); their dependencies may be "
                    "missing or partial in the dependency report.",
                    unreadable);
                auto lock = state->lock();
                state->discovery_advisories.push_back(sentence);
            }
            state->set_scan_progress("");
            print_console(state, "  Dependency mapping complete.");
            log.info("Dependency mapping complete.");
            return true;
        } catch (const ConfigurationError&) {
            throw;  // the run ends, as everywhere else in discovery
        } catch (const std::exception& e) {
            log.warning("Dependency mapping failed: " + _sanitize_error(e));
            return false;
        }
    } catch (const Abandoned&) {
        return false;
    }
}

}  // namespace

double& dependency_time_limit() {
    static auto* seconds = new double(1800.0);  // never destroyed: the abandoned step may outlive main
    return *seconds;
}

void _build_webmap_dependencies(const StatePtr& state, const BackupConfig& config) {
    const std::string clause = _owner_search_clause(config);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    TimedCall call;
    call.folder = state->dirName;
    call.operation = "_get_deps";
    call.cancelled = [state] { return state->is_cancelled(); };
    call.on_thread_start = [state] { state->register_log_thread(); };
    auto result = run_with_timeout<bool>(timeout(dependency_time_limit()), call,
                                         [state, clause, abandoned](const CancelToken&) {
                                             return _get_deps(state, clause, abandoned);
                                         });
    if (result.timed_out()) abandoned->store(true);
    if (result.timed_out() || !*result.value) {
        print_console(state, std::string("\n") + kFailedOrTimedOut + "\n");
        module_logger().info(kFailedOrTimedOut);
    }
}

}  // namespace vellumir::discovery::detail
