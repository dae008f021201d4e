/*
 * Turns arbitrary titles and names into ones the file system accepts, and creates the folders they
 * go into. sanitize_title applies the caller's replacements and hands the result to
 * safe_path_component, which settles a single component; ensure_path_fits then works on a joined
 * directory and name, where the whole path length also counts. Lengths are in bytes throughout,
 * and both shortening routes cut through utf8_prefix so that a multi-byte character is not split.
 */
#include "companions/files/path_utils.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace vellumir {

namespace fs = std::filesystem;

namespace {

// The longest prefix of `text` of at most `max_bytes` bytes that does not split a character.
std::string utf8_prefix(const std::string& text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[cut] is the first byte left out; while it is a continuation byte (10xxxxxx) the cut
    // falls inside a character and moves back. For "aé", three bytes, with a limit of 2, the cut
    // goes from 2 to 1 and leaves "a".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

[[noreturn]] void too_long(const std::string& directory, const std::string& why) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(),
                            "Folder path is too long (" + std::to_string(directory.size()) + " bytes, " + why +
                                "): " + directory);
}

// The stem of `name` shortened to `budget` bytes, keeping `id` whole when the stem contains it.
std::string shorten_stem(const std::string& stem, const std::string& id, std::size_t budget) {
    const std::size_t at = id.empty() ? std::string::npos : stem.find(id);
    // An id larger than the budget cannot be kept whole, so the stem is cut plainly; this also
    // keeps the subtraction below from wrapping.
    if (at == std::string::npos || id.size() > budget) return utf8_prefix(stem, budget);
    const std::size_t rest = budget - id.size();
    // Text after the id is usually a short role ("_data"); the title before it gives way first.
    const std::string suffix = utf8_prefix(stem.substr(at + id.size()), rest / 2);
    // The prefix gets whatever the suffix did not use. With a budget of 251, a 32-byte id and
    // "_data" after it, rest is 219, the suffix may take 109 but needs 5, and the prefix gets up
    // to 214 bytes.
    const std::string prefix = utf8_prefix(stem.substr(0, at), rest - suffix.size());
    return prefix + id + suffix;
}

}  // namespace

std::tuple<std::string, std::string, bool> ensure_path_fits(const std::string& directory, const std::string& file_name,
                                                            const PortalItem& item) {
    for (const auto& part : fs::path(directory)) {
        if (part.native().size() > kMaxComponentBytes)
            too_long(directory, "a folder name exceeds " + std::to_string(kMaxComponentBytes) + " bytes");
    }
    // Room left for the name after the directory and its separator.
    const std::size_t used = directory.size() + 1;
    if (used >= kMaxPathBytes) too_long(directory, "no room for a file name");
    // The tighter limit wins: a directory of 4000 bytes uses 4001 with its separator and leaves 94
    // for the name, well below the 255 of one component.
    const std::size_t budget = std::min(kMaxComponentBytes, kMaxPathBytes - used);
    if (file_name.size() <= budget) return {directory, file_name, false};

    std::string ext = fs::path(file_name).extension().string();
    // Clearing it also keeps budget - ext.size() above zero in the call below.
    if (ext.size() >= budget) ext.clear();  // an "extension" that long is part of the name
    const std::string stem = file_name.substr(0, file_name.size() - ext.size());
    const std::string new_stem = shorten_stem(stem, item.id, budget - ext.size());
    // This happens when not even the first character of the stem fits into the remaining bytes.
    if (new_stem.empty()) too_long(directory, "no room for a file name");
    return {directory, new_stem + ext, true};
}

std::string safe_path_component(const std::string& name) {
    // Handled before the trimming below, which would strip both names to nothing; a name of three
    // dots does come back empty.
    if (name == "." || name == "..") return "_";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        const bool reserved = std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos;
        out.push_back(reserved || u < 0x20 || u == 0x7F ? '_' : c);
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    out = utf8_prefix(out, kMaxComponentBytes);
    // The cut may leave a trailing dot or blank behind again.
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string safe_makedirs(const std::string& path, bool exist_ok) {
    const fs::path p(path);
    std::error_code ec;
    const auto status = fs::status(p, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status))
            throw fs::filesystem_error("Not a folder", p, std::make_error_code(std::errc::not_a_directory));
        if (!exist_ok)
            throw fs::filesystem_error("Folder already exists", p, std::make_error_code(std::errc::file_exists));
        // An existing folder is returned as it is, and a link to a folder counts as one because
        // fs::status follows links.
        return to_extended_path(path);
    }
    fs::create_directories(p);
    return to_extended_path(path);
}

std::pair<std::string, bool> resolve_mapped_drive(const std::string& path) { return {path, false}; }

std::string to_extended_path(const std::string& path) { return path; }

std::string from_extended_path(const std::string& path) { return path; }

std::string build_temp_export_name(const std::string& item_title, const std::string& cleanup_time) {
    return item_title + "_TEMP_FOR_BACKUP_" + cleanup_time;
}

std::string sanitize_title(const std::string& title, const std::vector<std::string>& replace_list) {
    std::string out = title;
    for (const auto& needle : replace_list) {
        if (needle.empty()) continue;
        std::size_t at = 0;
        while ((at = out.find(needle, at)) != std::string::npos) {
            out.replace(at, needle.size(), "_");
            // Stepping past the inserted "_" keeps an entry that is itself "_" from matching its
            // own replacement forever.
            at += 1;
        }
    }
    return safe_path_component(out);
}

}  // namespace vellumir
