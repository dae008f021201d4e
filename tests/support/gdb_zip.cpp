/*
 * Builds the zipped file geodatabase that stands for an export of a fake service. A service in its
 * default shape gets the sample GDAL wrote, if there is one; otherwise table files are put
 * together here, numbered by one running counter that add_table advances. The catalog goes in near
 * the end because it needs the names and the final number of all the tables before it.
 */
#include "support/gdb_zip.hpp"

#include "support/sample_geodata.hpp"

#include <cstdio>

namespace vellumir::testing {

namespace {

// "a0000000N.gdbtable" for table number `n`, as the geodatabase names its files.
std::string table_file(std::uint32_t n, const char* suffix = ".gdbtable") {
    char name[32];
    // The number is hexadecimal: table 9 is "a00000009.gdbtable", table 10 "a0000000a.gdbtable".
    std::snprintf(name, sizeof name, "a%08x%s", n, suffix);
    return name;
}

// A negative count becomes 0, as the cast alone would turn -1 into 4294967295 rows.
std::uint32_t rows_of(std::int64_t n) { return n < 0 ? 0u : static_cast<std::uint32_t>(n); }

}  // namespace

std::string fgdb_zip(const FakeService& service, const FgdbShape& shape) {
    // A service as the sample declares it gets the geodatabase GDAL wrote for it.
    if (!shape.empty_rows && !shape.empty_attachments && shape.version == 3)
        if (auto written = sample_geodata(service_geodata(service), GeodataFile::Fgdb)) return std::move(*written);
    const std::string dir = "replica.gdb/";
    ZipWriter zip;
    std::string catalog_names;
    std::uint32_t next = 9;  // user tables start after the system tables
    auto add_table = [&](const std::string& name, const std::string& head) {
        catalog_names += utf16le(name) + " ";
        zip.add(dir + table_file(next++), head);
    };
    auto add_feature_table = [&](const FakeLayer& layer) {
        const std::uint32_t rows = shape.empty_rows ? 0 : rows_of(layer.count);
        // The shape's version applies to these tables alone; the others below stay at 3.
        add_table(layer.name, gdbtable(shape.version, rows, "OBJECTID SHAPE " + layer.name));
    };
    for (const auto& layer : service.layers) add_feature_table(layer);
    for (const auto& table : service.tables) add_feature_table(table);
    for (const auto* list : {&service.layers, &service.tables})
        for (const auto& layer : *list) {
            // An explicit has_attachments wins over the count: true with no attachments still
            // gives an empty table, false gives none.
            if (!layer.has_attachments.value_or(layer.attachment_count > 0)) continue;
            const std::uint32_t rows = shape.empty_attachments ? 0 : rows_of(layer.attachment_count);
            add_table(layer.name + "__ATTACH", gdbtable(3, rows, "REL_GLOBALID ATTACHMENTID DATA"));
        }
    add_table("GDB_ServiceItems", gdbtable(3, 1, "GDB_ServiceItems"));
    // One layer with attachments takes 9 and 10 and GDB_ServiceItems 11, leaving next at 12, so
    // the catalog declares 11 rows.
    zip.add(dir + table_file(1), gdbtable(3, next - 1, catalog_names));
    zip.add(dir + "gdb", "geodatabase");
    return zip.bytes();
}

}  // namespace vellumir::testing
