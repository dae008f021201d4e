// What a run with zip_results leaves when it is stopped while it packs its backup, and what an
// earlier run that was ended meanwhile left: runs with stand-ins for the portal work, a large
// member standing in for a large backup.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "companions/files/cleanup.hpp"
#include "conductor/run_fixture.hpp"

namespace vellumir::conductor::testing {
namespace {

namespace fs = std::filesystem;
using vellumir::testing::read_file;

constexpr std::uintmax_t kBigMember = 16ULL << 20;

// The temporary files an archive of `folder` is written to, and the largest of them.
std::vector<fs::path> partial_archives_of(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    const std::string prefix = folder.filename().string() + ".zip.tmp";
    for (fs::directory_iterator it(folder.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
    return found;
}

std::uintmax_t largest(const std::vector<fs::path>& files) {
    std::uintmax_t most = 0;
    for (const auto& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(f, ec);
        if (!ec) most = std::max(most, size);
    }
    return most;
}

class ArchiveStops : public RunFixture {
protected:
    // The run's export writes one large member, already compressed (stored as it is).
    RunServices services() {
        auto s = recording_services();
        s.run_export_loop = [](const StatePtr& st, const ConfigPtr&, const std::shared_ptr<CsvWriter>&,
                               const std::shared_ptr<InventoryFile>&) {
            std::ofstream out(fs::path(st->dirName) / "Tile Package" / "big.tpk", std::ios::binary);
            std::string block(1 << 20, '\0');
            for (std::uintmax_t written = 0; written < kBigMember; written += block.size()) {
                for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((written + i) * 2654435761u >> 13);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        };
        s.discover_items = [](const StatePtr& st, const ConfigPtr&) {
            fs::create_directories(fs::path(st->dirName) / "Tile Package");
        };
        return s;
    }
};

// The stop comes as the signal brings it (the run's cancel flag), at the archive's first block,
// half-way through it, or once every member is written: nothing half-made stays, the folder is
// the night's backup, the report says the stop came in the archive step and what it left, no
// results e-mail goes out, and the run ends as a stopped run (the signal's exit status).
TEST_F(ArchiveStops, AStopDuringTheArchiveStepLeavesTheFolderAsTheBackup) {
    enum class At { FirstBlock, Middle, AfterEveryMember };
    struct Case {
        const char* name;
        At at;
        bool archive_kept;
    };
    for (const Case c : {Case{"at its start", At::FirstBlock, false}, Case{"in its middle", At::Middle, false},
                         Case{"near its end", At::AfterEveryMember, true}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        config_->zip_results = true;
        BackupState* raw = state_.get();
        // How big the archive being written was when the stop came.
        auto partial_at_stop = std::make_shared<std::atomic<std::uintmax_t>>(0);
        if (c.at == At::AfterEveryMember) {
            set_archive_written_hook([raw](const std::string&) { raw->_cancelled.store(true); });
        } else {
            // A probe the run's stop test asks: it raises the cancel flag at the moment chosen and
            // leaves the answer to the flag.
            auto once = std::make_shared<std::once_flag>();
            raw->cancel_check = [raw, at = c.at, partial_at_stop, once] {
                if (raw->current_phase.get() != std::optional<std::string>("Creating the backup archive")) return false;
                const auto written = largest(partial_archives_of(raw->dirName));
                if (at == At::FirstBlock || written >= kBigMember / 4) {
                    std::call_once(*once, [&] {
                        partial_at_stop->store(written);
                        raw->_cancelled.store(true);
                    });
                }
                return false;
            };
        }
        {
            ScopedRunServices scoped(services());
            run_backup_for_test();
        }
        set_archive_written_hook(nullptr);
        state_->cancel_check = nullptr;

        const fs::path dir = backup_dir();
        EXPECT_EQ(state_->current_phase.get(), std::optional<std::string>("Cancelling")) << "the signal's exit status";
        EXPECT_EQ(fs::file_size(dir / "Tile Package" / "big.tpk"), kBigMember) << "the folder is the backup";
        EXPECT_TRUE(partial_archives_of(dir).empty()) << "no partial archive stays";
        EXPECT_EQ(fs::exists(dir.string() + ".zip"), c.archive_kept);
        if (c.at == At::Middle) {
            EXPECT_GE(partial_at_stop->load(), kBigMember / 4) << "the stop came while the archive was written";
        }
        const std::string results = read_file(dir / "Results.txt");
        EXPECT_TRUE(contains(results, "PARTIAL BACKUP - CANCELLED\n")) << results;
        EXPECT_TRUE(contains(results, "This backup was CANCELLED during \"Creating the backup archive\" before it finished."))
            << results;
        EXPECT_TRUE(contains(results, c.archive_kept
                                          ? "Its archive was finished before the stop and is kept beside it: " + dir.string() + ".zip"
                                          : std::string("It was not archived: what the archive step had written was removed.")))
            << results;
        EXPECT_TRUE(contains(read_file(dir / "Backup_Status.json"), "\"complete\": false"));
        EXPECT_TRUE(new_mails(0).empty()) << "no results e-mail for a stopped run";
        TearDown();
    }
}

// An earlier run ended while it wrote its archive (a second signal, a SIGKILL) left the partial
// archive beside its folder: the next run removes it before it starts, and every other one of its
// kind, but not one a running run is writing (its folder locked) nor anything else.
TEST_F(ArchiveStops, PartialArchivesOfEndedRunsGoWhenTheNextRunStarts) {
    const fs::path save = config_->save_path;
    const std::string prefix = config_->filename_prefix;
    auto touch = [](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(4096, 'P'); };
    const fs::path ours = save / (prefix + "_2026-12-10_02-00-00.zip.tmp");
    const fs::path libzips = save / (prefix + "_2026-12-10_02-00-00.zip.tmp.Ab12Cd");
    const fs::path held_folder = save / (prefix + "_2026-12-11_02-00-00");
    fs::create_directories(held_folder);
    const fs::path held = save / (prefix + "_2026-12-11_02-00-00.zip.tmp.Zz99Yy");
    const fs::path finished = save / (prefix + "_2026-12-09_02-00-00.zip");
    const fs::path other = save / ("Other_2026-12-10_02-00-00.zip.tmp");
    const fs::path unlike = save / (prefix + "_2026-12-10_02-00.zip.tmp");
    for (const auto& p : {ours, libzips, held, finished, other, unlike}) touch(p);
    fs::create_symlink(finished, save / (prefix + "_2026-12-08_02-00-00.zip.tmp"));
    // A run that is writing the archive of its folder holds the folder locked.
    const int fd = ::open(held_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    {
        ScopedRunServices scoped(recording_services());
        run_backup_for_test();
    }
    ::close(fd);

    EXPECT_FALSE(fs::exists(ours));
    EXPECT_FALSE(fs::exists(libzips));
    for (const auto& p : {held, finished, other, unlike}) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_symlink(save / (prefix + "_2026-12-08_02-00-00.zip.tmp")));
    for (const auto& p : {ours, libzips})
        EXPECT_TRUE(capture_->has("Removed a partial archive an earlier run left unfinished: " + p.string())) << p;
    EXPECT_TRUE(capture_->has("Kept a partial archive that a running backup is writing: " + held.string()));
    // The run's own log holds the lines too.
    EXPECT_TRUE(contains(read_file(backup_dir() / "Full_Log.log"), "Removed a partial archive")) << "Full_Log.log";
}

}  // namespace
}  // namespace vellumir::conductor::testing
