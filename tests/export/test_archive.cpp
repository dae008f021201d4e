// The backup archive: what it holds and how, that a damaged archive is never published, and
// archives past the classic zip limits.

#include <zip.h>

#include <cstdlib>
#include <map>

#include "companions/files/cleanup.hpp"
#include "export/finalize_fixture.hpp"

namespace vellumir::finalize_testing {
namespace {

// One archive member: its unpacked bytes and the compression method recorded for it.
struct Member {
    std::string data;
    zip_uint16_t method = 0;
};

// Every member of an archive by name, read through libzip.
std::map<std::string, Member> read_members(const std::string& path) {
    int err = 0;
    // ZIP_CHECKCONS makes libzip compare the local headers with the central directory, so an
    // inconsistent archive fails to open here.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) throw std::runtime_error("archive does not open");
    std::map<std::string, Member> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        Member m;
        m.method = st.comp_method;
        m.data.resize(st.size);
        // Folders and empty files have nothing to read; their data stays empty.
        if (st.size) {
            zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
            zip_fread(f, m.data.data(), st.size);
            zip_fclose(f);
        }
        // The name is copied into the map's key, as st.name belongs to the archive and ends with
        // zip_discard.
        out[st.name] = m;
    }
    zip_discard(za);
    return out;
}

// Has a second reader, the unzip tool, check the archive and its checksums apart from libzip.
// Returns 0 when unzip finds no error; a missing tool gives a non-zero status, so the test fails
// then too.
int unzip_test(const std::string& archive) {
    return std::system(("unzip -tq '" + archive + "' >/dev/null 2>&1").c_str());
}

class ArchiveTest : public FinalizeFixture {};

TEST_F(ArchiveTest, HoldsTheFolderAsItIsWithoutFollowingLinks) {
    const fs::path dir = state_->dirName;
    // Highly compressible on purpose: the same bytes are stored under .vtpk and .PNG but deflated
    // under .json, so the method must follow from the name, in either case of letters, and not
    // from the content.
    const std::string big(300000, 'x');
    write_text(dir / "Données" / "carte é.json", "{\"é\": 1}");
    write_text(dir / "Maps" / "deep" / "tiles.vtpk", big);
    write_text(dir / "Maps" / "thumb.PNG", big);
    write_text(dir / "layer.json", big);
    write_text(dir / "empty.txt", "");
    fs::create_directories(dir / "Empty Folder");
    write_text(save_.path() / "outside" / "secret.txt", "not part of the backup");
    // The link's target lies beside the backup folder, so its file can reach the archive only
    // through the link.
    fs::create_directory_symlink(save_.path() / "outside", dir / "link-to-outside");

    const std::string archive = create_zip_archive(state_->dirName, nullptr);
    ASSERT_EQ(archive, state_->dirName + ".zip");
    // The temporary name must be gone once the archive stands under its final one.
    EXPECT_FALSE(fs::exists(archive + ".tmp"));
    const auto members = read_members(archive);
    const std::string top = std::string(kBackupName) + "/";
    struct Expect {
        std::string name;
        std::string data;
        zip_uint16_t method;
    };
    const Expect expected[] = {
        {top, "", ZIP_CM_STORE},
        {top + "Données/", "", ZIP_CM_STORE},
        {top + "Données/carte é.json", "{\"é\": 1}", ZIP_CM_DEFLATE},
        {top + "Maps/deep/tiles.vtpk", big, ZIP_CM_STORE},
        {top + "Maps/thumb.PNG", big, ZIP_CM_STORE},
        {top + "layer.json", big, ZIP_CM_DEFLATE},
        {top + "empty.txt", "", ZIP_CM_STORE},
        {top + "Empty Folder/", "", ZIP_CM_STORE},
        {top + "Items/a.json", "{\"id\": \"a\"}", ZIP_CM_DEFLATE},
    };
    // Looks up the listed members; further ones, such as the entry for "Maps/", do not fail the
    // test.
    for (const auto& e : expected) {
        SCOPED_TRACE(e.name);
        const auto found = members.find(e.name);
        ASSERT_NE(found, members.end());
        EXPECT_EQ(found->second.data, e.data);
        // The method is compared for members with data alone, as it makes no difference to an
        // empty one.
        if (!e.data.empty()) {
            EXPECT_EQ(found->second.method, e.method);
        }
    }
    // Neither the link itself nor anything reached through it may appear.
    for (const auto& [name, m] : members) EXPECT_FALSE(contains(name, "link-to-outside")) << name;
    EXPECT_EQ(unzip_test(archive), 0);
    EXPECT_TRUE(fs::exists(dir / "layer.json"));  // the folder itself is untouched
}

TEST_F(ArchiveTest, AnArchiveThatFailsItsCheckIsNeverPublished) {
    // The hook gets the path of the written temporary file and cuts it in half. A zip keeps its
    // central directory at the end, so the rest cannot be opened as an archive.
    set_archive_written_hook([](const std::string& temp) { fs::resize_file(temp, fs::file_size(temp) / 2); });
    const std::string archive = create_zip_archive(state_->dirName, nullptr);
    // The hook is not part of the fixture, so it is cleared before the checks; otherwise it could
    // cut the archives of later tests.
    set_archive_written_hook(nullptr);
    // Failure shows as an empty path and a logged error, with neither the final nor the temporary
    // file left and the source folder intact.
    EXPECT_EQ(archive, "");
    EXPECT_FALSE(fs::exists(state_->dirName + ".zip"));
    EXPECT_FALSE(fs::exists(state_->dirName + ".zip.tmp"));
    EXPECT_TRUE(fs::exists(fs::path(state_->dirName) / "Items" / "a.json"));
    EXPECT_TRUE(capture_->has("Backup archive not created: ", logging::ERROR));
}

TEST_F(ArchiveTest, TheZipStepDeliversTheFolderWhenNoArchiveCameOut) {
    config_->zip_results = true;
    set_archive_written_hook([](const std::string& temp) { fs::resize_file(temp, 10); });
    const std::string zipped = _rb_zip_backup(config_, state_, log_refs_);
    set_archive_written_hook(nullptr);
    EXPECT_EQ(zipped, "");
    // The two flags tell the reasons apart: the folder is to be delivered in place of the archive,
    // and low disk space was not the cause.
    EXPECT_TRUE(state_->zip_upload_as_folder.load());
    EXPECT_FALSE(state_->zip_skipped_low_disk.load());
    // Given the empty path, the clean-up must keep the folder, which is the only copy of the
    // backup here.
    _rb_post_upload_cleanup(config_, state_, log_refs_, zipped);
    EXPECT_TRUE(fs::exists(state_->dirName));
}

// The classic end record counts members in 16 bits, at most 65,535; 70 folders of 1,000 files pass
// that, so the archive needs the Zip64 records.
TEST_F(ArchiveTest, MoreMembersThanTheClassicFormatHolds) {
    const fs::path dir = state_->dirName;
    for (int d = 0; d < 70; ++d) {
        const fs::path sub = dir / ("d" + std::to_string(d));
        fs::create_directories(sub);
        // Stored members (no deflate stream each): the member count is what this case is about.
        for (int f = 0; f < 1000; ++f) std::ofstream(sub / (std::to_string(f) + ".png")) << f;
    }
    const std::string archive = create_zip_archive(state_->dirName, nullptr);
    ASSERT_FALSE(archive.empty());
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    // 70,073 in all. A count cut to 16 bits would read 4,537.
    EXPECT_EQ(zip_get_num_entries(za, 0), 70000 + 70 + 2 + 1);  // files, folders, Items/ and its file, top
    zip_discard(za);
    EXPECT_EQ(unzip_test(archive), 0);
}

// Classic zip sizes have 32 bits and end just below 4 GiB. This member has 4,831,838,208 bytes;
// cut to 32 bits, that would read 536,870,912.
TEST_F(ArchiveTest, AMemberLargerThanFourGigabytes) {
    const fs::path big = fs::path(state_->dirName) / "big.bin";
    {
        // resize_file needs an existing file, and the inner block closes the stream before the
        // size is changed.
        std::ofstream(big).put('\0');
    }
    fs::resize_file(big, (9ULL << 30) / 2);  // 4.5 GiB, sparse
    const std::string archive = create_zip_archive(state_->dirName, nullptr);
    ASSERT_FALSE(archive.empty());
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(za, (std::string(kBackupName) + "/big.bin").c_str(), 0, &st), 0);
    EXPECT_EQ(st.size, (9ULL << 30) / 2);
    zip_discard(za);
    EXPECT_EQ(unzip_test(archive), 0);
}

// The link must go with the folder while the file behind it stays, so the removal has to delete
// the link itself and not descend into its target.
TEST_F(ArchiveTest, RemovingTheLocalFolderNeverFollowsALink) {
    write_text(save_.path() / "outside" / "keep.txt", "keep");
    fs::create_directory_symlink(save_.path() / "outside", fs::path(state_->dirName) / "link");
    cleanup_local_directory(state_->dirName, nullptr);
    EXPECT_FALSE(fs::exists(state_->dirName));
    EXPECT_EQ(read_text(save_.path() / "outside" / "keep.txt"), "keep");
}

}  // namespace
}  // namespace vellumir::finalize_testing
