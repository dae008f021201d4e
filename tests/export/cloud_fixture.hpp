#pragma once
// What the cloud destination tests share: a backup folder with nested, non-ASCII names and one
// file large enough for three 5 MiB parts, and a transfer policy with those small parts.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "companions/files/cloud_transfer.hpp"
#include "companions/run/config.hpp"
#include "companions/run/storage.hpp"
#include "companions/runtime/errors.hpp"

namespace vellumir::cloud_testing {

namespace fs = std::filesystem;

struct BackupTree {
    explicit BackupTree(const fs::path& root, const std::string& name = "Backup_2026-12-14_10-00-00")
        : folder(root / name) {
        add("Results.txt", "results\n");
        add("Items/Straßenkarte (Ü)/Karte ü.json", "{\"a\": 1}");
        add("Items/日本/データ.csv", "x,y\n1,2\n");
        std::string big(12 * cloud::kMiB, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
        add("Items/big.bin", big);
    }
    void add(const std::string& relative, const std::string& content) {
        fs::create_directories((folder / fs::u8path(relative)).parent_path());
        std::ofstream(folder / fs::u8path(relative), std::ios::binary) << content;
        files.emplace_back(relative, content);
    }
    std::string name() const { return folder.filename().string(); }
    fs::path folder;
    std::vector<std::pair<std::string, std::string>> files;
};

inline cloud::TransferPolicy small_parts(cloud::TransferPolicy policy) {
    policy.single_put_limit = 5 * cloud::kMiB;
    policy.part_size = 5 * cloud::kMiB;
    return policy;
}

// How make_storage_backend refused `config`: the setting its refusal names, and the refusal's
// text; both empty when it made the backend.
struct StorageRefusal {
    std::string setting, text;
};
inline StorageRefusal storage_refusal(const BackupConfig& config) {
    try {
        make_storage_backend(config);
    } catch (const SettingError& e) {
        return {e.setting(), e.what()};
    }
    return {};
}

}  // namespace vellumir::cloud_testing
