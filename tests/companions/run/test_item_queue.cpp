// The queue with an id index against the plain list it replaced: the same operations on both,
// the same entries in the same order after each, and the same answers.

#include "companions/run/item_queue.hpp"
#include "companions/run/state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vellumir {
namespace {

// Each operation is applied by QueueAgainstList::apply. Copy and Move act on the queue alone,
// since the plain list must still match afterwards; the others act on both sides.
enum class QueueOp { Push, AppendIfAbsent, RemoveFirst, RemoveAll, Claim, EraseIf, Clear, Copy, Move, Swap };

// Clear, Copy, Move and Swap read neither id nor other, and only Claim reads other.
struct QueueStep {
    QueueOp op;
    std::string id;                  // the item's id; for Claim and EraseIf, the ids the step names
    std::vector<std::string> other;  // Claim: the ids in flight
};

// compare asks for the count of each of these ids after every step, and the generated sequence
// draws from them. An entry pushed under an id outside this list would be checked by its title and
// the size, but not by look-up.
const std::vector<std::string> kQueueIds = {"a", "b", "c", "d", "e", "f"};

// Each push makes its item anew, so that no entry shares its texts with another entry or with
// the plain list: an index that kept a view of an entry gone reads freed memory.
PortalItem queue_entry(const std::string& id, int serial) {
    PortalItem item;
    item.id = id;
    // The serial tells duplicates of one id apart: "a#1" and "a#3" share an id but not a title, so
    // taking the wrong one of them shows in the titles.
    item.title = id + "#" + std::to_string(serial);
    return item;
}

// What the early retries do with a queue: take each entry whose id is neither in flight nor
// taken already, and keep in the queue only what is in flight and not taken.
template <class Queue>
std::vector<PortalItem> claim_entries(Queue& queue, const std::set<std::string>& in_flight,
                                      std::set<std::string>& claimed) {
    std::vector<PortalItem> taken;
    for (const auto& item : queue) {
        // Checking claimed here, with the insert below, takes a repeated id once, at its first
        // entry.
        if (in_flight.contains(item.id) || claimed.contains(item.id)) continue;
        claimed.insert(item.id);
        taken.push_back(item);
    }
    // Erasing waits until the walk is over, as it would disturb the iteration. With a#1 b#2 c#3
    // b#4 d#5 a#6, c claimed and b in flight, a#1 and d#5 are taken and b#2 b#4 stay. An id both
    // claimed and in flight is dropped.
    erase_if(queue, [&](const PortalItem& item) { return claimed.contains(item.id) || !in_flight.contains(item.id); });
    return taken;
}

std::vector<std::string> entry_titles(const std::vector<PortalItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.title.str());
    return out;
}

// Two queues and two plain lists, driven alike; Swap trades the first pair with the second.
class QueueAgainstList {
public:
    // Applies one step to both; returns a description of the first difference, empty when none.
    std::string apply(const QueueStep& step) {
        // Raised once a step, before the switch, so both sides build the same title for the same
        // push.
        ++serial_;
        switch (step.op) {
            case QueueOp::Push:
                queue_.push_back(queue_entry(step.id, serial_));
                list_.push_back(queue_entry(step.id, serial_));
                break;
            case QueueOp::AppendIfAbsent:
                // Both calls run whatever the first one answers, so queue and list have each had
                // the step before the answers are compared.
                if (append_if_absent(queue_, queue_entry(step.id, serial_)) !=
                    append_if_absent(list_, queue_entry(step.id, serial_)))
                    return "append_if_absent answered otherwise";
                break;
            case QueueOp::RemoveFirst:
                if (queue_.remove_first(step.id) != remove_one_item(list_, step.id)) return "remove_first answered otherwise";
                break;
            case QueueOp::RemoveAll:
                if (remove_item(queue_, step.id) != remove_item(list_, step.id)) return "remove_all counted otherwise";
                break;
            case QueueOp::Claim: {
                const std::set<std::string> in_flight(step.other.begin(), step.other.end());
                // Each side needs its own set because claim_entries adds to it: with a shared one,
                // the second call would find the first call's ids already claimed and take
                // nothing.
                std::set<std::string> claimed_q{step.id}, claimed_l{step.id};  // a higher queue took this id
                if (entry_titles(claim_entries(queue_, in_flight, claimed_q)) !=
                    entry_titles(claim_entries(list_, in_flight, claimed_l)))
                    return "claim took other entries";
                break;
            }
            case QueueOp::EraseIf: {
                // The title test can drop one duplicate and keep another. From a#1 b#2 a#3 c#4 b#5
                // a#6 with id b, it leaves a#1 c#4 a#6.
                const auto drop = [&](const PortalItem& item) { return item.id == step.id || item.title.str().ends_with("3"); };
                if (queue_.erase_if(drop) != std::erase_if(list_, drop)) return "erase_if counted otherwise";
                break;
            }
            case QueueOp::Clear:
                queue_.clear();
                list_.clear();
                break;
            case QueueOp::Copy: {
                // The copy outlives the original: its index must view its own entries.
                ItemQueue copy(queue_);
                // Replacing the original here, while only the copy still holds the entries, is
                // what would expose an index that refers to the old ones.
                queue_ = ItemQueue{};
                ItemQueue assigned;
                assigned = copy;
                // Both locals end with this block, so the queue has to stand on its own entries in
                // the comparison that follows.
                queue_ = assigned;
                break;
            }
            case QueueOp::Move: {
                ItemQueue moved(std::move(queue_));
                // Assigns into a queue that has just been moved from, so that state must accept
                // new contents. The list is left alone: a round trip may change nothing.
                queue_ = std::move(moved);
                break;
            }
            case QueueOp::Swap:
                // The index has to travel with its entries; the next look-ups on either queue
                // would otherwise answer for the other one's contents.
                swap(queue_, spare_queue_);
                std::swap(list_, spare_list_);
                break;
        }
        // The spare pair is compared too, after steps that never touched it, so a change that
        // leaks from one queue into the other is noticed.
        if (auto diff = compare(queue_, list_); !diff.empty()) return diff;
        return compare(spare_queue_, spare_list_);
    }

private:
    static std::string compare(const ItemQueue& queue, const std::vector<PortalItem>& list) {
        std::vector<PortalItem> walked(queue.begin(), queue.end());
        // Comparing vectors makes order count, not just membership.
        if (entry_titles(walked) != entry_titles(list)) return "entries or their order differ";
        if (entry_titles(queue.items()) != entry_titles(list)) return "items() differs from the entries";
        if (queue.size() != list.size() || queue.empty() != list.empty()) return "size differs";
        // Ids with no entry are asked as well: once the last duplicate is gone, the count must be
        // 0 and contains_item false.
        for (const std::string& id : kQueueIds) {
            // count_if returns a signed difference, cast here to compare with the unsigned count.
            const auto n = static_cast<std::size_t>(
                std::count_if(list.begin(), list.end(), [&](const PortalItem& p) { return p.id == id; }));
            if (queue.count(id) != n) return "count(" + id + ") differs";
            if (contains_item(queue, id) != (n > 0)) return "contains(" + id + ") differs";
        }
        return {};
    }

    // queue_ belongs with list_ and spare_queue_ with spare_list_; Swap must exchange both halves
    // or the pairs no longer match.
    ItemQueue queue_, spare_queue_;
    std::vector<PortalItem> list_, spare_list_;
    // Never reset, not even by Clear, so a title is not used again within one run.
    int serial_ = 0;
};

QueueStep q_push(const std::string& id) { return {QueueOp::Push, id, {}}; }
QueueStep q_take_first(const std::string& id) { return {QueueOp::RemoveFirst, id, {}}; }
QueueStep q_take_all(const std::string& id) { return {QueueOp::RemoveAll, id, {}}; }
QueueStep q_only(QueueOp op) { return {op, "", {}}; }

struct QueueCase {
    const char* name;
    std::vector<QueueStep> steps;
};

// Every case starts from empty queues, so the serial equals the step's position counted from 1. In
// the first case the removals take a#1, a#3, a#4 and a#7 in turn, the last one finds nothing, and
// b#2 remains.
const QueueCase kQueueCases[] = {
    {"duplicates leave first in, first out",
     {q_push("a"), q_push("b"), q_push("a"), q_push("a"), q_take_first("a"), q_take_first("a"), q_push("a"), q_take_first("a"),
      q_take_first("a"), q_take_first("a")}},
    {"an absent id takes nothing off",
     {q_push("a"), q_take_first("z"), q_take_all("z"), q_take_first("b"), q_push("b"), q_take_first("b"), q_take_first("b")}},
    {"every entry of one id, the others keeping their order",
     {q_push("a"), q_push("b"), q_push("a"), q_push("c"), q_push("a"), q_take_all("a"), q_take_all("a"), q_push("a")}},
    {"the last duplicate gone, the id is not queued",
     {q_push("a"), q_push("a"), q_take_first("a"), q_take_first("a"), q_push("b"), q_push("a"), q_take_first("b")}},
    {"append only when absent",
     {{QueueOp::AppendIfAbsent, "a", {}}, {QueueOp::AppendIfAbsent, "a", {}}, q_push("a"), q_take_first("a"),
      {QueueOp::AppendIfAbsent, "a", {}}, q_take_all("a"), {QueueOp::AppendIfAbsent, "a", {}}}},
    {"claim keeps in-flight ids and drops what a higher queue took",
     {q_push("a"), q_push("b"), q_push("c"), q_push("b"), q_push("d"), q_push("a"), {QueueOp::Claim, "c", {"b"}}, q_push("c"),
      q_push("b"), {QueueOp::Claim, "z", {}}, q_take_first("b")}},
    {"erase_if keeps the rest in order, duplicates included",
     {q_push("a"), q_push("b"), q_push("a"), q_push("c"), q_push("b"), q_push("a"), {QueueOp::EraseIf, "b", {}},
      q_take_first("a"), q_take_first("a")}},
    {"copies, moves and swaps keep the entries and their look-ups",
     {q_push("a"), q_push("b"), q_push("a"), q_only(QueueOp::Copy), q_take_first("a"), q_only(QueueOp::Move),
      q_take_first("a"), q_push("c"), q_only(QueueOp::Swap), q_push("a"), q_push("a"), q_only(QueueOp::Swap), q_take_first("c"),
      q_only(QueueOp::Swap), q_take_first("a")}},
    {"cleared, then filled again",
     {q_push("a"), q_push("a"), q_push("b"), q_only(QueueOp::Clear), q_take_first("a"), q_push("a"), q_push("b"),
      q_take_first("b")}},
};

TEST(ItemQueue, AnswersAsThePlainListOnEachCase) {
    for (const auto& c : kQueueCases) {
        QueueAgainstList both;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto diff = both.apply(c.steps[i]);
            EXPECT_EQ(diff, "") << c.name << ", step " << i;
            // After a difference the two sides hold different contents, so later steps would only
            // report its consequences; the next case starts afresh.
            if (!diff.empty()) break;
        }
    }
}

TEST(ItemQueue, AnswersAsThePlainListOnAGeneratedSequence) {
    std::mt19937 gen(85);  // fixed: a failure replays
    const auto& ids = kQueueIds;
    std::uniform_int_distribution<std::size_t> pick_id(0, ids.size() - 1);
    std::uniform_int_distribution<int> pick_op(0, 99);
    QueueAgainstList both;
    for (int i = 0; i < 6000; ++i) {
        // One roll of 0 to 99 picks the operation by share: below 45 stays a push, the next 30
        // remove a first entry, and the rest divide the last 25. Pushes outnumber single removals,
        // so queues grow and gather duplicates between the bulk removals.
        const int roll = pick_op(gen);
        QueueStep step{QueueOp::Push, ids[pick_id(gen)], {}};
        if (roll >= 45 && roll < 75) step.op = QueueOp::RemoveFirst;
        else if (roll >= 75 && roll < 80) step.op = QueueOp::RemoveAll;
        else if (roll >= 80 && roll < 84) step.op = QueueOp::AppendIfAbsent;
        else if (roll >= 84 && roll < 87) {
            step.op = QueueOp::Claim;
            // The two draws may name the same id, or the id already claimed; the set in apply
            // merges the former, and claim_entries lets the claim win in the latter.
            step.other = {ids[pick_id(gen)], ids[pick_id(gen)]};
        } else if (roll >= 87 && roll < 89) step.op = QueueOp::EraseIf;
        else if (roll == 89) step.op = QueueOp::Clear;
        else if (roll >= 90 && roll < 93) step.op = QueueOp::Copy;
        else if (roll >= 93 && roll < 96) step.op = QueueOp::Move;
        else if (roll >= 96) step.op = QueueOp::Swap;
        const auto diff = both.apply(step);
        // ASSERT ends the test at the first difference, for the remaining steps would run on sides
        // that no longer agree.
        ASSERT_EQ(diff, "") << "step " << i;
    }
}

}  // namespace
}  // namespace vellumir
