// `vellumir backup` against the sample organization served in this process over HTTPS, so that
// the test can read the portal's state afterwards: the file items arrive in the backup as their
// files, the large hosted feature service without Extract arrives as its replica archive, the
// broken services end as a partial export or a Shapefile, the location-tracking service as a
// GeoPackage, no temporary export item stays on the portal, and every tile service's export
// settings and feature service's definition are as the fixture has them once the run ends. Every
// File Geodatabase and GeoPackage of the backup opens in GDAL with the layers the sample declares.
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "download/download.hpp"
#include "host/sample_backup.hpp"
#include "support/fallback_fakes.hpp"
#include "support/item_export_fakes.hpp"
#include "support/sample_faults.hpp"
#include "support/sample_geodata.hpp"

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;


// The service name of a tile item's URL, as the tile fakes key their services.
std::string tile_service_name(const std::string& url) {
    for (const char* kind : {"/MapServer", "/VectorTileServer"}) {
        const auto start = url.find("/rest/services/"), end = url.rfind(kind);
        if (start != std::string::npos && end != std::string::npos && end > start) return url.substr(start + 15, end - start - 15);
    }
    return {};
}

// Every file of the backup, by name.
std::map<std::string, fs::path> backup_files(const fs::path& root) {
    std::map<std::string, fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().filename().string()] = e.path();
    return out;
}

// The files whose names end in `tail`.
std::vector<fs::path> ending_in(const std::map<std::string, fs::path>& files, const std::string& tail) {
    std::vector<fs::path> out;
    for (const auto& [name, path] : files)
        if (name.ends_with(tail)) out.push_back(path);
    return out;
}

// Layer names and feature counts of a data source as GDAL reads them; empty when it cannot open it.
std::map<std::string, std::int64_t> gdal_layers(const std::string& source) {
    std::string quoted = "'";
    for (char c : source) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    FILE* pipe = popen(("ogrinfo -ro -so -al " + quoted + "' 2>/dev/null").c_str(), "r");
    std::map<std::string, std::int64_t> layers;
    if (!pipe) return layers;
    std::string text;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe)) text += buf;
    pclose(pipe);
    static const std::regex layer(R"(Layer name: (.*)\n(?:[^\n]*\n)*?Feature Count: (\d+))");
    for (std::sregex_iterator it(text.begin(), text.end(), layer), end; it != end; ++it)
        layers[(*it)[1]] = std::stoll((*it)[2]);
    return layers;
}

// The geodatabase folder inside a zip archive ("x.gdb"), if it holds one.
std::optional<std::string> gdb_in_zip(const fs::path& archive) {
    int error = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (!z) return std::nullopt;
    std::optional<std::string> found;
    for (zip_int64_t i = 0, n = zip_get_num_entries(z, 0); i < n && !found; ++i) {
        const std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        if (const auto at = name.find(".gdb/"); at != std::string::npos) found = name.substr(0, at + 4);
    }
    zip_discard(z);
    return found;
}

// What GDAL must list for an item's geodata: every table with its live rows, and in a
// geodatabase the attachment tables too.
std::map<std::string, std::int64_t> declared_layers(const FakeItem& item, bool geodatabase) {
    std::map<std::string, std::int64_t> out;
    const auto plan = item.service ? service_geodata(*item.service) : file_item_geodata(item);
    for (const auto& t : plan.tables) {
        out[t.name] = t.rows;
        if (geodatabase && t.attachments > 0) out[t.name + "__ATTACH"] = t.attachments;
    }
    return out;
}

TEST(SampleRun, FilesTilesAndReplicaArriveAndServiceSettingsEndAsTheyBegan) {
    TempDir tmp("vellumir-sample-run");
    SamplePortal sample;
    const auto org = FakeOrg::load(source_dir() / "examples" / "sample-org.json");

    std::map<std::string, nlohmann::json> before;
    for (const auto& item : org.items)
        if (const auto name = tile_service_name(item.url); !name.empty()) before[name] = sample.tiles.settings(name);
    ASSERT_GE(before.size(), 5u);
    const auto definitions_before = sample.fakes.capabilities.snapshot().definitions;
    // The faults the sample portal plays on the first attempts at three items.
    SampleFaults faults(sample.portal, sample.fakes.item_exports,
                        nlohmann::json::parse(read_file(source_dir() / "examples" / "sample-org.json")));
    ASSERT_EQ(faults.installed().size(), 4u);

    const auto run = run_sample_backup(tmp, sample);
    const auto& out = run.out;
    ASSERT_NE(run.status, -1) << out;
    ASSERT_FALSE(run.folder.empty()) << out;
    const auto files = backup_files(run.folder);

    // Tile services: the ones the run had to change were changed, and every one is back.
    for (const char* changed : {"Hosted/Harbor_Tiles", "Hosted/Regional_Elevation_Tiles", "Hosted/Transit_Vector_Tiles"})
        EXPECT_FALSE(sample.tiles.edits(changed).empty()) << changed;
    for (const auto& [name, settings] : before) EXPECT_EQ(sample.tiles.settings(name), settings) << name;
    EXPECT_EQ(ending_in(files, "_5e1d0000000000000000000000000201.tpk").size(), 1u);
    EXPECT_EQ(ending_in(files, "_5e1d0000000000000000000000000203.vtpk").size(), 1u);

    // The large hosted feature service without Extract: routed to a replica, which needed Extract
    // for the time of the export; every service definition is back as it was.
    const std::string flushing = "3c9a0000000000000000000000000001";
    const auto inventory = read_file(run.folder / "Inventory.csv");
    const auto results = read_file(run.folder / "Results.txt");
    const auto archives = ending_in(files, "_" + flushing + ".zip");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_EQ(archives[0].filename(), "Hydrant Flushing_" + flushing + ".zip");
    EXPECT_TRUE(download::validate_zip_file(archives[0].string()));
    EXPECT_EQ(download::check_fgdb_has_data(archives[0].string()), 964 + 41 + 3127);
    bool extract_enabled = false;
    for (const auto& change : sample.fakes.capabilities.journal())
        if (change.kind == "updateDefinition" && change.target == "Hosted/Hydrant_Flushing")
            extract_enabled = extract_enabled || contains(change.detail.dump(), "Extract");
    EXPECT_TRUE(extract_enabled);
    EXPECT_EQ(sample.fakes.capabilities.snapshot().definitions, definitions_before);

    // File items: each under its name, whole.
    for (const auto& item : org.items) {
        if (!item.id.starts_with("5e1d0000000000000000000000000a")) continue;
        SCOPED_TRACE(item.title);
        const auto answer = sample_data_answer(item);
        std::string tail;
        if (item.type == "Notebook") tail = "__" + item.id + ".ipynb";
        else if (item.type == "File Geodatabase") tail = "__" + item.id + ".zip";
        else if (item.data) tail = "_" + item.id + ".zip";  // the export pointer
        else if (answer && !contains(answer->body, "Item does not have a file") && !contains(answer->content_type, "text/html"))
            tail = "_" + item.id + (item.name.empty() ? std::string(".csv") : fs::path(item.name).extension().string());
        if (tail.empty()) {
            // No file, or a sign-in page: nothing in the backup stands for the item's data.
            for (const char* ext : {"", ".pdf", ".html", ".zip"}) EXPECT_TRUE(ending_in(files, "_" + item.id + ext).empty()) << ext;
            continue;
        }
        const auto found = ending_in(files, tail);
        ASSERT_EQ(found.size(), 1u) << tail;
        const auto bytes = read_file(found[0]);
        if (item.data && item.data->contains("exportItemId"))
            EXPECT_EQ(bytes, sample_data_answer(*std::find_if(org.items.begin(), org.items.end(), [&](const FakeItem& i) {
                                 return i.id == item.data->at("exportItemId");
                             }))->body);
        else if (item.data)
            EXPECT_EQ(nlohmann::json::parse(bytes), *item.data);
        else
            EXPECT_EQ(bytes, answer->body);
    }
    // Services no File Geodatabase export saves whole: each item's row, its file where the run
    // put it, byte for byte the copy the portal exported.
    struct Degraded {
        const char* id;
        const char* row;     // the inventory row from the ID to the Result
        const char* path;    // of the copy, under the backup folder
        const char* format;  // of the Item Export that made it; "" for the replica archive
    };
    const Degraded degraded[] = {
        {"5e1d0000000000000000000000000002", "Parcels,Feature Service,demo_admin,Success (2 corrupt feature(s) excluded),",
         "Feature Service/PARTIAL_Parcels_5e1d0000000000000000000000000002.zip", ""},
        {"6d2e0000000000000000000000000001", "Sewer Laterals,Feature Service,demo_admin,SHP Only,",
         "SHP ONLY/Sewer Laterals_6d2e0000000000000000000000000001.zip", "Shapefile"},
        {"6d2e0000000000000000000000000002", "Crew Locations,Feature Service,demo_admin,Success,",
         "Location Tracking/Crew Locations_6d2e0000000000000000000000000002.gpkg", "GeoPackage"},
    };
    const auto exports = sample.fakes.fallbacks.exports();
    for (const auto& d : degraded) {
        SCOPED_TRACE(d.id);
        EXPECT_TRUE(contains(inventory, "\r\n" + std::string(d.id) + "," + d.row)) << inventory;
        const fs::path copy = run.folder / d.path;
        ASSERT_TRUE(fs::exists(copy)) << out;
        if (*d.format == '\0') {
            EXPECT_TRUE(download::validate_zip_file(copy.string()));
            continue;
        }
        const auto made = std::find_if(exports.rbegin(), exports.rend(), [&](const FallbackExports::Export& e) {
            return e.source_id == d.id && e.format == d.format && !e.export_item_id.empty();
        });
        ASSERT_NE(made, exports.rend());
        EXPECT_EQ(read_file(copy), made->bytes);
    }
    EXPECT_TRUE(contains(results, "    Layer 0: excluded feature IDs: 3071, 8124\n")) << results;
    EXPECT_TRUE(contains(results, "Shapefile-only (1 items):\n  Sewer Laterals (Owner: demo_admin, ID: 6d2e0000000000000000000000000001)\n"))
        << results;
    // Sewer Laterals' GeoPackage was asked for first (its job failed), then its Shapefile.
    std::vector<std::string> sewer_formats;
    for (const auto& e : exports)
        if (e.source_id == "6d2e0000000000000000000000000001") sewer_formats.push_back(e.format);
    EXPECT_EQ(sewer_formats, (std::vector<std::string>{"GeoPackage", "Shapefile"}));
    // Every temporary export item is gone, the stale ones included; what is left carrying the
    // marker is the hosted service of that name, which is no export item.
    EXPECT_EQ(temporary_items(sample.portal), std::vector<std::string>{"7a1c0000000000000000000000000005"});

    // Detail files beside items of each kind that saves them: file items, tile services and
    // JSON items keep their metadata, the JSON items their relationships.
    const auto beside_item = [&](const FakeItem& item, const std::string& ending) -> std::optional<fs::path> {
        const auto found = files.find(item.title + "_" + item.id + ending);
        if (found == files.end() || found->second.parent_path().filename() != "Descriptions") return std::nullopt;
        for (const auto& e : fs::directory_iterator(found->second.parent_path().parent_path()))
            if (e.is_regular_file() && contains(e.path().filename().string(), item.id)) return found->second;
        return std::nullopt;
    };
    struct Detailed {
        bool metadata, relationships;
    };
    const std::map<std::string, Detailed> detailed = {
        {"5e1d0000000000000000000000000004", {true, false}},  // PDF
        {"5e1d0000000000000000000000000005", {true, false}},  // CSV
        {"5e1d0000000000000000000000000201", {true, false}},  // map tile service
        {"5e1d0000000000000000000000000203", {true, false}},  // vector tile service
        {"5e1d0000000000000000000000000003", {true, true}},   // web map
        {"5e1d000000000000000000000000001a", {true, false}},  // dashboard
        {"5e1d0000000000000000000000000031", {false, true}}}; // web map
    std::size_t checked = 0;
    for (const auto& item : org.items) {
        const auto it = detailed.find(item.id);
        if (it == detailed.end()) continue;
        SCOPED_TRACE(item.title);
        ++checked;
        ASSERT_EQ(item.metadata.has_value(), it->second.metadata) << "the sample serves metadata";
        ASSERT_EQ(!item.related.empty(), it->second.relationships) << "the sample serves relationships";
        if (item.metadata) {
            const auto metadata = beside_item(item, "_metadata.xml");
            ASSERT_TRUE(metadata) << "no metadata beside the item";
            EXPECT_EQ(read_file(*metadata), *item.metadata);
        }
        if (it->second.relationships) {
            const auto relationships = beside_item(item, "_relationships.json");
            ASSERT_TRUE(relationships) << "no relationships beside the item";
            const auto forward = nlohmann::json::parse(read_file(*relationships)).at("forward");
            ASSERT_EQ(forward.size(), item.related.size());
            EXPECT_EQ(forward[0]["relatedItemId"], item.related[0].id);
        }
    }
    EXPECT_EQ(checked, detailed.size());

    // Every geodatabase and GeoPackage of the backup opens in GDAL with the layers and counts the
    // sample declares for its item.
    std::map<std::string, const FakeItem*> items_by_id;
    for (const auto& item : org.items) items_by_id[item.id] = &item;
    static const std::regex item_file(R"(([0-9a-f]{32})\.(zip|gpkg)$)");
    int geodatabases = 0, geopackages = 0;
    for (const auto& e : fs::recursive_directory_iterator(run.folder)) {
        std::smatch m;
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file() || !std::regex_search(name, m, item_file)) continue;
        const bool gpkg = m[2] == "gpkg";
        const auto gdb = gpkg ? std::nullopt : gdb_in_zip(e.path());
        if (!gpkg && !gdb) continue;
        SCOPED_TRACE(e.path().string());
        ASSERT_TRUE(items_by_id.count(m[1])) << "no item for this file";
        const FakeItem* item = items_by_id.at(m[1]);
        // An export pointer's file is the archive of the item it points at.
        if (item->data && item->data->contains("exportItemId")) item = items_by_id.at(item->data->at("exportItemId"));
        const auto source = gpkg ? e.path().string() : "/vsizip/" + e.path().string() + "/" + *gdb;
        EXPECT_EQ(gdal_layers(source), declared_layers(*item, !gpkg));
        ++(gpkg ? geopackages : geodatabases);
    }
    EXPECT_GE(geodatabases, 80);
    EXPECT_GE(geopackages, 1);

    EXPECT_TRUE(contains(out, "Draft Policy (no file) (PDF) does not have an associated file.")) << out;
    const auto log = read_file(run.folder / "Full_Log.log");

    // The items that met a fault on their first attempt are saved by the retries, and the run
    // accounts for every item it discovered.
    for (const char* row : {"3c9a0000000000000000000000000001,Hydrant Flushing,Feature Service,demo_admin,Success,",
                            "5e1d0000000000000000000000000004,Annual Report 2023,PDF,demo_admin,Success,",
                            "5e1d000000000000000000000000003d,Water University,Feature Service,demo_admin,Success,"})
        EXPECT_TRUE(contains(inventory, "\r\n" + std::string(row))) << row;
    // Whether the dropped read reaches the route depends on the client's connection reuse; the
    // portal's log says it was played.
    const auto file_reads = sample.portal.requests("/sharing/rest/content/items/5e1d0000000000000000000000000004/data");
    EXPECT_TRUE(std::any_of(file_reads.begin(), file_reads.end(), [](const FakeRequest& r) { return !r.fault.empty(); }));
    for (const char* fault : {"Water University export_fs polling exception: Read timed out",
                              "Replica for Hydrant Flushing failed:", "Replica for Water University failed:"})
        EXPECT_TRUE(contains(log, fault)) << "the fault was not met: " << fault;
    EXPECT_TRUE(contains(log, "[INVARIANTS OK] processed=377, ")) << "no registry check";
    EXPECT_TRUE(contains(log, "RECONCILIATION: All items accounted for in processed_items"));
    // Its replica job is lost on the first attempt; Item Export saves it instead.
    for (const char* step : {"| ENTER_REPLICA | turn=1", "| EXIT_REPLICA | outcome=replica_failed_to_item_export",
                             "| EXIT_EXPORT_FS | outcome=Success"})
        EXPECT_TRUE(contains(log, flushing + " | Hydrant Flushing | Feature Service " + step)) << step;
    // The sign-in page: queued once, failed on its retry.
    for (const char* step : {"| EXIT_DOWNLOAD_STATIC | outcome=general_download_failed_retry", "| FINAL_FAILURE |"})
        EXPECT_TRUE(contains(log, "5e1d0000000000000000000000000a0b | Vendor Contract (external storage) | PDF " + std::string(step)))
            << step;
}

}  // namespace
}  // namespace vellumir::testing
