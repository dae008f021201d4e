// Structural zip test: the end record, the central directory and every member's local header
// are read straight from the file; member data is never read or decompressed, so the cost
// follows the member count, not the archive's size. Sizes and offsets come from the file and
// may be anything: they are checked in unsigned arithmetic before any subtraction or use, and an
// impossible one means "not a valid archive".

#include "companions/runtime/logging.hpp"
#include "download/download.hpp"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellumir::download {

namespace {

constexpr std::size_t kEndRecSize = 22;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint64_t kMaxComment = 65535;
// The largest offset a file can have (off_t is signed).
constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

constexpr char kEndSig[] = "PK\x05\x06";
constexpr char kEnd64Sig[] = "PK\x06\x06";
constexpr char kEnd64LocSig[] = "PK\x06\x07";
constexpr char kCentralSig[] = "PK\x01\x02";
constexpr char kLocalSig[] = "PK\x03\x04";

// Kinds of failure, named in the log records.
struct ZipStructureError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ZipHeaderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ZipUnsupportedMember : std::runtime_error {
    const char* kind;
    ZipUnsupportedMember(const char* k, const std::string& m) : std::runtime_error(m), kind(k) {}
};

std::uint16_t u16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t u32(const char* p) { return u16(p) | (static_cast<std::uint32_t>(u16(p + 2)) << 16); }
std::uint64_t u64(const char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

class File {
public:
    explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::uint64_t size() const {
        struct stat st{};
        if (::fstat(fd_, &st) != 0) throw std::runtime_error(std::strerror(errno));
        if (S_ISDIR(st.st_mode)) throw std::runtime_error("Is a directory");
        return static_cast<std::uint64_t>(st.st_size);
    }
    // Reads up to n bytes at offset; fewer only at the end of the file. Callers pass offsets
    // within the file, so offset + n stays far below the largest file offset.
    std::string read_at(std::uint64_t offset, std::size_t n) const {
        if (offset > kMaxFileOffset || n > kMaxFileOffset - offset) throw ZipStructureError("Read beyond any file");
        std::string buf(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd_, buf.data() + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error(std::strerror(errno));
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        buf.resize(got);
        return buf;
    }

private:
    int fd_;
};

struct EndRecord {
    std::uint64_t position = 0;  // of the end record in the file
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    bool zip64 = false;
};

// The end-of-central-directory record, or nothing when the file is not recognisable.
std::optional<EndRecord> find_end_record(const File& f) {
    if (!f.ok()) return std::nullopt;
    std::uint64_t size;
    try {
        size = f.size();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (size < kEndRecSize) return std::nullopt;
    EndRecord rec;
    std::string tail = f.read_at(size - kEndRecSize, kEndRecSize);
    std::string data;
    if (tail.size() == kEndRecSize && tail.compare(0, 4, kEndSig, 4) == 0 && u16(tail.data() + 20) == 0) {
        rec.position = size - kEndRecSize;
        data = tail;
    } else {
        const std::uint64_t window = kMaxComment + 1 + kEndRecSize;
        const std::uint64_t from = size > window ? size - window : 0;
        std::string block = f.read_at(from, static_cast<std::size_t>(size - from));
        auto at = block.rfind(std::string(kEndSig, 4));
        if (at == std::string::npos || block.size() - at < kEndRecSize) return std::nullopt;
        rec.position = from + at;
        data = block.substr(at, kEndRecSize);
    }
    rec.cd_size = u32(data.data() + 12);
    rec.cd_offset = u32(data.data() + 16);

    // A zip64 locator right before the end record points at the 64-bit sizes.
    if (rec.position >= kEnd64LocatorSize) {
        std::string loc = f.read_at(rec.position - kEnd64LocatorSize, kEnd64LocatorSize);
        if (loc.size() == kEnd64LocatorSize && loc.compare(0, 4, kEnd64LocSig, 4) == 0) {
            if (u32(loc.data() + 4) != 0 || u32(loc.data() + 16) != 1)
                throw ZipStructureError("zipfiles that span multiple disks are not supported");
            if (rec.position >= kEnd64LocatorSize + kEnd64Size) {
                const std::uint64_t at64 = rec.position - (kEnd64LocatorSize + kEnd64Size);
                std::string e64 = f.read_at(at64, kEnd64Size);
                if (e64.size() == kEnd64Size && e64.compare(0, 4, kEnd64Sig, 4) == 0) {
                    rec.zip64 = true;
                    rec.cd_size = u64(e64.data() + 40);
                    rec.cd_offset = u64(e64.data() + 48);
                }
            }
        }
    }
    return rec;
}

struct Member {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint64_t header_pos = 0;  // recorded offset corrected by the displacement
};

// The 64-bit local header offset from a zip64 extra field, when the 32-bit one is saturated.
std::uint64_t zip64_header_offset(const std::string& extra, std::uint32_t size32, std::uint32_t csize32,
                                  std::uint32_t offset32) {
    std::size_t i = 0;
    while (i + 4 <= extra.size()) {
        std::uint16_t tag = u16(extra.data() + i);
        std::uint16_t len = u16(extra.data() + i + 2);
        if (i + 4 + len > extra.size()) throw ZipStructureError("Corrupt extra field");
        if (tag == 0x0001) {
            std::size_t p = i + 4;
            auto take = [&]() {
                if (p + 8 > i + 4 + len) throw ZipStructureError("Corrupt zip64 extra field");
                std::uint64_t v = u64(extra.data() + p);
                p += 8;
                return v;
            };
            if (size32 == 0xFFFFFFFFu) take();
            if (csize32 == 0xFFFFFFFFu) take();
            if (offset32 == 0xFFFFFFFFu) return take();
            return offset32;
        }
        i += 4 + len;
    }
    return offset32;
}

void check_member(const File& f, const Member& m) {
    std::string fh = f.read_at(m.header_pos, kLocalSize);
    if (fh.size() != kLocalSize) throw ZipHeaderError("Truncated file header");
    if (fh.compare(0, 4, kLocalSig, 4) != 0) throw ZipHeaderError("Bad magic number for file header");
    const std::uint16_t name_len = u16(fh.data() + 26);
    std::string fname = f.read_at(m.header_pos + kLocalSize, name_len);
    if (m.flags & 0x20) throw ZipUnsupportedMember("ZipUnsupportedMember", "compressed patched data (flag bit 5)");
    if (m.flags & 0x40) throw ZipUnsupportedMember("ZipUnsupportedMember", "strong encryption (flag bit 6)");
    if (fname != m.name)
        throw ZipHeaderError("File name in directory '" + m.name + "' and header '" + fname + "' differ.");
    if (m.flags & 0x1)
        throw ZipUnsupportedMember("ZipEncryptedMember",
                                   "File '" + m.name + "' is encrypted, password required for extraction");
    if (m.method != 0 && !zip_compression_method_supported(static_cast<zip_int32_t>(m.method), 0))
        throw ZipUnsupportedMember("ZipUnsupportedMember", "That compression method is not supported");
}

}  // namespace

bool validate_zip_file(const std::string& file_path, bool verify_members) {
    auto& log = logging::root();
    try {
        File f(file_path);
        auto end = find_end_record(f);
        if (!end) {
            log.warning("Invalid ZIP file signature: " + file_path);
            return false;
        }

        // Where the directory really starts: its recorded size (and the zip64 records) back from
        // the end record, which must not reach before the start of the file.
        const std::uint64_t trailer = end->zip64 ? kEnd64Size + kEnd64LocatorSize : 0;
        if (end->cd_size > end->position || trailer > end->position - end->cd_size)
            throw ZipStructureError("Bad offset for central directory");
        const std::uint64_t start_dir = end->position - end->cd_size - trailer;
        const std::uint64_t file_size = f.size();
        if (end->cd_offset > file_size) throw ZipStructureError("Bad offset for central directory");
        // How far the archive is displaced in the file: bytes before it (ahead) or bytes of
        // its start missing (behind), so recorded offsets are corrected in either direction.
        const bool ahead = start_dir >= end->cd_offset;
        const std::uint64_t shift = ahead ? start_dir - end->cd_offset : end->cd_offset - start_dir;
        // A member's header lies inside the file, or the archive is not one.
        auto header_position = [&](std::uint64_t recorded) {
            if (ahead ? recorded > file_size || shift > file_size - recorded : recorded < shift)
                throw ZipStructureError("Bad offset for member header");
            const std::uint64_t at = ahead ? recorded + shift : recorded - shift;
            if (at > file_size) throw ZipStructureError("Bad offset for member header");
            return at;
        };

        std::string cd = f.read_at(start_dir, static_cast<std::size_t>(end->cd_size));
        std::vector<Member> members;
        std::size_t pos = 0;
        while (pos < end->cd_size) {
            if (pos + kCentralSize > cd.size()) throw ZipStructureError("Truncated central directory");
            const char* e = cd.data() + pos;
            if (std::memcmp(e, kCentralSig, 4) != 0) throw ZipStructureError("Bad magic number for central directory");
            const std::size_t name_len = u16(e + 28), extra_len = u16(e + 30), comment_len = u16(e + 32);
            Member m;
            m.flags = u16(e + 8);
            m.method = u16(e + 10);
            m.name = cd.substr(pos + kCentralSize, name_len);
            std::string extra = cd.substr(std::min(cd.size(), pos + kCentralSize + name_len), extra_len);
            const std::uint64_t offset = zip64_header_offset(extra, u32(e + 24), u32(e + 20), u32(e + 42));
            m.header_pos = header_position(offset);
            members.push_back(std::move(m));
            pos += kCentralSize + name_len + extra_len + comment_len;
        }

        if (verify_members) {
            for (const auto& m : members) {
                if (!m.name.empty() && m.name.back() == '/') continue;
                try {
                    check_member(f, m);
                } catch (const ZipHeaderError& err) {
                    log.error("ZIP member header check failed for " + file_path + " (member '" + m.name +
                              "'): ZipHeaderError: " + err.what() +
                              ". Archive is structurally valid but its contents are unreadable - treating as invalid.");
                    return false;
                } catch (const ZipUnsupportedMember& err) {
                    log.info("ZIP members of " + file_path + " could not be opened for verification (" + err.kind +
                             ": " + err.what() + "); the archive structure is valid, accepting it unverified.");
                    break;
                }
            }
        }

        try {
            if (!members.empty()) {
                std::uint64_t first_offset = members.front().header_pos;
                for (const auto& m : members) first_offset = std::min(first_offset, m.header_pos);
                if (first_offset != 0) {
                    log.error("ZIP has " + std::to_string(first_offset) +
                              " bytes of data before its first member (spliced or concatenated archive): " + file_path);
                    return false;
                }
            }
            if (start_dir > file_size) {
                log.error("ZIP central directory is past end of file (truncated): " + file_path);
                return false;
            }
        } catch (const std::exception& err) {
            log.debugf("ZIP structural bounds check could not run for {}: {}", file_path, err.what());
        }

        log.info("ZIP file structure is valid: " + file_path);
        return true;
    } catch (const std::exception& err) {
        log.error("ZIP validation failed for " + file_path + ": " + err.what());
        return false;
    }
}

bool is_zip_archive(const std::string& file_path) {
    try {
        File f(file_path);
        return find_end_record(f).has_value();
    } catch (const std::exception&) {
        return false;  // unreadable, a directory, or a record that cannot be used
    }
}

}  // namespace vellumir::download
