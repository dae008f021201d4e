#pragma once
// Everything the sample portal serves beyond the portal's own API, so that a run against it backs
// up every item kind for real. The sample portal program and in-process tests that run a whole
// backup of the sample organization build it the same way.
#include "support/fake_capabilities.hpp"
#include "support/fake_portal.hpp"
#include "support/fake_services.hpp"
#include "support/fallback_fakes.hpp"
#include "support/item_export_fakes.hpp"
#include "support/org_listing_fakes.hpp"
#include "support/replica_fakes.hpp"
#include "support/static_download_fakes.hpp"
#include "support/temp_fgdb_fakes.hpp"
#include "support/tiles_fakes.hpp"

namespace vellumir::testing {

class SampleOrgFakes {
public:
    explicit SampleOrgFakes(FakePortal& portal);
    SampleOrgFakes(const SampleOrgFakes&) = delete;
    SampleOrgFakes& operator=(const SampleOrgFakes&) = delete;

    // The hosted feature services' reads and the item update, for verification and tagging.
    FakeServices services;
    // The organization's user and group listings and category schema, as a deep scan and the
    // records export read them.
    OrgListingFakes listings;
    // Service definitions, tile settings and item deletion, as a run's temporary changes use them.
    FakeCapabilities capabilities;
    // Replica creation on the hosted feature services, its jobs and File Geodatabase results.
    FakeReplicas replicas;
    // Item Export of the hosted feature services: the export, its job and the temporary item's data.
    FakeItemExports item_exports;
    // Item Export to GeoPackage, Shapefile and CSV. A service whose model lists formats in
    // "failing_export_formats" (e.g. ["GeoPackage"]) has those jobs fail; the others succeed.
    FallbackExports fallbacks;
    // Tile services' admin definitions, edits, export jobs, packages and styles.
    FakeTiles tiles;
    // The file items' data as real files of their kind, and the items that answer no file.
    SampleFiles files;
    // Temporary File Geodatabase items an earlier attempt left on the portal, for the retry
    // pass that looks for them.
    TempFgdbItems leftovers;
};

}  // namespace vellumir::testing
