/*
 * Records the outcome of each item in shared ItemState records and answers queries about them.
 * Registration and status updates find a record through a hash table of positions, or append one
 * to order_, which keeps registration order. The set, list and count queries walk order_ and put
 * each record's status and final flag to a predicate. The registry's mutex guards the table and
 * order_, a record's own lock guards its fields, and where both are held the mutex is taken first.
 * The free functions at the end forward to the run state's registry when it has one.
 */
#include "companions/run/item_registry.hpp"

#include "companions/run/state.hpp"

#include <algorithm>
#include <functional>

namespace vellumir {

namespace {

bool is_success_record(const ItemState& r) { return r.status() == ItemStatus::SUCCESS; }

// A record whose outcome is settled: success, skip or final failure.
bool is_processed_record(const ItemState& r, ItemStatus status, bool final) {
    (void)r;
    // A failure that is not final does not count. The record itself is not needed, but the
    // parameter gives the function the shape of the query predicates, so processed_ids can pass it
    // as it stands.
    return status == ItemStatus::SUCCESS || status == ItemStatus::SKIPPED ||
           (status == ItemStatus::FAILED && final);
}

// Whether `next` may replace the record's current status without force.
bool transition_allowed(ItemStatus current, bool final, ItemStatus next) {
    // Decides on the old and new status alone. For example, a final FAILED refuses IN_PROGRESS, so
    // a late start report cannot reopen it, while a FAILED that is not final accepts it.
    switch (current) {
        case ItemStatus::PENDING:
        case ItemStatus::IN_PROGRESS:
            return true;
        // Success over success is let through, so that update_status can still rewrite the
        // message.
        case ItemStatus::SUCCESS:
            return next == ItemStatus::SUCCESS;
        // A skip can turn into a success, but a failure reported after it is refused.
        case ItemStatus::SKIPPED:
            return next == ItemStatus::SUCCESS || next == ItemStatus::SKIPPED;
        case ItemStatus::FAILED:
            // An intermediate failure is retried; a final one only gives way to an outcome.
            return !final || next == ItemStatus::SUCCESS || next == ItemStatus::SKIPPED ||
                   next == ItemStatus::FAILED;
    }
    return false;
}

}  // namespace

// Probes linearly from the id's hash and wraps round with the mask, which works because the
// table's size is a power of two. A free slot ends the search, and add_locked makes sure there is
// one. The pointer returned leads into order_, so it holds only until the next record is added and
// must not be used after the mutex is released.
const std::shared_ptr<ItemState>* ItemRegistry::find_locked(std::string_view item_id) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = std::hash<std::string_view>()(item_id) & mask;; at = (at + 1) & mask) {
        const std::uint32_t slot = slots_[at];
        if (slot == 0) return nullptr;
        // Slots hold the position plus one, so slot value 1 means order_[0].
        const auto& rec = order_[slot - 1];
        if (rec->item_id().view() == item_id) return &rec;
    }
}

// Appends without looking for a duplicate, so the caller must hold the mutex and have had null
// from find_locked for this id. The reference returned is into order_ and lasts until the next
// addition.
const std::shared_ptr<ItemState>& ItemRegistry::add_locked(std::shared_ptr<ItemState> rec) {
    // Grown to twice the records before it passes half full, so a probe ends at a free slot soon.
    if ((order_.size() + 1) * 2 > slots_.size()) {
        // The first record makes a table of 64 slots. The 32nd still fits, since 32 * 2 is not
        // above 64; the 33rd gives 66 and doubles the table to 128.
        std::vector<std::uint32_t> grown(std::max<std::size_t>(64, slots_.size() * 2), 0);
        const std::size_t mask = grown.size() - 1;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            // Each record is placed afresh, because the wider mask can send the same hash to
            // another slot.
            std::size_t at = std::hash<std::string_view>()(order_[i]->item_id().view()) & mask;
            while (grown[at] != 0) at = (at + 1) & mask;
            grown[at] = static_cast<std::uint32_t>(i + 1);
        }
        slots_.swap(grown);
    }
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = std::hash<std::string_view>()(rec->item_id().view()) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    // The id had to be hashed before this move empties rec. The slot is written after the append,
    // so it takes the new size as position plus one, and stays free if the append throws.
    order_.push_back(std::move(rec));
    slots_[at] = static_cast<std::uint32_t>(order_.size());
    return order_.back();
}

std::shared_ptr<ItemState> ItemRegistry::register_item(const PortalItem& item,
                                                       std::optional<ContentCategory> content_category) {
    std::lock_guard lock(mutex_);
    if (const auto* found = find_locked(item.id)) {
        auto& rec = **found;
        std::lock_guard rlock(rec.record_lock());
        rec.set_item(item);
        // A call without a category leaves the one already recorded.
        if (content_category) rec.content_category_ = content_category;
        // This is the same record earlier callers hold, so they see the refreshed fields too.
        return *found;
    }
    return add_locked(std::make_shared<ItemState>(item, content_category));
}

// Finds or creates the record, checks the transition, then rewrites status, final flag, categories
// and message under the record's lock, so that a reader taking that lock sees them change
// together. A refused transition returns false before any field is touched.
bool ItemRegistry::update_status(const std::string& item_id, ItemStatus status, const StatusUpdate& update) {
    std::lock_guard lock(mutex_);
    const auto* found = find_locked(item_id);
    if (!found) {
        PortalItem stub;
        stub.id = item_id;
        stub.raw = ItemJson(nlohmann::json{{"id", item_id}});  // what the portal would have said of it: only the id
        // A later register_item for this id finds this record and fills in the real item, keeping
        // the status written here.
        found = &add_locked(std::make_shared<ItemState>(stub));
    }
    auto& rec = **found;
    std::lock_guard rlock(rec.record_lock());
    if (!update.force && !transition_allowed(rec.status_, rec.final_, status)) return false;

    // A final failure stays final when a late intermediate failure of another attempt arrives.
    const bool keep_final = !update.force && rec.status_ == ItemStatus::FAILED && rec.final_;
    rec.status_ = status;
    // After a final failure, a FAILED with is_final unset leaves the flag true through keep_final;
    // the same update with force clears it. With any status but FAILED the flag becomes false.
    rec.final_ = status == ItemStatus::FAILED && (update.is_final || keep_final);
    // Both categories are dropped first, so that a record going from FAILED to SKIPPED does not
    // keep its error category.
    rec.error_category_.reset();
    rec.skip_category_.reset();
    if (status == ItemStatus::FAILED) rec.error_category_ = update.error_category.value_or(ErrorCategory::UNKNOWN);
    if (status == ItemStatus::SKIPPED)
        rec.skip_category_ = update.skip_category.value_or(SkipCategory::SKIPPED_OTHER);
    // A failure or skip without a message clears the old text, so that it is not read as the
    // reason for the new outcome. A message that is given is stored whatever the status. PENDING
    // or IN_PROGRESS without one matches no branch, so a retry keeps the last error's text. The
    // clearing branches touch notes only if the record already has them.
    if ((status == ItemStatus::FAILED || status == ItemStatus::SKIPPED) && update.error_message.empty()) {
        if (rec.notes_) rec.notes_->error_message.clear();
    } else if (!update.error_message.empty()) {
        rec.notes().error_message = update.error_message;
    } else if (status == ItemStatus::SUCCESS && rec.notes_) {
        rec.notes_->error_message.clear();
    }
    return true;
}

std::shared_ptr<ItemState> ItemRegistry::get(std::string_view item_id) const {
    std::lock_guard lock(mutex_);
    const auto* found = find_locked(item_id);
    return found ? *found : nullptr;
}

// The vector is a copy but the records are shared, so their status may change while the caller
// walks it.
std::vector<std::shared_ptr<ItemState>> ItemRegistry::records() const {
    std::lock_guard lock(mutex_);
    return order_;
}

// Sorting brings equal ids together, which std::unique needs: b, a, b becomes a, b, b and then a,
// b. index_of depends on this order.
SortedIds::SortedIds(std::vector<RecordText> ids) : ids_(std::move(ids)) {
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
}

std::size_t SortedIds::index_of(std::string_view id) const {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id,
                                     [](const RecordText& a, std::string_view b) { return a.view() < b; });
    // lower_bound stops at the first id not less than the one asked for, so the equality test is
    // needed: asking a, c for b lands on c and gives npos.
    return it != ids_.end() && it->view() == id ? static_cast<std::size_t>(it - ids_.begin()) : npos;
}

// Copies status and final flag under the record's lock and calls the predicate after letting it
// go, so a predicate may use methods of the record that lock it. The registry's mutex is held for
// the whole walk, so no record is added meanwhile, though a record's other fields can change
// between the copy and the call.
template <class Pred>
ItemRegistry::IdSet ItemRegistry::ids_where(Pred pred) const {
    // Straight into the set: a sorted list of the ids first would hold every id twice at the end
    // of a large run, where the run's memory peaks.
    std::lock_guard lock(mutex_);
    IdSet out;
    for (const auto& rec : order_) {
        ItemStatus status;
        bool final;
        {
            std::lock_guard rlock(rec->record_lock());
            status = rec->status_;
            final = rec->final_;
        }
        if (pred(*rec, status, final)) out.insert(rec->item_id());
    }
    return out;
}

// Counting walks the records without building a set of ids: the results step asks for several
// counts over every item of a large run.
template <class Pred>
std::size_t ItemRegistry::count_where(Pred pred) const {
    // Each count takes the mutex anew, so two counts asked for one after the other may differ by
    // updates made in between.
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& rec : order_) {
        ItemStatus status;
        bool final;
        {
            std::lock_guard rlock(rec->record_lock());
            status = rec->status_;
            final = rec->final_;
        }
        if (pred(*rec, status, final)) ++n;
    }
    return n;
}

ItemRegistry::IdSet ItemRegistry::success_ids() const {
    return ids_where([](const ItemState&, ItemStatus s, bool) { return s == ItemStatus::SUCCESS; });
}

// Walks the records twice, to size the list and then to fill it. Unlike in ids_where, the
// predicate runs with the record's lock held, so the predicates passed here decide from the two
// values given and call nothing on the record.
template <class Pred>
SortedIds ItemRegistry::list_where(Pred pred) const {
    std::vector<RecordText> ids;
    {
        std::lock_guard lock(mutex_);
        const auto take = [&](const ItemState& rec) {
            std::lock_guard rlock(rec.record_lock());
            return pred(rec, rec.status_, rec.final_);
        };
        // Counted first: a list grown by doubling would hold up to twice its ids at the run's end.
        // (A record that changes between the walks only makes the list grow once.)
        std::size_t n = 0;
        for (const auto& rec : order_)
            if (take(*rec)) ++n;
        ids.reserve(n);
        for (const auto& rec : order_)
            if (take(*rec)) ids.push_back(rec->item_id());
    }
    // Sorting happens after the mutex is released, so other threads do not wait for it.
    return SortedIds(std::move(ids));
}

SortedIds ItemRegistry::success_list() const {
    return list_where([](const ItemState&, ItemStatus s, bool) { return s == ItemStatus::SUCCESS; });
}
// Failures still open to a retry are left out here and appear in in_progress_ids.
SortedIds ItemRegistry::failed_list() const {
    return list_where([](const ItemState&, ItemStatus s, bool f) { return s == ItemStatus::FAILED && f; });
}
SortedIds ItemRegistry::skipped_list() const {
    return list_where([](const ItemState&, ItemStatus s, bool) { return s == ItemStatus::SKIPPED; });
}
SortedIds ItemRegistry::all_list() const {
    return list_where([](const ItemState&, ItemStatus, bool) { return true; });
}

ItemRegistry::IdSet ItemRegistry::failed_ids() const {
    return ids_where([](const ItemState&, ItemStatus s, bool f) { return s == ItemStatus::FAILED && f; });
}

ItemRegistry::IdSet ItemRegistry::skipped_ids() const {
    return ids_where([](const ItemState&, ItemStatus s, bool) { return s == ItemStatus::SKIPPED; });
}

ItemRegistry::IdSet ItemRegistry::pending_ids() const {
    return ids_where([](const ItemState&, ItemStatus s, bool) { return s == ItemStatus::PENDING; });
}

// Taking in the failures that are not final puts each record in just one of the pending,
// in-progress, success, skipped and failed sets, as long as no status changes between the calls.
ItemRegistry::IdSet ItemRegistry::in_progress_ids() const {
    return ids_where([](const ItemState&, ItemStatus s, bool f) {
        return s == ItemStatus::IN_PROGRESS || (s == ItemStatus::FAILED && !f);
    });
}

ItemRegistry::IdSet ItemRegistry::all_ids() const {
    return ids_where([](const ItemState&, ItemStatus, bool) { return true; });
}

ItemRegistry::IdSet ItemRegistry::processed_ids() const { return ids_where(is_processed_record); }

ItemRegistry::IdSet ItemRegistry::degraded_success_ids() const {
    return ids_where(
        [](const ItemState& r, ItemStatus s, bool) { return s == ItemStatus::SUCCESS && r.is_degraded(); });
}

ItemRegistry::IdSet ItemRegistry::unverified_success_ids() const {
    return ids_where([](const ItemState& r, ItemStatus s, bool) {
        return s == ItemStatus::SUCCESS && r.export_not_verified.load();
    });
}

std::size_t ItemRegistry::success_count() const {
    return count_where([](const ItemState&, ItemStatus s, bool) { return s == ItemStatus::SUCCESS; });
}
std::size_t ItemRegistry::failed_count() const {
    return count_where([](const ItemState&, ItemStatus s, bool f) { return s == ItemStatus::FAILED && f; });
}
std::size_t ItemRegistry::skipped_count() const {
    return count_where([](const ItemState&, ItemStatus s, bool) { return s == ItemStatus::SKIPPED; });
}
std::size_t ItemRegistry::degraded_success_count() const {
    return count_where(
        [](const ItemState& r, ItemStatus s, bool) { return s == ItemStatus::SUCCESS && r.is_degraded(); });
}

// The counterpart of degraded_success_count: of 10 successes with 3 degraded, this gives 7.
std::size_t ItemRegistry::fully_successful_count() const {
    return count_where([](const ItemState& r, ItemStatus s, bool) { return s == ItemStatus::SUCCESS && !r.is_degraded(); });
}

bool skipped_outside_pipeline(std::optional<SkipCategory> category) {
    // An empty category equals neither value, so it answers false.
    return category == SkipCategory::OFFLINE_RELIC || category == SkipCategory::NOT_AUTHORITATIVE;
}

// Counting the items discovery skipped on its own would make every run with one look like it
// processed more items than it discovered.
std::size_t ItemRegistry::pipeline_processed_count() const {
    // With 5 successes, 1 final failure and 2 skips, one of them OFFLINE_RELIC, the answer is 7.
    return count_where([](const ItemState& r, ItemStatus s, bool f) {
        return is_processed_record(r, s, f) && !(s == ItemStatus::SKIPPED && skipped_outside_pipeline(r.skip_category()));
    });
}

ItemRegistry::IdSet ItemRegistry::warning_ids(std::string_view flag) const {
    // Checked before the walk, so a misspelt flag throws even when the registry is empty instead
    // of passing for "no warnings".
    if (!is_warning_flag(flag)) throw std::invalid_argument("unknown warning flag: " + std::string(flag));
    return ids_where([flag](const ItemState& r, ItemStatus, bool) { return r.flag(flag); });
}

// Looks at the flag alone, so items of any status are included, in registration order.
std::vector<PortalItem> ItemRegistry::items_with_warning(std::string_view flag) const {
    if (!is_warning_flag(flag)) throw std::invalid_argument("unknown warning flag: " + std::string(flag));
    std::vector<PortalItem> out;
    std::lock_guard lock(mutex_);  // over the records in place, not a copy of every record's pointer
    for (const auto& rec : order_)
        if (rec->flag(flag)) out.push_back(rec->item());
    return out;
}

std::vector<std::shared_ptr<ItemState>> ItemRegistry::by_skip_category(SkipCategory category) const {
    // Walked under the registry lock instead of over a copy of every record's pointer.
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<ItemState>> out;
    for (const auto& rec : order_) {
        std::lock_guard rlock(rec->record_lock());
        // The status is compared as well as the category, and both under one lock, so they belong
        // to the same update.
        if (rec->status_ == ItemStatus::SKIPPED && rec->skip_category_ == category) out.push_back(rec);
    }
    return out;
}

std::size_t ItemRegistry::skip_category_count(SkipCategory category) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& rec : order_) {
        std::lock_guard rlock(rec->record_lock());
        if (rec->status_ == ItemStatus::SKIPPED && rec->skip_category_ == category) ++n;
    }
    return n;
}

std::vector<PortalItem> ItemRegistry::items_in_skip_category(SkipCategory category) const {
    std::vector<PortalItem> out;
    // The items are copied after the registry's mutex is released; a record may have left the
    // category by then and is still included.
    for (const auto& rec : by_skip_category(category)) out.push_back(rec->item());
    return out;
}

std::vector<PortalItem> ItemRegistry::failed_items_with_obj() const {
    std::vector<PortalItem> out;
    std::lock_guard lock(mutex_);  // over the records in place, not a copy of every record's pointer
    for (const auto& rec : order_) {
        std::lock_guard rlock(rec->record_lock());
        // Uses item_locked() because the record's lock is already held here.
        if (rec->status_ == ItemStatus::FAILED && rec->final_) out.push_back(rec->item_locked());
    }
    return out;
}

// get() has released the registry's mutex by the time the record's lock is taken. Status and final
// flag are read under that one lock, so the pair comes from the same update.
bool ItemRegistry::is_failed(std::string_view item_id) const {
    auto rec = get(item_id);
    if (!rec) return false;
    std::lock_guard rlock(rec->record_lock());
    return rec->status_ == ItemStatus::FAILED && rec->final_;
}

bool ItemRegistry::is_skipped(std::string_view item_id) const {
    auto rec = get(item_id);
    return rec && rec->status() == ItemStatus::SKIPPED;
}

bool ItemRegistry::is_success(std::string_view item_id) const {
    auto rec = get(item_id);
    return rec && is_success_record(*rec);
}

bool ItemRegistry::is_processed(std::string_view item_id) const {
    auto rec = get(item_id);
    if (!rec) return false;
    std::lock_guard rlock(rec->record_lock());
    return is_processed_record(*rec, rec->status_, rec->final_);
}

bool is_success(const BackupState& state, std::string_view item_id) {
    return state.item_registry && state.item_registry->is_success(item_id);
}

bool is_processed(const BackupState& state, std::string_view item_id) {
    return state.item_registry && state.item_registry->is_processed(item_id);
}

void set_warning(const BackupState& state, std::string_view item_id, std::string_view flag) {
    // The flag is checked before the registry, so an unknown flag throws even when the state has
    // none.
    if (!is_warning_flag(flag)) throw std::invalid_argument("unknown warning flag: " + std::string(flag));
    if (!state.item_registry) return;
    // An id that is not registered is ignored, where update_status would create a record for it.
    if (auto rec = state.item_registry->get(item_id)) rec->set_flag(flag, true);
}

}  // namespace vellumir
