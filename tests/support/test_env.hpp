#pragma once
// Small helpers every test uses: where the test CA lives and scratch folders that clean up.

#include <filesystem>
#include <string>
#include <string_view>

namespace vellumir::testing {

// PEM files generated at configure time: "ca.pem" signs "server.pem"/"server.key";
// "other-ca.pem" is an unrelated authority for wrong-CA tests.
std::filesystem::path test_ca_dir();
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "vellumir-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Whether `text` holds `part` anywhere.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace vellumir::testing
