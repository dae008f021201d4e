// URL and token rules, target locks and claims, and the readers of bodies saved in place of
// data.

#include "companions/runtime/clock.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"
#include "download/download_fixture.hpp"
#include "support/live_blocks.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"
#include "support/unprivileged.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace vellumir;
using namespace vellumir::testing;
using namespace vellumir::download;
using namespace vellumir::download::detail;

namespace {

// Exercises the download helpers directly, mostly by tables of inputs and expected results that a
// loop walks, naming the failing input. The URL tests work on plain strings, the size probe talks
// to a loopback server, and the lock, claim and body tests use real files in a temporary folder.
// Claims depend on call order, because a claim is judged against what an earlier call recorded for
// the same path. The body tests rewrite one file before a call, since the analysis may delete it.
TEST(DownloadUrls, TokenGoesOnlyToThePortalsHostsOverHttps) {
    // Host comparison ignores letter case and port, and plain http is refused even on the portal's
    // own host. A portal under arcgis.com also covers its sibling hosts, so services3.arcgis.com
    // passes for myorg.maps.arcgis.com but not for gis.example.org. The match needs a dot
    // boundary: evilarcgis.com merely ends in the same letters. Blob storage gets no token even
    // when it equals the portal's host.
    struct Case {
        std::string url, portal;
        bool expected;
    } cases[] = {
        {"https://gis.example.org/portal/sharing/x", "https://GIS.example.org/portal", true},
        {"https://gis.example.org:7443/x", "https://gis.example.org/portal", true},
        {"http://gis.example.org/x", "https://gis.example.org/portal", false},
        {"https://other.example.org/x", "https://gis.example.org/portal", false},
        {"https://services3.arcgis.com/x", "https://myorg.maps.arcgis.com", true},
        {"https://services3.arcgis.com/x", "https://gis.example.org/portal", false},
        {"https://evilarcgis.com/x", "https://myorg.maps.arcgis.com", false},
        {"https://acct.blob.core.windows.net/c/x", "https://acct.blob.core.windows.net", false},
        {"https://bucket.s3.amazonaws.com/x", "https://myorg.maps.arcgis.com", false},
        {"/relative/path", "/other", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_should_add_token(c.url, c.portal), c.expected) << c.url;
}

TEST(DownloadUrls, RebuildPutsExactlyOneTokenLast) {
    // Parameter names are matched with case here: `token=old` is dropped while `Token=x` stays.
    // Parameters with no value (`b=` and bare `c`) disappear, repeated ones keep their order, and
    // the fragment stays behind the new token. The query is decoded and encoded again, so %FF,
    // which is not valid UTF-8, returns as the replacement character %EF%BF%BD.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"https://h/p", "https://h/p?token=T"},
        {"https://h/p?token=old&f=json", "https://h/p?f=json&token=T"},
        {"https://h/p?a=1&b=&c&a=2&Token=x", "https://h/p?a=1&a=2&Token=x&token=T"},
        {"https://h/p?q=a+b%2Fc#frag", "https://h/p?q=a+b%2Fc&token=T#frag"},
        {"https://h/p;v=1?x=%FF", "https://h/p;v=1?x=%EF%BF%BD&token=T"},
    };
    for (const auto& c : cases) EXPECT_EQ(_rebuild_url_with_token(c.in, "T"), c.out) << c.in;
}

TEST(DownloadUrls, SanitizeRedactsEveryTokenValue) {
    // Unlike the rebuild, redaction ignores case and writes the name back in lower case.
    EXPECT_EQ(_sanitize_url("https://h/p?TOKEN=abc&x=1&token=def"), "https://h/p?token=<redacted>&x=1&token=<redacted>");
    // The name must match whole, so `mytoken` is left alone, and an empty value has nothing to
    // redact.
    EXPECT_EQ(_sanitize_url("https://h/p?mytoken=abc&token="), "https://h/p?mytoken=abc&token=");
    EXPECT_EQ(_sanitize_url("https://h/p?x=1&token= a&token=b c"), "https://h/p?x=1&token= a&token=<redacted> c");
    // A value as long as a server may send: redacted without running out of stack.
    EXPECT_EQ(_sanitize_url("https://h/p?token=" + std::string(200000, 'a') + "&x=1"), "https://h/p?token=<redacted>&x=1");
    // A renewed token must not make the same export look like another one, or its partial file
    // could not be resumed.
    EXPECT_EQ(_download_identity("https://h/p?token=a"), _download_identity("https://h/p?token=b"));
    // The token's position still counts: the identity hides the value but does not drop or reorder
    // parameters.
    EXPECT_NE(_download_identity("https://h/p?token=a&x=1"), _download_identity("https://h/p?x=1&token=a"));
}

// The total size from a one-byte range answer when the HEAD states none; the header is the
// server's, and long runs of digits or blanks are read without running out of stack.
TEST(DownloadProbe, TotalSizeFromTheContentRange) {
    struct Case {
        std::string range;
        std::optional<std::uint64_t> total;
    } cases[] = {
        {"bytes 0-0/1234", 1234},
        {"bytes 0-0/ 1234 ", 1234},
        {"bytes 0-0/*", std::nullopt},
        {"bytes 0-0/12345678901234567890", std::nullopt},  // more than an unsigned 64-bit count holds
        {"bytes 0-0/" + std::string(60000, '7'), std::nullopt},
        {"bytes 0-0/" + std::string(60000, ' ') + "42", 42},
    };
    for (const auto& c : cases) {
        // Two of the ranges are 60,000 characters and more, so the trace is cut to keep a failure
        // readable.
        SCOPED_TRACE(c.range.substr(0, 40));
        LoopbackHttpServer server;
        // In httplib a Get route also answers HEAD requests, which is why the handler looks at the
        // method.
        server.server().Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "HEAD") {
                res.status = 405;  // no length from the HEAD: the probe asks for one byte
                return;
            }
            res.status = 206;
            res.set_header("Content-Range", c.range);
            res.set_content("x", "application/octet-stream");
        });
        server.start();
        EXPECT_EQ(probe_total_size(server.url("/f"), nullptr), c.total);
    }
}

TEST(DownloadUrls, CloudUrls) {
    EXPECT_TRUE(_is_cloud_url("https://bucket.s3.amazonaws.com/x"));
    // The word azure in the path is enough; the host need not be a cloud host.
    EXPECT_TRUE(_is_cloud_url("https://h/azure/x"));
    EXPECT_TRUE(_is_cloud_url("https://acct.blob.core.windows.net/x"));
    // A regional S3 host does not count, because the region stands between `s3` and
    // `amazonaws.com`.
    EXPECT_FALSE(_is_cloud_url("https://bucket.s3.us-west-2.amazonaws.com/x"));
}

TEST(DownloadTargetLocks, CaseAndSlashFormsShareOneLockButNotOneIdentity) {
    // The lock key folds case, turns backslashes into slashes and resolves `//` and `..`, so
    // /tmp/x//y/../z.zip becomes the same key as /TMP/X/z.zip.
    EXPECT_EQ(_lock_key("C:\\Backups\\A.zip"), _lock_key("c:/backups/a.zip"));
    EXPECT_EQ(_lock_key("/tmp/x//y/../z.zip"), _lock_key("/TMP/X/z.zip"));
    // Identity keeps case, since a case-sensitive file system holds these as two files; sharing a
    // lock costs them at most a wait.
    EXPECT_NE(_identity_key("/tmp/A.zip"), _identity_key("/tmp/a.zip"));
}

TEST(DownloadTargetLocks, BoundedWaitGivesUpAndReentranceIsImmediate) {
    // The 30-second wait below passes on this fake clock, so the test does not really sleep that
    // long.
    ScopedFakeClock clock;
    TempDir dir;
    const std::string path = (dir / "t.zip").string();
    auto held = download_target_lock(path);
    {
        auto again = download_target_lock(path, 0.0);  // same thread: re-entrant
        EXPECT_TRUE(again.acquired());
        EXPECT_EQ(_target_lock_users(path), 2);
    }
    bool acquired = true;
    int users_inside = 0;
    // A second thread is needed because this one would simply re-enter its own lock. `acquired`
    // starts as true so that an attempt that never reported would fail the test.
    std::thread other([&] {
        auto attempt = download_target_lock(path, 30.0);
        acquired = attempt.acquired();
        users_inside = _target_lock_users(path);
    });
    // Joining first makes the plain variables written by the thread readable here.
    other.join();
    EXPECT_FALSE(acquired);
    // An attempt that timed out still counts as a user while its object lives: the holder plus the
    // attempt make 2, and the count is back to 1 once the thread has ended.
    EXPECT_EQ(users_inside, 2);
    EXPECT_EQ(_target_lock_users(path), 1);
    EXPECT_GE(clock->total_slept(), 30.0);
}

TEST(DownloadTargetLocks, AnErrorInsideTheScopeLeavesNoEntry) {
    TempDir dir;
    const std::string path = (dir / "e.zip").string();
    // The lock is taken inside the statement, so unwinding destroys it before the count is read.
    EXPECT_THROW(
        {
            auto scope = download_target_lock(path);
            throw std::runtime_error("boom");
        },
        std::runtime_error);
    EXPECT_EQ(_target_lock_users(path), 0);
}

TEST(DownloadClaims, ForeignPartialFilesAreDiscardedOwnOnesResumed) {
    ScopedLogCapture logs;
    TempDir dir;
    const std::string path = (dir / "c.zip").string();
    write_file(path, "left by someone else");
    // Nothing is recorded for this path yet, so the file already there counts as foreign. True
    // means the caller may download, whether or not a file was removed.
    EXPECT_TRUE(_claim_download_target("https://h/a?token=1", path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(logs->has("Discarded a partial file left by a different export before re-downloading (prevents "
                          "splicing two archives): " + path));
    write_file(path, "my own partial");
    EXPECT_TRUE(_claim_download_target("https://h/a?token=2", path));  // same export, new token
    EXPECT_EQ(read_file(path), "my own partial");
    EXPECT_TRUE(_claim_download_target("https://h/b", path));          // another export
    EXPECT_FALSE(fs::exists(path));
    write_file(path, "");
    // A third export claims the path, but an empty file has no bytes that could be spliced into
    // the new archive.
    EXPECT_TRUE(_claim_download_target("https://h/c", path));
    EXPECT_TRUE(fs::exists(path));  // an empty file stays
}

// The record of claimed paths keeps an entry for every file a run downloads, to the end of the
// process: each entry is a small fixed size, however long the path and the address are. The
// record starts empty here, so its growth in the window is the same in any repetition.
TEST(DownloadClaims, EachClaimedPathIsRecordedInAFixedSmallSize) {
    const ScopedClaimRecord own_record;
    TempDir dir;
    // The folder names alone add 131 characters, so a record that stored the path as text would
    // exceed the 128-byte limit.
    const fs::path folder = dir / "Backup of a large organization" / std::string(100, 'f');
    fs::create_directories(folder);
    const std::string url = "https://portal.example.com/sharing/rest/content/items/" + std::string(32, 'a') + "/data?v=";
    constexpr int kClaims = 1000;
    // The paths are built before the first reading so that their own memory is not counted as the
    // record's.
    std::vector<std::string> paths;
    for (int i = 0; i < kClaims; ++i) paths.push_back((folder / ("item " + std::to_string(i) + ".zip")).string());
    const long long before = live_bytes;
    for (int i = 0; i < kClaims; ++i) ASSERT_TRUE(_claim_download_target(url + std::to_string(i), paths[i]));
    // An average over 1000 claims spreads the occasional growth of the container: the total must
    // stay under 128,000 bytes.
    EXPECT_LT((live_bytes - before) / kClaims, 128) << "bytes held per claimed path";
    // Still one record per path and export: the same export resumes, another does not.
    write_file(paths[7], "partial");
    // Path 7 was claimed above with the address ending in 7, so this is the same export; the
    // address ending in 8 is another.
    EXPECT_TRUE(_claim_download_target(url + "7", paths[7]));
    EXPECT_TRUE(fs::exists(paths[7]));
    EXPECT_TRUE(_claim_download_target(url + "8", paths[7]));
    EXPECT_FALSE(fs::exists(paths[7]));
}

TEST(DownloadClaims, UndeletableForeignFileRefusesTheClaim) {
    // Root ignores permission bits and could delete the file anyway, so the body needs an ordinary
    // user's rights.
    EXPECT_TRUE(vellumir::testing::run_unprivileged([] {
        TempDir dir;
        fs::create_directories(dir / "ro");
        const std::string path = (dir / "ro" / "x.zip").string();
        write_file(path, "foreign");
        // Deleting a file needs write permission on its folder; read and execute still let the
        // existence check work.
        fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(_claim_download_target("https://h/z", path));
        EXPECT_TRUE(fs::exists(path)) << "the foreign file stays";
        // Write permission comes back so that the temporary folder can be removed.
        fs::permissions(dir / "ro", fs::perms::owner_all);
    }));
}

TEST(DownloadBodies, JsonSummaries) {
    TempDir dir;
    // A code of 0 is left out, and a detail that is an object is printed with single quotes.
    // Without an error or status the keys are listed, skipping `f` and stopping after six, so `h`
    // is missing from the seven-key case. A byte order mark, an array or an empty object gives no
    // summary.
    struct Case {
        std::string body;
        std::optional<std::string> summary;
    } cases[] = {
        {R"({"error": {"code": 400, "message": "Invalid URL", "details": ["a", "b"]}})", "code 400; Invalid URL; details: a; b"},
        {R"({"error": {"code": 0, "description": "Gone", "details": [{"k": 1}]}})", "Gone; details: {'k': 1}"},
        {R"({"status": "Failed", "statusMessage": "Job expired"})", "status=Failed; Job expired"},
        {R"({"status": "ERROR"})", "status=ERROR"},
        {R"({"f": "json", "id": 1})", "JSON with keys: id"},
        {R"({"resultUrl": null, "responseUrl": "https://x"})", "JSON with keys: resultUrl, responseUrl"},
        {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"g":6,"h":7})", "JSON with keys: a, b, c, d, e, g"},
        {"\xEF\xBB\xBF{\"a\": 1}", std::nullopt},
        {"[1, 2]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir / "s.json", c.body);
        EXPECT_EQ(_extract_json_info((dir / "s.json").string()), c.summary) << c.body;
    }
}

TEST(DownloadBodies, RedirectsAndVerdicts) {
    TempDir dir;
    const std::string p = (dir / "r.zip").string();
    // The verdict is text with three values: "true", "false" and "permissions". An `output` object
    // with an empty `outputUrl` ends the search although `responseUrl` is set, while an `output`
    // that is a string is passed over. A redirect must be an absolute address. The file stays for
    // an empty body and for one that starts like a zip archive.
    struct Case {
        std::string body;
        std::string unrecoverable;
        std::optional<std::string> redirect;
        bool file_stays;
    } cases[] = {
        {"", "false", std::nullopt, true},
        {R"({"resultUrl": "https://s/x"})", "false", "https://s/x", false},
        {R"({"output": {"outputUrl": ["https://s/1", "https://s/2"]}})", "false", "https://s/1", false},
        {R"({"output": {"outputUrl": []}, "responseUrl": "https://s/r"})", "true", std::nullopt, false},
        {R"({"output": "x", "responseUrl": "https://s/r"})", "false", "https://s/r", false},
        {R"({"resultUrl": 5})", "true", std::nullopt, false},
        {R"({"resultUrl": "/relative"})", "true", std::nullopt, false},
        {R"({"error": {"code": 403, "message": "User does not have permissions"}})", "true", std::nullopt, false},
        {"You DO NOT HAVE PERMISSIONS <html>", "permissions", std::nullopt, false},
        {"<html><head><title>ArcGIS REST Services Directory</title>", "true", std::nullopt, false},
        {"junk with ExportItemId inside", "true", std::nullopt, false},
        {"PK\x03\x04 truncated archive bytes", "false", std::nullopt, true},
    };
    for (const auto& c : cases) {
        write_file(p, c.body);
        auto [unrec, redirect] = _handle_invalid_zip(p);
        EXPECT_EQ(unrec, c.unrecoverable) << c.body;
        EXPECT_EQ(redirect, c.redirect) << c.body;
        EXPECT_EQ(fs::exists(p), c.file_stays) << c.body;
    }
    fs::remove(p);
    EXPECT_EQ(_handle_invalid_zip(p).first, "true");  // vanished: the analysis failed
}

TEST(DownloadBodies, ErrorBodyTest) {
    TempDir dir;
    const std::string p = (dir / "b").string();
    // A JSON body counts when `error` is an object and the sole key; a sibling such as `id` makes
    // it data. Leading blanks and a byte order mark are skipped, but an XML declaration before
    // `<html>` is not. The error with a 3000-character message is not recognized.
    struct Case {
        std::string body;
        bool expected;
    } cases[] = {
        {R"({"error": {"code": 429}})", true},
        {R"(  {"error": {"message": "x", "details": []}})", true},
        {R"({"error": {"code": 429}, "id": 1})", false},
        {R"({"error": "text"})", false},
        {"\xEF\xBB\xBF\r\n<!DOCTYPE HTML><html>", true},
        {"<?xml version=\"1.0\"?><html>", false},
        {"plain data", false},
        {"", false},
        {"{\"error\": {\"code\": 1, \"message\": \"" + std::string(3000, 'x') + "\"}}", false},
    };
    for (const auto& c : cases) {
        write_file(p, c.body);
        EXPECT_EQ(_looks_like_error_body(p), c.expected) << c.body.substr(0, 60);
    }
    // A missing file is no error body, whereas `_handle_invalid_zip` answers "true" for one.
    EXPECT_FALSE(_looks_like_error_body((dir / "missing").string()));
}

}  // namespace
