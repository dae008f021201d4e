// The delivery steps of phase 6 against a scripted storage backend: upload answers, the local
// clean-up, retention's rules, the upload report, the status file and the results e-mail.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>

#include "companions/run/storage.hpp"
#include "companions/runtime/errors.hpp"
#include "conductor/smtp_sink.hpp"
#include "export/finalize_fixture.hpp"

namespace vellumir::finalize_testing {
namespace {

// Drives the delivery steps one at a time on the state, configuration and scripted backend that
// come from FinalizeFixture. A test sets the configuration and the backend's answer, runs one or
// more steps in phase order, then reads what they left behind: flags and failure texts in state_,
// the calls and options the backend saw, the console, the log, the report chunks and the files on
// disk. The path of the archive travels from the zip step to the later steps through zipped_up_,
// and an empty path means the folder itself is delivered.
class DeliveryTest : public FinalizeFixture {
protected:
    void upload() { _rb_upload_to_storage(config_, state_, backend_, log_refs_, zipped_up_); }
    // Returns a copy taken under the state lock, so a test can loop over the texts after the lock
    // is gone.
    std::vector<std::string> failures() {
        auto lock = state_->lock();
        return state_->failed_uploads;
    }
    // Registers an item and ends it as SUCCESS. A degradation flag goes on the record afterwards,
    // so a degraded item still has the status SUCCESS and differs from a full success by its flag
    // alone. Leave the argument out for a full success.
    void add_success(const std::string& id, const char* degradation = nullptr) {
        auto record = state_->item_registry->register_item(PortalItem{id, "Item " + id, "Feature Service"});
        state_->item_registry->update_status(id, ItemStatus::SUCCESS);
        if (degradation) record->set_flag(degradation, true);
    }
    // Ids must differ from those given to add_success in the same test, since both write to the
    // one registry by id.
    void add_failed(const std::string& id) {
        state_->item_registry->register_item(PortalItem{id, "Item " + id, "Feature Service"});
        StatusUpdate u;
        u.is_final = true;
        state_->item_registry->update_status(id, ItemStatus::FAILED, u);
    }
    // Empty until a test sets it. An empty value makes upload() take the folder route even when
    // zip_results is on.
    std::string zipped_up_;
};

// ---- Upload ----

TEST_F(DeliveryTest, OnlyTheExactAnswerSuccessCountsAsDelivered) {
    // A non-empty raise makes the backend fail with that text, while answer is what it returns
    // otherwise. An empty console_line skips the console match for that row.
    struct Case {
        const char* storage;
        const char* answer;
        const char* raise;
        bool delivered;
        const char* console_line;
    };
    // The match on "success" is exact: "Success" with a capital is recorded as a failure and
    // printed as one. On local storage even "success" leaves cloud_upload_success false, because
    // nothing went to a cloud. In the raised row the console line ends at "connection reset", with
    // the signature part cut away.
    const Case cases[] = {
        {"s3", "success", "", true, "[OK] Upload to S3 complete"},
        {"azure", "Success", "", false, "[FAILED] Upload to AZURE failed: Success"},
        {"s3", "Upload failed: bucket missing", "", false, "[FAILED] Upload to S3 failed: Upload failed: bucket missing"},
        {"s3", "", "connection reset; X-Amz-Signature=deadbeefcafe", false, "[FAILED] Upload to S3 failed: connection reset"},
        {"local", "success", "", false, ""},
        {"local", "Local backup not found", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.storage) + "/" + c.answer + c.raise);
        // Each row gets a fresh fixture by hand, inside the pair of SetUp and TearDown that the
        // test framework runs around the whole body. SetUp must therefore stand being called twice
        // in a row, and TearDown too after the last row. A failed ASSERT inside such a loop
        // returns before the row's own TearDown and leaves the tidying to the framework's call.
        SetUp();
        config_->storage_type = c.storage;
        backend_->answer = c.answer;
        backend_->raise = c.raise;
        upload();
        EXPECT_EQ(state_->cloud_upload_success.load(), c.delivered);
        // Worked out apart from the delivered column, because the two differ for local storage: a
        // "success" there records no failure, yet does not count as a cloud delivery.
        const bool ok = std::string(c.answer) == "success" && !*c.raise;
        EXPECT_EQ(failures().empty(), ok);
        if (*c.console_line) {
            EXPECT_TRUE(contains(console(), c.console_line)) << console();
        }
        // Local storage has to stay silent here even when its answer is a failure; that failure
        // shows up in failed_uploads alone.
        if (std::string(c.storage) == "local") {
            EXPECT_EQ(console(), "");
        }
        // Error texts can carry signed request parameters, so the value must be gone from the
        // console and also from the stored failures, which later feed the report and the mail
        // subject.
        EXPECT_FALSE(contains(console(), "deadbeefcafe"));
        for (const auto& f : failures()) EXPECT_FALSE(contains(f, "deadbeefcafe"));
        TearDown();
    }
}

// With an archive, the upload step keeps deletion to itself: it hands the backend delete_local as
// false although the configuration says true, and asks for the local clean-up in a separate call
// after the upload.
TEST_F(DeliveryTest, AnArchiveUploadNeverLetsTheBackendDeleteFiles) {
    config_->storage_type = "s3";
    config_->zip_results = true;
    config_->delete_local = true;
    backend_->location = "s3://bucket/";
    zipped_up_ = state_->dirName + ".zip";
    write_text(zipped_up_, "PK");
    upload();
    EXPECT_TRUE(backend_->options.zip_mode);
    EXPECT_FALSE(backend_->options.delete_local);
    EXPECT_EQ(backend_->uploaded_path, zipped_up_);
    // The recorded location is the backend's base location plus the backup name and a closing
    // slash, not the path of the zip file.
    EXPECT_EQ(state_->cloud_backup_location, std::string("s3://bucket/") + kBackupName + "/");
    // One upload and one clean-up. The count is asserted first because the next line indexes the
    // second call.
    ASSERT_EQ(backend_->calls.size(), 2u);
    EXPECT_EQ(backend_->calls[1], std::string("cleanup_local:") + kBackupName + ":" + kBackupName + ".zip:true");
    EXPECT_TRUE(contains(console(), "[OK] Local backup files deleted"));
    // The post-upload clean-up leaves it to the upload step.
    _rb_post_upload_cleanup(config_, state_, log_refs_, zipped_up_);
    EXPECT_EQ(backend_->calls.size(), 2u);
}

// Without an archive the backend does get delete_local, so it can remove files as they are sent.
// After a partial failure the folder holds just the files that did not go up, and the console has
// to say so with its path.
TEST_F(DeliveryTest, AFolderUploadThatFailsWithDeletionTellsWhereTheRestIs) {
    config_->storage_type = "azure";
    config_->delete_local = true;
    config_->zip_results = true;  // configured, but no archive was made
    backend_->answer = "Failed to upload 2 of 9 files after retries";
    upload();
    EXPECT_FALSE(backend_->options.zip_mode);
    EXPECT_TRUE(backend_->options.delete_local);
    // Set because zipping was configured but a folder was sent. _rb_finalize_upload_artifacts
    // reads this flag to decide whether the report and status belong beside the uploaded files.
    EXPECT_TRUE(state_->zip_upload_as_folder.load());
    EXPECT_TRUE(contains(console(), "Successfully uploaded files were deleted. Only failed files remain in:\n  " +
                                        state_->dirName));
}

// A failed removal does not undo the delivery or escape from the step. Its text is kept in
// cleanup_error, which the results mail later uses to decide whether to name the local folder.
TEST_F(DeliveryTest, AFailedLocalRemovalIsReportedAndTheFolderStays) {
    config_->storage_type = "s3";
    config_->delete_local = true;
    backend_->cleanup_raise = "permission denied";
    upload();
    EXPECT_TRUE(fs::exists(state_->dirName));
    EXPECT_EQ(state_->cleanup_error, "Could not delete local files: permission denied");
    const auto c = chunks();
    // Guards the indexes below: size() is unsigned, so with fewer than three chunks the
    // subtraction would wrap round to a huge index.
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c[c.size() - 3], "\n" + std::string(70, '=') + "\n");
    EXPECT_EQ(c[c.size() - 2], "WARNING: Could not delete local files: permission denied\n");
    EXPECT_EQ(c[c.size() - 1], "The backup folder was not deleted: " + state_->dirName + "\n");
    EXPECT_TRUE(contains(console(), "[WARNING] Could not delete local files: permission denied"));
}

// ---- Local clean-up after zipping ----

TEST_F(DeliveryTest, AnArchiveOutlivesItsFolderOnLocalStorage) {
    config_->zip_results = true;
    const std::string archive = _rb_zip_backup(config_, state_, log_refs_);
    ASSERT_EQ(archive, state_->dirName + ".zip");
    zipped_up_ = archive;
    upload();
    // The flag stands for cloud delivery, so it stays false on local storage. The clean-up below
    // must still remove the folder, which means it cannot wait for this flag when the storage is
    // local.
    EXPECT_FALSE(state_->cloud_upload_success.load());
    _rb_post_upload_cleanup(config_, state_, log_refs_, zipped_up_);
    EXPECT_FALSE(fs::exists(state_->dirName));
    EXPECT_TRUE(fs::is_regular_file(archive));
}

// When the disk is too full to zip, the run falls back to the plain folder: the returned path is
// empty, no zip file is left, and the folder flag is set so that later steps treat it as a folder
// delivery.
TEST_F(DeliveryTest, TooLittleDiskSkipsTheArchiveWithANoteAtTheTopOfTheReport) {
    config_->zip_results = true;
    {
        auto lock = state_->lock();
        // Two chunks are put in beforehand to show that the note goes in front of everything, even
        // an update notice that already leads the report.
        state_->results_log = {"UPDATE NOTICE\n\n", "REPORT\n"};
    }
    // Reports 1 << 20 bytes, which is 1 MiB, for whatever path is asked about.
    set_free_space_probe([](const std::string&) { return std::uint64_t{1} << 20; });
    const std::string archive = _rb_zip_backup(config_, state_, log_refs_);
    // The probe is set through a free function and not held by the fixture, so it is put back
    // before the checks and cannot affect later tests.
    set_free_space_probe(nullptr);
    EXPECT_EQ(archive, "");
    EXPECT_TRUE(state_->zip_skipped_low_disk.load());
    EXPECT_TRUE(state_->zip_upload_as_folder.load());
    EXPECT_FALSE(fs::exists(state_->dirName + ".zip"));
    const std::string results = read_text(fs::path(state_->dirName) / "Results.txt");
    EXPECT_TRUE(results.starts_with("\n***Skipping the zip step: ")) << results;
    EXPECT_TRUE(contains(results, ". The backup folder is intact and will be used as-is.\n\nUPDATE NOTICE\n\nREPORT\n"));
    EXPECT_TRUE(contains(console(), "[!] Skipping the zip step: "));
    // The empty path tells the clean-up that no archive exists. The folder is then the sole copy
    // of the backup and must survive although zip_results is on.
    _rb_post_upload_cleanup(config_, state_, log_refs_, archive);
    EXPECT_TRUE(fs::exists(state_->dirName));
}

// ---- Retention ----

// A memory breaker that has or has not decided to end the run.
class RetentionTestBreaker : public MemoryCircuitBreaker {
public:
    explicit RetentionTestBreaker(bool tripped) : tripped_(tripped) {}
    // Both notes do nothing, so the verdict stays what the constructor was given however much the
    // code under test reports.
    void note_pressure() override {}
    void note_progress() override {}
    bool tripped() const override { return tripped_; }

private:
    bool tripped_;
};

// Old backups may go only when the new one can replace them. Each row starts from a state that
// would allow deletion or breaks one or two conditions, and checks the old folder together with
// what the user is told.
TEST_F(DeliveryTest, RetentionRunsOnlyAfterARunWorthKeeping) {
    // How the run was stopped before retention came: the run's cancel flag (a stop signal), the
    // host's cancel check, or a low-disk stop recorded without the cancel flag.
    enum class Stop { None, Flag, HostCheck, LowDisk };
    enum class Breaker { None, Calm, Tripped };
    // The order of the checks shows in the rows that combine conditions. Retention switched off
    // stays silent even after a stop signal, and a low-disk stop is the reason given even when an
    // upload failed as well.
    struct Case {
        const char* name;
        std::int64_t days;
        const char* storage;
        int successes;
        int degraded;
        bool failed_upload;
        const char* message;  // empty: silent
        bool old_removed;
        // The defaults let the rows that need no stop or breaker leave out the last columns.
        Stop stop = Stop::None;
        Breaker breaker = Breaker::None;
    };
    const char* const cancelled = "Retention skipped: the backup was cancelled before it finished, so old backups were kept.";
    const char* const low_disk =
        "Retention skipped: the backup was stopped for low disk space before it finished, so old backups were kept.";
    const char* const breaker =
        "Retention skipped: the run ended with a failure (the memory circuit breaker tripped), so old backups were kept.";
    // One full success is enough: 1 full and 3 degraded items delete the old folder, while 0 full
    // and 2 degraded keep it. A breaker that is present but calm changes nothing.
    const Case cases[] = {
        {"retention off", 0, "local", 1, 0, false, "", false},
        {"negative days", -3, "local", 1, 0, false, "", false},
        {"cloud storage", 7, "s3", 1, 0, false, "", false},
        {"nothing backed up", 7, "local", 0, 0, false, "Retention skipped: this run backed up 0 items", false},
        {"only degraded", 7, "local", 0, 2, false, "Retention skipped: every item in this run was backed up in a degraded state", false},
        {"undelivered", 7, "local", 1, 0, true, "Retention skipped: the backup could not be delivered, so old backups were kept.", false},
        {"one full success", 7, "local", 1, 3, false, "", true},
        {"stopped by a signal", 7, "local", 1, 0, false, cancelled, false, Stop::Flag},
        {"stopped by the host", 7, "local", 1, 0, false, cancelled, false, Stop::HostCheck},
        {"stopped for low disk", 7, "local", 1, 0, false, low_disk, false, Stop::LowDisk},
        {"stopped and undelivered", 7, "local", 1, 0, true, low_disk, false, Stop::LowDisk},
        {"stopped with retention off", 0, "local", 1, 0, false, "", false, Stop::Flag},
        {"breaker tripped", 7, "local", 1, 0, false, breaker, false, Stop::None, Breaker::Tripped},
        {"breaker never tripped", 7, "local", 1, 0, false, "", true, Stop::None, Breaker::Calm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        config_->days_to_delete = c.days;
        config_->storage_type = c.storage;
        // The folder is created during the test, so it is the date in its name that makes it older
        // than the 7 days in the rows.
        const fs::path old = fs::path(config_->save_path) / "Backup_2020-01-01_00-00-00";
        fs::create_directories(old);
        for (int i = 0; i < c.successes; ++i) add_success("full" + std::to_string(i));
        // The flag makes these items degraded, so they count as backed up but not as full
        // successes.
        for (int i = 0; i < c.degraded; ++i) add_success("deg" + std::to_string(i), "gpkg_only");
        if (c.failed_upload) add_failure("Upload failed: no route");
        if (c.stop == Stop::Flag) state_->_cancelled.store(true);
        // Sets the callback and leaves the cancel flag alone, so the row passes only if retention
        // takes the host's answer into account by itself.
        if (c.stop == Stop::HostCheck) state_->cancel_check = [] { return true; };
        if (c.stop == Stop::LowDisk) state_->disk_stop.store(true);
        if (c.breaker != Breaker::None)
            state_->mem_circuit_breaker = std::make_shared<RetentionTestBreaker>(c.breaker == Breaker::Tripped);
        _rb_delete_old_backups(config_, state_, log_refs_);
        EXPECT_EQ(!fs::exists(old), c.old_removed);
        // The folder of the current run must be spared in every row, also in those where deletion
        // goes ahead.
        EXPECT_TRUE(fs::exists(state_->dirName));
        // A skip has to be visible in four places: the console, the log at WARNING, the report in
        // memory and the Results.txt on disk.
        if (*c.message) {
            EXPECT_TRUE(contains(console(), std::string("\n*** ") + c.message)) << console();
            EXPECT_TRUE(capture_->has(c.message, logging::WARNING));
            EXPECT_TRUE(contains(report(), c.message));
            EXPECT_TRUE(contains(read_text(fs::path(state_->dirName) / "Results.txt"), c.message));
        } else {
            // Silent rows also cover successful deletion: neither the console nor the report may
            // gain anything.
            EXPECT_EQ(console(), "");
            EXPECT_TRUE(chunks().empty());
        }
        TearDown();
    }
}

TEST_F(DeliveryTest, AFailingRetentionIsToldAndTheRunGoesOn) {
    config_->days_to_delete = 7;
    // A save folder that does not exist makes the search for old backups fail. The item added next
    // is needed, because a run with 0 items would be skipped before it got that far.
    config_->save_path = (save_.path() / "missing").string();
    add_success("a");
    _rb_delete_old_backups(config_, state_, log_refs_);
    EXPECT_TRUE(contains(console(), "\n*** Old backup cleanup failed: "));
    EXPECT_TRUE(capture_->has("Old backup deletion failed: ", logging::ERROR));
    EXPECT_TRUE(contains(report(), "*** Old backup cleanup failed: "));
}

// A dry run goes through the same choice of folders but only logs the path. The old folder has to
// be there afterwards.
TEST_F(DeliveryTest, ADryRunNamesWhatItWouldDelete) {
    config_->days_to_delete = 7;
    config_->cleanup_dry_run = true;
    const fs::path old = fs::path(config_->save_path) / "Backup_2020-01-01_00-00-00";
    fs::create_directories(old);
    add_success("a");
    _rb_delete_old_backups(config_, state_, log_refs_);
    EXPECT_TRUE(fs::exists(old));
    EXPECT_TRUE(capture_->has("Retention dry run: would delete " + old.string()));
}

// ---- Upload report ----

TEST_F(DeliveryTest, TheWarningBlockTitleFollowsThePartialUploadTest) {
    // The title depends on the wording of the failure: "3 of 40 files after retries" gives PARTIAL
    // UPLOAD, while "1 of 40 file after retries" gives CLOUD UPLOAD FAILED. In the body, texts of
    // the "Failed to upload N of M" kind stand as they are and the others get "Error: " in front.
    struct Case {
        std::vector<std::string> failures;
        bool delete_local;
        bool zip_results;
        std::string expected;
    };
    const std::string bang(70, '!');
    // Worked out once before the loop, so it matches only as long as the repeated SetUp calls keep
    // the same save_ directory.
    const std::string dir = "  " + (save_.path() / "backups" / kBackupName).string() + "\n\n";
    // The closing lines vary too. The second row, a folder upload with deletion on, says that only
    // the failed files remain; the third, with zipping on and the whole upload refused, says that
    // the backup was saved locally.
    const Case cases[] = {
        {{"Failed to upload 3 of 40 files after retries", "Upload failed: token expired"}, false, false,
         "\n" + bang + "\nWARNING: PARTIAL UPLOAD - some files failed\n" + bang +
             "\nStorage type: S3\n\nFailed to upload 3 of 40 files after retries\nError: Upload failed: token expired\n"
             "\nThe backup was saved locally to:\n" + dir},
        {{"Failed to upload 1 of 40 file after retries"}, true, false,
         "\n" + bang + "\nWARNING: CLOUD UPLOAD FAILED\n" + bang +
             "\nStorage type: S3\n\nFailed to upload 1 of 40 file after retries\n"
             "\nSuccessfully uploaded files were deleted locally.\nOnly the failed files remain in:\n" + dir},
        {{"Upload failed: bucket missing"}, true, true,
         "\n" + bang + "\nWARNING: CLOUD UPLOAD FAILED\n" + bang +
             "\nStorage type: S3\nError: Upload failed: bucket missing\n\nThe backup was saved locally to:\n" + dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        SetUp();
        config_->storage_type = "s3";
        config_->delete_local = c.delete_local;
        config_->zip_results = c.zip_results;
        for (const auto& f : c.failures) add_failure(f);
        _rb_append_upload_warnings(config_, state_, "");
        // The block must be one chunk. As nothing else was written to the report in this row,
        // Results.txt has to equal it exactly.
        ASSERT_EQ(chunks().size(), 1u);
        EXPECT_EQ(chunks()[0], c.expected);
        EXPECT_EQ(read_text(fs::path(state_->dirName) / "Results.txt"), c.expected);
        TearDown();
    }
}

// The archive's own Results.txt was packed before the upload and its folder goes once the upload
// was tried: an undelivered archive gets its warning in a file beside it, naming the archive.
TEST_F(DeliveryTest, AnUndeliveredArchiveHasItsWarningBesideIt) {
    struct Case {
        const char* name;
        const char* storage;
        bool zip_results;
        std::string answer;
        std::string warning;  // the block before the local path; empty: no file beside
    };
    const std::string bang(70, '!');
    const std::string refused = "Upload failed: AccessDenied (403)";
    const std::string partial = "Failed to upload 2 of 5 files after retries";
    const Case cases[] = {
        {"archive refused", "s3", true, refused,
         "\n" + bang + "\nWARNING: CLOUD UPLOAD FAILED\n" + bang + "\nStorage type: S3\nError: " + refused + "\n"},
        {"archive partly sent", "azure", true, partial,
         "\n" + bang + "\nWARNING: PARTIAL UPLOAD - some files failed\n" + bang + "\nStorage type: AZURE\n\n" + partial +
             "\n"},
        {"folder refused", "s3", false, refused, ""},
        {"archive delivered", "s3", true, "success", ""},
    };
    // Runs zip, upload, clean-up and warnings in the order of the phase. The order matters: the
    // warning step has to find the folder already gone for an archive, and still in place for a
    // plain folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        config_->storage_type = c.storage;
        config_->zip_results = c.zip_results;
        backend_->answer = c.answer;
        // Assigned anew in each row, so no archive path is carried over from the row before; a row
        // without zipping gets an empty one.
        zipped_up_ = _rb_zip_backup(config_, state_, log_refs_);
        ASSERT_EQ(zipped_up_.empty(), !c.zip_results);
        upload();
        _rb_post_upload_cleanup(config_, state_, log_refs_, zipped_up_);
        _rb_append_upload_warnings(config_, state_, zipped_up_);

        std::vector<fs::path> beside;
        // The save folder also holds the archive or the backup folder, so the search goes by the
        // ending of the name.
        for (const auto& e : fs::directory_iterator(config_->save_path))
            if (e.path().filename().string().ends_with("_Upload_Warning.txt")) beside.push_back(e.path());
        if (c.warning.empty()) {
            EXPECT_TRUE(beside.empty());
        } else {
            ASSERT_EQ(beside.size(), 1u);
            EXPECT_EQ(beside[0].filename().string(), std::string(kBackupName) + "_Upload_Warning.txt");
            EXPECT_EQ(read_text(beside[0]), c.warning + "\nThe backup was saved locally to:\n  " + zipped_up_ + "\n\n");
            EXPECT_FALSE(fs::exists(state_->dirName)) << "the folder, and the report in it, went after the upload";
            EXPECT_TRUE(fs::is_regular_file(zipped_up_));
            // The report that reaches the e-mail keeps its own text.
            ASSERT_FALSE(chunks().empty());
            // Same block, different last line: the report names the backup folder, while the file
            // beside the archive names the zip.
            EXPECT_EQ(chunks().back(), c.warning + "\nThe backup was saved locally to:\n  " + state_->dirName + "\n\n");
        }
        // Without an archive the folder outlives the refused upload, so the warning goes into its
        // Results.txt and no extra file is needed.
        if (!c.zip_results) {
            EXPECT_TRUE(contains(read_text(fs::path(state_->dirName) / "Results.txt"), "WARNING: CLOUD UPLOAD FAILED"));
        }
        TearDown();
    }
}

TEST_F(DeliveryTest, TheCloudLocationIsAddedAndWrittenOnlyWhileTheFolderExists) {
    state_->cloud_backup_location = "s3://bucket/" + std::string(kBackupName) + "/";
    _rb_append_cloud_location(state_);
    EXPECT_EQ(chunks().back(), "\nBackup location: s3://bucket/" + std::string(kBackupName) + "/\n");
    EXPECT_TRUE(contains(read_text(fs::path(state_->dirName) / "Results.txt"), "Backup location: s3://"));
    // With the folder gone, the second call must still add its chunk, which makes 2, but must not
    // bring the folder back just to write the report.
    fs::remove_all(state_->dirName);
    _rb_append_cloud_location(state_);
    EXPECT_FALSE(fs::exists(state_->dirName));
    EXPECT_EQ(chunks().size(), 2u);
}

// Pins the status text to the letter for the three results. The failure texts alone lead to FAILED
// with an error section, while per-file details lead to PARTIAL with a list of files.
TEST_F(DeliveryTest, UploadStatusGoldens) {
    const std::string eq(70, '='), dash(70, '-');
    const std::string head = eq + "\nUPLOAD STATUS\n" + eq + "\n\n";
    const std::string tail = "Storage:       AZURE\nContainer:     backups\nBackup name:   " + std::string(kBackupName) +
                             "\nCloud path:    https://acct.blob.core.windows.net/backups/" + kBackupName + "/\n\n";
    struct Case {
        const char* name;
        std::vector<std::string> failures;
        FailedFiles detail;
        std::string expected;
    };
    const Case cases[] = {
        {"success", {}, {}, head + "Result:        SUCCESS\n" + tail},
        {"failed", {"Upload failed: container not found (404 ContainerNotFound)"}, {},
         head + "Result:        FAILED\n" + tail + dash + "\nUPLOAD ERROR\n" + dash +
             "\nUpload failed: container not found (404 ContainerNotFound)\n\n"},
        {"partial",
         {"Failed to upload 3 of 12 files after retries"},
         {{"Items/a.zip", "HTTP 503 ServerBusy"}, {"Items/b.zip", "timed out"}, {"Items/c é.json", "HTTP 500"}},
         head + "Result:        PARTIAL (3 file(s) failed after retries)\n" + tail + dash + "\nFAILED FILES (3)\n" + dash +
             "\nThese files exhausted the storage backend's retry budget\n(Azure: up to 8 attempts per file; S3: up to "
             "10).\nLocal copies (if preserved) can be uploaded manually.\n\n  Items/a.zip\n    Error: HTTP 503 "
             "ServerBusy\n\n  Items/b.zip\n    Error: timed out\n\n  Items/c é.json\n    Error: HTTP 500\n\n"},
    };
    config_->storage_type = "azure";
    config_->azure_container = "backups";
    state_->cloud_backup_location = "https://acct.blob.core.windows.net/backups/" + std::string(kBackupName) + "/";
    // There is no fresh SetUp here, since the rows differ just in the failure texts and the file
    // details; container and location are set once above.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto lock = state_->lock();
            state_->failed_uploads = c.failures;
        }
        EXPECT_EQ(_build_upload_status_text(*state_, *config_, c.detail), c.expected);
    }
}

TEST_F(DeliveryTest, TheStatusFillsInWhatItDoesNotKnow) {
    config_->storage_type = "s3";
    // The backup name comes from this path, so clearing it gives "?". The container and the cloud
    // path are left unset and get their own placeholders.
    state_->dirName.clear();
    const std::string text = _build_upload_status_text(*state_, *config_, {});
    EXPECT_TRUE(contains(text, "\nContainer:     ?\nBackup name:   ?\nCloud path:    (unknown)\n"));
}

TEST_F(DeliveryTest, AFolderUploadToTheCloudGetsTheReportAndTheStatusBesideIt) {
    // Publishing needs three things at once: a cloud storage type, a folder upload (zipping off,
    // or the fallback flag set) and a backend that can write text blobs. Each unpublished row
    // lacks one of them.
    struct Case {
        const char* storage;
        bool zip_results;
        bool as_folder;
        bool text_blobs;
        bool published;
    };
    const Case cases[] = {
        {"s3", false, false, true, true},   {"azure", true, true, true, true}, {"s3", true, false, true, false},
        {"local", false, false, true, false}, {"s3", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.storage) + (c.zip_results ? " zip" : "") + (c.as_folder ? " folder" : ""));
        SetUp();
        config_->storage_type = c.storage;
        config_->zip_results = c.zip_results;
        state_->zip_upload_as_folder.store(c.as_folder);
        backend_->text_blobs = c.text_blobs;
        backend_->last_upload_failures = {{"Items/a.zip", "HTTP 503"}};
        {
            auto lock = state_->lock();
            state_->results_log = {"REPORT\n"};
        }
        _rb_finalize_upload_artifacts(config_, state_, backend_);
        const std::string status_key = std::string(kBackupName) + "/Upload_Status.txt";
        // Counted before any lookup with [], which would itself insert a missing key. The lookups
        // below therefore sit in the published branch.
        EXPECT_EQ(backend_->blobs.count(std::string(kBackupName) + "/Results.txt"), c.published ? 1u : 0u);
        EXPECT_EQ(backend_->blobs.count(status_key), c.published ? 1u : 0u);
        EXPECT_EQ(fs::exists(fs::path(state_->dirName) / "Upload_Status.txt"), c.published);
        if (c.published) {
            EXPECT_EQ(backend_->blobs[std::string(kBackupName) + "/Results.txt"], "REPORT\n");
            // No failure text was added in this row, so the PARTIAL result and its count of 1 come
            // from last_upload_failures.
            EXPECT_TRUE(contains(backend_->blobs[status_key], "Result:        PARTIAL (1 file(s) failed after retries)"));
            EXPECT_EQ(read_text(fs::path(state_->dirName) / "Upload_Status.txt"), backend_->blobs[status_key]);
        }
        // A backend without this ability is not an error: the step leaves a DEBUG entry and writes
        // neither file.
        if (!c.text_blobs) {
            EXPECT_TRUE(capture_->has("storage backend has no upload_text_blob; skipping finalize", logging::DEBUG));
        }
        TearDown();
    }
}

// ---- Results e-mail ----

class EmailTest : public DeliveryTest {
protected:
    // Being virtual, this also runs for the SetUp() calls inside the loops below, so each row
    // starts with an empty list of sent mails and one recipient.
    void SetUp() override {
        DeliveryTest::SetUp();
        config_->email_list = {"ops@example.com"};
        sent_ = std::make_shared<std::vector<std::pair<Notice, std::vector<std::string>>>>();
        // The callback captures its own shared pointer, not the member, so it keeps writing to the
        // list of its own row and that list stays alive as long as the callback does.
        auto sent = sent_;
        services_.send_email = [sent](const Notice& n, const std::vector<std::string>& tags) { sent->emplace_back(n, tags); };
    }
    // Sends through the recording service and hands back the subject tags. An ASSERT cannot be
    // used in a function that returns a value, so a missing mail is reported by the EXPECT and
    // then answered with an empty list instead of calling back() on an empty vector.
    std::vector<std::string> tags_of_one_mail() {
        ScopedRunServices scoped(services_);
        _rb_send_email_notification(config_, state_);
        EXPECT_EQ(sent_->size(), 1u);
        return sent_->empty() ? std::vector<std::string>{} : sent_->back().second;
    }
    RunServices services_;
    std::shared_ptr<std::vector<std::pair<Notice, std::vector<std::string>>>> sent_;
};

TEST_F(EmailTest, SubjectTagsComeInTheirOrderEachAtMostOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        int failed;
        int degraded;
        std::vector<std::string> uploads;
        std::vector<std::string> expected;
    };
    // A failed item outweighs a degraded one: 1 and 1 give REVIEW alone, 2 degraded give REVIEW
    // RECOMMENDED. An update notice in the first chunk is tagged, one in the fourth is not. For
    // uploads, "3 of 9 files after retries" is partial, but "1 of 9 file after retries" and "all
    // files" count as failed.
    const Case cases[] = {
        {"all three", {"x UPDATE AVAILABLE x\n\n", "REPORT\n"}, 1, 1, {"Failed to upload 3 of 9 files after retries"},
         {"UPDATE AVAILABLE", "REVIEW", "PARTIAL UPLOAD"}},
        {"notice in the fourth chunk", {"a\n", "b\n", "c\n", "UPDATE AVAILABLE\n"}, 0, 0, {}, {}},
        {"degraded only", {"r\n"}, 0, 2, {}, {"REVIEW RECOMMENDED"}},
        {"single file", {}, 0, 0, {"Failed to upload 1 of 9 file after retries"}, {"UPLOAD FAILED"}},
        {"ends with files", {}, 0, 0, {"Failed to upload all files"}, {"UPLOAD FAILED"}},
        {"whole upload", {}, 0, 0, {"Upload failed: bucket missing"}, {"UPLOAD FAILED"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        {
            auto lock = state_->lock();
            state_->results_log = c.chunks;
            state_->failed_uploads = c.uploads;
        }
        for (int i = 0; i < c.failed; ++i) add_failed("f" + std::to_string(i));
        for (int i = 0; i < c.degraded; ++i) add_success("d" + std::to_string(i), "shp_only");
        EXPECT_EQ(tags_of_one_mail(), c.expected);
        TearDown();
    }
}

// A recorded cloud location leaves the folder out. Without one, the folder is left out only if the
// upload succeeded, deletion was on and the removal raised no error, since the folder is then
// gone. With "busy" as the clean-up error it still exists and is named.
TEST_F(EmailTest, TheLocalFolderIsNamedOnlyWhenNoCloudCopyIsRecorded) {
    struct Case {
        const char* location;
        bool cloud_success;
        bool delete_local;
        const char* cleanup_error;
        bool named;
    };
    const Case cases[] = {
        {"s3://b/x/", false, false, "", false}, {"", false, true, "", true},  {"", true, true, "", false},
        {"", true, true, "Could not delete local files: busy", true},       {"", true, false, "", true},
    };
    for (const auto& c : cases) {
        SetUp();
        state_->cloud_backup_location = c.location;
        state_->cloud_upload_success.store(c.cloud_success);
        config_->delete_local = c.delete_local;
        state_->cleanup_error = c.cleanup_error;
        tags_of_one_mail();
        ASSERT_EQ(sent_->size(), 1u);
        // The fallback "?" tells an unset dir_name from an empty one: it matches neither expected
        // value, so an unset field fails the row.
        EXPECT_EQ(sent_->back().first.dir_name.value_or("?"), c.named ? state_->dirName : "");
        TearDown();
    }
}

// An empty recipient list ends the step early, with no log record either, as this is a normal
// setup and not a failure.
TEST_F(EmailTest, NoRecipientsNoMail) {
    config_->email_list.clear();
    ScopedRunServices scoped(services_);
    _rb_send_email_notification(config_, state_);
    EXPECT_TRUE(sent_->empty());
    EXPECT_TRUE(capture_->records().empty());
}

TEST_F(EmailTest, ARegistryThatRaisesCostsOnlyTheReviewTag) {
    // With no registry there are no item outcomes to read. The upload tag must still come through,
    // and no tag failure may be logged.
    state_->item_registry = nullptr;
    add_failure("Upload failed: x");
    EXPECT_EQ(tags_of_one_mail(), std::vector<std::string>{"UPLOAD FAILED"});
    EXPECT_FALSE(capture_->has("Outcome subject tag failed"));
}

// No ScopedRunServices is installed here, so the mail goes through the real sending code to a sink
// on the loopback address.
TEST_F(EmailTest, TheReportReachesARealMailServer) {
    vellumir::testing::SmtpSink sink("backup@example.com", "Mail-Pass-456");
    config_->from_email = Secret("backup@example.com");
    config_->from_pass = Secret("Mail-Pass-456");
    config_->smtp_server = "127.0.0.1";
    config_->smtp_port = sink.port();
    {
        auto lock = state_->lock();
        state_->results_log = {"UPDATE AVAILABLE: 9.9\n\n", "Backup report body\n"};
    }
    add_failed("f1");
    _rb_send_email_notification(config_, state_);
    const auto mails = sink.wait_for(1);
    ASSERT_EQ(mails.size(), 1u);
    const std::string data = mails[0]["data"];
    // The tags are put in front of the subject in brackets, in their fixed order; the one failed
    // item accounts for REVIEW.
    EXPECT_TRUE(contains(data, "Subject: [UPDATE AVAILABLE] [REVIEW] Backup results: Test Org")) << data;
    EXPECT_TRUE(contains(data, "Backup report body"));
    // The password is needed for the login but must not turn up in the message itself.
    EXPECT_FALSE(contains(data, "Mail-Pass-456"));
}

TEST_F(EmailTest, ASilentServerFailsWithinTheLimitAndThePhaseGoesOn) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    // The port stays 0 from the zeroed struct, so the system picks a free one at bind. getsockname
    // then reads it back into addr for the mail settings.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // accepted by the kernel, never answered
    config_->from_email = Secret("backup@example.com");
    config_->from_pass = Secret("Mail-Pass-456");
    config_->smtp_server = "127.0.0.1";
    config_->smtp_port = ntohs(addr.sin_port);
    // The time limit is shared beyond this test, so the old value is kept and put back before the
    // checks.
    const double previous = mail_timeout();
    set_mail_timeout(0.5);
    // A steady clock, so that a change of the system time cannot distort the measured wait.
    const auto start = std::chrono::steady_clock::now();
    _rb_send_email_notification(config_, state_);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    set_mail_timeout(previous);
    ::close(listener);
    // The limit is 0.5 seconds; the bound of 3 leaves room for a slow machine but still catches a
    // wait that ignores the limit.
    EXPECT_LT(took, 3.0);
    EXPECT_TRUE(capture_->has("Email notification failed: ", logging::ERROR));
    EXPECT_TRUE(contains(console(), "\n*** Email notification failed: "));
    EXPECT_FALSE(contains(console(), "Mail-Pass-456"));
}

}  // namespace
}  // namespace vellumir::finalize_testing

namespace vellumir::finalize_testing {
namespace {

TEST(StorageBackendChoice, TheStorageTypeNamesTheBackendOrStopsTheRun) {
    struct Case {
        const char* type;
        bool built;
    };
    // The comparison is exact, so "Local" is refused just like an empty type. With nothing but the
    // type and the save path set, "azure" and "s3" end in a ConfigurationError as well.
    for (const Case c : {Case{"local", true}, Case{"azure", false}, Case{"s3", false}, Case{"Local", false}, Case{"", false}}) {
        SCOPED_TRACE(c.type);
        BackupConfig config;
        config.storage_type = c.type;
        config.save_path = "/tmp";
        if (c.built) {
            // The cast gives null for any other backend class, so this checks which backend was
            // built and not merely that there is one.
            EXPECT_NE(std::dynamic_pointer_cast<LocalFolderBackend>(make_storage_backend(config)), nullptr);
        } else {
            EXPECT_THROW(make_storage_backend(config), ConfigurationError);
        }
    }
}

}  // namespace
}  // namespace vellumir::finalize_testing
