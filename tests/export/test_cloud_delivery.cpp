// The upload step of phase 6 against the storage emulators behind the fault proxy: a stop of the
// run that comes during the upload ends it as a stop (and deletes only what arrived), and a
// failed upload names the store, how far it got and every try, beside the archive too.

#include <algorithm>
#include <memory>

#include "companions/files/azure_backend.hpp"
#include "companions/files/s3_backend.hpp"
#include "companions/runtime/clock.hpp"
#include "companions/runtime/errors.hpp"
#include "export/finalize_fixture.hpp"
#include "support/fault_proxy.hpp"
#include "support/storage_emulators.hpp"

namespace vellumir::finalize_testing {
namespace {

using vellumir::testing::AzuriteEmulator;
using vellumir::testing::FaultProxy;
using vellumir::testing::FaultRule;
using vellumir::testing::ProxyFault;
using vellumir::testing::S3Emulator;

std::size_t lines_with(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// A fake clock on which the run is stopped, as a signal stops it, once a wait of a second or
// more begins (a retry's back-off; the transfers' own short waits pass).
class StopAtFirstWait : public FakeClock {
public:
    explicit StopAtFirstWait(std::shared_ptr<BackupState> state) : state_(std::move(state)) {}
    void sleep(double seconds) override {
        if (const auto state = state_.lock(); state && seconds >= 1.0) state->_cancelled.store(true);
        FakeClock::sleep(seconds);
    }

private:
    std::weak_ptr<BackupState> state_;
};

class CloudDeliveryTest : public FinalizeFixture {
protected:
    void SetUp() override {
        FinalizeFixture::SetUp();
        VELLUMIR_REQUIRE_EMULATORS();
    }
    void TearDown() override {
        set_clock(nullptr);
        FinalizeFixture::TearDown();
    }
    // The store behind a proxy, and its backend, for storage type `type`.
    void start(const std::string& type) {
        config_->storage_type = type;
        if (type == "s3") {
            s3_ = std::make_unique<S3Emulator>();
            proxy_ = std::make_unique<FaultProxy>(s3_->port());
            S3Settings settings;
            settings.bucket = s3_->bucket();
            settings.endpoint = proxy_->url();
            settings.access_key = Secret(S3Emulator::kAccessKey);
            settings.secret_key = Secret(S3Emulator::kSecretKey);
            backend_ = std::make_shared<S3Backend>(settings);
        } else {
            azurite_ = std::make_unique<AzuriteEmulator>();
            azurite_->create_container("backups");
            proxy_ = std::make_unique<FaultProxy>(azurite_->port());
            backend_ = std::make_shared<AzureBackend>(
                azure_settings_from(Secret(azurite_->key_connection_string(proxy_->port())), "backups"));
        }
    }
    std::optional<std::string> stored(const std::string& name) const {
        return s3_ ? s3_->get_object(name) : azurite_->get_blob("backups", name);
    }
    std::size_t requests_for(const std::string& text) const {
        const auto all = proxy_->requests();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    std::unique_ptr<S3Emulator> s3_;
    std::unique_ptr<AzuriteEmulator> azurite_;
    std::unique_ptr<FaultProxy> proxy_;
    std::shared_ptr<StorageBackend> backend_;
};

// The signal's flag, set while the store asks for a wait before the fourth file is tried again:
// the wait ends, nothing after it is sent, the files that arrived are the only ones deleted, and
// the upload is a stop, not a delivered backup nor an ordinary failure.
TEST_F(CloudDeliveryTest, AStopDuringTheUploadEndsItAndDeletesOnlyWhatArrived) {
    start("s3");
    const fs::path dir = state_->dirName;
    for (const char* name : {"Results.txt", "b.txt", "c.txt", "d.txt"}) write_text(dir / name, std::string("content of ") + name);
    config_->delete_local = true;
    proxy_->add({"/c.txt", 1, 100, ProxyFault::Unavailable, 20});
    auto clock = std::make_shared<StopAtFirstWait>(state_);
    set_clock(clock);

    EXPECT_THROW(_rb_upload_to_storage(config_, state_, backend_, log_refs_, ""), CancelledInterrupt);

    EXPECT_LT(clock->total_slept(), 20) << "the wait ends at the stop";
    EXPECT_EQ(requests_for("/d.txt"), 0u);
    const std::string name = kBackupName;
    for (const char* sent : {"Items/a.json", "Results.txt", "b.txt"}) {
        EXPECT_TRUE(stored(name + "/" + sent).has_value()) << sent;
        EXPECT_FALSE(fs::exists(dir / sent)) << sent << " arrived, so delete_local removed it";
    }
    for (const char* kept : {"c.txt", "d.txt"}) {
        EXPECT_FALSE(stored(name + "/" + kept).has_value()) << kept;
        EXPECT_TRUE(fs::exists(dir / kept)) << kept << " was not sent, so it stays";
    }
    EXPECT_FALSE(state_->cloud_upload_success.load());
    {
        auto lock = state_->lock();
        EXPECT_EQ(state_->failed_uploads, std::vector<std::string>{"Upload cancelled by user"});
    }
    EXPECT_TRUE(contains(console(), "[STOPPED] Upload to S3 stopped: 3 of 5 files sent, 2 not sent; the backup was not "
                                    "delivered\n"))
        << console();
    EXPECT_FALSE(contains(console(), "[OK]"));
}

// An archive the store never took: the console line and the warning beside the archive name the
// store and how far the upload got, every retry is a console line, and the tries survive the
// folder's removal in the warning file.
TEST_F(CloudDeliveryTest, AFailedArchiveUploadNamesTheStoreAndKeepsItsTriesBesideTheArchive) {
    struct Case {
        const char* type;
        const char* kind;
        int tries;
    };
    for (const Case c : {Case{"s3", "S3", 10}, Case{"azure", "AZURE", 8}}) {
        SCOPED_TRACE(c.type);
        SetUp();
        start(c.type);
        const std::string destination =
            s3_ ? "S3 bucket 'backups' at " + proxy_->url()
                : "Azure account 'devstoreaccount1', container 'backups' at " + azurite_->blob_endpoint(proxy_->port());
        config_->zip_results = true;
        const std::string archive = _rb_zip_backup(config_, state_, log_refs_);
        ASSERT_FALSE(archive.empty());
        proxy_->add({".zip", 1, 100, ProxyFault::Unavailable, {}});
        ScopedFakeClock clock;
        _rb_upload_to_storage(config_, state_, backend_, log_refs_, archive);
        _rb_post_upload_cleanup(config_, state_, log_refs_, archive);
        _rb_append_upload_warnings(config_, state_, archive);

        const std::string counts = "0 of 1 file sent, 1 not sent";
        EXPECT_TRUE(contains(console(), "[FAILED] Upload to " + std::string(c.kind) + " failed: Upload failed: " +
                                            kBackupName + ".zip: HTTP 503 SlowDown: Please reduce your request rate. (" +
                                            destination + "; " + counts + ")\n"))
            << console();
        EXPECT_EQ(lines_with(console(), "; retrying in "), static_cast<std::size_t>(c.tries - 1)) << console();
        ASSERT_FALSE(fs::exists(state_->dirName)) << "the folder, and its log, went after the upload";
        const std::string beside = read_text(_upload_warning_file_of(archive));
        EXPECT_TRUE(contains(beside, "Destination: " + destination + "\n")) << beside;
        EXPECT_TRUE(contains(beside, "Files: " + counts + "\n")) << beside;
        EXPECT_TRUE(contains(beside, "The upload's log:\n")) << beside;
        EXPECT_EQ(lines_with(beside, "; retrying in "), static_cast<std::size_t>(c.tries - 1)) << beside;
        EXPECT_TRUE(contains(beside, " upload failed: " + std::string(kBackupName) + ".zip: HTTP 503")) << beside;
        s3_.reset();
        azurite_.reset();
        TearDown();
    }
}

// A folder of which one file never arrived: the store's count of files does not say what went
// wrong, so the console line and the report's warning add the store's last error.
TEST_F(CloudDeliveryTest, APartlyFailedFolderUploadNamesTheLastErrorItMet) {
    start("s3");
    write_text(fs::path(state_->dirName) / "c.txt", "content of c.txt");
    proxy_->add({"/c.txt", 1, 100, ProxyFault::Unavailable, {}});
    ScopedFakeClock clock;
    _rb_upload_to_storage(config_, state_, backend_, log_refs_, "");
    _rb_append_upload_warnings(config_, state_, "");

    const std::string error = "c.txt: HTTP 503 SlowDown: Please reduce your request rate.";
    EXPECT_TRUE(contains(console(), "[FAILED] Upload to S3 failed: Failed to upload 1 of 2 files after retries (S3 bucket "
                                    "'backups' at " + proxy_->url() + "; 1 of 2 files sent, 1 not sent; last error: " +
                                        error + ")\n"))
        << console();
    const std::string results = read_text(fs::path(state_->dirName) / "Results.txt");
    EXPECT_TRUE(contains(results, "Files: 1 of 2 files sent, 1 not sent\nLast error: " + error + "\n")) << results;
}

}  // namespace
}  // namespace vellumir::finalize_testing
