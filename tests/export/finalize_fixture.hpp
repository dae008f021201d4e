#pragma once
// What the phase-6 tests share: a run state with a backup folder under a scratch save path, a
// recording service table, a scripted storage backend, and captures of the console and the log.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "companions/files/storage_backend.hpp"
#include "companions/notify/notifications.hpp"
#include "companions/run/config.hpp"
#include "companions/run/item_registry.hpp"
#include "companions/run/state.hpp"
#include "companions/runtime/logging.hpp"
#include "conductor/delivery/delivery.hpp"
#include "conductor/log_pipeline.hpp"
#include "conductor/results/results.hpp"
#include "conductor/services.hpp"
#include "conductor/steps.hpp"
#include "support/log_capture.hpp"
#include "support/console_capture.hpp"
#include "support/test_env.hpp"

namespace vellumir::finalize_testing {

using namespace vellumir::conductor;
namespace fs = std::filesystem;

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A storage backend whose answers the test scripts; it records every call.
class ScriptedBackend : public StorageBackend {
public:
    std::string answer = "success";
    std::string raise;  // non-empty: upload raises this text
    std::string location;
    std::string cleanup_raise;
    bool text_blobs = true;
    bool blob_answer = true;

    // Called during the upload (a stop arriving meanwhile); the upload then asks the stop test it
    // was given, as a store does between files, and answers a cancel when it says so.
    std::function<void()> during_upload;

    std::vector<std::string> calls;
    std::string uploaded_path;
    UploadOptions options;
    std::map<std::string, std::string> blobs;  // "<backup>/<blob>" -> text

    std::string upload(const std::string& local_path, const std::string& backup_name,
                       const UploadOptions& o) override {
        calls.push_back("upload:" + backup_name);
        uploaded_path = local_path;
        options = o;
        if (!raise.empty()) throw std::runtime_error(raise);
        if (during_upload) {
            during_upload();
            if (o.cancel_check && o.cancel_check()) return "Upload cancelled by user";
        }
        return answer;
    }
    std::string get_backup_location(const std::string& backup_name) const override {
        return location.empty() ? "" : location + backup_name + "/";
    }
    void cleanup_local(const std::string& folder, const std::string& archive, bool delete_local) override {
        calls.push_back("cleanup_local:" + fs::path(folder).filename().string() + ":" +
                        fs::path(archive).filename().string() + ":" + (delete_local ? "true" : "false"));
        if (!cleanup_raise.empty()) throw std::runtime_error(cleanup_raise);
        fs::remove_all(folder);
    }
    bool offers_text_blobs() const override { return text_blobs; }
    bool upload_text_blob(const std::string& text, const std::string& backup_name, const std::string& blob) override {
        calls.push_back("upload_text_blob:" + blob);
        blobs[backup_name + "/" + blob] = text;
        return blob_answer;
    }
};

class FinalizeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = std::make_shared<vellumir::testing::LogCapture>();
        logging::root().add_handler(capture_);
        logging::root().set_level(logging::DEBUG);
        config_ = std::make_shared<BackupConfig>();
        config_->save_path = (save_.path() / "backups").string();
        config_->filename_prefix = "Backup";
        config_->org_name = "Test Org";
        config_->version = "1.0.0";
        config_->storage_type = "local";
        state_ = std::make_shared<BackupState>();
        state_->dirName = (fs::path(config_->save_path) / kBackupName).string();
        // Table tests set up again for each case: every case starts from an empty save path.
        fs::remove_all(config_->save_path);
        fs::create_directories(state_->dirName);
        write_text(fs::path(state_->dirName) / "Items" / "a.json", "{\"id\": \"a\"}");
        // Shared with the run state: a worker the run abandoned may print after the test.
        console_ = vellumir::testing::ConsoleCapture::attach(*state_);
        state_->item_registry = std::make_shared<ItemRegistry>();
        backend_ = std::make_shared<ScriptedBackend>();
    }
    void TearDown() override { logging::root().remove_handler(capture_); }

    std::string console() { return console_->text(); }
    std::vector<std::string> chunks() {
        auto lock = state_->lock();
        return state_->results_log;
    }
    std::string report() {
        std::string text;
        for (const auto& c : chunks()) text += c;
        return text;
    }
    void add_failure(const std::string& text) {
        auto lock = state_->lock();
        state_->failed_uploads.push_back(text);
    }

    static constexpr const char* kBackupName = "Backup_2026-12-14_18-00-00";
    vellumir::testing::TempDir save_{"vellumir-finalize"};
    std::shared_ptr<vellumir::testing::LogCapture> capture_;
    ConfigPtr config_;
    StatePtr state_;
    std::shared_ptr<ScriptedBackend> backend_;
    LogRefs log_refs_;
    std::shared_ptr<vellumir::testing::ConsoleCapture> console_;
};

}  // namespace vellumir::finalize_testing
