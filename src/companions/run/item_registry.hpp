#pragma once
// The item registry: each item's status, skip or error category and warning flags, the single
// source of truth for the reports. Thread-safe; one per run.
//
// A SUCCESS is never replaced without `force`. A FAILED may later become SUCCESS or SKIPPED.
// Callers tell a final failure (no more attempts) from an intermediate one with `is_final`;
// an intermediate failure is still in progress as far as the counts and id sets go.

#include "companions/run/item_state.hpp"
#include "companions/item/portal_item.hpp"
#include "companions/item/record_text.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vellumir {

class BackupState;

// The keyword arguments of update_status.
struct StatusUpdate {
    std::optional<ErrorCategory> error_category;  // FAILED; UNKNOWN when not given
    std::optional<SkipCategory> skip_category;    // SKIPPED; SKIPPED_OTHER when not given
    std::string error_message;
    bool is_final = false;  // FAILED: no more attempts will follow
    bool force = false;     // replace any outcome, a success included
};

// Ids in one sorted list without repeats, each held as the registry holds it (RecordText): for
// a set of every success at the end of a large run, 16 bytes an id where a set's node took 64.
// Asked whether it holds an id, and walked in the set's order.
class SortedIds {
public:
    SortedIds() = default;
    SortedIds(std::initializer_list<RecordText> ids) : SortedIds(std::vector<RecordText>(ids)) {}
    explicit SortedIds(std::vector<RecordText> ids);  // any order; repeats go
    SortedIds(const std::set<RecordText, std::less<>>& ids) : ids_(ids.begin(), ids.end()) {}  // NOLINT: as the set it was

    bool contains(std::string_view id) const { return index_of(id) != npos; }
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t index_of(std::string_view id) const;  // its place in the walk; npos when absent
    std::size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    std::vector<RecordText>::const_iterator begin() const { return ids_.begin(); }
    std::vector<RecordText>::const_iterator end() const { return ids_.end(); }

private:
    std::vector<RecordText> ids_;
};

// The registry's counts and id sets as the end-of-run checks read them, so that a test can feed
// answers no consistent registry gives.
class RegistryQueries {
public:
    // Ids as views of the records' own ids (RecordText): a set of every success at the end of a
    // large run holds no copy of any id, half the memory of a set of strings.
    using IdSet = std::set<RecordText, std::less<>>;
    virtual ~RegistryQueries() = default;

    virtual IdSet success_ids() const = 0;
    virtual IdSet failed_ids() const = 0;
    virtual IdSet skipped_ids() const = 0;
    virtual IdSet pending_ids() const = 0;
    virtual IdSet in_progress_ids() const = 0;
    virtual IdSet all_ids() const = 0;
    // The same ids as sorted lists, at a quarter of a set's memory, for the checks at the end of
    // a large run; made from the sets unless an implementation makes them itself.
    virtual SortedIds success_list() const { return success_ids(); }
    virtual SortedIds failed_list() const { return failed_ids(); }
    virtual SortedIds skipped_list() const { return skipped_ids(); }
    virtual SortedIds all_list() const { return all_ids(); }
    virtual std::size_t success_count() const = 0;
    virtual std::size_t failed_count() const = 0;
    virtual std::size_t skipped_count() const = 0;
    virtual std::size_t pipeline_processed_count() const = 0;
};

class ItemRegistry : public RegistryQueries {
public:
    using IdSet = RegistryQueries::IdSet;

    ItemRegistry() = default;
    ItemRegistry(const ItemRegistry&) = delete;
    ItemRegistry& operator=(const ItemRegistry&) = delete;

    // Registers the item (pending) or, when known, refreshes its item fields and content
    // category; the status and flags stay.
    std::shared_ptr<ItemState> register_item(const PortalItem& item,
                                             std::optional<ContentCategory> content_category = std::nullopt);
    // Answers whether the status was written. An unknown id is registered first.
    bool update_status(const std::string& item_id, ItemStatus status, const StatusUpdate& update = {});
    // The live record, or null.
    std::shared_ptr<ItemState> get(std::string_view item_id) const;
    std::vector<std::shared_ptr<ItemState>> records() const;  // registration order

    IdSet success_ids() const override;
    IdSet failed_ids() const override;  // final failures
    IdSet skipped_ids() const override;
    IdSet pending_ids() const override;
    IdSet in_progress_ids() const override;  // started, no final outcome (intermediate failures included)
    IdSet all_ids() const override;
    SortedIds success_list() const override;
    SortedIds failed_list() const override;
    SortedIds skipped_list() const override;
    SortedIds all_list() const override;
    IdSet processed_ids() const;    // success, skip or final failure
    IdSet degraded_success_ids() const;
    IdSet unverified_success_ids() const;

    std::size_t success_count() const override;
    std::size_t failed_count() const override;
    std::size_t skipped_count() const override;
    std::size_t degraded_success_count() const;
    std::size_t fully_successful_count() const;
    std::size_t pipeline_processed_count() const override;

    IdSet warning_ids(std::string_view flag) const;
    std::vector<PortalItem> items_with_warning(std::string_view flag) const;
    std::size_t skip_category_count(SkipCategory category) const;
    std::vector<PortalItem> items_in_skip_category(SkipCategory category) const;
    std::vector<std::shared_ptr<ItemState>> by_skip_category(SkipCategory category) const;
    std::vector<PortalItem> failed_items_with_obj() const;
    bool is_failed(std::string_view item_id) const;   // a final failure is recorded
    bool is_skipped(std::string_view item_id) const;
    bool is_success(std::string_view item_id) const;
    bool is_processed(std::string_view item_id) const;

private:
    template <class Pred>
    IdSet ids_where(Pred pred) const;
    template <class Pred>
    SortedIds list_where(Pred pred) const;
    template <class Pred>
    std::size_t count_where(Pred pred) const;

    // The record of the id, or null; the caller holds mutex_.
    const std::shared_ptr<ItemState>* find_locked(std::string_view item_id) const;
    const std::shared_ptr<ItemState>& add_locked(std::shared_ptr<ItemState> rec);

    mutable std::mutex mutex_;  // taken before any record's own lock
    std::vector<std::shared_ptr<ItemState>> order_;
    // The records by id: an open-addressed table of positions in order_ (each one more than the
    // position, 0 for a free slot), at most half full, the id read from the record itself. A map
    // of views to records cost a tree node of 80 bytes an item; this costs 8 to 16 bytes.
    std::vector<std::uint32_t> slots_;
};

// Whether a skip of this category was recorded by discovery without the item ever reaching the
// export pipeline (offline relics, non-authoritative items): such items are not part of
// item_count.
bool skipped_outside_pipeline(std::optional<SkipCategory> category);

// Module functions on the run state; false / no-op when the state has no registry.
bool is_success(const BackupState& state, std::string_view item_id);
bool is_processed(const BackupState& state, std::string_view item_id);
// Sets a warning flag on a registered item; an unknown flag throws std::invalid_argument.
void set_warning(const BackupState& state, std::string_view item_id, std::string_view flag);

}  // namespace vellumir
