/*
 * Puts leftover archive items into a fake portal's organization and serves their bytes through a
 * data route of its own. add() builds the archive and stores it as the item's file; the route
 * later finds the item by id, checks that the requesting user may view it, and answers with those
 * bytes. The route and the object share a mutex-guarded state with the delays, the hook and the
 * read count, and the route keeps that state alive by itself.
 */
#include "support/temp_fgdb_fakes.hpp"

#include "support/gdb_zip.hpp"

#include <map>
#include <mutex>
#include <thread>

namespace vellumir::testing {

namespace {

constexpr const char* kIdPrefix = "leftfgdb";

}  // namespace

struct TempFgdbItems::Shared {
    mutable std::mutex mutex;
    std::map<std::string, std::chrono::milliseconds> delays;  // item id -> stream delay
    std::function<void(const std::string&)> hook;
    int next_id = 1;
    int reads = 0;
};

std::string TempFgdbItems::payload_bytes(LeftoverPayload payload, const FakeService& service) {
    switch (payload) {
        case LeftoverPayload::Model:
            return fgdb_zip(service);
        case LeftoverPayload::ZeroRows:
            return fgdb_zip(service, {.empty_rows = true});
        case LeftoverPayload::Unreadable:
            return fgdb_zip(service, {.version = 5});
        case LeftoverPayload::NoFeatureTables:
            // A service with no content of its own is exported, whatever service the caller
            // passed.
            return fgdb_zip(FakeService{});
        case LeftoverPayload::NotZip:
            return "<html><body>Service unavailable</body></html>";
        case LeftoverPayload::CorruptZip: {
            std::string zip = fgdb_zip(service);
            // A member header starts with the bytes P, K, 3, 4; the 4 becomes a 5. The directory
            // at the archive's end stays as it was, so listing the members still works.
            zip[3] = '\x05';  // the first member's local header signature
            return zip;
        }
    }
    return {};
}

TempFgdbItems::TempFgdbItems(FakePortal& portal) : portal_(portal), shared_(std::make_shared<Shared>()) {
    auto shared = shared_;
    FakePortal* fake = &portal;
    portal.add_route("GET", std::string(R"(/sharing/rest/content/items/()") + kIdPrefix + R"([A-Za-z0-9]*)/data)",
                     [shared, fake](const FakeRequest& req) {
                         const std::string id = req.matches.at(0);
                         std::function<void(const std::string&)> hook;
                         std::chrono::milliseconds delay{0};
                         {
                             // The count goes up before the item is looked up, so refused reads
                             // count too. Hook and delay are copied out so that both run without
                             // the mutex; a hook may then call data_reads() and finds its own read
                             // counted.
                             std::lock_guard lock(shared->mutex);
                             ++shared->reads;
                             hook = shared->hook;
                             if (auto it = shared->delays.find(id); it != shared->delays.end()) delay = it->second;
                         }
                         if (hook) hook(id);
                         if (delay.count() > 0) std::this_thread::sleep_for(delay);
                         // The lookup comes after the hook and the wait, so a change they let
                         // happen to the item shows in this answer. A missing item and one the
                         // user may not view get the same error.
                         const auto bytes = fake->with_org([&](const FakeOrg& org) -> std::optional<std::string> {
                             const FakeItem* item = org.find_item(id);
                             if (!item || !org.can_view(org.find_user(req.user), *item)) return std::nullopt;
                             return item->file_bytes();
                         });
                         if (!bytes) return FakeResponse::error(400, "Item does not exist or is inaccessible.");
                         auto answer = FakeResponse::bytes(*bytes, "application/zip");
                         answer.headers.emplace_back("Accept-Ranges", "bytes");
                         answer.honour_range = !req.range.empty();
                         return answer;
                     });
}

std::string TempFgdbItems::add(LeftoverFgdb leftover) {
    FakeItem item;
    {
        std::lock_guard lock(shared_->mutex);
        item.id = leftover.id.empty() ? kIdPrefix + std::to_string(shared_->next_id++) : leftover.id;
        // The delay is stored before the item joins the organization, so even its first read
        // waits. A given id leaves the counter alone: the next generated one is still "leftfgdb1"
        // if none was made before.
        if (leftover.stream_delay.count() > 0) shared_->delays[item.id] = leftover.stream_delay;
    }
    item.title = leftover.title;
    item.type = leftover.type;
    item.owner = leftover.owner;
    item.access = "private";
    item.name = leftover.title + ".zip";
    item.file = payload_bytes(leftover.payload, leftover.service);
    const std::string id = item.id;
    portal_.with_org([&](const FakeOrg& org) { org.add_item(std::move(item)); });
    return id;
}

void TempFgdbItems::slow_searches(std::chrono::milliseconds delay, int count) {
    std::vector<Fault> faults;
    for (int i = 0; i < count; ++i) faults.push_back(Fault::delay(delay));
    portal_.script("/sharing/rest/search", std::move(faults));
}

int TempFgdbItems::data_reads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->reads;
}

void TempFgdbItems::on_data_read(std::function<void(const std::string& id)> hook) {
    std::lock_guard lock(shared_->mutex);
    // Replaces the earlier hook; an empty function turns it off.
    shared_->hook = std::move(hook);
}

}  // namespace vellumir::testing
