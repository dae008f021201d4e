/*
 * Plays the tile export side of map and vector tile services on a fake portal: admin settings,
 * export submissions, job polling, the package download and the style resource. Each service's
 * behaviour comes from the JSON tile record on its portal item, reached through with_tile, while
 * counters and the job-to-service map live in a shared state under its own mutex. A submission is
 * checked against the record and given a job id; polls of that id lead to a package address, whose
 * download looks the service up again through the job. No handler holds the mutex while it calls
 * with_tile.
 */
#include "support/tiles_fakes.hpp"

#include "download/download_fixture.hpp"

#include <mutex>
#include <set>
#include <sstream>

namespace vellumir::testing {

using nlohmann::json;

// Maps are keyed by service name, except polls, result_reads and job_service, which are keyed by
// job id.
struct FakeTiles::Shared {
    FakePortal* portal = nullptr;
    mutable std::mutex mutex;
    std::map<std::string, std::vector<json>> edits;
    std::map<std::string, int> submissions;
    std::map<std::string, int> jobs;
    std::map<std::string, int> polls;
    std::map<std::string, int> result_reads;  // job id -> reads of its result resource
    std::map<std::string, std::string> job_service;  // job id -> service name
    int next_job = 0;
};

namespace {

// The service name of an item URL: the part between "/rest/services/" and "/<kind>".
std::string service_name(const std::string& url, std::string* kind = nullptr) {
    for (const char* k : {"/MapServer", "/VectorTileServer"}) {
        // For an address ending in "/rest/services/Roads/MapServer" the name is "Roads": 15 is the
        // length of "/rest/services/". A folder stays in the name, as in "City/Roads". The kind is
        // given without its leading slash, and an address of neither kind gives an empty name.
        const auto end = url.rfind(k);
        const auto start = url.find("/rest/services/");
        if (end == std::string::npos || start == std::string::npos || end < start) continue;
        if (kind) *kind = k + 1;
        return url.substr(start + 15, end - start - 15);
    }
    return {};
}

// Key function for items_by: one key per item, which is empty when the item's address names no
// tile service.
void tile_service_keys(const FakeItem& item, std::vector<std::string>& keys) { keys.push_back(service_name(item.url)); }

// Runs `fn` on the tile record of the named service; nullptr when there is none.
template <class F>
auto with_tile(FakePortal& portal, const std::string& name, F&& fn) {
    // fn runs inside with_org, so the record pointer must not be kept after it returns. Its result
    // must have the same type for a record and for nullptr, since all the return statements share
    // one deduced type.
    return portal.with_org([&](const FakeOrg& org) {
        const auto named = org.items_by(tile_service_keys, name);
        for (const auto* item : named)
            if (item->tile) return fn(&*org.edit(*item).tile);
        // A tile service listed without a record: a small cache that allows export.
        for (const auto* listed : named) {
            std::string kind;
            service_name(listed->url, &kind);
            if (listed->tile) continue;
            // The default record is written to the item itself, so later calls find it and edits
            // to it last. Items that already have a record were handled by the loop above.
            auto& item = org.edit(*listed);
            item.tile = json{{"exportTilesAllowed", true},
                             {"maxExportTilesCount", 100000},
                             {"lodInfos", {{{"levelID", 0}, {"tileCount", 1}}, {{"levelID", 1}, {"tileCount", 4}}}}};
            if (kind == "VectorTileServer") (*item.tile)["style"] = {{"version", 8}, {"layers", json::array()}};
            return fn(&*item.tile);
        }
        return fn(static_cast<json*>(nullptr));
    });
}

std::set<std::int64_t> requested_levels(const std::string& levels) {
    std::set<std::int64_t> out;
    // "0-3" gives levels 0, 1, 2 and 3, and "0,2" gives 0 and 2. Text that is not a number adds
    // nothing instead of failing, so an unusable value ends as an empty set, which counts as zero
    // tiles.
    if (const auto dash = levels.find('-'); dash != std::string::npos && levels.find(',') == std::string::npos) {
        try {
            for (auto l = std::stoll(levels.substr(0, dash)); l <= std::stoll(levels.substr(dash + 1)); ++l) out.insert(l);
        } catch (const std::exception&) {
        }
        return out;
    }
    std::stringstream in(levels);
    std::string part;
    while (std::getline(in, part, ','))
        try {
            out.insert(std::stoll(part));
        } catch (const std::exception&) {
        }
    return out;
}

FakeResponse not_found() { return FakeResponse::error(404, "Service not found"); }

bool map_service_job(const json& tile) { return tile.value("form", std::string()) == "mapServiceJob"; }

}  // namespace

std::string FakeTiles::package_bytes() {
    return ZipWriter().add("p12/esriinfo/iteminfo.xml", "<ESRI_ItemInformation/>").add("p12/tile/L00/R0000C0000.bundle", "tiles").bytes();
}

FakeTiles::FakeTiles(FakePortal& portal) : shared_(std::make_shared<Shared>()) {
    shared_->portal = &portal;
    // The routes stay registered on the portal after this object is gone. A weak pointer lets them
    // notice that and answer "Service not found".
    std::weak_ptr<Shared> weak = shared_;
    const std::string kinds = "(MapServer|VectorTileServer)";

    portal.add_route("POST", ".*/rest/admin/services/(.+)/" + kinds, [weak](const FakeRequest& req) {
        auto shared = weak.lock();
        if (!shared) return not_found();
        // The captured groups count from 0: the service name, then the kind, then the job id where
        // the address has one.
        return with_tile(*shared->portal, req.matches.at(0), [](json* tile) {
            if (!tile) return not_found();
            json def = {{"exportTilesAllowed", tile->value("exportTilesAllowed", false)},
                        {"maxExportTilesCount", tile->value("maxExportTilesCount", 100000)},
                        {"lodInfos", tile->value("lodInfos", json::array())}};
            return FakeResponse::json(def);
        });
    });

    portal.add_route("POST", ".*/rest/admin/services/(.+)/" + kinds + "/edit", [weak](const FakeRequest& req) {
        auto shared = weak.lock();
        if (!shared) return not_found();
        const std::string name = req.matches.at(0);
        // Only these two settings are taken over, and only when the request sends them; a setting
        // left out keeps its value. The change goes into the record first, and is then logged for
        // edits() if the service exists.
        json change = json::object();
        if (auto v = req.param("exportTilesAllowed")) change["exportTilesAllowed"] = (*v == "true");
        if (auto v = req.param("maxExportTilesCount")) change["maxExportTilesCount"] = std::stoll(*v);
        const bool found = with_tile(*shared->portal, name, [&](json* tile) {
            if (!tile) return false;
            for (auto& [k, v] : change.items()) (*tile)[k] = v;
            return true;
        });
        if (!found) return not_found();
        std::lock_guard lock(shared->mutex);
        shared->edits[name].push_back(change);
        return FakeResponse::json({{"success", true}});
    });

    portal.add_route("POST", ".*/rest/services/(.+)/" + kinds + "/exportTiles", [weak](const FakeRequest& req) {
        auto shared = weak.lock();
        if (!shared) return not_found();
        const std::string name = req.matches.at(0);
        std::optional<json> scripted;
        json tile_copy;
        const bool found = with_tile(*shared->portal, name, [&](json* tile) {
            if (!tile) return false;
            // "submit" is a queue of scripted answers: each submission takes the first one off,
            // and once it is empty the normal checks apply. The record is copied afterwards, so
            // the rest of the handler works without the organization.
            if (auto it = tile->find("submit"); it != tile->end() && it->is_array() && !it->empty()) {
                scripted = it->at(0);
                it->erase(it->begin());
            }
            tile_copy = *tile;
            return true;
        });
        if (!found) return not_found();
        std::lock_guard lock(shared->mutex);
        // Counts every submission to a known service, including scripted and refused ones; jobs
        // goes up only when a job is really made.
        ++shared->submissions[name];
        if (scripted) {
            if (scripted->is_string() && *scripted == "not-json")
                return FakeResponse::bytes("<html><body>Proxy error</body></html>", "text/html");
            return FakeResponse::json(*scripted);
        }
        if (!tile_copy.value("exportTilesAllowed", false))
            return FakeResponse::error(400, "ExportTiles operation is not allowed on this service");
        const auto levels = requested_levels(req.param_or("levels", ""));
        std::int64_t tiles = 0;
        // With the default record, levels "0-1" ask for 1 + 4 = 5 tiles. A limit of 5 lets that
        // pass and a limit of 4 refuses it. Requested levels the service does not list add
        // nothing.
        for (const auto& lod : tile_copy.value("lodInfos", json::array()))
            if (levels.count(lod.value("levelID", -1))) tiles += lod.value("tileCount", std::int64_t{0});
        const std::int64_t limit = tile_copy.value("maxExportTilesCount", std::int64_t{100000});
        if (tiles > limit)
            return FakeResponse::error(400, "Requested number of tiles " + std::to_string(tiles) +
                                                " is greater than the max export tiles count " + std::to_string(limit));
        // The number runs across all services, so with the default prefix the first job is "j1"
        // and the next "j2", whichever service asks. Only accepted submissions use up a number.
        const std::string job = tile_copy.value("jobPrefix", std::string("j")) + std::to_string(++shared->next_job);
        shared->job_service[job] = name;
        ++shared->jobs[name];
        if (map_service_job(tile_copy)) return FakeResponse::json({{"jobId", job}, {"jobStatus", "esriJobSubmitted"}});
        return FakeResponse::json({{"status", "success"}, {"jobId", job}});
    });

    // The job under "exportTiles/jobs" (hosted tile layers) or under "jobs" (both forms).
    const auto job_status = [weak](bool under_export_tiles) {
        // Returns a handler for one of the two job addresses. The flag is copied into it because
        // the handler outlives this call.
        return [weak, under_export_tiles](const FakeRequest& req) {
            auto shared = weak.lock();
            if (!shared) return not_found();
            const std::string name = req.matches.at(0);
            const std::string job = req.matches.at(2);
            const bool map_job = with_tile(*shared->portal, name, [](json* tile) { return tile && map_service_job(*tile); });
            // A map service keeps its jobs under "<service>/jobs" only.
            if (map_job && under_export_tiles) return FakeResponse::error(400, "Invalid URL");
            int polls = 0;
            {
                // Polls are counted per job, after the address check and only for known jobs. The
                // number is kept in a local, so the answer below belongs to this very poll even
                // when others arrive meanwhile.
                std::lock_guard lock(shared->mutex);
                if (!shared->job_service.count(job)) return FakeResponse::error(400, "Job not found: " + job);
                polls = ++shared->polls[job];
            }
            return with_tile(*shared->portal, name, [&](json* tile) {
                if (!tile) return not_found();
                const std::string final_state = tile->value("final", std::string("esriJobSucceeded"));
                const json spelling = tile->value("spelling", json::object());
                // The record's "spelling" object can replace a status word with another form; a
                // word it does not list is sent as documented.
                const auto word = [&spelling](const std::string& documented) {
                    return spelling.value(documented, documented);
                };
                // With "executing" at 2, polls 1 and 2 say the job is running and the third gives
                // the final state; with 0 the first poll does. "never" keeps the job running for
                // good.
                if (final_state == "never" || polls <= tile->value("executing", 0))
                    return FakeResponse::json({{"jobId", job}, {"jobStatus", word("esriJobExecuting")}});
                // A state other than "never" and "esriJobFailed" falls through to success.
                if (final_state == "esriJobFailed")
                    return FakeResponse::json(
                        {{"jobId", job}, {"jobStatus", word("esriJobFailed")}, {"messages", tile->value("messages", json::array())}});
                const bool no_output = tile->value("noOutput", false);
                // A map-service job names only a relative result resource, which the client has to
                // read for the package address. The other form carries the address in the status
                // itself, as a one-element list.
                if (map_job)
                    return FakeResponse::json(
                        {{"jobId", job},
                         {"jobStatus", word("esriJobSucceeded")},
                         {"results", no_output ? json::object()
                                               : json{{"out_service_url", {{"paramUrl", "results/out_service_url"}}}}},
                         {"messages", json::array()}});
                if (no_output)
                    return FakeResponse::json({{"jobId", job}, {"jobStatus", word("esriJobSucceeded")}, {"output", json::object()}});
                // The address is built from the host the request used, so the download comes back
                // by the way the client came.
                const std::string scheme = shared->portal->https() ? "https://" : "http://";
                return FakeResponse::json({{"jobId", job},
                                           {"jobStatus", word("esriJobSucceeded")},
                                           {"output", {{"outputUrl", {scheme + req.host + "/tile-packages/" + job}}}}});
            });
        };
    };
    portal.add_route("POST", ".*/rest/services/(.+)/" + kinds + "/exportTiles/jobs/([^/]+)", job_status(true));
    portal.add_route("POST", ".*/rest/services/(.+)/" + kinds + "/jobs/([^/]+)", job_status(false));

    // A map-service job's result resource: the package address as its value.
    portal.add_route("*", ".*/rest/services/(.+)/" + kinds + "/jobs/([^/]+)/results/out_service_url",
                     [weak](const FakeRequest& req) {
                         auto shared = weak.lock();
                         if (!shared) return not_found();
                         const std::string job = req.matches.at(2);
                         {
                             std::lock_guard lock(shared->mutex);
                             // Reads are counted before the job is checked, so reads for unknown
                             // jobs show up in result_reads() too.
                             ++shared->result_reads[job];
                             if (!shared->job_service.count(job)) return FakeResponse::error(400, "Job not found: " + job);
                         }
                         const std::string scheme = shared->portal->https() ? "https://" : "http://";
                         return FakeResponse::json({{"paramName", "out_service_url"},
                                                    {"dataType", "GPString"},
                                                    {"value", scheme + req.host + "/tile-packages/" + job}});
                     });

    portal.add_route("GET", "/tile-packages/([^/]+)", [weak](const FakeRequest& req) {
        auto shared = weak.lock();
        if (!shared) return not_found();
        std::string name;
        {
            std::lock_guard lock(shared->mutex);
            // The address holds only the job id, so the service, and with it the kind of package
            // to send, is found through the job.
            auto it = shared->job_service.find(req.matches.at(0));
            if (it == shared->job_service.end()) return FakeResponse::bytes("no such package", "text/plain");
            name = it->second;
        }
        const std::string package = with_tile(*shared->portal, name, [](json* tile) {
            return tile ? tile->value("package", std::string("valid")) : std::string("valid");
        });
        if (package == "500") {
            FakeResponse r = FakeResponse::bytes("server error", "text/plain");
            r.status = 500;
            return r;
        }
        // The first 30 bytes cannot hold the directory that closes a zip archive, so the download
        // succeeds but the package does not open.
        if (package == "corrupt") return FakeResponse::bytes(package_bytes().substr(0, 30));
        return FakeResponse::bytes(package_bytes());
    });

    portal.add_route("GET", ".*/rest/services/(.+)/VectorTileServer/resources/styles/root.json", [weak](const FakeRequest& req) {
        auto shared = weak.lock();
        if (!shared) return not_found();
        return with_tile(*shared->portal, req.matches.at(0), [](json* tile) {
            // A record without a "style" plays a service that has none. With one, "styleStatus"
            // and "styleType" can still turn the answer into an error or give it another content
            // type.
            if (!tile || !tile->contains("style")) {
                FakeResponse r = FakeResponse::bytes("{\"error\":\"not found\"}", "text/plain");
                r.status = 404;
                return r;
            }
            FakeResponse r = FakeResponse::bytes((*tile)["style"].dump(), tile->value("styleType", std::string("application/json; charset=utf-8")));
            r.status = tile->value("styleStatus", 200);
            return r;
        });
    });
}

json FakeTiles::settings(const std::string& name) const {
    // A null value means there is no such service; otherwise settings missing from the record show
    // the same defaults as the admin answer.
    return with_tile(*shared_->portal, name, [](json* tile) {
        if (!tile) return json();
        return json{{"exportTilesAllowed", tile->value("exportTilesAllowed", false)},
                    {"maxExportTilesCount", tile->value("maxExportTilesCount", 100000)}};
    });
}

std::vector<json> FakeTiles::edits(const std::string& name) const {
    // The getters return copies made under the mutex, so a test may keep them while requests go
    // on. A name never seen gives an empty list or 0 and adds no entry.
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->edits.find(name);
    return it == shared_->edits.end() ? std::vector<json>{} : it->second;
}

int FakeTiles::submissions(const std::string& name) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->submissions.find(name);
    return it == shared_->submissions.end() ? 0 : it->second;
}

int FakeTiles::jobs(const std::string& name) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->jobs.find(name);
    return it == shared_->jobs.end() ? 0 : it->second;
}

std::map<std::string, int> FakeTiles::polls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->polls;
}

std::map<std::string, int> FakeTiles::result_reads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->result_reads;
}

}  // namespace vellumir::testing
