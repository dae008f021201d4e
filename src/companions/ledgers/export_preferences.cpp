/*
 * Holds a JSON object of item id to method name in memory and moves it to and from a file.
 * load_preferences replaces the table with the file's content, get_preferred_method and
 * record_nonstandard_success read and change it, and save_preferences writes it back. Table and
 * path override are process-wide, each behind its own Synchronized wrapper, and the BackupState
 * arguments go unused. Load before recording: a load replaces the table and does not merge.
 */
#include "companions/ledgers/export_preferences.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "companions/runtime/environment.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/synchronized.hpp"
#include "companions/runtime/never_destroyed.hpp"

namespace vellumir {

namespace fs = std::filesystem;

namespace {
// Never destroyed, like the preferences below: export workers may outlive main.
Synchronized<fs::path>& prefs_path() {
    static NeverDestroyed<Synchronized<fs::path>> value;
    return *value;
}
// The preferences in force.
Synchronized<nlohmann::json>& prefs() {
    static NeverDestroyed<Synchronized<nlohmann::json>> value(nlohmann::json::object());
    return *value;
}

// A variable set to an empty text counts as unset, and the temporary directory is the last resort.
fs::path default_preferences_path() {
    if (auto xdg = get_environment("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return fs::path(*xdg) / "vellumir" / "export_preferences.json";
    if (auto home = get_environment("HOME"); home && !home->empty())
        return fs::path(*home) / ".config" / "vellumir" / "export_preferences.json";
    return fs::temp_directory_path() / "vellumir_export_preferences.json";
}
}  // namespace

fs::path preferences_path() {
    auto p = prefs_path().get();
    return p.empty() ? default_preferences_path() : p;
}

void set_preferences_path(fs::path path) { prefs_path().set(std::move(path)); }

nlohmann::json export_preferences() { return prefs().get(); }

std::optional<std::string> get_preferred_method(const BackupState& /*state*/, const std::string& item_id) {
    return prefs().with([&](const nlohmann::json& all) -> std::optional<std::string> {
        const auto it = all.find(item_id);
        // A value that is not a string counts as no preference, since get<std::string> would throw
        // on it.
        if (it == all.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    });
}

void record_nonstandard_success(const BackupState& /*state*/, const std::string& item_id, const std::string& method,
                                bool /*is_agol*/) {
    prefs().with([&](nlohmann::json& all) {
        if (!all.is_object()) all = nlohmann::json::object();
        all[item_id] = method;
    });
}

void load_preferences(BackupState& /*state*/) {
    const auto path = preferences_path();
    std::ifstream in(path);
    // A file that cannot be opened, as before the first save, gives an empty table without a
    // warning.
    if (!in) {
        prefs().set(nlohmann::json::object());
        return;
    }
    // A damaged file costs only the remembered choices, never the run.
    auto parsed = nlohmann::json::parse(in, nullptr, false);
    // Parsing without exceptions marks bad JSON as discarded; valid JSON such as an array is
    // refused too, because lookups go by item id.
    if (parsed.is_discarded() || !parsed.is_object()) {
        logging::root().warning("Export preferences file is unreadable; starting with defaults.");
        parsed = nlohmann::json::object();
    }
    prefs().set(std::move(parsed));
}

void save_preferences(BackupState& /*state*/) {
    const auto path = preferences_path();
    fs::create_directories(path.parent_path());
    // Written beside the target and renamed at the end, so a failed write leaves the previous file
    // in place.
    const fs::path tmp = path.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << prefs().get().dump(2);
        // Flushed before the check, so that an error in buffered output is seen before the rename.
        out.flush();
        if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write preferences");
    }
    fs::rename(tmp, path);
}

}  // namespace vellumir
