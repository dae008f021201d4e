// Writes a body under a temporary name and publishes it, as a download does, in a process of its
// own: the syncs it makes are read by a recorder preloaded into it (download/sync_recorder.cpp).
//
//   publish_child <temporary folder> <final path> <bytes>

#include "download/body_stream.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: publish_child <temporary folder> <final path> <bytes>\n");
        return 2;
    }
    try {
        const std::size_t bytes = std::stoull(argv[3]);
        vellumir::download::TempBody body(argv[1]);
        for (std::size_t written = 0; written < bytes;) {
            const std::size_t n = std::min<std::size_t>(64 << 10, bytes - written);
            std::memset(body.file().reserve(n), 'x', n);
            body.file().commit(n);
            written += n;
        }
        std::printf("%s\n", body.path().c_str());
        std::fflush(stdout);
        body.publish(argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
