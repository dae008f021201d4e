// Removal of the extraction folders that earlier runs of a single-file package left behind.
// A native build runs from no such folder, so the step does nothing unless a runtime that
// reports one is installed.

#include <cmath>
#include <filesystem>
#include <system_error>

#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/synchronized.hpp"
#include "conductor/steps.hpp"
#include "companions/runtime/never_destroyed.hpp"

namespace vellumir::conductor {

namespace fs = std::filesystem;
using logging::root;

namespace {

class NativeRuntime : public ExtractionRuntime {
public:
    std::optional<std::string> running_extraction_folder() const override { return std::nullopt; }
};

// The runtime in force; never destroyed: run threads may outlive main.
Synchronized<std::shared_ptr<const ExtractionRuntime>>& extraction_runtime() {
    static NeverDestroyed<Synchronized<std::shared_ptr<const ExtractionRuntime>>> value(std::make_shared<NativeRuntime>());
    return *value;
}

constexpr std::string_view kMarker = "_MEI";

bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

double mtime_seconds(const fs::path& p) {
    const auto t = fs::last_write_time(p);
    const auto sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration<double>(sys.time_since_epoch()).count();
}

}  // namespace

void set_extraction_runtime(std::shared_ptr<const ExtractionRuntime> runtime) {
    extraction_runtime().set(runtime ? std::move(runtime) : std::make_shared<NativeRuntime>());
}

void _cleanup_mei(int mei_days) {
    const auto running = extraction_runtime().get()->running_extraction_folder();
    if (!running || running->empty()) return;
    try {
        const double now = std::floor(wall_now());
        // Exactly one marker: the part before it is the temporary folder, the part after it the
        // running folder's suffix.
        const auto first = running->find(kMarker);
        if (first == std::string::npos || running->find(kMarker, first + 1) != std::string::npos)
            throw std::runtime_error("expected 2 values to unpack from the extraction folder path");
        const std::string temp_dir = running->substr(0, first);
        const std::string suffix = running->substr(first + kMarker.size());
        for (const auto& entry : fs::directory_iterator(temp_dir)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kMarker, 0) != 0) continue;
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                continue;
            const fs::path path = fs::path(temp_dir) / name;
            try {
                const double age = now - mtime_seconds(path);
                if (age > static_cast<double>(mei_days) * 86400.0) {
                    if (!fs::is_directory(fs::symlink_status(path)))
                        throw fs::filesystem_error("not a folder", path, std::make_error_code(std::errc::not_a_directory));
                    fs::remove_all(path);
                    root().info("Cleaned up old MEI folder: " + name);
                }
            } catch (const fs::filesystem_error& e) {
                if (is_permission_error(e.code())) continue;
                root().debug("Could not clean MEI folder " + name + ": " + _sanitize_error(e.what()));
            } catch (const std::exception& e) {
                root().debug("Could not clean MEI folder " + name + ": " + _sanitize_error(e.what()));
            }
        }
    } catch (const std::exception& e) {
        root().debug(std::string("MEI cleanup skipped: ") + _sanitize_error(e.what()));
    }
}

}  // namespace vellumir::conductor
