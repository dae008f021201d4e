#pragma once
// A loopback HTTPS server with the test CA's certificate in a child process, so that its memory
// and CPU are charged to none of a benchmark's figures, and the streamed answer of a file.

#include "companions/net/session.hpp"
#include "companions/run/state.hpp"

#include <httplib.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace vellumir::bench {

// Forks a child that serves what `routes` adds to its server on 127.0.0.1 until it is killed.
// Answers the child's pid and port. Call it before the parent starts any thread: the child must
// not inherit a half-held lock.
inline std::pair<pid_t, int> start_https_child(const std::filesystem::path& ca,
                                               const std::function<void(httplib::SSLServer&)>& routes) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid < 0) std::exit(1);
    if (pid > 0) {
        ::close(pipe_fds[1]);
        int port = 0;
        if (::read(pipe_fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::exit(1);
        ::close(pipe_fds[0]);
        return {pid, port};
    }
    ::close(pipe_fds[0]);
    httplib::SSLServer server((ca / "server.pem").c_str(), (ca / "server.key").c_str());
    routes(server);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (::write(pipe_fds[1], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) std::_Exit(1);
    ::close(pipe_fds[1]);
    server.listen_after_bind();
    std::_Exit(0);
}

// Answers with the file's bytes, read a MiB at a time as the connection takes them.
inline void serve_file(httplib::Response& res, const std::filesystem::path& file, const std::string& content_type) {
    const auto size = std::filesystem::file_size(file);
    auto fd = std::make_shared<int>(::open(file.c_str(), O_RDONLY));
    res.set_content_provider(size, content_type,
                             [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 thread_local std::string buf(1 << 20, '\0');
                                 const ssize_t n = ::pread(*fd, buf.data(), std::min(length, buf.size()),
                                                           static_cast<off_t>(offset));
                                 if (n <= 0) return false;
                                 sink.write(buf.data(), static_cast<std::size_t>(n));
                                 return true;
                             },
                             [fd](bool) { ::close(*fd); });
}

// A run state that speaks to the child portal on `port` over HTTPS, trusting the test authority
// in `ca`, with a token already set.
inline std::shared_ptr<BackupState> child_portal_state(const std::filesystem::path& ca, int port) {
    auto state = std::make_shared<BackupState>();
    state->session = std::make_shared<HttpSession>(4);
    state->session->set_ca_bundle((ca / "ca.pem").string());
    state->portal_url = "https://localhost:" + std::to_string(port) + "/portal";
    state->is_agol = false;
    state->global_token.set("bench-token");
    return state;
}

}  // namespace vellumir::bench
