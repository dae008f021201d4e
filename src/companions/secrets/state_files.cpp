/*
 * Resolves the state folder, reads small private files with checks on owner, type and mode, and
 * replaces files whole. Reads judge the folder and then the opened file before taking its text.
 * Writes into the state folder go through make_folder, check_folder and replace_file in that
 * order, while publish_private_file skips the check and shares the same replacement. One mutex
 * guards the folder override and the publish hook; a lock on the folder itself orders the writers.
 */
#include "companions/secrets/state_files.hpp"

#include "companions/runtime/never_destroyed.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace vellumir {
namespace {

namespace fs = std::filesystem;

// A state file holds a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t kMostStateFileBytes = 1 << 20;

std::mutex g_state_mutex;  // the folder override and the hook
// Callers hold g_state_mutex for as long as they use the returned reference; the same goes for
// publish_hook.
fs::path& folder_override() {
    static NeverDestroyed<fs::path> value;
    return *value;
}
std::function<void(const fs::path&)>& publish_hook() {
    static NeverDestroyed<std::function<void(const fs::path&)>> value;
    return *value;
}

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

// Drops the file type bits and keeps the permissions: 0100640 becomes "0640".
std::string mode_text(mode_t mode) { return fmt::format("{:04o}", static_cast<unsigned>(mode & 07777)); }

// Owns one file descriptor, so the throwing paths below close it too. It cannot be copied, as two
// owners would close the same number twice, and by then it may belong to another open file.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now, so that a failed close (a delayed write error) is seen.
    int close() {
        const int rc = ::close(fd_);
        // Marks the descriptor as gone, even after a failed close, so that the destructor does not
        // close it again.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Another user who could change the folder could put a token of their own in the run's place.
void check_folder(const fs::path& folder) {
    struct stat st {};
    // stat follows links, so a folder reached through a link is judged by its target.
    if (::stat(folder.c_str(), &st) != 0) fail(errno, "Could not read the state folder " + folder.string());
    if (!S_ISDIR(st.st_mode))
        throw UnsafeStateFile("Refusing the state folder " + folder.string() + ": it is not a folder");
    if (st.st_uid != ::geteuid())
        throw UnsafeStateFile(fmt::format("Refusing the state folder {}: it belongs to another user (uid {}, the run's is "
                                          "{}); chown it to the run's user",
                                          folder.string(), st.st_uid, ::geteuid()));
    // Only write bits count here: 0755 passes, 0775 is refused. The files' own modes keep their
    // text private.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw UnsafeStateFile(fmt::format("Refusing the state folder {}: other users can change it (mode {}); chmod 700 {}",
                                          folder.string(), mode_text(st.st_mode), folder.string()));
}

void make_folder(const fs::path& folder) {
    std::error_code ec;
    // An error here is dropped because the mkdir below then fails and reports it.
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    // EEXIST also covers something that is not a folder, and an existing folder keeps its mode;
    // callers run check_folder next to judge both.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        fail(errno, "Could not create the state folder " + folder.string());
}

// Writes beside the target, syncs, renames over it and syncs the folder. The folder is the run
// user's own, so the temporary name may be fixed (a leftover of a killed write is replaced);
// writers of the folder, in this process or another run's, take turns on its lock.
void replace_file(const fs::path& path, const std::string& text) {
    const auto folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // This descriptor carries the lock and is synced at the end. It is declared first, so it is
    // closed, and the lock released, last.
    Descriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() < 0) fail(errno, "Could not open the folder " + folder.string());
    while (::flock(folder_fd.get(), LOCK_EX) != 0)
        if (errno != EINTR) fail(errno, "Could not lock the folder " + folder.string());
    // For schedules.json this is .schedules.json.tmp. It sits in the same folder because rename
    // cannot cross file systems.
    const auto temporary = folder / ("." + path.filename().string() + ".tmp");
    // O_EXCL below would fail on a leftover, so it is removed first; having none is the usual
    // case.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) fail(errno, "Could not replace " + temporary.string());
    {
        Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) fail(errno, "Could not write " + temporary.string());
        std::size_t done = 0;
        while (done < text.size()) {
            // write may take fewer bytes than asked: if 4096 of 10000 go out, the next round
            // starts at offset 4096 with 5904 left.
            const auto n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Saved first, because unlink may change errno.
                const int e = errno;
                ::unlink(temporary.c_str());
                fail(e, "Could not write " + temporary.string());
            }
            done += static_cast<std::size_t>(n);
        }
        // The data must reach the disk before the rename; otherwise a crash could leave the new
        // name on an incomplete file.
        if (::fsync(fd.get()) != 0 || fd.close() != 0) {
            const int e = errno;
            ::unlink(temporary.c_str());
            fail(e, "Could not write " + temporary.string());
        }
    }
    std::function<void(const fs::path&)> hook;
    {
        // The hook is copied under the mutex and called outside it, so a hook that itself calls
        // set_publish_hook does not deadlock.
        std::lock_guard lock(g_state_mutex);
        hook = publish_hook();
    }
    if (hook) hook(temporary);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(temporary.c_str());
        fail(e, "Could not replace " + path.string());
    }
    // The rename is an entry in the folder and lasts through a crash only once the folder is
    // synced. EINVAL is let pass: some file systems cannot sync a folder.
    if (::fsync(folder_fd.get()) != 0 && errno != EINVAL) fail(errno, "Could not sync the folder " + folder.string());
}

}  // namespace

fs::path state_folder() {
    {
        std::lock_guard lock(g_state_mutex);
        if (!folder_override().empty()) return folder_override();
    }
    // "/a:/b" gives "/a"; without a colon, find answers npos and substr keeps the whole text.
    // Unlike the two cases below, no "vellumir" is appended.
    if (const char* s = std::getenv("STATE_DIRECTORY"); s && *s) {
        const std::string folders(s);
        return fs::path(folders.substr(0, folders.find(':')));
    }
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return fs::path(x) / "vellumir";
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "state" / "vellumir";
    return {};
}

void set_state_folder(fs::path folder) {
    std::lock_guard lock(g_state_mutex);
    folder_override() = std::move(folder);
}

std::optional<StateFile> read_state_file(const fs::path& folder, const std::string& name) {
    const auto path = folder / name;
    struct stat st {};
    // Runs before check_folder, so a folder that does not exist yet means no file rather than an
    // error. lstat does not follow links, so a dangling one is refused below instead of passing
    // for a missing file.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno, "Could not read " + path.string());
    }
    check_folder(folder);
    const auto refuse = [&](const std::string& why) { throw UnsafeStateFile("Refusing the state file " + path.string() + ": " + why); };
    if (S_ISLNK(st.st_mode)) refuse("it is a symbolic link; put the file itself in its place (mode 600) or remove the link");
    // O_NONBLOCK: a pipe put in the file's place must not hold the run.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // Reached when a link took the file's place after the lstat above.
        if (errno == ELOOP) refuse("it is a symbolic link; put the file itself in its place (mode 600) or remove the link");
        fail(errno, "Could not read " + path.string());
    }
    // The checks from here on look at the opened file itself, so swapping the name afterwards does
    // not change what is read.
    if (::fstat(fd.get(), &st) != 0) fail(errno, "Could not read " + path.string());
    if (!S_ISREG(st.st_mode)) refuse("it is not a regular file; remove it");
    if (st.st_uid != ::geteuid())
        refuse(fmt::format("it belongs to another user (uid {}, the run's is {}); chown it to the run's user or remove it",
                           st.st_uid, ::geteuid()));
    // No group or other bit may be set: 0600 and 0400 pass, 0640 is refused.
    if ((st.st_mode & 077) != 0)
        refuse(fmt::format("other users can read it (mode {}); make it the run user's alone (chmod 600 {}) or remove it",
                           mode_text(st.st_mode), path.string()));
    if (static_cast<std::uint64_t>(st.st_size) > kMostStateFileBytes) refuse("it is far larger than a state file; remove it");
    StateFile out;
    // Whole seconds plus the nanosecond part: 500000000 ns adds 0.5.
    out.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(errno, "Could not read " + path.string());
        if (n == 0) break;
        out.text.append(buffer, static_cast<std::size_t>(n));
        // Checked again while reading, since the file may grow after fstat gave its size.
        if (out.text.size() > kMostStateFileBytes) refuse("it is far larger than a state file; remove it");
    }
    return out;
}

void write_state_file(const fs::path& folder, const std::string& name, const std::string& text) {
    make_folder(folder);
    // Needed even after make_folder, which accepts a folder that was already there; it runs before
    // a byte of the text is written.
    check_folder(folder);
    replace_file(folder / name, text);
}

// Creates a real file, since mode bits alone would not show a read-only file system. Failures of
// the steps below come back as their message instead of an exception.
std::optional<std::string> state_folder_unwritable(const fs::path& folder) {
    if (folder.empty()) return "no state folder: none of STATE_DIRECTORY, XDG_STATE_HOME and HOME is set";
    try {
        make_folder(folder);
        check_folder(folder);
        // The process id keeps two runs probing the same folder from colliding on O_EXCL.
        const auto probe = folder / fmt::format(".probe-{}", ::getpid());
        Descriptor fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) fail(errno, "Could not write in the state folder " + folder.string());
        ::unlink(probe.c_str());
        return std::nullopt;
    } catch (const std::system_error& e) {
        return std::string(e.what());
    } catch (const UnsafeStateFile& e) {
        return std::string(e.what());
    }
}

void publish_private_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    // The error is dropped: if the folder is still missing, replace_file fails to open it and
    // throws.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    replace_file(path, text);
}

void set_publish_hook(std::function<void(const fs::path& temporary)> hook) {
    std::lock_guard lock(g_state_mutex);
    publish_hook() = std::move(hook);
}

}  // namespace vellumir
