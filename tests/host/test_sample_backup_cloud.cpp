// `vellumir backup` against the sample organization with a cloud destination: the run packs its
// backup and the archive arrives in the storage emulator byte for byte, holding the items' files.
// The run is scoped by two tags (a few file items and the survey forms) to keep it short.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/sample_backup.hpp"
#include "support/storage_emulators.hpp"

namespace vellumir::testing {
namespace {

namespace fs = std::filesystem;

// Gives each destination one whole run: the test starts that destination's emulator, passes its
// address and keys to the run as settings, then fetches the object stored under the local zip's
// file name and compares the two. Only the local zip is opened for its listing; the byte
// comparison lets that listing speak for the stored copy too. An archive that cannot be opened
// lists as an empty set, so it shows up as missing entries.
std::set<std::string> entry_names(const fs::path& archive) {
    std::set<std::string> names;
    int error = 0;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks, so a damaged archive fails to open
    // here.
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!z) return names;
    const auto n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n; ++i)
        if (const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0)) names.insert(name);
    // Closes without writing anything back; the names were copied into the set first, as libzip's
    // pointers end with the archive.
    zip_discard(z);
    return names;
}

// The tails passed in start with "/", so "/Results.txt" matches "run/Results.txt" but neither
// "run/OldResults.txt" nor a bare "Results.txt". The size test comes first because the unsigned
// subtraction would wrap for a name shorter than the tail.
bool has_entry_ending(const std::set<std::string>& names, const std::string& tail) {
    for (const auto& n : names)
        if (n.size() >= tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) return true;
    return false;
}

class SampleCloudRun : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { VELLUMIR_REQUIRE_EMULATORS(); }
};

TEST_P(SampleCloudRun, TheRunsArchiveArrivesInTheStore) {
    const std::string type = GetParam();
    TempDir tmp("vellumir-sample-cloud");
    SamplePortal sample;
    // Just one of the two is filled, and which one decides below where the archive is read back
    // from.
    std::unique_ptr<S3Emulator> s3;
    std::unique_ptr<AzuriteEmulator> azurite;
    std::vector<std::string> sets = {"tags=Riverside,survey", "zip_results=true", "storage_type=" + type};
    if (type == "s3") {
        s3 = std::make_unique<S3Emulator>();
        sets.insert(sets.end(), {"s3_bucket=" + s3->bucket(), "s3_endpoint=" + s3->endpoint(),
                                 std::string("s3_access_key=") + S3Emulator::kAccessKey,
                                 std::string("s3_secret_key=") + S3Emulator::kSecretKey});
    } else {
        azurite = std::make_unique<AzuriteEmulator>();
        azurite->create_container("backups");
        sets.insert(sets.end(), {"azure_container=backups", "azure_connection_string=" + azurite->key_connection_string()});
    }

    const auto run = run_sample_backup(tmp, sample, sets);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(run.folder.empty()) << "the folder goes once it is packed:\n" << run.out;
    std::vector<fs::path> archives;
    for (const auto& e : fs::directory_iterator(tmp.path() / "backups"))
        if (e.path().extension() == ".zip") archives.push_back(e.path());
    // Fatal, since archives[0] is read next.
    ASSERT_EQ(archives.size(), 1u) << run.out;
    const std::string key = archives[0].filename().string();
    const auto stored = s3 ? s3->get_object(key) : azurite->get_blob("backups", key);
    ASSERT_TRUE(stored.has_value()) << run.out;
    // Compared inside EXPECT_TRUE so that a mismatch prints this message and not both archives'
    // bytes.
    EXPECT_TRUE(*stored == read_file(archives[0])) << "the stored archive differs from the local one";

    // The packed backup holds the report and the scoped items' own files, forms included.
    const auto names = entry_names(archives[0]);
    std::string listing;
    for (const auto& n : names) listing += n + "\n";
    for (const std::string tail :
         {"/Results.txt", "/Inventory.csv", "/CSV/Zoning CSV Riverside_5e1d0000000000000000000000000060.csv",
          "/Shapefile/Pavement Shapefile Riverside_5e1d00000000000000000000000000c9.zip",
          "/Form/Hydrant Inspection Form_5e1d0000000000000000000000000008.zip",
          "/Form/Street Tree Survey_9c230000000000000000000000000006.zip"})
        EXPECT_TRUE(has_entry_ending(names, tail)) << tail << " is not in the archive:\n" << listing;
}

// Each value is both the storage_type setting and the test's name suffix, so it must stay within
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Destinations, SampleCloudRun, ::testing::Values("s3", "azure"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vellumir::testing
