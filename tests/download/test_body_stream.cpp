// The one piece every body streams through (downloads, item resources, archives): the rate floor
// it keeps to, whatever the request asks, and the temporary name a body is written under until it
// is whole.

#include "companions/net/session.hpp"
#include "download/body_stream.hpp"
#include "host/child_process.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellumir::testing {
namespace {

// The floor every stream keeps to is the process's: 1 KiB/s over 120 s, which no test of a
// download or a resource sees (each narrows it to stay short). A request that asks for a floor of
// its own, here none at all, still gets the process's, so no caller can lift it.
TEST(BodyStream, EveryStreamKeepsToTheProcesssRateFloor) {
    const RateFloor standing = stream_rate_floor();
    EXPECT_EQ(standing.bytes_per_second, 1024);
    EXPECT_EQ(standing.window_seconds, 120);

    set_stream_rate_floor({1024, 0.25});
    struct Restore {
        ~Restore() { set_stream_rate_floor(kStreamRateFloor); }
    } restore;
    // 50 bytes a second: the whole body would take 4 s.
    LoopbackRawServer trickle([](int fd, const std::atomic<bool>& stopping) {
        read_request_head(fd);
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n")) return;
        for (int i = 0; i < 200 && !stopping.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!send_all(fd, "x")) return;
        }
        ::shutdown(fd, SHUT_WR);
    });
    auto session = setup_session(2);
    HttpRequest req;
    req.url = trickle.url("/data");
    req.read_timeout = 30;
    req.rate_floor = RateFloor{1024, 0};
    download::BodyStreamHooks hooks;
    hooks.on_headers = [](const HttpResponse&) { return download::BodyPlan{nullptr, true}; };
    // The body's length was announced: the floor's time-out comes as a body cut short.
    std::string error;
    try {
        download::stream_body(*session, req, {}, hooks);
    } catch (const download::IncompleteBody& e) {
        error = e.what();
    }
    EXPECT_NE(error.find("less than 1024 bytes a second for 0.25 s"), std::string::npos) << error;
}

// A body takes its final name only once every byte of it is in the file. The folder's own record
// of what happened in it (inotify, queued as each call is made) shows the last block written and
// the file closed under the temporary name, then the rename, and nothing after it: no reader that
// finds the final name ever sees a part of the body. So whether the last block was still in the
// buffer alone or blocks before it had gone to the system, and whether an earlier file is replaced.
TEST(TempBody, TheFinalNameAppearsOnlyWithTheWholeBody) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool replaces;  // an earlier night's file is there under the final name
    };
    const Case cases[] = {
        {"all of it in the buffer", 1000, false},
        {"whole blocks written before, the last one buffered", 2 * download::BodyFile::kWriteBlock + 12345, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("vellumir-publish");
        const auto final_path = dir.path() / "Roads_0123456789abcdef.json";
        if (c.replaces) write_file(final_path, "an earlier night's file");
        std::string body(c.bytes, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);

        download::TempBody temp(dir.path().string());
        const std::string temp_name = std::filesystem::path(temp.path()).filename().string();
        for (std::size_t pos = 0; pos < body.size(); pos += 64 << 10) {
            const std::size_t n = std::min<std::size_t>(64 << 10, body.size() - pos);
            std::memcpy(temp.file().reserve(n), body.data() + pos, n);
            temp.file().commit(n);
        }
        const int events_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(events_fd, 0) << std::strerror(errno);
        ASSERT_GE(::inotify_add_watch(events_fd, dir.path().c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVE), 0);
        temp.publish(final_path.string());

        std::vector<std::pair<std::uint32_t, std::string>> events;
        alignas(inotify_event) char buffer[16 << 10];
        for (ssize_t n; (n = ::read(events_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                events.emplace_back(e->mask, e->len > 0 ? std::string(e->name) : std::string());
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ::close(events_fd);
        ASSERT_GE(events.size(), 4u);
        const auto last = events.size() - 1;
        EXPECT_EQ(events[last], std::make_pair(std::uint32_t{IN_MOVED_TO}, final_path.filename().string()))
            << "the rename is the last thing done in the folder";
        EXPECT_EQ(events[last - 1], std::make_pair(std::uint32_t{IN_MOVED_FROM}, temp_name));
        EXPECT_EQ(events[last - 2], std::make_pair(std::uint32_t{IN_CLOSE_WRITE}, temp_name)) << "closed before";
        for (std::size_t i = 0; i < last - 2; ++i)
            EXPECT_EQ(events[i], std::make_pair(std::uint32_t{IN_MODIFY}, temp_name)) << "event " << i;
        EXPECT_EQ(read_file(final_path), body);
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(entry.path(), final_path) << "the temporary name is gone";
            ++files;
        }
        EXPECT_EQ(files, 1u);
    }
}

// A published body survives a power loss with its name: its bytes are synced before the rename
// gives it its final name, and the folder that holds the name is synced after it. Read at each
// call by a recorder preloaded into a child that publishes (a sync leaves nothing to read back),
// with the temporary name beside the final one or in a folder of its own.
TEST(TempBody, TheBodyIsSyncedBeforeItsRenameAndItsFolderAfter) {
    struct Case {
        const char* name;
        std::size_t bytes;
        bool temporary_folder_apart;
    };
    const Case cases[] = {
        {"a small body beside its final name", 1000, false},
        {"whole blocks from a folder apart", 2 * download::BodyFile::kWriteBlock + 12345, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("vellumir-sync");
        const auto root = std::filesystem::canonical(dir.path());
        const auto folder = root / "Water Mains";
        const auto temporary_folder = c.temporary_folder_apart ? root / "staging" : folder;
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(temporary_folder);
        const auto final_path = folder / "Water Mains_0123456789abcdef.json";
        const auto record = root / "syncs.txt";
        {
            const ScopedPreload recording(VELLUMIR_SYNC_RECORDER, "VELLUMIR_SYNC_RECORD", record);
            ChildProcess child({VELLUMIR_PUBLISH_CHILD, temporary_folder.string(), final_path.string(), std::to_string(c.bytes)},
                               root / "out.txt", root / "err.txt");
            ASSERT_EQ(child.wait(), 0) << read_file(root / "err.txt");
        }
        std::string temporary = read_file(root / "out.txt");
        if (!temporary.empty() && temporary.back() == '\n') temporary.pop_back();
        ASSERT_FALSE(temporary.empty());

        // The calls on the test's files, a sync of either kind as "sync".
        std::vector<std::string> calls;
        std::istringstream lines(read_file(record));
        for (std::string line; std::getline(lines, line);) {
            if (line.find(root.string()) == std::string::npos) continue;
            if (line.starts_with("fsync\t") || line.starts_with("fdatasync\t")) line = "sync" + line.substr(line.find('\t'));
            calls.push_back(line);
        }
        const std::vector<std::string> expected = {
            "sync\t" + temporary,
            "rename\t" + temporary + "\t" + final_path.string(),
            "sync\t" + folder.string(),
        };
        EXPECT_EQ(calls, expected) << read_file(record);
        EXPECT_EQ(read_file(final_path), std::string(c.bytes, 'x'));
    }
}

}  // namespace
}  // namespace vellumir::testing
