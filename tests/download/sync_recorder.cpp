// Preloaded into a program, stands in for the C library's syncs and renames: it notes every call,
// then makes it as asked. What a sync reached cannot be read back from the disk afterwards (the
// page cache answers either way); this reads it at the call.
//
//   LD_PRELOAD=libsync_recorder.so VELLUMIR_SYNC_RECORD=<file> <program> ...
//
// Lines appended to the file, each in one write, fields apart by tabs:
//   fsync <path>               fsync, and fdatasync as "fdatasync <path>", of the file or folder
//                              the descriptor names (/proc/self/fd)
//   rename <from> <to>         rename, and renameat and renameat2 with their folders' paths

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/recorder_note.hpp"

namespace {

void note(const char* line, int length) { vellumir::testing::append_note("VELLUMIR_SYNC_RECORD", line, length); }

// The path a descriptor names, or "?".
void fd_path(int fd, char* out, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, out, size - 1);
    if (n <= 0) {
        std::snprintf(out, size, "?");
        return;
    }
    out[n] = '\0';
}

// A path given relative to a folder's descriptor, as the call's folder and name.
void at_path(int dir_fd, const char* name, char* out, std::size_t size) {
    if (name != nullptr && (name[0] == '/' || dir_fd == AT_FDCWD)) {
        std::snprintf(out, size, "%s", name);
        return;
    }
    char folder[4096];
    fd_path(dir_fd, folder, sizeof folder);
    // A path longer than the buffer is noted cut short (no test's path comes near).
    if (std::snprintf(out, size, "%s/%s", folder, name ? name : "") >= static_cast<int>(size)) out[size - 1] = '\0';
}

void note_sync(const char* call, int fd) {
    char path[4096], line[4200];
    fd_path(fd, path, sizeof path);
    note(line, std::snprintf(line, sizeof line, "%s\t%s\n", call, path));
}

void note_rename(const char* from, const char* to) {
    char line[8300];
    note(line, std::snprintf(line, sizeof line, "rename\t%s\t%s\n", from, to));
}

template <class Fn>
Fn next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
    note_sync("fsync", fd);
    static const auto real = next<int (*)(int)>("fsync");
    return real ? real(fd) : -1;
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
    note_sync("fdatasync", fd);
    static const auto real = next<int (*)(int)>("fdatasync");
    return real ? real(fd) : -1;
}

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) noexcept {
    note_rename(from, to);
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return real ? real(from, to) : -1;
}

extern "C" __attribute__((visibility("default"))) int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
    char a[4096], b[4096];
    at_path(from_dir, from, a, sizeof a);
    at_path(to_dir, to, b, sizeof b);
    note_rename(a, b);
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    return real ? real(from_dir, from, to_dir, to) : -1;
}

extern "C" __attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                                                unsigned int flags) noexcept {
    char a[4096], b[4096];
    at_path(from_dir, from, a, sizeof a);
    at_path(to_dir, to, b, sizeof b);
    note_rename(a, b);
    static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    return real ? real(from_dir, from, to_dir, to, flags) : -1;
}
