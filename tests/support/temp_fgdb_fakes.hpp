#pragma once
// Temporary File Geodatabase items left on a fake portal by an Item Export whose worker gave up:
// items the portal's search finds by title (exact or look-alike), of any type and owner, whose
// data is an archive of a chosen kind, answered at once or after a wait. The portal's searches
// can be made slower than a caller's limit.
//
//   TempFgdbItems leftovers(portal);
//   leftovers.add({.title = "Roads_TEMP_FOR_BACKUP_1700000000", .owner = "alice", .service = model});
//   leftovers.slow_searches(std::chrono::milliseconds(800));

#include "support/fake_portal.hpp"
#include "support/fake_service.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vellumir::testing {

// What a leftover item's data holds.
enum class LeftoverPayload {
    Model,            // the File Geodatabase export of `service`
    ZeroRows,         // the same with every feature table empty
    Unreadable,       // feature tables in a format the row counter cannot read
    NoFeatureTables,  // only the service-metadata table
    NotZip,           // an HTML page
    CorruptZip,       // a sound directory over a broken member header: only a full check refuses it
};

struct LeftoverFgdb {
    std::string title;
    std::string owner = "admin";
    std::string type = "File Geodatabase";
    LeftoverPayload payload = LeftoverPayload::Model;
    FakeService service;  // the service the export was made of
    // Empty: "leftfgdb<n>". Only ids that begin with "leftfgdb" have their data served here.
    std::string id;
    std::chrono::milliseconds stream_delay{0};  // a slow stream: the answer waits this long
};

class TempFgdbItems {
public:
    explicit TempFgdbItems(FakePortal& portal);
    TempFgdbItems(const TempFgdbItems&) = delete;
    TempFgdbItems& operator=(const TempFgdbItems&) = delete;

    // Adds the item to the organization; answers its id.
    std::string add(LeftoverFgdb item);
    // The next `count` searches answer only after `delay`.
    void slow_searches(std::chrono::milliseconds delay, int count = 1);
    // Data reads of leftover items so far.
    int data_reads() const;
    // Called with the item id on every data read, before it is answered (not under any lock of the fake).
    void on_data_read(std::function<void(const std::string& id)> hook);

    // The bytes of a payload made of `service`.
    static std::string payload_bytes(LeftoverPayload payload, const FakeService& service);

    struct Shared;

private:
    FakePortal& portal_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace vellumir::testing
