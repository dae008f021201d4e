#pragma once
// Tile services on a FakePortal, for the tile route: every item whose URL names a tile layer
// ("MapServer") or vector tile service ("VectorTileServer") is one, under the path of its URL on
// any host name that reaches the fake, as its `tile` record describes it (an item without one
// gets a small cache that allows export, and a style for a vector tile service).
//
// The `tile` record (JSON, also as the sample organization file writes it):
//   "exportTilesAllowed", "maxExportTilesCount"  the service's export settings (edits change them)
//   "lodInfos"      [{"levelID": n, "tileCount": n}, ...]
//   "submit"        answers for successive exportTiles submissions, used up in order: an object is
//                   answered as it is, the text "not-json" as an HTML page; afterwards the service
//                   judges the request itself (export not allowed, more tiles than its limit, or
//                   {"status": "success", "jobId": ...})
//   "jobPrefix"     the start of its job ids (default "j")
//   "form"          "mapServiceJob": the service answers exportTiles as a map-service job: the
//                   submission answers {"jobId", "jobStatus"}, the job lives under "<service>/jobs"
//                   only, and a succeeded job names results -> out_service_url -> paramUrl
//                   ("results/out_service_url", relative to the job), whose resource answers the
//                   package address as its "value"; otherwise the hosted tile layer form
//   "executing"     status answers "esriJobExecuting" before the final one (default 0)
//   "final"         "esriJobSucceeded" (default), "esriJobFailed" or "never"
//   "messages"      the failed job's messages
//   "spelling"      the job status words as this server writes them, by documented word
//                   ({"esriJobSucceeded": "ESRIJOBSUCCEEDED"}); others as documented
//   "noOutput"      true: the succeeded job names no output URL
//   "package"       "valid" (default: a small zip), "corrupt" or "500"
//   "style"         the style document (a vector tile service's resources/styles/root.json);
//                   "styleStatus" and "styleType" change its answer
//
// Endpoints: POST admin definition ".../rest/admin/services/<name>/<kind>" and ".../edit"; POST
// "<service>/exportTiles"; POST "<service>/exportTiles/jobs/<id>" and "<service>/jobs/<id>";
// GET or POST "<service>/jobs/<id>/results/out_service_url" (a map-service job's result);
// GET "/tile-packages/<job id>" (the job's output URL); GET "<service>/resources/styles/root.json".
// Faults per call (498, envelopes, refusals) are scripted on the FakePortal.
#include "support/fake_portal.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vellumir::testing {

class FakeTiles {
public:
    explicit FakeTiles(FakePortal& portal);

    // The service's current export settings {"exportTilesAllowed", "maxExportTilesCount"}.
    nlohmann::json settings(const std::string& name) const;
    // Every applied edit of the service, in order: {"exportTilesAllowed": ...} or {"maxExportTilesCount": ...}.
    std::vector<nlohmann::json> edits(const std::string& name) const;
    // exportTiles submissions the service received, and how many were accepted as jobs.
    int submissions(const std::string& name) const;
    int jobs(const std::string& name) const;
    // Status requests per job id.
    std::map<std::string, int> polls() const;
    // Reads of a map-service job's result resource per job id.
    std::map<std::string, int> result_reads() const;
    // The valid package every finished job serves.
    static std::string package_bytes();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vellumir::testing
