#pragma once
// The one way an answer's body is streamed into a file, for the download engine and the item
// resources alike: the body goes to its file piece by piece as it arrives, never whole in memory;
// the transfer ends on the run's cancellation, on the time limit of the route it runs for and
// below the rate floor every streamed answer keeps to; and a body under way that must not be seen
// under its final name has a temporary name of its own, created exclusively, that takes the final
// name only once the body is whole.

#include "companions/net/session.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir {
class BackupState;
}  // namespace vellumir

namespace vellumir::download {

// Whether a stream of the run must end now: the run was cancelled, or the route worker it runs on
// was told to stop (its route's time limit passed and nobody waits for the file any more, or
// another route took the item over). A stream's wait for its target's lock ends on it too, so that
// wait is bounded by the route's time limit: an attempt that holds the lock ends its own stream
// within seconds of its route's limit or the run's cancellation.
bool stream_must_stop(const BackupState& state);

// The file a body is written to. Bytes are gathered in user space and handed to the system in
// blocks of at least kWriteBlock, so that a large download costs few system calls (1 MiB blocks
// measured several times slower than 512 KiB in the copy into the page cache). The write-back of
// every kWriteBehind bytes is started as soon as they are written, so that the one sync at the
// end has little left to wait for. A full disk surfaces from the block write that met it, at most
// one block after the piece that caused it; write errors keep their error number.
class BodyFile {
public:
    static constexpr std::size_t kWriteBlock = 512 << 10;
    static constexpr std::uint64_t kWriteBehind = 8 << 20;

    // `path` from its start, or from its end (a resumed download).
    BodyFile(const std::string& path, bool append);
    ~BodyFile();
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // Room for `n` more bytes at the end of the buffer; commit() makes them part of the file.
    char* reserve(std::size_t n);
    void commit(std::size_t n);
    void flush();
    // The bytes in the file, written or still buffered.
    std::uint64_t size() const { return offset_ + used_; }
    // Both closes do nothing to a file already closed.
    void sync_and_close();
    // The bytes so far stay on disk (a resume point); no sync.
    void flush_and_close();
    // As flush_and_close, on the way out with another error, which is the one to report.
    void close_after_error() noexcept;

private:
    friend class TempBody;
    explicit BodyFile(int fd) : fd_(fd) {}
    void start_write_back();
    void close();

    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t offset_ = 0;  // end of the bytes handed to the system
    std::uint64_t kicked_ = 0;  // end of the range whose write-back was started
};

// A body under way under a temporary name: a new file in `folder`, created exclusively (so it
// never opens, and never overwrites, a file that is there) under a hidden name of its own, drawn
// at random. Put it in a folder outside the names a listing can give (the resources' staging
// folder's parent, say): no name from outside can then be the temporary one. Removed when dropped
// unless publish() gave it its final name.
class TempBody {
public:
    explicit TempBody(const std::string& folder);
    ~TempBody();
    TempBody(const TempBody&) = delete;
    TempBody& operator=(const TempBody&) = delete;

    const std::string& path() const { return path_; }
    BodyFile& file() { return *file_; }
    // Syncs and closes the file (when still open), renames it onto `final_path`, replacing what
    // is there, and syncs the folder of `final_path`, so that the name too survives a power loss.
    // Afterwards the temporary name is gone; a failed folder sync raises with the file in place.
    void publish(const std::string& final_path);

private:
    std::string path_;
    std::unique_ptr<BodyFile> file_;
    bool published_ = false;
};

// A body that ended before the length its headers announced.
class IncompleteBody : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the caller does with an answer's body, decided from its status and headers.
struct BodyPlan {
    BodyFile* file = nullptr;  // where the body is written; none: it is not
    bool read = false;         // a body not written is still read, piece by piece, by on_piece
};

struct BodyStreamHooks {
    // Called once with the status and headers. Without it nothing is written or read.
    std::function<BodyPlan(const HttpResponse&)> on_headers;
    // Called with each whole piece of `piece_size` bytes (the last one may be shorter) before it
    // is written; false ends the transfer there, the piece not written.
    std::function<bool(std::string_view piece)> on_piece;
    std::size_t piece_size = 64 << 10;
};

struct StreamedBody {
    HttpResponse response;       // status and headers; the body went to the file or was dropped
    std::uint64_t received = 0;  // body bytes that arrived
    bool stopped = false;        // ended because `must_stop` answered true
    bool ended_by_hook = false;  // ended because on_piece answered false
    bool whole = false;          // the body that was written or read arrived to its end: only such
                                 // a body may take its final name
};

// Sends `req` (its on_headers, on_data and should_abort are the stream's own; a rate floor of its
// own is dropped) and streams the body as `hooks` decide. `must_stop` is asked before every piece
// and at least once a second while the transfer waits. A body that is written is synced when it
// arrived whole, else flushed and closed as it stands.
//
// Raises: HttpError for a transport failure (the pieces that arrived are in the file first, as a
// resume point); IncompleteBody when the connection ended before the announced length; a write
// error (std::system_error, a full disk among them) or a hook's error as itself, the file closed
// with what passed before it.
StreamedBody stream_body(HttpSession& session, HttpRequest req, const std::function<bool()>& must_stop,
                         const BodyStreamHooks& hooks);

// Whether any of some texts passes in bytes fed piece by piece (a text split between two pieces
// is seen too).
class TextWatch {
public:
    explicit TextWatch(std::vector<std::string_view> texts);
    void feed(std::string_view piece);
    bool seen() const { return seen_; }

private:
    std::vector<std::string_view> texts_;
    std::size_t keep_ = 0;  // one byte less than the longest text
    std::string carry_;
    bool seen_ = false;
};

}  // namespace vellumir::download
