#pragma once
// First-attempt faults of the sample organization. An item of the fixture may name one in its
// "first_attempt_fault" member (or a list: faults it meets on successive routes), so that a
// backup of the sample shows the retries recovering it:
//   "lost_replica_job"    the first status read of the service's replica jobs answers 404;
//   "dropped_download"    the first read of the item's file closes the connection unanswered;
//   "hung_export_status"  the first status read of its Item Export job hangs past the engine's
//                         60 s read time-out (then answers normally).

#include "support/fake_portal.hpp"
#include "support/item_export_fakes.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vellumir::testing {

class SampleFaults {
public:
    // Reads the fixture's items and scripts their faults on `portal` and `exports`.
    SampleFaults(FakePortal& portal, FakeItemExports& exports, const nlohmann::json& fixture);
    // Wakes a status read that is still hanging, so the portal can stop.
    ~SampleFaults();
    SampleFaults(const SampleFaults&) = delete;
    SampleFaults& operator=(const SampleFaults&) = delete;

    struct Installed {
        std::string item_id;
        std::string fault;
    };
    const std::vector<Installed>& installed() const { return installed_; }

    struct Hang;

private:
    std::vector<Installed> installed_;
    std::shared_ptr<Hang> hang_;
};

}  // namespace vellumir::testing
