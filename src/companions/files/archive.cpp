// The single archive of a backup folder (libzip).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "companions/files/cleanup.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/logging.hpp"

namespace vellumir {

namespace fs = std::filesystem;

namespace {

// The mutex guards hook, which one thread may replace while another is creating an archive.
struct HookHolder {
    std::mutex mutex;
    std::function<void(const std::string&)> hook;
};

// The holder is allocated once and never freed, so it can still be used while other statics are
// being destroyed at exit.
HookHolder& hook_holder() {
    static auto* holder = new HookHolder();
    return *holder;
}

// Kinds that are compressed already: deflating them again costs time and gains nothing. The
// first six are the ones `zip -r` stores by default.
bool stored_kind(const fs::path& path) {
    // Only the last extension counts, in lower case: "MAP.ZIP" gives ".zip" and "x.tar.gz" gives
    // ".gz", both stored without deflating.
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const kStored[] = {".z",  ".zip", ".zoo", ".arc", ".lzh", ".arj",
                                          ".gz", ".7z",  ".png", ".jpg", ".tpk", ".vtpk"};
    return std::any_of(std::begin(kStored), std::end(kStored), [&](const char* s) { return ext == s; });
}

// Serves files and directories alike: the caller adds O_DIRECTORY for a folder, whose fsync makes
// a rename inside it durable.
void sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    const int rc = ::fsync(fd);
    // Kept before close, which may overwrite errno and hide why fsync failed.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(saved, std::generic_category(), "fsync " + path.string());
}

// Copies the text out of the archive handle, because the exceptions built from it outlive the
// handle that write_archive discards.
std::string zip_error_text(zip_t* za) { return za ? zip_strerror(za) : "unknown error"; }

// For a failed zip_open, which leaves no handle to ask and reports only a code.
std::string open_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// What libzip's cancel callback asks while zip_close writes.
struct StopAsk {
    const std::function<bool()>* stop = nullptr;
    bool stopped = false;
};

int ask_stop(zip_t* /*za*/, void* data) {
    auto* ask = static_cast<StopAsk*>(data);
    // Once stopped is set, stop is not asked again and the answer stays 1, which makes zip_close
    // give up. write_archive reads the flag afterwards to tell a stop from a real write error.
    if (!ask->stopped && ask->stop && *ask->stop && (*ask->stop)()) ask->stopped = true;
    return ask->stopped ? 1 : 0;
}

// Writes every member to `temp`; answers the expected size of each member by name. libzip writes
// the whole archive in zip_close, asking `stop` after every block it copies: a stop there leaves
// nothing (libzip removes its own temporary file) and raises the cancellation interrupt.
std::map<std::string, std::uint64_t> write_archive(const fs::path& folder, const fs::path& temp, logging::Logger& log,
                                                   const std::function<bool()>& stop) {
    int code = 0;
    zip_t* za = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) throw std::runtime_error("cannot create the archive: " + open_error_text(code));
    std::map<std::string, std::uint64_t> expected;
    StopAsk ask{&stop};
    try {
        // Member names start with the folder's own name, so unpacking yields one folder: for
        // /data/photos, the file /data/photos/a/b.txt becomes "photos/a/b.txt".
        const std::string top = folder.filename().string();
        auto add_dir = [&](const std::string& name) {
            if (zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
                throw std::runtime_error("cannot add " + name + ": " + zip_error_text(za));
            // libzip ends directory names with a slash, so the expected name needs one too or
            // check_archive would not find the member.
            expected[name + "/"] = 0;
        };
        add_dir(top);
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, ec), end;
        if (ec) throw fs::filesystem_error("cannot list the folder", folder, ec);
        for (; it != end; it.increment(ec)) {
            if (ec) throw fs::filesystem_error("cannot list the folder", folder, ec);
            const fs::path& path = it->path();
            const std::string name = (fs::path(top) / path.lexically_relative(folder)).generic_string();
            // symlink_status does not follow links, so a link is seen as a link and skipped,
            // whatever it points to. Skipped entries stay out of expected, which keeps the member
            // count right.
            const auto status = it->symlink_status();
            if (fs::is_symlink(status)) {
                log.warning("Not archived (a link): " + name);
                continue;
            }
            if (fs::is_directory(status)) {
                add_dir(name);
                continue;
            }
            if (!fs::is_regular_file(status)) {
                log.warning("Not archived (not a regular file): " + name);
                continue;
            }
            // An empty file gets an empty buffer as its source below, because libzip takes a
            // length of 0 to mean "up to the end of the file", which would let in bytes written
            // later.
            const std::uint64_t size = it->file_size();
            // The length is fixed now: a file that grows meanwhile (the run's own log) is
            // archived as it was, and the check below can compare exact sizes.
            zip_source_t* source = size == 0 ? zip_source_buffer(za, nullptr, 0, 0)
                                             : zip_source_file(za, path.c_str(), 0, static_cast<zip_int64_t>(size));
            if (!source) throw std::runtime_error("cannot read " + name + ": " + zip_error_text(za));
            const zip_int64_t index = zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                // The archive owns the source only once zip_file_add has succeeded. Freeing it
                // after a success would free it twice; not freeing it here would leak it.
                zip_source_free(source);
                throw std::runtime_error("cannot add " + name + ": " + zip_error_text(za));
            }
            const bool store = stored_kind(path);
            if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                         store ? 0 : 6) < 0)
                throw std::runtime_error("cannot set the compression of " + name + ": " + zip_error_text(za));
            expected[name] = size;
        }
        // Registered last, just before the writing it watches. ask is a local declared outside the
        // try block, so it is still alive whenever libzip calls back.
        if (stop && zip_register_cancel_callback_with_state(za, &ask_stop, nullptr, &ask) < 0)
            throw std::runtime_error("cannot watch the archive for a stop: " + zip_error_text(za));
        // A successful zip_close frees the handle, so nothing after it may touch za. A failed one
        // leaves the handle open for the error text and for zip_discard in the handler below.
        if (zip_close(za) < 0) {
            if (ask.stopped) throw CancelledInterrupt("The backup was stopped while its archive was written");
            throw std::runtime_error("cannot write the archive: " + zip_error_text(za));
        }
    } catch (...) {
        zip_discard(za);
        throw;
    }
    return expected;
}

// Holds an advisory lock on the backup folder while its archive is written: a run that starts
// meanwhile leaves this archive's temporary files alone (remove_partial_archives). The lock goes
// with the process, however it ends.
class FolderLock {
public:
    explicit FolderLock(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        // LOCK_NB keeps this from waiting when another process holds the lock.
        if (fd_ >= 0) ::flock(fd_, LOCK_EX | LOCK_NB);
    }
    ~FolderLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_;
};

// Removes the temporary archive and whatever libzip left beside it ("<temp>.XXXXXX").
void remove_temporaries(const fs::path& temp) {
    std::error_code ec;
    fs::remove(temp, ec);
    // The closing dot limits the match to libzip's own names: for photos.zip.tmp it takes
    // photos.zip.tmp.a1B2c3 but not photos.zip.tmpx.
    const std::string prefix = temp.filename().string() + ".";
    for (fs::directory_iterator it(temp.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // A separate error code, so that one entry that cannot be examined or removed does not end
        // the loop, which stops on ec.
        std::error_code own;
        if (name.starts_with(prefix) && fs::is_regular_file(it->symlink_status(own))) fs::remove(it->path(), own);
    }
}

// Re-opens the archive with the consistency check and compares its members with what was added.
void check_archive(const fs::path& temp, const std::map<std::string, std::uint64_t>& expected) {
    int code = 0;
    zip_t* za = zip_open(temp.c_str(), ZIP_CHECKCONS | ZIP_RDONLY, &code);
    if (!za) throw std::runtime_error("the written archive does not open: " + open_error_text(code));
    // Discards on every way out, including the throws below; nothing was changed, so there is
    // nothing to write back.
    std::unique_ptr<zip_t, void (*)(zip_t*)> guard(za, [](zip_t* z) { zip_discard(z); });
    const zip_int64_t count = zip_get_num_entries(za, 0);
    // Directories count as members here, as they do in expected.
    if (count < 0 || static_cast<std::uint64_t>(count) != expected.size())
        throw std::runtime_error(fmt::format("the archive holds {} members, {} were added", count, expected.size()));
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // libzip fills the fields of st selectively; name and size may be read only when their
        // valid bits are set.
        if (zip_stat_index(za, i, 0, &st) < 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE))
            throw std::runtime_error(fmt::format("member {} of the archive cannot be read", i));
        // With the counts already equal, a member that went missing shows up as another name that
        // is not in expected.
        const auto found = expected.find(st.name);
        if (found == expected.end()) throw std::runtime_error(std::string("unexpected member ") + st.name);
        if (found->second != st.size)
            throw std::runtime_error(fmt::format("{} holds {} bytes in the archive, {} on disk", st.name, st.size,
                                                 found->second));
    }
}

}  // namespace

// An empty function removes the hook. The hook runs after the archive is written and before it is
// checked, with the path of the temporary file.
void set_archive_written_hook(std::function<void(const std::string& temp_path)> hook) {
    auto& h = hook_holder();
    std::lock_guard lock(h.mutex);
    h.hook = std::move(hook);
}

// The empty stop means no cancel callback is registered, so the writing runs to its end.
std::string create_zip_archive(const std::string& folder_path, logging::Logger* logger) {
    return create_zip_archive(folder_path, logger, {});
}

// Builds the archive under a temporary name and renames it only after it has been checked and
// synced, so an unfinished archive never carries the final name. Returns the archive's path, or an
// empty string after logging a failure.
std::string create_zip_archive(const std::string& folder_path, logging::Logger* logger,
                               const std::function<bool()>& stop) {
    logging::Logger& log = logger ? *logger : logging::root();
    fs::path folder = fs::path(folder_path).lexically_normal();
    // A trailing slash leaves an empty last part after normalising: "/data/photos/" must become
    // "/data/photos" before its name is used.
    if (folder.has_filename() == false) folder = folder.parent_path();
    std::error_code ec;
    // The status is taken without following links, so a link to a folder is refused as well.
    if (folder.empty() || !fs::is_directory(fs::symlink_status(folder, ec))) {
        log.error("Cannot create the backup archive: " + folder.string() + " is not a folder");
        return {};
    }
    // Both names lie beside the folder, not in it, so the walk cannot pick up the archive being
    // written.
    const fs::path archive = folder.parent_path() / (folder.filename().string() + ".zip");
    const fs::path temp = folder.parent_path() / (folder.filename().string() + ".zip.tmp");
    log.info("Creating backup archive " + archive.string());
    const FolderLock lock(folder);
    try {
        fs::remove(temp, ec);
        std::map<std::string, std::uint64_t> expected;
        try {
            expected = write_archive(folder, temp, log, stop);
        } catch (const CancelledInterrupt&) {
            // A stop has its own handler: it is logged as a warning, not an error, and thrown on
            // instead of becoming an empty result.
            remove_temporaries(temp);
            log.warning("Backup archive not created: the backup was stopped while it was written; the folder is "
                        "the backup: " + folder.string());
            throw;
        }
        // Copied under the mutex and called after its release, so a hook may call
        // set_archive_written_hook without deadlock.
        std::function<void(const std::string&)> hook;
        {
            auto& h = hook_holder();
            std::lock_guard lock(h.mutex);
            hook = h.hook;
        }
        if (hook) hook(temp.string());
        // Comes after the hook, so the check sees the file as the hook left it.
        check_archive(temp, expected);
        // The contents must reach the disk before the rename; otherwise a crash could leave the
        // final name on incomplete data. Syncing the parent folder afterwards makes the rename
        // itself last.
        sync_path(temp, O_RDONLY);
        fs::rename(temp, archive);
        sync_path(archive.parent_path().empty() ? fs::path(".") : archive.parent_path(), O_RDONLY | O_DIRECTORY);
    } catch (const std::exception& e) {
        remove_temporaries(temp);
        log.error(std::string("Backup archive not created: ") + e.what());
        return {};
    }
    log.info("Backup archive created: " + archive.string());
    return archive.string();
}

}  // namespace vellumir
