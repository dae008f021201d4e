#pragma once
// The host's saved schedules: one small JSON file, {"schedules": [ {...}, ... ]}, each record an
// object with at least an "id". The file never holds a secret in the clear: a credential field
// holds what encrypt_credential answers, which on Linux is a reference to an entry of the
// credential store ("secret-service:<key>"), not the secret itself.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir {

using SavedSchedule = nlohmann::ordered_json;

// Where the schedules live: $XDG_CONFIG_HOME/vellumir/schedules.json (~/.config when unset).
std::filesystem::path get_schedules_path();
void set_schedules_path(std::filesystem::path path);  // tests; empty restores the default

class ScheduleStore {
public:
    explicit ScheduleStore(std::filesystem::path path);

    // The schedule with this id, or none (also when the file does not exist yet).
    std::optional<SavedSchedule> get(std::string_view schedule_id) const;
    std::vector<SavedSchedule> all() const;
    // Replaces the record with the same "id" (or adds it) and publishes the file atomically with
    // owner-only permissions. A credential reference that the update replaced is removed from the
    // credential store, best effort. Throws on a record without an id or a failed write.
    void update(const SavedSchedule& schedule);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Keeps `text` in the credential store and answers the reference to put into a saved schedule.
// Throws CredentialStoreError when the store is unavailable.
std::string encrypt_credential(const std::string& text);
// The secret behind a reference made by encrypt_credential. Throws CredentialStoreError when the
// store is unavailable or the reference is unknown or malformed.
std::string decrypt_credential(const std::string& reference);

// The prefix of a credential reference.
inline constexpr std::string_view kCredentialReferencePrefix = "secret-service:";

}  // namespace vellumir
