#pragma once
// Archives built byte by byte, so that no binary fixture is needed: a zip writer (stored
// members, optional flags and the 64-bit end records), the heads of File Geodatabase table and
// index files, and a whole File Geodatabase export of a fake feature service.

#include "support/fake_service.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vellumir::testing {

inline void put16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
inline void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}

inline std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A zip archive written byte by byte from the format's layout.
struct ZipWriter {
    struct Member {
        std::string name, data;
        std::uint16_t flags = 0, method = 0;
        std::uint32_t offset = 0;
    };
    std::vector<Member> members;
    std::string comment;

    ZipWriter& add(std::string name, std::string data, std::uint16_t flags = 0, std::uint16_t method = 0) {
        members.push_back({std::move(name), std::move(data), flags, method, 0});
        return *this;
    }
    // The archive; `zip64` adds the 64-bit end record and its locator.
    std::string bytes(bool zip64 = false) {
        std::string out;
        for (auto& m : members) {
            m.offset = static_cast<std::uint32_t>(out.size());
            const auto crc = crc32_of(m.data);
            out += "PK\x03\x04";
            put16(out, 20), put16(out, m.flags), put16(out, m.method), put16(out, 0), put16(out, 0);
            put32(out, crc), put32(out, static_cast<std::uint32_t>(m.data.size())),
                put32(out, static_cast<std::uint32_t>(m.data.size()));
            put16(out, static_cast<std::uint32_t>(m.name.size())), put16(out, 0);
            out += m.name + m.data;
        }
        const auto cd_start = static_cast<std::uint32_t>(out.size());
        for (const auto& m : members) {
            const auto crc = crc32_of(m.data);
            out += "PK\x01\x02";
            put16(out, 20), put16(out, 20), put16(out, m.flags), put16(out, m.method), put16(out, 0), put16(out, 0);
            put32(out, crc), put32(out, static_cast<std::uint32_t>(m.data.size())),
                put32(out, static_cast<std::uint32_t>(m.data.size()));
            put16(out, static_cast<std::uint32_t>(m.name.size())), put16(out, 0), put16(out, 0), put16(out, 0),
                put16(out, 0);
            put32(out, 0), put32(out, m.offset);
            out += m.name;
        }
        const auto cd_size = static_cast<std::uint32_t>(out.size()) - cd_start;
        if (zip64) {
            const auto at = out.size();
            out += "PK\x06\x06";
            put64(out, 44), put16(out, 45), put16(out, 45), put32(out, 0), put32(out, 0);
            put64(out, members.size()), put64(out, members.size()), put64(out, cd_size), put64(out, cd_start);
            out += "PK\x06\x07";
            put32(out, 0), put64(out, at), put32(out, 1);
        }
        out += "PK\x05\x06";
        put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(members.size())),
            put16(out, static_cast<std::uint32_t>(members.size()));
        put32(out, cd_size), put32(out, cd_start);
        put16(out, static_cast<std::uint32_t>(comment.size()));
        out += comment;
        return out;
    }
};

// UTF-16LE of an ASCII text, as the geodatabase stores names.
inline std::string utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += c, out += '\0';
    return out;
}

// The head of a table file: version, row count (version 3) or the 64-bit probe (version 4),
// then field descriptions that may carry marker texts.
inline std::string gdbtable(std::uint32_t version, std::uint32_t rows, const std::string& fields = "OBJECTID SHAPE",
                            std::int64_t v4_header = 0) {
    std::string s;
    put32(s, version);
    put32(s, version == 3 ? rows : 0);
    put32(s, 0), put32(s, 0);
    put64(s, static_cast<std::uint64_t>(v4_header));
    s += std::string(16, '\0') + fields;
    return s;
}

// The head of a row-offset index and its slots of `size_off` bytes.
inline std::string tablx(std::uint32_t version, std::uint32_t blocks, std::uint32_t rows, std::uint32_t size_off,
                         const std::vector<std::uint64_t>& slots) {
    std::string s;
    put32(s, version), put32(s, blocks), put32(s, rows), put32(s, size_off);
    for (auto v : slots)
        for (std::uint32_t i = 0; i < size_off; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// How a File Geodatabase export of a service is to be built.
struct FgdbShape {
    bool empty_rows = false;         // every feature table with 0 rows
    bool empty_attachments = false;  // attachment tables present, with 0 rows
    std::uint32_t version = 3;       // of the feature tables' files (5: a format the checks cannot read)
};

// A File Geodatabase export of `service` as a zip: the one GDAL wrote for this build when the
// service is one the sample declares (support/sample_geodata.hpp) and the shape is the default;
// else made here: the catalog naming every table, one table per layer and standalone table with
// its rows, an attachment table for each layer with attachments, and the service-items table.
std::string fgdb_zip(const FakeService& service, const FgdbShape& shape = {});

}  // namespace vellumir::testing
