#pragma once
// Shared pieces of the download tests: a log capture on the root logger and a hand-built zip
// writer (stored members, optional flags), so that no binary fixture is needed.

#include "support/log_capture.hpp"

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

}  // namespace vellumir::testing
