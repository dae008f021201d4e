/*
 * Keeps one record per run state, found by the state's address in a process-wide map whose single
 * mutex guards every read and write. An export counts itself in before it asks the portal for an
 * item and counts itself out afterwards, handing over the item made. Closing stops new counts and
 * then waits for the open ones to reach zero, so a clean-up that reads the list after a successful
 * wait sees each item those requests reported. TempItemCreation ties the two ends of a request to
 * a scope.
 */
#include "companions/ledgers/temp_items_left.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "companions/text/answer_json.hpp"
#include "companions/item/item_id.hpp"
#include "companions/runtime/clock.hpp"

namespace vellumir {

namespace {

// An id is in at most one of the two item lists, because each move into one first removes it from
// the other.
struct RunList {
    std::vector<PortalItem> items;
    std::vector<PortalItem> unconfirmed;
    std::map<std::string, std::string> unconfirmed_why;
    int creating = 0;
    // Stays true until the whole record is forgotten.
    bool closed = false;
};

struct Lists {
    std::mutex mutex;
    std::map<const BackupState*, RunList> by_state;
};

// Reached by abandoned clean-up and export workers too: built on first use and never destroyed.
Lists& lists() {
    static auto* holder = new Lists();
    return *holder;
}

// Keeps the first record and its place; a second item with the same id is ignored.
void add_once(std::vector<PortalItem>& items, const PortalItem& item) {
    if (std::none_of(items.begin(), items.end(), [&](const PortalItem& p) { return p.id == item.id; }))
        items.push_back(item);
}

void remove(std::vector<PortalItem>& items, const std::string& item_id) {
    std::erase_if(items, [&](const PortalItem& p) { return p.id == item_id; });
}

// Lists the item; one set apart as unconfirmed is listed again.
void add_once(RunList& list, const PortalItem& item) {
    remove(list.unconfirmed, item.id);
    add_once(list.items, item);
}

}  // namespace

void note_temp_item_left(const BackupState& state, const PortalItem& item) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    add_once(l.by_state[&state], item);
}

void note_temp_item_deleted(const BackupState& state, const std::string& item_id) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    // Uses find, not the index operator, so that a deletion leaves no empty record for a run
    // without one.
    const auto it = l.by_state.find(&state);
    if (it == l.by_state.end()) return;
    remove(it->second.items, item_id);
    remove(it->second.unconfirmed, item_id);
}

std::vector<PortalItem> temp_items_left(const BackupState& state) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    const auto it = l.by_state.find(&state);
    return it == l.by_state.end() ? std::vector<PortalItem>{} : it->second.items;
}

void note_temp_item_unconfirmed(const BackupState& state, const PortalItem& item, const std::string& why) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    auto& list = l.by_state[&state];
    remove(list.items, item.id);
    add_once(list.unconfirmed, item);
    list.unconfirmed_why[item.id.str()] = why;
}

std::string temp_item_unconfirmed_why(const BackupState& state, const std::string& item_id) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    const auto it = l.by_state.find(&state);
    if (it == l.by_state.end()) return {};
    const auto why = it->second.unconfirmed_why.find(item_id);
    return why == it->second.unconfirmed_why.end() ? std::string() : why->second;
}

std::vector<PortalItem> temp_items_unconfirmed(const BackupState& state) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    const auto it = l.by_state.find(&state);
    return it == l.by_state.end() ? std::vector<PortalItem>{} : it->second.unconfirmed;
}

void forget_temp_items_left(const BackupState& state) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    // The closed mark and the count go too; a later run state at the same address therefore starts
    // with an open list.
    l.by_state.erase(&state);
}

bool begin_temp_item_creation(const BackupState& state) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    auto& list = l.by_state[&state];
    // Checked and counted under one lock, so a close cannot slip in between and miss this request.
    if (list.closed) return false;
    ++list.creating;
    return true;
}

void end_temp_item_creation(const BackupState& state, const std::optional<PortalItem>& made) {
    auto& l = lists();
    std::lock_guard lock(l.mutex);
    auto& list = l.by_state[&state];
    // The count drops and the item is listed under the same lock, so whoever sees zero also finds
    // the item.
    if (list.creating > 0) --list.creating;
    if (made && !made->id.empty()) add_once(list, *made);
}

bool close_temp_item_creation(const BackupState& state, double seconds) {
    auto& l = lists();
    {
        // Released before the wait: the condition below and the ending requests need the same
        // mutex.
        std::lock_guard lock(l.mutex);
        l.by_state[&state].closed = true;
    }
    return wait_until(
        [&] {
            std::lock_guard lock(l.mutex);
            const auto it = l.by_state.find(&state);
            return it == l.by_state.end() || it->second.creating == 0;
        },
        seconds);
}

TempItemCreation::TempItemCreation(const BackupState& state, std::string title, std::string owner, std::string type,
                                   std::string source_id)
    : state_(state),
      title_(std::move(title)),
      owner_(std::move(owner)),
      type_(std::move(type)),
      source_id_(std::move(source_id)),
      begun_(begin_temp_item_creation(state)) {}

TempItemCreation::~TempItemCreation() {
    // An unbegun request was not counted, and ending it would take away another request's count.
    if (begun_) end_temp_item_creation(state_, made_);
}

void TempItemCreation::answered(const std::string& body) {
    try {
        const nlohmann::json answer = parse_answer(body);
        // An answer that is no object, lacks the id or cannot be parsed records nothing; the
        // destructor still ends the count.
        const auto id = answer.is_object() ? answer.find("exportItemId") : answer.end();
        if (!answer.is_object() || id == answer.end() || !id->is_string()) return;
        const auto& text = id->get_ref<const std::string&>();
        // The id goes into delete addresses: only a plain id, and never the exported item's own.
        if (is_plain_answer_id(text) && text != source_id_)
            made_ = PortalItem::from_json(
                nlohmann::json{{"id", text}, {"title", title_}, {"owner", owner_}, {"type", type_}});
    } catch (const nlohmann::json::exception&) {
    }
}

}  // namespace vellumir
