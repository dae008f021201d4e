#include "download/body_stream.hpp"

#include "companions/run/state.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/timeout.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace vellumir::download {

bool stream_must_stop(const BackupState& state) { return state._cancelled.load() || this_worker_told_to_stop(); }

// ---------------------------------------------------------------- the file

BodyFile::BodyFile(const std::string& path, bool append) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
    if (append) {
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end > 0) offset_ = kicked_ = static_cast<std::uint64_t>(end);
    }
}

BodyFile::~BodyFile() {
    if (fd_ >= 0) ::close(fd_);
}

char* BodyFile::reserve(std::size_t n) {
    // The block is claimed at once but zeroed only as far as it is used: a small file would
    // otherwise pay for clearing the whole block.
    if (buffer_.capacity() < kWriteBlock) buffer_.reserve(kWriteBlock);
    if (buffer_.size() < used_ + n) buffer_.resize(used_ + n);
    return buffer_.data() + used_;
}

void BodyFile::commit(std::size_t n) {
    used_ += n;
    if (used_ >= kWriteBlock) flush();
}

void BodyFile::flush() {
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t w = ::write(fd_, buffer_.data() + done, used_ - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            // What did reach the file must not be written a second time by a later flush.
            std::memmove(buffer_.data(), buffer_.data() + done, used_ - done);
            used_ -= done;
            throw std::system_error(err, std::generic_category(), "write");
        }
        done += static_cast<std::size_t>(w);
        offset_ += static_cast<std::uint64_t>(w);
    }
    used_ = 0;
    start_write_back();
}

void BodyFile::sync_and_close() {
    if (fd_ < 0) return;
    flush();
    if (::fsync(fd_) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::system_error(err, std::generic_category(), "fsync");
    }
    close();
}

void BodyFile::flush_and_close() {
    if (fd_ < 0) return;
    flush();
    close();
}

void BodyFile::close_after_error() noexcept {
    try {
        flush_and_close();
    } catch (const std::exception&) {
    }
}

void BodyFile::start_write_back() {
#ifdef __linux__
    if (offset_ - kicked_ >= kWriteBehind) {
        // Only a hint: it starts the write-back and does not wait for it.
        (void)::sync_file_range(fd_, static_cast<off_t>(kicked_), static_cast<off_t>(offset_ - kicked_),
                                SYNC_FILE_RANGE_WRITE);
        kicked_ = offset_;
    }
#endif
}

void BodyFile::close() {
    if (fd_ < 0) return;
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) throw std::system_error(errno, std::generic_category(), "close");
}

// ---------------------------------------------------------------- temporary names

namespace {

// 64 random bits per name: seeded once per process, then a counter mixed in, so two threads never
// draw alike and no lock is needed.
std::uint64_t next_draw() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(::getpid());
    }();
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t x = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1) + 1);  // splitmix64
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

TempBody::TempBody(const std::string& folder) {
    constexpr int kDraws = 16;
    for (int i = 0; i < kDraws; ++i) {
        std::string candidate = (fs::path(folder) / fmt::format(".vellumir-{:016x}.part", next_draw())).string();
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            path_ = std::move(candidate);
            file_.reset(new BodyFile(fd));  // the constructor is the temporary name's own
            return;
        }
        if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "Could not create " + candidate);
    }
    throw std::system_error(EEXIST, std::generic_category(), "No free temporary name in " + folder);
}

TempBody::~TempBody() {
    file_.reset();
    if (published_) return;
    std::error_code ignored;
    fs::remove(path_, ignored);
}

namespace {

// A rename is an entry of the folder: until the folder itself is synced, a power loss may lose
// the new name though the body is on the disk.
void sync_folder(const fs::path& folder) {
    const std::string name = folder.empty() ? std::string(".") : folder.string();
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Could not open " + name);
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "fsync " + name);
    }
    ::close(fd);
}

}  // namespace

void TempBody::publish(const std::string& final_path) {
    if (file_) {
        file_->sync_and_close();
        file_.reset();
    }
    fs::rename(path_, final_path);
    published_ = true;
    sync_folder(fs::path(final_path).parent_path());
}

// ---------------------------------------------------------------- streaming

namespace {

std::optional<std::uint64_t> content_length(const HttpResponse& r) {
    auto cl = r.header("content-length");
    if (!cl || cl->empty() || cl->size() > 19 ||
        !std::all_of(cl->begin(), cl->end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return std::nullopt;
    if (r.header("transfer-encoding").value_or("").find("chunked") != std::string::npos) return std::nullopt;
    return std::stoull(*cl);
}

}  // namespace

StreamedBody stream_body(HttpSession& session, HttpRequest req, const std::function<bool()>& must_stop,
                         const BodyStreamHooks& hooks) {
    StreamedBody out;
    BodyPlan plan;
    bool headers_seen = false;
    bool halted = false;      // the stream ended the transfer on purpose
    std::size_t pending = 0;  // bytes of the current piece, gathered but not yet passed on
    std::string scratch;      // the current piece of a body that is read but not written
    const std::size_t piece_size = std::max<std::size_t>(1, hooks.piece_size);

    const auto stopping = [&] {
        if (!out.stopped && must_stop && must_stop()) out.stopped = true;
        return out.stopped;
    };
    // The gathered piece to its hook and then to the file: false when the transfer ends before it.
    const auto pass_piece = [&]() -> bool {
        const std::size_t n = pending;
        pending = 0;
        if (stopping()) return false;
        const char* bytes = plan.file ? plan.file->reserve(piece_size) : scratch.data();
        if (hooks.on_piece && !hooks.on_piece(std::string_view(bytes, n))) {
            out.ended_by_hook = true;
            return false;
        }
        if (plan.file && n > 0) plan.file->commit(n);
        return true;
    };

    req.rate_floor.reset();  // every stream keeps to the process's floor
    req.on_headers = [&](const HttpResponse& r) {
        out.response = r;
        headers_seen = true;
        if (hooks.on_headers) plan = hooks.on_headers(r);
        if (!plan.file && !plan.read) halted = true;  // the status decides; the body is not needed
        return !halted;
    };
    // The body arrives in whatever sizes the connection delivers; it is gathered into pieces of
    // `piece_size` (in the file's own buffer when it is written), and each whole piece is passed
    // on once. Errors raised here are raised again by the session once the transfer has ended.
    req.on_data = [&](const char* p, std::size_t n) -> bool {
        if (halted) return false;
        out.received += n;
        while (n > 0) {
            char* room = plan.file ? plan.file->reserve(piece_size) : (scratch.resize(piece_size), scratch.data());
            const std::size_t take = std::min(n, piece_size - pending);
            std::memcpy(room + pending, p, take);
            pending += take;
            p += take;
            n -= take;
            if (pending == piece_size && !pass_piece()) {
                halted = true;
                return false;
            }
        }
        return true;
    };
    // A stalled transfer notices the stop too.
    req.should_abort = stopping;

    try {
        HttpResponse r = session.request(req);
        if (!headers_seen) out.response = std::move(r);
        // The last, shorter piece of a body that ended by itself.
        if (!halted && !out.stopped && pending > 0 && !pass_piece()) halted = true;
    } catch (const CancelledInterrupt&) {
        if (!out.stopped) throw;  // not this stream's own stop
    } catch (const HttpError& e) {
        if (plan.file) {
            // Every byte that arrived is kept, unsynced, as the resume point.
            plan.file->commit(pending);
            plan.file->flush_and_close();
        }
        const auto expected = content_length(out.response);
        if (e.kind() != HttpFailureKind::ChunkedEncoding && headers_seen && expected && out.received < *expected)
            throw IncompleteBody(std::string(e.what()) + " (" + std::to_string(out.received) + " bytes read, " +
                                 std::to_string(*expected - out.received) + " more expected)");
        throw;
    } catch (...) {
        if (plan.file) plan.file->close_after_error();  // the pieces that passed stay on disk
        throw;
    }
    const bool ran_out = (plan.file || plan.read) && !halted && !out.stopped;
    if (plan.file) {
        if (ran_out)
            plan.file->sync_and_close();
        else
            plan.file->flush_and_close();
    }
    // A body shorter than its announced length that the HTTP layer let pass is still cut short.
    if (ran_out) {
        const auto expected = content_length(out.response);
        if (expected && out.received < *expected)
            throw IncompleteBody("connection closed after " + std::to_string(out.received) + " of " +
                                 std::to_string(*expected) + " bytes");
        out.whole = true;
    }
    return out;
}

// ---------------------------------------------------------------- watching for texts

TextWatch::TextWatch(std::vector<std::string_view> texts) : texts_(std::move(texts)) {
    for (auto t : texts_) keep_ = std::max(keep_, t.size());
    if (keep_ > 0) --keep_;
}

void TextWatch::feed(std::string_view piece) {
    if (seen_ || texts_.empty()) return;
    carry_.append(piece);
    for (auto t : texts_)
        if (!t.empty() && carry_.find(t) != std::string::npos) seen_ = true;
    if (carry_.size() > keep_) carry_.erase(0, carry_.size() - keep_);
}

}  // namespace vellumir::download
