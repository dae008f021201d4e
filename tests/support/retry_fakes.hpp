#pragma once
// Replica jobs and File Geodatabase Item Exports that fail the way broken data makes real ones
// fail, planned from the service model through the fakes' job planners. What breaks is read from
// the model's extra members, so fixtures (the sample organization included) describe it in JSON:
//   layer  "corrupt_oids": [12, 40]         a job selecting one of them fails, naming the lowest
//          "corrupt_form": "featureId"       how the failure names it: "featureId" (the default),
//                                            "layer_feature", "colon", "layerId", "oid",
//                                            "feature_of_layer" or "nested"
//          "data_export_fails": true         "Exporting data for layer 3 failed." ("table 7" for a table)
//          "attachments_export_fails": true  "Exporting attachments for layer 2 failed", while
//                                            attachments are asked for
//   service "missing_blob": true              "The specified blob does not exist.", while attachments
//                                            are asked for
//          "out_of_memory": true              the job fails with an out-of-memory error, while
//                                            attachments are asked for
//          "exporting_reads": n               n "ExportingData" answers before the job completes
//          "full_exports_fail": true          every job fails with a server error naming no layer
//                                            or feature
// An Item Export reads the whole service: it fails on "full_exports_fail" and on the lowest
// corrupt feature of the lowest layer that holds one, with the replica job's error.
// A job's selection honours "layers" (excluded layers are not asked for) and each layer's
// "layerQueries" where clause: "1=1", "<oid> >= N", "<oid> NOT IN (a,b)", joined by " AND ".

#include "support/item_export_fakes.hpp"
#include "support/replica_fakes.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vellumir::testing {

// Installs the planner on `replicas`, or on the File Geodatabase exports of `exports`.
void add_broken_data_jobs(FakeReplicas& replicas);
void add_broken_data_jobs(FakeItemExports& exports);

// Whether a where clause of the forms above selects `oid`; none for a clause it cannot read.
std::optional<bool> where_selects(const std::string& where, std::int64_t oid);

}  // namespace vellumir::testing
