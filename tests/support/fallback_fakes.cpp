/*
 * Plays the portal's side of exporting an item to GeoPackage, Shapefile or CSV, with results that
 * tests can script. A submission picks an Outcome, and unless that outcome ends it early, stores
 * the export file as a new temporary item. The status and data routes then serve that item by its
 * id, following the Outcome saved with it, so later scripting does not change an export already
 * made. State shared by the handlers and the test's own calls sits in Shared behind one mutex,
 * while the file bytes live in the portal's organisation.
 */
#include "support/fallback_fakes.hpp"

#include "support/gdb_zip.hpp"
#include "support/sample_geodata.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace vellumir::testing {

namespace {

using json = nlohmann::json;

// The handlers cut these five characters off with substr(5), so export "fbexp12" has job
// "fbjob12". The text also goes into the route patterns, so it must not hold regex operators.
constexpr const char* kIdPrefix = "fbexp";

// An SQLite file made with the library, its bytes read back; `gpkg` adds gpkg_contents.
std::string sqlite_bytes(bool gpkg) {
    // Together with the process id this keeps file names apart between threads and between test
    // processes running at once.
    static std::atomic<int> counter{0};
    const auto path = std::filesystem::temp_directory_path() /
                      ("vellumir-fake-gpkg-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".db");
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
    const char* sql = gpkg ? "CREATE TABLE gpkg_contents (table_name TEXT PRIMARY KEY, data_type TEXT);"
                             "INSERT INTO gpkg_contents VALUES ('roads', 'features');"
                             "CREATE TABLE roads (fid INTEGER PRIMARY KEY, name TEXT);"
                             "INSERT INTO roads (name) VALUES ('Main'), ('High');"
                           : "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT);";
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
    // Freed and closed before the result is checked, so that a failed statement releases both too.
    // sqlite3_free accepts null.
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("sqlite3_exec failed");
    // Read after sqlite3_close, when the library has finished with the file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    std::filesystem::remove(path);
    return bytes.str();
}

FakeResponse status_response(const json& answer) {
    // "_http" in a scripted answer sets the HTTP status and is kept out of the body: {"_http":
    // 503, "status": "x"} is sent as HTTP 503 with {"status": "x"}.
    if (answer.is_object() && answer.contains("_http")) {
        json body = answer;
        body.erase("_http");
        return FakeResponse::json(body, answer["_http"].get<int>());
    }
    return FakeResponse::json(answer);
}

}  // namespace

// The handlers hold this through a shared_ptr, so it lasts as long as they do. Its members are
// read and written under `mutex`.
struct FallbackExports::Shared {
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Outcome> scripts;  // (item, format)
    std::map<std::string, Outcome> defaults;                          // format
    struct Made {
        Outcome outcome;
        std::string format;
        // Counts accepted status polls and doubles as the index into the scripted status answers.
        std::size_t reads = 0;
    };
    std::map<std::string, Made> made;  // temporary id -> its export
    // One record per submission that got past the format and source checks, in order, including
    // those that made no item.
    std::vector<Export> exports;
    std::function<void(const std::string&, const std::string&)> hook;
    long next_id = 1;
    std::optional<std::int64_t> creation_time;  // none: the real time

    // Copies the hook under the lock but calls it after release, so the hook may itself call
    // script, exports or status_reads; those take the same non-recursive mutex and would otherwise
    // deadlock.
    void call_hook(const std::string& what, const std::string& id) {
        std::function<void(const std::string&, const std::string&)> h;
        {
            std::lock_guard lock(mutex);
            h = hook;
        }
        if (h) h(what, id);
    }

    // Takes no lock: the caller must hold `mutex`. A script for the exact item and format beats
    // the format's default, and with neither a default-constructed Outcome applies.
    Outcome outcome_for(const std::string& item, const std::string& format) const {
        if (auto it = scripts.find({item, format}); it != scripts.end()) return it->second;
        if (auto it = defaults.find(format); it != defaults.end()) return it->second;
        return {};
    }
};

// The format matters only for payloads that leave the switch by `break`; the others give the same
// kind of bytes whatever was asked for.
std::string FallbackExports::payload_bytes(const std::string& format, Payload payload) {
    switch (payload) {
        // A valid SQLite file that lacks the gpkg_contents table.
        case Payload::SqliteNoContents:
            return sqlite_bytes(false);
        case Payload::ZippedGpkg:
            return ZipWriter().add("export.gpkg", sqlite_bytes(true)).bytes();
        case Payload::CsvHeaderOnly:
            // One member with a header but no rows, one with no bytes at all and an upper-case
            // extension.
            return ZipWriter().add("roads.csv", "OBJECTID,NAME\r\n").add("notes.CSV", "").bytes();
        case Payload::CorruptZip: {
            std::string zip = ZipWriter().add("roads.shp", std::string(100, '\x01')).bytes();
            // A local header starts with "PK" and the bytes 3 and 4, so index 3 is the last byte
            // of the signature.
            zip[3] = '\x05';  // the member's local header signature: the directory alone still reads
            return zip;
        }
        case Payload::DamagedZip: {
            // The arithmetic below holds only for an archive without a comment, which would push
            // the end record away from the last 22 bytes.
            std::string zip = ZipWriter().add("export.gpkg", sqlite_bytes(true)).bytes();
            // The end record (the last 22 bytes) gives the directory's offset at its byte 16: point
            // it 3 bytes too far, so the archive still looks like a zip but cannot be read.
            zip[zip.size() - 22 + 16] = static_cast<char>(zip[zip.size() - 22 + 16] + 3);
            return zip;
        }
        case Payload::Empty:
            return "";
        case Payload::Html:
            return "<html><body>Service unavailable</body></html>";
        // The file is intact in all three cases. Dropped and HostileName act in the data route, on
        // the transfer and its headers.
        case Payload::Sound:
        case Payload::Dropped:
        case Payload::HostileName:
            break;
    }
    // A GeoPackage is sent bare, the other two formats as zip archives. The submission handler
    // lets no fourth format through, so the last return means CSV.
    if (format == "GeoPackage") return sqlite_bytes(true);
    if (format == "Shapefile")
        return ZipWriter().add("roads.shp", std::string(100, '\x01')).add("roads.dbf", "dbf").add("roads.shx", "shx").bytes();
    return ZipWriter().add("roads.csv", "OBJECTID,NAME\r\n1,Main\r\n2,High\r\n").bytes();
}

FallbackExports::FallbackExports(FakePortal& portal, FakeItemExports& item_exports)
    : shared_(std::make_shared<Shared>()) {
    // Captured by value in the handlers, which therefore do not need the FallbackExports object
    // itself.
    auto shared = shared_;
    FakePortal* fake = &portal;
    item_exports.on_other_format([shared, fake](const std::string& owner, const FakeRequest& req) {
        const std::string format = req.param_or("exportFormat", "");
        if (format != "GeoPackage" && format != "Shapefile" && format != "CSV")
            return FakeResponse::error(400, "Invalid export format.");
        const std::string source_id = req.param_or("itemId", "");
        const std::string title = req.param_or("title", "");
        Outcome outcome;
        {
            std::lock_guard lock(shared->mutex);
            outcome = shared->outcome_for(source_id, format);
        }
        // Records a submission that makes no item, with the id it claimed or an empty one. It
        // takes the lock itself, so it must not be called while holding it.
        const auto note = [&](const std::string& made) {
            std::lock_guard lock(shared->mutex);
            shared->exports.push_back({source_id, format, made});
        };
        // Every case but Ok answers at once, without creating an item or checking that the source
        // exists.
        switch (outcome.submission) {
            case Submission::Unsupported:
                note("");
                return FakeResponse::error(400, "Export format not supported for this item.",
                                           {"'" + format + "' is not a supported export format for this item."});
            case Submission::NoExportItemId:
                note("");
                return FakeResponse::json({{"type", "Feature Service"}, {"jobId", "fbjob0"}});
            // The answer names the source item itself as the export, so no new item stands behind
            // the id.
            case Submission::NamesSource:
                note(source_id);
                return FakeResponse::json({{"jobId", "fbjob0"}, {"exportItemId", source_id}});
            // The record gets the fixed text "../x", while the answer carries "../" followed by
            // the source id.
            case Submission::DotDot:
                note("../x");
                return FakeResponse::json({{"jobId", "fbjob0"}, {"exportItemId", "../" + source_id}});
            case Submission::Ok:
                break;
        }
        std::string export_id;
        std::string bytes;
        // A return inside the lambda leaves only the lambda, so the refusal is carried out in this
        // flag.
        bool refused = false;
        fake->with_org([&](const FakeOrg& org) {
            const FakeItem* source = org.find_item(source_id);
            // The source must belong to the owner the request names; otherwise no id is used up
            // and nothing is recorded.
            if (!source || source->owner != owner) {
                refused = true;
                return;
            }
            FakeItem item;
            std::optional<std::int64_t> created;
            {
                // Here the mutex is taken inside with_org. Nothing in this code calls with_org
                // while holding the mutex, and keeping to that order avoids a deadlock between the
                // two.
                std::lock_guard lock(shared->mutex);
                item.id = kIdPrefix + std::to_string(shared->next_id++);
                created = shared->creation_time;
            }
            item.title = title;
            item.type = format == "CSV" ? "CSV" : format;
            item.owner = owner;
            using std::chrono::system_clock;
            item.created = item.modified = created.value_or(
                std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch()).count());
            // A sound export of a service the sample declares is the file GDAL wrote for it.
            std::optional<std::string> written;
            // Needs both a sound payload and a source with a service model. In other cases, or
            // when sample_geodata returns nothing, payload_bytes supplies the file.
            if (outcome.payload == Payload::Sound && source->service)
                written = sample_geodata(service_geodata(*source->service), format == "GeoPackage"  ? GeodataFile::GeoPackage
                                                                            : format == "Shapefile" ? GeodataFile::Shapefile
                                                                                                    : GeodataFile::Csv);
            item.file = written ? std::move(*written) : payload_bytes(format, outcome.payload);
            // The bytes and the id are copied out before the item is moved into the organisation
            // on the last line of this block.
            bytes = *item.file;
            export_id = item.id;
            org.add_item(std::move(item));
        });
        if (refused)
            return FakeResponse::error(400, "Item '" + source_id + "' does not exist or is inaccessible.",
                                       {"Item does not exist or is inaccessible."});
        std::lock_guard lock(shared->mutex);
        // Saves the Outcome with the export and starts its poll counter at 0. This happens before
        // the answer is sent, so the client cannot poll an id that is not yet registered.
        shared->made[export_id] = {outcome, format, 0};
        shared->exports.push_back({source_id, format, export_id, bytes});
        return FakeResponse::json(
            {{"type", "Feature Service"}, {"jobId", "fbjob" + export_id.substr(5)}, {"exportItemId", export_id},
             {"serviceItemId", source_id}, {"exportFormat", format}});
    });

    // Group 0 is the owner, which is not checked, and group 1 the whole export id, prefix
    // included.
    portal.add_route("GET", std::string(R"(/sharing/rest/content/users/([^/]+)/items/()") + kIdPrefix + R"([0-9]+)/status)",
                     [shared](const FakeRequest& req) {
                         // Called before the lock is taken and before this poll is counted, so
                         // status_reads called from the hook does not include it.
                         shared->call_hook("status", req.matches.at(1));
                         std::lock_guard lock(shared->mutex);
                         const auto it = shared->made.find(req.matches.at(1));
                         // A poll with the wrong job type or job id is refused and neither counts
                         // nor advances the script.
                         if (it == shared->made.end() || req.param_or("jobType", "") != "export" ||
                             req.param_or("jobId", "") != "fbjob" + req.matches.at(1).substr(5))
                             return FakeResponse::error(400, "Job not found");
                         auto& made = it->second;
                         const auto& answers = made.outcome.statuses;
                         // Without scripted statuses the job is complete at the first poll. With
                         // three, polls 0 to 2 take them in turn and later polls repeat the last.
                         // The empty case must be handled first, since size() - 1 would wrap
                         // around.
                         const json answer = answers.empty() ? json{{"status", "completed"}}
                                                             : answers[std::min(made.reads, answers.size() - 1)];
                         ++made.reads;
                         return status_response(answer);
                     });

    portal.add_route("GET", std::string(R"(/sharing/rest/content/items/()") + kIdPrefix + R"([0-9]+)/data)",
                     [shared, fake](const FakeRequest& req) {
                         shared->call_hook("data", req.matches.at(0));
                         // Stays Sound for an id with no export registered here, so such an item's
                         // file is sent unaltered.
                         Payload payload = Payload::Sound;
                         {
                             std::lock_guard lock(shared->mutex);
                             const auto it = shared->made.find(req.matches.at(0));
                             if (it != shared->made.end()) payload = it->second.outcome.payload;
                         }
                         // Reads the item rather than the recorded bytes, so a temporary item that
                         // has been removed answers as missing.
                         const auto bytes = fake->with_org([&](const FakeOrg& org) -> std::optional<std::string> {
                             const FakeItem* item = org.find_item(req.matches.at(0));
                             if (!item || !item->file) return std::nullopt;
                             return *item->file;
                         });
                         if (!bytes) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
                         auto answer = FakeResponse::bytes(*bytes, "application/octet-stream");
                         // The stored file stays whole; only this answer gets a cut, for example
                         // after 500 of 1000 bytes.
                         if (payload == Payload::Dropped) answer.cut_after = bytes->size() / 2;
                         if (payload == Payload::HostileName)
                             answer.headers.emplace_back("Content-Disposition", "attachment; filename=\"../../evil.gpkg\"");
                         return answer;
                     });
}

// Replaces an earlier outcome for the same item and format, and applies to submissions from now
// on.
void FallbackExports::script(const std::string& item_id, const std::string& format, Outcome outcome) {
    std::lock_guard lock(shared_->mutex);
    shared_->scripts[{item_id, format}] = std::move(outcome);
}

// Stamps exports made after this call; items already made keep their times, and there is no call
// to return to the real clock.
void FallbackExports::set_creation_time(std::int64_t ms) {
    std::lock_guard lock(shared_->mutex);
    shared_->creation_time = ms;
}

void FallbackExports::script_default(const std::string& format, Outcome outcome) {
    std::lock_guard lock(shared_->mutex);
    shared_->defaults[format] = std::move(outcome);
}

// Returns a copy taken under the lock, so it does not follow later submissions.
std::vector<FallbackExports::Export> FallbackExports::exports() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->exports;
}

// Replaces the previous hook; an empty function switches it off.
void FallbackExports::on_read(std::function<void(const std::string&, const std::string&)> hook) {
    std::lock_guard lock(shared_->mutex);
    shared_->hook = std::move(hook);
}

// An unknown id gives 0, the same as an export that has not been polled yet.
int FallbackExports::status_reads(const std::string& export_item_id) const {
    std::lock_guard lock(shared_->mutex);
    const auto it = shared_->made.find(export_item_id);
    return it == shared_->made.end() ? 0 : static_cast<int>(it->second.reads);
}

}  // namespace vellumir::testing
