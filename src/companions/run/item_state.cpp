/*
 * Keeps one item's state for a run and turns the status and category enums into names and back. An
 * ItemState has two kinds of data: warning flags, which are atomics reached directly or by name
 * through flag_ptr, and the remaining changing fields, which are read and written under a mutex
 * picked by record_lock. The item itself is rebuilt from its portal record on request, and a full
 * copy is kept only when that record would give different fields. Rarely needed texts and the
 * retry future live in a Notes block that is created at the first write that needs it.
 */
#include "companions/run/item_state.hpp"

#include "companions/runtime/never_destroyed.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace vellumir {

namespace {

// Indexed by the enum's numeric value, so the order must match SkipCategory exactly: SD_FILE is
// the enumerator with value 9 and its name stands at index 9. A category added to the enum needs
// its name at the same place here and a larger array size.
constexpr std::array<const char*, 21> kSkipNames = {
    "EXCLUDED_TYPE",   "EXCLUDED_ID",      "EXCLUDED_TAG",  "EXCLUDED_CATEGORY", "EXCLUDED_GROUP",
    "DEPRECATED",      "NOT_AUTHORITATIVE", "OFFLINE_RELIC", "REFERENCED_SERVICE", "SD_FILE",
    "NONEXISTENT",     "NO_FILE",          "INVALID",       "BA_CONFIG",         "UNSUPPORTED_TYPE",
    "NON_EXPORTABLE",  "EMPTY_SERVICE",    "EMPTY_FORM",    "TOO_MANY_TILES",    "EMPTY_ITEM",
    "SKIPPED_OTHER",
};

}  // namespace

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a status added without a name. The "?" is reached only by a value outside the enum.
const char* name(ItemStatus v) {
    switch (v) {
        case ItemStatus::PENDING: return "PENDING";
        case ItemStatus::IN_PROGRESS: return "IN_PROGRESS";
        case ItemStatus::SUCCESS: return "SUCCESS";
        case ItemStatus::FAILED: return "FAILED";
        case ItemStatus::SKIPPED: return "SKIPPED";
    }
    return "?";
}

const char* name(ErrorCategory v) { return v == ErrorCategory::BAD_REQUEST ? "BAD_REQUEST" : "UNKNOWN"; }

const char* name(SkipCategory v) {
    const auto i = static_cast<std::size_t>(v);
    // The bounds check keeps a value cast from a bad number from reading past the table.
    return i < kSkipNames.size() ? kSkipNames[i] : "?";
}

const char* name(ContentCategory v) {
    switch (v) {
        case ContentCategory::FEATURE_SERVICE: return "FEATURE_SERVICE";
        case ContentCategory::WEBMAP: return "WEBMAP";
        case ContentCategory::FORM: return "FORM";
        case ContentCategory::WEBAPP: return "WEBAPP";
        case ContentCategory::TILES: return "TILES";
        case ContentCategory::STATIC: return "STATIC";
        case ContentCategory::TRACKING_SERVICE: return "TRACKING_SERVICE";
        case ContentCategory::OTHER: return "OTHER";
    }
    return "?";
}

// The inverse of name(SkipCategory): the match is exact and case-sensitive, and the index found is
// the enumerator's value. The "?" that name() gives for a bad value does not map back.
std::optional<SkipCategory> skip_category_from_name(std::string_view n) {
    for (std::size_t i = 0; i < kSkipNames.size(); ++i)
        if (n == kSkipNames[i]) return static_cast<SkipCategory>(i);
    return std::nullopt;
}

const std::vector<SkipCategory>& all_skip_categories() {
    // Built from the name table on the first call, in enum order; the language makes that first
    // initialization safe when several threads arrive together.
    static const NeverDestroyed<std::vector<SkipCategory>> all([] {
        std::vector<SkipCategory> v;
        for (std::size_t i = 0; i < kSkipNames.size(); ++i) v.push_back(static_cast<SkipCategory>(i));
        return v;
    }());
    return *all;
}

// The flag lists are never destroyed: export workers may still read them while the process exits.
namespace {
const NeverDestroyed<std::vector<std::string>> kWarningFlags(std::vector<std::string>{
    "gpkg_only",
    "shp_only",
    "csv_only",
    "exported_with_exceptions",
    "exported_with_excluded_layers",
    "exported_without_attachments",
    "exported_without_resources",
    "export_count_mismatch",
    "export_not_verified",
    "timed_out_during_export",
    "conn_failure_warning",
});
}  // namespace

// Must stay below kWarningFlags: globals in one source file are initialized from top to bottom,
// and this reference is bound to the vector inside it.
const std::vector<std::string>& WARNING_FLAGS = *kWarningFlags;

namespace {
// A subset of the warning flags: export_not_verified, timed_out_during_export and
// conn_failure_warning are left out. Each name here must be known to flag_ptr, or is_degraded
// would throw when it gets to it.
const NeverDestroyed<std::vector<std::string>> kDegradationFlags(std::vector<std::string>{
    "gpkg_only",
    "shp_only",
    "csv_only",
    "exported_without_attachments",
    "exported_without_resources",
    "exported_with_exceptions",
    "exported_with_excluded_layers",
    "export_count_mismatch",
});
}  // namespace

const std::vector<std::string>& DEGRADATION_FLAGS = *kDegradationFlags;

bool is_warning_flag(std::string_view flag) {
    return std::find(WARNING_FLAGS.begin(), WARNING_FLAGS.end(), flag) != WARNING_FLAGS.end();
}

namespace {

// The id as the first record gives it, sharing that record's block; a hand-built item whose record
// does not carry its id gets a small block of its own. A later record (a refresh) leaves the
// first one alive through this view, which costs a run nothing: the first record is the one
// discovery registered, and the run's item list holds it to the end. A block per id cost a run
// 64 bytes an item.
RecordText id_text(const PortalItem& item) {
    RecordText in_record = item.raw.text("id");
    if (in_record == item.id) return in_record;
    return RecordText(item.id.view());
}

}  // namespace

std::mutex& ItemState::record_lock() const {
    // Never destroyed: an abandoned worker may still read its record while the process exits.
    static NeverDestroyed<std::array<std::mutex, 64>> locks;
    // The records' addresses lie a block apart; the multiplication spreads them over the table.
    const auto at = reinterpret_cast<std::uintptr_t>(this);
    // Dropping the low four bits and keeping the top six of the 64-bit product gives an index from
    // 0 to 63, the size of the table. For example, address 0x10 gives lock 39 and 0x20 gives lock
    // 15. Two records can share a mutex, so taking a second record's lock while holding one could
    // block on itself.
    return (*locks)[static_cast<std::size_t>(((at >> 4) * 0x9E3779B97F4A7C15ULL) >> 58)];
}

// Calls set_item without the lock, since no other thread can know the record before its
// constructor ends.
ItemState::ItemState(PortalItem item, std::optional<ContentCategory> content_category)
    : content_category_(content_category), item_id_(id_text(item)) {
    set_item(item);
}

namespace {

// Decides whether set_item may rely on the portal record alone. A field left out of this
// comparison would lose a change made by hand, because item() would then rebuild it from the
// record.
bool same_fields(const PortalItem& a, const PortalItem& b) {
    return a.id == b.id && a.title == b.title && a.type == b.type && a.owner == b.owner && a.url == b.url &&
           a.tags == b.tags && a.typeKeywords == b.typeKeywords && a.size == b.size;
}

}  // namespace

// Apart from the constructor, a caller must hold the record's lock. An item that matches its
// record also drops an older own copy; otherwise item_locked would go on returning the replaced
// item.
void ItemState::set_item(const PortalItem& item) {
    record_ = item.raw;
    if (!same_fields(PortalItem::from_record(item.raw), item))
        notes().own = std::make_shared<const PortalItem>(item);
    else if (notes_)
        notes_->own.reset();
}

// Needs the lock held by the caller; item() is the variant that takes it.
PortalItem ItemState::item_locked() const {
    if (notes_ && notes_->own) return *notes_->own;
    return PortalItem::from_record(record_);
}

bool ItemState::holds_item_copy() const {
    std::lock_guard lock(record_lock());
    return notes_ && notes_->own != nullptr;
}

PortalItem ItemState::item() const {
    std::lock_guard lock(record_lock());
    return item_locked();
}

std::optional<ContentCategory> ItemState::content_category() const {
    std::lock_guard lock(record_lock());
    return content_category_.get();
}

ItemStatus ItemState::status() const {
    std::lock_guard lock(record_lock());
    return status_;
}

bool ItemState::is_final() const {
    std::lock_guard lock(record_lock());
    return final_;
}

std::optional<ErrorCategory> ItemState::error_category() const {
    std::lock_guard lock(record_lock());
    return error_category_.get();
}

std::optional<SkipCategory> ItemState::skip_category() const {
    std::lock_guard lock(record_lock());
    return skip_category_.get();
}

// Creates the block on demand, so it is for writers that hold the lock. Readers test notes_
// instead, so that a mere look does not allocate.
ItemState::Notes& ItemState::notes() {
    if (!notes_) notes_ = std::make_unique<Notes>();
    return *notes_;
}

std::string ItemState::error_message() const {
    std::lock_guard lock(record_lock());
    return notes_ ? notes_->error_message : std::string();
}

std::string ItemState::download_path() const {
    std::lock_guard lock(record_lock());
    return download_path_.str();
}

void ItemState::set_download_path(std::string path) {
    std::lock_guard lock(record_lock());
    download_path_ = path;
}

std::string ItemState::not_verified_reason() const {
    std::lock_guard lock(record_lock());
    return notes_ ? notes_->not_verified_reason : std::string();
}

void ItemState::set_not_verified_reason(std::string reason) {
    std::lock_guard lock(record_lock());
    // Clearing a text that was never set has nothing to do, and returning here avoids making a
    // Notes block just to hold an empty string.
    if (reason.empty() && !notes_) return;
    notes().not_verified_reason = std::move(reason);
}

std::string ItemState::token_note() const {
    std::lock_guard lock(record_lock());
    return notes_ ? notes_->token_note : std::string();
}

void ItemState::set_token_note(std::string note) {
    std::lock_guard lock(record_lock());
    if (note.empty() && !notes_) return;
    notes().token_note = std::move(note);
}

void ItemState::clear_not_verified() {
    std::lock_guard lock(record_lock());
    if (notes_) notes_->not_verified_reason.clear();
    // The flag follows the other note, under the same lock that guards both. With a token note
    // present it ends up true; with none it ends up false, even if it had been set without any
    // text.
    export_not_verified = notes_ && !notes_->token_note.empty();
}

void ItemState::clear_token_note() {
    std::lock_guard lock(record_lock());
    if (notes_) notes_->token_note.clear();
    export_not_verified = notes_ && !notes_->not_verified_reason.empty();
}

// Returns a copy that shares the job's state, so a caller can wait on it after the record's lock
// is released.
std::optional<ItemFuture> ItemState::future() const {
    std::lock_guard lock(record_lock());
    return notes_ ? notes_->future : std::nullopt;
}

void ItemState::set_future(ItemFuture future) {
    std::lock_guard lock(record_lock());
    notes().future = std::move(future);
}

void ItemState::clear_future() {
    std::lock_guard lock(record_lock());
    if (notes_) notes_->future.reset();
}

// The names must cover everything in WARNING_FLAGS. No lock is taken, because the result points at
// an atomic that lives as long as the record.
std::atomic<bool>* ItemState::flag_ptr(std::string_view n) {
    if (n == "gpkg_only") return &gpkg_only;
    if (n == "shp_only") return &shp_only;
    if (n == "csv_only") return &csv_only;
    if (n == "exported_with_exceptions") return &exported_with_exceptions;
    if (n == "exported_with_excluded_layers") return &exported_with_excluded_layers;
    if (n == "exported_without_attachments") return &exported_without_attachments;
    if (n == "exported_without_resources") return &exported_without_resources;
    if (n == "export_count_mismatch") return &export_count_mismatch;
    if (n == "export_not_verified") return &export_not_verified;
    if (n == "timed_out_during_export") return &timed_out_during_export;
    if (n == "conn_failure_warning") return &conn_failure_warning;
    throw std::invalid_argument("unknown warning flag: " + std::string(n));
}

// The cast only lets a const method share flag_ptr's lookup; the flag is loaded and not changed.
bool ItemState::flag(std::string_view n) const { return const_cast<ItemState*>(this)->flag_ptr(n)->load(); }

void ItemState::set_flag(std::string_view n, bool value) { flag_ptr(n)->store(value); }

// Loads the flags one after another and stops at the first one set, so it is not a snapshot of all
// of them at a single moment.
bool ItemState::is_degraded() const {
    return std::any_of(DEGRADATION_FLAGS.begin(), DEGRADATION_FLAGS.end(),
                       [this](const std::string& f) { return flag(f); });
}

}  // namespace vellumir
