#pragma once
// Export Item in the lower-fidelity formats (GeoPackage, Shapefile, CSV) on a fake portal, through
// the Item Export fake's hook for other formats:
//   POST content/users/<owner>/export (exportFormat GeoPackage|Shapefile|CSV) makes a temporary
//        item "fbexp<N>" of that format, owned by <owner>, and answers {"jobId", "exportItemId"};
//   GET  content/users/<user>/items/fbexp<N>/status?jobType=export&jobId=...  plays the job's
//        status answers, the last repeating;
//   GET  content/items/fbexp<N>/data  the payload: for a sound export of a service the sample
//        declares, the file GDAL wrote for it (support/sample_geodata.hpp), else built in code.
// Outcomes are scripted per source item and format; unscripted exports succeed with a sound
// payload. Deleting and tagging temporary items are the fake's item delete and update.

#include "support/fake_portal.hpp"
#include "support/item_export_fakes.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellumir::testing {

class FallbackExports {
public:
    enum class Submission {
        Ok,
        Unsupported,     // the portal's "format not supported" envelope
        NoExportItemId,  // a reply without exportItemId
        NamesSource,     // exportItemId is the source item's own id
        DotDot,          // exportItemId holds "../"
    };
    enum class Payload {
        Sound,             // by format: a GeoPackage, a shapefile zip, a CSV zip with rows
        SqliteNoContents,  // an SQLite file without gpkg_contents
        ZippedGpkg,        // a GeoPackage inside a zip archive
        CsvHeaderOnly,     // CSV zip whose files hold only their header
        CorruptZip,        // a zip whose directory is sound but whose member's local header is broken
        DamagedZip,        // a GeoPackage in a zip whose end record misplaces its directory
        Empty,             // 0 bytes
        Html,              // an HTML page
        Dropped,           // the stream ends early
        HostileName,       // sound, with a Content-Disposition naming "../../evil.gpkg"
    };
    struct Outcome {
        Submission submission = Submission::Ok;
        // Status answers in order, the last repeating: objects as sent ({} has no "status"); one
        // with "_http" is sent with that HTTP status. Empty: "completed".
        std::vector<nlohmann::json> statuses;
        Payload payload = Payload::Sound;
    };

    FallbackExports(FakePortal& portal, FakeItemExports& exports);
    FallbackExports(const FallbackExports&) = delete;
    FallbackExports& operator=(const FallbackExports&) = delete;

    // The outcome of every export of `item_id` in `format` ("GeoPackage", "Shapefile", "CSV").
    void script(const std::string& item_id, const std::string& format, Outcome outcome);
    // Every export of `format` whose source item lacks its own script.
    void script_default(const std::string& format, Outcome outcome);
    // The temporary items made from now on are created at this time (milliseconds since the
    // epoch), not at the real time: for a run whose clean-up stamp lies ahead of the real time.
    void set_creation_time(std::int64_t ms);

    struct Export {
        std::string source_id;
        std::string format;
        std::string export_item_id;  // empty when none was made
        std::string bytes;           // the payload the temporary item holds
    };
    std::vector<Export> exports() const;
    int status_reads(const std::string& export_item_id) const;
    // Called with "status" or "data" and the temporary id before such a read is answered (not
    // under the fake's lock).
    void on_read(std::function<void(const std::string& what, const std::string& export_item_id)> hook);
    // The payload bytes of a sound export of this format (what a copy must equal).
    static std::string payload_bytes(const std::string& format, Payload payload);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vellumir::testing
