#pragma once
// The run's token file as a test finds it in a state folder: the one file there, checked to be
// the run's user's alone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace vellumir::testing {

// The one file of `folder`: a regular file of mode 0600 in a folder of mode 0700, both owned by
// the user the test runs as. Empty, with a test failure, when there is not exactly one.
inline std::filesystem::path the_private_token_file(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(folder))
        for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    if (files.size() != 1) {
        ADD_FAILURE() << folder << " holds " << files.size() << " files, not one";
        return {};
    }
    struct stat st {};
    EXPECT_EQ(::lstat(files[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << files[0];
    EXPECT_EQ(st.st_mode & 07777, 0600u) << files[0];
    EXPECT_EQ(st.st_uid, ::geteuid()) << files[0];
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
    return files[0];
}

}  // namespace vellumir::testing
