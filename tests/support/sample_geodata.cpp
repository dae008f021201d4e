/*
 * Turns the layers and file items of a fake organization into plans of tables, then has GDAL's
 * command-line tools write each plan as four files. Planning is plain computation; write_geodata
 * does the slow work, going from generated CSV files through VRT descriptions to a geodatabase,
 * from which the other formats are exported. A hash of the plan names its folder and is the only
 * link between writer and reader: sample_geodata recomputes it and returns nothing when the file
 * is absent. So write_geodata must have run for an equal plan, below the same root, before
 * sample_geodata can serve it.
 */
#include "support/sample_geodata.hpp"

#include "support/gdb_zip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <cstring>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; run() hands it to the child, so GDAL sees the
// caller's environment settings.
extern char** environ;

namespace vellumir::testing {

namespace fs = std::filesystem;

namespace {

// Bumped whenever the files' content changes for the same plan, so a build does not keep old ones.
constexpr const char* kLayoutVersion = "geodata-1";

// The bytes are read as unsigned char so that those of non-ASCII names are not sign-extended
// before the XOR. The product wraps modulo 2^64, which unsigned arithmetic defines, so equal text
// hashes alike in every build.
std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

// Every field that shapes the files has to go into this text, or two different plans would share a
// folder. Table order counts too. The table {"Roads", true, 5, 3, 4} adds the tab-separated line
// Roads, S, 5, 3, 4.
std::string plan_key(const GeodataPlan& plan) {
    std::string canonical = fmt::format("{}\n{}\n{}\n", kLayoutVersion, plan.gdb_name, plan.fgdb_zip_size);
    for (const auto& t : plan.tables)
        canonical += fmt::format("{}\t{}\t{}\t{}\t{}\n", t.name, t.spatial ? 'S' : 'T', t.rows, t.deleted, t.attachments);
    return fmt::format("{:016x}", fnv1a(canonical));
}

// A file that cannot be opened reads as an empty string, not as an error, so callers that must
// tell the two apart check first, as sample_geodata does.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Covers the characters that matter inside a double-quoted attribute, which is where the VRT text
// puts table names; an apostrophe needs no escape there.
std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Runs a GDAL command with its output in `log`; throws with that output when it fails.
void run(const std::vector<std::string>& args, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 has to be opened on the log before 2 is duplicated from it, or errors would
    // still go to the caller's stderr. O_TRUNC leaves only the latest command's output in the log.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // These pointers borrow the strings in `args`, which outlive the call. No shell is involved,
    // so names with spaces or quotes need no quoting.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error code instead of setting errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    int status = 0;
    // A signal may interrupt the wait; giving up then would leave the child running and its status
    // unread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string command;
        for (const auto& a : args) command += (command.empty() ? "" : " ") + a;
        throw std::runtime_error("GDAL command failed: " + command + "\n" + read_file(log));
    }
}

// The rows of one table as CSV, with a .csvt naming the column types.
void write_table_csv(const fs::path& stem, const GeoTable& table) {
    std::string csv = table.spatial ? "WKT,NAME,VALUE\n" : "NAME,VALUE\n";
    // Rows to be deleted are written as well, and VALUE numbers them from 1. With 5 live and 3
    // deleted rows this writes 1 to 8; write_geodata later deletes VALUE <= 3, leaving 4 to 8.
    for (std::int64_t i = 1; i <= table.rows + table.deleted; ++i) {
        // Points fill a grid 200 columns wide, 0.0005 degrees apart: row 1 lies at -117.1995,
        // 34.05 and row 200 starts the next line at -117.2, 34.0505.
        if (table.spatial)
            csv += fmt::format("\"POINT ({:.5f} {:.5f})\",", -117.2 + double(i % 200) * 0.0005, 34.05 + double(i / 200) * 0.0005);
        csv += fmt::format("Feature {},{}\n", i, i);
    }
    write_file(stem.string() + ".csv", csv);
    write_file(stem.string() + ".csvt", table.spatial ? "WKT,String,Integer\n" : "String,Integer\n");
}

// Ids and sizes derive from the row number, so repeated runs give the same rows. Row 10 gets
// {0000000A-0000-4000-8000-00000000000A} and 16 + 10 = 26 bytes; sizes stay within 16 to 63.
// DATA_SIZE later sets the length of the blob that SQLite makes.
void write_attachment_csv(const fs::path& stem, const GeoTable& table) {
    std::string csv = "REL_GLOBALID,CONTENT_TYPE,ATT_NAME,DATA_SIZE\n";
    for (std::int64_t i = 1; i <= table.attachments; ++i)
        csv += fmt::format("{{{:08X}-0000-4000-8000-{:012X}}},image/jpeg,photo_{}.jpg,{}\n", i, i, i, 16 + i % 48);
    write_file(stem.string() + ".csv", csv);
    write_file(stem.string() + ".csvt", "String,String,String,Integer\n");
}

// Every member below `dir`, named `prefix` + its relative path, in name order.
ZipWriter& add_folder(ZipWriter& zip, const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no specified order; sorting keeps the member order the same from run
    // to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        const std::string name = prefix + fs::relative(file, dir).generic_string();
        // Names beyond ASCII are marked as UTF-8, as zip readers otherwise take them for CP437.
        const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        zip.add(name, read_file(file), ascii ? 0 : 0x800);
    }
    return zip;
}

// Shared by write_geodata and sample_geodata, so a renamed file is still found by both. Folders
// written earlier keep the old names unless kLayoutVersion changes.
const char* file_name(GeodataFile kind) {
    switch (kind) {
        case GeodataFile::Fgdb: return "fgdb.zip";
        case GeodataFile::GeoPackage: return "data.gpkg";
        case GeodataFile::Shapefile: return "shapefile.zip";
        case GeodataFile::Csv: return "csv.zip";
    }
    return "";
}

}  // namespace

std::string geodata_table_name(const std::string& layer_name) {
    std::string out;
    for (unsigned char c : layer_name) {
        // Bytes from 0x80 up are kept, so multi-byte UTF-8 letters survive whole. "2nd Street"
        // becomes "_2nd_Street", and an empty name becomes "_".
        const bool keep = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        out += keep ? static_cast<char>(c) : '_';
    }
    if (out.empty() || (out[0] >= '0' && out[0] <= '9')) out.insert(out.begin(), '_');
    return out;
}

GeodataPlan service_geodata(const FakeService& service) {
    GeodataPlan plan{"export", {}};
    // Pointers to the two lists let the loop tell by address which one it is in, and that alone
    // decides whether a table is spatial.
    for (const auto* list : {&service.layers, &service.tables})
        for (const auto& layer : *list) {
            GeoTable t;
            t.name = geodata_table_name(layer.name);
            t.spatial = list == &service.layers;
            t.rows = std::max<std::int64_t>(layer.count, 0);
            t.deleted = std::max<std::int64_t>(layer.deleted_rows, 0);
            // An explicit false wins over a non-zero count. An explicit true with a count of 0
            // still leaves attachments at 0, and so no attachment table.
            if (layer.has_attachments.value_or(layer.attachment_count > 0))
                t.attachments = std::max<std::int64_t>(layer.attachment_count, 0);
            plan.tables.push_back(std::move(t));
        }
    return plan;
}

GeodataPlan file_item_geodata(const FakeItem& item) {
    std::string stem = item.name.empty() ? item.title : item.name;
    // Only the last extension goes, and a dot in first place is kept: "Parcels.gdb.zip" gives
    // "Parcels.gdb", then the table name "Parcels_gdb".
    if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    const std::string name = geodata_table_name(stem);
    // Integer division rounds down: 10000 bytes give 2 rows, and a size of 0 still gives 1.
    GeoTable table{name, true, std::max<std::int64_t>(1, item.file_size / 4096), 0, 0};
    return {name, {table}, std::max<std::int64_t>(item.file_size, 0)};
}

std::vector<GeodataPlan> organization_geodata(const FakeOrg& org) {
    std::vector<GeodataPlan> plans;
    for (const auto& item : org.items) {
        // A service without layers gets no service plan, even if it has tables. File items qualify
        // only with a name and with neither `file` nor `data` set.
        if (item.service && !item.service->layers.empty()) plans.push_back(service_geodata(*item.service));
        else if (item.type == "File Geodatabase" && !item.file && !item.data && !item.name.empty())
            plans.push_back(file_item_geodata(item));
    }
    return plans;
}

const std::vector<std::pair<std::string, GeodataPlan>>& geodata_check_cases() {
    // Allocated once and never destroyed, so references to the plans stay valid even while other
    // statics are torn down at exit.
    static const auto* cases = new std::vector<std::pair<std::string, GeodataPlan>>{
        {"layers, table, attachments and deletes",
         {"mixed",
          {{"Roads", true, 5, 3, 4}, {"Signs", true, 2, 0, 0}, {"Inspections", false, 7, 0, 0}}}},
        {"every table empty", {"empty", {{"Hydrants", true, 0, 0, 0}, {"Flushing_Log", false, 0, 0, 0}}}},
        {"deleted rows only", {"purged", {{"Valves", true, 0, 6, 0}}}},
        {"table only", {"tables", {{"Readings", false, 9, 0, 0}}}},
        {"non-ASCII names", {"bäume", {{"Bäume_Prüfung", true, 4, 0, 2}}}},
    };
    return *cases;
}

const GeodataPlan& geodata_check_case(const std::string& name) {
    for (const auto& [n, plan] : geodata_check_cases())
        if (n == name) return plan;
    throw std::invalid_argument("no geodata check case " + name);
}

fs::path geodata_folder(const fs::path& root, const GeodataPlan& plan) { return root / plan_key(plan); }

// Fixed at compile time, so sets written below another root are not found by sample_geodata.
fs::path sample_geodata_root() { return fs::path(VELLUMIR_BINARY_DIR) / "sample-geodata"; }

std::optional<std::string> sample_geodata(const GeodataPlan& plan, GeodataFile kind) {
    const auto path = geodata_folder(sample_geodata_root(), plan) / file_name(kind);
    std::error_code ec;
    // The error_code overload turns a failed lookup into "no file" instead of an exception.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return read_file(path);
}

void write_geodata(const fs::path& root, const GeodataPlan& plan, const std::string& ogr2ogr, const std::string& ogrinfo) {
    const fs::path done = geodata_folder(root, plan);
    if (fs::exists(done)) return;
    static std::atomic<int> counter{0};
    // Process id and counter keep concurrent runs and threads apart. The folder sits below `root`
    // so that the final rename stays within one directory.
    const fs::path work = root / fmt::format("{}.tmp-{}-{}", done.filename().string(), ::getpid(), ++counter);
    fs::remove_all(work);
    fs::create_directories(work / "src");
    const fs::path log = work / "gdal.log";

    std::string layers_vrt = "<OGRVRTDataSource>\n", attach_vrt = layers_vrt;
    std::vector<std::string> names;
    bool any_attachments = false;
    for (std::size_t i = 0; i < plan.tables.size(); ++i) {
        const auto& t = plan.tables[i];
        names.push_back(t.name);
        // Source files are named by index, so table names never have to be valid file names; the
        // VRT maps them back.
        const std::string src = "t" + std::to_string(i);
        write_table_csv(work / "src" / src, t);
        layers_vrt += "<OGRVRTLayer name=\"" + xml_escaped(t.name) + "\"><SrcDataSource relativeToVRT=\"1\">" + src +
                      ".csv</SrcDataSource><SrcLayer>" + src + "</SrcLayer>";
        layers_vrt += t.spatial ? "<GeometryType>wkbPoint</GeometryType><LayerSRS>EPSG:4326</LayerSRS>"
                                  "<GeometryField encoding=\"WKT\" field=\"WKT\"/>"
                                : "<GeometryType>wkbNone</GeometryType>";
        layers_vrt += "</OGRVRTLayer>\n";
        if (t.attachments <= 0) continue;
        any_attachments = true;
        const std::string att = "a" + std::to_string(i);
        write_attachment_csv(work / "src" / att, t);
        // The attachment bytes are a BLOB, which CSV cannot carry: SQLite makes them.
        attach_vrt += "<OGRVRTLayer name=\"" + xml_escaped(t.name) + "__ATTACH\"><SrcDataSource relativeToVRT=\"1\">" +
                      att + ".csv</SrcDataSource><SrcSQL dialect=\"sqlite\">SELECT REL_GLOBALID, CONTENT_TYPE, "
                      "ATT_NAME, DATA_SIZE, zeroblob(DATA_SIZE) AS DATA FROM " +
                      att + "</SrcSQL><GeometryType>wkbNone</GeometryType></OGRVRTLayer>\n";
    }
    write_file(work / "src" / "layers.vrt", layers_vrt + "</OGRVRTDataSource>\n");
    write_file(work / "src" / "attach.vrt", attach_vrt + "</OGRVRTDataSource>\n");

    const std::string gdb = (work / (plan.gdb_name + ".gdb")).string();
    run({ogr2ogr, "-f", "OpenFileGDB", gdb, (work / "src" / "layers.vrt").string()}, log);
    // The attachment tables are added to the geodatabase just made, so this has to follow the
    // first command.
    if (any_attachments)
        run({ogr2ogr, "-update", gdb, (work / "src" / "attach.vrt").string(), "-lco", "FID=ATTACHMENTID"}, log);
    for (const auto& t : plan.tables)
        if (t.deleted > 0)
            run({ogrinfo, "-q", gdb, "-dialect", "SQLite", "-sql",
                 fmt::format("DELETE FROM \"{}\" WHERE VALUE <= {}", t.name, t.deleted)},
                log);
    // The other formats are exported from the geodatabase, so they hold the same live rows.
    auto from_gdb = [&](std::vector<std::string> args) {
        // Naming the tables keeps the "__ATTACH" ones out of the exports.
        args.push_back(gdb);
        args.insert(args.end(), names.begin(), names.end());
        run(args, log);
    };
    from_gdb({ogr2ogr, "-f", "GPKG", (work / file_name(GeodataFile::GeoPackage)).string()});
    from_gdb({ogr2ogr, "-f", "ESRI Shapefile", (work / "shp").string()});
    from_gdb({ogr2ogr, "-f", "CSV", (work / "csv").string(), "-lco", "GEOMETRY=AS_XY"});

    ZipWriter fgdb_zip_file;
    add_folder(fgdb_zip_file, gdb, plan.gdb_name + ".gdb/");
    if (plan.fgdb_zip_size > 0) {
        // A stored member grows the archive byte for byte: measure it empty, then fill it.
        fgdb_zip_file.add("readme.txt", "");
        // If the archive with its empty member takes 3000 bytes and 8192 are wanted, the note
        // becomes 5192 bytes: the text padded with spaces, or cut when there is less room.
        const auto base = static_cast<std::int64_t>(fgdb_zip_file.bytes().size());
        if (base <= plan.fgdb_zip_size) {
            auto& note = fgdb_zip_file.members.back().data;
            note = "Sample geodatabase written by GDAL.\n";
            note.resize(static_cast<std::size_t>(plan.fgdb_zip_size - base), ' ');
        } else {
            fgdb_zip_file.members.pop_back();
        }
    }
    write_file(work / file_name(GeodataFile::Fgdb), fgdb_zip_file.bytes());
    ZipWriter shp_zip;
    write_file(work / file_name(GeodataFile::Shapefile), add_folder(shp_zip, work / "shp", "").bytes());
    ZipWriter csv_zip;
    write_file(work / file_name(GeodataFile::Csv), add_folder(csv_zip, work / "csv", "").bytes());
    // Only the four finished files may remain, as the whole folder is renamed into place.
    for (const auto& dir : {fs::path(gdb), work / "shp", work / "csv", work / "src"}) fs::remove_all(dir);
    fs::remove(log);

    std::error_code ec;
    // Renaming last means the final name never shows a half-written set. It fails if a filled
    // folder already has that name, and this copy is then dropped.
    fs::rename(work, done, ec);
    if (ec) fs::remove_all(work);  // another run made the same folder first
}

}  // namespace vellumir::testing
