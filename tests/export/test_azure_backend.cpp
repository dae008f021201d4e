// The Azure destination against the Blob emulator, with the account key and with a shared access
// signature: what arrives under which name, byte for byte, as a folder and as one archive; the
// local copy going; the report replaced; retries and a cancel through the fault proxy; and the
// connection strings that must stop a run before it starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "companions/files/azure_backend.hpp"
#include "companions/run/storage.hpp"
#include "companions/files/cleanup.hpp"
#include "companions/net/session.hpp"
#include "companions/runtime/errors.hpp"
#include "companions/runtime/clock.hpp"
#include "export/cloud_fixture.hpp"
#include "support/fault_proxy.hpp"
#include "support/storage_emulators.hpp"
#include "support/test_env.hpp"

namespace vellumir {
namespace {

namespace fs = std::filesystem;
using cloud_testing::BackupTree;
using testing::AzuriteEmulator;
using testing::FaultProxy;
using testing::FaultRule;
using testing::ProxyFault;
using testing::TempDir;

// Uploads small backup trees through AzureBackend, then reads the blobs back from the emulator and
// compares them with what lay on disk. The fault tests put a FaultProxy before the emulator: its
// rules decide which requests fail, and its request list, counted here by substring, shows what
// was really sent. A ScopedFakeClock adds up the waits between tries, so a back-off can be checked
// as a sum of seconds. The last test needs no emulator: it builds backends from settings alone and
// reads the refusals.
std::size_t count_lines_with(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class AzureBackendTest : public ::testing::Test {
protected:
    // Runs before each test, so each has its own emulator and container. Within a test the
    // emulator is shared, so tests that loop over cases must vary the backup name.
    void SetUp() override {
        VELLUMIR_REQUIRE_EMULATORS();
        azurite_ = std::make_unique<AzuriteEmulator>();
        azurite_->create_container("backups");
    }
    // No test passes a policy of its own, so the retry counts and waits expected below are those
    // of the default policy as small_parts leaves it.
    AzureBackend backend(const std::string& connection_string, cloud::TransferPolicy policy = AzureBackend::default_policy()) {
        return AzureBackend(azure_settings_from(Secret(connection_string), "backups"), cloud_testing::small_parts(policy));
    }
    std::optional<std::string> blob(const std::string& name) const { return azurite_->get_blob("backups", name); }

    TempDir root_{"vellumir-azure"};
    std::unique_ptr<AzuriteEmulator> azurite_;
};

TEST_F(AzureBackendTest, FolderAndArchiveArriveByteEqualWithKeyOrSignature) {
    struct Case {
        const char* what;
        bool sas;
        bool zip_mode;
    };
    const Case cases[] = {{"key, archive", false, true}, {"key, folder", false, false},
                          {"signature, archive", true, true}, {"signature, folder", true, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir here("vellumir-azure-case");
        // The running number gives each case its own blob prefix; with one shared name, a blob
        // left by an earlier case could pass for this one's.
        const BackupTree tree(here.path(), "Backup_2026-12-14_10-00-0" + std::to_string(n++));
        auto azure = backend(c.sas ? azurite_->sas_connection_string() : azurite_->key_connection_string());
        UploadOptions options;
        options.zip_mode = c.zip_mode;
        std::string local = tree.folder.string();
        if (c.zip_mode) {
            local = create_zip_archive(tree.folder.string(), nullptr);
            ASSERT_FALSE(local.empty());
        }
        ASSERT_EQ(azure.upload(local, tree.name(), options), "success");
        if (c.zip_mode) {
            EXPECT_EQ(blob(tree.name() + ".zip"), testing::read_file(local));
            EXPECT_EQ(blob(tree.name() + "/Results.txt"), std::nullopt);
        } else {
            for (const auto& [relative, content] : tree.files) {
                SCOPED_TRACE(relative);
                const auto got = blob(tree.name() + "/" + relative);
                ASSERT_TRUE(got.has_value());
                EXPECT_TRUE(*got == content) << "sizes " << got->size() << " and " << content.size();
            }
        }
        // The location is the same for a folder and an archive: it ends in the backup name and a
        // slash, never in ".zip", and carries nothing of the signature.
        EXPECT_EQ(azure.get_backup_location(tree.name()), azurite_->blob_endpoint() + "/backups/" + tree.name() + "/");
    }
}

TEST_F(AzureBackendTest, DeleteLocalAndTheReplacedReport) {
    const BackupTree tree(root_.path());
    auto azure = backend(azurite_->key_connection_string());
    UploadOptions options;
    options.delete_local = true;
    ASSERT_EQ(azure.upload(tree.folder.string(), tree.name(), options), "success");
    for (const auto& [relative, content] : tree.files) EXPECT_FALSE(fs::exists(tree.folder / fs::u8path(relative))) << relative;
    EXPECT_EQ(blob(tree.name() + "/Results.txt"), "results\n");
    EXPECT_TRUE(azure.upload_text_blob("final report\n", tree.name(), "Results.txt"));
    EXPECT_EQ(blob(tree.name() + "/Results.txt"), "final report\n");
    // The upload with delete_local is only expected to remove the files; the folder itself has to
    // be gone after this call.
    azure.cleanup_local(tree.folder.string(), "", true);
    EXPECT_FALSE(fs::exists(tree.folder));
}

TEST_F(AzureBackendTest, AWrongKeyFailsWithTheServiceCodeAndNoKey) {
    const BackupTree tree(root_.path());
    // Well-formed base64, because a key that is not base64 is refused while the settings are read,
    // and the test needs the refusal to come from the service.
    const std::string wrong_key = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";
    std::string connection = azurite_->key_connection_string();
    // Only the key is exchanged, the account and endpoint stay. If the key were not found, replace
    // would throw out_of_range at npos.
    connection.replace(connection.find(AzuriteEmulator::kKey), std::string(AzuriteEmulator::kKey).size(), wrong_key);
    auto azure = backend(connection);
    const auto answer = azure.upload(tree.folder.string(), tree.name(), {});
    EXPECT_EQ(answer.rfind("Upload failed: ", 0), 0u) << answer;
    EXPECT_NE(answer.find("HTTP 403 AuthorizationFailure"), std::string::npos) << answer;
    // Every file of the tree is listed as failed, and each reason is searched for the key, since
    // these texts are meant to be shown as well.
    EXPECT_EQ(azure.last_upload_failures.size(), tree.files.size());
    for (const auto& [file, reason] : azure.last_upload_failures) EXPECT_EQ(reason.find(wrong_key), std::string::npos);
    EXPECT_FALSE(azure.upload_text_blob("x", tree.name(), "Results.txt"));
}

class AzureFaultTest : public AzureBackendTest {
protected:
    // Each call makes a new proxy with an empty request list, no rules and its own port, so a
    // backend must be built after it. The six files sort by name, which puts two before c.txt and
    // three after it.
    void prepare(const std::string& name) {
        proxy_ = std::make_unique<FaultProxy>(azurite_->port());
        folder_ = root_.path() / name;
        fs::create_directories(folder_);
        for (const char* file : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt"})
            testing::write_file(folder_ / file, std::string("content of ") + file);
    }
    std::unique_ptr<FaultProxy> proxy_;
    fs::path folder_;
};

TEST_F(AzureFaultTest, SevenFailuresArriveAndEightGiveUp) {
    struct Case {
        const char* what;
        bool sas;
        FaultRule rule;
        const char* answer;
        double slept;
    };
    // A file gets eight tries with seven waits between them: the wait doubles from 1 to 16 seconds
    // and is then held at 30, so 1+2+4+8+16+30+30 = 91. Seven faults leave the eighth try to
    // succeed; eight faults use up the tries, and the sum stays 91 because no wait follows the
    // last one. A Retry-After of 5 takes the place of the first 1-second wait, so that case sleeps
    // exactly 5.
    const Case cases[] = {
        {"seven 503s, key", false, {"c.txt", 1, 7, ProxyFault::Unavailable, {}}, "success", 1 + 2 + 4 + 8 + 16 + 30 + 30},
        {"eight 503s, key", false, {"c.txt", 1, 8, ProxyFault::Unavailable, {}},
         "Failed to upload 1 of 6 files after retries", 1 + 2 + 4 + 8 + 16 + 30 + 30},
        {"seven drops, signature", true, {"c.txt", 1, 7, ProxyFault::Drop, {}}, "success", 1 + 2 + 4 + 8 + 16 + 30 + 30},
        {"Retry-After, signature", true, {"c.txt", 1, 1, ProxyFault::Unavailable, 5}, "success", 5},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Backup_2026-12-14_11-00-0" + std::to_string(n++);
        prepare(name);
        proxy_->add(c.rule);
        ScopedFakeClock clock;
        auto azure = backend(c.sas ? azurite_->sas_connection_string(proxy_->port())
                                   : azurite_->key_connection_string(proxy_->port()));
        EXPECT_EQ(azure.upload(folder_.string(), name, {}), c.answer);
        EXPECT_DOUBLE_EQ(clock->total_slept(), c.slept);
        // A file that used up its tries does not end the upload: f.txt, which comes after c.txt,
        // arrives in the failing case too.
        EXPECT_EQ(blob(name + "/f.txt"), "content of f.txt");
        const bool arrived = std::string(c.answer) == "success";
        EXPECT_EQ(blob(name + "/c.txt"), arrived ? std::optional<std::string>("content of c.txt") : std::nullopt);
        if (!arrived) {
            ASSERT_EQ(azure.last_upload_failures.size(), 1u);
            EXPECT_EQ(azure.last_upload_failures[0].second, "c.txt: HTTP 503 SlowDown: Please reduce your request rate.");
        }
    }
}

TEST_F(AzureFaultTest, ARetrySendsOnlyTheFailedBlockAndACancelCommitsNothing) {
    prepare("Backup_2026-12-14_12-00-00");
    std::string big(12 * cloud::kMiB, '\0');
    // The pattern repeats every 253 bytes, which shares no factor with 1 MiB, so blocks stored in
    // the wrong order would not compare equal to the file.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 253);
    testing::write_file(folder_ / "big.bin", big);
    const int port = proxy_->port();
    // The block id travels in the query as base64. Its 14 characters encode with one "=" of
    // padding, which is percent-encoded in the request line, so the search text must be encoded
    // the same way.
    const std::string second_block = "blockid=" + url_encode(cloud::base64_encode("block-00000001"));
    // Two cut connections and the try that succeeds make the three requests counted below; the
    // neighbouring blocks are sent once each.
    proxy_->add({second_block, 1, 2, ProxyFault::Cut, {}});
    {
        ScopedFakeClock clock;
        auto azure = backend(azurite_->key_connection_string(port));
        ASSERT_EQ(azure.upload(folder_.string(), "retry", {}), "success");
        const auto requests = proxy_->requests();
        EXPECT_EQ(count_lines_with(requests, url_encode(cloud::base64_encode("block-00000000"))), 1u);
        EXPECT_EQ(count_lines_with(requests, second_block), 3u);
        EXPECT_EQ(count_lines_with(requests, url_encode(cloud::base64_encode("block-00000002"))), 1u);
        EXPECT_TRUE(blob("retry/big.bin") == big);
    }
    // The backend of the first half is gone by now, so its proxy can be replaced. The fresh
    // request list lets the counts below see only the cancelled upload.
    prepare("Backup_2026-12-14_12-00-01");
    testing::write_file(folder_ / "big.bin", big);
    auto azure = backend(azurite_->key_connection_string(proxy_->port()));
    UploadOptions options;
    // Turns true once the proxy has seen a block request. The trailing "&" keeps "comp=blocklist"
    // from matching, so blocks and the commit are counted apart: one block, no commit, and
    // therefore no blob to read.
    options.cancel_check = [this] { return count_lines_with(proxy_->requests(), "comp=block&") > 0; };
    EXPECT_EQ(azure.upload(folder_.string(), "cancelled", options), "Upload cancelled by user");
    EXPECT_EQ(count_lines_with(proxy_->requests(), "comp=block&"), 1u);
    EXPECT_EQ(count_lines_with(proxy_->requests(), "comp=blocklist"), 0u);
    EXPECT_EQ(blob("cancelled/big.bin"), std::nullopt);
}

// Where an Azure upload ends early: at a refusal no retry mends (the rest never sent), and at a
// stop that comes while it waits to try a file again (the wait cut short, nothing after it sent).
TEST_F(AzureFaultTest, ARefusalOrAStopInARetryWaitEndsTheUpload) {
    struct Case {
        const char* what;
        FaultRule rule;
        bool stop_in_the_wait;
        std::string answer;
        std::size_t c_requests;
        double slept_below;  // seconds on the fake clock
    };
    // A limit of 100 outlasts the eight tries, so c.txt can never get through. In the refused case
    // a.txt and b.txt arrived, and the four counted as failed are c.txt and the three never sent;
    // sleeping less than 1 second means that no back-off took place.
    const Case cases[] = {
        {"refused", {"c.txt", 1, 100, ProxyFault::Unavailable, {}, 403, "AuthorizationPermissionMismatch", "Not allowed."},
         false, "Failed to upload 4 of 6 files (stopped: the store refused c.txt with HTTP 403", 1, 1},
        {"a stop in a retry wait", {"c.txt", 1, 100, ProxyFault::Unavailable, 20}, true, "Upload cancelled by user", 1, 20},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Backup_2026-12-14_13-00-0" + std::to_string(n++);
        prepare(name);
        proxy_->add(c.rule);
        ScopedFakeClock clock;
        auto azure = backend(azurite_->key_connection_string(proxy_->port()));
        UploadOptions options;
        FakeClock* fake = &*clock;
        // The store asks for 20 seconds and the stop shows after 5, so the total stays below 20
        // only if the wait is taken in slices with the check asked in between.
        if (c.stop_in_the_wait) options.cancel_check = [fake] { return fake->total_slept() >= 5; };
        const std::string answer = azure.upload(folder_.string(), name, options);
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
        EXPECT_LT(clock->total_slept(), c.slept_below);
        EXPECT_EQ(count_lines_with(proxy_->requests(), "/c.txt"), c.c_requests);
        EXPECT_EQ(blob(name + "/b.txt"), "content of b.txt");
        for (const char* later : {"/d.txt", "/e.txt", "/f.txt"}) EXPECT_EQ(count_lines_with(proxy_->requests(), later), 0u);
    }
}

TEST(AzureSettings, ConnectionStringsThatMustNotStartARun) {
    const std::string key = "a2V5";
    struct Case {
        const char* what;
        std::string connection, container;
        const char* refused;  // the setting the refusal names; nullptr: accepted
        std::string endpoint;
    };
    // Without a BlobEndpoint the address is put together from protocol, account and suffix; a
    // given one loses its trailing slash but keeps its path, as "/dev" shows. Plain http is
    // accepted for a loopback address and refused for any other host here. A bad container is
    // reported under its own setting, not under the connection string.
    const Case cases[] = {
        {"account and key", "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + key + ";EndpointSuffix=core.windows.net",
         "backups", nullptr, "https://acct.blob.core.windows.net"},
        {"signature and endpoint", "BlobEndpoint=https://acct.blob.core.windows.net/;SharedAccessSignature=sv=1&sig=abc",
         "backups", nullptr, "https://acct.blob.core.windows.net"},
        {"loopback http", "AccountName=dev;AccountKey=" + key + ";BlobEndpoint=http://127.0.0.1:10000/dev", "backups", nullptr,
         "http://127.0.0.1:10000/dev"},
        {"plain http elsewhere", "DefaultEndpointsProtocol=http;AccountName=acct;AccountKey=" + key, "backups",
         "azure_connection_string", ""},
        {"no key nor signature", "AccountName=acct", "backups", "azure_connection_string", ""},
        {"key that is not base64", "AccountName=acct;AccountKey=not base64!", "backups", "azure_connection_string", ""},
        {"nothing", "", "backups", "azure_connection_string", ""},
        {"container with a slash", "AccountName=acct;AccountKey=" + key, "a/b", "azure_container", ""},
        {"no container", "AccountName=acct;AccountKey=" + key, "", "azure_container", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackupConfig config;
        config.storage_type = "azure";
        config.azure_connection_string = Secret(c.connection);
        config.azure_container = c.container;
        if (!c.refused) {
            const auto backend = make_storage_backend(config);
            ASSERT_TRUE(backend);
            // Only the location is asked for and nothing is uploaded, so the accepted addresses
            // need not answer.
            EXPECT_EQ(backend->get_backup_location("B"), c.endpoint + "/" + c.container + "/B/");
            continue;
        }
        const auto refusal = cloud_testing::storage_refusal(config);
        EXPECT_EQ(refusal.setting, c.refused) << refusal.text;
        EXPECT_NE(refusal.text.find(std::string("\"") + c.refused + "\""), std::string::npos) << refusal.text;
        EXPECT_EQ(refusal.text.find(key), std::string::npos) << "the connection string is a secret";
    }
}

}  // namespace
}  // namespace vellumir
