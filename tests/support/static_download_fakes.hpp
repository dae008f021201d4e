#pragma once
// Item data answers for the static download route: per item, what its /data endpoint answers to
// the route's own requests and, apart, to the client-style item download (told by its
// User-Agent). The fake answers for the items it is given; an item without a scripted answer
// gets "Item does not exist or is inaccessible.".
//
// Also real files of their kind, made here (no copied binaries), and the sample organization's
// file items served as such files.

#include "support/fake_portal.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellumir::testing {

struct DataAnswer {
    int status = 200;
    std::string content_type = "application/octet-stream";
    std::optional<std::string> disposition;  // the Content-Disposition header as sent, when any
    std::string body;
    std::optional<std::size_t> cut_after;  // the whole length declared, only this many bytes sent

    static DataAnswer file(std::string body, std::string content_type, std::optional<std::string> disposition = {});
    // A file with `filename="<name>"`.
    static DataAnswer named(std::string body, const std::string& name, std::string content_type = "application/octet-stream");
    static DataAnswer json(const nlohmann::json& value);
    static DataAnswer no_file();                                 // "Item does not have a file"
    static DataAnswer export_pointer(const std::string& export_id);
    static DataAnswer metadata_stub(const std::string& export_id, const std::string& service_id);
    static DataAnswer sign_in_page();                            // an HTML sign-in page over 1 KB
};

// A small valid zip archive with one member (what .zip, .tpk, .vtpk and .mmpk files are made of).
std::string small_zip(const std::string& member = "data.txt", const std::string& content = "payload");

// A zip archive of stored members, with an archive comment.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& members, const std::string& comment = "");

// Valid files of their kind of exactly `size` bytes (padding where the format allows it), or of
// the kind's smallest size when `size` is smaller. `kind` is a file extension without its dot
// ("pdf", "csv", "png", "geojson", "kml", "zip", "tpk", "vtpk", "mmpk", "docx", "xlsx", "pptx",
// "esriAddIn", the other packages and add-ins of the desktop apps, "proConfigX", "ecd", "nmf",
// "pagx"); `type` is the item type, which decides what a ".zip" holds (a shapefile, a file
// geodatabase, a form, an image collection).
// Nothing for a kind not made here.
std::optional<std::string> real_file(const std::string& kind, std::size_t size, const std::string& type = "");

class StaticDataFake {
public:
    // Registers the /data endpoint on `portal`, for every item or only for the given ids (other
    // items keep the portal's built-in answer); the fake must outlive the portal's use of it.
    explicit StaticDataFake(FakePortal& portal, const std::vector<std::string>& only_ids = {});

    void set(const std::string& item_id, DataAnswer answer);      // the route's own requests
    void set_sdk(const std::string& item_id, DataAnswer answer);  // the item download's requests
    // User-Agents of the /data requests for one item, in order.
    std::vector<std::string> agents(const std::string& item_id) const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::map<std::string, DataAnswer> rest, sdk;
        std::map<std::string, std::vector<std::string>> agents;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// What the sample portal answers for an item's data: a real file of the item's kind (for a named
// File Geodatabase, the one GDAL wrote: support/sample_geodata.hpp), named by the item's `name`
// (Content-Disposition) or, without one, only by its Content-Type; "Item does not have a file"
// for a file item with neither name nor size; an HTML page given as the item's `file` as
// text/html. Nothing where the portal's built-in answer stands (JSON data, other files, items
// that are no file items, files over 1 MiB).
std::optional<DataAnswer> sample_data_answer(const FakeItem& item);

// Serves sample_data_answer for every item of the portal's organization that has one. The files
// are made on a thread of its own, which holds the organization (and so every request that reads
// it) until they are all in place; the constructor returns once it holds it.
class SampleFiles {
public:
    explicit SampleFiles(FakePortal& portal);
    ~SampleFiles();
    SampleFiles(const SampleFiles&) = delete;
    SampleFiles& operator=(const SampleFiles&) = delete;

private:
    std::unique_ptr<StaticDataFake> data_;
    std::thread maker_;
};

}  // namespace vellumir::testing
