#pragma once
// The temporary export items a run made on the portal and has not yet seen deleted. The export
// routes record each item as the portal creates it; the clean-ups add the items they could not
// delete and remove the ones they deleted; the results report and the console summary name what
// is still listed. An item whose lookup at the end of the run failed is set apart as unconfirmed:
// its record is what the export asked for, not what the portal holds, so it may be an item of the
// user's own that an answer named by mistake; the reports name it apart, for a person to check.
// Before the run's last clean-up the list is closed: no export may create a
// temporary item any more, and the exports already asking the portal for one are waited for, so
// that no item made late escapes both the clean-up and the report. One list per run state, with a
// lock of its own; it goes with its run state.

#include <optional>
#include <string>
#include <vector>

#include "companions/item/portal_item.hpp"

namespace vellumir {

class BackupState;

// Adds the item (once per id); an unconfirmed one is listed again.
void note_temp_item_left(const BackupState& state, const PortalItem& item);
// Removes the item with this id, when listed or unconfirmed.
void note_temp_item_deleted(const BackupState& state, const std::string& item_id);
// The listed items, in the order they were first added; never the unconfirmed ones.
std::vector<PortalItem> temp_items_left(const BackupState& state);
// Moves the item with this id off the list to the unconfirmed ones (once per id), keeping its
// record for a later lookup, with why it was not confirmed (empty: its lookup failed). The latest
// reason stands.
void note_temp_item_unconfirmed(const BackupState& state, const PortalItem& item, const std::string& why = {});
// Why the unconfirmed item with this id was not confirmed; empty when its lookup failed.
std::string temp_item_unconfirmed_why(const BackupState& state, const std::string& item_id);
// The unconfirmed items, in the order they were set apart.
std::vector<PortalItem> temp_items_unconfirmed(const BackupState& state);
// Drops the run's list; the run state's destructor calls it.
void forget_temp_items_left(const BackupState& state);

// An export is about to ask the portal for a temporary item. False once the list is closed: the
// export must not ask. Every true answer is followed by one end_temp_item_creation.
bool begin_temp_item_creation(const BackupState& state);
// The request begun above has ended; `made` is the item the portal created, when it did.
void end_temp_item_creation(const BackupState& state, const std::optional<PortalItem>& made);
// Closes the list and waits up to `seconds` for the requests under way to end. False when some
// are still under way after the wait.
bool close_temp_item_creation(const BackupState& state, double seconds);

// One export request that has the portal make a temporary item, counted with the run's temporary
// items while it is under way; the item its answer names is recorded when the request ends,
// however it ends. Every export route that makes a temporary item sends its request inside one.
class TempItemCreation {
public:
    // Begins the count, unless the list is closed (`begun()` is then false and the request must
    // not be sent). `title`, `owner` and `type` describe the item the request asks for;
    // `source_id` is the exported item's own id, never recorded as a temporary one.
    TempItemCreation(const BackupState& state, std::string title, std::string owner, std::string type,
                     std::string source_id);
    ~TempItemCreation();
    TempItemCreation(const TempItemCreation&) = delete;
    TempItemCreation& operator=(const TempItemCreation&) = delete;

    bool begun() const { return begun_; }
    // The portal's answer: the item its "exportItemId" names, when it is a plain item id, is the
    // one this request made.
    void answered(const std::string& body);

private:
    const BackupState& state_;
    std::string title_;
    std::string owner_;
    std::string type_;
    std::string source_id_;
    bool begun_;
    std::optional<PortalItem> made_;
};

}  // namespace vellumir
