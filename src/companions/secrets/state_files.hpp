#pragma once
// The run's own state folder and the private files in it, such as a refresh token kept where no
// credential store answers (a system service, a cron job). A file there is the run's user's own
// and no one else's to read (0600), in a folder only that user can change. Each write replaces
// the file whole: written beside it, synced, renamed over it, the folder synced, so that a crash
// or a kill leaves either the old file or the new one, never none or half of one.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace vellumir {

// A state file (or its folder) that the run will not trust with a secret: a link, not a regular
// file, another user's, or open to other users. Its text is one line that names the file and
// what to do.
class UnsafeStateFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// $STATE_DIRECTORY (systemd's StateDirectory=; its first folder when it names several), else
// $XDG_STATE_HOME/vellumir, else $HOME/.local/state/vellumir; empty when none of them is set.
std::filesystem::path state_folder();
void set_state_folder(std::filesystem::path folder);  // tests; empty restores the environment's

struct StateFile {
    std::string text;
    double modified = 0;  // the file's modification time, seconds since the epoch
};

// The file `name` in `folder`; none when it does not exist. Throws UnsafeStateFile for a file or
// folder the run must not trust, std::system_error when it cannot be read.
std::optional<StateFile> read_state_file(const std::filesystem::path& folder, const std::string& name);

// Creates or replaces the file `name` in `folder` with `text`, mode 0600; the folder is made
// (0700) when missing. Throws UnsafeStateFile for a folder the run must not trust,
// std::system_error when the write fails (the old file, if any, is then untouched).
void write_state_file(const std::filesystem::path& folder, const std::string& name, const std::string& text);

// Why no file can be written in `folder` now (it is made when missing); none when one can.
std::optional<std::string> state_folder_unwritable(const std::filesystem::path& folder);

// Replaces `path` with `text` as write_state_file does (mode 0600, parents made when missing),
// without the folder's checks: for a file whose folder the user chose.
void publish_private_file(const std::filesystem::path& path, const std::string& text);

// Tests: runs once the temporary file is written and synced, before it replaces the old one.
void set_publish_hook(std::function<void(const std::filesystem::path& temporary)> hook);

}  // namespace vellumir
