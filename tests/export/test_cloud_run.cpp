// Whole runs that deliver to a cloud destination: items of the sample organization stand in for
// discovery and export, phase 6 packs the backup and the backend chosen by `storage_type` puts
// the archive into the storage emulator. A run whose keys the store refuses shows no key and no
// signature anywhere a user or a log reader could see it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "companions/files/storage_backend.hpp"
#include "companions/run/storage.hpp"
#include "companions/ledgers/inventory.hpp"
#include "companions/run/item_registry.hpp"
#include "conductor/run_fixture.hpp"
#include "support/fault_proxy.hpp"
#include "support/storage_emulators.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using vellumir::testing::AzuriteEmulator;
using vellumir::testing::FaultProxy;
using vellumir::testing::ProxyFault;
using vellumir::testing::S3Emulator;
using vellumir::testing::read_file;

// The sample organization's first items, discovered and each backed up.
std::vector<PortalItem> sample_items() {
    const auto org = nlohmann::json::parse(read_file(vellumir::testing::source_dir() / "examples" / "sample-org.json"));
    std::vector<PortalItem> items;
    for (const auto& j : org.at("items")) {
        // Three items are enough for a run; the check stands before the push, so a shorter sample
        // is simply taken whole.
        if (items.size() == 3) break;
        items.push_back(PortalItem::from_json(j));
    }
    return items;
}

// Replaces two services of the set it is given and leaves the others as they were. Discovery fills
// the state's items, the registry and the count; the export loop then reads those items, marks
// each as a success and writes its inventory row. Nothing is fetched from a portal, yet the later
// phases find the state of a finished export.
RunServices sample_services(RunServices svc) {
    svc.discover_items = [](const StatePtr& st, const ConfigPtr&) {
        std::lock_guard lock(st->threadLock);
        st->items = sample_items();
        // Registration comes first because the export loop later updates the status of these same
        // ids in the registry.
        for (const auto& item : st->items) st->item_registry->register_item(item);
        st->item_count.store(static_cast<int>(st->items.size()));
    };
    svc.run_export_loop = [](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>& writer,
                             const std::shared_ptr<InventoryFile>& file) {
        for (const auto& item : st->items) {
            st->add_item_by_type(item.type, item.id);
            st->item_registry->update_status(item.id, ItemStatus::SUCCESS);
            write_to_inv(*st, item, item.id, "Success", *writer, *file);
        }
    };
    return svc;
}

class CloudRun : public RunFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        VELLUMIR_REQUIRE_EMULATORS();
    }
    // The replaced services hold only while `scoped` lives, which is until run_backup has
    // returned. The backend is passed in ready-made, so the caller must have filled in the storage
    // settings before making it.
    void run_with(const std::shared_ptr<StorageBackend>& backend) {
        ScopedRunServices scoped(sample_services(recording_services()));
        run_backup(config_, state_, backend);
    }
    std::string name() const { return fs::path(state_->dirName).filename().string(); }
};

TEST_P(CloudRun, TheArchiveOfARunArrivesInTheStore) {
    const std::string type = GetParam();
    {
        // Only the emulator of the tested type is created; further down, a null `s3` is what
        // selects the Azure one. Both are declared outside the branches so that the store outlives
        // the run and can still be read.
        std::unique_ptr<S3Emulator> s3;
        std::unique_ptr<AzuriteEmulator> azurite;
        config_->storage_type = type;
        config_->zip_results = true;
        if (type == "s3") {
            s3 = std::make_unique<S3Emulator>();
            config_->s3_bucket = s3->bucket();
            config_->s3_endpoint = s3->endpoint();
            config_->s3_access_key = Secret(S3Emulator::kAccessKey);
            config_->s3_secret_key = Secret(S3Emulator::kSecretKey);
        } else {
            azurite = std::make_unique<AzuriteEmulator>();
            azurite->create_container("backups");
            config_->azure_container = "backups";
            config_->azure_connection_string = Secret(azurite->key_connection_string());
        }
        run_with(make_storage_backend(*config_));

        const std::string archive = state_->dirName + ".zip";
        // The local archive must still be there after the upload, since it is what the stored
        // object is compared with below.
        ASSERT_TRUE(fs::exists(archive)) << console();
        EXPECT_FALSE(fs::exists(state_->dirName)) << "the folder goes once it is packed";
        const auto stored = s3 ? s3->get_object(name() + ".zip") : azurite->get_blob("backups", name() + ".zip");
        ASSERT_TRUE(stored.has_value()) << console();
        EXPECT_TRUE(*stored == read_file(archive));
        const std::string upper = type == "s3" ? "S3" : "AZURE";
        const std::string location =
            type == "s3" ? "s3://backups/" + name() + "/" : azurite->blob_endpoint() + "/backups/" + name() + "/";
        // The same location has to reach the user twice, on the console and in the one mail of the
        // run.
        EXPECT_TRUE(contains(console(), "[OK] Upload to " + upper + " complete\n")) << console();
        EXPECT_TRUE(contains(console(), "Backup location: " + location + "\n")) << console();
        EXPECT_TRUE(state_->cloud_upload_success.load());
        const auto mails = new_mails(1);
        ASSERT_EQ(mails.size(), 1u);
        EXPECT_TRUE(contains(mails[0]["data"].get<std::string>(), location));
    }
}

// Plants recognisable secrets in the settings, lets the store repeat them in its error message,
// and then searches everything the run wrote for them. This covers both ways a secret could get
// out: from the configuration and from a text the store sent back.
TEST_P(CloudRun, RefusedKeysAndSignaturesNeverShow) {
    const std::string access_key = "AKIAPLANTED000000001";
    const std::string secret_key = "Planted/Secret+Key=0001";
    const std::string signature = "PlantedSignature0001%2Bxyz";
    const std::string presigned = "ABCDEF0123456789PRESIGNED";
    const std::string sas = "sv=2019-12-12&ss=b&srt=sco&sp=rwdlac&se=2099-01-01T00%3A00%3A00Z&sig=" + signature;
    const std::string type = GetParam();
    {
        std::unique_ptr<S3Emulator> s3;
        std::unique_ptr<AzuriteEmulator> azurite;
        std::unique_ptr<FaultProxy> proxy;
        config_->storage_type = type;
        // The secrets of this destination; the store repeats them in its error message, with a
        // presigned address.
        std::vector<std::string> planted =
            type == "s3" ? std::vector<std::string>{access_key, secret_key} : std::vector<std::string>{signature};
        std::string echo = "Denied:";
        // The loop runs before the presigned signature joins the list, so that one appears only
        // inside the address, while the others also stand as bare words. For Azure the whole
        // signature query is appended to the address, so its signature is met in both forms.
        for (const auto& p : planted) echo += " " + p;
        echo += " https://b.example/k?X-Amz-Signature=" + presigned + (type == "azure" ? "&" + sas : "");
        planted.push_back(presigned);
        if (type == "s3") {
            s3 = std::make_unique<S3Emulator>();
            proxy = std::make_unique<FaultProxy>(s3->port());
            config_->s3_bucket = s3->bucket();
            config_->s3_endpoint = proxy->url();
            config_->s3_access_key = Secret(access_key);
            config_->s3_secret_key = Secret(secret_key);
        } else {
            azurite = std::make_unique<AzuriteEmulator>();
            proxy = std::make_unique<FaultProxy>(azurite->port());
            // No container is created here: the proxy answers the writes itself, so none of them
            // reaches the emulator.
            config_->azure_container = "backups";
            config_->azure_connection_string =
                Secret("BlobEndpoint=" + azurite->blob_endpoint(proxy->port()) + ";SharedAccessSignature=" + sas);
        }
        // Every write is refused: the first refusal ends the upload, and the re-upload of the
        // report is refused as well.
        proxy->add({"PUT ", 1, 100, ProxyFault::Unavailable, {}, 403, "AccessDenied", echo});
        run_with(make_storage_backend(*config_));

        const fs::path dir = state_->dirName;
        ASSERT_TRUE(fs::exists(dir / "Upload_Status.txt")) << console();
        EXPECT_TRUE(contains(read_file(dir / "Upload_Status.txt"), "Results.txt")) << "the failed file is named";
        const auto mails = new_mails(1);
        // Stops the test here if the mail is absent, because mails[0] is read just below.
        ASSERT_EQ(mails.size(), 1u);
        const std::pair<const char*, std::string> outputs[] = {
            {"Full_Log.log", read_file(dir / "Full_Log.log")},
            {"Upload_Status.txt", read_file(dir / "Upload_Status.txt")},
            {"Results.txt", read_file(dir / "Results.txt")},
            {"console", console()},
            {"e-mail", mails[0].dump()},
        };
        // The reason reaches the log and the status file, with what the store repeated masked.
        for (const fs::path& file : {dir / "Full_Log.log", dir / "Upload_Status.txt"})
            EXPECT_TRUE(contains(read_file(file), ": HTTP 403 AccessDenied: Denied: ")) << file;
        // Each output is searched for each secret. The check above, that the store's reason did
        // reach the log and the status file, gives this one its meaning: a run that dropped the
        // message altogether would show no secret either.
        for (const auto& [where, text] : outputs) {
            SCOPED_TRACE(where);
            for (const auto& secret : planted) EXPECT_FALSE(contains(text, secret)) << secret << " in\n" << text;
        }
    }
}

// Each test runs once per destination, and the parameter itself becomes the suffix of the test
// name. GoogleTest needs these suffixes to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Destinations, CloudRun, ::testing::Values("s3", "azure"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vellumir::conductor::testing
