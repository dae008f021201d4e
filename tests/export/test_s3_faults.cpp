// The S3 destination through a proxy that spoils chosen requests: what a file survives, when it
// gives up, how long it waits (on the fake clock), what a retry sends again, a cancel half-way
// through a file, and what the signed requests carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "companions/files/s3_backend.hpp"
#include "companions/runtime/clock.hpp"
#include "export/sigv4_check.hpp"
#include "support/fault_proxy.hpp"
#include "support/log_capture.hpp"
#include "support/storage_emulators.hpp"
#include "support/test_env.hpp"

namespace vellumir {
namespace {

namespace fs = std::filesystem;
using testing::FaultProxy;
using testing::FaultRule;
using testing::ProxyFault;
using testing::S3Emulator;
using testing::TempDir;

// A FaultProxy stands between the backend and the emulator. A rule picks requests by a piece of
// text, from a given match on and for a given number of matches, and spoils them. The tests then
// look from three sides: the answer and last_upload_failures show what the backend reports, the
// proxy's recorded requests how often it tried, and the emulator what really arrived. Rules have
// to be added before the upload they are meant for, and so does ScopedFakeClock, which adds up the
// back-off as a number instead of letting it take time.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// The emulator lasts for a whole test, while prepare() can swap the proxy and the folder between
// cases. backend() reads the proxy's address when it is called, so it has to be called after the
// prepare() it belongs to.
class S3FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELLUMIR_REQUIRE_EMULATORS();
        s3_ = std::make_unique<S3Emulator>();
        prepare("Backup_2026-12-14_10-00-00");
    }
    // A fresh proxy and a backup folder of six small files.
    void prepare(const std::string& folder_name) {
        // A new proxy has no rules and no recorded requests, so the counts in a case start at
        // zero.
        proxy_ = std::make_unique<FaultProxy>(s3_->port());
        folder_ = root_.path() / folder_name;
        for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"})
            write(name, std::string("content of ") + name);
    }
    void write(const std::string& relative, const std::string& content) {
        fs::create_directories((folder_ / fs::u8path(relative)).parent_path());
        std::ofstream(folder_ / fs::u8path(relative), std::ios::binary) << content;
    }
    // Both size limits are overwritten whatever policy is passed; its other fields are kept. 5 MiB
    // is the smallest size S3 allows for a part other than the last, so a 12 MiB file goes as
    // parts of 5, 5 and 2 MiB.
    S3Backend backend(cloud::TransferPolicy policy = {}) {
        policy.single_put_limit = 5 * cloud::kMiB;
        policy.part_size = 5 * cloud::kMiB;
        S3Settings settings;
        settings.bucket = s3_->bucket();
        settings.endpoint = proxy_->url();
        settings.access_key = Secret(S3Emulator::kAccessKey);
        settings.secret_key = Secret(S3Emulator::kSecretKey);
        return S3Backend(settings, policy);
    }
    std::string name() const { return folder_.filename().string(); }

    TempDir root_{"vellumir-s3-faults"};
    std::unique_ptr<S3Emulator> s3_;
    std::unique_ptr<FaultProxy> proxy_;
    fs::path folder_;
};

TEST_F(S3FaultTest, FailuresUpToTheLastAttemptArriveAndOneMoreGivesUp) {
    struct Case {
        const char* what;
        FaultRule rule;
        const char* answer;
        double slept;  // seconds on the fake clock
    };
    // Ten attempts have nine waits between them: 1+2+4+8+16 and then four at the ceiling of 30,
    // 151 seconds in all. The tenth 503 adds none, because nothing follows the last attempt. A
    // Retry-After of 7 outweighs the first back-off of 1, and 3600 is cut to 300.
    const Case cases[] = {
        {"nine 503s", {"c.txt", 1, 9, ProxyFault::Unavailable, {}}, "success", 1 + 2 + 4 + 8 + 16 + 30 * 4},
        {"ten 503s", {"c.txt", 1, 10, ProxyFault::Unavailable, {}},
         "Failed to upload 1 of 6 files after retries", 1 + 2 + 4 + 8 + 16 + 30 * 4},
        {"Retry-After", {"c.txt", 1, 1, ProxyFault::Unavailable, 7}, "success", 7},
        {"Retry-After capped", {"c.txt", 1, 1, ProxyFault::Unavailable, 3600}, "success", 300},
        // The store's wait is a floor under the back-off: "0" does not spend the tries at once.
        {"Retry-After 0", {"c.txt", 1, 3, ProxyFault::Unavailable, 0}, "success", 1 + 2 + 4},
        {"dropped twice", {"c.txt", 1, 2, ProxyFault::Drop, {}}, "success", 1 + 2},
        {"answer cut short", {"c.txt", 1, 1, ProxyFault::Cut, {}}, "success", 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name per case, because the emulator keeps earlier objects and an old c.txt would
        // hide a failed upload.
        prepare("Backup_2026-12-14_10-00-0" + std::to_string(n++));
        proxy_->add(c.rule);
        ScopedFakeClock clock;
        auto s3 = backend();
        EXPECT_EQ(s3.upload(folder_.string(), name(), {}), c.answer);
        // An exact sum is expected, so the back-off has no random share.
        EXPECT_DOUBLE_EQ(clock->total_slept(), c.slept);
        for (const char* file : {"a.txt", "b.txt", "d.txt", "e.txt", "f.txt"})
            EXPECT_EQ(s3_->get_object(name() + "/" + file), std::string("content of ") + file);
        if (std::string(c.answer) == "success") {
            EXPECT_EQ(s3_->get_object(name() + "/c.txt"), "content of c.txt");
        } else {
            EXPECT_EQ(s3_->get_object(name() + "/c.txt"), std::nullopt);
            ASSERT_EQ(s3.last_upload_failures.size(), 1u);
            EXPECT_EQ(s3.last_upload_failures[0].first, "c.txt");
            EXPECT_EQ(s3.last_upload_failures[0].second, "c.txt: HTTP 503 SlowDown: Please reduce your request rate.");
        }
    }
}

TEST_F(S3FaultTest, AStalledRequestTimesOutAndIsSentAgain) {
    proxy_->add({"c.txt", 1, 1, ProxyFault::Stall, {}});
    ScopedFakeClock clock;
    cloud::TransferPolicy policy;
    policy.read_timeout = 0.3;
    auto s3 = backend(policy);
    EXPECT_EQ(s3.upload(folder_.string(), name(), {}), "success");
    EXPECT_EQ(s3_->get_object(name() + "/c.txt"), "content of c.txt");
    EXPECT_EQ(count_containing(proxy_->requests(), "/c.txt"), 2u);
}

TEST_F(S3FaultTest, OneFileThatAlwaysFailsIsTheOnlyOneNamed) {
    fs::remove_all(folder_);
    write("only.zip", "PK");
    // The rule matches the remote name, since only.zip is stored under the backup's name; the
    // answer still names the local file. A count of 100 outlasts the ten attempts.
    proxy_->add({name() + ".zip", 1, 100, ProxyFault::Unavailable, {}});
    ScopedFakeClock clock;
    auto s3 = backend();
    UploadOptions options;
    options.zip_mode = true;
    EXPECT_EQ(s3.upload((folder_ / "only.zip").string(), name(), options),
              "Upload failed: only.zip: HTTP 503 SlowDown: Please reduce your request rate.");
    EXPECT_EQ(count_containing(proxy_->requests(), name() + ".zip"), 10u) << "ten attempts per file";
}

TEST_F(S3FaultTest, ARetrySendsOnlyThePartsTheStoreHasNotAcknowledged) {
    std::string big(12 * cloud::kMiB, '\0');
    // The pattern repeats every 251 bytes, which does not divide 5 MiB: part 1 starts with byte 0
    // and part 2 with 243, so parts swapped or sent twice would fail the comparison below.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
    write("big.bin", big);
    proxy_->add({"partNumber=2&", 1, 3, ProxyFault::Unavailable, {}});
    ScopedFakeClock clock;
    auto s3 = backend();
    ASSERT_EQ(s3.upload(folder_.string(), name(), {}), "success");
    const auto requests = proxy_->requests();
    EXPECT_EQ(count_containing(requests, "?uploads="), 1u);
    EXPECT_EQ(count_containing(requests, "partNumber=1&"), 1u);
    // Three 503s and the attempt that gets through. Parts 1 and 3 and the request that opens the
    // upload are not repeated.
    EXPECT_EQ(count_containing(requests, "partNumber=2&"), 4u);
    EXPECT_EQ(count_containing(requests, "partNumber=3&"), 1u);
    EXPECT_EQ(count_containing(requests, "partNumber=4&"), 0u);
    EXPECT_TRUE(s3_->get_object(name() + "/big.bin") == big);
}

TEST_F(S3FaultTest, ACancelBetweenPartsAbortsTheMultipartUpload) {
    std::string big(12 * cloud::kMiB, 'x');
    write("big.bin", big);
    auto s3 = backend();
    UploadOptions options;
    // The user cancels once the first part has gone.
    options.cancel_check = [this] { return count_containing(proxy_->requests(), "partNumber=1&") > 0; };
    EXPECT_EQ(s3.upload(folder_.string(), name(), options), "Upload cancelled by user");
    const auto requests = proxy_->requests();
    ASSERT_EQ(count_containing(requests, "?uploads="), 1u);
    EXPECT_EQ(count_containing(requests, "partNumber=2&"), 0u);
    // The abort names the upload the store created.
    const auto part = std::find_if(requests.begin(), requests.end(),
                                   [](const std::string& l) { return l.find("partNumber=1&") != std::string::npos; });
    ASSERT_NE(part, requests.end());
    // Cuts from uploadId= to the end of the line. The DELETE below has to contain exactly this
    // text, so an abort of some other upload would not count.
    const std::string upload_id = part->substr(part->find("uploadId="));
    EXPECT_EQ(count_containing(requests, "DELETE /backups/" + name() + "/big.bin?" + upload_id), 1u);
    // Parts already received don't form an object until the upload is completed.
    EXPECT_EQ(s3_->get_object(name() + "/big.bin"), std::nullopt);
    EXPECT_EQ(count_containing(requests, "/f.txt"), 0u) << "nothing is sent after a cancel";
}

// A store that fails every write fails the next file as well: the upload ends after three files
// that used up their tries, or at the first refusal no retry mends, and names every file it did
// not send.
TEST_F(S3FaultTest, AnUploadThatCannotSucceedEndsAndNamesEveryFileNotSent) {
    const FaultRule all_500{"PUT", 1, 1000, ProxyFault::Unavailable, {}, 500, "InternalError", "Internal error."};
    auto failing = [](const char* file) {
        return FaultRule{file, 1, 1000, ProxyFault::Unavailable, {}, 500, "InternalError", "Internal error."};
    };
    struct Case {
        const char* what;
        std::vector<FaultRule> rules;
        bool missing_bucket;
        std::size_t puts;                 // PUT requests that reached the proxy
        std::vector<std::string> stored;  // files the store holds afterwards
        std::string answer;               // its start
        std::string stop;                 // in the answer; empty: every file was tried
    };
    // At ten attempts a file, three failing files make 30 PUTs and a refusal just 1. With a.txt
    // stored first it is 1 + 30 = 31, and b.txt to f.txt are the 5 that failed, e.txt and f.txt
    // unsent. In the last case c.txt arrives after two failures and starts the row again: 10 + 10
    // + 4 = 24.
    const Case cases[] = {
        {"every PUT answers 500", {all_500}, false, 30, {}, "Upload failed: a.txt: HTTP 500 InternalError",
         "(stopped: 3 files in a row used up their retries; none of 6 files sent)"},
        {"a refusal", {{"PUT", 1, 1000, ProxyFault::Unavailable, {}, 403, "AccessDenied", "Access Denied"}}, false, 1, {},
         "Upload failed: a.txt: HTTP 403 AccessDenied", "(stopped: the store refused a.txt with HTTP 403"},
        {"a bucket that is not there", {}, true, 1, {}, "Upload failed: a.txt: HTTP 404",
         "(stopped: the store refused a.txt with HTTP 404"},
        {"three in a row after one arrived", {failing("b.txt"), failing("c.txt"), failing("d.txt")}, false, 31, {"a.txt"},
         "Failed to upload 5 of 6 files (stopped: 3 files in a row used up their retries)", ""},
        {"two in a row, then one arrives", {failing("a.txt"), failing("b.txt")}, false, 24,
         {"c.txt", "d.txt", "e.txt", "f.txt"}, "Failed to upload 2 of 6 files after retries", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prepare("Backup_2026-12-14_10-10-0" + std::to_string(n++));
        for (const auto& rule : c.rules) proxy_->add(rule);
        ScopedFakeClock clock;
        vellumir::testing::ScopedLogCapture log;
        cloud::TransferPolicy policy;
        policy.single_put_limit = 5 * cloud::kMiB;
        // Built by hand because backend() takes the emulator's own bucket, and one case needs a
        // bucket that isn't there.
        S3Settings settings;
        settings.bucket = c.missing_bucket ? "no-such-bucket" : s3_->bucket();
        settings.endpoint = proxy_->url();
        settings.access_key = Secret(S3Emulator::kAccessKey);
        settings.secret_key = Secret(S3Emulator::kSecretKey);
        S3Backend s3(settings, policy);
        const std::string answer = s3.upload(folder_.string(), name(), {});
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        EXPECT_NE(answer.find(c.stop), std::string::npos) << answer;
        // The files are small enough for a single PUT, so each attempt counts once.
        EXPECT_EQ(count_containing(proxy_->requests(), "PUT "), c.puts);
        for (const char* file : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"}) {
            const bool stored = std::find(c.stored.begin(), c.stored.end(), file) != c.stored.end();
            if (!c.missing_bucket) {
                EXPECT_EQ(s3_->get_object(name() + "/" + file).has_value(), stored) << file;
            }
            // Every file that did not arrive is named, with why.
            const auto named = std::count_if(s3.last_upload_failures.begin(), s3.last_upload_failures.end(),
                                             [&](const auto& f) { return f.first == file; });
            // Exactly one entry for a file that failed, so a file given up on is not listed again
            // when the upload stops.
            EXPECT_EQ(named, stored ? 0 : 1) << file;
        }
        if (!c.stop.empty()) {
            EXPECT_TRUE(log->has("S3 upload stopped: ", logging::ERROR)) << log->all();
        }
    }
}

// A stop in the middle of a part does not wait for it: the request is abandoned (no time-out, no
// retry) and the multipart upload aborted.
TEST_F(S3FaultTest, AStopAbandonsThePartUnderWayAndAbortsTheUpload) {
    std::string big(12 * cloud::kMiB, 'x');
    write("big.bin", big);
    proxy_->add({"partNumber=2&", 1, 1, ProxyFault::Stall, {}});
    vellumir::testing::ScopedLogCapture log;
    cloud::TransferPolicy policy;
    // With 60 seconds the time-out can't be what ends the stalled part: it is the cancel check,
    // true as soon as the proxy has recorded the request, that does.
    policy.read_timeout = 60;
    auto s3 = backend(policy);
    UploadOptions options;
    options.cancel_check = [this] { return count_containing(proxy_->requests(), "partNumber=2&") > 0; };
    EXPECT_EQ(s3.upload(folder_.string(), name(), options), "Upload cancelled by user");
    EXPECT_FALSE(log->has("retrying")) << log->all();
    const auto requests = proxy_->requests();
    EXPECT_EQ(count_containing(requests, "partNumber=2&"), 1u);
    EXPECT_EQ(count_containing(requests, "partNumber=3&"), 0u);
    EXPECT_EQ(count_containing(requests, "DELETE /backups/" + name() + "/big.bin?uploadId="), 1u);
    // Files go in name order, so c.txt comes after big.bin and is not begun.
    EXPECT_EQ(count_containing(requests, "/c.txt"), 0u);
    EXPECT_EQ(s3_->get_object(name() + "/big.bin"), std::nullopt);
}

TEST_F(S3FaultTest, EverySignedRequestIsOneTheServiceWouldAccept) {
    // Spaces, &, +, =, ; and letters beyond ASCII have to be encoded in the request line just as
    // they are in the signed text, or the signatures differ.
    write("Items/Straßen & Wege (2)/Karte+ü.json", "{}");
    write("Items/日本 データ/a=b;c.csv", "x");
    // 11 MiB makes parts of 5, 5 and 1 MiB, so the requests that open, fill and complete a
    // multipart upload, with their query strings, are checked too.
    std::string big(11 * cloud::kMiB, 'y');
    write("big.bin", big);
    auto s3 = backend();
    ASSERT_EQ(s3.upload(folder_.string(), name(), {}), "success");
    ASSERT_TRUE(s3.upload_text_blob("report", name(), "Results.txt"));
    const auto seen = proxy_->seen();
    ASSERT_GE(seen.size(), 10u);
    for (const auto& request : seen) {
        SCOPED_TRACE(request.line);
        EXPECT_TRUE(sigv4_check::signature_matches(request.head, S3Emulator::kSecretKey, "us-east-1"));
        // The counter-check: a checker that accepted any signature would fail here.
        EXPECT_FALSE(sigv4_check::signature_matches(request.head, "another-secret", "us-east-1"));
        // The signed hash has to be that of the body the proxy received, not a marker for an
        // unsigned one.
        EXPECT_NE(request.head.find("x-amz-content-sha256: " + request.body_sha256 + "\r\n"), std::string::npos);
    }
    EXPECT_EQ(s3_->get_object(name() + "/Items/Straßen & Wege (2)/Karte+ü.json"), "{}");
    EXPECT_EQ(s3_->get_object(name() + "/Items/日本 データ/a=b;c.csv"), "x");
}

}  // namespace
}  // namespace vellumir
