#pragma once
// A small memory file system mounted for one test, so that a write really fails with ENOSPC.
// Mounting needs root: a test checks `mounted()` and skips otherwise.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace vellumir::testing {

class SmallDrive {
public:
    SmallDrive(const std::filesystem::path& where, const std::string& size) : where_(where) {
        std::filesystem::create_directories(where_);
        const std::string options = "size=" + size;
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDrive() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallDrive(const SmallDrive&) = delete;
    SmallDrive& operator=(const SmallDrive&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return where_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

}  // namespace vellumir::testing
