// The shared HTTP session against loopback servers: failure kinds, bounds of an answer, TLS,
// streaming with range resume, error envelopes, JSON text form, and many threads on one session.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "companions/runtime/errors.hpp"
#include "companions/net/http_failure.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/net/proxies.hpp"
#include "companions/net/session.hpp"
#include "support/forward_proxy.hpp"
#include "support/heap_counts.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"

namespace vellumir {
namespace {

using testing::LoopbackBacklogTrap;
using testing::LoopbackHttpServer;
using testing::LoopbackRawServer;
using testing::RecordingHttpServer;
using testing::SeenRequest;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

HttpRequest get_with_secret(std::string url) {
    HttpRequest req;
    req.url = std::move(url);
    req.params = {{"f", "json"}, {"token", "SECRET123"}};
    req.connect_timeout = 2;
    req.read_timeout = 0.5;
    return req;
}

// Runs `req` and answers the HttpError it raised (fails the test when it raised none).
HttpError failure_of(HttpSession& session, const HttpRequest& req) {
    try {
        session.request(req);
    } catch (const HttpError& e) {
        return e;
    }
    ADD_FAILURE() << "no HttpError for " << req.url;
    return HttpError(HttpFailureKind::Other, "none");
}

// --- scripted raw servers -------------------------------------------------------------

void answer_then(int fd, std::string_view response, bool close) {
    testing::read_request_head(fd);
    testing::send_all(fd, response);
    if (close) ::shutdown(fd, SHUT_RDWR);
}

struct TransportFailureCase {
    const char* name;
    LoopbackRawServer::Handler handler;  // none: nothing listens on the port
    HttpFailureKind expected;
    bool through_refused_proxy = false;
    // The server stalls on purpose, so the request's short read limit is the fault itself. Every
    // other case ends by an event (a close, a refused connection, bytes that cannot be parsed)
    // and gets a read limit no loaded machine reaches: a server thread scheduled late must not
    // turn its fault into a time-out.
    bool stalls = false;
};

TEST(HttpSessionFailures, EachTransportFaultHasItsKindAndNoQueryInTheMessage) {
    const TransportFailureCase cases[] = {
        {"refused port", nullptr, HttpFailureKind::Connection},
        {"closed without an answer", [](int fd, const auto&) { answer_then(fd, "", true); },
         HttpFailureKind::Connection},
        {"body shorter than its length",
         [](int fd, const auto&) { answer_then(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", true); },
         HttpFailureKind::Connection},
        {"stalls before answering",
         [](int fd, const auto& stop) {
             testing::read_request_head(fd);
             testing::stall(fd, stop);
         },
         HttpFailureKind::ReadTimeout, false, true},
        {"stalls inside the body",
         [](int fd, const auto& stop) {
             answer_then(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello", false);
             testing::stall(fd, stop);
         },
         HttpFailureKind::ReadTimeout, false, true},
        {"malformed chunk size",
         [](int fd, const auto& stop) {
             answer_then(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nZZ\r\nxx\r\n", false);
             testing::stall(fd, stop);
         },
         HttpFailureKind::ChunkedEncoding},
        {"chunked body cut short",
         [](int fd, const auto&) {
             answer_then(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\nhel", true);
         },
         HttpFailureKind::ChunkedEncoding},
        {"refused proxy", nullptr, HttpFailureKind::Proxy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = setup_session(4);
        std::unique_ptr<LoopbackRawServer> server;
        std::string url = "http://127.0.0.1:" + std::to_string(testing::refused_port()) + "/sharing/rest";
        if (c.handler) {
            server = std::make_unique<LoopbackRawServer>(c.handler);
            url = server->url("/sharing/rest");
        }
        if (c.through_refused_proxy) {
            server = std::make_unique<LoopbackRawServer>([](int fd, const auto&) {
                answer_then(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
            });
            url = server->url("/sharing/rest");
            session->set_proxies({{"http", "http://127.0.0.1:" + std::to_string(testing::refused_port())}});
        }
        HttpRequest req = get_with_secret(url);
        req.read_timeout = c.stalls ? 0.5 : 60;
        const auto start = std::chrono::steady_clock::now();
        const HttpError e = failure_of(*session, req);
        EXPECT_EQ(failure_kind_name(e.kind()), std::string(failure_kind_name(c.expected))) << e.what();
        // A stall ends by the request's own limit: a bound far short of the session's 30 s
        // default, yet wide enough for a loaded machine.
        if (c.stalls) {
            EXPECT_LT(seconds_since(start), 10.0);
        }
        const std::string message = e.what();
        EXPECT_EQ(message.find("SECRET123"), std::string::npos) << message;
        EXPECT_EQ(message.find('?'), std::string::npos) << message;
        EXPECT_NE(message.find("/sharing/rest"), std::string::npos) << message;
    }
}

TEST(HttpSessionFailures, ConnectTimeoutWhenTheHandshakeHangs) {
    LoopbackBacklogTrap trap;
    if (!trap.saturated()) GTEST_SKIP() << "the kernel answers handshakes beyond the accept queue here";
    auto session = setup_session(2);
    HttpRequest req = get_with_secret("http://127.0.0.1:" + std::to_string(trap.port()) + "/x");
    req.connect_timeout = 0.3;
    const auto start = std::chrono::steady_clock::now();
    const HttpError e = failure_of(*session, req);
    EXPECT_EQ(e.kind(), HttpFailureKind::ConnectTimeout) << e.what();
    EXPECT_TRUE(e.is_timeout());
    EXPECT_LT(seconds_since(start), 5.0) << "half the default connect limit";
}

// --- bounds of an answer: size held in memory and total time ------------------------------

constexpr std::uint64_t kSmallLimit = 64 * 1024;

std::string answer_of(const std::string& head_lines, const std::string& body) {
    return "HTTP/1.1 200 OK\r\n" + head_lines + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct BodySizeCase {
    const char* name;
    std::string answer;
    bool streamed;                          // collected through on_data instead of held
    std::optional<std::size_t> body_size;   // the answer arrives whole; none: the limit ends the call
};

TEST(HttpSessionLimits, AnswerHeldInMemoryStopsAtItsDecodedSizeLimit) {
    const std::string kilobyte(1024, 'x');
    const BodySizeCase cases[] = {
        {"declared length past the limit", answer_of("", std::string(kSmallLimit + 1, 'x')), false, std::nullopt},
        {"chunked past the limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
             fmt::format("{:x}\r\n{}\r\n", 40000, std::string(40000, 'x')) +
             fmt::format("{:x}\r\n{}\r\n", 40000, std::string(40000, 'x')) + "0\r\n\r\n",
         false, std::nullopt},
        // About 16 KB on the wire that inflates to 16 MiB.
        {"gzip inflating past the limit",
         answer_of("Content-Encoding: gzip\r\n", testing::gzip_repeated(kilobyte, 16 * 1024)), false, std::nullopt},
        {"exactly the limit", answer_of("", std::string(kSmallLimit, 'x')), false, kSmallLimit},
        {"gzip inflating to exactly the limit",
         answer_of("Content-Encoding: gzip\r\n", testing::gzip_repeated(kilobyte, kSmallLimit / 1024)), false,
         kSmallLimit},
        {"streamed past the limit", answer_of("", std::string(16 * kSmallLimit, 'x')), true, 16 * kSmallLimit},
        // A length far past the limit is not taken as the size of the body to hold.
        {"announced far past the limit",
         "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n" + std::string(2 * kSmallLimit, 'x'), false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRawServer server([&](int fd, const auto&) { answer_then(fd, c.answer, true); });
        HttpSession session(1);
        HttpRequest req = get_with_secret(server.url("/sharing/rest/portals/self"));
        req.read_timeout = 10;
        req.max_answer_bytes = kSmallLimit;
        std::string streamed;
        if (c.streamed)
            req.on_data = [&](const char* d, std::size_t n) {
                streamed.append(d, n);
                return true;
            };
        const long long held_before = testing::live_bytes;
        testing::peak_bytes = held_before;
        if (c.body_size) {
            const auto r = session.request(req);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ((c.streamed ? streamed : r.body), std::string(*c.body_size, 'x'));
            continue;
        }
        const HttpError e = failure_of(session, req);
        // The body never grew much past the limit, however far the answer would inflate.
        EXPECT_LT(testing::peak_bytes - held_before, static_cast<long long>(4 * kSmallLimit));
        const std::string message = e.what();
        EXPECT_EQ(e.kind(), HttpFailureKind::Other) << message;
        EXPECT_FALSE(e.is_timeout());
        EXPECT_NE(message.find("Answer too large"), std::string::npos) << message;
        EXPECT_NE(message.find(server.url("/sharing/rest/portals/self")), std::string::npos) << message;
        EXPECT_NE(message.find(std::to_string(kSmallLimit) + " bytes"), std::string::npos) << message;
        EXPECT_EQ(message.find('?'), std::string::npos) << message;
        EXPECT_EQ(message.find("SECRET123"), std::string::npos) << message;
    }
}

// An answer held in memory costs its own size: one block of the announced length, not a body grown
// by appends (each growth holds the old block and one twice its size, and copies what came).
// Without a usable length the body still grows to the whole answer.
TEST(HttpSessionLimits, AnswerHeldInMemoryTakesItsAnnouncedLengthAtOnce) {
    constexpr std::size_t kBody = 1 << 20;
    const std::string body(kBody, 'x');
    struct LengthCase {
        const char* name;
        std::string answer;
        bool sized;  // one block of the body's size
    };
    const LengthCase cases[] = {
        {"announced length", answer_of("", body), true},
        {"announced length, identity encoding", answer_of("Content-Encoding: identity\r\n", body), true},
        // The length is the compressed form's: the body grows as it inflates.
        {"gzip", answer_of("Content-Encoding: gzip\r\n", testing::gzip_repeated(std::string(1024, 'x'), kBody / 1024)),
         false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                        fmt::format("{:x}\r\n{}\r\n", kBody / 2, std::string(kBody / 2, 'x')) +
                        fmt::format("{:x}\r\n{}\r\n", kBody / 2, std::string(kBody / 2, 'x')) + "0\r\n\r\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRawServer server([&](int fd, const auto&) { answer_then(fd, c.answer, true); });
        HttpSession session(1);
        HttpRequest req = get_with_secret(server.url("/sharing/rest/content/items/abc/data"));
        req.read_timeout = 10;
        const long long held_before = testing::live_bytes;
        testing::peak_bytes = held_before;
        const auto r = session.request(req);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
        if (c.sized) {
            EXPECT_EQ(r.body.capacity(), kBody);
            // The body, and the small texts of the request and its headers beside it.
            EXPECT_LT(testing::peak_bytes - held_before, static_cast<long long>(kBody + kBody / 16));
        }
    }
}

struct TrickleCase {
    const char* name;
    bool post;
    bool streamed;
};

// An answer that keeps arriving, one byte every 100 ms, never trips the idle limit: the total
// limit ends the call, for a held answer by default and for a streamed one the caller bounds.
TEST(HttpSessionLimits, TrickledAnswerEndsAtTheTotalLimitAsATimeout) {
    const TrickleCase cases[] = {
        {"GET held in memory", false, false},
        {"POST form held in memory", true, false},
        {"streamed with the caller's limit", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRawServer server([](int fd, const std::atomic<bool>& stopping) {
            testing::read_request_head(fd);
            if (!testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n")) return;
            for (int i = 0; i < 40 && !stopping.load(); ++i) {
                if (!testing::send_all(fd, "x")) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        HttpSession session(1);
        HttpRequest req = get_with_secret(server.url("/sharing/rest/portals/self"));
        req.read_timeout = 2;
        req.total_timeout = 0.5;
        if (c.post) {
            req.method = "POST";
            req.form = std::move(req.params);
            req.params.clear();
        }
        if (c.streamed) req.on_data = [](const char*, std::size_t) { return true; };
        const auto start = std::chrono::steady_clock::now();
        const HttpError e = failure_of(session, req);
        const double took = seconds_since(start);
        const std::string message = e.what();
        EXPECT_EQ(e.kind(), HttpFailureKind::ReadTimeout) << message;
        EXPECT_TRUE(e.is_timeout());
        EXPECT_NE(message.find("no complete answer within 0.5 s"), std::string::npos) << message;
        EXPECT_NE(message.find("/sharing/rest/portals/self"), std::string::npos) << message;
        EXPECT_EQ(message.find("SECRET123"), std::string::npos) << message;
        EXPECT_GE(took, 0.5);
        EXPECT_LT(took, 3.0) << "the whole answer takes 4 s";
    }
}

// A redirect starts no new clock: hops that each arrive well within the limit still end the call
// once their sum passes it. Decided by how the call ends, not by how long it took: every hop
// answers after 0.15 s with a redirect to the next, so the 1 s limit ends the call near the
// seventh hop, while a clock started anew at each hop would never run out and the call would end
// at the cap of ten redirects (at 1.65 s). A loaded machine only makes hops slower: the limit
// then passes sooner, never later.
TEST(HttpSessionLimits, TheTotalLimitSpansEveryRedirect) {
    std::atomic<int> hops{0};
    LoopbackRawServer server([&hops](int fd, const std::atomic<bool>& stopping) {
        testing::read_request_head(fd);
        ++hops;
        for (int i = 0; i < 3 && !stopping.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        testing::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    HttpSession session(1);
    HttpRequest req;
    req.url = server.url("/first");
    req.follow_redirects = true;
    req.read_timeout = 5;
    req.total_timeout = 1;
    const HttpError e = failure_of(session, req);
    const std::string message = e.what();
    EXPECT_EQ(e.kind(), HttpFailureKind::ReadTimeout) << message;
    EXPECT_TRUE(e.is_timeout()) << message;
    EXPECT_EQ(message.find("redirects"), std::string::npos) << message;
    // Past the first hop the message names the whole call's limit, not what the hop had left.
    if (hops.load() > 1) {
        EXPECT_NE(message.find("/again: no complete answer within 1 s"), std::string::npos) << message;
    }
}

// --- an httplib server with the routes the positive tests use ---------------------------

std::string file_content() {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

class HttpSessionServed : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = http_.server();
        s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.target, "text/plain");
        });
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
        });
        s.Get("/file", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                ranges_.push_back(req.get_header_value("Range"));
            }
            res.set_content(content_, "application/zip");
        });
        s.Get("/rest/self", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"error":{"code":498,"message":"Invalid token.","details":["Token expired"]}})",
                            "application/json");
        });
        s.Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo?moved=1"); });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                for (int i = 0; i < 50; ++i) {
                    if (!sink.write("x", 1)) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                sink.done();
                return true;
            });
        });
        http_.start();
    }

    std::vector<std::string> ranges() {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

    const std::string content_ = file_content();
    std::mutex mutex_;
    std::vector<std::string> ranges_;
    // Last, so that it stops before the members its handlers use are destroyed.
    LoopbackHttpServer http_;
};

TEST_F(HttpSessionServed, ParamsFormsRedirectsAndStatuses) {
    auto session = setup_session(2);
    auto r = session->get(http_.url("/echo?f=json"), {{"q", "a b&c"}, {"token", "t/1"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /echo?f=json&q=a+b%26c&token=t%2F1");
    EXPECT_EQ(r.header("CONTENT-TYPE").value_or(""), "text/plain");

    r = session->post(http_.url("/echo"), {{"username", "bob"}, {"password", "p@ss word"}});
    EXPECT_EQ(r.body, "application/x-www-form-urlencoded|username=bob&password=p%40ss+word");

    // A redirect is answered as it is unless the request asks to follow it.
    r = session->get(http_.url("/old"));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.url, http_.url("/old"));

    HttpRequest follow;
    follow.url = http_.url("/old");
    follow.follow_redirects = true;
    r = session->request(follow);
    EXPECT_EQ(r.body, "GET /echo?moved=1");
    EXPECT_EQ(r.url, http_.url("/echo?moved=1"));

    r = session->get(http_.url("/missing"));  // answered, not raised
    EXPECT_EQ(r.status, 404);
    EXPECT_FALSE(r.ok());
    HttpRequest strict;
    strict.url = http_.url("/missing");
    strict.params = {{"token", "SECRET123"}};
    strict.raise_for_status = true;
    const HttpError e = failure_of(*session, strict);
    EXPECT_EQ(e.kind(), HttpFailureKind::HttpStatus);
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()).find("SECRET123"), std::string::npos);
}

TEST_F(HttpSessionServed, StreamedDownloadResumesWithARange) {
    auto session = setup_session(2);
    std::string file;
    HttpRequest first;
    first.url = http_.url("/file");
    int first_status = 0;
    first.on_headers = [&](const HttpResponse& r) {
        first_status = r.status;
        return true;
    };
    first.on_data = [&](const char* d, std::size_t n) {
        file.append(d, n);
        return file.size() < 30000;  // the connection "breaks" part-way
    };
    const auto partial = session->request(first);
    EXPECT_EQ(first_status, 200);
    EXPECT_TRUE(partial.body.empty());  // streamed, not collected
    ASSERT_GE(file.size(), 30000u);
    ASSERT_LT(file.size(), content_.size());

    HttpRequest resume;
    resume.url = http_.url("/file");
    resume.range_start = file.size();
    std::optional<std::string> content_range;
    resume.on_headers = [&](const HttpResponse& r) {
        EXPECT_EQ(r.status, 206);
        content_range = r.header("content-range");
        return true;
    };
    resume.on_data = [&](const char* d, std::size_t n) {
        file.append(d, n);
        return true;
    };
    const auto rest = session->request(resume);
    EXPECT_EQ(rest.status, 206);
    EXPECT_EQ(file, content_);
    const auto seen = ranges();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "");
    EXPECT_EQ(seen[1], "bytes=" + std::to_string(*resume.range_start) + "-");
    EXPECT_EQ(content_range.value_or(""),
              fmt::format("bytes {}-{}/{}", *resume.range_start, content_.size() - 1, content_.size()));
}

TEST_F(HttpSessionServed, CallbackErrorsAndCancellationLeaveTheRequest) {
    auto session = setup_session(2);
    HttpRequest req;
    req.url = http_.url("/file");
    req.on_data = [](const char*, std::size_t) -> bool { throw disk_full_error("write"); };
    try {
        session->request(req);
        ADD_FAILURE() << "the disk-full error was swallowed";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::make_error_code(std::errc::no_space_on_device));
    }

    HttpRequest slow;
    slow.url = http_.url("/slow");
    std::atomic<int> polls{0};
    slow.should_abort = [&] { return ++polls > 2; };
    EXPECT_THROW(session->request(slow), CancelledInterrupt);

    // The session is still usable after both.
    EXPECT_EQ(session->get(http_.url("/echo")).status, 200);
}

TEST_F(HttpSessionServed, ErrorEnvelopeInsideAnHttp200) {
    auto session = setup_session(2);
    const auto r = session->get(http_.url("/rest/self"), {{"f", "json"}});
    ASSERT_TRUE(r.ok());
    const auto body = r.json();
    const auto envelope = find_error_envelope(body);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->code, 498);
    EXPECT_EQ(envelope->message, "Invalid token.");
    EXPECT_EQ(envelope->details, std::vector<std::string>{"Token expired"});
    EXPECT_NE(json_dumps(body).find("\"code\": 498"), std::string::npos);
}

// An answer nested past the bound is refused unread, as one that is not JSON, and says why; a deep
// but legitimate one (a web map's feature collection, a layered symbol) is read.
TEST(HttpResponseJson, AnAnswerNestedPastTheBoundIsRefusedWithItsReason) {
    struct {
        std::size_t depth;
        bool refused;
    } cases[] = {{40, false}, {5000, true}, {100000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        HttpResponse r;
        r.status = 200;
        r.body = std::string(c.depth, '[') + "1" + std::string(c.depth, ']');
        if (!c.refused) {
            EXPECT_EQ(r.json(), nlohmann::json::parse(r.body));
            continue;
        }
        try {
            (void)r.json();
            ADD_FAILURE() << "read";
        } catch (const nlohmann::json::parse_error& e) {
            EXPECT_NE(std::string(e.what()).find("nested deeper than"), std::string::npos) << e.what();
        }
    }
}

TEST(ErrorEnvelope, OnlyAnErrorObjectWithACodeCounts) {
    struct {
        const char* body;
        std::optional<int> code;
    } cases[] = {
        {R"({"error":{"code":403,"message":"m","details":[]}})", 403},
        {R"({"error":{"code":"499","message":"Token required"}})", 499},
        {R"({"error":{"code":400,"message":null,"details":[{"a":1},"x"]}})", 400},
        {R"({"error":"just a text"})", std::nullopt},
        {R"({"error":{"message":"no code"}})", std::nullopt},
        {R"({"status":"error","code":500})", std::nullopt},
        {R"([{"error":{"code":1}}])", std::nullopt},
        {R"({"results":[]})", std::nullopt},
        // Codes out of range still mark an error, but never wrap onto a code callers act on.
        {R"({"error":{"code":498.0}})", 498},
        {R"({"error":{"code":1e300}})", 0},
        {R"({"error":{"code":4294967794}})", 0},
    };
    for (const auto& c : cases) {
        const auto envelope = find_error_envelope(nlohmann::json::parse(c.body));
        ASSERT_EQ(envelope.has_value(), c.code.has_value()) << c.body;
        if (envelope) {
            EXPECT_EQ(envelope->code, *c.code) << c.body;
        }
    }
    const auto mixed = find_error_envelope(nlohmann::json::parse(cases[2].body));
    EXPECT_EQ(mixed->message, "");
    EXPECT_EQ(mixed->details, (std::vector<std::string>{"{\"a\": 1}", "x"}));
}

TEST(JsonDumps, WritesTheSeparatorsAndEscapesOfTheDefaultWriter) {
    struct {
        nlohmann::ordered_json value;
        const char* expected;
    } cases[] = {
        {nlohmann::ordered_json::parse(R"({"b":1,"a":[1,2.5,"x",true,null],"c":{}})"),
         R"({"b": 1, "a": [1, 2.5, "x", true, null], "c": {}})"},
        {nlohmann::ordered_json::parse(R"({"error":{"code":498,"details":[]}})"), R"({"error": {"code": 498, "details": []}})"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", R"("caf\u00e9 \ud83d\ude00")"},
        {"tab\tquote\"back\\slash\x01\x7f", R"("tab\tquote\"back\\slash\u0001\u007f")"},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {1.0, "1.0"},
        {1e-05, "1e-05"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {0.1, "0.1"},
        {-3, "-3"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_dumps(c.value), c.expected);
    // A sorted object keeps its (sorted) order.
    EXPECT_EQ(json_dumps(nlohmann::json::parse(R"({"b":1,"a":2})")), R"({"a": 2, "b": 1})");
}

TEST(JsonDumps, IndentedFormStartsAtTheGivenDepth) {
    const auto value = nlohmann::ordered_json::parse(R"({"b":[1,{}],"a":{"x":[]}})");
    EXPECT_EQ(json_dumps(value, 2), "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": {\n    \"x\": []\n  }\n}");
    EXPECT_EQ(json_dumps(value, 2, 1), "{\n    \"b\": [\n      1,\n      {}\n    ],\n    \"a\": {\n      \"x\": []\n    }\n  }");
    EXPECT_EQ(json_dumps(nlohmann::ordered_json::array(), 2), "[]");
}

TEST(JsonDumps, KeepsNonAsciiWhenAskedAndEscapesOnlyControls) {
    struct {
        nlohmann::ordered_json value;
        const char* expected;
    } cases[] = {
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"tab\tquote\"\x01\x7f", R"("tab\tquote\"\u0001)" "\x7f\""},
        {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
        {nlohmann::ordered_json::parse(R"({"z":["\u00fc",1]})"), "{\"z\": [\"\xc3\xbc\", 1]}"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_dumps(c.value, JsonDumpOptions{.keep_non_ascii = true}), c.expected);
    EXPECT_EQ(json_dumps(nlohmann::ordered_json::parse(R"({"a":["\u00e9"]})"), JsonDumpOptions{.indent = 2}),
              "{\n  \"a\": [\n    \"\\u00e9\"\n  ]\n}");
}

TEST(JsonDumps, DeeplyNestedValueIsWrittenWithoutRecursion) {
    constexpr std::size_t depth = 100000;
    std::string text(depth, '[');
    text += "{\"k\":1}";
    text.append(depth, ']');
    const auto value = nlohmann::ordered_json::parse(text);
    const auto line = json_dumps(value, JsonDumpOptions{.keep_non_ascii = true});
    EXPECT_EQ(line, std::string(depth, '[') + "{\"k\": 1}" + std::string(depth, ']'));
}

TEST(UrlEncode, EncodesLikeAFormBody) {
    EXPECT_EQ(url_encode("a b&c=d/e?f"), "a+b%26c%3Dd%2Fe%3Ff");
    EXPECT_EQ(url_encode("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(url_encode("caf\xc3\xa9+%"), "caf%C3%A9%2B%25");
    EXPECT_EQ(url_encode(""), "");
}

// --- redirects ----------------------------------------------------------------------------

// The "token" field of a query or form text, or "" when there is none.
std::string token_field(std::string_view text) {
    for (std::size_t at = text.find("token="); at != std::string_view::npos; at = text.find("token=", at + 1)) {
        if (at != 0 && text[at - 1] != '&' && text[at - 1] != '?') continue;
        const auto value = text.substr(at + 6);
        return std::string(value.substr(0, value.find('&')));
    }
    return {};
}

// The portal's host over https, a plain http server reached both as the portal's host and as
// another host, and the portal under a second trusted name. "/hop" on the portal answers the
// redirect the test set up.
class HttpSessionRedirects : public ::testing::Test {
protected:
    void SetUp() override {
        portal_.answer_with([this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            if (req.path == "/hop") {
                res.status = hop_status_;
                res.set_header("Location", hop_location_);
                res.set_content("a redirect's own body", "text/plain");
                return;
            }
            res.set_content("landed at " + req.path, "text/plain");
        });
        portal_.start();
        plain_.start();
        session_ = setup_session(2);
        session_->set_ca_bundle((testing::test_ca_dir() / "ca.pem").string());
        for (const char* host : {"server.localhost", "other.localhost", "other.test"})
            for (const int port : {portal_.port(), plain_.port()})
                session_->add_resolve(fmt::format("{}:{}:127.0.0.1", host, port));
    }

    // "{portal}", "{files}", "{portal_http}" and "{other_http}" replaced by the servers' addresses.
    std::string address(std::string text) const {
        const std::pair<std::string, std::string> names[] = {
            {"{portal}", fmt::format("https://server.localhost:{}", portal_.port())},
            {"{files}", fmt::format("https://other.localhost:{}", portal_.port())},
            {"{portal_http}", fmt::format("http://server.localhost:{}", plain_.port())},
            {"{other_http}", fmt::format("http://other.test:{}", plain_.port())},
        };
        for (const auto& [name, value] : names)
            for (auto at = text.find(name); at != std::string::npos; at = text.find(name))
                text.replace(at, name.size(), value);
        return text;
    }
    void redirect_with(int status, const std::string& location) {
        std::lock_guard lock(mutex_);
        hop_status_ = status;
        hop_location_ = address(location);
    }
    // What both servers saw, the portal's requests first.
    std::vector<SeenRequest> seen() const {
        auto all = portal_.seen();
        for (auto& r : plain_.seen()) all.push_back(std::move(r));
        return all;
    }
    void forget() {
        portal_.forget();
        plain_.forget();
    }

    std::shared_ptr<HttpSession> session_;
    std::mutex mutex_;
    int hop_status_ = 0;
    std::string hop_location_;
    // Last, so that they stop before the members the portal's answer uses are destroyed.
    RecordingHttpServer portal_{(testing::test_ca_dir() / "server.pem").string(),
                                (testing::test_ca_dir() / "server.key").string()};
    RecordingHttpServer plain_;
};

// The token a redirect's address may take: a fresh one for every host but "other.test", so
// that the session's own rules (https only, only a request that carried one) are what decide.
std::optional<std::string> fresh_token_but_for_other(const std::string& url) {
    if (url.find("//other.test") != std::string::npos) return std::nullopt;
    return std::string("FRESH");
}

struct RedirectCase {
    const char* name;
    const char* method;
    const char* token_in;  // "params", "form", "url" or "" (no token)
    int status;
    const char* location;
    bool with_callback;
    // What reaches the redirect's address: no request at all when `method` is empty.
    const char* next_method;
    const char* next_host;  // "server.localhost", "other.localhost", "other.test"
    const char* next_body;  // the form that went on, without any token
    const char* next_token; // the token that went on, "" for none
};

TEST_F(HttpSessionRedirects, TheTokenAndTheFormGoOnlyWhereTheyMay) {
    const RedirectCase cases[] = {
        // Requests carrying the token in the query.
        {"GET to another host over http", "GET", "params", 302, "{other_http}/store?sig=1", true, "GET", "other.test",
         "", ""},
        {"GET from https to http on the portal's host, Location keeping the token", "GET", "url", 301,
         "{portal_http}/landing?token=SECRET&keep=1", true, "GET", "server.localhost", "", ""},
        {"GET to a trusted https host", "GET", "params", 302, "{files}/data?a=1", true, "GET", "other.localhost", "",
         "FRESH"},
        {"GET to a trusted https host without the callback", "GET", "params", 302, "{files}/data", false, "GET",
         "other.localhost", "", ""},
        {"GET to a relative address, Location naming another token", "GET", "url", 307, "/landing?token=OTHER", true,
         "GET", "server.localhost", "", "FRESH"},
        // Requests carrying the token in a form.
        {"POST 307 to another host", "POST", "form", 307, "{other_http}/collect", true, "", "", "", ""},
        {"POST 308 to another host over https", "POST", "form", 308, "{files}/collect", true, "", "", "", ""},
        {"POST 307 to http on the portal's host", "POST", "form", 307, "{portal_http}/collect", true, "", "", "", ""},
        {"PUT 302 to another host keeps its body, so it ends", "PUT", "form", 302, "{other_http}/collect", true, "", "",
         "", ""},
        {"POST 307 on the same address", "POST", "form", 307, "{portal}/landing", true, "POST", "server.localhost",
         "itemId=abc&f=json&token=FRESH", "FRESH"},
        {"POST 302 to another host goes on as a GET without the form", "POST", "form", 302, "{other_http}/result",
         true, "GET", "other.test", "", ""},
        {"POST 303 to the portal goes on as a GET", "POST", "form", 303, "{portal}/result", true, "GET",
         "server.localhost", "", "FRESH"},
        // Without a token: followed anywhere, the callback never consulted.
        {"token-free GET to another host over http", "GET", "", 301, "{other_http}/feed", true, "GET", "other.test",
         "", ""},
        {"token-free GET to a trusted host", "GET", "", 302, "{files}/feed", true, "GET", "other.localhost", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redirect_with(c.status, c.location);
        forget();
        HttpRequest req;
        req.method = c.method;
        req.url = address("{portal}/hop");
        const std::string where = c.token_in;
        if (where == "url") req.url += "?token=SECRET&f=json";
        if (where == "params") req.params = {{"f", "json"}, {"token", "SECRET"}};
        if (std::string(c.method) != "GET") req.form = {{"itemId", "abc"}, {"f", "json"}};
        if (where == "form") req.form.insert(req.form.begin() + 1, {"token", "SECRET"});
        req.headers = {{"Authorization", "Bearer SECRET"}};
        req.follow_redirects = true;
        if (c.with_callback) req.token_for_redirect = fresh_token_but_for_other;
        req.connect_timeout = 5;
        req.read_timeout = 5;

        std::optional<HttpResponse> answer;
        std::string error;
        try {
            answer = session_->request(req);
        } catch (const HttpError& e) {
            error = e.what();
        }
        const auto requests = seen();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().target.rfind("/hop", 0), 0u);
        const std::vector<SeenRequest> after(requests.begin() + 1, requests.end());
        for (const auto& r : after) {
            EXPECT_EQ(r.target.find("SECRET"), std::string::npos) << r.target;
            EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << r.body;
            EXPECT_EQ(r.authorization.empty(), r.host != "server.localhost:" + std::to_string(portal_.port()))
                << "credentials go on only to the same address: " << r.host;
        }
        if (!*c.next_method) {
            EXPECT_TRUE(after.empty()) << after.front().host << " " << after.front().target;
            EXPECT_FALSE(answer) << "a form is never resent to another address";
            EXPECT_NE(error.find(std::to_string(c.status)), std::string::npos) << error;
            EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
            EXPECT_EQ(error.find('?'), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(answer) << error;
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body.rfind("landed at ", 0), 0u) << answer->body;
        EXPECT_EQ(after[0].method, c.next_method);
        EXPECT_EQ(after[0].host.substr(0, after[0].host.find(':')), c.next_host);
        EXPECT_EQ(after[0].body, c.next_body);
        const auto query = after[0].target.find('?');
        const std::string sent = token_field(query == std::string::npos ? "" : after[0].target.substr(query + 1)) +
                                 token_field(after[0].body);
        EXPECT_EQ(sent, c.next_token) << after[0].target << " | " << after[0].body;
        const std::string last = *c.location == '/' ? address("{portal}") + c.location : address(c.location);
        EXPECT_EQ(answer->url.substr(0, answer->url.find('?')), last.substr(0, last.find('?')))
            << "the answer names the last address";
    }
}

TEST_F(HttpSessionRedirects, CallbacksSeeOnlyTheLastAnswer) {
    redirect_with(302, "{other_http}/file");
    std::vector<int> statuses;
    std::string body;
    HttpRequest req;
    req.url = address("{portal}/hop");
    req.follow_redirects = true;
    req.on_headers = [&](const HttpResponse& r) {
        statuses.push_back(r.status);
        return true;
    };
    req.on_data = [&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
    };
    const auto answer = session_->request(req);
    EXPECT_EQ(statuses, std::vector<int>{200});
    EXPECT_EQ(body, "landed at /file");
    EXPECT_EQ(answer.url, address("{other_http}/file"));
}

TEST_F(HttpSessionRedirects, EndlessAndUnreadableRedirectsEndTheRequest) {
    const struct {
        const char* name;
        const char* location;
        std::size_t requests;  // the first one included
        const char* message;
    } cases[] = {
        {"to itself", "/hop", HttpSession::kMaxRedirects + 1, "more than 10 redirects"},
        {"to another scheme", "ftp://server.localhost/file", 1, "not http or https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redirect_with(307, c.location);
        forget();
        HttpRequest req = get_with_secret(address("{portal}/hop"));
        req.read_timeout = 5;
        // Bounds the whole call: a lost hop cap ends in a time-out that fails the message check
        // instead of redirecting until the test runner gives up.
        req.total_timeout = 30;
        req.follow_redirects = true;
        const HttpError e = failure_of(*session_, req);
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("SECRET123"), std::string::npos) << e.what();
        EXPECT_EQ(seen().size(), c.requests);
    }
}

// --- TLS --------------------------------------------------------------------------------

class HttpSessionTls : public ::testing::Test {
protected:
    void SetUp() override {
        https_.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("pong", "text/plain");
        });
        https_.start();
    }
    void TearDown() override { set_default_ca_bundle(""); }
    std::string ca(const char* name) { return (testing::test_ca_dir() / name).string(); }

    LoopbackHttpServer https_{(testing::test_ca_dir() / "server.pem").string(),
                              (testing::test_ca_dir() / "server.key").string()};
};

TEST_F(HttpSessionTls, TrustsOnlyTheConfiguredAuthority) {
    auto session = setup_session(2);
    session->set_ca_bundle(ca("other-ca.pem"));
    const HttpError e = failure_of(*session, get_with_secret(https_.url("/ping")));
    EXPECT_EQ(e.kind(), HttpFailureKind::Tls) << e.what();
    EXPECT_EQ(std::string(e.what()).find("SECRET123"), std::string::npos);

    session->set_ca_bundle(ca("ca.pem"));
    EXPECT_EQ(session->get(https_.url("/ping")).body, "pong");

    // The name in the certificate is checked: a host name it does not carry fails.
    session->add_resolve("portal.example:" + std::to_string(https_.port()) + ":127.0.0.1");
    EXPECT_EQ(failure_of(*session, get_with_secret("https://portal.example:" + std::to_string(https_.port()) + "/ping"))
                  .kind(),
              HttpFailureKind::Tls);
}

TEST_F(HttpSessionTls, ProcessDefaultsReachNewSessions) {
    set_default_ca_bundle(ca("ca.pem"));
    add_default_resolve("defaults.maps.arcgis.com:" + std::to_string(https_.port()) + ":127.0.0.1");
    auto session = setup_session(2);
    EXPECT_EQ(session->get("https://defaults.maps.arcgis.com:" + std::to_string(https_.port()) + "/ping").body, "pong");
}

// --- proxies and threads ----------------------------------------------------------------

// The proxy variables a case sets, and none of the others, for its length.
class ScopedProxyEnvironment {
public:
    explicit ScopedProxyEnvironment(const std::vector<std::pair<std::string, std::string>>& set) {
        for (const char* name : kNames) ::unsetenv(name);
        for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedProxyEnvironment() {
        for (const char* name : kNames) ::unsetenv(name);
        set_configured_proxies({});
    }
    ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
    ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                             "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
};

// One rule for every session: its own mapping, else the run's configured proxy, else the
// environment's variables as curl reads them.
TEST_F(HttpSessionServed, TheOneProxyRuleDecidesEveryRequest) {
    testing::ForwardProxy proxy;
    const std::string via = proxy.url();
    using Env = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        Env env;
        std::map<std::string, std::string> configured, own;
        bool through_proxy;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, {}, {}, false},
        {"http_proxy", {{"http_proxy", via}}, {}, {}, true},
        {"HTTP_PROXY alone, which curl does not read", {{"HTTP_PROXY", via}}, {}, {}, false},
        {"all_proxy", {{"all_proxy", via}}, {}, {}, true},
        {"ALL_PROXY", {{"ALL_PROXY", via}}, {}, {}, true},
        {"an empty http_proxy hides all_proxy", {{"http_proxy", ""}, {"all_proxy", via}}, {}, {}, false},
        {"no_proxy naming the address", {{"http_proxy", via}, {"no_proxy", "example.org, 127.0.0.1"}}, {}, {}, false},
        {"NO_PROXY naming its range", {{"http_proxy", via}, {"NO_PROXY", "127.0.0.0/8"}}, {}, {}, false},
        {"no_proxy naming other hosts", {{"http_proxy", via}, {"no_proxy", "example.org,127.0.0.2"}}, {}, {}, true},
        {"the configured proxy, whatever no_proxy says", {{"no_proxy", "*"}}, {{"http", via}}, {}, true},
        {"the session's own mapping", {{"no_proxy", "*"}}, {}, {{"http", via}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedProxyEnvironment env(c.env);
        set_configured_proxies(c.configured);
        auto session = setup_session(2);
        if (!c.own.empty()) session->set_proxies(c.own);
        const auto seen_before = proxy.requests().size();
        EXPECT_EQ(session->get(http_.url("/echo")).body, "GET /echo");
        const auto seen = proxy.requests();
        EXPECT_EQ(seen.size() - seen_before, c.through_proxy ? 1u : 0u);
        if (c.through_proxy && seen.size() > seen_before) {
            EXPECT_EQ(seen.back(), "GET " + http_.url("/echo"));
        }
    }
    // A proxy that cannot be reached is a proxy failure, not the server's.
    const std::string dead = "http://127.0.0.1:" + std::to_string(testing::refused_port());
    ScopedProxyEnvironment env({{"http_proxy", dead}});
    auto session = setup_session(2);
    EXPECT_EQ(failure_of(*session, get_with_secret(http_.url("/echo"))).kind(), HttpFailureKind::Proxy);
}

TEST(ProxyRule, NoProxyListsMatchAsCurlMatchesThem) {
    struct Case {
        const char* list;
        const char* host;
        bool named;
    };
    const Case cases[] = {
        {"*", "portal.example.org", true},
        {"example.org", "portal.example.org", true},
        {".example.org", "portal.example.org", true},
        {"example.org", "example.org", true},
        {"EXAMPLE.org", "Portal.Example.ORG.", true},
        {"example.org", "notexample.org", false},
        {"portal.example.org", "example.org", false},
        {"localhost, 10.1.2.3", "10.1.2.3", true},
        {"localhost 10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"fd00::/8", "[fd12::1]", true},
        {"::1", "::1", true},
        {"127.0.0.1", "localhost", false},
        {"*.example.org", "portal.example.org", false},
        {"", "portal.example.org", false},
    };
    for (const auto& c : cases) EXPECT_EQ(no_proxy_names(c.list, c.host), c.named) << c.list << " / " << c.host;
}

TEST(HttpSessionThreads, ManyThreadsShareOneSessionAndReuseConnections) {
    LoopbackRawServer server(testing::serve_echo);  // keeps connections alive
    auto session = setup_session(8);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string q = std::to_string(t) + "-" + std::to_string(i);
                const auto r = session->get(server.url("/echo"), {{"n", q}});
                if (r.status == 200 && r.body == "GET /echo?n=" + q) ++good;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 160);
    // Never more transfer handles than threads, and each keeps its connection.
    EXPECT_LE(server.connections(), 8);
}

// A body the caller stopped at its headers is read to its end when little of it is left, so the
// next request reuses the connection; a long rest, or one that stops arriving, is cut instead,
// and the stopped request still answers what it has.
TEST(HttpSessionConnections, StoppedShortBodyKeepsItsConnection) {
    struct Case {
        const char* name;
        std::string answer;  // to the first request; the connection then stalls when `stall` is set
        bool stall;
        int connections;
    } cases[] = {
        {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'x'), false, 1},
        {"short chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2710\r\n" + std::string(10000, 'x') +
                                   "\r\n0\r\n\r\n", false, 1},
        {"long body", "HTTP/1.1 200 OK\r\nContent-Length: 4194304\r\n\r\n" + std::string(4 << 20, 'x'), false, 2},
        {"rest never comes", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + std::string(100, 'x'), true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> requests{0};
        LoopbackRawServer server([&](int fd, const std::atomic<bool>& stopping) {
            while (!stopping.load()) {
                if (testing::read_request_head(fd).empty()) return;  // closed by the peer
                const bool first = requests++ == 0;
                if (!testing::send_all(fd, first ? std::string_view(c.answer) : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
                    return;
                if (first && c.stall) return testing::stall(fd, stopping);
            }
        });
        HttpSession session(1);
        HttpRequest stopped;
        stopped.url = server.url("/f");
        stopped.on_headers = [](const HttpResponse&) { return false; };
        // A rest that never comes is given up after the session's drain patience (a second):
        // decided by a bound ten times that, wide enough for a loaded machine. The abort is only
        // a backstop, so that a lost patience fails here instead of hanging on the stalled server.
        const auto start = std::chrono::steady_clock::now();
        stopped.should_abort = [start] { return seconds_since(start) > 20; };
        const auto r = session.request(stopped);
        EXPECT_LT(seconds_since(start), 10.0);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body.empty());
        EXPECT_EQ(session.get(server.url("/next")).body, "ok");
        EXPECT_EQ(server.connections(), c.connections);
    }
}

// --- the failure line -------------------------------------------------------------------

struct Lines : logging::Handler {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    void emit(const logging::LogRecord& r) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(r.level, r.message);
    }
};

TEST(LogHttpFailure, OneRedactedWarningLine) {
    auto& logger = logging::get_logger("test.http_failure");
    auto lines = std::make_shared<Lines>();
    logger.add_handler(lines);

    HttpResponse response;
    response.status = 500;
    response.body = R"({"token": "SECRET1", "message": "boom)" + std::string("\n") + std::string(400, 'z') + "}";
    const HttpError error(HttpFailureKind::ReadTimeout, "Read timed out: GET https://h/x: no data for 30 s");
    log_http_failure(logger, "is_token_valid:non_200",
                     {.method = "GET", .url = "https://h/sharing/rest?f=json&token=SECRET2", .response = &response,
                      .exception = &error, .elapsed_s = 1.5});
    log_http_failure(logger, "diagnose_password_failure:network");

    ASSERT_EQ(lines->lines.size(), 2u);
    const auto& [level, line] = lines->lines[0];
    EXPECT_EQ(level, logging::WARNING);
    EXPECT_EQ(line.rfind("HTTP failure [is_token_valid:non_200]: GET https://h/sharing/rest?f=json&token=<redacted> "
                         "status=500 elapsed=1.50s body='{\"token\": \"<redacted>\", \"message\": \"boom ",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find("...' error=HttpError(read_timeout): Read timed out"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET"), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(lines->lines[1].second, "HTTP failure [diagnose_password_failure:network]:");
    logger.remove_handler(lines);
}

}  // namespace
}  // namespace vellumir
