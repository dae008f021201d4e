#pragma once
// The item-state vocabularies and one item's record in the item registry.

#include "companions/item/portal_item.hpp"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir {

// One byte each: a run holds one record per item, and each record holds several of them.
enum class ItemStatus : std::uint8_t { PENDING, IN_PROGRESS, SUCCESS, FAILED, SKIPPED };

enum class ErrorCategory : std::uint8_t { UNKNOWN, BAD_REQUEST };

// One report section each.
enum class SkipCategory : std::uint8_t {
    EXCLUDED_TYPE,
    EXCLUDED_ID,
    EXCLUDED_TAG,
    EXCLUDED_CATEGORY,
    EXCLUDED_GROUP,
    DEPRECATED,
    NOT_AUTHORITATIVE,
    OFFLINE_RELIC,
    REFERENCED_SERVICE,
    SD_FILE,
    NONEXISTENT,
    NO_FILE,
    INVALID,
    BA_CONFIG,
    UNSUPPORTED_TYPE,
    NON_EXPORTABLE,
    EMPTY_SERVICE,
    EMPTY_FORM,
    TOO_MANY_TILES,
    EMPTY_ITEM,
    SKIPPED_OTHER,
};

enum class ContentCategory : std::uint8_t { FEATURE_SERVICE, WEBMAP, FORM, WEBAPP, TILES, STATIC, TRACKING_SERVICE, OTHER };

// Member names ("SUCCESS", "EXCLUDED_TYPE", ...).
const char* name(ItemStatus v);
const char* name(ErrorCategory v);
const char* name(SkipCategory v);
const char* name(ContentCategory v);
std::optional<SkipCategory> skip_category_from_name(std::string_view n);
const std::vector<SkipCategory>& all_skip_categories();

// Every warning flag an item record carries, in a fixed order.
extern const std::vector<std::string>& WARNING_FLAGS;
// The flags that make a success degraded; the other warning flags mark a full success.
extern const std::vector<std::string>& DEGRADATION_FLAGS;
bool is_warning_flag(std::string_view flag);

// The future of a retry job that works on the item, kept while the job runs.
using ItemFuture = std::shared_future<void>;

// One item's record. Warning flags are atomics and may be read or set by any thread; the other
// fields sit behind the record's own lock. Status changes go through ItemRegistry::update_status.
class ItemState {
public:
    explicit ItemState(PortalItem item, std::optional<ContentCategory> content_category = std::nullopt);
    ItemState(const ItemState&) = delete;
    ItemState& operator=(const ItemState&) = delete;

    // The item's id as its first record gives it (a text of its own when that record does not
    // carry the id); never changes, so views of it last as long as the record.
    const RecordText& item_id() const { return item_id_; }
    PortalItem item() const;
    // Whether the record keeps a copy of the item's fields of its own: only for an item its portal
    // record does not describe (built or changed by hand); otherwise item() reads the shared record.
    bool holds_item_copy() const;
    std::optional<ContentCategory> content_category() const;
    ItemStatus status() const;
    bool is_final() const;  // a FAILED status with no more attempts to come
    std::optional<ErrorCategory> error_category() const;
    std::optional<SkipCategory> skip_category() const;
    std::string error_message() const;

    std::string download_path() const;
    void set_download_path(std::string path);
    // Why the copy could not be verified, in two notes kept apart: a check's verdict (the latest
    // wins), and a server token's note (a token withheld from the service's server, or refused by
    // it), which only the token's own steps clear. export_not_verified stays set while either is
    // noted; the setters leave the flag to the caller.
    std::string not_verified_reason() const;
    void set_not_verified_reason(std::string reason);
    std::string token_note() const;
    void set_token_note(std::string note);
    // Clears the check's verdict, or the token's note; the flag stays set while the other is noted.
    void clear_not_verified();
    void clear_token_note();

    std::optional<ItemFuture> future() const;
    void set_future(ItemFuture future);
    void clear_future();

    // Flag access by name; an unknown name throws std::invalid_argument.
    bool flag(std::string_view name) const;
    void set_flag(std::string_view name, bool value);
    bool is_degraded() const;  // any degradation flag set

    std::atomic<bool> gpkg_only{false};
    std::atomic<bool> shp_only{false};
    std::atomic<bool> csv_only{false};
    std::atomic<bool> exported_with_exceptions{false};
    std::atomic<bool> exported_with_excluded_layers{false};
    std::atomic<bool> exported_without_attachments{false};
    std::atomic<bool> exported_without_resources{false};
    std::atomic<bool> export_count_mismatch{false};
    std::atomic<bool> export_not_verified{false};
    std::atomic<bool> timed_out_during_export{false};
    std::atomic<bool> conn_failure_warning{false};

private:
    friend class ItemRegistry;
    std::atomic<bool>* flag_ptr(std::string_view name);

    // The lock of the fields below the flags. Records share a small table of locks instead of
    // holding one each: a run holds a record per item, and a lock of its own was 40 of the
    // record's 136 bytes. What is done under it is a few reads or writes of this record's
    // fields; it is never held while another record's lock is taken.
    std::mutex& record_lock() const;

    // The item as registered: its shared portal record, and a copy of its own only when the record
    // does not give its fields back (an item built or changed by hand), so the registry holds no
    // second copy of a discovered item's texts.
    void set_item(const PortalItem& item);
    PortalItem item_locked() const;

    // An optional category in one byte.
    template <class E>
    class Packed {
    public:
        Packed() = default;
        Packed(std::optional<E> value) { *this = value; }  // NOLINT: stands in for the optional
        Packed& operator=(std::optional<E> value) {
            code_ = value ? static_cast<std::uint8_t>(*value) : kNone;
            return *this;
        }
        void reset() { code_ = kNone; }
        std::optional<E> get() const {
            if (code_ == kNone) return std::nullopt;
            return static_cast<E>(code_);
        }
        bool operator==(E value) const { return code_ == static_cast<std::uint8_t>(value); }

    private:
        static constexpr std::uint8_t kNone = 0xFF;
        std::uint8_t code_ = kNone;
    };

    // The one-byte fields first: they fill the room the warning flags above leave before the
    // next aligned field.
    Packed<ContentCategory> content_category_;
    ItemStatus status_ = ItemStatus::PENDING;
    bool final_ = false;
    Packed<ErrorCategory> error_category_;
    Packed<SkipCategory> skip_category_;
    const RecordText item_id_;
    ItemJson record_;
    // A text of its own rather than a string: most records keep a path, and a string's room was
    // a third of the record.
    RecordText download_path_;
    // What few items carry: a failure's or skip's text, why the copy could not be verified, a
    // retry job's future, a copy of the item's fields that its portal record does not give back.
    // Made at the first of them: a run holds one record per item, and these held empty in every
    // record were a fifth of the record's size.
    struct Notes {
        std::string error_message;
        std::string not_verified_reason;
        std::string token_note;
        std::optional<ItemFuture> future;
        std::shared_ptr<const PortalItem> own;
    };
    Notes& notes();
    std::unique_ptr<Notes> notes_;
};

}  // namespace vellumir
