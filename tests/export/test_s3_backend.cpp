// The S3 destination against the S3 emulator: what arrives under which name, byte for byte, as a
// folder and as one archive; the local copy going; the report replaced beside a backup; and the
// settings that must stop a run before it starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "companions/files/cleanup.hpp"
#include "companions/files/s3_backend.hpp"
#include "companions/run/storage.hpp"
#include "companions/runtime/errors.hpp"
#include "export/cloud_fixture.hpp"
#include "support/storage_emulators.hpp"
#include "support/test_env.hpp"

namespace vellumir {
namespace {

namespace fs = std::filesystem;
using testing::S3Emulator;
using testing::TempDir;

using cloud_testing::BackupTree;

// Backups are uploaded through S3Backend to an emulator that keeps the objects in a bucket, then
// read back with get_object and compared with the local tree. The object key ties the two sides
// together: a folder's files arrive as name/relative path, an archive as name.zip, and text blobs
// under the same name/ prefix. Each fixture test has its own emulator and backend, so no object
// carries over. The last test needs neither, since it stops at make_storage_backend.
cloud::TransferPolicy small_parts() { return cloud_testing::small_parts({}); }

S3Settings settings_for(const S3Emulator& s3) {
    S3Settings settings;
    settings.bucket = s3.bucket();
    settings.endpoint = s3.endpoint();
    settings.access_key = Secret(S3Emulator::kAccessKey);
    settings.secret_key = Secret(S3Emulator::kSecretKey);
    return settings;
}

class S3BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELLUMIR_REQUIRE_EMULATORS();
        // The emulator comes first because its bucket and endpoint go into the backend's settings;
        // destruction runs the other way round, backend before emulator.
        s3_ = std::make_unique<S3Emulator>();
        backend_ = std::make_unique<S3Backend>(settings_for(*s3_), small_parts());
    }
    TempDir root_{"vellumir-s3"};
    std::unique_ptr<S3Emulator> s3_;
    std::unique_ptr<S3Backend> backend_;
};

TEST_F(S3BackendTest, FolderAndArchiveArriveByteEqual) {
    for (const bool zip_mode : {true, false}) {  // the archive first: then no folder objects exist yet
        SCOPED_TRACE(zip_mode ? "archive" : "folder");
        TempDir here("vellumir-s3-case");
        const BackupTree tree(here.path());
        UploadOptions options;
        options.zip_mode = zip_mode;
        std::string local = tree.folder.string();
        if (zip_mode) {
            local = create_zip_archive(tree.folder.string(), nullptr);
            ASSERT_FALSE(local.empty());
        }
        // The name is passed without .zip in both modes; with zip_mode set the backend adds the
        // ending itself, as the lookup below shows.
        EXPECT_EQ(backend_->upload(local, tree.name(), options), "success");
        EXPECT_TRUE(backend_->last_upload_failures.empty());
        if (zip_mode) {
            EXPECT_EQ(s3_->get_object(tree.name() + ".zip"), testing::read_file(local));
            EXPECT_EQ(s3_->get_object(tree.name() + "/Results.txt"), std::nullopt);
        } else {
            for (const auto& [relative, content] : tree.files) {
                SCOPED_TRACE(relative);
                const auto got = s3_->get_object(tree.name() + "/" + relative);
                // ASSERT rather than EXPECT, since the next line dereferences the optional.
                ASSERT_TRUE(got.has_value());
                // Comparing inside EXPECT_TRUE keeps a mismatch to the two sizes instead of
                // printing both contents.
                EXPECT_TRUE(*got == content) << "sizes " << got->size() << " and " << content.size();
            }
        }
        EXPECT_TRUE(fs::exists(tree.folder)) << "the upload alone never removes the local copy";
    }
    EXPECT_EQ(backend_->get_backup_location("Backup_2026-12-14_10-00-00"), "s3://backups/Backup_2026-12-14_10-00-00/");
}

TEST_F(S3BackendTest, DeleteLocalRemovesEachFileOnceItArrivedThenTheFolder) {
    const BackupTree tree(root_.path());
    // Packed before the upload, which deletes the files it would be made from.
    const auto archive = create_zip_archive(tree.folder.string(), nullptr);
    UploadOptions options;
    options.delete_local = true;
    ASSERT_EQ(backend_->upload(tree.folder.string(), tree.name(), options), "success");
    for (const auto& [relative, content] : tree.files) {
        // The relative paths are UTF-8, which u8path converts on platforms where a narrow path has
        // another encoding.
        EXPECT_FALSE(fs::exists(tree.folder / fs::u8path(relative))) << relative;
        EXPECT_EQ(s3_->get_object(tree.name() + "/" + relative), content) << relative;
    }
    // An upload with delete_local removes the files but leaves the folder standing. Removing the
    // folder and the archive beside it is left to cleanup_local, and happens only when its last
    // argument is true.
    backend_->cleanup_local(tree.folder.string(), archive, false);
    EXPECT_TRUE(fs::exists(tree.folder)) << "delete_local false keeps the local copy";
    backend_->cleanup_local(tree.folder.string(), archive, true);
    EXPECT_FALSE(fs::exists(tree.folder));
    EXPECT_FALSE(fs::exists(archive));
}

TEST_F(S3BackendTest, TextBlobReplacesTheReportBesideTheBackup) {
    const BackupTree tree(root_.path());
    ASSERT_EQ(backend_->upload(tree.folder.string(), tree.name(), {}), "success");
    // Checked first so that the later read proves a replacement and not a first write.
    ASSERT_EQ(s3_->get_object(tree.name() + "/Results.txt"), "results\n");
    EXPECT_TRUE(backend_->upload_text_blob("final report\n", tree.name(), "Results.txt"));
    EXPECT_EQ(s3_->get_object(tree.name() + "/Results.txt"), "final report\n");
    EXPECT_TRUE(backend_->upload_text_blob("Status: SUCCESS\n", tree.name(), "Upload_Status.txt"));
    EXPECT_EQ(s3_->get_object(tree.name() + "/Upload_Status.txt"), "Status: SUCCESS\n");
}

TEST_F(S3BackendTest, UnknownKeyFailsEveryFileWithTheStoresCode) {
    auto settings = settings_for(*s3_);
    // Both values are searched for in the failure reasons below; neither the key id nor the secret
    // may appear there.
    settings.access_key = Secret("WRONGKEYID0123");
    settings.secret_key = Secret("not-the-secret-key");
    S3Backend backend(settings, small_parts());
    const BackupTree tree(root_.path());
    const auto answer = backend.upload(tree.folder.string(), tree.name(), {});
    EXPECT_EQ(answer.rfind("Upload failed: ", 0), 0u) << answer;
    EXPECT_NE(answer.find("HTTP 403 InvalidAccessKeyId"), std::string::npos) << answer;
    for (const auto& [file, reason] : backend.last_upload_failures) {
        EXPECT_EQ(reason.find("WRONGKEYID0123"), std::string::npos) << reason;
        EXPECT_EQ(reason.find("not-the-secret-key"), std::string::npos) << reason;
    }
    // One entry per file of the tree, even though they all fail for the same cause.
    EXPECT_EQ(backend.last_upload_failures.size(), tree.files.size());
    // A text blob that cannot be stored is reported as false, not thrown.
    EXPECT_FALSE(backend.upload_text_blob("x", tree.name(), "Results.txt"));
}

TEST(S3Settings, ConfigurationsThatMustNotStartARun) {
    struct Case {
        const char* what;
        std::string bucket, endpoint, access, secret;
        const char* refused;  // the setting the refusal names; nullptr: accepted
    };
    const Case cases[] = {
        {"AWS", "backups", "", "AKIAEXAMPLE", "secret", nullptr},
        {"https endpoint", "backups", "https://s3.example.com", "k", "s", nullptr},
        {"loopback http", "backups", "http://127.0.0.1:9000/", "k", "s", nullptr},
        {"plain http elsewhere", "backups", "http://s3.example.com", "k", "s", "s3_endpoint"},
        {"loopback-looking name", "backups", "http://127.example.com", "k", "s", "s3_endpoint"},
        {"endpoint with a path", "backups", "https://s3.example.com/x", "k", "s", "s3_endpoint"},
        {"no bucket", "", "", "k", "s", "s3_bucket"},
        {"bucket with a slash", "a/b", "", "k", "s", "s3_bucket"},
        {"no access key", "backups", "", "", "s", "s3_access_key"},
        {"no secret key", "backups", "", "k", "", "s3_secret_key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BackupConfig config;
        config.storage_type = "s3";
        config.s3_bucket = c.bucket;
        config.s3_endpoint = c.endpoint;
        config.s3_access_key = Secret(c.access);
        config.s3_secret_key = Secret(c.secret);
        if (!c.refused) {
            const auto backend = make_storage_backend(config);
            ASSERT_TRUE(backend);
            EXPECT_TRUE(backend->offers_text_blobs());
            continue;
        }
        const auto refusal = cloud_testing::storage_refusal(config);
        EXPECT_EQ(refusal.setting, c.refused) << refusal.text;
        // The refusal has to quote the setting by name, so that whoever starts the run can find
        // what to change.
        EXPECT_NE(refusal.text.find(std::string("\"") + c.refused + "\""), std::string::npos) << refusal.text;
    }
}

}  // namespace
}  // namespace vellumir
