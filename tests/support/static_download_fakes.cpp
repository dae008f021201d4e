/*
 * Builds sample files of many kinds in memory, each padded towards a requested byte count, and has
 * a fake portal serve them as item downloads. real_file picks a generator by kind;
 * sample_data_answer decides whether one item needs an answer and wraps the bytes in a DataAnswer.
 * SampleFiles runs that over the portal's items twice: first for answers that need a
 * StaticDataFake route, then on a thread that stores bytes in the items themselves. StaticDataFake
 * keeps its answers and the user agents it saw behind one mutex, shared with its route handler.
 * The portal must outlive SampleFiles, whose destructor joins the thread.
 */
#include "support/static_download_fakes.hpp"

#include "support/sample_geodata.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <future>
#include <string_view>

#include <fmt/format.h>
#include <zlib.h>

namespace vellumir::testing {

// The other factories all end here, so status 200 also goes out with the error and sign-in
// answers: a client has to tell those from a file by content type and body.
DataAnswer DataAnswer::file(std::string body, std::string content_type, std::optional<std::string> disposition) {
    return {.status = 200, .content_type = std::move(content_type), .disposition = std::move(disposition), .body = std::move(body)};
}

// The disposition set here is what SampleFiles tests for before it moves a body into an item.
DataAnswer DataAnswer::named(std::string body, const std::string& name, std::string content_type) {
    return file(std::move(body), std::move(content_type), "attachment; filename=\"" + name + "\"");
}

DataAnswer DataAnswer::json(const nlohmann::json& value) { return file(value.dump(), "application/json; charset=utf-8"); }

// The 400 stands inside the JSON body while the HTTP status stays 200, so a check of the status
// alone takes this for a success.
DataAnswer DataAnswer::no_file() {
    return json({{"error", {{"code", 400}, {"message", "Item does not have a file."}, {"details", nlohmann::json::array()}}}});
}

DataAnswer DataAnswer::export_pointer(const std::string& export_id) { return json({{"exportItemId", export_id}}); }

DataAnswer DataAnswer::metadata_stub(const std::string& export_id, const std::string& service_id) {
    return json({{"exportItemId", export_id}, {"serviceItemId", service_id}});
}

// The padding loop stops at the first length of 2048 or more and the closing tags follow, so the
// page is larger than 2 KiB.
DataAnswer DataAnswer::sign_in_page() {
    std::string page = "<!DOCTYPE html>\n<html><head><title>Sign In</title></head><body><form action=\"/login\">";
    while (page.size() < 2048) page += "<input type=\"hidden\" name=\"pad\" value=\"0123456789\">";
    page += "</form></body></html>";
    return file(page, "text/html; charset=utf-8");
}

namespace {

// Little-endian, as zip and dBASE want it. Higher bits are dropped, so 65537 would be written as
// 1; callers have to keep counts and lengths within 65535.
void put16(std::string& out, unsigned v) { out.push_back(char(v & 0xff)), out.push_back(char((v >> 8) & 0xff)); }
void put32(std::string& out, unsigned long v) { put16(out, unsigned(v & 0xffff)), put16(out, unsigned((v >> 16) & 0xffff)); }
// Most significant byte first, for PNG chunks and the first part of a shapefile header; the other
// writers here put the low byte first.
void put32be(std::string& out, std::uint32_t v) {
    for (int shift : {24, 16, 8, 0}) out.push_back(char((v >> shift) & 0xff));
}
// Copies the bit pattern and then shifts it out, which gives little-endian bytes whatever the
// host's own byte order is.
void put_double(std::string& out, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 8; ++k) out.push_back(char((bits >> (8 * k)) & 0xff));
}

std::uint32_t crc32_of(std::string_view data) {
    return std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(data.size())));
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// ---- PDF: one page of text; comment lines between the trailer and startxref (where no offset
// moves) fill it to size.

std::string pdf_with_padding(std::size_t pad) {
    std::string out = "%PDF-1.4\n";
    const std::string content = "BT /F1 18 Tf 72 720 Td (Vellumir sample document) Tj ET";
    // Position gives the object number: the first string becomes object 1, so a reference such as
    // "4 0 R" means the fourth string. Reordering or inserting one means renumbering the
    // references, the trailer's Root and both counts of 6.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::vector<std::size_t> offsets;
    int n = 0;
    for (const auto& body : objects) {
        // Taken before the object's text is added, since the cross-reference table must point at
        // the first digit of "n 0 obj".
        offsets.push_back(out.size());
        out += std::to_string(++n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const auto xref = out.size();
    out += "xref\n0 6\n0000000000 65535 f \n";
    // An entry has to be exactly 20 bytes: ten digits, a space, five digits, a space, the letter,
    // a space and the newline. Readers find an entry by multiplying, so the space before the
    // newline matters.
    for (auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
    out += "trailer\n<< /Size 6 /Root 1 0 R >>\n";
    while (pad > 0) {
        // A filler line takes its percent sign and newline out of the count. With pad 161 that
        // gives two lines of 80 bytes and a rest of 1, which has no room for a percent sign and
        // becomes a bare newline.
        const std::size_t line = std::min<std::size_t>(pad, 80);
        out += line >= 2 ? "%" + std::string(line - 2, '.') + "\n" : "\n";
        pad -= line;
    }
    out += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Measures the unpadded document first, then adds the difference. As padding leaves the offsets
// and their digits alone, the result has exactly the size asked for, or the base size when less is
// asked.
std::string pdf_file(std::size_t size) {
    const auto base = pdf_with_padding(0).size();
    return pdf_with_padding(size > base ? size - base : 0);
}

// ---- CSV: inspection rows; the last row's note fills it to size.

std::string csv_file(std::size_t size) {
    std::string out = "inspection_id,asset,status,inspected_on,note\n";
    for (int i = 1;; ++i) {
        const auto row = fmt::format("{},A-{:05},{},2023-10-{:02},\n", i, i, i % 7 == 0 ? "repair" : "ok", i % 28 + 1);
        // Holds back 40 bytes for the closing row, which needs 25 with an empty note: 24 for its
        // fields and 1 for the newline.
        if (out.size() + row.size() + 40 > size) break;
        out += row;
    }
    const std::string last = "0,A-00000,ok,2023-10-01,";
    // The comparison comes before the subtraction because the sizes are unsigned and would wrap.
    // The header takes 45 bytes, so any request below 70 gives the same 70-byte file with no data
    // rows but this one.
    out += last + std::string(size > out.size() + last.size() + 1 ? size - out.size() - last.size() - 1 : 0, 'n') + "\n";
    return out;
}

// ---- PNG: a 16 x 16 grey gradient; a text chunk fills it.

std::string png_chunk(const std::string& type, const std::string& data) {
    // The length counts the data alone, while the checksum covers type and data. Length, type and
    // checksum make 12 bytes around the data, the 12 that png_file counts on.
    std::string out;
    put32be(out, std::uint32_t(data.size()));
    out += type + data;
    put32be(out, crc32_of(type + data));
    return out;
}

std::string deflated(const std::string& raw) {
    // compressBound gives room for the worst case; compress2 then writes the real length into
    // size, and the string is cut to it.
    std::string out(::compressBound(uLong(raw.size())), '\0');
    uLongf size = uLongf(out.size());
    ::compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9);
    out.resize(size);
    return out;
}

std::string png_file(std::size_t size) {
    constexpr unsigned side = 16;
    std::string header;
    put32be(header, side), put32be(header, side);
    // The length is given because the literal holds zero bytes; without it the string would end
    // after the first byte.
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit greyscale, no interlace
    std::string raw;
    for (unsigned y = 0; y < side; ++y) {
        raw.push_back(0);  // no filter
        // The largest value is (15 + 15) * 8 = 240, so a sample fits in one byte. With the filter
        // byte a row is 17 bytes and the picture 272.
        for (unsigned x = 0; x < side; ++x) raw.push_back(char((x + y) * 8));
    }
    std::string head = "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", header) + png_chunk("IDAT", deflated(raw));
    const auto end = png_chunk("IEND", "");
    const std::string keyword = std::string("Comment") + '\0';
    // 12 bytes of chunk frame and 8 for the keyword with its terminating zero make 20. A request
    // less than 20 bytes above the plain picture cannot be met by a text chunk, so the plain
    // picture is returned, a little short of the size.
    const std::size_t text_chunk = 12 + keyword.size();
    if (size >= head.size() + text_chunk + end.size())
        head += png_chunk("tEXt", keyword + std::string(size - head.size() - text_chunk - end.size(), '.'));
    return head + end;
}

// ---- Text formats: features or placemarks, then whitespace before the closing mark.

std::string filled(std::string body, const std::string& close, std::size_t size) {
    // A body already at or over the size gets no spaces and is returned whole with its closing
    // mark, so the size is a lower bound here and never cuts a document.
    if (body.size() + close.size() < size) body += std::string(size - body.size() - close.size(), ' ');
    return body + close;
}

std::string geojson_file(std::size_t size) {
    std::string out = R"({"type": "FeatureCollection", "features": [)";
    for (int i = 0;; ++i) {
        const auto f = fmt::format(
            R"({}{{"type": "Feature", "properties": {{"id": {}}}, "geometry": {{"type": "Point", "coordinates": [{:.4f}, {:.4f}]}}}})",
            i ? ", " : "", i + 1, -117.2 + i * 0.001, 34.05 + i * 0.001);
        // The first feature is written whatever the size, so the collection is never empty. The 4
        // covers the 3 bytes still to come: the bracket, the brace and the newline.
        if (i > 0 && out.size() + f.size() + 4 > size) break;
        out += f;
    }
    return filled(out + "]", "}\n", size);
}

std::string kml_file(std::size_t size) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>";
    for (int i = 0;; ++i) {
        const auto p = fmt::format(
            "<Placemark><name>Point {}</name><Point><coordinates>{:.4f},{:.4f},0</coordinates></Point></Placemark>", i + 1,
            -117.2 + i * 0.001, 34.05 + i * 0.001);
        // The 20 covers the 18 bytes of the two closing tags and the newline, so a further
        // placemark never pushes the document over the size.
        if (i > 0 && out.size() + p.size() + 20 > size) break;
        out += p;
    }
    return filled(out + "</Document>", "</kml>\n", size);
}

// A desktop document that is XML (an Explorer map, a classifier definition), its root named by
// the kind: the engine saves it as it is and never reads it.
std::string xml_document(const std::string& kind, std::size_t size) {
    const std::string root = kind == "nmf" ? "ExplorerMap" : "ClassifierDefinition";
    return filled("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + " name=\"sample\">", "</" + root + ">\n", size);
}

// An ArcGIS Pro layout file: the layout's document in JSON, spaces before its closing brace.
std::string layout_file(std::size_t size) {
    return filled(R"({"type": "CIMLayoutDocument", "version": "3.1.0", "layoutDefinition": {"type": "CIMLayout", )"
                  R"("name": "Sample layout", "page": {"type": "CIMPage", "units": {"uwkid": 109008}, "width": 8.5, )"
                  R"("height": 11}})",
                  "}\n", size);
}

// ---- Archives: the kind's members; the archive comment, or filler after the last member when
// more is needed than a comment holds, brings it to size.

using Members = std::vector<std::pair<std::string, std::string>>;

const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// A header of 100 bytes: 4 + 20 + 4 in big-endian or zero bytes, then 4 + 4 + 64 in little-endian.
// The length is counted in 16-bit words, so 50 means the header alone, with no shapes after it.
std::string shapefile_header(std::uint32_t words) {
    std::string out;
    put32be(out, 9994);
    out += std::string(20, '\0');
    put32be(out, words);
    put32(out, 1000);
    put32(out, 5);  // polygons
    for (int k = 0; k < 8; ++k) put_double(out, 0.0);
    return out;
}

// A table with one text column, NAME, and no rows. The date byte 0x7b is 123, years since 1900.
// The fixed part and the column's descriptor take 32 bytes each and the 0x0d mark one more, which
// is the header length of 65; a record would be a deletion flag and 32 characters. The final 0x1a
// marks the end of the file.
std::string empty_dbf() {
    std::string out = "\x03\x7b\x0a\x01";  // dBASE III, 2023-10-01
    put32(out, 0);                          // records
    put16(out, 32 + 32 + 1);                // header length
    put16(out, 1 + 32);                     // record length
    out += std::string(20, '\0');
    std::string field = "NAME";
    field.resize(11, '\0');
    out += field + "C" + std::string(4, '\0');
    out.push_back(char(32));
    out.push_back(0);
    out += std::string(14, '\0');
    out += "\x0d\x1a";
    return out;
}

// The kind is tested before the type, so the type matters just for kinds with no branch of their
// own, such as "zip". The last member has a duty: archive_file may append spaces to it, or zero
// bytes if it is a .gdbtable. Keep a member there that can bear this, such as XML, JSON or plain
// text, and not the .dbf or a picture.
Members archive_members(const std::string& kind, const std::string& type) {
    const std::string iteminfo = kXml + "<ESRI_ItemInformation><name>sample</name></ESRI_ItemInformation>";
    const std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
    const std::string office_doc = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
    const std::string types = R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)";
    if (kind == "docx")
        return {{"[Content_Types].xml",
                 kXml + types +
                     R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
                {"_rels/.rels",
                 kXml + rels + R"(<Relationship Id="rId1" Type=")" + office_doc + R"(" Target="word/document.xml"/></Relationships>)"},
                {"word/document.xml",
                 kXml + R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Vellumir sample document</w:t></w:r></w:p></w:body></w:document>)"}};
    if (kind == "pptx")
        return {{"[Content_Types].xml",
                 kXml + types +
                     R"(<Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/><Override PartName="/ppt/slides/slide1.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.slide+xml"/></Types>)"},
                {"_rels/.rels",
                 kXml + rels + R"(<Relationship Id="rId1" Type=")" + office_doc + R"(" Target="ppt/presentation.xml"/></Relationships>)"},
                {"ppt/_rels/presentation.xml.rels",
                 kXml + rels +
                     R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide1.xml"/></Relationships>)"},
                {"ppt/presentation.xml",
                 kXml + R"(<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><p:sldIdLst><p:sldId id="256" r:id="rId1"/></p:sldIdLst><p:sldSz cx="9144000" cy="6858000"/></p:presentation>)"},
                {"ppt/slides/slide1.xml",
                 kXml + R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>Vellumir sample slide</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>)"}};
    if (kind == "xlsx")
        return {{"[Content_Types].xml",
                 kXml + types +
                     R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>)"},
                {"_rels/.rels",
                 kXml + rels + R"(<Relationship Id="rId1" Type=")" + office_doc + R"(" Target="xl/workbook.xml"/></Relationships>)"},
                {"xl/_rels/workbook.xml.rels",
                 kXml + rels +
                     R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
                {"xl/workbook.xml",
                 kXml + R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
                {"xl/worksheets/sheet1.xml",
                 kXml + R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>Vellumir sample</t></is></c></row></sheetData></worksheet>)"}};
    if (kind == "tpk")
        return {{"esriinfo/iteminfo.xml", iteminfo},
                {"v101/Layers/conf.xml",
                 kXml + "<CacheInfo><TileCacheInfo><TileCols>256</TileCols><TileRows>256</TileRows></TileCacheInfo></CacheInfo>"}};
    if (kind == "vtpk")
        return {{"esriinfo/iteminfo.xml", iteminfo},
                {"p12/resources/styles/root.json", R"({"version": 8, "sources": {}, "layers": []})"},
                {"p12/root.json", R"({"name": "sample", "capabilities": "TilesOnly", "type": "indexedVector"})"}};
    if (kind == "mmpk")
        return {{"esriinfo/iteminfo.xml", iteminfo},
                {"p14/sample.info", R"({"maps": ["p14/maps/sample.mmap"], "version": "2.0"})"}};
    if (kind == "esriaddin" || kind == "esriaddinx" || kind == "eaz")
        return {{"Config.esriaddinx", kXml + "<ESRI.Configuration><Name>Sample add-in</Name></ESRI.Configuration>"}};
    if (kind == "mspk" || kind == "bpk" || kind == "3tz" || kind == "rpk" || kind == "wmpk")
        return {{"esriinfo/iteminfo.xml", iteminfo}, {"data/readme.txt", "Vellumir sample package\n"}};
    if (kind == "proconfigx")
        return {{"Config.daml", kXml + "<ArcGIS><AddInInfo><Name>Sample configuration</Name></AddInInfo></ArcGIS>"}};
    if (type == "Image Collection")
        return {{"images/scene_1.png", png_file(0)},
                {"images/scene_2.png", png_file(0)},
                {"readme.txt", "Vellumir sample image collection\n"}};
    // The parts have to agree: 50 words in both the .shp and the .shx mean no shapes, and the .dbf
    // has no rows.
    if (type == "Shapefile")
        return {{"sample.shp", shapefile_header(50)},
                {"sample.shx", shapefile_header(50)},
                {"sample.dbf", empty_dbf()},
                {"sample.prj",
                 R"(GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]],PRIMEM["Greenwich",0.0],UNIT["Degree",0.0174532925199433]])"},
                {"sample.shp.xml", kXml + "<metadata><Esri><DataProperties/></Esri></metadata>"}};
    // Used when sample_data_answer has no written geodatabase to give, for instance for an item
    // without a name. The explicit lengths keep the zero bytes in the literals.
    if (type == "File Geodatabase")
        return {{"sample.gdb/gdb", std::string("\x05\x00\x00\x00\xde\xad\xbe\xef", 8)},
                {"sample.gdb/timestamps", std::string(400, '\xff')},
                {"sample.gdb/a00000001.gdbtable", std::string("\x03\x00\x00\x00\x01\x00\x00\x00", 8)}};
    if (type == "Form")
        return {{"esriinfo/form.json", R"({"displayInfo": {"style": {}}, "version": "3.18"})"},
                {"esriinfo/form.xml", kXml + "<form><title>Sample survey</title></form>"}};
    return {{"data/readme.txt", "Vellumir sample archive\n"}};
}

// Members are stored uncompressed, so a byte added to a member or to the comment adds exactly one
// to the file. With a base of 1000, a size of 60000 gives a comment of 59000 bytes; a size of
// 70000 needs 69000, more than the comment's 16-bit length can hold, so the last member grows
// instead. A size at or below the base gives the base archive.
std::string archive_file(const std::string& kind, const std::string& type, std::size_t size) {
    auto members = archive_members(kind, type);
    const auto base = zip_archive(members).size();
    if (size <= base) return zip_archive(members);
    const auto pad = size - base;
    if (pad <= 65535) return zip_archive(members, std::string(pad, ' '));
    // Spaces after a text member's end; zero bytes at a table's end.
    members.back().second += std::string(pad, members.back().first.ends_with(".gdbtable") ? '\0' : ' ');
    return zip_archive(members);
}

// Its keys also decide which kinds real_file accepts, and sample_data_answer looks up with at(),
// which throws for a missing key: a new generator needs an entry here. The map is never deleted,
// so references into it stay valid until the process ends.
const std::map<std::string, std::string>& content_types() {
    static const auto* types = new std::map<std::string, std::string>{
        {"pdf", "application/pdf"},
        {"csv", "text/csv"},
        {"png", "image/png"},
        {"geojson", "application/geo+json"},
        {"kml", "application/vnd.google-earth.kml+xml"},
        {"zip", "application/zip"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"proconfigx", "application/octet-stream"},
        {"pagx", "application/json"},
        {"tpk", "application/octet-stream"},
        {"vtpk", "application/octet-stream"},
        {"mmpk", "application/octet-stream"},
        {"esriaddin", "application/octet-stream"},
        {"esriaddinx", "application/octet-stream"},
        {"eaz", "application/octet-stream"},
        {"mspk", "application/octet-stream"},
        {"bpk", "application/octet-stream"},
        {"3tz", "application/octet-stream"},
        {"rpk", "application/octet-stream"},
        {"wmpk", "application/octet-stream"},
        {"ecd", "application/xml"},
        {"nmf", "application/xml"},
    };
    return *types;
}

// The kind of file an item of a type holds when it names none.
std::string kind_of_type(const std::string& type) {
    static const auto* kinds = new std::map<std::string, std::string>{
        {"PDF", "pdf"},
        {"CSV", "csv"},
        {"Image", "png"},
        {"GeoJson", "geojson"},
        {"KML", "kml"},
        {"Microsoft Word", "docx"},
        {"Microsoft Excel", "xlsx"},
        {"Shapefile", "zip"},
        {"File Geodatabase", "zip"},
        {"Form", "zip"},
        {"Tile Package", "tpk"},
        {"Vector Tile Package", "vtpk"},
        {"Mobile Map Package", "mmpk"},
        {"Desktop Add In", "esriaddin"},
    };
    // An empty string means the type is unknown. Several types share "zip"; archive_members then
    // tells them apart by the type itself.
    auto it = kinds->find(type);
    return it == kinds->end() ? std::string() : it->second;
}

// Looks at the very first characters, in any letter case; text that begins with a space or a blank
// line does not count as HTML.
bool is_html(const std::string& text) {
    const auto head = lower(text.substr(0, 32));
    return head.starts_with("<!doctype html") || head.starts_with("<html");
}

// Puts a backslash before characters with a meaning in a pattern, so "a.b" becomes "a\.b" and
// matches that id and not "axb".
std::string regex_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::strchr(".^$|()[]{}*+?\\", c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

// Writes each member as a local header and its bytes while gathering the central directory in a
// second string, which goes after the last member. A member costs 76 bytes plus twice its name and
// once its content, and the end record 22 plus the comment: a 5-byte name with 10 bytes of content
// makes 76 + 10 + 10 + 22 = 118. The comment and the member count must fit in 16 bits, sizes and
// offsets in 32.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& members, const std::string& comment) {
    std::string out, directory;
    for (const auto& [name, content] : members) {
        const auto crc = crc32_of(content);
        // Taken before the local header is written, because the directory entry must point at the
        // header and not at the content.
        const auto offset = out.size();
        out += "PK\x03\x04";
        // Version 2.0, then zeros for flags, method, time and date. Method 0 means stored, which
        // is why both size fields below carry the same number.
        put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
        put32(out, crc), put32(out, content.size()), put32(out, content.size());
        put16(out, unsigned(name.size())), put16(out, 0);
        out += name;
        out += content;
        directory += "PK\x01\x02";
        put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0), put16(directory, 0),
            put16(directory, 0);
        put32(directory, crc), put32(directory, content.size()), put32(directory, content.size());
        put16(directory, unsigned(name.size())), put16(directory, 0), put16(directory, 0), put16(directory, 0),
            put16(directory, 0);
        // External attributes, then the local header's offset from the start of the archive.
        put32(directory, 0), put32(directory, offset);
        directory += name;
    }
    // The directory's start has to be read before it is appended; the end record gives it after
    // the directory's size.
    const auto cd = out.size();
    out += directory;
    out += "PK\x05\x06";
    put16(out, 0), put16(out, 0), put16(out, unsigned(members.size())), put16(out, unsigned(members.size()));
    put32(out, directory.size()), put32(out, cd), put16(out, unsigned(comment.size()));
    out += comment;
    return out;
}

std::string small_zip(const std::string& member, const std::string& content) { return zip_archive({{member, content}}); }

// The size is a target: a file is not cut below its kind's smallest form, and a size of 0 asks for
// that form. The type is used for archives alone. An unknown kind, the empty one included, gives
// nullopt.
std::optional<std::string> real_file(const std::string& kind_in, std::size_t size, const std::string& type) {
    const auto kind = lower(kind_in);
    if (kind == "pdf") return pdf_file(size);
    if (kind == "csv") return csv_file(size);
    if (kind == "png") return png_file(size);
    if (kind == "geojson") return geojson_file(size);
    if (kind == "kml") return kml_file(size);
    if (kind == "ecd" || kind == "nmf") return xml_document(kind, size);
    if (kind == "pagx") return layout_file(size);
    if (content_types().contains(kind)) return archive_file(kind, type, size);
    return std::nullopt;
}

namespace {
constexpr std::int64_t kLargestSampleFile = 1 << 20;
}  // namespace

// Returns nullopt where the item is to be left as it is: it has data of its own, a file that is
// not HTML, a declared size above 1 MiB, or a kind that cannot be made. The order counts: an
// item's own data or file is settled before its name, type or size is looked at.
std::optional<DataAnswer> sample_data_answer(const FakeItem& item) {
    if (item.data) return std::nullopt;
    if (item.file) {
        if (is_html(*item.file)) return DataAnswer::file(*item.file, "text/html; charset=utf-8");
        return std::nullopt;
    }
    const auto type_kind = kind_of_type(item.type);
    // Larger files keep the portal's generated bytes: made at start-up they would slow it.
    if (item.file_size > kLargestSampleFile) return std::nullopt;
    // A negative size with no name stands for an item without a file. The error answer is given
    // just for types known to hold one.
    if (item.name.empty() && item.file_size < 0) {
        if (type_kind.empty()) return std::nullopt;
        return DataAnswer::no_file();
    }
    const auto dot = item.name.rfind('.');
    // The name's ending wins over the type: "Plan.PDF" gives "pdf" whatever the type says. A name
    // without a dot gives an empty kind, for which real_file returns nullopt.
    const auto kind =
        item.name.empty() ? type_kind : dot == std::string::npos ? std::string() : lower(item.name.substr(dot + 1));
    // A File Geodatabase is the one GDAL wrote for the item (its own size, not the declared one).
    std::optional<std::string> written;
    if (item.type == "File Geodatabase" && kind == "zip" && !item.name.empty())
        written = sample_geodata(file_item_geodata(item), GeodataFile::Fgdb);
    // If no geodatabase was written, the generic sample is made instead. A negative size becomes 0
    // before the cast, which would otherwise turn it into a huge unsigned number.
    const auto bytes =
        written ? written : real_file(kind, std::size_t(std::max<std::int64_t>(item.file_size, 0)), item.type);
    if (!bytes) return std::nullopt;
    // at() finds an entry for every kind that gets this far, since real_file makes no kind outside
    // the map and a written geodatabase has the kind "zip".
    const auto& content_type = content_types().at(kind);
    if (item.name.empty()) return DataAnswer::file(std::move(*bytes), content_type);
    return DataAnswer::named(std::move(*bytes), item.name, content_type);
}

SampleFiles::SampleFiles(FakePortal& portal) {
    // A file under its name becomes the item's own file, which the portal serves with that name;
    // the few answers it cannot give (a file known only by its type, no file, a sign-in page) go
    // to a data fake for just those items.
    std::vector<std::pair<std::string, DataAnswer>> answers;
    portal.with_org([&](const FakeOrg& org) {
        for (const auto& item : org.items) {
            // Leaves out the named items without a file: those are the ones the thread below
            // fills. The two passes share no item.
            if (!item.name.empty() && !item.file) continue;
            if (auto answer = sample_data_answer(item)) answers.emplace_back(item.id, std::move(*answer));
        }
    });
    std::vector<std::string> ids;
    for (const auto& a : answers) ids.push_back(a.first);
    // With no such item, a data fake for "only these" would take every item's /data.
    if (!ids.empty()) data_ = std::make_unique<StaticDataFake>(portal, ids);
    // data_ is null here only if answers is empty, and then the loop does not run.
    for (auto& [id, answer] : answers) data_->set(id, std::move(answer));

    std::promise<void> holding;
    auto held = holding.get_future();
    // The promise is moved into the thread's own lambda, so it does not depend on the
    // constructor's locals; the lambda is mutable because set_value changes it. The portal is
    // captured by reference.
    maker_ = std::thread([&portal, holding = std::move(holding)]() mutable {
        portal.with_org([&](FakeOrg& org) {
            // Signals from inside the callback, before the slow work: the constructor returns once
            // the thread has entered with_org, while the files are still being made.
            holding.set_value();
            for (auto& item : org.items) {
                if (item.name.empty() || item.file) continue;
                // The test for a disposition lets through answers built by named() alone, as the
                // item keeps just the bytes and loses the answer's status and content type.
                if (auto answer = sample_data_answer(item); answer && answer->disposition) item.file = std::move(answer->body);
            }
        });
    });
    held.wait();
}

// Waits for the files still being made; destroying a joinable std::thread would end the program.
SampleFiles::~SampleFiles() {
    if (maker_.joinable()) maker_.join();
}

// Adds one route for all methods, with the item ids as its capture group: "a1" and "b2" give
// (a1|b2), and an empty list gives a group that matches any id. The route belongs to the portal
// and may outlive this object, so the handler holds a weak pointer and answers 500 once the shared
// state is gone.
StaticDataFake::StaticDataFake(FakePortal& portal, const std::vector<std::string>& only_ids) {
    std::weak_ptr<Shared> weak = shared_;
    std::string ids;
    for (const auto& id : only_ids) ids += (ids.empty() ? "" : "|") + regex_escape(id);
    const std::string pattern = "/sharing/rest/content/items/(" + (only_ids.empty() ? std::string("[^/]+") : ids) + ")/data";
    portal.add_route("*", pattern, [weak](const FakeRequest& req) -> FakeResponse {
        auto shared = weak.lock();
        if (!shared) return FakeResponse::error(500, "fake gone");
        const auto& id = req.matches.at(0);
        std::optional<DataAnswer> answer;
        {
            // Covers the tables and the list of agents. The answer is copied out, so the response
            // is built after the lock is released.
            std::lock_guard lock(shared->mutex);
            // Recorded before the lookup, so requests that end in the 400 below are listed too.
            shared->agents[id].push_back(req.user_agent);
            // The start of the user agent picks the table, and a miss falls back to the general
            // one. With X from set and Y from set_sdk, an agent starting with
            // "vellumir-item-download" gets Y and others X. With set_sdk alone, the others get the
            // 400.
            auto& table = req.user_agent.rfind("vellumir-item-download", 0) == 0 ? shared->sdk : shared->rest;
            if (auto it = table.find(id); it != table.end()) answer = it->second;
            else if (auto r = shared->rest.find(id); r != shared->rest.end()) answer = r->second;
        }
        if (!answer) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
        FakeResponse r;
        r.status = answer->status;
        // A HEAD request gets the same status, content type and disposition as a GET, without the
        // bytes.
        r.body = req.method == "HEAD" ? std::string() : answer->body;
        r.content_type = answer->content_type;
        if (answer->disposition) r.headers.emplace_back("Content-Disposition", *answer->disposition);
        r.cut_after = answer->cut_after;
        return r;
    });
}

// Replaces an earlier answer for the item. The handler looks the table up at each request, so a
// test may change an answer between two requests.
void StaticDataFake::set(const std::string& item_id, DataAnswer answer) {
    std::lock_guard lock(shared_->mutex);
    shared_->rest[item_id] = std::move(answer);
}

// Answers set here go to agents with the download prefix alone; the general answer, if there is
// one, stays in place for the rest.
void StaticDataFake::set_sdk(const std::string& item_id, DataAnswer answer) {
    std::lock_guard lock(shared_->mutex);
    shared_->sdk[item_id] = std::move(answer);
}

// Returns a copy made under the lock, in the order the requests were recorded, and an empty list
// for an item nobody has asked for.
std::vector<std::string> StaticDataFake::agents(const std::string& item_id) const {
    std::lock_guard lock(shared_->mutex);
    auto it = shared_->agents.find(item_id);
    return it == shared_->agents.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace vellumir::testing
