// Download target serialisation: one process-wide re-entrant lock per target path, and the
// record of which export each partial file at a path came from, so that a partial file is only
// ever resumed by the export that wrote it.

#include "companions/runtime/clock.hpp"
#include "companions/runtime/logging.hpp"
#include "companions/runtime/never_destroyed.hpp"
#include "download/detail.hpp"
#include "download/download.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;

namespace vellumir::download {

struct DownloadTargetLock::Entry {
    std::recursive_timed_mutex lock;
    int users = 0;
};

namespace {

// Abandoned downloads lock and claim paths until the process ends, so both tables are never
// destroyed.

// Path locks by lock key, and their guard. The guard is held only for bookkeeping, never while
// a path lock is awaited.
std::map<std::string, std::shared_ptr<DownloadTargetLock::Entry>>& target_locks() {
    static NeverDestroyed<std::map<std::string, std::shared_ptr<DownloadTargetLock::Entry>>> table;
    return *table;
}
std::mutex _DOWNLOAD_TARGET_LOCKS_GUARD;

// A text as two independent 64-bit hashes: a fixed size whatever the text's length. The table
// only tells one export's partial file from another's, so what matters is that two texts are not
// alike by accident, which at 128 bits they practically never are. Plain code, no library state:
// an abandoned download may still claim a path while the process exits.
struct Digest {
    std::uint64_t first, second;
    bool operator==(const Digest&) const = default;
};

Digest digest_of(std::string_view text) {
    std::uint64_t fnv = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : text) {
        fnv ^= c;
        fnv *= 1099511628211ull;
    }
    return {static_cast<std::uint64_t>(std::hash<std::string_view>{}(text)), fnv};
}

struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept { return static_cast<std::size_t>(d.first); }
};

// Which export last claimed each target path (identity key -> source identity), both as digests:
// the table gains an entry for every file a run downloads and keeps it to the end of the process,
// so the texts themselves (a path and an address each) would grow with the organization.
using IdentityTable = std::unordered_map<Digest, Digest, DigestHash>;
IdentityTable& download_identities() {
    static NeverDestroyed<IdentityTable> table;
    return *table;
}
std::mutex _DOWNLOAD_IDENTITY_LOCK;

// A bounded or stoppable wait polls on the replaceable clock, in slices that start short and grow
// (a wait of minutes costs few looks).
constexpr double kLockPollSlice = 0.05;
constexpr double kLockPollMaxSlice = 0.5;

std::string absolute_form(const std::string& save_path) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(save_path), ec);
    if (ec) p = fs::path(save_path);
    std::string s = p.lexically_normal().string();
    // Repeated separators collapse too.
    std::string out;
    for (char c : s)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    if (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

namespace detail {

std::string _lock_key(const std::string& save_path) {
    std::string s = absolute_form(save_path);
    for (auto& c : s) {
        if (c == '/') c = '\\';
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // A backslash is a separator in the key, so its repeats collapse as well.
    s.erase(std::unique(s.begin(), s.end(), [](char a, char b) { return a == '\\' && b == '\\'; }), s.end());
    return s;
}

std::string _identity_key(const std::string& save_path) { return absolute_form(save_path); }

std::size_t _target_lock_count() {
    std::lock_guard g(_DOWNLOAD_TARGET_LOCKS_GUARD);
    return target_locks().size();
}

int _target_lock_users(const std::string& save_path) {
    std::lock_guard g(_DOWNLOAD_TARGET_LOCKS_GUARD);
    auto it = target_locks().find(_lock_key(save_path));
    return it == target_locks().end() ? 0 : it->second->users;
}

bool _claim_download_target(const std::string& url, const std::string& save_path) {
    auto& log = logging::root();
    const Digest key = digest_of(_identity_key(save_path));
    const Digest ident = digest_of(_download_identity(url));
    std::optional<Digest> prior;
    {
        std::lock_guard g(_DOWNLOAD_IDENTITY_LOCK);
        if (auto it = download_identities().find(key); it != download_identities().end()) prior = it->second;
    }
    if (prior && *prior == ident) return true;

    try {
        std::error_code ec;
        fs::path p(save_path);
        if (fs::exists(p)) {
            auto size = fs::file_size(p);  // throws filesystem_error when it cannot be read
            if (size > 0) {
                fs::remove(p);
                log.warning(
                    "Discarded a partial file left by a different export before re-downloading (prevents "
                    "splicing two archives): " +
                    save_path);
            }
        }
    } catch (const std::exception& e) {
        log.warning("Could not remove stale partial download " + save_path + ": " + e.what() +
                    ". Refusing to resume onto another export's bytes.");
        return false;
    }
    std::lock_guard g(_DOWNLOAD_IDENTITY_LOCK);
    download_identities()[key] = ident;
    return true;
}

// Defined here alone, so its file-local member breaks no other file's definition; compiled in a
// batch, this file is not the main file, and GCC would take it for a header's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
struct ScopedClaimRecord::Saved {
    IdentityTable table;
};
#pragma GCC diagnostic pop

ScopedClaimRecord::ScopedClaimRecord() : saved_(std::make_unique<Saved>()) {
    std::lock_guard g(_DOWNLOAD_IDENTITY_LOCK);
    saved_->table.swap(download_identities());
}

ScopedClaimRecord::~ScopedClaimRecord() {
    std::lock_guard g(_DOWNLOAD_IDENTITY_LOCK);
    download_identities().swap(saved_->table);
}

}  // namespace detail

DownloadTargetLock::DownloadTargetLock(const std::string& save_path, std::optional<double> timeout,
                                       const std::function<bool()>& stop)
    : key_(detail::_lock_key(save_path)) {
    {
        std::lock_guard g(_DOWNLOAD_TARGET_LOCKS_GUARD);
        auto& slot = target_locks()[key_];
        if (!slot) slot = std::make_shared<Entry>();
        entry_ = slot;
        ++entry_->users;
    }
    try {
        if (!timeout && !stop) {
            entry_->lock.lock();
            acquired_ = true;
        } else {
            const double deadline = timeout ? monotonic_now() + std::max(0.0, *timeout) : 0.0;
            double slice = kLockPollSlice;
            while (!(acquired_ = entry_->lock.try_lock())) {
                if (stop && stop()) break;
                double wait = slice;
                if (timeout) {
                    const double left = deadline - monotonic_now();
                    if (left <= 0) break;
                    wait = std::min(wait, left);
                }
                sleep_for(wait);
                slice = std::min(slice * 2, kLockPollMaxSlice);
            }
        }
    } catch (...) {
        // A wait cut short by an error (or a cancellation from the sleeper) must not leave
        // the user counted; the caller sees the error.
        std::lock_guard g(_DOWNLOAD_TARGET_LOCKS_GUARD);
        if (--entry_->users == 0) {
            auto it = target_locks().find(key_);
            if (it != target_locks().end() && it->second == entry_) target_locks().erase(it);
        }
        throw;
    }
}

DownloadTargetLock::~DownloadTargetLock() {
    if (acquired_) entry_->lock.unlock();
    std::lock_guard g(_DOWNLOAD_TARGET_LOCKS_GUARD);
    if (--entry_->users == 0) {
        auto it = target_locks().find(key_);
        if (it != target_locks().end() && it->second == entry_) target_locks().erase(it);
    }
}

}  // namespace vellumir::download
