/*
 * Keeps schedule records in a JSON file and their credentials in the credential store, joined by a
 * random key. A credential passes through encrypt_credential, which stores the text and answers a
 * prefixed reference; the caller puts that into a record and saves it with update, and
 * decrypt_credential later turns it back into the secret. Reads and updates load the file afresh
 * under one process-wide mutex, so no parsed copy is kept between calls.
 */
#include "companions/secrets/schedule_store.hpp"

#include "companions/secrets/credential_store.hpp"
#include "companions/secrets/state_files.hpp"
#include "companions/runtime/never_destroyed.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vellumir {
namespace {

// The credential-store service under which schedule credentials are kept; the user name of an
// entry is the random key that the schedule's reference names.
constexpr const char* kCredentialService = "Vellumir_Credential";

std::mutex g_schedule_mutex;  // the path override and read-modify-write of the file within this process
// Under g_schedule_mutex; never destroyed: run workers may outlive main.
std::filesystem::path& path_override() {
    static NeverDestroyed<std::filesystem::path> value;
    return *value;
}

nlohmann::ordered_json load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file not there yet reads as an empty list, so the first update has an array to append to.
    if (!in) return nlohmann::ordered_json{{"schedules", nlohmann::ordered_json::array()}};
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto doc = nlohmann::ordered_json::parse(buffer.str());
    // The const lookups in get and all rely on this check: operator[] on a const object is
    // undefined for an absent key.
    if (!doc.is_object() || !doc.contains("schedules") || !doc["schedules"].is_array())
        throw std::runtime_error("Saved schedules file is not in the expected form: " + path.string());
    return doc;
}

// A numeric id is compared by its JSON text, so a record with id 7 is found under "7". A missing
// id, or a value that is not an object, gives an empty string.
std::string id_of(const SavedSchedule& s) {
    auto it = s.find("id");
    if (it == s.end()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string credential_field(const SavedSchedule& s) {
    auto it = s.find("encrypted_oauth_refresh_token");
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// 32 hex digits of 4 bits each give 128 random bits, so keys need no check against existing
// entries.
std::string random_key() {
    std::random_device rd;
    std::string out;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += hex[rd() % 16];
    return out;
}

}  // namespace

std::filesystem::path get_schedules_path() {
    {
        // The inner scope releases the mutex before the environment is consulted.
        std::lock_guard lock(g_schedule_mutex);
        if (!path_override().empty()) return path_override();
    }
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
        base = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = std::filesystem::path(h) / ".config";
    else
        base = std::filesystem::temp_directory_path();
    return base / "vellumir" / "schedules.json";
}

void set_schedules_path(std::filesystem::path path) {
    std::lock_guard lock(g_schedule_mutex);
    path_override() = std::move(path);
}

ScheduleStore::ScheduleStore(std::filesystem::path path) : path_(std::move(path)) {}

std::optional<SavedSchedule> ScheduleStore::get(std::string_view schedule_id) const {
    std::lock_guard lock(g_schedule_mutex);
    const auto doc = load(path_);
    for (const auto& s : doc["schedules"])
        if (s.is_object() && id_of(s) == schedule_id) return s;
    return std::nullopt;
}

std::vector<SavedSchedule> ScheduleStore::all() const {
    std::lock_guard lock(g_schedule_mutex);
    std::vector<SavedSchedule> out;
    const auto doc = load(path_);
    for (const auto& s : doc["schedules"])
        if (s.is_object()) out.push_back(s);
    return out;
}

// Load, change and publish happen under one lock; otherwise two threads could load the same list
// and the later write would drop the earlier one's record.
void ScheduleStore::update(const SavedSchedule& schedule) {
    const auto id = id_of(schedule);
    if (!schedule.is_object() || id.empty()) throw std::invalid_argument("A saved schedule needs an id");
    std::string replaced_reference;
    {
        std::lock_guard lock(g_schedule_mutex);
        auto doc = load(path_);
        auto& list = doc["schedules"];
        bool found = false;
        for (auto& s : list) {
            if (!s.is_object() || id_of(s) != id) continue;
            // Must be read before the assignment below overwrites the record.
            replaced_reference = credential_field(s);
            s = schedule;
            found = true;
            break;
        }
        if (!found) list.push_back(schedule);
        // Written beside, synced and moved over it: a crash never leaves half a file.
        publish_private_file(path_, doc.dump(2) + "\n");
    }
    // Each rotation stores a new entry; the one the record no longer names would only pile up.
    const auto prefix = std::string(kCredentialReferencePrefix);
    // Runs after the publish: had that thrown, the file would still name the old entry, which must
    // then still exist. An unchanged reference is kept, as is a value without the prefix. For
    // "secret-service:ab12" the key passed on is "ab12".
    if (replaced_reference != credential_field(schedule) && replaced_reference.rfind(prefix, 0) == 0) {
        // The schedule is already saved here, so a store failure must not make the update look
        // failed.
        try {
            delete_secret(kCredentialService, replaced_reference.substr(prefix.size()));
        } catch (const CredentialStoreError&) {
        }
    }
}

// The entry is stored before its reference exists for the caller, so a failed store throws and
// leaves no reference to save.
std::string encrypt_credential(const std::string& text) {
    const auto key = random_key();
    store_secret(kCredentialService, key, text);
    return std::string(kCredentialReferencePrefix) + key;
}

std::string decrypt_credential(const std::string& reference) {
    const auto prefix = std::string(kCredentialReferencePrefix);
    // A bare prefix is refused too, since it would look up an empty user name.
    if (reference.rfind(prefix, 0) != 0 || reference.size() == prefix.size())
        throw CredentialStoreError("Not a credential-store reference");
    auto secret = get_secret(kCredentialService, reference.substr(prefix.size()));
    if (!secret) throw CredentialStoreError("The credential store holds no entry for this reference");
    return *secret;
}

}  // namespace vellumir
