#pragma once
// The item JSON route's files: its JSON resources written again indented, within a memory budget
// of the whole process, the resources' archive built from their staging folder, and files
// replaced whole. Internal to the route (and its tests).

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vellumir::download {
class BodyFile;
}  // namespace vellumir::download

namespace vellumir::harvest {

// A resource that is JSON is written again indented by two spaces only up to this size; above it
// it is kept byte for byte. The JSON files among an app's or story's resources stay far below it
// (tens to hundreds of kilobytes, the largest seen a few megabytes).
inline constexpr std::uint64_t kResourceReindentBytes = 4ULL << 20;
// Nor is one kept indented whose indented form would be more than this many times its size:
// indenting adds two spaces a level to every line, so a resource nested 255 deep would grow some
// 250 times (4 MiB to a gigabyte). Two levels of small values, the common shapes, grow it 2 to 5
// times.
inline constexpr std::uint64_t kReindentGrowthLimit = 16;
// What re-indenting one resource holds at most, whatever its shape. It reads the text and writes
// the indented form as it goes, holding neither the tree nor the whole new text; what it holds is
// its longest text (a string of the resource) as read (up to twice its length while the reader
// grows it) and written out again with escapes (up to three bytes for one, up to three times
// that while the text grows): 11 bytes for each byte of the resource, and the buffers of the read
// and the write.
inline constexpr std::uint64_t kReindentCostPerByte = 11;
inline constexpr std::uint64_t kReindentFixedCost = 2ULL << 20;
constexpr std::uint64_t reindent_cost(std::uint64_t bytes) {
    return bytes * kReindentCostPerByte + kReindentFixedCost;
}
// What all re-indents of the process may hold at once, whatever the number of workers.
inline constexpr std::uint64_t kReindentBudgetBytes = 256ULL << 20;

namespace item_json {

// Process-wide: the memory that re-indents hold at a time.
class ReindentBudget {
public:
    // Takes `bytes` once they fit beside what the others hold; false when `stop` answered true
    // first. One alone never waits.
    bool take(std::uint64_t bytes, const std::function<bool()>& stop);
    void give(std::uint64_t bytes);
    std::uint64_t held() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t held_ = 0;
};
ReindentBudget& reindent_budget();

enum class Reindented { Written, KeptAsItCame };

// Writes the JSON resource at `source` (`bytes` long) into `target`, indented by two spaces as
// json_dumps(value, 2) writes a value (a member repeated in an object is written each time, as
// it came), and syncs and closes `target`. Its memory (reindent_cost) is taken from the budget
// first. Nothing is written, and the resource is to be kept as it came, when it is not one JSON
// value within the nesting bound of an answer, when its indented form would pass
// kReindentGrowthLimit times its size, or when its cost passes the whole budget. Raises when
// `stop` answers true (while it waits for the budget or writes) and for read and write errors (a
// full disk as std::system_error); the budget is given back whatever happens.
Reindented reindent_json(const std::string& source, std::uint64_t bytes, download::BodyFile& target,
                         const std::function<bool()>& stop);

// Whether a body may be JSON at all, from its first bytes: images and other media are kept as
// they are without being read again.
bool may_be_json(std::string_view head);

// A zip (deflate, "/" names) of every file below `folder`, written to `zip_path`.
void zip_folder(const std::string& folder, const std::string& zip_path);
// The file members of a zip archive, backslashes read as "/".
std::set<std::string> zip_members(const std::string& zip_path);

// Writes `bytes` to a temporary file of `path`'s folder and renames it over `path` while holding
// the target's lock, so that two attempts at one item never interleave in one file. The wait for
// the lock ends when `stop` answers true, and the call then raises; a full disk is raised as is.
void write_replacing(const std::string& path, std::string_view bytes, const std::function<bool()>& stop);

}  // namespace item_json
}  // namespace vellumir::harvest
